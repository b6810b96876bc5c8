// What the harness's files share of one run (private to tools/tvsim): the
// records the remover is told, the outputs and inputs, and the one lock
// that keeps a commit, a registration and the signal watcher apart.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tvsim {

// The files the verb reads, the folders of the machine, the outputs open
// and their work files, the pipes of the remover, of the supervisor and of
// the spare remover, and the lock that keeps a commit, a registration and
// the watcher apart.
struct Leftovers {
    std::mutex mutex;
    std::vector<std::string> inputs;
    std::vector<std::string> machineFolders;
    std::vector<std::pair<std::string, std::string>> opened;  // OUT as named, and the file it writes
    std::vector<std::pair<int, std::string>> works;           // a work file: its folder held open, its name
    int remover = -1;                                         // the remover's pipe's write end
    int supervisor = -1;                                      // the supervisor's copy's
    int spare = -1;                                           // the spare remover's copy's
};
Leftovers& Shared();

// Tells the remover, the supervisor and the spare remover of a path to
// remove once the worker has ended ('+' and "DEVICE:INODE:" before the
// path: what was made there, removed only while it is there; '?' for a name
// about to be made, removed only when what is there is this user's and the
// command has not returned; 'L' and "LENGTH:LOCK" before the path, to
// remove only under the lock file LOCK), taken back ('-'), of a commit
// begun ('C' and "LENGTH:WORK" before the name the work file takes; 'K'
// and a folder kept once it is done; before those, 'A' and "DEVICE:INODE:"
// of the file a rename puts in place, "LENGTH:NAME" and the file it
// replaces kept aside) and ended ('c'), or being put back ('R' and an OUT
// no longer in place), of a folder to remove only once empty ('E'), of an
// OUT put in place ('='; the gate "placed" holds there), of another change
// made whole ('~' and the words that name it), or of the signal that ends
// the run ('!' and its number): one record ended by a NUL. Lock held.
void TellLocked(char op, const std::string& text);
// Makes `path` by `make` (0, or the system's error), the remover told of
// it ('?') before it exists and again once it is made ('+', with the
// device and inode of what is there then, whether `make` made it or renamed
// it there): a name told but never made is nothing to remove, and one that
// was there already (EEXIST) is taken back at once, never removed. The
// gate "making" holds before it is made, "made" once it is made. Lock
// held. 0 or the error.
int MakeRegisteredLocked(const std::string& path, const std::function<int()>& make);
// A name of its own in `folder`, `prefix` and six random characters, made
// by MakeRegisteredLocked (`make` is given the name; a name taken, EEXIST,
// gives way to another). The name, or "" with errno set. Lock held.
std::string MakeFreshLocked(const std::filesystem::path& folder, const std::string& prefix,
                            const std::function<int(const std::string&)>& make);

extern bool g_progressShown;           // a progress line was shown (Progress)
extern std::atomic<bool> g_signalled;  // the watcher has taken a signal
extern mode_t g_umask;                 // the umask the command started with

}  // namespace tvsim
