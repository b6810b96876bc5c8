// The machine's disk: drive C: over a host folder, reached by the DOS calls
// of nested V86 execution and by IFSMgr's ring-0 file I/O.
#include "vmmfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct OpenedFile {
    int Fd;
    bool Read, Write;
};

struct DiskState {
    std::mutex Lock;
    std::string Root;                   // real path of the host folder
    std::map<DWORD, OpenedFile> Ring0;  // by ring-0 handle
    DWORD NextRing0 = 0x100;
    std::map<VMHANDLE, std::map<WORD, OpenedFile>> Dos;  // by VM, then DOS handle
};

DiskState& Disk()
{
    static DiskState d;
    return d;
}

constexpr size_t kMaxPath = 260;     // characters of a full path, without terminator
constexpr WORD kFirstDosHandle = 5;  // 0-4 are the standard devices
constexpr size_t kDosHandles = 20;   // FILES= of the VM
constexpr size_t kRing0Handles = 256;

bool ValidName(const std::string& name)
{
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || std::strchr("<>:\"|?*", c)) return false;
    return true;
}

// Brings a DOS path into its full form "C:\A\B": either slash, "." and ".."
// resolved (".." at the root stays there, as DOS does), drive C: only
// (a path without a drive is on C:). Returns 0 or a DOS error.
DWORD FullPath(const std::string& in, std::string* out, std::vector<std::string>* parts)
{
    std::string rest = in;
    if (rest.size() >= 2 && rest[1] == ':') {
        if (rest[0] != 'c' && rest[0] != 'C') return DOS_ERROR_PATH_NOT_FOUND;
        rest = rest.substr(2);
    }
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of("\\/", start);
        if (end == std::string::npos) end = rest.size();
        std::string name = rest.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        if (!ValidName(name)) return DOS_ERROR_PATH_NOT_FOUND;
        names.push_back(name);
    }
    std::string full = "C:";
    for (const std::string& n : names) full += "\\" + n;
    if (names.empty()) full += "\\";
    if (full.size() > kMaxPath) return DOS_ERROR_PATH_NOT_FOUND;
    *out = full;
    if (parts) *parts = names;
    return 0;
}

bool InsideRoot(const std::string& root, const std::string& hostPath)
{
    char* real = realpath(hostPath.c_str(), nullptr);
    if (!real) return false;
    std::string r(real);
    std::free(real);
    return r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
}

// The host entry of dir named like name without regard to case (an exact
// match first).
bool FindEntry(const std::string& dir, const std::string& name, std::string* found)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::string best;
    while (dirent64* e = readdir64(d)) {
        const std::string entry = e->d_name;
        if (entry == name) {
            best = entry;
            break;
        }
        if (best.empty() && strcasecmp(entry.c_str(), name.c_str()) == 0) best = entry;
    }
    closedir(d);
    if (best.empty()) return false;
    *found = dir + "/" + best;
    return true;
}

// Maps a DOS path to the host: *exists tells whether the last name is
// there; the directories above it must be. Call with the lock held.
DWORD Resolve(const std::string& path, std::string* host, bool* exists)
{
    DiskState& d = Disk();
    if (d.Root.empty()) return DOS_ERROR_PATH_NOT_FOUND;
    std::string full;
    std::vector<std::string> parts;
    if (DWORD e = FullPath(path, &full, &parts)) return e;
    if (parts.empty()) return DOS_ERROR_ACCESS_DENIED;  // the root directory is no file
    std::string current = d.Root;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        std::string next;
        if (!FindEntry(current, parts[i], &next)) {
            if (!last) return DOS_ERROR_PATH_NOT_FOUND;
            *host = current + "/" + parts[i];
            *exists = false;
            return 0;
        }
        if (!InsideRoot(d.Root, next)) return DOS_ERROR_ACCESS_DENIED;
        struct stat64 st;
        if (stat64(next.c_str(), &st) != 0) return DOS_ERROR_PATH_NOT_FOUND;
        if (!last && !S_ISDIR(st.st_mode)) return DOS_ERROR_PATH_NOT_FOUND;
        if (last && S_ISDIR(st.st_mode)) return DOS_ERROR_ACCESS_DENIED;
        current = next;
    }
    *host = current;
    *exists = true;
    return 0;
}

DWORD ErrorFromErrno(int e)
{
    switch (e) {
    case ENOENT:
        return DOS_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return DOS_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return DOS_ERROR_TOO_MANY_OPEN_FILES;
    default:
        return DOS_ERROR_ACCESS_DENIED;
    }
}

// Opens with the given access (0 read, 1 write, 2 both) and action; *taken
// is 1 opened, 2 replaced, 3 created. Call with the lock held.
DWORD OpenHost(const std::string& path, DWORD access, DWORD action, OpenedFile* file, DWORD* taken)
{
    if (access > ACCESS_READWRITE) return DOS_ERROR_INVALID_ACCESS;
    std::string host;
    bool exists = false;
    if (DWORD e = Resolve(path, &host, &exists)) return e;
    const DWORD ifExists = action & 0x0F, ifMissing = action & 0xF0;
    if (exists && ifExists == 0) return DOS_ERROR_ACCESS_DENIED;
    if (!exists && ifMissing == 0) return DOS_ERROR_FILE_NOT_FOUND;
    const bool truncate = exists && ifExists == ACTION_REPLACEEXISTING;
    if (truncate && access == ACCESS_READONLY) return DOS_ERROR_INVALID_ACCESS;
    int flags = access == ACCESS_READONLY ? O_RDONLY : access == ACCESS_WRITEONLY ? O_WRONLY : O_RDWR;
    if (!exists) flags |= O_CREAT | O_EXCL;
    if (truncate) flags |= O_TRUNC;
    const int fd = open(host.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return ErrorFromErrno(errno);
    *file = OpenedFile{fd, access != ACCESS_WRITEONLY, access != ACCESS_READONLY};
    *taken = !exists ? 3 : truncate ? 2 : 1;
    return 0;
}

// Reads or writes count bytes at offset (or at the position when offset is
// -1); *moved is the bytes moved.
DWORD Transfer(const OpenedFile& f, bool write, void* buffer, DWORD count, LONGLONG offset, DWORD* moved)
{
    if (write ? !f.Write : !f.Read) return DOS_ERROR_ACCESS_DENIED;
    ssize_t n;
    if (offset < 0)
        n = write ? ::write(f.Fd, buffer, count) : ::read(f.Fd, buffer, count);
    else
        n = write ? pwrite(f.Fd, buffer, count, offset) : pread(f.Fd, buffer, count, offset);
    if (n < 0) return DOS_ERROR_ACCESS_DENIED;
    *moved = static_cast<DWORD>(n);
    return 0;
}

// ---------------------------------------------------------------------------
// INT 21h in a VM: buffers in its guest memory.

DWORD Linear(WORD segment, DWORD offset) { return (static_cast<DWORD>(segment) << 4) + (offset & 0xFFFF); }

// An ASCIIZ string of guest memory of at most kMaxPath characters.
bool GuestString(VMHANDLE vm, DWORD linear, std::string* out)
{
    out->clear();
    for (size_t i = 0; i <= kMaxPath; ++i) {
        auto* c = static_cast<const char*>(Tv9xGuestPointer(vm, linear + static_cast<DWORD>(i), 1));
        if (!c) return false;
        if (*c == 0) return true;
        out->push_back(*c);
    }
    return false;
}

void SetAX(CLIENT_STRUCT* r, DWORD ax) { r->Client_EAX = (r->Client_EAX & 0xFFFF0000UL) | (ax & 0xFFFF); }

void Fail(CLIENT_STRUCT* r, DWORD error)
{
    SetAX(r, error);
    r->Client_EFlags |= CF_MASK;
}

void DosOpen(VMHANDLE vm, CLIENT_STRUCT* r)
{
    std::string path;
    if (!GuestString(vm, Linear(r->Client_DS, r->Client_EDX), &path)) return Fail(r, DOS_ERROR_PATH_NOT_FOUND);
    DiskState& d = Disk();
    std::lock_guard<std::mutex> g(d.Lock);
    auto& table = d.Dos[vm];
    WORD handle = kFirstDosHandle;
    while (table.count(handle)) ++handle;
    if (handle >= kFirstDosHandle + kDosHandles) return Fail(r, DOS_ERROR_TOO_MANY_OPEN_FILES);
    OpenedFile f{};
    DWORD taken = 0;
    if (DWORD e = OpenHost(path, r->Client_EAX & 0x03, ACTION_OPENEXISTING, &f, &taken)) return Fail(r, e);
    table[handle] = f;
    SetAX(r, handle);
}

void DosHandleCall(VMHANDLE vm, CLIENT_STRUCT* r, BYTE function)
{
    DiskState& d = Disk();
    std::lock_guard<std::mutex> g(d.Lock);
    auto& table = d.Dos[vm];
    auto it = table.find(static_cast<WORD>(r->Client_EBX));
    if (it == table.end()) return Fail(r, DOS_ERROR_INVALID_HANDLE);
    OpenedFile& f = it->second;
    if (function == 0x3E) {
        close(f.Fd);
        table.erase(it);
        return;
    }
    if (function == 0x42) {
        const BYTE origin = static_cast<BYTE>(r->Client_EAX);
        if (origin > 2) return Fail(r, DOS_ERROR_INVALID_FUNCTION);
        const LONG offset = static_cast<LONG>(((r->Client_ECX & 0xFFFF) << 16) | (r->Client_EDX & 0xFFFF));
        const off_t to = lseek(f.Fd, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
        if (to < 0 || to > 0x7FFFFFFF) return Fail(r, DOS_ERROR_INVALID_DATA);
        SetAX(r, static_cast<DWORD>(to));
        r->Client_EDX = (r->Client_EDX & 0xFFFF0000UL) | ((static_cast<DWORD>(to) >> 16) & 0xFFFF);
        return;
    }
    const DWORD count = r->Client_ECX & 0xFFFF;
    void* buffer = Tv9xGuestPointer(vm, Linear(r->Client_DS, r->Client_EDX), count);
    if (!buffer) return Fail(r, DOS_ERROR_ACCESS_DENIED);
    DWORD moved = 0;
    if (DWORD e = Transfer(f, function == 0x40, buffer, count, -1, &moved)) return Fail(r, e);
    SetAX(r, moved);
}

// 7160h: CL 0 the full path; 1 and 2 (short and long forms) also ask that
// the file exist; the short form is upper case. DS:SI the path, ES:DI a buffer of 261 bytes.
void DosFullPath(VMHANDLE vm, CLIENT_STRUCT* r)
{
    std::string path, full;
    if (!GuestString(vm, Linear(r->Client_DS, r->Client_ESI), &path)) return Fail(r, DOS_ERROR_PATH_NOT_FOUND);
    const BYTE form = static_cast<BYTE>(r->Client_ECX);
    if (form > 2) return Fail(r, DOS_ERROR_INVALID_FUNCTION);
    if (DWORD e = FullPath(path, &full, nullptr)) return Fail(r, e);
    if (form != 0) {
        DiskState& d = Disk();
        std::lock_guard<std::mutex> g(d.Lock);
        std::string host;
        bool exists = false;
        if (DWORD e = Resolve(full, &host, &exists)) return Fail(r, e);
        if (!exists) return Fail(r, DOS_ERROR_FILE_NOT_FOUND);
    }
    // Short names are upper case, as the file system keeps them.
    if (form == 1)
        for (char& c : full)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto* out = static_cast<char*>(Tv9xGuestPointer(vm, Linear(r->Client_ES, r->Client_EDI), kMaxPath + 1));
    if (!out) return Fail(r, DOS_ERROR_ACCESS_DENIED);
    std::memcpy(out, full.c_str(), full.size() + 1);
}

}  // namespace

void Tv9xDosInt21(VMHANDLE vm, CLIENT_STRUCT* r)
{
    r->Client_EFlags &= ~CF_MASK;
    const BYTE ah = static_cast<BYTE>(r->Client_EAX >> 8);
    switch (ah) {
    case 0x3D:
        return DosOpen(vm, r);
    case 0x3E:
    case 0x3F:
    case 0x40:
    case 0x42:
        return DosHandleCall(vm, r, ah);
    case 0x71:
        if (static_cast<BYTE>(r->Client_EAX) == 0x60) return DosFullPath(vm, r);
        break;
    default:
        break;
    }
    Fail(r, DOS_ERROR_INVALID_FUNCTION);
}

// A destroyed VM's DOS files close with it.
void Tv9xDiskForgetVM(VMHANDLE vm)
{
    DiskState& d = Disk();
    std::lock_guard<std::mutex> g(d.Lock);
    auto it = d.Dos.find(vm);
    if (it == d.Dos.end()) return;
    for (auto& [h, f] : it->second) close(f.Fd);
    d.Dos.erase(it);
}

VXDAPI VOID IFSMgr_Ring0_FileIO(VXD_REGS* r)
{
    DiskState& d = Disk();
    std::lock_guard<std::mutex> g(d.Lock);
    r->Carry = FALSE;
    auto fail = [r](DWORD error) {
        r->EAX = error;
        r->Carry = TRUE;
    };
    if (r->EAX == R0_OPENCREATFILE) {
        const char* path = reinterpret_cast<const char*>(static_cast<ULONG_PTR>(r->ESI));
        if (!path || strnlen(path, kMaxPath + 1) > kMaxPath) return fail(DOS_ERROR_PATH_NOT_FOUND);
        if (d.Ring0.size() >= kRing0Handles) return fail(DOS_ERROR_TOO_MANY_OPEN_FILES);
        OpenedFile f{};
        DWORD taken = 0;
        if (DWORD e = OpenHost(path, r->EBX & 0x03, r->EDX, &f, &taken)) return fail(e);
        const DWORD handle = d.NextRing0++;
        d.Ring0[handle] = f;
        r->EAX = handle;
        r->ECX = taken;
        return;
    }
    auto it = d.Ring0.find(r->EBX);
    if (it == d.Ring0.end()) return fail(DOS_ERROR_INVALID_HANDLE);
    OpenedFile& f = it->second;
    switch (r->EAX) {
    case R0_READFILE:
    case R0_WRITEFILE: {
        void* buffer = reinterpret_cast<void*>(static_cast<ULONG_PTR>(r->ESI));
        if (!buffer && r->ECX != 0) return fail(DOS_ERROR_ACCESS_DENIED);
        DWORD moved = 0;
        if (DWORD e = Transfer(f, r->EAX == R0_WRITEFILE, buffer, r->ECX, r->EDX, &moved)) return fail(e);
        r->EAX = moved;
        return;
    }
    case R0_GETFILESIZE: {
        struct stat64 st;
        if (fstat64(f.Fd, &st) != 0 || st.st_size > 0x7FFFFFFF) return fail(DOS_ERROR_ACCESS_DENIED);
        r->EAX = static_cast<DWORD>(st.st_size);
        return;
    }
    case R0_CLOSEFILE:
        close(f.Fd);
        d.Ring0.erase(it);
        r->EAX = 0;
        return;
    default:
        return fail(DOS_ERROR_INVALID_FUNCTION);
    }
}

VXDAPI BOOL Tv9xSetDiskRoot(const char* hostPath)
{
    DiskState& d = Disk();
    std::lock_guard<std::mutex> g(d.Lock);
    for (auto& [h, f] : d.Ring0) close(f.Fd);
    d.Ring0.clear();
    for (auto& [vm, table] : d.Dos)
        for (auto& [h, f] : table) close(f.Fd);
    d.Dos.clear();
    d.Root.clear();
    if (!hostPath || !*hostPath) return TRUE;
    char* real = realpath(hostPath, nullptr);
    if (!real) return FALSE;
    d.Root = real;
    std::free(real);
    return TRUE;
}

VXDAPI DWORD Tv9xOpenFiles(void)
{
    DiskState& d = Disk();
    std::lock_guard<std::mutex> g(d.Lock);
    size_t n = d.Ring0.size();
    for (auto& [vm, table] : d.Dos) n += table.size();
    return static_cast<DWORD>(n);
}

// The host file of a DOS path on drive C: for the SHELL's profile writer;
// 0 or a DOS error.
DWORD Tv9xResolveDosPath(const std::string& path, std::string* host, bool* exists)
{
    DiskState& d = Disk();
    std::lock_guard<std::mutex> g(d.Lock);
    return Resolve(path, host, exists);
}
