// A verb of tvsim: one file per verb defines its row, and main.cpp's table
// lists the rows in the order `tvsim --help` shows them.
#pragma once

#include <string>
#include <vector>

namespace tvsim {

struct Verb {
    const char* name;     // the words that select it, such as "play" or "bank info"
    const char* args;     // what follows the name, as the usage line shows it
    const char* summary;  // one line for `tvsim --help`
    const char* help;     // what `tvsim NAME --help` prints after the usage line
    // Runs the verb on the arguments after its name; gives the exit code.
    int (*run)(const Verb& verb, const std::vector<std::string>& args);
};

// A road verb's leading "--realtime": taken off args; true when it was
// there (the machine then runs on real time instead of the discrete-event
// clock).
inline bool TakeRealtime(std::vector<std::string>* args)
{
    if (args->empty() || (*args)[0] != "--realtime") return false;
    args->erase(args->begin());
    return true;
}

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
