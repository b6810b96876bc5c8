// CAdapterPowerManager: the card's answer to the port-class library's power
// requests, passed to the audio device, which tells its components and the
// hardware abstraction.
#include "adapter.h"
#include "cunknown.h"
#include "iha.h"
#include "pcobject.h"

namespace {

// The head of the system's device-capabilities record up to the device
// state of each system state (Working .. Shutdown at indexes 1 to 6).
struct DeviceCapabilitiesHead {
    USHORT Size;
    USHORT Version;
    ULONG Flags;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[7];
};
// Two USHORTs and three ULONGs give 2 + 2 + 4 + 4 + 4 = 16 bytes. QueryDeviceCapabilities writes
// through this layout into the caller's record, so a shifted offset would overwrite other fields.
TV_I386_ASSERT(offsetof(DeviceCapabilitiesHead, DeviceState) == 16, "device states follow the flags");

// Holds the current device state and decides which moves reach the audio device. Init must succeed
// before the object is registered for power requests, since it finds the device and its starting
// state.
class CAdapterPowerManager : public IAdapterPowerManagerInit, public CUnknown {
public:
    explicit CAdapterPowerManager(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // IUnknown yields the non-delegating face, so that an outer object can own this one
        // without its calls being routed back to itself.
        if (IsEqualGUID(iid, IID_IUnknown)) {
            *out = static_cast<INonDelegatingUnknown*>(this);
        } else if (IsEqualGUID(iid, IID_IAdapterPowerManager) || IsEqualGUID(iid, IID_IAdapterPowerManagment)) {
            *out = static_cast<IAdapterPowerManagerInit*>(this);
        } else {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    // Acts on these moves: D0 to D1, D2 or D3; D1 to D0; D2 or D3 to D0 or D1. Any other request,
    // a repeat of the current state included, leaves the device and m_current untouched.
    void STDMETHODCALLTYPE PowerChangeState(POWER_STATE NewState) override
    {
        const LONG n = NewState.DeviceState, c = m_current;
        bool handled = false;
        if (c == PowerDeviceD0)
            handled = n >= PowerDeviceD1 && n <= PowerDeviceD3;
        else if (c == PowerDeviceD1)
            handled = n == PowerDeviceD0;
        else if (c == PowerDeviceD2 || c == PowerDeviceD3)
            handled = n == PowerDeviceD0 || n == PowerDeviceD1;
        if (!handled) return;
        if (m_audio != nullptr) m_audio->SetPowerState(n);
        // Recorded even without an audio device, so that the next request is judged from the state
        // last accepted.
        m_current = DEVICE_POWER_STATE(n);
    }

    // Answers whether a move may happen without making it. Unlike PowerChangeState it lets a
    // request for the current state through to the device, which has the last word; without a
    // device the answer is a refusal.
    NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE NewState) override
    {
        const LONG n = NewState.DeviceState, c = m_current;
        bool ask = false;
        if (c >= PowerDeviceD0 && c <= PowerDeviceD2)
            ask = n >= PowerDeviceD0 && n <= PowerDeviceD3;
        else if (c == PowerDeviceD3)
            ask = n == PowerDeviceD0 || n == PowerDeviceD1 || n == PowerDeviceD3;
        if (!ask || m_audio == nullptr) return STATUS_UNSUCCESSFUL;
        return SUCCEEDED(m_audio->TestPowerChangeOk(n)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PVOID Capabilities) override
    {
        auto* caps = static_cast<DeviceCapabilitiesHead*>(Capabilities);
        // Supported bit d (D0..D3) makes system state 1 + d and the deeper
        // ones at least that device state.
        for (ULONG d = 0; d < 4; ++d) {
            // With Supported = 9 (bits 0 and 3), d = 0 raises unspecified entries 1 to 6 to D0,
            // then d = 3 raises entries 4 to 6 to D3. Entries already deeper are kept, and
            // Supported = 0 changes nothing.
            if ((m_info.Supported & (1u << d)) == 0) continue;
            const DEVICE_POWER_STATE floor = DEVICE_POWER_STATE(PowerDeviceD0 + d);
            for (ULONG s = 1 + d; s <= 6; ++s)
                if (caps->DeviceState[s] < floor) caps->DeviceState[s] = floor;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* adapterCommon, IResourceList*, PDEVICE_OBJECT device) override
    {
        m_device = device;
        m_current = PowerDeviceD0;
        NTSTATUS status = adapterCommon->QueryInterface(IID_IAdapterCommon, reinterpret_cast<void**>(&m_common));
        if (!NT_SUCCESS(status)) {
            // The destructor releases whatever is not null, so a failed query must not leave a
            // value here.
            m_common = nullptr;
            return status;
        }
        m_audio = static_cast<ITvAudioDevice*>(m_common->GetTvDevice());  // the card's device is its audio device
        if (m_audio != nullptr) {
            // This reference is held until the destructor, as PowerChangeState calls the device at
            // any later time.
            m_audio->AddRef();
            // If the device cannot report its state, the D0 set above stands.
            if (SUCCEEDED(m_audio->GetPowerInfo(&m_info))) m_current = DEVICE_POWER_STATE(m_info.CurrentState);
        }
        return status;
    }

    DEVICE_POWER_STATE CurrentState() const { return m_current; }

    PC_POOL_DELETING_DESTRUCTOR(CAdapterPowerManager)

private:
    ~CAdapterPowerManager()
    {
        // The device was obtained from the adapter-common object, so it is let go first.
        if (m_audio != nullptr) m_audio->Release();
        if (m_common != nullptr) m_common->Release();
    }

    IAdapterCommon* m_common = nullptr;
    PDEVICE_OBJECT m_device = nullptr;
    DEVICE_POWER_STATE m_current = PowerDeviceD0;
    ITvAudioDevice* m_audio = nullptr;
    HAPOWERINFO m_info = {};
};
TV_I386_ASSERT(sizeof(CAdapterPowerManager) == 52, "the power manager is 52 bytes");

}  // namespace

// The interface id plays no part here. The new object still needs its Init call, and the caller
// owns the reference it gets.
NTSTATUS NewAdapterPowerManager(IUnknown** out, REFIID, IUnknown* outer, POOL_TYPE pool)
{
    return NewCardObject<CAdapterPowerManager, IAdapterPowerManagerInit>(out, outer, pool);
}
