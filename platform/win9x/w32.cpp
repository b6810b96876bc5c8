// User-mode requests to VxDs: the tracked user range, and CreateFile,
// DeviceIoControl and CloseHandle on VxD handles.
#include "vxdwin32.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vmm.h"

namespace {

// Keyed by start address so that Tv9xProbeUser can find the block at or below an address. The size
// is the one asked for, not the rounded one.
struct UserState {
    std::mutex Lock;
    std::map<ULONG_PTR, DWORD> Blocks;  // start, size
};

UserState& User()
{
    static UserState u;
    return u;
}

struct VxdHandle {
    const VXD_DDB* Ddb;
    bool Loaded;  // opened by file name: the close unloads
};

// Handles count up from 0x40 and a closed one is not handed out again right away. Lock covers just
// the table and is not held while a device handles a request, so the device may open or close
// handles itself.
struct HandleState {
    std::mutex Lock;
    std::map<DWORD, VxdHandle> Open;
    DWORD Next = 0x40;
};

HandleState& Handles()
{
    static HandleState h;
    return h;
}

// Kept per thread. Successful calls leave it alone, so it is meaningful only after a failure.
thread_local DWORD t_lastError;

BOOL Failed(DWORD error)
{
    t_lastError = error;
    return FALSE;
}

// Sends a request to the device; its answer from EAX.
DWORD Request(const VXD_DDB* ddb, DWORD handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
              DWORD* returned)
{
    // The block lives in this stack frame and ESI carries its address, so a device must not keep
    // that address after its control procedure returns.
    DIOCPARAMETERS p{};
    p.VMHandle = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(Get_Sys_VM_Handle()));
    p.dwIoControlCode = code;
    p.lpvInBuffer = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(in));
    p.cbInBuffer = inSize;
    p.lpvOutBuffer = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(out));
    p.cbOutBuffer = outSize;
    p.lpcbBytesReturned = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(returned));
    p.hDevice = handle;
    VXD_REGS r{};
    r.ESI = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(&p));
    ddb->DDB_Control_Proc(W32_DEVICEIOCONTROL, &r);
    // 0 means success and anything else is an error code. The registers start zeroed, so a device
    // that leaves EAX alone reports success.
    return r.EAX;
}

// Copies the entry out, so the caller can go on using it after the lock is released.
bool Lookup(win32::HANDLE device, DWORD* handle, VxdHandle* out)
{
    HandleState& h = Handles();
    std::lock_guard<std::mutex> g(h.Lock);
    *handle = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(device));
    auto it = h.Open.find(*handle);
    if (it == h.Open.end()) return false;
    *out = it->second;
    return true;
}

}  // namespace

VXDAPI PVOID Tv9xUserAlloc(DWORD size)
{
    if (size == 0) return nullptr;
    // Rounds up to whole pages, as aligned_alloc expects a multiple of the alignment: 5000 bytes
    // become 8192.
    const DWORD rounded = (size + 4095) & ~4095UL;
    void* p = std::aligned_alloc(4096, rounded);
    if (!p) return nullptr;
    std::memset(p, 0, rounded);
    UserState& u = User();
    std::lock_guard<std::mutex> g(u.Lock);
    // Records the size asked for, so a probe beyond byte 5000 of such a block fails even though
    // the page goes on.
    u.Blocks[reinterpret_cast<ULONG_PTR>(p)] = size;
    return p;
}

VXDAPI VOID Tv9xUserFree(PVOID address)
{
    UserState& u = User();
    {
        std::lock_guard<std::mutex> g(u.Lock);
        // An unknown, null or already freed address is ignored. The entry goes before the memory
        // does, so later probes of the block fail from then on.
        if (!u.Blocks.erase(reinterpret_cast<ULONG_PTR>(address))) return;
    }
    std::free(address);
}

// The whole range must lie within one tracked block; neighbours are not joined. In a block of 5000
// bytes, offset 4000 with length 1000 passes and length 1001 fails. A zero length passes at any
// address.
VXDAPI BOOL Tv9xProbeUser(DWORD address, DWORD length)
{
    if (length == 0) return TRUE;
    UserState& u = User();
    std::lock_guard<std::mutex> g(u.Lock);
    // Finds the first block starting above the address; the one before it is the only candidate to
    // contain it. If there is none before, the address lies below all blocks.
    auto it = u.Blocks.upper_bound(address);
    if (it == u.Blocks.begin()) return FALSE;
    --it;
    const ULONGLONG end = static_cast<ULONGLONG>(address) + length;
    return end <= static_cast<ULONGLONG>(it->first) + it->second;
}

namespace win32 {

HANDLE CreateFileA(const char* name, DWORD, DWORD, void*, DWORD, DWORD, HANDLE)
{
    const HANDLE invalid = INVALID_HANDLE_VALUE_9X;
    if (!name || std::strncmp(name, "\\\\.\\", 4) != 0 || !name[4]) {
        Failed(ERROR_FILE_NOT_FOUND_W32);
        return invalid;
    }
    const std::string device = name + 4;
    const size_t dot = device.rfind('.');
    // The ending decides the route: FOO.VXD, in any case, is loaded as a file, while plain FOO
    // must name a device already in the list.
    const bool byFile = dot != std::string::npos && strcasecmp(device.c_str() + dot, ".vxd") == 0;
    const VXD_DDB* ddb = nullptr;
    if (byFile) {
        if (VXDLDR_LoadDevice(device.c_str(), 1, &ddb) != 0) {
            Failed(ERROR_FILE_NOT_FOUND_W32);
            return invalid;
        }
    } else if (!(ddb = Tv9xFindDevice(device.c_str()))) {
        Failed(ERROR_FILE_NOT_FOUND_W32);
        return invalid;
    }
    HandleState& h = Handles();
    DWORD handle;
    {
        std::lock_guard<std::mutex> g(h.Lock);
        handle = h.Next++;
        // Entered before DIOC_OPEN is sent, as the device is given this handle in the request. If
        // it refuses, the entry is taken out again.
        h.Open[handle] = VxdHandle{ddb, byFile};
    }
    if (const DWORD e = Request(ddb, handle, DIOC_OPEN, nullptr, 0, nullptr, 0, nullptr)) {
        {
            std::lock_guard<std::mutex> g(h.Lock);
            h.Open.erase(handle);
        }
        // An open by device name took no load, so it must not give one back.
        if (byFile) VXDLDR_UnloadDevice(ddb->DDB_Req_Device_Number, nullptr);
        Failed(e);
        return invalid;
    }
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void* /*overlapped*/)
{
    DWORD handle;
    VxdHandle v;
    if (!Lookup(device, &handle, &v)) return Failed(ERROR_INVALID_HANDLE_W32);
    // Open and close notices come only from CreateFileA and CloseHandle; passed on from here, they
    // would tell the device of an open or close that did not happen.
    if (code == DIOC_OPEN || code == DIOC_CLOSEHANDLE) return Failed(ERROR_NOT_SUPPORTED_W32);
    auto addr = [](const void* p) { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(p)); };
    // Buffers are probed before the device sees them, and with a size of 0 the pointer is not
    // looked at. A null returned pointer is allowed.
    if ((inSize && !Tv9xProbeUser(addr(in), inSize)) || (outSize && !Tv9xProbeUser(addr(out), outSize)) ||
        (returned && !Tv9xProbeUser(addr(returned), sizeof(DWORD))))
        return Failed(ERROR_NOACCESS_W32);
    if (const DWORD e = Request(v.Ddb, handle, code, in, inSize, out, outSize, returned)) return Failed(e);
    return TRUE;
}

// The device is told first, while it is surely still listed by this handle's load, and its answer
// is ignored: the handle closes regardless. v is a copy, so it can still be used for the unload
// after the entry is erased.
BOOL CloseHandle(HANDLE device)
{
    DWORD handle;
    VxdHandle v;
    if (!Lookup(device, &handle, &v)) return Failed(ERROR_INVALID_HANDLE_W32);
    Request(v.Ddb, handle, DIOC_CLOSEHANDLE, nullptr, 0, nullptr, 0, nullptr);
    {
        HandleState& h = Handles();
        std::lock_guard<std::mutex> g(h.Lock);
        h.Open.erase(handle);
    }
    if (v.Loaded) VXDLDR_UnloadDevice(v.Ddb->DDB_Req_Device_Number, nullptr);
    return TRUE;
}

DWORD GetLastError() { return t_lastError; }

}  // namespace win32
