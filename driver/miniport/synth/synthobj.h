// The MIDI synthesizer miniport's objects, private to its library.
//
// The rule that matters: a deferred stream never loses or reorders bytes.
// Writes are copied under the two list locks (pending, then free); one work
// item per stream hands them to the client in order, and what the client
// does not take stays first in line for the next run. Only a stop or reset
// drops unsent bytes.
#pragma once

#include "iadaptercommon.h"
#include "iha.h"
#include "iminiport.h"
#include "iport.h"
#include "iwtmdevreg.h"
#include "minisynth.h"
#include "pcobject.h"

// The stream pin's and the bridge pin's descriptors of the synthesizer
// filter, built from the device's capabilities.
class CSynthFilterDescriptor {
public:
    ~CSynthFilterDescriptor();
    NTSTATUS Initialize(IhaMidiOutDevice* device);
    const PCFILTER_DESCRIPTOR* Filter() const { return &m_filter; }

private:
    NTSTATUS InitializePin(PCPIN_DESCRIPTOR* pin, ULONG id);

    PCPIN_DESCRIPTOR m_pins[2] = {};
    PCFILTER_DESCRIPTOR m_filter = {};
    IhaMidiOutDevice* m_device = nullptr;
};

// A queued write: up to four bytes inline, else in a buffer of its own.
struct CMidiKernelEventListItem {
    CMidiKernelEventListItem* Next;
    CMidiKernelEventListItem* Previous;
    ULONG Length;
    ULONG Sent;  // bytes the client has taken
    union {
        BYTE Inline[4];
        BYTE* Buffer;
    } Data;
    BYTE* Bytes() { return Length <= sizeof(Data.Inline) ? Data.Inline : Data.Buffer; }
    void FreeBuffer();
};

// New items go in at the head; consumers take the tail, so the list runs
// first in, first out. The caller holds the list's lock.
class CMidiKernelEventList {
public:
    CMidiKernelEventList() { KeInitializeSpinLock(&m_lock); }
    ULONG Put(CMidiKernelEventListItem* item);
    ULONG Remove(CMidiKernelEventListItem* item);
    CMidiKernelEventListItem* Last() const { return m_last; }
    ULONG Count() const { return m_count; }
    void Lock() { KeAcquireSpinLock(&m_lock, &m_oldIrql); }
    void Unlock() { KeReleaseSpinLock(&m_lock, m_oldIrql); }
    // Frees every item (and their buffers); the caller holds no lock.
    void FreeAll();

private:
    CMidiKernelEventListItem* m_first = nullptr;
    CMidiKernelEventListItem* m_last = nullptr;
    ULONG m_count = 0;
    KSPIN_LOCK m_lock;
    KIRQL m_oldIrql = PASSIVE_LEVEL;
};

class CMiniportMidiSynthQ7X : public IMiniportMidi, public IPowerNotify, public CUnknown {
public:
    explicit CMiniportMidiSynthQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CMiniportMidiSynthQ7X)

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** description) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override;
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* unknownAdapter, IResourceList* resources, IPortMidi* port,
                                    IServiceGroup** serviceGroup) override;
    void STDMETHODCALLTYPE Service() override {}
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportMidiStream** stream, IUnknown* outer, POOL_TYPE poolType, ULONG pin,
                                         BOOLEAN capture, KSDATAFORMAT* format, IServiceGroup** serviceGroup) override;
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override;

    IhaMidiOutDevice* Device() const { return m_device; }

private:
    ~CMiniportMidiSynthQ7X();
    NTSTATUS InitSteps(IDeviceInstaller* installer, IResourceList* resources);
    NTSTATUS RegisterWithBankManager();
    void ReleaseAll();

    IAdapterCommon* m_adapter = nullptr;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    IPortMidi* m_port = nullptr;
    ULONG m_portBase = 0;
    DEVICE_POWER_STATE m_powerState = PowerDeviceUnspecified;
    IhaMidiOutDevice* m_device = nullptr;
    IhaMidiOutDeviceWTExtensions* m_extension = nullptr;
    CSynthFilterDescriptor m_descriptor;
    WCHAR m_deviceDescription[128] = {};
    WCHAR m_engineDescription[128] = {};
    IosWTManDeviceRegister* m_register = nullptr;
    IasWTPresetSampleMgmt* m_management = nullptr;
    ULONG m_deferred = 0;
    // Whether the hardware abstraction holds m_management.
    bool m_managementHandedOver = false;
};

class CMiniportMidiSynthStreamQ7X : public IMiniportMidiStream, public CUnknown {
public:
    explicit CMiniportMidiSynthStreamQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CMiniportMidiSynthStreamQ7X)

    NTSTATUS Init(CMiniportMidiSynthQ7X* miniport, ULONG deferred);

    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE Read(PVOID, ULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Write(PVOID data, ULONG length, PULONG written) override;

private:
    ~CMiniportMidiSynthStreamQ7X();
    NTSTATUS HwWrite(const BYTE* data, ULONG length, PULONG written);
    NTSTATUS DeferredWrite(const BYTE* data, ULONG length, PULONG written);
    NTSTATUS Reset();
    NTSTATUS HwReset();
    NTSTATUS DeferredReset();
    static VOID NTAPI ProcessDeferredMidiWork(PVOID context);
    void QueueWork();

    CMiniportMidiSynthQ7X* m_miniport = nullptr;
    KSSTATE m_state = KSSTATE_STOP;
    IhaMidiOutClient* m_client = nullptr;
    KSPIN_LOCK m_clientLock;
    ULONG m_deferred = 0;
    ULONG m_workScheduled = 0;
    ULONG m_resets = 0;  // stops and resets so far; under the list locks
    WORK_QUEUE_ITEM m_workItem;
    KMUTEX m_workMutex;
    // Signalled while no work item is queued or running.
    KEVENT m_workIdle;
    CMidiKernelEventList m_pending;
    CMidiKernelEventList m_free;
};
