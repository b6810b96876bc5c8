/*
 * Implements a test double for the platform's services on a POSIX host. FakeOsSrv is the hub: it
 * owns one FakeSystem, one FakeSettings and one FakeRegistry, and keeps the counters, clock and
 * forced failures that the others read or change. Both facets pass QueryInterface, AddRef and
 * Release back to the hub, so a caller can move between interfaces from whichever it holds.
 * Settings calls go through FakeSettings to FakeSystem and on to the registry map, while heap and
 * mutex calls on FakeSystem go to the hub. Files are opened, moved and closed on the hub, over
 * POSIX descriptors. Many remaining slots just return E_NOTIMPL or zero.
 */
#include "fake_ossrv.h"

#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "iassettings.h"

namespace tvfake {

namespace {

// A file handle is the address of one of these. The header h comes first, so the same address also
// serves as that of the handle object with its Magic, Mode and Position.
struct HostFile {
    _FILEHANDLE_OBJECT h;
    int fd;
};

// Header in front of each heap block. HeapAlloc hands out the address just past it and HeapFree
// steps back by one header, so both must agree on its size.
struct HeapBlock {
    ULONG size;
    ULONG pad;
};

// Gatekeeper for the file methods: null or a wrong Magic gives nullptr, which callers turn into a
// failure or a zero. Magic is read through the pointer, so a non-null argument must point to
// readable memory.
HostFile* CheckFile(void* file)
{
    HostFile* f = static_cast<HostFile*>(file);
    if (f == nullptr || f->h.Magic != TVFILEHANDLE_MAGIC) return nullptr;
    return f;
}

// Converts text between character widths. The size is in bytes, terminator included, both on entry
// and on return: three characters into a two-byte Out need (3 + 1) * 2 = 8.
template <typename Out, typename In>
HRESULT CopyText(Out* out, const In* in, ULONG* size)
{
    if (out == nullptr || in == nullptr || size == nullptr) return E_POINTER;
    ULONG n = tvtext::Length(in);
    ULONG need = (n + 1) * ULONG(sizeof(Out));
    // With too small a buffer nothing is copied and *size tells the caller how much to bring next
    // time.
    if (*size < need) {
        *size = need;
        return E_FAIL;
    }
    for (ULONG i = 0; i < n; ++i) {
        // A size of 0 sets this failure apart from a short buffer, where *size is the need. The
        // characters before the bad one are already in out, without a terminator, so the output
        // must not be used.
        if (sizeof(Out) == 1 && ULONG(in[i]) > 0xFF) {
            *size = 0;
            return E_FAIL;
        }
        out[i] = Out(in[i]);
    }
    out[n] = 0;
    *size = need;
    return S_OK;
}

}  // namespace

// Encodes platform text as UTF-8, for file names passed to open() and for registry paths and
// names.
std::string HostPath(const TVCHAR* path)
{
    std::string s;
    for (ULONG i = 0, n = tvtext::Length(path); i < n; ++i) {
        // The mask undoes sign extension: a signed 8-bit character 0xE9 would otherwise widen to a
        // huge ULONG and take the three-byte branch.
        ULONG c = ULONG(path[i]) & (sizeof(TVCHAR) == 1 ? 0xFFu : 0xFFFFu);
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            // Two-byte form: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            s += char(0xC0 | (c >> 6));
            s += char(0x80 | (c & 0x3F));
        } else {
            // Three-byte form: 0x20AC gives E2 82 AC. Each 16-bit unit is encoded by itself, so a
            // surrogate pair comes out as two three-byte groups, not one four-byte sequence.
            s += char(0xE0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// Widens byte by byte without decoding UTF-8, so it reverses HostPath for ASCII text only. Reading
// the bytes as unsigned char keeps 0xE9 from becoming 0xFFE9 in a wide TVCHAR.
std::basic_string<TVCHAR> PlatformText(const std::string& s)
{
    std::basic_string<TVCHAR> t;
    for (unsigned char c : s) t += TVCHAR(c);
    return t;
}

// The registry: keys by normalised full path ("\\registry\\machine\\..."),
// each with its values by lower-case name.
struct FakeRegistry {
    // One stored value. The data is the raw bytes as written, so a string has a terminator here
    // only if its writer passed one.
    struct Value {
        ULONG type;  // registry type: 1 REG_SZ, 3 REG_BINARY, 4 REG_DWORD
        std::string data;
    };
    // Guards keys and handles. Open takes it by itself; Base, Create and Find leave it to the
    // caller. It is not recursive, so Open must not be called with it held.
    std::mutex lock;
    // A flat map: the hierarchy exists only in the path strings, and Create makes sure that the
    // parents have entries too.
    std::map<std::string, std::map<std::string, Value>> keys;
    // Each successful Open adds its own heap string holding the key's full path, and the string's
    // address is the handle. Opening one key twice gives two handles, and each needs its own
    // CloseKey.
    std::set<std::string*> handles;

    // Folds ASCII letters only and ignores the locale, so the UTF-8 bytes of other characters pass
    // unchanged and names differing in their case stay distinct.
    static std::string Lower(std::string s)
    {
        for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        return s;
    }
    // Joins and normalises: empty components dropped, lower case.
    static std::string Join(const std::string& base, const std::string& path)
    {
        std::string all = base;
        all += '\\';
        all += path;
        std::string out, part;
        // Runs one step past the end so that the last component is flushed as well. Base
        // "\\registry" with path "Foo\\\\Bar\\" gives "\\registry\\foo\\bar": a leading separator,
        // none at the end, which is the form Create and the map lookups rely on.
        for (size_t i = 0; i <= all.size(); ++i) {
            if (i == all.size() || all[i] == '\\') {
                if (!part.empty()) {
                    out += '\\';
                    out += Lower(part);
                }
                part.clear();
            } else {
                part += all[i];
            }
        }
        return out;
    }
    // Path of a predefined key: 1 is the machine root, any other designator the driver's own
    // branch under it. Passing it through Join puts it in the same lower-case form as the map
    // keys.
    static std::string Root(ULONG designator)
    {
        return Join(designator == 1 ? "\\Registry\\Machine"
                                    : "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech",
                    "");
    }
    // The full path of a key handle, or false for a bad handle.
    bool Base(void* key, std::string* out)
    {
        // Null means no base, so the path that follows is taken as a full one; 1 and 2 are the
        // predefined keys. Any other value is looked up in handles before it is dereferenced, so a
        // closed or foreign handle is refused without being read. The caller holds lock.
        uintptr_t k = reinterpret_cast<uintptr_t>(key);
        if (k == 0) {
            out->clear();
        } else if (k == 1 || k == 2) {
            *out = Root(ULONG(k));
        } else if (handles.count(static_cast<std::string*>(key)) != 0) {
            *out = *static_cast<std::string*>(key);
        } else {
            return false;
        }
        return true;
    }
    // Adds the key and all its ancestors: "\\a\\b" yields entries for "\\a" and "\\a\\b". The scan
    // starts at 1 to skip the leading separator, and operator[] leaves an existing key and its
    // values as they are.
    void Create(const std::string& full)
    {
        for (size_t i = 1; i <= full.size(); ++i) {
            if (i == full.size() || full[i] == '\\') keys[full.substr(0, i)];
        }
    }
    // Shared by OpenKey and CreateKey; only the create flag differs. *out is cleared before the
    // first check that can fail, so after a failure here the caller holds null rather than an old
    // handle.
    HRESULT Open(void* key, const TVCHAR* path, void** out, bool create)
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        std::lock_guard<std::mutex> g(lock);
        std::string base;
        if (!Base(key, &base)) return E_FAIL;
        std::string full = Join(base, HostPath(path));
        if (create) Create(full);
        if (keys.count(full) == 0) return E_FAIL;
        // The caller now owns this handle until CloseKey; the destructor of FakeOsSrv frees those
        // never closed.
        std::string* h = new std::string(full);
        handles.insert(h);
        *out = h;
        return S_OK;
    }
    // The result points into the map, so the caller must hold lock for as long as it uses the
    // pointer. A null handle is refused here, although Base accepts it, because a value needs a
    // key to live in.
    Value* Find(void* key, const TVCHAR* name)
    {
        std::string base;
        if (key == nullptr || !Base(key, &base)) return nullptr;
        auto k = keys.find(base);
        if (k == keys.end()) return nullptr;
        auto v = k->second.find(Lower(HostPath(name)));
        return v == k->second.end() ? nullptr : &v->second;
    }
};

// The platform layer: the few slots the storage code reaches, E_NOTIMPL or a
// null result elsewhere.
class FakeSystem final : public IasSystem {
public:
    // Only stores the pointer: FakeOsSrv is still under construction when it passes itself in, so
    // nothing may be called on it yet.
    explicit FakeSystem(FakeOsSrv* os) : m_os(os) {}

// Each macro is a complete method body, which is why declarations below run on in chains: the body
// of one is followed directly by the return type of the next. A method with real braces usually
// ends a chain.
#define NI                \
    {                     \
        return E_NOTIMPL; \
    }
#define NULLRESULT \
    {              \
        return 0;  \
    }
    // Answers with this object itself, ITvUnknown included, whereas QueryInterface below goes to
    // the hub, where ITvUnknown gives the FakeOsSrv. No reference is counted in either case.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IasSystem || iid == IID_IasSystem2 || iid == IID_ITvUnknown) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: releasing never destroys the object, since FakeOsSrv owns it and deletes it in
    // its destructor.
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return m_os->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_os->Release(); }
    HRESULT STDMETHODCALLTYPE PostBootInit() override { return S_OK; }
    // Not a pure read: the hub's clock moves on by one step with each successful call.
    HRESULT STDMETHODCALLTYPE GetSystemTime(ULONG* ms) override
    {
        if (ms == nullptr) return E_POINTER;
        *ms = m_os->GetSystemTime();
        return S_OK;
    }
    // Timers and deferred calls are refused with E_NOTIMPL. RegisterInterrupt, last in the chain,
    // succeeds and gives this object's address as a non-null token; the start, stop and unregister
    // methods ignore the token passed to them.
    HRESULT STDMETHODCALLTYPE CreateTimeout(void**) override NI HRESULT STDMETHODCALLTYPE
        DestroyTimeout(void*) override NI HRESULT STDMETHODCALLTYPE
        ScheduleTimeout(void*, TVDEFERREDROUTINE, void*, ULONG) override NI HRESULT STDMETHODCALLTYPE
        CreateInterruptTimeout(void**) override NI HRESULT STDMETHODCALLTYPE
        DestroyInterruptTimeout(void*) override NI HRESULT STDMETHODCALLTYPE
        ScheduleInterruptTimeout(void*, TVDEFERREDROUTINE, void*, ULONG) override NI HRESULT STDMETHODCALLTYPE
        CreateDpc(void**) override NI HRESULT STDMETHODCALLTYPE DestroyDpc(void*) override NI HRESULT STDMETHODCALLTYPE
        ScheduleDpc(void*, TVDEFERREDROUTINE, void*) override NI HRESULT STDMETHODCALLTYPE
        RegisterInterrupt(void** handle, IInterruptSync*, TVINTERRUPTROUTINE, void*) override
    {
        // A handle that is never run: no interrupt reaches a device here.
        if (handle == nullptr) return E_POINTER;
        *handle = this;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterInterrupt(void*) override { return S_OK; }
    // The comma operator counts the call first and then yields S_OK. Starts and stops are counted
    // apart, so a test can compare them.
    HRESULT STDMETHODCALLTYPE StartInterrupt(void*) override { return ++m_os->m_interruptStarts, S_OK; }
    HRESULT STDMETHODCALLTYPE StopInterrupt(void*) override { return ++m_os->m_interruptStops, S_OK; }
    HRESULT STDMETHODCALLTYPE AckInterrupt(void*) override NI HRESULT STDMETHODCALLTYPE
        GetHardwareInfo(void*, _stHardwareInfo* info) override
    {
        // Until SetHardwareInfo has been called the slot acts as unimplemented, and it does so
        // even for a null info.
        if (!m_os->m_hasHardware) return E_NOTIMPL;
        if (info == nullptr) return E_POINTER;
        *info = m_os->m_hardware;
        return S_OK;
    }
    // Both allocators live in the hub, so a block may be freed through either interface and one
    // count covers them all. Only the locked variant takes part in the forced-failure countdown.
    void* STDMETHODCALLTYPE HeapAllocate(ULONG size) override { return m_os->HeapAlloc(size); }
    void* STDMETHODCALLTYPE LockedHeapAllocate(ULONG size) override { return m_os->LockedHeapAlloc(size); }
    HRESULT STDMETHODCALLTYPE HeapFree(void* block) override { return m_os->HeapFree(block); }
    HRESULT STDMETHODCALLTYPE LockedHeapFree(void* block) override { return m_os->LockedHeapFree(block); }
    void* STDMETHODCALLTYPE AllocPages(ULONG, ULONG) override NULLRESULT void* STDMETHODCALLTYPE
        AllocContiguousPages(ULONG, ITvDevice*) override NULLRESULT HRESULT STDMETHODCALLTYPE
        FreePages(void*) override NI HRESULT STDMETHODCALLTYPE LockPages(void*) override NI HRESULT STDMETHODCALLTYPE
        UnlockPages(void*) override NI void* STDMETHODCALLTYPE GetPageVirtAddr(void*) override NULLRESULT
        void* STDMETHODCALLTYPE GetPageUserModeVirtAddr(void*) override NULLRESULT ULONG STDMETHODCALLTYPE
        GetPagePhysAddr(void*, ULONG) override NULLRESULT ULONG STDMETHODCALLTYPE
        GetPageBusAddr(void*, ULONG, ITvDevice*) override NULLRESULT ULONG STDMETHODCALLTYPE
        GetPageRangeSize(void*) override NULLRESULT void STDMETHODCALLTYPE FlushPageCache(void*, ULONG) override
    {}
    // Spin locks are refused, but the mutex slots from CreateMutex on are real and share their
    // objects with the hub's own mutex methods.
    HRESULT STDMETHODCALLTYPE MapFlat16BitPointer(ULONG, ULONG*) override NI HRESULT STDMETHODCALLTYPE
        CreateSpinLock(void**, ITvDevice*) override NI HRESULT STDMETHODCALLTYPE
        DestroySpinLock(void*) override NI HRESULT STDMETHODCALLTYPE
        AcquireSpinLock(void*) override NI HRESULT STDMETHODCALLTYPE
        ReleaseSpinLock(void*) override NI HRESULT STDMETHODCALLTYPE CreateMutex(void** m) override
    {
        return m_os->CreateMutex(m);
    }
    HRESULT STDMETHODCALLTYPE AcquireMutex(void* m) override { return m_os->AcquireMutex(m); }
    HRESULT STDMETHODCALLTYPE ReleaseMutex(void* m) override { return m_os->ReleaseMutex(m); }
    HRESULT STDMETHODCALLTYPE WaitMutex(void* m) override { return m_os->WaitMutex(m); }
    HRESULT STDMETHODCALLTYPE DeleteMutex(void* m) override { return m_os->DeleteMutex(m); }
    // File access is refused on this interface; opening, reading and writing work through
    // FakeOsSrv instead. GetPathLength ends the chain with a real body.
    HRESULT STDMETHODCALLTYPE CreateSemaphore(void**, ULONG) override NI HRESULT STDMETHODCALLTYPE
        WaitSemaphore(void*) override NI HRESULT STDMETHODCALLTYPE
        SignalSemaphore(void*) override NI HRESULT STDMETHODCALLTYPE
        DestroySemaphore(void*) override NI HRESULT STDMETHODCALLTYPE
        OpenCreateFile(USHORT, TVCHAR*, void**) override NI HRESULT STDMETHODCALLTYPE
        GetFileSize(ULONG*, void*) override NI HRESULT STDMETHODCALLTYPE
        WriteFile(ULONG, ULONG, const BYTE*, void*, ULONG*) override NI HRESULT STDMETHODCALLTYPE
        ReadFile(ULONG, ULONG, BYTE*, void*, ULONG*) override NI HRESULT STDMETHODCALLTYPE
        CloseFile(void*) override NI ULONG STDMETHODCALLTYPE GetPathLength(TVCHAR* path) override
    {
        return tvtext::Length(path);
    }
    // Full means a leading slash, as on the POSIX host. A null path and an empty one both give
    // false.
    BOOL STDMETHODCALLTYPE IsFullPath(TVCHAR* path) override { return path != nullptr && path[0] == '/'; }
    BOOL STDMETHODCALLTYPE ArePathsIdentical(TVCHAR*, TVCHAR*) override NULLRESULT TVCHAR* STDMETHODCALLTYPE
        GetSystemStylePathName(TVCHAR*, ULONG*) override NULLRESULT HRESULT STDMETHODCALLTYPE
        GetDriverDataDirectory(TVCHAR*, ULONG) override NI HRESULT STDMETHODCALLTYPE
        GetDriverPreferenceDirectory(TVCHAR*, ULONG) override NI TVCHAR STDMETHODCALLTYPE GetPathDelimiter() override
    {
        return '/';
    }
    BOOL STDMETHODCALLTYPE IsFileSystemCaseSensitive() override { return TRUE; }
    BOOL STDMETHODCALLTYPE IsFileSystemWideChar() override { return sizeof(TVCHAR) == 2; }
    // The conversions of the NT layer: 8-bit text is Latin-1 here; a wide
    // character above 0xFF cannot be converted.
    HRESULT STDMETHODCALLTYPE ASCIIPathToWideChar(WCHAR* out, const char* path, ULONG* size, BOOL) override
    {
        if (out == nullptr || path == nullptr || size == nullptr) return E_POINTER;
        ULONG n = tvtext::Length(path);
        // Bytes, not characters: "abc" needs 2 * 3 + 2 = 8.
        ULONG need = 2 * n + 2;
        if (*size < need) {
            *size = need;
            return E_FAIL;
        }
        // The cast through UCHAR keeps a byte such as 0xE9 at 0x00E9; a signed char would widen to
        // 0xFFE9.
        for (ULONG i = 0; i < n; ++i) out[i] = WCHAR(UCHAR(path[i]));
        out[n] = 0;
        *size = need;
        return S_OK;
    }
    // Can fail in two ways that *size tells apart: the needed byte count for a short buffer, or 0
    // for a character above 0xFF.
    HRESULT STDMETHODCALLTYPE WideCharPathtoASCII(char* out, const WCHAR* path, ULONG* size, BOOL) override
    {
        return CopyText(out, path, size);
    }
    HRESULT STDMETHODCALLTYPE ASCIIPathToTVPATH(TVCHAR* out, const char* path, ULONG* size, BOOL) override
    {
        return CopyText(out, path, size);
    }
    // Whether a character above 0xFF fails depends on the build: it is copied when TVCHAR is wide
    // and refused when it is one byte.
    HRESULT STDMETHODCALLTYPE WideCharPathToTVPATH(TVCHAR* out, const WCHAR* path, ULONG* size, BOOL) override
    {
        return CopyText(out, path, size);
    }
    // Of these math slots only modf, at the end of the chain, computes anything; the others return
    // 0 whatever the argument, and frexp leaves its int unwritten. modf counts its calls and
    // splits as the C library does: 2.75 gives 0.75 with whole set to 2.
    double STDMETHODCALLTYPE acos(double) override NULLRESULT double STDMETHODCALLTYPE asin(double) override NULLRESULT
        double STDMETHODCALLTYPE atan(double) override NULLRESULT double STDMETHODCALLTYPE
        atan2(double, double) override NULLRESULT double STDMETHODCALLTYPE cos(double) override NULLRESULT
        double STDMETHODCALLTYPE cosh(double) override NULLRESULT double STDMETHODCALLTYPE
        exp(double) override NULLRESULT double STDMETHODCALLTYPE fabs(double) override NULLRESULT
        double STDMETHODCALLTYPE fmod(double, double) override NULLRESULT double STDMETHODCALLTYPE
        log(double) override NULLRESULT double STDMETHODCALLTYPE log10(double) override NULLRESULT
        double STDMETHODCALLTYPE pow(double, double) override NULLRESULT double STDMETHODCALLTYPE
        sin(double) override NULLRESULT double STDMETHODCALLTYPE sinh(double) override NULLRESULT
        double STDMETHODCALLTYPE tan(double) override NULLRESULT double STDMETHODCALLTYPE
        tanh(double) override NULLRESULT double STDMETHODCALLTYPE sqrt(double) override NULLRESULT
        double STDMETHODCALLTYPE ceil(double) override NULLRESULT double STDMETHODCALLTYPE
        floor(double) override NULLRESULT double STDMETHODCALLTYPE frexp(double, int*) override NULLRESULT
        double STDMETHODCALLTYPE ldexp(double, int) override NULLRESULT double STDMETHODCALLTYPE
        modf(double x, double* whole) override
    {
        ++m_os->m_modfCalls;
        return std::modf(x, whole);
    }
    double STDMETHODCALLTYPE GetHugeNum() override NULLRESULT int STDMETHODCALLTYPE finite(double) override NULLRESULT
        int STDMETHODCALLTYPE isnan(double) override NULLRESULT HRESULT STDMETHODCALLTYPE
        GetFPUBufSize(ULONG*) override NI HRESULT STDMETHODCALLTYPE SaveFPU(void*) override NI HRESULT STDMETHODCALLTYPE
        RestoreFPU(void*) override NI
        // The registry slots as the NT layer behaves: a string value written
        // under name N is the default value of sub-key N; reads copy the data as
        // stored when it fits.
        HRESULT STDMETHODCALLTYPE OpenKey(void* key, TVCHAR* path, void** out) override
    {
        // A test can force every OpenKey to fail with a chosen code. The check comes before the
        // registry is touched, so *out is not written in that case. CreateKey does not look at
        // this setting.
        if (m_os->m_failKeyOpens != S_OK) return m_os->m_failKeyOpens;
        return m_os->m_registry->Open(key, path, out, false);
    }
    HRESULT STDMETHODCALLTYPE EnumKey(void*, ULONG, TVCHAR*, ULONG) override NI HRESULT STDMETHODCALLTYPE
        EnumValue(void*, ULONG, TVCHAR*, ULONG*, ISYSASSET_TYPE*, void*, ULONG*) override NI HRESULT STDMETHODCALLTYPE
        QueryValue(void* key, TVCHAR* name, ISYSASSET_TYPE* type, void* data, ULONG* size) override
    {
        FakeRegistry& r = *m_os->m_registry;
        // Held to the end of the method, because v points into the map and its data is copied
        // below.
        std::lock_guard<std::mutex> g(r.lock);
        FakeRegistry::Value* v = r.Find(key, name);
        if (v == nullptr || size == nullptr) return E_FAIL;
        // Written before the size check, so a call that only measures still learns the type.
        // Stored types other than 1 and 4 are reported as binary.
        if (type != nullptr) *type = v->type == 1 ? ISYSASSET_SZ : v->type == 4 ? ISYSASSET_DWORD : ISYSASSET_BINARY;
        // A null data never fits, so a measuring call gets E_FAIL together with the size. For a
        // 10-byte value and *size of 4, nothing is copied, *size becomes 10 and the result is
        // E_FAIL.
        bool fits = *size >= v->data.size() && data != nullptr;
        if (fits) std::memcpy(data, v->data.data(), v->data.size());
        *size = ULONG(v->data.size());
        return fits ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE CloseKey(void* key) override
    {
        uintptr_t k = reinterpret_cast<uintptr_t>(key);
        // The predefined keys own no string, so closing them succeeds and changes nothing.
        if (k == 1 || k == 2) return S_OK;
        FakeRegistry& r = *m_os->m_registry;
        std::lock_guard<std::mutex> g(r.lock);
        std::string* h = static_cast<std::string*>(key);
        // Erasing first proves that the handle is live before it is deleted. Closing a handle
        // again finds nothing to erase and fails without a second delete.
        if (k == 0 || r.handles.erase(h) == 0) return E_FAIL;
        delete h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateKey(void* key, TVCHAR* path, void** out) override
    {
        // Also succeeds for a key that already exists, keeping its values and returning a new
        // handle.
        return m_os->m_registry->Open(key, path, out, true);
    }
    HRESULT STDMETHODCALLTYPE SetValue(void* key, TVCHAR* name, ISYSASSET_TYPE type, void* data, ULONG size) override
    {
        FakeRegistry& r = *m_os->m_registry;
        std::string bytes(static_cast<const char*>(data), size);
        std::lock_guard<std::mutex> g(r.lock);
        std::string base;
        // A string may be written with a null key, since its name can then be a full path. Other
        // types are stored in the key itself and so need one.
        if (!r.Base(key, &base) || (type != ISYSASSET_SZ && key == nullptr)) return E_FAIL;
        if (type == ISYSASSET_SZ) {
            // Writing string "Mode" under "\\a" stores the default value of "\\a\\mode" and
            // creates that key if needed. Querying "Mode" on "\\a" will not find it; a reader
            // opens the sub-key and asks for its default value.
            std::string full = FakeRegistry::Join(base, HostPath(name));
            r.Create(full);
            r.keys[full][""] = {1, bytes};
        } else {
            // Without this check operator[] on the next line would quietly create the missing key,
            // and without its parents.
            if (r.keys.count(base) == 0) return E_FAIL;
            r.keys[base][FakeRegistry::Lower(HostPath(name))] = {type == ISYSASSET_DWORD ? 4UL : 3UL, bytes};
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LoadModule(TVCHAR*, void**) override NI HRESULT STDMETHODCALLTYPE
        UnloadModule(void*) override NI HRESULT STDMETHODCALLTYPE GetProcAddress(void*, char*, void**) override NI
        void* STDMETHODCALLTYPE DisableAllInterrupts() override NULLRESULT void STDMETHODCALLTYPE
        EnableAllInterrupts(void*) override
    {}
    // Returns the value after the change, so a count going from 1 to 0 is seen as 0.
    LONG STDMETHODCALLTYPE InterlockedIncrement(LONG* p) override { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
    LONG STDMETHODCALLTYPE InterlockedDecrement(LONG* p) override { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
    HRESULT STDMETHODCALLTYPE GetHardwareInfo2(void*, _stHardwareInfo2* info) override
    {
        if (!m_os->m_hasHardware2) return E_NOTIMPL;
        if (info == nullptr) return E_POINTER;
        // cbSize belongs to the caller. It is saved before the whole structure is overwritten and
        // then put back, so the cbSize given to SetHardwareInfo2 never reaches the caller.
        const ULONG size = info->cbSize;
        *info = m_os->m_hardware2;
        info->cbSize = size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LoadDriver(REFCLSID, FEATURESCALE) override NI HRESULT STDMETHODCALLTYPE
        UnloadDriver(REFCLSID) override NI
#undef NI
#undef NULLRESULT

        private : FakeOsSrv* m_os;
};

// The settings facet: the registry slots of the platform layer.
class FakeSettings final : public IasSettings {
public:
    // Holds both pointers without owning them; FakeOsSrv keeps the objects alive and deletes this
    // one before the system layer.
    explicit FakeSettings(FakeOsSrv* os, IasSystem* sys) : m_os(os), m_sys(sys) {}
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // Unlike FakeSystem, this facet sends even the non-delegating query to the hub, so
        // ITvUnknown gives the FakeOsSrv here as well.
        return m_os->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return m_os->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_os->Release(); }
    HRESULT STDMETHODCALLTYPE OpenKey(void* key, TVCHAR* path, void** out) override
    {
        return m_sys->OpenKey(key, path, out);
    }
    HRESULT STDMETHODCALLTYPE EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity) override
    {
        return m_sys->EnumKey(key, index, name, capacity);
    }
    HRESULT STDMETHODCALLTYPE EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize, IASSET_TYPE* type,
                                        void* data, ULONG* dataSize) override
    {
        // Preset because the layer below may fail without writing a type, and the value is passed
        // on even then. The cast goes by number, so it relies on both enumerations numbering their
        // types alike.
        ISYSASSET_TYPE t = ISYSASSET_DWORD;
        HRESULT hr = m_sys->EnumValue(key, index, name, nameSize, &t, data, dataSize);
        if (type != nullptr) *type = IASSET_TYPE(t);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE QueryValue(void* key, TVCHAR* name, IASSET_TYPE* type, void* data,
                                         ULONG* dataSize) override
    {
        ISYSASSET_TYPE t = ISYSASSET_DWORD;
        HRESULT hr = m_sys->QueryValue(key, name, &t, data, dataSize);
        // Also written on failure: a missing value reports the preset DWORD type, so callers
        // should look at hr before the type.
        if (type != nullptr) *type = IASSET_TYPE(t);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CloseKey(void* key) override { return m_sys->CloseKey(key); }
    HRESULT STDMETHODCALLTYPE CreateKey(void* key, TVCHAR* path, void** out) override
    {
        return m_sys->CreateKey(key, path, out);
    }
    HRESULT STDMETHODCALLTYPE SetValue(void* key, TVCHAR* name, IASSET_TYPE type, void* data, ULONG size) override
    {
        // Maps by name rather than by number; any type other than binary or string is stored as a
        // DWORD.
        ISYSASSET_TYPE t = type == IASSET_BINARY ? ISYSASSET_BINARY
                           : type == IASSET_SZ   ? ISYSASSET_SZ
                                                 : ISYSASSET_DWORD;
        return m_sys->SetValue(key, name, t, data, size);
    }
    // Deliberately empty of effect: the object is freed by FakeOsSrv, so a delete requested
    // through the interface must not free it first.
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

private:
    FakeOsSrv* m_os;
    IasSystem* m_sys;
};

// FakeSettings is handed m_system, so that member must be declared ahead of m_settings in the
// class: initialisers run in declaration order, not in the order written here.
FakeOsSrv::FakeOsSrv()
    : m_system(new FakeSystem(this)),
      m_settings(new FakeSettings(this, m_system)),
      m_registry(new FakeRegistry)
{
    // Creates the driver's branch and every parent above it, so both predefined keys can be opened
    // in a fresh registry.
    m_registry->Create(FakeRegistry::Root(2));
}
FakeOsSrv::~FakeOsSrv()
{
    // Frees the strings of handles that were never closed. This runs without the lock, so no other
    // thread may still be using the registry.
    for (std::string* h : m_registry->handles) delete h;
    delete m_registry;
    delete m_settings;
    delete m_system;
}
IasSystem* FakeOsSrv::System() { return m_system; }

// Test-side write, with path relative to the driver's branch. The string is stored under its name
// in the key itself, whereas FakeSystem::SetValue puts a string into a sub-key's default value.
void FakeOsSrv::SetRegistryString(const std::string& path, const std::string& name, const std::u16string& text)
{
    // The terminator is stored too, as two-byte units in host order: two characters make (2 + 1) *
    // 2 = 6 bytes.
    std::string bytes(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(char16_t));
    std::lock_guard<std::mutex> g(m_registry->lock);
    std::string full = FakeRegistry::Join(FakeRegistry::Root(2), path);
    m_registry->Create(full);
    m_registry->keys[full][FakeRegistry::Lower(name)] = {1, bytes};
}

// Reads back from the driver's branch without checking the stored type, and leaves *text alone
// when it returns false. A string that went through SetValue under name N must be looked up with N
// as the last part of path and as a default value.
bool FakeOsSrv::RegistryString(const std::string& path, const std::string& name, std::u16string* text)
{
    std::lock_guard<std::mutex> g(m_registry->lock);
    auto k = m_registry->keys.find(FakeRegistry::Join(FakeRegistry::Root(2), path));
    if (k == m_registry->keys.end()) return false;
    auto v = k->second.find(FakeRegistry::Lower(name));
    if (v == k->second.end()) return false;
    const std::string& d = v->second.data;
    // Counts whole 16-bit units, so an odd last byte is dropped. The loop after it removes
    // trailing terminators, which gives the same text whether or not the writer stored one.
    text->assign(reinterpret_cast<const char16_t*>(d.data()), d.size() / sizeof(char16_t));
    while (!text->empty() && text->back() == 0) text->pop_back();
    return true;
}

bool FakeOsSrv::RegistryKeyExists(const std::string& path)
{
    std::lock_guard<std::mutex> g(m_registry->lock);
    return m_registry->keys.count(FakeRegistry::Join(FakeRegistry::Root(2), path)) != 0;
}

// Number of handles opened and not yet closed, for finding leaks. The predefined keys never count,
// as they have no entry in handles.
long FakeOsSrv::LiveKeys() const
{
    std::lock_guard<std::mutex> g(m_registry->lock);
    return long(m_registry->handles.size());
}

// The flag, not the contents, is what makes GetHardwareInfo start to answer; the structure is
// copied, so the argument need not outlive the call.
void FakeOsSrv::SetHardwareInfo(const _stHardwareInfo& info)
{
    m_hardware = info;
    m_hasHardware = true;
}

void FakeOsSrv::SetHardwareInfo2(const _stHardwareInfo2& info)
{
    m_hardware2 = info;
    m_hasHardware2 = true;
}

HRESULT FakeOsSrv::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IasOSSrv || iid == IID_ITvUnknown) {
        *out = static_cast<IasOSSrv*>(this);
        return S_OK;
    }
    // Both system interfaces are served by the same object. Like the other branches, this one
    // hands out the pointer without taking a reference.
    if (iid == IID_IasSystem || iid == IID_IasSystem2) {
        *out = m_system;
        return S_OK;
    }
    if (iid == IID_IasSettings) {
        *out = m_settings;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}
// The double lives as long as the test that made it: counts are not kept.
ULONG FakeOsSrv::AddRef() { return 2; }
ULONG FakeOsSrv::Release() { return 1; }

ULONG FakeOsSrv::InterlockedIncrement(ULONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
ULONG FakeOsSrv::InterlockedDecrement(ULONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }

// The same two body macros again, since the first pair was undefined at the end of FakeSystem. The
// out-of-class definitions below chain in the same way.
#define NI                \
    {                     \
        return E_NOTIMPL; \
    }
#define NULLRESULT \
    {              \
        return 0;  \
    }
HRESULT FakeOsSrv::CreateSpinLock(void**, ITvDevice*) NI HRESULT FakeOsSrv::DestroySpinLock(
    void*) NI HRESULT FakeOsSrv::AcquireSpinLock(void*) NI HRESULT FakeOsSrv::ReleaseSpinLock(void*) NI
    void* FakeOsSrv::AllocPages(ULONG, ULONG) NULLRESULT
    void* FakeOsSrv::AllocContiguousPages(ULONG, ITvDevice*) NULLRESULT HRESULT FakeOsSrv::FreePages(
        void*) NI HRESULT FakeOsSrv::LockPages(void*) NI HRESULT FakeOsSrv::UnlockPages(void*) NI
    void* FakeOsSrv::GetPageVirtAddr(void*) NULLRESULT
    void* FakeOsSrv::GetPageUserModeVirtAddr(void*) NULLRESULT ULONG FakeOsSrv::GetPagePhysAddr(void*, ULONG)
        NULLRESULT ULONG FakeOsSrv::GetPageBusAddr(void*, ULONG, ITvDevice*)
            NULLRESULT ULONG FakeOsSrv::GetPageRangeSize(void*) NULLRESULT void FakeOsSrv::FlushPageCache(void*, ULONG)
{}
HRESULT FakeOsSrv::CreateSemaphore(void**, ULONG) NI HRESULT FakeOsSrv::WaitSemaphore(
    void*) NI HRESULT FakeOsSrv::SignalSemaphore(void*) NI HRESULT FakeOsSrv::DestroySemaphore(void*) NI HRESULT
    FakeOsSrv::CreateTimeout(void**) NI HRESULT FakeOsSrv::DestroyTimeout(void*) NI HRESULT FakeOsSrv::ScheduleTimeout(
        void*, TVDEFERREDROUTINE, void*,
        ULONG) NI HRESULT FakeOsSrv::CreateInterruptTimeout(void**) NI HRESULT FakeOsSrv::DestroyInterruptTimeout(void*)
        NI HRESULT FakeOsSrv::ScheduleInterruptTimeout(void*, TVDEFERREDROUTINE, void*,
                                                       ULONG) NI HRESULT FakeOsSrv::CreateDpc(void**) NI HRESULT
    FakeOsSrv::DestroyDpc(void*) NI HRESULT FakeOsSrv::ScheduleDpc(void*, TVDEFERREDROUTINE, void*) NI
    void* FakeOsSrv::DisableAllInterrupts() NULLRESULT void FakeOsSrv::EnableAllInterrupts(void*)
{}
// Object creation and registration are refused, so nothing can be instantiated through this
// double. IsFullPath closes the chain and applies FakeSystem's leading-slash rule.
HRESULT FakeOsSrv::TvCreateInstance(REFCLSID, ITvUnknown*, ULONG, REFIID, void**) NI HRESULT
    FakeOsSrv::CreateHardwareInstance(REFCLSID, ITvUnknown*, REFIID,
                                      void**) NI HRESULT FakeOsSrv::RegisterServer(REFCLSID, TVGETCLASSOBJECT) NI
    HRESULT FakeOsSrv::UnregisterServer(REFCLSID) NI HRESULT FakeOsSrv::RegisterStaticServer(REFCLSID, TVGETCLASSOBJECT)
        NI HRESULT FakeOsSrv::UnregisterStaticServer(REFCLSID) NI HRESULT FakeOsSrv::RegisterAggregate(ITvUnknown*) NI
    HRESULT FakeOsSrv::UnregisterAggregate(ITvUnknown*) NI HRESULT FakeOsSrv::RegisterSystemInterface(IasSystem*) NI
    int FakeOsSrv::vsprintf(WCHAR*, const WCHAR*, va_list) NULLRESULT BOOL FakeOsSrv::IsFullPath(TVCHAR* path)
{
    return m_system->IsFullPath(path);
}
// The path-building helpers return null instead of a path. GetPathLength, at the end, counts
// characters without the terminator.
BOOL FakeOsSrv::IsPartialPath(TVCHAR*) NULLRESULT TVCHAR* FakeOsSrv::AddPathToPath(TVCHAR*, const TVCHAR*, ULONG*)
    NULLRESULT TVCHAR* FakeOsSrv::AddStringToPath(TVCHAR*, const char*, ULONG*)
        NULLRESULT TVCHAR* FakeOsSrv::AddPathToDriverDataPath(TVCHAR*, const TVCHAR*, ULONG*)
            NULLRESULT TVCHAR* FakeOsSrv::AddStringToDriverDataPath(TVCHAR*, const char*, ULONG*)
                NULLRESULT TVCHAR* FakeOsSrv::AddPathToDriverPreferencePath(TVCHAR*, const TVCHAR*, ULONG*) NULLRESULT
    TVCHAR* FakeOsSrv::AddStringToDriverPreferencePath(TVCHAR*, const char*, ULONG*)
        NULLRESULT TVCHAR* FakeOsSrv::StripPath(TVCHAR*) NULLRESULT ULONG FakeOsSrv::GetPathLength(TVCHAR* path)
{
    return tvtext::Length(path);
}
// Lock, which ends this chain, and Unlock report success but exclude nobody, so they give no
// protection between threads.
BOOL FakeOsSrv::ArePathsIdentical(TVCHAR*, TVCHAR*)
    NULLRESULT TVCHAR* FakeOsSrv::GetSystemStylePathName(TVCHAR*, ULONG*) NULLRESULT HRESULT
    FakeOsSrv::RegisterExternalInterface(REFGUID, ITvUnknown*) NI HRESULT FakeOsSrv::UnregisterExternalInterface(
        REFGUID) NI HRESULT FakeOsSrv::QueryExternalInterface(REFGUID, ITvUnknown**) NI HRESULT FakeOsSrv::Lock()
{
    return S_OK;
}
HRESULT FakeOsSrv::Unlock() { return S_OK; }
#undef NI
#undef NULLRESULT

// Returns the time before the step is added: with m_clock at 100 and a step of 10, successive
// calls give 100, 110, 120. A loop waiting for time to pass therefore ends without real delay,
// provided the step is not zero.
ULONG FakeOsSrv::GetSystemTime()
{
    ULONG t = m_clock;
    m_clock += m_clockStep;
    return t;
}

// Heap blocks carry their size in front, as the platform's do.
void* FakeOsSrv::HeapAlloc(ULONG size)
{
    // A zero-size request gives null and is not counted, so there is nothing to free for it.
    if (size == 0) return nullptr;
    HeapBlock* b = static_cast<HeapBlock*>(std::malloc(sizeof(HeapBlock) + size));
    if (b == nullptr) return nullptr;
    b->size = size;
    // Counted only once the allocation has succeeded; HeapFree takes it off again, so a count
    // above zero at the end means blocks still held.
    ++m_heapBlocks;
    return b + 1;
}

void* FakeOsSrv::LockedHeapAlloc(ULONG size)
{
    // Countdown to a single failure: set to 3, two calls go through and the third returns null.
    // The counter then rests at 0, which turns the check off, so later calls proceed normally.
    if (m_failHeapAfter > 0 && --m_failHeapAfter == 0) return nullptr;
    return HeapAlloc(size);
}

HRESULT FakeOsSrv::HeapFree(void* block)
{
    if (block == nullptr) return E_POINTER;
    // The block must come from HeapAlloc or LockedHeapAlloc, because the address passed to free is
    // found by stepping back over the header.
    std::free(static_cast<HeapBlock*>(block) - 1);
    --m_heapBlocks;
    return S_OK;
}

HRESULT FakeOsSrv::LockedHeapFree(void* block) { return HeapFree(block); }

// The mutex is recursive, so a thread may take it again while holding it, but must release it as
// many times as it took it.
HRESULT FakeOsSrv::CreateMutex(void** mutex)
{
    if (mutex == nullptr) return E_POINTER;
    *mutex = new std::recursive_mutex;
    ++m_mutexes;
    return S_OK;
}

// Never waits: if another thread holds the mutex it returns E_FAIL at once. WaitMutex is the call
// that blocks.
HRESULT FakeOsSrv::AcquireMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    return static_cast<std::recursive_mutex*>(mutex)->try_lock() ? S_OK : E_FAIL;
}

// Must be called by the thread that holds the mutex, as std::recursive_mutex requires of unlock.
HRESULT FakeOsSrv::ReleaseMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    static_cast<std::recursive_mutex*>(mutex)->unlock();
    return S_OK;
}

HRESULT FakeOsSrv::WaitMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    static_cast<std::recursive_mutex*>(mutex)->lock();
    return S_OK;
}

// No thread may hold the mutex at this point. The count drops here, so m_mutexes is the number
// created and not yet deleted.
HRESULT FakeOsSrv::DeleteMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    delete static_cast<std::recursive_mutex*>(mutex);
    --m_mutexes;
    return S_OK;
}

HRESULT FakeOsSrv::OpenFile(TVCHAR* path, TVFILEIO_MODE mode, void** file)
{
    if (file == nullptr || path == nullptr) return E_POINTER;
    *file = nullptr;
    // Compared as LONG so that a negative mode is caught even if the enumeration's own type is
    // unsigned.
    if (LONG(mode) < 0 || LONG(mode) > 7) return E_FAIL;
    int flags;
    // The tests rely on the order of the enumerators: up to READASCII the file must already exist,
    // up to WRITEASCII it is created or emptied, and above that it is created if missing but keeps
    // its contents.
    if (mode <= TVFILEIO_READASCII) {
        flags = O_RDONLY;
    } else if (mode <= TVFILEIO_WRITEASCII) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else {
        flags = O_RDWR | O_CREAT;
    }
    int fd = ::open(HostPath(path).c_str(), flags, 0644);
    if (fd < 0) return E_FAIL;
    HostFile* f = new HostFile{};
    f->fd = fd;
    f->h.Mode = mode;
    f->h.Position = 0;
    // Appending is just a starting position at the end of the file, not O_APPEND: a later SeekFile
    // moves where the next write lands. If fstat fails the position stays 0.
    if (mode == TVFILEIO_APPENDBINARY || mode == TVFILEIO_APPENDASCII) {
        struct stat st;
        if (::fstat(fd, &st) == 0) f->h.Position = LONG(st.st_size);
    }
    f->h.Magic = TVFILEHANDLE_MAGIC;
    ++m_files;
    *file = f;
    return S_OK;
}

HRESULT FakeOsSrv::CloseFile(void* file)
{
    HostFile* f = CheckFile(file);
    if (f == nullptr) return E_FAIL;
    ::close(f->fd);
    f->h.Magic = 0;
    delete f;
    --m_files;
    return S_OK;
}

// Whole items moved at the handle's position; the position grows by every
// byte moved, a partial last item included.
LONG FakeOsSrv::Transfer(void* file, void* buffer, LONG itemSize, LONG itemCount, bool write)
{
    // A bad handle, a mode that forbids the direction, an I/O error and the end of the file all
    // give 0, so callers cannot tell them apart.
    HostFile* f = CheckFile(file);
    if (f == nullptr) return 0;
    TVFILEIO_MODE m = f->h.Mode;
    bool readable = m == TVFILEIO_READBINARY || m == TVFILEIO_READASCII || m == TVFILEIO_READWRITEBINARY ||
                    m == TVFILEIO_READWRITEASCII;
    bool writable = m != TVFILEIO_READBINARY && m != TVFILEIO_READASCII;
    if (!(write ? writable : readable)) return 0;
    // Counts attempts that the mode allows, even those that then read nothing.
    if (!write) ++m_reads;
    ULONG bytes = ULONG(itemSize) * ULONG(itemCount);
    // pread and pwrite take the offset explicitly, so Position alone decides where data goes and
    // the descriptor's own offset plays no part.
    ssize_t n = write ? ::pwrite(f->fd, buffer, bytes, f->h.Position) : ::pread(f->fd, buffer, bytes, f->h.Position);
    if (n < 0) return 0;
    f->h.Position += LONG(n);
    // With 18 bytes left, a request for 10 items of 4 reads 18 bytes, moves the position by 18 and
    // returns 4. An item size of 0 is answered with 0 to avoid the division.
    return itemSize == 0 ? 0 : LONG(ULONG(n) / ULONG(itemSize));
}

LONG FakeOsSrv::ReadFile(void* file, void* buffer, LONG itemSize, LONG itemCount)
{
    return Transfer(file, buffer, itemSize, itemCount, false);
}

LONG FakeOsSrv::WriteFile(void* file, const void* buffer, LONG itemSize, LONG itemCount)
{
    // The cast only fits the shared signature; with write set, Transfer just reads from the
    // buffer.
    return Transfer(file, const_cast<void*>(buffer), itemSize, itemCount, true);
}

HRESULT FakeOsSrv::SeekFile(void* file, LONG offset, TVFILEIO_SEEK origin)
{
    HostFile* f = CheckFile(file);
    if (f == nullptr) return E_FAIL;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return E_FAIL;
    // Stays 0 for seeking from the start, and for any origin other than the two tested below.
    long long base = 0;
    if (origin == TVFILEIO_SEEKCUR) base = f->h.Position;
    if (origin == TVFILEIO_SEEKEND) base = st.st_size;
    // Added in 64 bits so that the sum cannot overflow before the range check. In a 100-byte file,
    // -10 from the end gives 90, while -101 gives -1 and fails with the position unchanged. A
    // position past the end is accepted.
    long long pos = base + offset;
    if (pos < 0 || pos > 0x7FFFFFFF) return E_FAIL;
    f->h.Position = LONG(pos);
    return S_OK;
}

// A bad handle also gives 0, the same answer as a file at its start.
LONG FakeOsSrv::TellFile(void* file)
{
    HostFile* f = CheckFile(file);
    return f == nullptr ? 0 : f->h.Position;
}

}  // namespace tvfake
