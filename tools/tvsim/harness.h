// What every verb shares: its files checked before any work (IN a regular
// readable file of a bounded size, OUT not a folder, not a file the verb
// reads nor a file of the machine, writable), OUT written beside itself
// and put in place only when the job was done (never replacing a device,
// a FIFO or a link), a scratch folder of its own for the machine's card
// sink, progress on standard error, the signals that end a run (nothing
// left behind; the command then dies by the signal), the process that
// removes what a run left once it has ended, and the one-line failure
// (exit 1).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tvsim {

class Machine;

// The largest AC-3 or IEC 61937 file the AC-3 verbs read (they read it
// whole, in a 32-bit process).
constexpr uintmax_t kLargestAc3 = 128u << 20;

// Prints "tvsim: FILE: WHY" on standard error, one line whatever they hold
// (an empty FILE, or one with a control character such as a newline, in
// double quotes with C escapes; WHY's control characters escaped); gives
// 1, the exit code of a job that was not done.
int Fail(const std::string& file, const std::string& why);

// An NT status in words with its code, such as "not found (status
// 0xC0000034)"; a status it does not know is "status 0x...".
std::string StatusWords(long status);

// A machine that did not boot or start its audio driver: prints "tvsim:
// machine NAME: ERROR" with each "status 0x..." of ERROR in words; gives 1.
int MachineFailed(const std::string& name, const std::string& error);

// Why `path` cannot be an input file ("" when it can): it cannot be opened,
// is a folder ("is a folder, not a KIND"), a socket or not a regular file
// (a device, a pipe), a file of /proc or /sys whose size the system does
// not tell, or holds more than maxBytes (0: any size) or nothing at all
// when empty is false (sizes past 2 GB are read as such and named).
std::string Unreadable(const std::string& path, uintmax_t maxBytes = 0, bool empty = true, const char* kind = "file");
// Reads an input file whole once Unreadable finds nothing against it; false
// with the reason otherwise.
bool ReadInput(const std::string& path, uintmax_t maxBytes, std::vector<unsigned char>* data, std::string* why);
// A file the verb reads (IN, a bank, a script): no output of the run may
// be it, under any name (a link, a hard link, another path).
void DeclareInput(const std::string& path);
// A folder of the machine the verb boots (its state): no output of the run
// may be a file of it or lie in it, as the machine reads and writes what
// is there. False, with one line on standard error naming it, when an
// output opened before does; outputs opened later are refused by
// Unwritable.
bool DeclareMachineFolder(const std::string& folder);
// Why `out` may not be written as the output of `in` and of every file
// declared an input ("" when nothing stands against it): a folder or a
// name that ends in '/', a file the verb reads, or, by device and inode
// (any name, a hard link, a bind mount), a file or folder of the
// machines: their descriptions, the images and plug-ins they load, the
// state of each machine of the build and its lock, and each folder
// declared by DeclareMachineFolder.
std::string Unwritable(const std::string& in, const std::string& out);
// The path `given` names with every link along it followed, as the system
// follows them to make a file there (a dangling link's target in its
// place); names past the first that does not exist are kept as they are.
// False with the reason when links loop.
bool FollowLinks(const std::string& given, std::string* resolved, std::string* why);

class OutputFile;
// A verb's IN checked (as Unreadable does) and its OUT opened beside itself
// (OutputFile::Open): 0 when both hold, else one line on standard error
// naming the file and 1.
int OpenInOut(const std::string& in, const std::string& out, uintmax_t maxBytes, bool empty, const char* kind,
              OutputFile* output);

// Called by main first of all, while the process has one thread. The
// process becomes the run's supervisor: it starts a remover, in a session
// of its own, and the rest of the program (the worker, which returns from
// here), both its children; it passes the worker the signals that end a
// run (every one whose default ends a process and that is not a fault of
// the process itself, less those ignored when the command started). Once
// the worker has ended, every thread of it gone so that nothing can write
// any more, the remover removes every path the worker registered
// (RemoveOnInterrupt) and did not take back, however the worker ended (a
// signal, the machine's stall exit, a crash, the supervisor's own death);
// the supervisor waits for it and ends as the worker did: its exit code,
// or dying by the signal that ended the run. In the worker the signals
// that end a run are taken by a thread of their own (every thread started
// later inherits the blocked mask), which ends a progress line, says
// "tvsim: interrupted" (naming an OUT already put in place: the signal is
// reported however late it came) and exits 128 + the signal; a worker
// whose supervisor dies is ended as by a termination. A write to a pipe
// whose reader has gone or past the file-size limit fails with its error
// instead of ending the process. An empty TMPDIR is taken as unset.
void CatchInterrupts();
// The run's end, given its exit code: a signal that came before it is
// reported (the watcher ends the process), one after it is not; the exit
// code is never both. A report that standard output could not take fails
// a run that succeeded.
int Finish(int rc);
// Held while a change that must be whole is made (an OUT put in place, a
// machine's state changed): a signal that comes meanwhile ends the run
// once it is done.
class Uninterrupted {
public:
    Uninterrupted();
    ~Uninterrupted();
    Uninterrupted(const Uninterrupted&) = delete;
    Uninterrupted& operator=(const Uninterrupted&) = delete;
};
// A machine's shutdown made whole (Uninterrupted): the machine running on
// the state's own disk saves there as it shuts down (the bank manager
// rewrites its settings, then their backup), and a stop in the middle of
// both saves of two runs in a row would lose the user's banks.
void ShutdownWhole(Machine& machine);
// A path (file or folder) the remover removes once the worker has
// ended, unless Forget takes it back first.
void RemoveOnInterrupt(const std::filesystem::path& path);
void Forget(const std::filesystem::path& path);

// OUT written as a file beside it that is put in place only once the job
// is done: a failed or interrupted job leaves OUT as it was, and a path that
// cannot be written is found before the job. What is not a plain file of
// its own is never replaced: a device or a FIFO is written through (the
// work file then in the temporary folder), a symlink's target is written
// and the link kept, a file with other hard links is written in place (all
// its names see the new data; locked from the check to the end, so that a
// second command writing it is refused), and a read-only file is refused.
// A new OUT gets the mode the umask gives (0644 under 022), a replaced one
// keeps its mode less the set-user-ID and set-group-ID bits. A file
// written in place is changed only once the room for its new data is
// reserved. The work file is made, put in place and removed through its
// folder held open: a folder moved during the run is named as such and
// keeps no work file.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks out against in (which may be "" for a verb without an input)
    // and makes the file beside it; false with the reason.
    bool Open(const std::string& in, const std::string& out, std::string* why);
    // The file beside OUT, to be written in place by a writer of its own.
    const std::string& Temp() const { return m_temp; }
    // Copies `from` into the file beside OUT; false with the system's reason.
    bool Fill(const std::filesystem::path& from, std::string* why);
    // Copies `from` (when not empty) into the file beside OUT, then puts it
    // in place; false with the reason.
    bool Commit(const std::filesystem::path& from, std::string* why);
    // The outputs of one job, each written through Temp(), renamed over
    // their OUTs under one hold of the signal watcher's lock: a signal waits
    // until the last is in place, and `made` (a folder made for them, when
    // not empty) is taken back from the remover's removal under the same
    // hold. False with the OUT that failed and why.
    static bool CommitAll(const std::vector<OutputFile*>& outputs, std::string* failed, std::string* why,
                          const std::filesystem::path& made = {});

private:
    enum class Put { Rename, InPlace, Through };
    // A device's or a FIFO's bytes, written before the watcher's lock is
    // taken; then the put under it (rename, in place, or the work file gone).
    bool WriteThrough(std::string* why);
    bool WriteInPlace(std::string* why);
    bool CommitHeld(std::string* why);
    // The work file opened for reading or writing; -1 with errno set.
    int OpenTemp(int flags) const;
    std::string m_temp;    // the work file's path
    std::string m_leaf;    // its name in m_dir
    std::string m_out;     // as the user named it
    std::string m_target;  // the file replaced: OUT, or its link's target
    int m_dir = -1;        // the work file's folder, held open
    int m_held = -1;       // a file written in place, open and locked
    Put m_put = Put::Rename;
    unsigned m_mode = 0644;
};

// The run's scratch folder in the temporary folder, made fresh under a
// name of its own (never one that may already exist, nothing in it
// adopted): the machine writes its card sink there (TVSIM_OUTPUT); removed
// however the run ends, by one owner: the remover, once the worker has
// ended.
class Scratch {
public:
    Scratch() = default;
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Makes the folder tvsim-TAG-XXXXXX (mkdtemp); false with one line on
    // standard error.
    bool Make(const std::string& tag);
    const std::filesystem::path& Path() const { return m_path; }
    // The card's output, once the machine has shut down.
    std::filesystem::path Sink() const { return m_path / "card-sink.wav"; }

private:
    std::filesystem::path m_path;
};

// Work done against the whole on standard error: on a terminal one line
// rewritten in place, otherwise a plain line at every tenth. The line reads
// "WHAT: DONE of TOTAL UNIT (P%)"; "tvsim: WHAT" also begins the kernel's
// message should the machine stop making progress.
class Progress {
public:
    Progress(std::string what, uint64_t total, std::string unit);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void operator()(uint64_t done);

private:
    const std::string m_what, m_unit;
    const uint64_t m_total;
    const bool m_terminal;
    uint64_t m_tenths = 0;
    bool m_shown = false;
};

}  // namespace tvsim
