// What the ports share: their device object, power state and the IPort
// methods that only pass the device object on.
#pragma once

#include "iport.h"
#include "pcdriver.h"
#include "pcobject.h"

// A port's power state follows D0 <-> D1..D3 moves only; the miniport hears
// of every request.
void PcPortPowerChange(DEVICE_POWER_STATE* current, POWER_STATE requested, IUnknown* miniport);
// Asks a group for service at its next DPC, if there is a group.
void PcPortNotify(IServiceGroup* group);
// What the wave ports' streams share. The stream's data format for a
// client's wave format: the header, then the format and as many of its
// extra bytes as the room holds; FormatSize counts what was filled.
void PcFillStreamFormat(KSDATAFORMAT_WAVEFORMATEX_ROOM* room, const WAVEFORMATEX* format);
// A translator state change of a wave stream: the state asked for (RUN2 is
// RUN; RESET stops too) and the miniport states it passes through.
struct PcStatePlan {
    ULONG To;
    const KSSTATE* Steps;
    ULONG Count;
    bool Unchanged;  // already there: nothing to do
    bool Stopping;   // STOP or RESET
};
// STATUS_INVALID_PARAMETER for a state that is none of these.
NTSTATUS PcPlanStreamState(ULONG from, ULONG to, PcStatePlan* plan);
// A position record answered in bytes, or in samples if asked for them.
NTSTATUS PcAnswerPosition(PVOID value, ULONG size, ULONGLONG bytes, const WAVEFORMATEX* format);
// Releases *p and clears it.
template <typename I>
void PcReleaseAndClear(I*& p)
{
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// The IPort methods and power handling every port shares. IPrimary is the
// port's primary interface, IMini the miniport interface it holds.
template <typename IPrimary, typename IMini>
class CPortImpl : public IPrimary, public IPowerNotify, public CUnknown {
public:
    explicit CPortImpl(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()

    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG property, ULONG length, PVOID buffer,
                                                 PULONG resultLength) override
    {
        return PcGetDeviceProperty(DeviceObject, static_cast<DEVICE_REGISTRY_PROPERTY>(property), length, buffer,
                                   resultLength);
    }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(IRegistryKey** key, IUnknown* outer, ULONG keyType, ACCESS_MASK access,
                                              POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition) override
    {
        return PcNewRegistryKey(key, outer, keyType, access, DeviceObject, static_cast<IPort*>(this), attributes,
                                options, disposition);
    }
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override
    {
        PcPortPowerChange(&PowerState, state, Miniport);
    }

protected:
    ~CPortImpl() { PcReleaseAndClear(Miniport); }

    // The first steps of every port's Init: the device, D0 and the miniport's
    // interface; STATUS_UNSUCCESSFUL without a miniport.
    NTSTATUS BeginInit(PDEVICE_OBJECT deviceObject, IUnknown* unknownMiniport, REFIID miniportIid)
    {
        DeviceObject = deviceObject;
        PowerState = PowerDeviceD0;
        if (unknownMiniport == nullptr) return STATUS_UNSUCCESSFUL;
        return unknownMiniport->QueryInterface(miniportIid, reinterpret_cast<void**>(&Miniport));
    }
    // The query rule of the ports: the primary face for IID_IUnknown,
    // IID_IPort and primaryIid, the extension face (if any) for IID_IPortExt
    // and extIid, and IPowerNotify.
    NTSTATUS AnswerPortQuery(REFIID iid, void** out, REFIID primaryIid, IUnknown* ext, const GUID* extIid)
    {
        if (ext != nullptr && (IsEqualGUID(iid, IID_IPortExt) || IsEqualGUID(iid, *extIid)))
            return PcAnswerQuery(ext, true, out);
        if (IsEqualGUID(iid, IID_IPowerNotify)) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
        return PcAnswerQuery(
            static_cast<IPrimary*>(this),
            IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, primaryIid), out);
    }

    PDEVICE_OBJECT DeviceObject = nullptr;
    IMini* Miniport = nullptr;
    DEVICE_POWER_STATE PowerState = PowerDeviceUnspecified;
};

// A port with the translator's extension face IExt (IPortExt or one that
// extends it) over a miniport that describes its filter.
template <typename IPrimary, typename IExt, typename IMini>
class CPortWithExt : public CPortImpl<IPrimary, IMini>, public IExt {
public:
    explicit CPortWithExt(IUnknown* outer) : CPortImpl<IPrimary, IMini>(outer) {}

    // The extension face's IUnknown methods delegate like the others.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return this->m_pUnknownOuter->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->m_pUnknownOuter->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->m_pUnknownOuter->Release(); }

    NTSTATUS STDMETHODCALLTYPE ReleaseChildren() override
    {
        PcReleaseAndClear(this->Miniport);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetDescriptor(const PCFILTER_DESCRIPTOR** descriptor) override
    {
        *descriptor = FilterDescriptor;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Service() override { return STATUS_SUCCESS; }

protected:
    ~CPortWithExt() = default;
    NTSTATUS AnswerPortQuery(REFIID iid, void** out, REFIID primaryIid, const GUID& extIid)
    {
        return CPortImpl<IPrimary, IMini>::AnswerPortQuery(iid, out, primaryIid, static_cast<IExt*>(this), &extIid);
    }

    const PCFILTER_DESCRIPTOR* FilterDescriptor = nullptr;
};

// The creation routine of a port: no outer object, one reference.
template <typename T>
NTSTATUS PcCreatePort(IPort** out)
{
    T* port = PcNewObject<T>(NonPagedPool, nullptr);
    if (port == nullptr) {
        *out = nullptr;
        return STATUS_NO_MEMORY;
    }
    port->NonDelegatingAddRef();
    *out = port;
    return STATUS_SUCCESS;
}
