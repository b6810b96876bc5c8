// OUT made whole: written beside itself and put in place only when the job
// was done, never replacing a device, a FIFO or a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tvsim {

// OUT written as a file beside it that is put in place only once the job
// is done: a failed or interrupted job leaves OUT as it was, and a path that
// cannot be written is found before the job. What is not a plain file of
// its own is never replaced: a device or a FIFO is written through (the
// work file then in the temporary folder; opened at the end only as the
// file it was checked as), a descriptor the process was started with
// (/dev/stdout, /dev/fd/N) is written through itself, at its offset and in
// its mode (one closed then is refused, whatever the process has opened
// since), another process's (/proc/PID/fd/N) is the file open there,
// written in place (appended to when that process appends) or through,
// never the name its link reads (one open as a path alone, O_PATH, is
// refused as one open for reading only is), a path below a descriptor (a
// folder given through one, /dev/fd/N/NAME) is refused, as is a name in a
// descriptor folder that is no descriptor's number (/dev/fd/-1), a
// symlink's target is written and the link kept, a file with other hard
// links is written in place (all its names see the new data; locked from
// the check to the end, so that a second command writing it is refused),
// and a read-only file is refused, as is another user's file that a
// sticky folder keeps from being replaced.
// A new OUT gets the mode the umask gives (0644 under 022), a replaced one
// keeps its mode less the set-user-ID and set-group-ID bits. A file
// written in place is changed only once the room for its new data is
// reserved. The work file is made, put in place and removed through its
// folder held open: a folder moved or removed during the run is named as
// such and keeps no work file, and an OUT whose whole path is longer than
// the system takes (PATH_MAX) is put in place all the same.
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
    // The outputs of one job, each written through Temp(), put in place all
    // together or not at all under one hold of the signal watcher's lock: a
    // signal waits until the last is in place, and `made` (the folders made
    // for them) is taken back from the remover's removal under the same
    // hold. Each file a rename replaces is kept aside first (a hard link
    // beside it, or the file itself moved aside where the filesystem has no
    // links), the renames come before the files written in place, and when
    // one fails every file put in place is put back; the remover does the
    // same for a worker killed in the middle (CommitBegunLocked). False with
    // the OUT that failed and why, which then says what was changed:
    // nothing, or the OUTs written through or in place before (which cannot
    // be put back).
    static bool CommitAll(const std::vector<OutputFile*>& outputs, std::string* failed, std::string* why,
                          const std::vector<std::filesystem::path>& made = {});

private:
    enum class Put { Rename, InPlace, Through, Descriptor };
    // A device's, a FIFO's or a descriptor's bytes, written before the
    // watcher's lock is taken; then the put under it (rename, in place, or
    // the work file gone).
    bool WriteThrough(std::string* why);
    // The device or FIFO opened for writing only as the file it was checked
    // as (device and inode); -1 with the reason.
    int OpenAsChecked(std::string* why) const;
    bool WriteInPlace(std::string* why);
    bool CommitHeld(std::string* why);
    // The file a rename is to replace kept aside under a registered name of
    // its own (none where the name is new), told to the remover with the
    // identity of the work file; false with the reason (a folder at the
    // name: "Is a directory"). Lock held.
    bool KeepAside(std::string* why);
    // The file kept aside let go once the commit is done or put back, or,
    // with `keep`, left where it is and taken back from the remover.
    void DropAside(bool keep);
    // The file kept aside: its path, or "" for none.
    std::string AsidePath() const;
    // Why OUT cannot be put in place any more, "" while it can: the folder
    // its work file was made in was moved or removed (or removed and made
    // again) while the command ran.
    std::string Gone() const;
    // A failure whose cause was OUT's folder going: why says so. False.
    bool Failed(std::string* why) const;
    // The work file opened for reading or writing; -1 with errno set.
    int OpenTemp(int flags) const;
    std::string m_temp;    // the work file's path
    std::string m_leaf;    // its name in m_dir
    std::string m_out;     // as the user named it
    std::string m_target;  // the file replaced: OUT, or its link's target
    int m_dir = -1;        // the work file's folder, held open
    int m_held = -1;       // a file written in place, open and locked
    int m_fd = -1;         // the descriptor written through
    int m_pin = -1;        // another process's file (/proc/PID/fd/N), held as a path
    // The device or FIFO written through, as checked: its device and inode,
    // and its kind and device number (a file made in its place may take the
    // inode it left).
    struct Identity {
        uint64_t dev = 0, ino = 0, rdev = 0;
        unsigned type = 0;
    } m_checked;
    // The file a rename replaces, kept aside as the commit begins (its name
    // in m_dir) and that copy's identity, and the identity of the work file
    // that takes its name.
    std::string m_aside;
    unsigned long long m_asideDev = 0, m_asideIno = 0, m_dev = 0, m_ino = 0;
    Put m_put = Put::Rename;
    unsigned m_mode = 0644;
};

// A verb's IN checked (as Unreadable does) and its OUT opened beside itself
// (OutputFile::Open): 0 when both hold, else one line on standard error
// naming the file and 1.
int OpenInOut(const std::string& in, const std::string& out, uintmax_t maxBytes, bool empty, const char* kind,
              OutputFile* output);

}  // namespace tvsim
