// The audio driver's own entry layer: the driver-wide connections its entry
// routine makes, the routines the port-class library and the plug-and-play
// emulation call for each card, and the objects of one card (adapter-common
// object, power manager, audio device, device installers, AC-3 control).
// Private to the adapter library and its tests.
#pragma once

#include "cunknown.h"
#include "drvlinks.h"
#include "iadaptercommon.h"
#include "idrivercore.h"
#include "idrvproxy.h"
#include "ipoolallocator.h"
#include "ipowermonitor.h"
#include "pcdriver.h"
#include "tvfeatures.h"

class IhwReg;

// ---- Driver globals (one set per loaded driver) ---------------------------------

extern IasOSSrv* g_OsSrv;
extern IasSystem* g_System;
extern IAdapterMgr* g_AdapterMgr;
extern IasDispatch* g_Dispatch;
extern FEATURESCALE g_FeatureScale;
extern PDRIVER_UNLOAD g_PreviousUnload;
extern IPowerMonitor* PowerMonitor;

// The adapter's entry routine (the body behind the name DriverEntry, which
// the plug-and-play emulation's entry point calls first).
NTSTATUS AdapterDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, IResourceList* ResourceList);
NTSTATUS AllocateDmaAdapter(PDEVICE_OBJECT DeviceObject);
NTSTATUS FreeDmaAdapter(PDEVICE_OBJECT DeviceObject);
// Eight identical sublists of the parent's port, DMA and interrupt entries.
NTSTATUS AssignResources(IResourceList* Parent, IResourceList* Lists[8]);
NTSTATUS NTAPI irp_mj_shutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Thin wrappers over the system layer for the wave miniports.
PVOID LockedHeapAllocate(ULONG Size);
NTSTATUS LockedHeapFree(PVOID Block);
NTSTATUS GetFPUBufferSize(PULONG Size);
NTSTATUS SaveFloatingPointState(PVOID Buffer);
NTSTATUS RestoreFloatingPointState(PVOID Buffer);

// The feature scale the registry asks for (0 without the settings facet).
FEATURESCALE ChooseFeatureScale(IasOSSrv* os);

// ---- Adapter-common object ---------------------------------------------------------

// What the adapter-common object hands the audio device while it starts:
// the installers read it to initialize ports and register subdevices.
struct TvOsPrivateContext {
    IAdapterCommon* AdapterCommon;
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    IResourceList* ResourceList;
};
TV_I386_ASSERT(sizeof(TvOsPrivateContext) == 16, "the OS-private context is 16 bytes");

// IAdapterPowerManager with the creation slot the start routine calls.
class IAdapterPowerManagerInit : public IAdapterPowerManager {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(IUnknown* adapterCommon, IResourceList* resources,
                                            PDEVICE_OBJECT device) = 0;  // 6
};

NTSTATUS NewAdapterCommon(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);

// The creation of the adapter's per-card objects: zero-filled from the
// given pool with tag 'PcCr', the first reference taken; the interface id
// is not consulted.
template <typename T, typename I>
NTSTATUS NewCardObject(IUnknown** out, IUnknown* outer, POOL_TYPE pool)
{
    void* block = ExAllocatePoolWithTag(pool, sizeof(T), TV_TAG_CREATE);
    if (block == nullptr) {
        *out = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, sizeof(T));
    T* object = new (block) T(outer);
    object->NonDelegatingAddRef();
    *out = static_cast<I*>(object);
    return STATUS_SUCCESS;
}
NTSTATUS NewAdapterPowerManager(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);

// ---- Device objects the driver core creates -----------------------------------------

// High-DPC modes of the audio device.
#define TV_HIGHDPC_NONE 0
#define TV_HIGHDPC_ISR 1
#define TV_HIGHDPC_DPC 2

// ---- Device installers ---------------------------------------------------------------

HRESULT STDMETHODCALLTYPE GetDeviceInstallerClassFactoryObject(REFCLSID clsid, ULONG context, ULONG* reserved,
                                                               REFIID iid, ITvUnknown* outer, void** out);

// Port classes of miniports that have no port class of their own.
TV_DEFINE_GUID(CLSID_MiniportDriverUart, 0xB4C90AE1, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(CLSID_MiniportDriverDMusUART, 0xD3F0CE1C, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16,
               0xC1);
// The miniport interface every miniport answers (published value).
TV_DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// Input pins of a topology filter that a synthesizer feeds.
TV_DEFINE_GUID(KSNODETYPE_SYNTHESIZER_PIN, 0xDFF220F3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// The miniports' creation routines (out miniport, class id, outer, pool).
// Those whose miniport library is not part of the driver answer
// STATUS_NOT_IMPLEMENTED; a miniport library binds its own by defining the
// routine (the placeholders are weak).
typedef NTSTATUS (*PFNCREATEMINIPORT)(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);
NTSTATUS CreateMiniportTopologyQ7X(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);
NTSTATUS CreateMiniportWaveCyclicQ7X(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);
NTSTATUS CreateMiniportWavePciQ7X(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);
NTSTATUS CreateMiniportMidiSynthQ7X(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);
NTSTATUS CreateMiniportMidiUartQ7X(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);
NTSTATUS CreateMiniportDmSynthQ7X(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);
NTSTATUS CreateMiniportDmUartQ7X(IUnknown** miniport, REFCLSID classId, IUnknown* outer, POOL_TYPE pool);

// What the installers of one card did, for the machine's account: each port
// installer's subdevice name, port class and commit status.
struct TvSubdeviceAccount {
    WCHAR Name[TV_RENDERER_NAME_CHARS];
    GUID PortClass;
    ULONG Status;  // 0 none, 1 created, 2 started, 3 disabled, 4 creation failed, 5 start failed
    NTSTATUS Why;  // the failing step's status (STATUS_NOT_IMPLEMENTED: no miniport yet)
};
// Fills up to `capacity` records for the audio device's port installers;
// the number there are.
ULONG TvAccountSubdevices(ITvAudioDevice* device, TvSubdeviceAccount* records, ULONG capacity);

// ---- AC-3 control object ----------------------------------------------------------------

NTSTATUS NewAc3ApiDispatcher(ITvUnknown** out, REFIID iid, ITvUnknown* outer, POOL_TYPE pool);
