/*
 * Gives registry-style calls on one database file, with each open database guarded by a mutex
 * shared through a static table keyed by path. Init must come first, because it fetches the
 * platform layer, and InitDevReg then takes the path's mutex and opens the file. Key operations
 * mostly pass through Guarded, which locks, checks the key handle, runs the call on m_registry and
 * writes the file header after a successful change. Shutdown closes the database and drops the
 * mutex use. A non-null m_mutex marks the object as open.
 */
#include "devreg.h"

#include <cstring>

namespace {

// One row of the shared table. A count of 0 marks the row as free; otherwise it is the number of
// uses handed out for this name, and the handle lives until the last one is returned.
struct NamedMutex {
    ULONG count;
    void* handle;
    TVCHAR name[DEVREG_MUTEX_NAME_CHARS];
};
NamedMutex s_mutexes[DEVREG_MAX_MUTEXES];

// path + "_RING0"; FALSE when it does not fit.
bool MutexName(const TVCHAR* path, TVCHAR* out)
{
    // The array includes the terminator, so the copy loop below also ends the name. A path of 5
    // characters puts the 7 suffix characters at out[5] to out[11].
    static const char suffix[] = DEVREG_MUTEX_SUFFIX;
    ULONG n = 0;
    while (path[n] != 0) {
        // A path of exactly VBD_PATH_CHARS characters still passes: with the 7 suffix characters
        // it needs VBD_PATH_CHARS + 7 places, and the buffer has VBD_PATH_CHARS + 8.
        if (n >= VBD_PATH_CHARS) return false;
        out[n] = path[n];
        ++n;
    }
    for (ULONG i = 0; i < sizeof(suffix); ++i) out[n + i] = TVCHAR(suffix[i]);
    return true;
}

// Compares exactly, including case, so two spellings of one path get two different mutexes.
bool SameName(const TVCHAR* a, const TVCHAR* b)
{
    ULONG i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {}
    return a[i] == b[i];
}

}  // namespace

DevReg::DevReg(IasOSSrv* os) : FacetHead(os), m_sys(nullptr), m_mutex(nullptr), m_mutex2(nullptr), m_fastRead(0) {}

DevReg::~DevReg()
{
    // A database still open gives its named mutex back too.
    if (m_mutex != nullptr) Shutdown();
    // Released only after Shutdown, since m_registry was given this pointer in Init.
    if (m_sys != nullptr) m_sys->Release();
}

HRESULT DevReg::Init(ITvUnknown* outer)
{
    // Set before the query below, which is meant to reach the outer object; a null outer keeps the
    // present one.
    if (outer != nullptr) m_outer = outer;
    void* sys = nullptr;
    if (FAILED(QueryInterface(IID_IasSystem, &sys)) || sys == nullptr) return E_FAIL;
    m_sys = static_cast<IasSystem*>(sys);
    m_registry.Init(m_os, m_sys);
    return S_OK;
}

void DevReg::Enter()
{
    // Without an open database there is no mutex, and both Enter and Leave do nothing.
    if (m_mutex != nullptr) m_os->WaitMutex(m_mutex);
}

void DevReg::Leave()
{
    if (m_mutex != nullptr) m_os->ReleaseMutex(m_mutex);
}

// HotSynchronise decides first whether op runs at all; its error code goes straight back to the
// caller. The header is written while the mutex is still held, so no other DevReg on the same path
// can get between the change and its header.
template <typename Op>
LONG DevReg::Guarded(DEVREG_HKEY key, BOOL writesHeader, Op op)
{
    Enter();
    LONG r = m_registry.HotSynchronise(key);
    if (r == REG_RESULT_SUCCESS) {
        r = op();
        VBDFile* file = m_registry.File();
        if (r == REG_RESULT_SUCCESS && writesHeader && file != nullptr && file->Writable()) file->WriteHdr();
    }
    Leave();
    return r;
}

LONG DevReg::RegCloseKey(DEVREG_HKEY key)
{
    // Closing skips the HotSynchronise check and the header write of Guarded, and takes only the
    // mutex.
    Enter();
    LONG r = m_registry.RegCloseKey(key);
    Leave();
    return r;
}

LONG DevReg::RegCreateKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out)
{
    return Guarded(key, TRUE, [&] { return m_registry.RegCreateKey(key, path, out); });
}

LONG DevReg::RegCreateKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD reserved, TVCHAR* cls, DWORD options,
                            DWORD access, void* security, DEVREG_HKEY* out, DWORD* disposition)
{
    // The header is written after any successful call, whatever disposition reports.
    return Guarded(key, TRUE, [&] {
        return m_registry.RegCreateKeyEx(key, path, reserved, cls, options, access, security, out, disposition);
    });
}

LONG DevReg::RegOpenKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out)
{
    return Guarded(key, FALSE, [&] { return m_registry.RegOpenKey(key, path, out); });
}

LONG DevReg::RegOpenKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD options, DWORD access, DEVREG_HKEY* out)
{
    return Guarded(key, FALSE, [&] { return m_registry.RegOpenKeyEx(key, path, options, access, out); });
}

LONG DevReg::RegSetValue(DEVREG_HKEY key, const TVCHAR* path, DWORD type, const TVCHAR* data, DWORD size)
{
    return Guarded(key, TRUE, [&] { return m_registry.RegSetValue(key, path, type, data, size); });
}

LONG DevReg::RegSetValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD reserved, DWORD type, const BYTE* data,
                           DWORD size)
{
    return Guarded(key, TRUE, [&] { return m_registry.RegSetValueEx(key, name, reserved, type, data, size); });
}

LONG DevReg::RegQueryValue(DEVREG_HKEY key, const TVCHAR* path, TVCHAR* data, LONG* size)
{
    return Guarded(key, FALSE, [&] { return m_registry.RegQueryValue(key, path, data, size); });
}

LONG DevReg::RegQueryValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size)
{
    return Guarded(key, FALSE, [&] { return m_registry.RegQueryValueEx(key, name, reserved, type, data, size); });
}

LONG DevReg::RegDeleteValue(DEVREG_HKEY key, const TVCHAR* name)
{
    return Guarded(key, TRUE, [&] { return m_registry.RegDeleteValue(key, name); });
}

LONG DevReg::RegDeleteKey(DEVREG_HKEY key, const TVCHAR* path)
{
    return Guarded(key, TRUE, [&] { return m_registry.RegDeleteKey(key, path); });
}

LONG DevReg::RegEnumKey(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD size)
{
    return Guarded(key, FALSE, [&] { return m_registry.RegEnumKey(key, index, name, size); });
}

LONG DevReg::RegEnumKeyEx(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* size, DWORD* reserved, TVCHAR* cls,
                          DWORD* classSize, void* lastWriteTime)
{
    return Guarded(key, FALSE, [&] {
        return m_registry.RegEnumKeyEx(key, index, name, size, reserved, cls, classSize, lastWriteTime);
    });
}

LONG DevReg::RegEnumValue(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                          BYTE* data, DWORD* dataSize)
{
    return Guarded(key, FALSE,
                   [&] { return m_registry.RegEnumValue(key, index, name, nameSize, reserved, type, data, dataSize); });
}

LONG DevReg::RegFlushKey(DEVREG_HKEY key)
{
    // Like RegCloseKey, this takes the mutex but leaves the key handle to m_registry.
    Enter();
    LONG r = m_registry.RegFlushKey(key);
    Leave();
    return r;
}

LONG DevReg::RegQueryInfoKey(DEVREG_HKEY key, TVCHAR* cls, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                             DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                             DWORD* maxValueLen, DWORD* securityDescriptor, void* lastWriteTime)
{
    return Guarded(key, FALSE, [&] {
        return m_registry.RegQueryInfoKey(key, cls, classSize, reserved, subKeys, maxSubKeyLen, maxClassLen, values,
                                          maxValueNameLen, maxValueLen, securityDescriptor, lastWriteTime);
    });
}

// Returns the handle already listed for the path, with its count raised, or creates one in a free
// row. Two objects on one path thus share a handle with count 2; the first release leaves 1 and
// the second deletes it. Null means the path is too long, the table is full or the mutex could not
// be created.
void* DevReg::AcquireNamedMutex(const TVCHAR* path)
{
    TVCHAR name[DEVREG_MUTEX_NAME_CHARS];
    if (!MutexName(path, name)) return nullptr;
    LONG freeSlot = -1;
    for (LONG i = 0; i < DEVREG_MAX_MUTEXES; ++i) {
        if (s_mutexes[i].count != 0 && SameName(s_mutexes[i].name, name)) {
            ++s_mutexes[i].count;
            return s_mutexes[i].handle;
        }
        // The search goes on past a free row, because the name may still be listed further down.
        if (s_mutexes[i].count == 0) freeSlot = i;
    }
    if (freeSlot < 0) return nullptr;
    void* handle = nullptr;
    if (FAILED(m_os->CreateMutex(&handle)) || handle == nullptr) return nullptr;
    NamedMutex& m = s_mutexes[freeSlot];
    m.count = 1;
    m.handle = handle;
    std::memcpy(m.name, name, sizeof(name));
    return handle;
}

void DevReg::ReleaseNamedMutex(void* mutex)
{
    // Accepts null, so callers need not test for it.
    if (mutex == nullptr) return;
    for (LONG i = 0; i < DEVREG_MAX_MUTEXES; ++i) {
        NamedMutex& m = s_mutexes[i];
        if (m.count != 0 && m.handle == mutex) {
            if (--m.count == 0) {
                m_os->DeleteMutex(m.handle);
                m.handle = nullptr;
                // The count of 0 has already freed the row; handle and name are cleared so that no
                // stale values remain.
                m.name[0] = 0;
            }
            return;
        }
    }
}

ULONG DevReg::NamedMutexUses(const TVCHAR* path)
{
    TVCHAR name[DEVREG_MUTEX_NAME_CHARS];
    if (path == nullptr || !MutexName(path, name)) return 0;
    for (LONG i = 0; i < DEVREG_MAX_MUTEXES; ++i)
        if (s_mutexes[i].count != 0 && SameName(s_mutexes[i].name, name)) return s_mutexes[i].count;
    return 0;
}

// Opens a database, closing the one open before. A null or empty path, or a missing platform
// layer, returns FALSE before that, so the open database then stays as it is.
BOOL DevReg::InitDevReg(const TVCHAR* path, TavrelHeaderTag* tag)
{
    if (path == nullptr || path[0] == 0 || m_sys == nullptr) return FALSE;
    if (m_mutex != nullptr) Shutdown();
    m_mutex = AcquireNamedMutex(path);
    if (m_mutex == nullptr) return FALSE;
    Enter();
    // The flag is passed on before m_registry.Init, so it is in place when the file is opened.
    if (m_fastRead) m_registry.FastRead();
    BOOL ok = m_registry.Init(path, tag);
    Leave();
    // A failed open gives the mutex use back and leaves m_mutex null, which marks the object as
    // closed.
    if (!ok) {
        ReleaseNamedMutex(m_mutex);
        m_mutex = nullptr;
    }
    return ok;
}

void DevReg::Shutdown()
{
    Enter();
    m_registry.Shutdown();
    // Must come before the release below, which may delete the mutex if this was its last use.
    Leave();
    ReleaseNamedMutex(m_mutex);
    m_mutex = nullptr;
    ReleaseNamedMutex(m_mutex2);
}

DEVREG_HKEY DevReg::GetRootHKEY() { return m_registry.RootKey(); }

ULONG DevReg::VBDeleted()
{
    Enter();
    VBDFile* file = m_registry.File();
    // Reports 0 when there is no file or the file is not ready.
    ULONG n = file != nullptr && file->Ready() ? file->VBDeleted() : 0;
    Leave();
    return n;
}

// Only remembers the wish: it takes effect at the next InitDevReg, not on a database already open,
// and stays set for later ones.
void DevReg::FastRead() { m_fastRead = 1; }
