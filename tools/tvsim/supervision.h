// The run's supervision: the supervisor the user starts, the worker that
// does the job, the remover that removes what the run left once the worker
// has ended, and the signals that end a run (the command then dies by the
// signal).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tvsim {

class Machine;

// Called by main first of all, while the process has one thread. The
// process becomes the run's supervisor: it starts a remover, in a session
// of its own, and the rest of the program (the worker, which returns from
// here), both its children; it passes the worker the signals that end a
// run (every one whose default ends a process and that is not a fault of
// the process itself, less those ignored when the command started). Once
// the worker has ended, every thread of it gone so that nothing can write
// any more, the remover removes every path the worker registered (each
// told before it is made) and did not take back, each only while it is
// what the run made there, however the worker ended (a signal, the
// machine's stall exit, a crash, the supervisor's own death: then the
// spare remover the worker starts with it does it, should the remover have
// been killed too); the supervisor waits for it and ends as the worker
// did: its exit code, or dying by the signal that ended the run. In the
// worker the signals
// that end a run are taken by a thread of their own (every thread started
// later inherits the blocked mask), which ends a progress line, says
// "tvsim: interrupted" (naming an OUT already put in place: the signal is
// reported however late it came) and exits 128 + the signal; a worker
// whose supervisor dies is ended as by a termination (also when
// terminations were ignored as the command started, which then stay
// ignored). A write to a pipe
// whose reader has gone or past the file-size limit fails with its error
// instead of ending the process. An empty TMPDIR is taken as unset. A
// standard descriptor closed as the command started is opened on /dev/null
// so that its use fails as a closed one's does: no file or pipe of the
// run takes 0, 1 or 2. The worker starts only once the remover has left
// the command's session.
void CatchInterrupts();
// The run's end, given its exit code: a signal that came before it is
// reported (the watcher ends the process), one after it is not; the exit
// code is never both. A report that standard output could not take fails
// a run that succeeded, the line naming what the run had changed (the OUTs
// put in place, the changes Uninterrupted::Done named).
int Finish(int rc);
// A warning line said by Finish only once the run has succeeded: one that a
// failure's line says all of (memory refused) is not said beside it.
void HoldWarning(const std::string& line);
// Held while a change that must be whole is made (an OUT put in place, a
// machine's state changed): a signal that comes meanwhile ends the run
// once it is done.
class Uninterrupted {
public:
    Uninterrupted();
    ~Uninterrupted();
    Uninterrupted(const Uninterrupted&) = delete;
    Uninterrupted& operator=(const Uninterrupted&) = delete;

    // The change is made: a signal from here on is reported naming it,
    // "tvsim: interrupted (WHAT before)", as an OUT put in place is named.
    void Done(const std::string& what);
};
// A machine's shutdown made whole (Uninterrupted): the machine running on
// the state's own disk saves there as it shuts down (the bank manager
// rewrites its settings, then their backup), and a stop in the middle of
// both saves of two runs in a row would lose the user's banks. False as
// Machine::Shutdown says.
bool ShutdownWhole(Machine& machine);
// Makes the folder `path` (mkdir, the mode the umask gives), which the
// remover removes once the worker has ended, unless Forget takes it back
// first; the remover is told of it before it exists. It goes only when it
// is empty once the files the run registered in it are gone: a file put
// there by anyone else keeps it, and the remover says so ("FOLDER is kept:
// it holds files this run did not make"). 0, or the system's error
// (EEXIST: something was there, which is not this run's and is never
// removed).
int MakeFolderToRemove(const std::filesystem::path& path);
// A path of a machine's state to be made under the state's lock (told
// before it is made): removed only once the remover has taken that lock
// (flock) itself; one that another command holds by then keeps the path,
// which is then that command's.
void RemoveUnderLock(const std::filesystem::path& path, const std::filesystem::path& lock);
void Forget(const std::filesystem::path& path);
// Removes the folders MakeFolderToRemove made (`made`, each inside the one
// before), the deepest first, each only while it is the one the run made
// and only when it is empty, and takes them back from the remover. "", or
// the words that say which were kept for holding files the run did not
// make (Kept, the deepest first, joined by "; ").
std::string RemoveMadeFolders(const std::vector<std::filesystem::path>& made);
// The outputs of one job about to be renamed into place together: each
// work file (registered, made beside its name) and the name it takes, and
// the folders made for them. The file each rename replaces was kept aside
// first (a name of its own beside it, registered; AsideLocked). Should
// the worker be killed before CommitEndedLocked (SIGKILL, which no
// process can wait out), whoever removes what the run left first renames
// each work file still there, as the run made it, to its name, and keeps
// those folders: the commit is finished, never left half done. Should one
// of those renames fail, or the worker have been putting the commit back
// (PutBackLocked), every file the commit put in place is put back instead
// (PutBack), and what it replaced is there again. A signal that the
// watcher takes first ends the commit unmade. Lock held.
void CommitBegunLocked(const std::vector<std::pair<std::string, std::string>>& renames,
                       const std::vector<std::filesystem::path>& made);
void CommitEndedLocked();
// One rename of a commit, told before the commit begins: the file it
// replaces, kept aside at `aside` (a path; empty: there was none), and the
// identity of the file it puts at `target` (its work file's). Lock held.
void AsideLocked(const std::string& target, const std::string& aside, unsigned long long dev, unsigned long long ino);
// The commit is being put back: `out`, as Commit named it, is no longer
// in place. Lock held.
void PutBackLocked(const std::string& out);
// One rename of a commit: the name it takes, the identity of the file it
// puts there (its work file's), and the file it replaced kept aside
// (empty: the name was new) with that copy's identity (0, 0: not known).
struct CommitStep {
    std::string target, aside;
    unsigned long long dev = 0, ino = 0, asideDev = 0, asideIno = 0;
};
// Puts back one rename of a commit given up: while what is at `target` is
// the run's file, or nothing, the copy kept aside takes that name again,
// or without one (the name was new) the run's file goes. Another file at
// `target` is left as it is: 0, or EEXIST where the copy has no other name
// (then it stays: the only copy of what the rename replaced, moved aside,
// or of a file removed since). A copy that is not the file kept (another
// file or a mount at its name) never takes the name, and the run's file
// stays: ESTALE. Names are taken in the folder `dir` (AT_FDCWD for
// paths). 0, or the system's error: then the copy stays, and NotPutBack
// names it.
int PutBack(int dir, const CommitStep& step);
// The words of a rename not put back (PutBack's `error`), the same from the
// worker and from a remover: "TARGET was not put back: what it replaced is
// kept as COPY" (or "was kept as COPY, which has changed since").
std::string NotPutBack(const std::string& target, const std::string& aside, int error);
// "FOLDER is kept: it holds files this run did not make".
std::string Kept(const std::string& folder);

}  // namespace tvsim
