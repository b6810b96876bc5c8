// The DirectMusic external MIDI miniport's objects, private to its library.
//
// The rule that matters: a render stream never loses an event. What the
// client does not take (in part or at all) stays first in the queue and is
// retried by a 1 ms timer; only a stop hands unwritten events back to the
// allocator. Queue and times are guarded by spin locks taken in their
// at-DPC-level forms: every caller runs at DISPATCH_LEVEL.
#pragma once

#include "dmusks.h"
#include "iha.h"
#include "iminiport.h"
#include "minidmuart.h"

class CMiniportDmUartQ7X;

class CMiniportDmUartStreamQ7X : public IMXF, public CUnknown {
public:
    explicit CMiniportDmUartStreamQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CMiniportDmUartStreamQ7X)

    NTSTATUS Init(CMiniportDmUartQ7X* miniport, DMUS_STREAM_TYPE type, IAllocatorMXF* allocator, IMasterClock* clock);

    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT chain) override;
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(IMXF* sink) override;
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(IMXF* sink) override;

    // The requested parameters as this port can have them.
    void GetPortParams(const SYNTH_PORTPARAMS* requested, SYNTH_PORTPARAMS* granted) const;
    IMasterClock* Clock() const { return m_clock; }

private:
    ~CMiniportDmUartStreamQ7X();
    void ConsumeEvents();
    NTSTATUS SourceEvtsToPort();
    REFERENCE_TIME SnapTimeStamp();
    void ReturnQueue();
    static VOID NTAPI TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    static void STDMETHODCALLTYPE CaptureCallback(IhaMidiInRawClient* client, PVOID arrived);

    CMiniportDmUartQ7X* m_miniport = nullptr;
    IAllocatorMXF* m_allocator = nullptr;
    IMXF* m_sink = nullptr;
    IMasterClock* m_clock = nullptr;
    KSSTATE m_state = KSSTATE_STOP;
    BOOLEAN m_capture = FALSE;
    REFERENCE_TIME m_pendingTime = 0;
    REFERENCE_TIME m_snappedTime = 0;
    IhaMidiOutClient* m_out = nullptr;
    IhaMidiInRawClient* m_in = nullptr;
    PDMUS_KERNEL_EVENT m_queue = nullptr;
    LONG m_offset = 0;
    KSPIN_LOCK m_queueLock = 0;
    KSPIN_LOCK m_timeLock = 0;
    KDPC m_dpc = {};
    KTIMER m_timer = {};
    BOOLEAN m_timerPending = FALSE;
};

class CMiniportDmUartQ7X : public IMiniportDMus, public IPowerNotify, public CUnknown {
public:
    explicit CMiniportDmUartQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CMiniportDmUartQ7X)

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

    IhaMidiOutDevice* OutDevice() const { return m_out; }
    IhaMidiInDevice* InDevice() const { return m_in; }
    const WCHAR* Description() const { return m_description; }
    void NotifyPort();

private:
    ~CMiniportDmUartQ7X();
    NTSTATUS InitSteps(IDeviceInstaller* installer, IResourceList* resources);
    NTSTATUS BuildDescriptor();
    void ReleaseAll();

    IAdapterCommon* m_adapter = nullptr;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    IPortDMus* m_port = nullptr;
    IServiceGroup* m_serviceGroup = nullptr;
    DEVICE_POWER_STATE m_powerState = PowerDeviceUnspecified;
    WCHAR m_description[128] = {};
    IhaMidiOutDevice* m_out = nullptr;
    IhaMidiInDevice* m_in = nullptr;
    PCPIN_DESCRIPTOR m_pins[5] = {};
    PCFILTER_DESCRIPTOR m_filter = {};
};

// The synthesizer property handlers of the filter's two nodes.
struct CDmUartPropertyHandlers {
    static NTSTATUS PropertyHandler_Synth(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandler_Synth_Dls(PPCPROPERTY_REQUEST request);
    static NTSTATUS BasicSupportHandler_Synth(PPCPROPERTY_REQUEST request);
};
