// The bank manager's VxD TVWTMAN: the client VxD family's shell over the
// core's 8-bit build, the VxD's own heap (VxDHeap) behind its operator new
// once the shell has built it, and the media directory "windir" + "\MEDIA\"
// set at bring-up.
#include <cstring>
#include <new>

#include "configmg.h"
#include "mediadir.h"
#include "tvnew.h"
#include "vmmmem.h"
#include "vxdclient.h"
#include "vxdheap.h"
#include "wtmsapi.h"
#include "wtmscore.h"

namespace {

VxDHeap* g_heap;

void* Allocate(ULONG size)
{
    if (g_heap != nullptr) return g_heap->Alloc(size);
    return size != 0 ? _HeapAllocate(size, 0) : nullptr;
}

// A block the VMM heap gave out before the heap existed goes back there.
void Release(void* block)
{
    if (block == nullptr || (g_heap != nullptr && g_heap->Free(block))) return;
    if (_HeapFree(block, 0) == 0) VxdClientTrace("TvWTMan: a block of neither heap was freed");
}

void DestroyHeap()
{
    VxDHeap* heap = g_heap;
    if (heap == nullptr) return;
    g_heap = nullptr;
    heap->~VxDHeap();
    _HeapFree(heap, 0);
}

// A bank image named by a request is copied only from the caller's memory.
BOOL CopyFromUser(void* to, const void* from, ULONG length)
{
    if (!Tv9xProbeUser(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(from)), length)) return FALSE;
    std::memcpy(to, from, length);
    return TRUE;
}

// The media directory through the core's global path request; a "windir"
// that leaves no room for "\MEDIA\" leaves it unset.
void SetMediaDirectory()
{
    auto* buffer = static_cast<char*>(Allocate(kWtmsMediaRoom));
    if (buffer == nullptr) return;
    if (!WtmsMediaDirectory(MMDEVLDR_GetEnvironmentString("windir"), buffer, kWtmsMediaRoom)) {
        VxdClientTrace("TvWTMan: \"windir\" is missing or too long for the media directory");
    } else {
        ULONG returned = kWtmsMediaRoom;
        WTMSREQUEST request = {WTMS_HLX_GLOBALPATHINFO, buffer, nullptr, kWtmsMediaRoom, 0, &returned};
        WtmsCore_Dispatch(&request);
    }
    Release(buffer);
}

BOOL BringUp(IasOSSrv* os)
{
    IasSystem* system = nullptr;
    if (os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) < 0 || system == nullptr) return FALSE;
    if (g_heap == nullptr) {
        // Without memory for the heap the VxD goes on with the VMM heap.
        if (void* memory = _HeapAllocate(sizeof(VxDHeap), 0)) g_heap = new (memory) VxDHeap(system, nullptr);
    }
    system->Release();
    WtmsCore_SetUserCopy(&CopyFromUser);
    if (!WtmsCore_InitDriver(os)) return FALSE;
    SetMediaDirectory();
    return TRUE;
}

void TearDown()
{
    WtmsCore_ExitDriver();
    DestroyHeap();
}

HRESULT Dispatch(ULONG owner, ULONG code, void* input, void* output, ULONG inLength, ULONG outLength, ULONG* returned)
{
    WTMSREQUEST request = {code, input, output, inLength, outLength, returned};
    return WtmsCore_DispatchFor(owner, &request);
}

const VxdClientCore kCore = {
    "TvWTMan", BringUp, TearDown, Dispatch, WtmsCore_CloseOwner, WtmsCore_GetClassObject,
};

class TvWTMan final : public VxdClientDevice {
public:
    TvWTMan() : VxdClientDevice(kCore) {}
};

TvWTMan g_device;

BOOL Control(DWORD message, VXD_REGS* regs) { return g_device.Control(message, regs); }
VOID GetClassObjectService(VXD_REGS* regs) { g_device.GetClassObjectService(regs); }

const VXD_SERVICE kServices[2] = {VxdClientDevice::GetVersionService, GetClassObjectService};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VXD_DDB DDB = {
    0x3FF7,  // TVWTMAN_Device_ID
    4,      12, {'t', 'v', 'w', 't', 'm', 'a', 'n', ' '}, 0x80000000UL, Control, kServices, 2,
};

// The core's memory, and that of the callback manager: the heap's blocks
// are zero-filled; before the heap exists they are filled here.
void* TvDriverNew(SIZE_T size)
{
    void* block = Allocate(ULONG(size));
    if (block != nullptr && g_heap == nullptr) std::memset(block, 0, size);
    return block;
}
void TvDriverDelete(void* block) { Release(block); }

void* operator new(std::size_t size) { return Allocate(ULONG(size)); }
void* operator new[](std::size_t size) { return Allocate(ULONG(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(ULONG(size)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(ULONG(size)); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
