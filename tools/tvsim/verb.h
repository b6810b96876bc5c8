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

// Prints the verb's usage line on standard error; gives the exit code of a
// misused command.
int UsageError(const Verb& verb);

}  // namespace tvsim
