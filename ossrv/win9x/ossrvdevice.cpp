#include "ossrvdevice.h"

#include <cstring>

#include "hwreg.h"
#include "modservices.h"
#include "ossrv.h"
#include "sys9x.h"
#include "vmm.h"
#include "vmmmem.h"

OSSrvState g_OSSrv;

namespace {

OSSrvDevice g_device;

ULONG_PTR Word(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// PostBootInit of the system layer: files go through ring 0 from now on.
BOOL PostBoot()
{
    IasSystem* system = nullptr;
    if (g_OSSrv.services == nullptr ||
        g_OSSrv.services->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) < 0 || system == nullptr)
        return FALSE;
    system->PostBootInit();
    system->Release();
    return TRUE;
}

void RequestExit()
{
    g_OSSrv.exitRequested = TRUE;
    OSSrvDevice::ReleaseServices();
}

}  // namespace

void OSSrv_Trace(const char*, ...) {}

// ---------------------------------------------------------------------------
// Services and tear-down

HRESULT OSSrvDevice::CreateServices()
{
    // The root and what its initialisation makes come from the VMM heap:
    // the locked heap stands only once the system layer does.
    IasOSSrv* services = nullptr;
    if (OSSrvCreate(&services) < 0 || services == nullptr) return E_FAIL;
    OSSrvFactory::pCreateSystem = &C9xSys::CreateSystemObject;
    OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
    const HRESULT init = OSSrvInit(services);
    if (init < 0) {
        // The root object is locked from construction: unlocked, this
        // release frees it (and the platform layer it made) instead of
        // leaving it behind.
        services->Unlock();
        services->Release();
        return init;
    }
    g_OSSrv.services = services;
    IasSystem* system = nullptr;
    const HRESULT hr = services->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system));
    if (hr >= 0 && system != nullptr) {
        dllservicesinit(system, 0);
        g_OSSrv.dllServicesStarted = TRUE;
        system->Release();
    }
    return hr;
}

ULONG OSSrvDevice::ReleaseServices()
{
    if (g_OSSrv.tornDown || g_OSSrv.clients != 0 || !g_OSSrv.exitRequested) return 0;
    g_OSSrv.tornDown = TRUE;
    IasOSSrv* services = g_OSSrv.services;
    // From here on a connect gets null and this VxD's memory comes from the
    // VMM heap again.
    g_OSSrv.services = nullptr;
    if (services == nullptr) return 0;
    if (g_OSSrv.dllServicesStarted) {
        dllservicesexit();
        g_OSSrv.dllServicesStarted = FALSE;
    }
    services->Release();
    OSSrvExit(services);
    return 0;
}

// ---------------------------------------------------------------------------
// Control messages

BOOL OSSrvDevice::OnSysDynamicDeviceInit()
{
    // A load after an unload that tore the services down starts afresh.
    if (g_OSSrv.tornDown) g_OSSrv = OSSrvState{};
    if (g_OSSrv.services == nullptr && CreateServices() < 0) return FALSE;
    // Loaded after start-up (by a client): the post-boot step runs now,
    // else at Init_Complete.
    if (VMM_GetSystemInitState() & SYSSTATE_INIT_COMPLETE) return PostBoot();
    return TRUE;
}

BOOL OSSrvDevice::OnSysDynamicDeviceExit()
{
    RequestExit();
    return TRUE;
}

BOOL OSSrvDevice::OnInitComplete(VMHANDLE) { return PostBoot(); }

BOOL OSSrvDevice::OnSystemExit(VMHANDLE)
{
    RequestExit();
    return TRUE;
}

BOOL OSSrvDevice::OnDeviceRebootNotify()
{
    RequestExit();
    return TRUE;
}

DWORD OSSrvDevice::OnW32DeviceIoControl(DIOCPARAMETERS*) { return 0; }

BOOL OSSrv_Control(DWORD message, VXD_REGS* regs) { return VxdControlDispatch(&g_device, message, regs); }

VOID OSSrv_GetVersion(VXD_REGS* regs)
{
    regs->EAX = 1;
    regs->Carry = FALSE;
}

VOID OSSrv_Connect(VXD_REGS* regs)
{
    ++g_OSSrv.clients;
    regs->EAX = static_cast<DWORD>(Word(g_OSSrv.services));
    regs->Carry = FALSE;
}

VOID OSSrv_Disconnect(VXD_REGS* regs)
{
    regs->EAX = 1;
    regs->Carry = FALSE;
    if (g_OSSrv.clients <= 0) {
        OSSrv_Trace("OSSrvDevice: DisconnectService without a connected client");
        return;
    }
    if (--g_OSSrv.clients == 0) OSSrvDevice::ReleaseServices();
}

const VXD_SERVICE kOSSrvServices[3] = {OSSrv_GetVersion, OSSrv_Connect, OSSrv_Disconnect};

// ---------------------------------------------------------------------------
// Memory

void* OSSrv_Alloc(ULONG size)
{
    if (size == 0) return nullptr;
    void* block = g_OSSrv.services != nullptr ? g_OSSrv.services->LockedHeapAlloc(size) : _HeapAllocate(size, 0);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

void OSSrv_Free(void* block)
{
    if (block == nullptr) return;
    // A block the VMM heap gave out before the services existed goes back
    // there.
    if (g_OSSrv.services != nullptr && g_OSSrv.services->LockedHeapFree(block) >= 0) return;
    if (_HeapFree(block, 0) == 0) OSSrv_Trace("OSSrvDevice: a block of neither heap was freed");
}
