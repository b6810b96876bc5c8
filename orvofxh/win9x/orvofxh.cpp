// The plug-in host's VxD OrvoFXH: the client VxD family's shell over the
// core's 8-bit build. The host keeps its own hold on the OS services; the
// shell's memory comes from their locked heap while it is connected.
#include <cstring>
#include <new>

#include "fxhcore.h"
#include "tvnew.h"
#include "vxdclient.h"

namespace {

// The one record the host writes into the caller's memory: only when all of
// it is the caller's.
BOOL CopyToUser(void* to, const void* from, ULONG length)
{
    if (!Tv9xProbeUser(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(to)), length)) return FALSE;
    std::memcpy(to, from, length);
    return TRUE;
}

BOOL BringUp(IasOSSrv* os)
{
    FXH_SetCopyToUser(&CopyToUser);
    if (!FXH_InitDriver(os, nullptr, nullptr)) return FALSE;
    InitFXHCallbacks(os);
    return TRUE;
}

void TearDown()
{
    ExitFXHCallbacks();
    FXH_ShutdownDriver();
}

HRESULT Dispatch(ULONG owner, ULONG code, void* input, void* output, ULONG inLength, ULONG outLength, ULONG* returned)
{
    FXHREQUEST request = {code, input, output, inLength, outLength, returned};
    return FXHDispatchFor(owner, &request);
}

const VxdClientCore kCore = {nullptr, BringUp, TearDown, Dispatch, FXH_CloseOwner, FXH_GetClassObject};

class OrvoFXHDevice final : public VxdClientDevice {
public:
    OrvoFXHDevice() : VxdClientDevice(kCore) {}
};

OrvoFXHDevice g_device;

// The exit notifications call the cleanup directly.
BOOL Control(DWORD message, VXD_REGS* regs)
{
    if (message == System_Exit2 || message == Device_Reboot_Notify2) {
        g_device.VxdClientDevice::ShutdownCore();
        return FALSE;
    }
    return g_device.Control(message, regs);
}
VOID GetClassObjectService(VXD_REGS* regs) { g_device.GetClassObjectService(regs); }

const VXD_SERVICE kServices[2] = {VxdClientDevice::GetVersionService, GetClassObjectService};

void* Allocate(SIZE_T size) { return VxdClientAlloc(g_device.Services(), ULONG(size), TRUE); }
void Release(void* block) { VxdClientFree(g_device.Services(), block); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const VXD_DDB DDB = {
    0x3F3E, 4, 12, {'O', 'r', 'v', 'o', 'F', 'X', 'H', ' '}, 0x80000000UL, Control, kServices, 2,
};

void* TvDriverNew(SIZE_T size) { return Allocate(size); }
void TvDriverDelete(void* block) { Release(block); }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
