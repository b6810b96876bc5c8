// The checks of a verb's files before any work: IN a regular readable file
// of a bounded size; OUT not a folder, not a file the verb reads nor a file
// of the machines (by device and inode), with the links along its path
// followed as the system follows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ac3play.h"

namespace tvsim {

// The largest AC-3 or IEC 61937 file the AC-3 verbs read (they read it
// whole, in a 32-bit process): the decoder's own bound.
constexpr uintmax_t kLargestAc3 = tvpeers::kLargestAc3File;

// Why `path` cannot be an input file ("" when it can): it names a
// descriptor of the command closed as it started (ClosedAtStart), cannot
// be opened, is a folder ("is a folder, not a KIND"), a socket or not a
// regular file (a device, a pipe), a file of /proc or /sys (or of a file
// system mounted under /sys), whose size tells nothing of what it holds,
// or holds more than maxBytes (0: any size) or nothing at all when empty
// is false (sizes past 2 GB are read as such and named).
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
// The path of the file the system opens for writing at `given` (making it
// when it is not there), each name of it asked of the system in the folder
// it holds open for the names before it, so that ".." goes up from the
// folder the system found and a name that is not there, or no folder, with
// another name after it is refused with the system's error ("its folder
// F: No such file or directory"): every link along it followed, as the
// system follows them (a dangling link's target made, links that loop
// refused, a name that a '/' follows or that ends in "." or ".." refused as
// a folder's). A descriptor of a process (/proc/PID/fd/N, where
// /dev/stdout and /dev/fd/N lead) is kept as its name, with what follows
// it, not followed to the name its file had: the kernel opens the file
// itself there, which that name may no longer be. With `folder` (OUTDIR,
// made when missing), the path of the folder the system opens there
// instead, the names from the first that is missing kept as they are (but
// never a "." or ".." after it: there is no folder to go up from). False
// with the reason.
bool FollowLinks(const std::string& given, std::string* resolved, std::string* why, bool folder = false);
// The descriptor that `resolved` (as FollowLinks gives it) names,
// /proc/PID/fd/N or a thread's /proc/PID/task/TID/fd/N: N, with *pid set
// to PID; else -1.
int ProcDescriptor(const std::string& resolved, long* pid);
// Why nothing may be written at `resolved` (as FollowLinks gives it) for
// where it lies among the processes' descriptors ("" when nothing stands
// against it): a name in a descriptor folder (/dev/fd, /proc/PID/fd) that
// is no descriptor's number as the system reads those names (digits alone,
// no leading zero, at most INT_MAX), "there is no descriptor NAME"; a path
// below a descriptor, "is in a folder given through a descriptor" (what a
// run makes there, named through the worker's own descriptor, no other
// process of the run could reach to remove), or with a ".." after the
// descriptor (/dev/fd/9/../x, which the system takes up from the file open
// there), "goes up ('..') from a folder given through a descriptor"; with
// `folder` (OUTDIR) a descriptor itself, "is a folder given through a
// descriptor", and a descriptor folder itself (/dev/fd), where no file can
// be made.
std::string DescriptorFault(const std::string& resolved, bool folder);
// The descriptor of this command (PID this process, one of its threads, or
// another process of the run: NoteRunProcesses) that `resolved` names,
// where the system has its folder (a thread that is not there has none):
// N, else -1.
int OwnDescriptor(const std::string& resolved);
// Notes the run's other processes (its supervisor and removers): a
// /proc/PID/fd/N of theirs names descriptor N of the command as it started,
// as /dev/fd/N does, never a pipe of the run's own that they hold.
void NoteRunProcesses(const std::vector<long>& pids);
// Notes which descriptors are open as the command starts: called by
// CatchInterrupts first of all, while the process has one thread and
// before it opens any (its pipes take numbers that were closed).
void NoteStartingDescriptors();
// Whether the descriptor `fd` was open as the command started: a descriptor
// OUT (/dev/fd/N) names only one of those, never one the command opened
// itself.
bool OpenAtStart(int fd);
// "standard input", "standard output", "standard error" or "descriptor N".
std::string DescriptorName(int fd);
// "NAME is closed" (DescriptorName) when the descriptor `fd` of this
// command is none of the user's: closed as the command started (its number
// taken since by the run's own pipes, or /dev/null in a standard one) or
// now, or (under emulation) holding the program itself; else "".
std::string ClosedAtStart(int fd);

}  // namespace tvsim
