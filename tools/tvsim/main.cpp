// tvsim: the simulated machine's command line. Each verb lives in its own
// file (verb.h); this file holds the table of verbs and the dispatch.
#include "harness.h"
#include "verb.h"

#include <signal.h>

#include <algorithm>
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
    ROW(PlayAc3)         \
    ROW(SpdifIn)         \
    ROW(AsioLoop)        \
    ROW(OpenALDemo)      \
    ROW(BankInfo)        \
    ROW(BankLoad)        \
    ROW(BankList)        \
    ROW(Reset)           \
    ROW(Dos)             \
    ROW(FxList)          \
    ROW(FxPlay)
// clang-format on

namespace tvsim {
#define TVSIM_DECLARE_VERB(X) extern const Verb k##X;
TVSIM_VERBS(TVSIM_DECLARE_VERB)
#undef TVSIM_DECLARE_VERB
}  // namespace tvsim

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizer a play of more than a minute would fill the 32-bit
// address space with the default quarantine of freed blocks (256 MB); the
// fuzz runs' 16 MB still catches a use after a recent free. ASAN_OPTIONS
// given by the user come after these and win.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

namespace {

// The signals that end a run are blocked before the libraries' own
// initializers run: one that comes before main waits for the harness's
// thread instead of ending the process by its default action.
void BlockEndingSignals(int, char**, char**)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}
__attribute__((section(".preinit_array"), used)) void (*g_blockEarly)(int, char**, char**) = BlockEndingSignals;

// The arguments after the verb's name up to a "--", for UsageError's
// naming of an option the verb does not take.
std::vector<std::string> g_given;

#define TVSIM_VERB_ROW(X) &tvsim::k##X,
const tvsim::Verb* const kVerbs[] = {TVSIM_VERBS(TVSIM_VERB_ROW)};
#undef TVSIM_VERB_ROW

// The last paragraph of every verb's help: what a signal that ends a run
// does.
const char kSignalHelp[] =
    "On Ctrl-C, a hang-up or a termination it removes what it made, says\n"
    "\"tvsim: interrupted\" (naming what was done whole before the signal: an\n"
    "OUT in place, a bank loaded, a machine's state reset)\n"
    "and dies by that signal, as a killed command does: a shell's $? is\n"
    "128 + the signal (130 for Ctrl-C), and a loop of commands stops.\n";

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

std::string UsageLine(const tvsim::Verb& v) { return std::string("tvsim ") + v.name + (*v.args ? " " : "") + v.args; }

void PrintUsage(std::ostream& os)
{
    const char* lead = "usage: ";
    for (const tvsim::Verb* v : kVerbs) {
        os << lead << UsageLine(*v) << "\n";
        lead = "       ";
    }
    os << lead << "tvsim --help\n"
       << "       tvsim VERB --help\n\n";
    size_t width = 0;
    for (const tvsim::Verb* v : kVerbs) width = std::max(width, std::strlen(v->name));
    for (const tvsim::Verb* v : kVerbs)
        os << "  " << v->name << std::string(width + 2 - std::strlen(v->name), ' ') << v->summary << "\n";
}

// How many of the verb's words begin args (all of them: a match).
size_t WordsMatched(const tvsim::Verb& v, const std::vector<std::string>& args, bool* all)
{
    size_t n = 0;
    const char* p = v.name;
    *all = true;
    while (*p) {
        const char* end = std::strchr(p, ' ');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        if (n >= args.size() || args[n] != std::string(p, len)) {
            *all = false;
            return n;
        }
        ++n;
        p = end ? end + 1 : p + len;
    }
    return n;
}

// The verb whose words begin args, the one of most words where several do
// ("bank info" before a verb "bank"); sets *words to how many it has.
const tvsim::Verb* FindVerb(const std::vector<std::string>& args, size_t* words)
{
    const tvsim::Verb* found = nullptr;
    for (const tvsim::Verb* v : kVerbs) {
        bool all = false;
        const size_t n = WordsMatched(*v, args, &all);
        if (all && (!found || n > *words)) {
            found = v;
            *words = n;
        }
    }
    return found;
}

// No verb begins args: names what was given and the verbs that share its
// first word, if any ("bank nosuch": "bank info", ...), also when help is
// asked of it ("bank nosuch --help").
int NoSuchVerb(const std::vector<std::string>& args)
{
    // "tvsim bank --help": the verbs of that first word with their usage.
    if (args.size() > 1 && IsHelp(args[1])) {
        std::string lines;
        for (const tvsim::Verb* v : kVerbs) {
            bool all = false;
            if (WordsMatched(*v, args, &all) != 0) lines += "  " + UsageLine(*v) + "  " + v->summary + "\n";
        }
        if (!lines.empty()) {
            std::cout << lines << "(tvsim VERB --help tells more of each)\n";
            return 0;
        }
    }
    std::string near;
    for (const tvsim::Verb* v : kVerbs) {
        bool all = false;
        if (WordsMatched(*v, args, &all) != 0) near += (near.empty() ? "" : ", ") + std::string(v->name);
    }
    const std::string given = near.empty() || args.size() < 2 ? args[0] : args[0] + " " + args[1];
    std::cerr << "tvsim: no verb \"" << tvsim::Escaped(given, true) << "\"; "
              << (near.empty() ? "tvsim --help lists them" : "there are: " + near) << "\n";
    return 1;
}

// The verb's usage line on standard error, after what is wrong when known
// ("tvsim VERB: WHAT; usage: ..."); gives 1.
int Misused(const tvsim::Verb& verb, const std::string& what)
{
    if (!what.empty()) std::cerr << "tvsim " << verb.name << ": " << what << "; ";
    std::cerr << "usage: " << UsageLine(verb) << " (tvsim " << verb.name << " --help tells more)\n";
    return 1;
}

// The verb's options (the "[--NAME]" and "[--NAME VALUE]" of its usage
// line) wherever the user put them before a "--", and its operands:
// "play IN OUT --realtime" is "play --realtime IN OUT" (an operand after
// them was taken for OUT). "--" ends the options, as every command takes
// it: what follows is an operand whatever it begins with ("play --
// --in.wav out.wav" plays "--in.wav"; a bare "--" was taken for a file
// and written). An option given twice, one without its value, and a
// "--NAME" the verb does not take are misuse, named; false with the exit
// code in *rc. Arguments of one dash are the verb's own to read (run's
// "-v").
bool Sorted(const tvsim::Verb& verb, const std::vector<std::string>& given, tvsim::Args* args, int* rc)
{
    struct Option {
        std::string name, value;  // value: what the usage line calls it, "" for a flag
    };
    std::vector<Option> options;
    for (const char* p = std::strstr(verb.args, "[--"); p != nullptr; p = std::strstr(p + 1, "[--")) {
        const char* end = std::strchr(p, ']');
        if (end == nullptr) break;
        const std::string inside(p + 1, end);
        const size_t space = inside.find(' ');
        options.push_back({inside.substr(0, space), space == std::string::npos ? "" : inside.substr(space + 1)});
    }
    std::vector<std::pair<std::string, std::string>> found;
    size_t i = 0;
    for (; i < given.size() && given[i] != "--"; ++i) {
        const std::string& arg = given[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            args->operands.push_back(arg);
            continue;
        }
        const auto option =
            std::find_if(options.begin(), options.end(), [&arg](const Option& o) { return o.name == arg; });
        if (option == options.end()) {
            *rc = Misused(verb, "no option " + tvsim::Shown(arg.substr(0, 40)));
            return false;
        }
        if (std::any_of(found.begin(), found.end(), [&arg](const auto& f) { return f.first == arg; })) {
            *rc = Misused(verb, arg.substr(0, 40) + " given twice");
            return false;
        }
        std::string value;
        if (!option->value.empty()) {
            if (i + 1 == given.size()) {
                *rc = Misused(verb, arg + " without its " + option->value);
                return false;
            }
            value = given[++i];
        }
        found.emplace_back(arg, value);
    }
    args->ended = args->operands.size();
    if (i < given.size()) args->operands.insert(args->operands.end(), given.begin() + ptrdiff_t(i) + 1, given.end());
    // In the order of the usage line.
    for (const Option& o : options)
        for (const auto& f : found)
            if (f.first == o.name) args->options.push_back(f);
    return true;
}

}  // namespace

int tvsim::UsageError(const Verb& verb)
{
    // An option the verb's usage line does not name is named.
    for (const std::string& arg : g_given) {
        if (arg.size() < 2 || arg[0] != '-' || IsHelp(arg)) continue;
        if (std::strstr(verb.args, ("[" + arg + "]").c_str()) || std::strstr(verb.args, ("[" + arg + " ").c_str()))
            continue;
        return Misused(verb, "no option " + tvsim::Shown(arg.substr(0, 40)));
    }
    return Misused(verb, "");
}

int main(int argc, char** argv)
{
    // First: every thread the run starts inherits the blocked signals, which
    // the harness's own thread takes.
    tvsim::CatchInterrupts();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        PrintUsage(std::cerr);
        return 1;
    }
    // What goes to standard output (the help, a listing of verbs) ends
    // through Finish, as a verb's report does: a full or closed output fails.
    if (IsHelp(args[0])) {
        PrintUsage(std::cout);
        return tvsim::Finish(0);
    }
    size_t words = 0;
    const tvsim::Verb* verb = FindVerb(args, &words);
    if (!verb) return tvsim::Finish(NoSuchVerb(args));
    const std::vector<std::string> rest(args.begin() + words, args.end());
    // The arguments before "--": after it even "--help" is an operand.
    const auto ended = std::find(rest.begin(), rest.end(), "--");
    if (std::any_of(rest.begin(), ended, IsHelp)) {
        std::cout << "usage: " << UsageLine(*verb) << "\n\n" << verb->help << "\n" << kSignalHelp;
        return tvsim::Finish(0);
    }
    g_given.assign(rest.begin(), ended);
    tvsim::Args sorted;
    int rc = 1;
    if (!Sorted(*verb, rest, &sorted, &rc)) return rc;
    return tvsim::Finish(verb->run(*verb, sorted));
}
