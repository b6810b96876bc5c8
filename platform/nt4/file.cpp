// The machine's disk: NT file names mapped onto a host folder, with NT's
// dispositions, sharing and delete-on-close.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "reg_util.h"

namespace {

using NameView = std::u16string_view;

// Sharing state of one file (NT keeps it in the file's control block).
struct SharedFile {
    // A count of 0 makes DestroyFile erase the entry, after deleting the file if that is pending.
    ULONG handles = 0;    // open handles of any access
    ULONG openCount = 0;  // opens that take part in sharing
    // How many of the openCount opens asked for each kind of access.
    ULONG readers = 0, writers = 0, deleters = 0;
    // How many of the openCount opens let others have each kind of access. A value below openCount
    // means that at least one open forbids it, which is how SharingAllows reads these counts.
    ULONG sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
    // Set when a delete-on-close open goes away while the entry exists. It stays set until the
    // entry is erased, and ZwCreateFile refuses new opens in the meantime.
    bool deletePending = false;
    bool directory = false;
    // Path used by the latest open. DestroyFile deletes the file by this path, since a descriptor
    // cannot be unlinked.
    std::string hostPath;
};

// Key of g_files: the host's device and inode numbers. Names that differ in case, hard links and
// symbolic links to one file all give the same key, so their opens share one SharedFile.
struct FileId {
    dev_t dev;
    ino64_t ino;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// One open of a file, kept by the handle table's reference count. ZwCreateFile fills the fields
// before a handle exists and they are only read afterwards, so they need no lock; position is the
// exception and belongs to positionLock.
struct FileObject : TV_HANDLE_OBJECT {
    int fd = -1;
    FileId id{};
    // The granted access after MapGeneric, so it holds specific rights without generic bits.
    // Transfers and sets check this mask rather than the descriptor's mode, which may allow more.
    ACCESS_MASK access = 0;
    bool read = false, write = false, del = false;  // access that takes part in sharing
    bool shareRead = false, shareWrite = false, shareDelete = false;
    bool directory = false;
    bool deleteOnClose = false;
    std::mutex positionLock;  // one transfer at a time per handle, as on a synchronous handle
    LONGLONG position = 0;
};

// Not recursive, and DestroyFile takes it: an object's last reference must not be dropped while
// this lock is held.
std::mutex g_lock;  // the disk root and the table of open files
// Absolute path with links resolved, as InsideRoot's comparison needs; empty while no disk is set,
// and then Resolve finds nothing.
std::string g_root;
std::map<FileId, SharedFile> g_files;

// Must be given errno before another call can change it. Errors without a case of their own become
// STATUS_IO_DEVICE_ERROR.
NTSTATUS StatusFromErrno(int e)
{
    switch (e) {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
        return STATUS_DISK_FULL;
    case ENAMETOOLONG:
        return STATUS_OBJECT_NAME_INVALID;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ENOTEMPTY:
        return STATUS_DIRECTORY_NOT_EMPTY;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

// Whether a name may be a file name on NT.
bool ValidName(NameView name)
{
    // "." and ".." are refused because they would mean the folder itself or its parent on the
    // host. An empty name comes from a doubled backslash, as in a\\b.
    if (name.empty() || name == u"." || name == u"..") {
        return false;
    }
    for (char16_t c : name) {
        // A slash would make one NT name span several host folders. The backslash is not tested,
        // since Resolve has already split the path there.
        if (c < 0x20 || c == u'/' || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' ||
            c == u'*') {
            return false;
        }
    }
    return true;
}

// Whether a host path, with its links followed, stays on the disk.
bool InsideRoot(const std::string& hostPath)
{
    // realpath fails for a path that does not exist, so a link whose target is missing counts as
    // outside.
    char* real = realpath(hostPath.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    std::string r(real);
    std::free(real);
    // The character after the prefix must be a slash. With the root /d/disk, /d/disk/a passes,
    // while /d/disk2/a shares the prefix but has '2' at that place and is refused.
    return r == g_root ||
           (r.size() > g_root.size() && r.compare(0, g_root.size(), g_root) == 0 && r[g_root.size()] == '/');
}

// Finds the entry of a directory whose name matches without regard to case;
// an exact match wins over others.
bool FindEntry(const std::string& dir, NameView name, std::string* found)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool any = false;
    std::string best;
    // The wanted name in the host's encoding, compared byte for byte to notice an exact match.
    std::string exact = tvreg::ToUtf8(name);
    while (dirent64* e = readdir64(d)) {
        std::string entry = e->d_name;
        if (entry == "." || entry == "..") {
            continue;
        }
        std::u16string wide;
        // Entries that are not valid UTF-8 have no NT name here and are passed over.
        if (!tvreg::FromUtf8(entry, &wide) || !tvreg::EqualNoCase(wide, name)) {
            continue;
        }
        if (entry == exact) {
            best = entry;
            any = true;
            break;
        }
        // readdir64 gives entries in no fixed order, so the smallest name by byte value is kept to
        // make the choice repeatable. For "readme" with ReadMe and README present, README wins
        // because 'E' (0x45) is below 'e' (0x65).
        if (!any || entry < best) {
            best = entry;
            any = true;
        }
    }
    closedir(d);
    if (any) {
        *found = dir + "/" + best;
    }
    return any;
}

// What Resolve found. When exists is false, the parent folder is there and only the last name is
// missing, so hostPath can be passed straight to mkdir or open.
struct Resolved {
    std::string hostPath;  // the file's path, or the path to create
    bool exists = false;
};

bool MatchPrefix(NameView path, NameView prefix, NameView* rest)
{
    if (path.size() < prefix.size() || !tvreg::EqualNoCase(path.substr(0, prefix.size()), prefix)) {
        return false;
    }
    NameView r = path.substr(prefix.size());
    if (!r.empty() && r[0] != u'\\') {
        return false;
    }
    *rest = r.empty() ? r : r.substr(1);
    return true;
}

// Maps an NT path to the host. Call with g_lock held.
NTSTATUS Resolve(NameView path, Resolved* out)
{
    // Without this check an empty root would make the walk below start from host paths such as
    // "/name".
    if (g_root.empty()) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::vector<NameView> parts;
    NameView rest;
    if (MatchPrefix(path, u"\\SystemRoot", &rest)) {
        // \SystemRoot is the folder WINNT on the disk, so it becomes the first part and is looked
        // up like any other name, case ignored.
        parts.push_back(u"WINNT");
    } else if (!MatchPrefix(path, u"\\DosDevices\\C:", &rest) && !MatchPrefix(path, u"\\??\\C:", &rest)) {
        // A path that does not start with a backslash is bad syntax; one that does but lies under
        // another prefix is merely not found.
        return path.empty() || path[0] != u'\\' ? STATUS_OBJECT_PATH_SYNTAX_BAD : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    size_t start = 0;
    // A trailing backslash adds no part: for "a\" the name "a" is taken, start becomes 2, the size
    // of the rest, and the loop ends. An empty rest gives no parts at all and so means the root
    // itself.
    while (start < rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == NameView::npos) {
            end = rest.size();
        }
        NameView name = rest.substr(start, end - start);
        if (!ValidName(name)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        parts.push_back(name);
        start = end + 1;
    }
    std::string current = g_root;
    // Walks down one folder at a time, because each name must be matched against the real spelling
    // on the host.
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string next;
        bool last = i + 1 == parts.size();
        if (!FindEntry(current, parts[i], &next)) {
            // Only the last name may be missing, as it can still be created; a missing folder on
            // the way is a path error.
            if (!last) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            out->hostPath = current + "/" + tvreg::ToUtf8(parts[i]);
            out->exists = false;
            return STATUS_SUCCESS;
        }
        // Checked at every level, before the entry is opened or listed, since a link in any folder
        // could lead off the disk.
        if (!InsideRoot(next)) {
            return STATUS_ACCESS_DENIED;
        }
        struct stat64 st;
        // stat64 follows links, so a link to a folder inside the root can be walked through.
        if (!last && (stat64(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        current = next;
    }
    out->hostPath = current;
    out->exists = true;
    return STATUS_SUCCESS;
}

// Replaces generic rights by the file rights they stand for. MAXIMUM_ALLOWED is granted as full
// access, so it also brings DELETE and takes part in every share check.
ACCESS_MASK MapGeneric(ACCESS_MASK access)
{
    if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE) access |= FILE_GENERIC_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= FILE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// NT's share check; call with g_lock held.
bool SharingAllows(const SharedFile& f, const FileObject& o)
{
    // An open for attributes alone neither conflicts with others nor restricts them.
    if (!o.read && !o.write && !o.del) {
        return true;
    }
    // Works in both directions: each access wanted must be shared by all counted opens, and each
    // access already in use must be shared by the new one. After one open that reads and shares
    // read, openCount, readers and sharedRead are 1 and sharedWrite is 0; a second reader sharing
    // read passes, a writer fails on 0 < 1, and a reader sharing nothing fails because readers is
    // not 0.
    return !((o.read && f.sharedRead < f.openCount) || (o.write && f.sharedWrite < f.openCount) ||
             (o.del && f.sharedDelete < f.openCount) || (f.readers != 0 && !o.shareRead) ||
             (f.writers != 0 && !o.shareWrite) || (f.deleters != 0 && !o.shareDelete));
}

// Counts an open in (sign +1) or out (sign -1) of the sharing state.
void AddShare(SharedFile& f, const FileObject& o, int sign)
{
    // Counted even for attribute-only opens, so these too keep the entry alive and hold back a
    // pending delete. Adding -1 to the unsigned counts wraps round to a plain decrement.
    f.handles += sign;
    if (!o.read && !o.write && !o.del) {
        return;
    }
    f.openCount += sign;
    f.readers += o.read ? sign : 0;
    f.writers += o.write ? sign : 0;
    f.deleters += o.del ? sign : 0;
    f.sharedRead += o.shareRead ? sign : 0;
    f.sharedWrite += o.shareWrite ? sign : 0;
    f.sharedDelete += o.shareDelete ? sign : 0;
}

// The last reference to an open is gone: leave the sharing state, delete a
// file whose delete is pending when its last handle goes.
void DestroyFile(PTV_HANDLE_OBJECT object)
{
    // Installed as the object's Destroy only after AddShare has counted the open, so the -1 here
    // always has its +1.
    auto* o = static_cast<FileObject*>(object);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_files.find(o->id);
        if (it != g_files.end()) {
            SharedFile& f = it->second;
            AddShare(f, *o, -1);
            // The delete becomes pending when this open ends, not when it is made. Other handles
            // go on working, new opens fail, and whichever handle goes last removes the file.
            if (o->deleteOnClose) {
                f.deletePending = true;
            }
            if (f.handles == 0) {
                if (f.deletePending) {
                    if (f.directory) {
                        rmdir(f.hostPath.c_str());
                    } else {
                        unlink(f.hostPath.c_str());
                    }
                }
                // The descriptor is still open at this point, so the host cannot give the inode
                // number to a new file while the old entry is in the table. Closing it before the
                // erase would lose that.
                g_files.erase(it);
            }
        }
    }
    if (o->fd >= 0) {
        close(o->fd);
    }
    delete o;
}

// NT time counts 100 ns units from 1601. One second after the start of 1970 gives
// 116444736000000000 + 10000000; nanoseconds below a full unit are cut off.
LARGE_INTEGER NtTime(const timespec& t)
{
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;  // 1601 to 1970 in 100 ns
    LARGE_INTEGER r;
    r.QuadPart = kEpochDelta + static_cast<LONGLONG>(t.tv_sec) * 10000000LL + t.tv_nsec / 100;
    return r;
}

// The inverse of NtTime.
timespec HostTime(LARGE_INTEGER t)
{
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;
    LONGLONG since1970 = t.QuadPart - kEpochDelta;
    timespec r;
    r.tv_sec = static_cast<time_t>(since1970 / 10000000LL);
    r.tv_nsec = static_cast<long>((since1970 % 10000000LL) * 100);
    // Division rounds towards zero, so times before 1970 can leave a negative remainder, which
    // timespec does not allow. One unit before 1970 gives 0 s and -100 ns, corrected to -1 s and
    // 999999900 ns.
    if (r.tv_nsec < 0) {
        r.tv_nsec += 1000000000L;
        r.tv_sec -= 1;
    }
    return r;
}

using HeldFile = TvHeldHandle<FileObject, TvHandleKindFile>;

// Fills the status block and hands the status back, so a caller can end with one return. iosb must
// not be null; callers check it first and return a bare status until then.
NTSTATUS Finish(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information)
{
    iosb->Status = status;
    iosb->Information = information;
    return status;
}

// The offset a transfer starts at, or -1 when ByteOffset is invalid.
LONGLONG StartOffset(const FileObject& o, PLARGE_INTEGER byteOffset, bool write, LONGLONG size)
{
    // The special offsets have HighPart -1 and are therefore negative as 64-bit numbers, so they
    // must be recognised before the sign test at the end.
    if (byteOffset == nullptr ||
        (byteOffset->HighPart == -1 && byteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION)) {
        return o.position;
    }
    // Only a write may ask for the end of the file; a read with this value falls through and is
    // reported as invalid.
    if (write && byteOffset->HighPart == -1 && byteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE) {
        return size;
    }
    return byteOffset->QuadPart < 0 ? -1 : byteOffset->QuadPart;
}

// Looks a file handle up for a query or set of its information.
NTSTATUS ReferenceForInformation(HeldFile* o, HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID information)
{
    NTSTATUS status = o->Reference(handle);
    if (NT_SUCCESS(status) && (iosb == nullptr || information == nullptr)) {
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

// A synchronous read or write at ByteOffset (or the handle's offset).
NTSTATUS Transfer(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                  bool write)
{
    HeldFile o;
    NTSTATUS status = o.Reference(handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A null buffer is accepted for a length of 0, where nothing is copied.
    if (iosb == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (o->directory) {
        return Finish(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if ((o->access & (write ? FILE_WRITE_DATA | FILE_APPEND_DATA : FILE_READ_DATA)) == 0) {
        return Finish(iosb, STATUS_ACCESS_DENIED, 0);
    }
    // Held from reading the position to storing the new one, so that two transfers on one handle
    // cannot start at the same place. Declared after o, the guard unlocks before o goes out of
    // scope, which matters because the mutex is inside the object that o refers to.
    std::lock_guard<std::mutex> guard(o->positionLock);
    struct stat64 st;
    if (fstat64(o->fd, &st) != 0) {
        return Finish(iosb, StatusFromErrno(errno), 0);
    }
    LONGLONG offset = StartOffset(*o.get(), byteOffset, write, st.st_size);
    // Whatever ByteOffset says, even an invalid negative value, is replaced here; the sign check
    // has to come after this.
    if (write && (o->access & FILE_WRITE_DATA) == 0) {
        offset = st.st_size;  // append-only access writes at the end
    }
    if (offset < 0) {
        return Finish(iosb, STATUS_INVALID_PARAMETER, 0);
    }
    // Must precede the end-of-file test: a read of no bytes succeeds even at the end, and leaves
    // the position alone.
    if (!write && length == 0) {
        return Finish(iosb, STATUS_SUCCESS, 0);
    }
    // Only a read that starts at or past the end reports STATUS_END_OF_FILE. In a file of 10
    // bytes, reading 8 at offset 6 succeeds with 4 bytes and moves the position to 10; the next
    // read from there ends here.
    if (!write && offset >= st.st_size) {
        return Finish(iosb, STATUS_END_OF_FILE, 0);
    }
    ULONG done = 0;
    // The host may move fewer bytes than asked, so the rest is requested again from where it
    // stopped.
    while (done < length) {
        auto* at = static_cast<UCHAR*>(buffer) + done;
        ssize_t n = write ? pwrite64(o->fd, at, length - done, offset + done)
                          : pread64(o->fd, at, length - done, offset + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The bytes already moved are reported, but the handle's position stays where it was.
            return Finish(iosb, StatusFromErrno(errno), done);
        }
        if (n == 0) {
            if (write) {
                return Finish(iosb, STATUS_DISK_FULL, done);
            }
            break;  // the end of the file
        }
        done += static_cast<ULONG>(n);
    }
    // Also set after a transfer at an explicit offset, so a following call without an offset
    // continues behind it.
    o->position = offset + done;
    return Finish(iosb, STATUS_SUCCESS, done);
}

}  // namespace

// A null or empty path takes the disk away. Open handles keep working on their descriptors, as
// neither they nor g_files are touched here.
NTKERNELAPI NTSTATUS TvFileSetDiskRoot(const char* HostPath)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (HostPath == nullptr || HostPath[0] == 0) {
        g_root.clear();
        return STATUS_SUCCESS;
    }
    // If the path cannot be resolved, the previous root stays in force; a path that resolves to
    // something other than a folder clears it instead.
    char* real = realpath(HostPath, nullptr);
    if (real == nullptr) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    g_root = real;
    std::free(real);
    struct stat64 st;
    if (stat64(g_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        g_root.clear();
        return STATUS_NOT_A_DIRECTORY;
    }
    return STATUS_SUCCESS;
}

// Gives the host path of an existing file or folder; *HostPath is written only on success. NtPath
// must be a terminated string, because a view is built from it.
NTSTATUS TvFileHostPath(PCWSTR NtPath, std::string* HostPath)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Resolved r;
    NTSTATUS status = Resolve(NtPath, &r);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!r.exists) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *HostPath = r.hostPath;
    return STATUS_SUCCESS;
}

// Checks the arguments, then resolves, share-checks, opens and counts the file under one hold of
// g_lock, and makes the handle after releasing it. IoStatusBlock is written only on success.
NTKERNELAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                        PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                        ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    PUNICODE_STRING name = ObjectAttributes->ObjectName;
    // Length is in bytes of 16-bit characters, so an odd value is malformed. Names are accepted
    // only as full paths, not relative to a folder handle.
    if (ObjectAttributes->RootDirectory != nullptr || (name->Length & 1) != 0 ||
        (name->Buffer == nullptr && name->Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    bool wantDirectory = (CreateOptions & FILE_DIRECTORY_FILE) != 0;
    bool wantFile = (CreateOptions & FILE_NON_DIRECTORY_FILE) != 0;
    ACCESS_MASK access = MapGeneric(DesiredAccess);
    // A folder can be created or opened but has no contents to overwrite or supersede.
    // Delete-on-close needs DELETE, which also makes the open count as a deleter in the share
    // check.
    if (CreateDisposition > FILE_OVERWRITE_IF || (wantDirectory && wantFile) ||
        (wantDirectory && CreateDisposition != FILE_CREATE && CreateDisposition != FILE_OPEN &&
         CreateDisposition != FILE_OPEN_IF) ||
        ((CreateOptions & FILE_DELETE_ON_CLOSE) != 0 && (access & DELETE) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }

    auto* o = new (std::nothrow) FileObject;
    if (o == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Plain deletion for now: until the open is counted in g_files, DestroyFile would subtract a
    // share that was never added.
    TvHandleObjectInit(o, TvHandleKindFile, [](PTV_HANDLE_OBJECT p) { delete static_cast<FileObject*>(p); });
    o->access = access;
    o->read = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    o->write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    o->del = (access & DELETE) != 0;
    o->shareRead = (ShareAccess & FILE_SHARE_READ) != 0;
    o->shareWrite = (ShareAccess & FILE_SHARE_WRITE) != 0;
    o->shareDelete = (ShareAccess & FILE_SHARE_DELETE) != 0;
    o->deleteOnClose = (CreateOptions & FILE_DELETE_ON_CLOSE) != 0;

    ULONG information = 0;
    NTSTATUS status;
    {
        // One hold of the lock from Resolve to AddShare, so that no other open or last close can
        // come between the share check and the count.
        std::lock_guard<std::mutex> guard(g_lock);
        Resolved r;
        status = Resolve(NameView(name->Buffer, name->Length / sizeof(WCHAR)), &r);
        struct stat64 st;
        if (NT_SUCCESS(status) && r.exists) {
            if (stat64(r.hostPath.c_str(), &st) != 0) {
                status = StatusFromErrno(errno);
            } else if (S_ISDIR(st.st_mode) && wantFile) {
                status = STATUS_FILE_IS_A_DIRECTORY;
            } else if (!S_ISDIR(st.st_mode) && wantDirectory) {
                status = STATUS_NOT_A_DIRECTORY;
            } else if (CreateDisposition == FILE_CREATE) {
                status = STATUS_OBJECT_NAME_COLLISION;
            } else if (S_ISDIR(st.st_mode) && CreateDisposition != FILE_OPEN && CreateDisposition != FILE_OPEN_IF) {
                status = STATUS_FILE_IS_A_DIRECTORY;  // a directory is never overwritten
            } else {
                o->directory = S_ISDIR(st.st_mode);
                o->id = FileId{st.st_dev, st.st_ino};
                // Both refusals must come before open, because O_TRUNC would already have emptied
                // a file that another handle is using.
                auto it = g_files.find(o->id);
                if (it != g_files.end() && it->second.deletePending) {
                    status = STATUS_DELETE_PENDING;
                } else if (it != g_files.end() && !SharingAllows(it->second, *o)) {
                    status = STATUS_SHARING_VIOLATION;
                } else {
                    bool truncate = CreateDisposition == FILE_SUPERSEDE || CreateDisposition == FILE_OVERWRITE ||
                                    CreateDisposition == FILE_OVERWRITE_IF;
                    // Truncating needs a writable descriptor even if the caller asked only to
                    // read; the access mask still stops that caller from writing.
                    int flags = o->directory ? O_RDONLY | O_DIRECTORY : (o->write || truncate ? O_RDWR : O_RDONLY);
                    o->fd = open(r.hostPath.c_str(), flags | O_CLOEXEC | O_LARGEFILE | (truncate ? O_TRUNC : 0));
                    if (o->fd < 0) {
                        status = StatusFromErrno(errno);
                    } else {
                        // Supersede and overwrite both empty the existing file in place and differ
                        // only in the result reported.
                        information = CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                                      : truncate                          ? FILE_OVERWRITTEN
                                                                          : FILE_OPENED;
                    }
                }
            }
        } else if (NT_SUCCESS(status)) {
            if (CreateDisposition == FILE_OPEN || CreateDisposition == FILE_OVERWRITE) {
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            } else if (wantDirectory) {
                if (mkdir(r.hostPath.c_str(), 0777) != 0 ||
                    (o->fd = open(r.hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
                    status = StatusFromErrno(errno);
                }
                o->directory = true;
            } else {
                // O_EXCL makes the call fail if a host process created the name after Resolve
                // looked, instead of opening that file without a share check.
                o->fd = open(r.hostPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, 0666);
                if (o->fd < 0) {
                    status = StatusFromErrno(errno);
                }
            }
            // A new file has an inode number only once it exists, so its key is read from the
            // descriptor.
            if (NT_SUCCESS(status) && fstat64(o->fd, &st) != 0) {
                status = StatusFromErrno(errno);
            }
            if (NT_SUCCESS(status)) {
                o->id = FileId{st.st_dev, st.st_ino};
                information = FILE_CREATED;
            }
        }
        if (NT_SUCCESS(status)) {
            // Creates an entry with zero counts when this is the file's first open.
            SharedFile& f = g_files[o->id];
            f.hostPath = r.hostPath;
            f.directory = o->directory;
            AddShare(f, *o, +1);
            // From here the last release must undo the count and close the descriptor, also when
            // making the handle fails below.
            o->Destroy = DestroyFile;
        }
    }
    if (NT_SUCCESS(status)) {
        // Outside the scope of g_lock, because destroying the object takes that lock again.
        status = TvHandleCreate(o, FileHandle);
    } else if (o->fd >= 0) {
        // The open was not counted, so the object still has its plain deleter, which does not
        // close the descriptor.
        close(o->fd);
        o->fd = -1;
    }
    // Gives up this function's own reference on success and failure alike; o must not be used
    // after it.
    TvHandleObjectRelease(o);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return Finish(IoStatusBlock, STATUS_SUCCESS, information);
}

NTKERNELAPI NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                      PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                      PLARGE_INTEGER ByteOffset, PULONG Key)
{
    // The transfer has finished on return, and its result is both the return value and in the
    // status block.
    return Transfer(FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, false);
}

NTKERNELAPI NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                       PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                       PLARGE_INTEGER ByteOffset, PULONG Key)
{
    return Transfer(FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, true);
}

NTKERNELAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                  PVOID FileInformation, ULONG Length,
                                                  FILE_INFORMATION_CLASS FileInformationClass)
{
    HeldFile o;
    NTSTATUS status = ReferenceForInformation(&o, FileHandle, IoStatusBlock, FileInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A size of 0 marks a class that is not supported. This is decided before Length is compared,
    // so an unknown class is reported as such whatever the buffer size.
    ULONG size = FileInformationClass == FileBasicInformation      ? sizeof(FILE_BASIC_INFORMATION)
                 : FileInformationClass == FileStandardInformation ? sizeof(FILE_STANDARD_INFORMATION)
                 : FileInformationClass == FilePositionInformation ? sizeof(FILE_POSITION_INFORMATION)
                                                                   : 0;
    if (size == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < size) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    struct stat64 st;
    if (fstat64(o->fd, &st) != 0) {
        return Finish(IoStatusBlock, StatusFromErrno(errno), 0);
    }
    // Built here and copied out once, so the caller's buffer is written only after everything has
    // succeeded.
    union {
        FILE_BASIC_INFORMATION basic;
        FILE_STANDARD_INFORMATION standard;
        FILE_POSITION_INFORMATION position;
    } info{};
    if (FileInformationClass == FileBasicInformation) {
        info.basic.CreationTime = NtTime(st.st_mtim);  // the host keeps no creation time
        info.basic.LastAccessTime = NtTime(st.st_atim);
        info.basic.LastWriteTime = NtTime(st.st_mtim);
        info.basic.ChangeTime = NtTime(st.st_ctim);
        info.basic.FileAttributes = o->directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        // Read-only means that no one has write permission on the host. The NORMAL attribute is
        // valid only alone and is dropped; a folder keeps its DIRECTORY attribute beside READONLY.
        if ((st.st_mode & 0222) == 0) {
            info.basic.FileAttributes = (info.basic.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
        }
    } else if (FileInformationClass == FileStandardInformation) {
        info.standard.EndOfFile.QuadPart = o->directory ? 0 : st.st_size;
        // Rounds up to a multiple of 4096: 0 stays 0, 1 gives 4096 and 4097 gives 8192.
        info.standard.AllocationSize.QuadPart = (info.standard.EndOfFile.QuadPart + 4095) & ~4095LL;  // 4 KiB clusters
        info.standard.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
        info.standard.Directory = o->directory ? TRUE : FALSE;
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_files.find(o->id);
        info.standard.DeletePending = it != g_files.end() && it->second.deletePending ? TRUE : FALSE;
    } else {
        std::lock_guard<std::mutex> guard(o->positionLock);
        info.position.CurrentByteOffset.QuadPart = o->position;
    }
    RtlCopyMemory(FileInformation, &info, size);
    return Finish(IoStatusBlock, STATUS_SUCCESS, size);
}

NTKERNELAPI NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                PVOID FileInformation, ULONG Length,
                                                FILE_INFORMATION_CLASS FileInformationClass)
{
    HeldFile o;
    NTSTATUS status = ReferenceForInformation(&o, FileHandle, IoStatusBlock, FileInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    switch (FileInformationClass) {
    case FileBasicInformation: {
        if (Length < sizeof(FILE_BASIC_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        // The host would let the file's owner set times even through a read-only descriptor, so
        // the right is checked here.
        if ((o->access & FILE_WRITE_ATTRIBUTES) == 0) {
            return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
        }
        FILE_BASIC_INFORMATION info;
        RtlCopyMemory(&info, FileInformation, sizeof(info));
        // A time of 0 leaves that time as it is.
        timespec times[2];
        times[0] = info.LastAccessTime.QuadPart ? HostTime(info.LastAccessTime) : timespec{0, UTIME_OMIT};
        times[1] = info.LastWriteTime.QuadPart ? HostTime(info.LastWriteTime) : timespec{0, UTIME_OMIT};
        if (futimens(o->fd, times) != 0) {
            return Finish(IoStatusBlock, StatusFromErrno(errno), 0);
        }
        return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        FILE_POSITION_INFORMATION info;
        RtlCopyMemory(&info, FileInformation, sizeof(info));
        if (info.CurrentByteOffset.QuadPart < 0) {
            return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        }
        std::lock_guard<std::mutex> guard(o->positionLock);
        // The position is not compared with the file size. Beyond the end, a read reports the end
        // of the file and a write extends it, with zeros in the gap.
        o->position = info.CurrentByteOffset.QuadPart;
        return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    case FileEndOfFileInformation: {
        if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        if (o->directory) {
            return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        }
        // Append access alone is not enough. FILE_WRITE_DATA also guarantees that the descriptor
        // was opened for writing, which ftruncate64 needs.
        if ((o->access & FILE_WRITE_DATA) == 0) {
            return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
        }
        FILE_END_OF_FILE_INFORMATION info;
        RtlCopyMemory(&info, FileInformation, sizeof(info));
        if (info.EndOfFile.QuadPart < 0) {
            return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        }
        // Cuts the file or extends it with zeros. The handle's position does not move: at 500 in a
        // file cut to 100, the next read reports the end of the file.
        if (ftruncate64(o->fd, info.EndOfFile.QuadPart) != 0) {
            return Finish(IoStatusBlock, StatusFromErrno(errno), 0);
        }
        return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}
