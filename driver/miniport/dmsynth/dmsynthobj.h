// The DirectMusic synthesizer miniport's objects, private to its library.
//
// The rules that matter: kernel events reach the card's MIDI-out client in
// the order they were put, through one work item per stream that runs at
// most once at a time; a DLS download is handed to the bank manager only
// when its whole length lies in the caller's buffer, and the caller knows
// it only by an id of this stream's table of live downloads.
#pragma once

#include "iadaptercommon.h"
#include "iha.h"
#include "iminiport.h"
#include "iwtmdevreg.h"
#include "minidmsynth.h"
#include "pcobject.h"

class CMiniportDmSynthQ7X;

// The filter: a DirectMusic render pin from the device's capabilities, its
// bridge, one synthesizer node carrying the property handlers.
class CDmSynthFilterDescriptor {
public:
    ~CDmSynthFilterDescriptor();
    NTSTATUS Initialize(IhaMidiOutDevice* device);
    const PCFILTER_DESCRIPTOR* Filter() const { return &m_filter; }

private:
    PCPIN_DESCRIPTOR m_pins[2] = {};
    PCFILTER_DESCRIPTOR m_filter = {};
    IhaMidiOutDevice* m_device = nullptr;
};

// One live download: the bank manager's handle, whether it is an
// instrument, and the id the caller knows it by.
struct CSynthDownloadListItem {
    CSynthDownloadListItem* Next;
    CSynthDownloadListItem* Previous;
    ULONG Handle;
    ULONG Instrument;
    ULONG Id;
};

// A stream's downloads of one kind, under their own mutex (PASSIVE_LEVEL).
class CSynthDownloadList {
public:
    CSynthDownloadList() { KeInitializeMutex(&m_mutex, 0); }
    static CSynthDownloadListItem* NewItem();
    void Lock() { KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr); }
    void Unlock() { KeReleaseMutex(&m_mutex, FALSE); }
    // The caller holds the lock.
    void Put(CSynthDownloadListItem* item);
    CSynthDownloadListItem* Find(ULONG id) const;
    void Remove(CSynthDownloadListItem* item);
    CSynthDownloadListItem* First() const { return m_first; }

private:
    CSynthDownloadListItem* m_first = nullptr;
    CSynthDownloadListItem* m_last = nullptr;
    ULONG m_count = 0;
    KMUTEX m_mutex;
};

class CMiniportDmSynthStreamQ7X : public IMXF, public CUnknown {
public:
    explicit CMiniportDmSynthStreamQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CMiniportDmSynthStreamQ7X)

    NTSTATUS Init(CMiniportDmSynthQ7X* miniport, IAllocatorMXF* allocator, IMasterClock* clock);

    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT chain) override;
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(IMXF*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(IMXF*) override { return STATUS_SUCCESS; }

    // The property handlers' view of the stream.
    NTSTATUS SynthRequest(PPCPROPERTY_REQUEST r);
    NTSTATUS EffectsRequest(PPCPROPERTY_REQUEST r);
    NTSTATUS HandleDlsDownload(PPCPROPERTY_REQUEST r);
    NTSTATUS HandleDlsUnload(PPCPROPERTY_REQUEST r);

private:
    ~CMiniportDmSynthStreamQ7X();
    static VOID NTAPI PutMessageWorker(PVOID context);
    // Appends a chain to the pending one; the caller holds the spin lock.
    void AppendLocked(PDMUS_KERNEL_EVENT chain);
    void HwAdjustVolume();
    void AdjustPortParams(const SYNTH_PORTPARAMS* requested, SYNTH_PORTPARAMS* granted) const;
    NTSTATUS DirectMusicDownload(const BYTE* data, ULONG length, bool instrument, ULONG* handle);
    NTSTATUS AddDownload(ULONG handle, bool instrument, ULONG* id);
    void UnloadAll(CSynthDownloadList& list);

    CMiniportDmSynthQ7X* m_miniport = nullptr;
    IAllocatorMXF* m_allocator = nullptr;
    IMasterClock* m_clock = nullptr;
    KSSTATE m_state = KSSTATE_STOP;
    SYNTH_PORTPARAMS m_portParams = {};
    LONG m_volume = 0;  // 1/100 dB
    LONG m_boost = 0;
    ULONG m_priorities[16] = {};
    ULONG m_channelGroups = 0;
    PDMUS_KERNEL_EVENT m_pending = nullptr;
    KSPIN_LOCK m_pendingLock = 0;
    // 1 while the work item is queued or running; read and written under
    // the spin lock, so that one run at a time hands events on, in order.
    ULONG m_workScheduled = 0;
    WORK_QUEUE_ITEM m_workItem = {};
    KMUTEX m_mutex;
    // Signalled while no work item is queued or running.
    KEVENT m_workIdle;
    IasWTPresetSampleMgmt* m_management = nullptr;
    ULONG m_space = 0;
    IhaMidiOutClient* m_client = nullptr;
    CSynthDownloadList m_instruments;
    CSynthDownloadList m_waves;
    ULONG m_nextId = 0;  // of the downloads; under the lists' locks
    ULONG m_effects = 0;
};

class CMiniportDmSynthQ7X : public IMiniportDMus, public IPowerNotify, public CUnknown {
public:
    explicit CMiniportDmSynthQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CMiniportDmSynthQ7X)

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** description) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* unknownAdapter, IResourceList* resources, IPortDMus* port,
                                    IServiceGroup** serviceGroup) override;
    void STDMETHODCALLTYPE Service() override {}
    NTSTATUS STDMETHODCALLTYPE NewStream(IMXF** stream, IUnknown* outer, POOL_TYPE poolType, ULONG pin,
                                         DMUS_STREAM_TYPE type, KSDATAFORMAT* format, IServiceGroup** serviceGroup,
                                         IAllocatorMXF* allocator, IMasterClock* clock, ULONGLONG* preroll) override;
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override;

    IhaMidiOutDevice* Device() const { return m_device; }
    IasWTPresetSampleMgmt* Management() const { return m_management; }
    ULONG Space() const { return m_space; }
    const GUID& SynthGuid() const { return m_synthGuid; }
    const WCHAR* Description() const { return m_deviceDescription; }

private:
    ~CMiniportDmSynthQ7X();
    NTSTATUS InitSteps(IDeviceInstaller* installer, IResourceList* resources);
    NTSTATUS RegisterWithBankManager();
    void ReleaseAll();

    IAdapterCommon* m_adapter = nullptr;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    IPortDMus* m_port = nullptr;
    ULONG m_portBase = 0;
    IServiceGroup* m_serviceGroup = nullptr;
    DEVICE_POWER_STATE m_powerState = PowerDeviceUnspecified;
    GUID m_synthGuid = {};
    WCHAR m_deviceDescription[128] = {};
    WCHAR m_engineDescription[128] = {};
    IhaMidiOutDevice* m_device = nullptr;
    IhaMidiOutDeviceWTExtensions* m_extension = nullptr;
    CDmSynthFilterDescriptor m_descriptor;
    IosWTManDeviceRegister* m_register = nullptr;
    IasWTPresetSampleMgmt* m_management = nullptr;
    ULONG m_space = 0;
    // Whether the hardware abstraction holds m_management.
    bool m_managementHandedOver = false;
};

// Answers a get with value (size bytes); STATUS_BUFFER_TOO_SMALL with the
// size needed when the caller's value is smaller.
NTSTATUS DmAnswerValue(PPCPROPERTY_REQUEST r, const void* value, ULONG size);

// The property handlers of the synthesizer node.
struct CDmSynthPropertyHandlers {
    static NTSTATUS PropertyHandler_Support(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandler_Effects(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandler_Synth(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandler_Synth_Dls(PPCPROPERTY_REQUEST request);
};
