// A verb of tvsim: one file per verb defines its row, and main.cpp's table
// lists the rows in the order `tvsim --help` shows them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tvsim {

// What follows a verb's name, sorted by main.cpp: the options of its usage
// line and its operands. Options may stand anywhere before a "--"; after
// it every argument is an operand, whatever it begins with.
struct Args {
    // "--NAME" of each option given, with its value for one that takes one.
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
    // Operands from this one on came after "--".
    size_t ended = 0;

    bool Has(const char* name) const
    {
        for (const auto& o : options)
            if (o.first == name) return true;
        return false;
    }
    // The value given with the option, "" when it was not given.
    std::string Value(const char* name) const
    {
        for (const auto& o : options)
            if (o.first == name) return o.second;
        return "";
    }
    // An operand before "--" that begins with a dash (not "-" alone): the
    // verb's own option of one dash (run's "-v"), or misuse.
    bool Dashed(size_t i) const { return i < ended && operands[i].size() > 1 && operands[i][0] == '-'; }
};

struct Verb {
    const char* name;     // the words that select it, such as "play" or "bank info"
    const char* args;     // what follows the name, as the usage line shows it
    const char* summary;  // one line for `tvsim --help`
    const char* help;     // what `tvsim NAME --help` prints after the usage line
    // Runs the verb on the arguments after its name; gives the exit code.
    int (*run)(const Verb& verb, const Args& args);
};

// The last paragraph of the help of a verb that takes --realtime.
#define TVSIM_CLOCK_HELP                                                           \
    "The machine runs on a discrete-event clock: its time moves only when the\n"   \
    "machine waits, so a run takes as long as its work and gives the same\n"       \
    "output on any host, loaded or not; a machine that makes no progress for\n"    \
    "30 s of wall time stops with a message. --realtime runs it on wall time\n"    \
    "instead: a timing run of the machine at the pace of real hardware (nothing\n" \
    "plays aloud). On a loaded host the driver's work comes late there, the\n"     \
    "card plays silence in its place, two runs of one file may differ in\n"        \
    "length, and a play whose output is checked fails.\n"

// Prints the verb's usage line on standard error; gives the exit code of a
// misused command.
int UsageError(const Verb& verb);

}  // namespace tvsim
