// The adapter's entry routine and unload routine: the driver's connections
// to the OS services, the driver core, the installers' class servers, the
// port-class library, the feature scale and the AC-3 control object.
#include "ac3api.h"
#include "adapter.h"
#include "drivercore.h"
#include "iassettings.h"
#include "notifysink.h"

// Brings the driver up and down around a set of shared globals. The entry routine connects to the
// OS services first, because the system facet, the core and the class servers need them, and hands
// AddDevice to the port-class library last. Only when that has succeeded do the four connections
// move from locals into the globals; a failure releases them in place. DriverUnload takes the same
// pieces down again, and the wrappers at the end work only while g_System is set.
IasOSSrv* g_OsSrv;
// Also null in a started driver whose OS services have no system facet, which is why the wrappers
// below test it.
IasSystem* g_System;
IAdapterMgr* g_AdapterMgr;
IasDispatch* g_Dispatch;
FEATURESCALE g_FeatureScale;
// The unload routine the driver object held before DriverUnload took its place.
PDRIVER_UNLOAD g_PreviousUnload;
// Written during the connection itself and not at the end of a good start, so the failure path has
// to release it too.
IPowerMonitor* PowerMonitor;

namespace {

// Presented to both the OS services and the proxy when connecting.
constexpr _INTERNAL_VERSION_INFO kVersion = {4, 0, 0};

// Takes the pointer by reference so that the caller's own variable becomes null; a second call
// then does nothing.
template <typename T>
void ReleaseAndClear(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

// The first 20 characters of a version text (longer texts are read whole
// and compared in their first 20 characters only).
bool ReadVersionText(IasSettings* settings, void* key, const char16_t* name, WCHAR (&text)[21])
{
    IASSET_TYPE type = IASSET_SZ;
    WCHAR value[128] = {};
    // Holds back the last WCHAR of the zeroed buffer: 254 of 256 bytes are offered, so the text
    // stays terminated however long the value is.
    ULONG size = sizeof value - sizeof(WCHAR);
    TVCHAR valueName[32];
    ULONG i = 0;
    for (; name[i] != 0 && i + 1 < 32; ++i) valueName[i] = TVCHAR(name[i]);
    valueName[i] = 0;
    const bool ok = SUCCEEDED(settings->QueryValue(key, valueName, &type, value, &size));
    // Copied even when the query failed, so callers must go by the result and not by the text.
    for (ULONG c = 0; c < 20; ++c) text[c] = value[c];
    text[20] = 0;
    return ok;
}

bool OpenControlKey(IasSettings* settings, const char16_t* path, void** key)
{
    TVCHAR name[64];
    ULONG i = 0;
    // Copies at most 63 characters, which leaves room for the terminator.
    for (; path[i] != 0 && i + 1 < 64; ++i) name[i] = TVCHAR(path[i]);
    name[i] = 0;
    *key = nullptr;
    return SUCCEEDED(settings->OpenKey(IASSET_ROOT_CONTROL, name, key));
}

// Creates and publishes the AC-3 control object; any failure leaves it
// unpublished.
void PublishAc3Api(IasOSSrv* os, IAdapterMgr* manager)
{
    ITvUnknown* created = nullptr;
    if (!NT_SUCCESS(NewAc3ApiDispatcher(&created, IID_IAc3Api, nullptr, NonPagedPool)) || created == nullptr) return;
    IAc3Api* api = nullptr;
    if (SUCCEEDED(created->QueryInterface(IID_IAc3Api, reinterpret_cast<void**>(&api)))) {
        // Registered only after Init has succeeded, so a lookup cannot reach an object that is not
        // set up.
        if (SUCCEEDED(api->Init(os, manager)))
            os->RegisterExternalInterface(IID_IAc3Api, reinterpret_cast<ITvUnknown*>(api));
        api->Release();
    }
    created->Release();
}

}  // namespace

FEATURESCALE ChooseFeatureScale(IasOSSrv* os)
{
    IasSettings* settings = nullptr;
    if (FAILED(os->QueryInterface(IID_IasSettings, reinterpret_cast<void**>(&settings))) || settings == nullptr)
        return FEATURESCALE_SAFE;
    FEATURESCALE scale = FEATURESCALE_BASIC;
    void* key = nullptr;
    // The presence of this key alone decides: it wins over the version key, whose values are then
    // not read.
    if (OpenControlKey(settings, u"OrvoQ7x\\Basic", &key)) {
        settings->CloseKey(key);
    } else if (OpenControlKey(settings, u"OrvoQ7x\\DriverVersion", &key)) {
        WCHAR package[21], inf[21];
        const bool packageRead = ReadVersionText(settings, key, u"DriverPackageVersion", package);
        const bool infRead = ReadVersionText(settings, key, u"DriverInfVersion", inf);
        settings->CloseKey(key);
        bool agree = true;
        // Compares up to the common end. "4.0" and "4.0.1" differ at index 3, where the first one
        // ends, so they disagree; texts that differ only after 20 characters agree.
        for (ULONG c = 0; c < 20 && agree; ++c) {
            if (package[c] != inf[c]) agree = false;
            if (package[c] == 0) break;
        }
        // A missing second version counts as agreement, while a missing package version keeps the
        // basic scale.
        if (packageRead && (!infRead || agree)) scale = FEATURESCALE_TYPICAL;
    }
    settings->Release();
    return scale;
}

NTSTATUS AdapterDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    g_OsSrv = nullptr;
    g_System = nullptr;
    g_AdapterMgr = nullptr;
    g_Dispatch = nullptr;
    g_FeatureScale = FEATURESCALE_SAFE;
    g_PreviousUnload = nullptr;
    PowerMonitor = nullptr;
    PoolAllocator = nullptr;

    IasOSSrv* os = nullptr;
    IasSystem* system = nullptr;
    IAdapterMgr* manager = nullptr;
    IasDispatch* dispatch = nullptr;
    bool serversRegistered = false;
    bool coreStarted = false;

    NTSTATUS status = OsSrv_SYS_Connect(&os, kVersion);
    if (NT_SUCCESS(status)) {
        if (SUCCEEDED(os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system))) && system != nullptr) {
            // Both facets are optional: the results are not tested and the start goes on without
            // them.
            system->QueryInterface(IID_INonPagedPoolAllocator, reinterpret_cast<void**>(&PoolAllocator));
            system->QueryInterface(IID_IPowerMonitor, reinterpret_cast<void**>(&PowerMonitor));
        }
        _stDriverCoreInit init = {os, TV_HIGHDPC_ISR};
        // Kept apart from the queries that follow, because a core that started must be shut down
        // even if one of its interfaces is missing.
        coreStarted = SUCCEEDED(InitDriverCore(&init));
        bool core = coreStarted && SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) &&
                    SUCCEEDED(os->QueryInterface(IID_IasDispatch, reinterpret_cast<void**>(&dispatch)));
        status = core ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;

        // Registered even when the core did not start, which is why the failure path goes by
        // serversRegistered.
        os->RegisterServer(CLSID_PortDevice, GetDeviceInstallerClassFactoryObject);
        os->RegisterServer(CLSID_MiniportDevice, GetDeviceInstallerClassFactoryObject);
        serversRegistered = true;
        if (NT_SUCCESS(status)) status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    }

    if (!NT_SUCCESS(status)) {
        if (serversRegistered) {
            os->UnregisterServer(CLSID_PortDevice);
            os->UnregisterServer(CLSID_MiniportDevice);
        }
        // The core's interfaces are released before the core exits, the OS services after it, and
        // the disconnect from them comes last.
        ReleaseAndClear(dispatch);
        ReleaseAndClear(manager);
        // The core's class servers and objects point into this image: they
        // go with the failed start, as they go at unload.
        if (coreStarted) ExitDriverCore();
        ReleaseAndClear(system);
        ReleaseAndClear(os);
        ReleaseAndClear(PowerMonitor);
        ReleaseAndClear(PoolAllocator);
        Proxy_SYS_Disconnect();
        OsSrv_SYS_Disconnect();
        return status;
    }

    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = irp_mj_shutdown;
    // Read after PcInitializeAdapterDriver, so an unload routine installed by that call is the one
    // kept and chained.
    g_PreviousUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    g_OsSrv = os;
    g_System = system;
    g_AdapterMgr = manager;
    g_Dispatch = dispatch;

    g_FeatureScale = ChooseFeatureScale(os);
    // The safe and basic scales run without the AC-3 control object and without the proxy
    // connection.
    if (g_FeatureScale == FEATURESCALE_TYPICAL) {
        PublishAc3Api(os, manager);
        Proxy_SYS_Connect(kVersion);
    }
    InitDriverCallbacks(os);
    return status;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
    // The chained routine runs while the driver's own connections are still in place.
    if (g_PreviousUnload != nullptr) g_PreviousUnload(DriverObject);
    ExitDriverCallbacks();
    ReleaseAndClear(g_Dispatch);
    ReleaseAndClear(g_AdapterMgr);
    if (g_OsSrv != nullptr) {
        // Called at any scale, although only the typical one publishes the object.
        g_OsSrv->UnregisterExternalInterface(IID_IAc3Api);
        Proxy_SYS_Disconnect();
        g_OsSrv->UnregisterServer(CLSID_PortDevice);
        g_OsSrv->UnregisterServer(CLSID_MiniportDevice);
    }
    // Keeps the order of a failed start: after the core's interfaces are released, before the OS
    // services are.
    ExitDriverCore();
    ReleaseAndClear(g_System);
    ReleaseAndClear(g_OsSrv);
    ReleaseAndClear(PowerMonitor);
    ReleaseAndClear(PoolAllocator);
    OsSrv_SYS_Disconnect();
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    // The port-class library calls StartDevice back once the card has its resources; 16 bounds the
    // subdevices a card can register.
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 16, 380);
}

// ---- Wrappers for the wave miniports ----------------------------------------------------

PVOID LockedHeapAllocate(ULONG Size) { return g_System != nullptr ? g_System->LockedHeapAllocate(Size) : nullptr; }

NTSTATUS LockedHeapFree(PVOID Block)
{
    if (g_System == nullptr) return STATUS_UNSUCCESSFUL;
    // The system layer reports success as zero, so the result is translated into an NTSTATUS.
    return g_System->LockedHeapFree(Block) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// E_FAIL has its top bit set, so NT_SUCCESS rejects it like a native error status.
NTSTATUS GetFPUBufferSize(PULONG Size) { return g_System != nullptr ? g_System->GetFPUBufSize(Size) : E_FAIL; }
NTSTATUS SaveFloatingPointState(PVOID Buffer) { return g_System != nullptr ? g_System->SaveFPU(Buffer) : E_FAIL; }
NTSTATUS RestoreFloatingPointState(PVOID Buffer) { return g_System != nullptr ? g_System->RestoreFPU(Buffer) : E_FAIL; }
