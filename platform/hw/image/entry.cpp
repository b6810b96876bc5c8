// The image's entry point and the load handshake: "\Device\TVHWSIM"
// answers the version, load and unload requests of the drivers that load
// it by class id. The first load connects to the OS services and registers
// the hardware manager's class; the last unload withdraws it. The built-in
// feature manager is registered alongside it. The connection is held by
// the connected clients together and by every hardware manager, whose
// objects all hold it: it ends when the last of them lets go, so that no
// object of the image calls services its last unload gave up.
#include "drvlinks.h"
#include "hwfeatures.h"
#include "hwsim.h"

namespace {

const _INTERNAL_VERSION_INFO kVersion = {4, 0, 0};
// Serializes the load requests, the holds taken and the connection's end.
KMUTEX g_loadLock;
LONG g_clients = 0;
IasOSSrv* g_os = nullptr;  // the connection's root interface (under g_loadLock)
LONG g_holds = 0;          // one for the connected clients, one per manager
// The connection's end, sent from a worker when the last hold went above
// PASSIVE_LEVEL (a manager let go in a callback).
WORK_QUEUE_ITEM g_endItem;
LONG g_endQueued = 0;

void LockLoads() { KeWaitForSingleObject(&g_loadLock, Executive, KernelMode, FALSE, nullptr); }
void UnlockLoads() { KeReleaseMutex(&g_loadLock, FALSE); }

// Ends the connection when nothing holds it (under g_loadLock): a load
// that came after the last hold went keeps it.
void EndUnheldLocked()
{
    if (g_holds != 0 || g_os == nullptr) return;
    g_os->Release();
    g_os = nullptr;
    OsSrv_SYS_Disconnect();
}

void NTAPI EndUnheld(PVOID)
{
    LockLoads();
    InterlockedExchange(&g_endQueued, 0);
    EndUnheldLocked();
    UnlockLoads();
}

// The class factory of the hardware manager; the OS services name the
// hardware object (the audio device) when they ask for it.
class CFactory : public ITvClassFactory, public CRefCounted {
public:
    explicit CFactory(ITvUnknown* owner, bool features) : m_owner(owner), m_features(features) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(
            iid == IID_ITvUnknown || iid == IID_ITvClassFactory ? static_cast<ITvClassFactory*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID iid, void** out) override
    {
        if (out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        if (outer != nullptr) return E_NOINTERFACE;  // not aggregatable
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
        // Both need the card's device: the manager for its I/O base and
        // DMA, the feature content for how the card is built.
        ITvDevice* device = nullptr;
        if (m_owner == nullptr || m_owner->QueryInterface(IID_ITvDevice, reinterpret_cast<void**>(&device)) < 0 ||
            device == nullptr)
            return E_INVALIDARG;
        ULONG base = device->GetBaseIOAddr();
        // The device holds the manager; the manager only points back.
        device->Release();
        if (base == 0xFFFFFFFF || base > 0xFFFF - 0x40) return E_FAIL;
        if (READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + TVC_REG_ID))) != TVC_ID) return E_FAIL;
        if (m_features) {
            // Read when the audio device starts, before any mixer client
            // uses the card line's select and data registers.
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + TVC_REG_MIXER)),
                             (TVC_MIX_CARD << 8) | TVC_MIX_OPTIONS);
            const ULONG options = READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + TVC_REG_MIXDATA)));
            ITvFeatureMgr* features = nullptr;
            HRESULT hr = NewHwFeatureMgr(&features, options);
            if (hr < 0) return hr;
            hr = features->QueryInterface(iid, out);
            features->Release();
            return hr;
        }
        // A manager holds the services it calls; none is made once the
        // last client is gone.
        IasOSSrv* os = HoldOsSrv();
        if (os == nullptr) return E_FAIL;
        auto* mgr = new CHwMgr(device, base, os);
        if (mgr == nullptr) {
            DropOsSrv();
            return E_OUTOFMEMORY;
        }
        HRESULT hr = mgr->QueryInterface(iid, out);
        static_cast<IhaAudioHwMgr*>(mgr)->Release();
        return hr;
    }

private:
    ITvUnknown* m_owner;
    bool m_features;  // the built-in feature manager, else the hardware manager
};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// The caller's output buffer when it holds at least size bytes, else null.
void* Output(PIRP irp, ULONG size)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (irp->UserBuffer == nullptr || stack->Parameters.DeviceIoControl.OutputBufferLength < size) return nullptr;
    return irp->UserBuffer;
}

NTSTATUS Load()
{
    if (g_clients > 0) {
        ++g_clients;
        return STATUS_SUCCESS;
    }
    // A manager may still hold the connection of earlier clients.
    if (g_os == nullptr) {
        IasOSSrv* os = nullptr;
        NTSTATUS status = OsSrv_SYS_Connect(&os, kVersion);
        if (!NT_SUCCESS(status)) return status;
        g_os = os;
    }
    InterlockedIncrement(&g_holds);
    HRESULT hr = g_os->RegisterServer(CLSID_TvHwSimCard, HwMgrGetClassObject);
    if (hr >= 0) {
        hr = g_os->RegisterServer(CLSID_CQ7xAudioHwMgr, HwMgrGetClassObject);
        if (hr < 0) g_os->UnregisterServer(CLSID_TvHwSimCard);
    }
    if (hr < 0) {
        InterlockedDecrement(&g_holds);
        EndUnheldLocked();
        return STATUS_UNSUCCESSFUL;
    }
    g_clients = 1;
    return STATUS_SUCCESS;
}

NTSTATUS Unload(ULONG* left)
{
    if (g_clients > 0 && --g_clients == 0) {
        g_os->UnregisterServer(CLSID_CQ7xAudioHwMgr);
        g_os->UnregisterServer(CLSID_TvHwSimCard);
        InterlockedDecrement(&g_holds);
        EndUnheldLocked();
    }
    if (left != nullptr) *left = ULONG(g_clients);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchInternal(PDEVICE_OBJECT, PIRP irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_SYSDRV_GET_VERSION(TVHWSIM_DEVICE_TYPE): {
        auto* version = static_cast<_INTERNAL_VERSION_INFO*>(Output(irp, sizeof(_INTERNAL_VERSION_INFO)));
        if (version == nullptr) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        *version = kVersion;
        return Complete(irp, STATUS_SUCCESS, sizeof(*version));
    }
    case IOCTL_SYSDRV_LOAD(TVHWSIM_DEVICE_TYPE):
    case IOCTL_SYSDRV_UNLOAD(TVHWSIM_DEVICE_TYPE): {
        LockLoads();
        auto* count = static_cast<ULONG*>(Output(irp, sizeof(ULONG)));
        NTSTATUS status = code == IOCTL_SYSDRV_LOAD(TVHWSIM_DEVICE_TYPE) ? Load() : Unload(count);
        if (NT_SUCCESS(status) && count != nullptr) *count = ULONG(g_clients);
        UnlockLoads();
        return Complete(irp, status, count != nullptr ? sizeof(ULONG) : 0);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

}  // namespace

IasOSSrv* HoldOsSrv()
{
    LockLoads();
    IasOSSrv* os = g_clients > 0 ? g_os : nullptr;
    if (os != nullptr) InterlockedIncrement(&g_holds);
    UnlockLoads();
    return os;
}

void DropOsSrv()
{
    if (InterlockedDecrement(&g_holds) != 0) return;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        EndUnheld(nullptr);
        return;
    }
    // The disconnect waits for its request: a worker sends it.
    if (InterlockedExchange(&g_endQueued, 1) == 0) ExQueueWorkItem(&g_endItem, DelayedWorkQueue);
}

HRESULT STDMETHODCALLTYPE HwMgrGetClassObject(REFCLSID clsid, ULONG, ULONG*, REFIID iid, ITvUnknown* owner, void** out)
{
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (clsid != CLSID_TvHwSimCard && clsid != CLSID_CQ7xAudioHwMgr) return E_FAIL;
    auto* factory = new CFactory(owner, clsid == CLSID_CQ7xAudioHwMgr);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    KeInitializeMutex(&g_loadLock, 0);
    ExInitializeWorkItem(&g_endItem, EndUnheld, nullptr);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TVHWSIM_DEVICE_NAME);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, TVHWSIM_DEVICE_TYPE, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
