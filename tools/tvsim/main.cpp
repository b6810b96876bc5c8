// tvsim: the simulated machine's command line. Each verb lives in its own
// file (verb.h); this file holds the table of verbs and the dispatch.
#include "verb.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

// One row per verb, in the order `tvsim --help` lists them; row X names the
// verb kX that the verb's own file defines.
// clang-format off
#define TVSIM_VERBS(ROW) \
    ROW(Run)             \
    ROW(Play)            \
    ROW(PlayMidi)        \
    ROW(DecodeAc3)       \
    ROW(BankInfo)
// clang-format on

namespace tvsim {
#define TVSIM_DECLARE_VERB(X) extern const Verb k##X;
TVSIM_VERBS(TVSIM_DECLARE_VERB)
#undef TVSIM_DECLARE_VERB
}  // namespace tvsim

namespace {

#define TVSIM_VERB_ROW(X) &tvsim::k##X,
const tvsim::Verb* const kVerbs[] = {TVSIM_VERBS(TVSIM_VERB_ROW)};
#undef TVSIM_VERB_ROW

void PrintUsage(std::ostream& os)
{
    const char* lead = "usage: ";
    for (const tvsim::Verb* v : kVerbs) {
        os << lead << "tvsim " << v->name << (*v->args ? " " : "") << v->args << "\n";
        lead = "       ";
    }
    os << lead << "tvsim --help\n"
       << "       tvsim VERB --help\n\n";
    for (const tvsim::Verb* v : kVerbs) {
        const size_t len = std::strlen(v->name);
        os << "  " << v->name << std::string(len < 12 ? 12 - len : 1, ' ') << v->summary << "\n";
    }
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// The verb whose words begin args, the longest where several do ("bank info"
// before a verb "bank"); sets *words to how many words its name has.
const tvsim::Verb* FindVerb(const std::vector<std::string>& args, size_t* words)
{
    const tvsim::Verb* found = nullptr;
    for (const tvsim::Verb* v : kVerbs) {
        size_t n = 0;
        const char* p = v->name;
        bool match = true;
        while (match && *p) {
            const char* end = std::strchr(p, ' ');
            const size_t len = end ? size_t(end - p) : std::strlen(p);
            match = n < args.size() && args[n] == std::string(p, len);
            ++n;
            p = end ? end + 1 : p + len;
        }
        if (match && (!found || n > *words)) {
            found = v;
            *words = n;
        }
    }
    return found;
}

}  // namespace

int tvsim::UsageError(const Verb&)
{
    PrintUsage(std::cerr);
    return 2;
}

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        PrintUsage(std::cerr);
        return 2;
    }
    if (IsHelp(args[0])) {
        PrintUsage(std::cout);
        return 0;
    }
    size_t words = 0;
    const tvsim::Verb* verb = FindVerb(args, &words);
    if (!verb) {
        PrintUsage(std::cerr);
        return 2;
    }
    const std::vector<std::string> rest(args.begin() + words, args.end());
    if (rest.size() == 1 && IsHelp(rest[0])) {
        std::cout << "usage: tvsim " << verb->name << (*verb->args ? " " : "") << verb->args << "\n\n" << verb->help;
        return 0;
    }
    return verb->run(*verb, rest);
}
