// The AC-3 decoder's VxD TVAC3: the client VxD family's shell over the
// decoder's core. The shell keeps the connection's OS services; its memory
// comes from their locked heap while it holds them, else from the VMM heap.
#include <cstring>
#include <new>

#include "ac3core.h"
#include "tvnew.h"
#include "vxdclient.h"

namespace {

BOOL BringUp(IasOSSrv* os) { return Ac3Core_InitDriver(os) != 0; }

void TearDown() { Ac3Core_ExitDriver(); }

HRESULT Dispatch(ULONG, ULONG code, void* input, void* output, ULONG inLength, ULONG outLength, ULONG* returned)
{
    AC3REQUEST request = {code, input, output, inLength, outLength, returned};
    return Ac3Core_Dispatch(&request);
}

const VxdClientCore kCore = {"TvAC3", BringUp, TearDown, Dispatch, nullptr, Ac3Core_GetClassObject};

class TvAC3 final : public VxdClientDevice {
public:
    TvAC3() : VxdClientDevice(kCore) {}
};

TvAC3 g_device;

BOOL Control(DWORD message, VXD_REGS* regs) { return g_device.Control(message, regs); }
VOID GetClassObjectService(VXD_REGS* regs) { g_device.GetClassObjectService(regs); }

const VXD_SERVICE kServices[2] = {VxdClientDevice::GetVersionService, GetClassObjectService};

void* Allocate(SIZE_T size) { return VxdClientAlloc(g_device.Services(), ULONG(size), FALSE); }
void Release(void* block) { VxdClientFree(g_device.Services(), block); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const VXD_DDB DDB = {
    0x408D,  // TVAC3_Device_ID
    4,      12, {'t', 'v', 'a', 'c', '3', ' ', ' ', ' '}, 0x80000000UL, Control, kServices, 2,
};

// The driver memory of the core's helpers is zero-filled, as everywhere.
void* TvDriverNew(SIZE_T size) { return VxdClientAlloc(g_device.Services(), ULONG(size), TRUE); }
void TvDriverDelete(void* block) { Release(block); }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
