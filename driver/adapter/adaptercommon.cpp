// CAdapterCommon: one card's binding of its functional device to the driver
// core's audio device, with the interrupt synchronizer that carries the
// card's interrupt. The audio device is stopped when this object goes.
#include "adapter.h"
#include "cunknown.h"
#include "pcobject.h"

namespace {

// Binds one card's functional device to an audio device that the adapter manager keeps, and undoes
// the binding when the object dies. Init must run first: it finds or adds the device, creates the
// interrupt synchronizer, hands over ports and interrupts, starts the audio device and then tries
// to store the card's name. Once Init holds the manager, its failures go through Unbind, while a
// started card is stopped by the destructor. Class lookups by QueryInterface pass through the
// audio device to the OS services.
enum : ULONG {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 12,
};

class CAdapterCommon : public IAdapterCommon, public CUnknown {
public:
    explicit CAdapterCommon(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // An aggregating outer object needs the inner object's own identity here, so IUnknown
        // answers with the non-delegating interface; the delegating one would lead back to the
        // outer object.
        if (IsEqualGUID(iid, IID_IUnknown)) {
            *out = static_cast<INonDelegatingUnknown*>(this);
        } else if (IsEqualGUID(iid, IID_IAdapterCommon)) {
            *out = static_cast<IAdapterCommon*>(this);
        } else {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    NTSTATUS STDMETHODCALLTYPE Init(IAdapterMgr* manager, IResourceList* resources, PDEVICE_OBJECT device, PIRP irp,
                                    FEATURESCALE scale) override;
    PDEVICE_OBJECT STDMETHODCALLTYPE GetDeviceObject() override { return m_device; }
    // Borrowed pointer: no reference is added for the caller. It is null before Init and after an
    // Init that failed.
    ITvAudioDevice* STDMETHODCALLTYPE GetTvDevice() override { return m_audio; }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFCLSID clsid, REFIID iid, void** out) override;

    PC_POOL_DELETING_DESTRUCTOR(CAdapterCommon)

private:
    ~CAdapterCommon();
    void Unbind();
    NTSTATUS SetDeviceProperty(ULONG property, ULONG size, const void* data);

    // Stays set when Unbind clears the other members, so the destructor can still free the
    // device's DMA adapter.
    PDEVICE_OBJECT m_device = nullptr;
    IInterruptSync* m_sync = nullptr;
    IAdapterMgr* m_manager = nullptr;
    ITvAudioDevice* m_audio = nullptr;
};
TV_I386_ASSERT(sizeof(CAdapterCommon) == 32, "the adapter-common object is 32 bytes");

NTSTATUS CAdapterCommon::Init(IAdapterMgr* manager, IResourceList* resources, PDEVICE_OBJECT device, PIRP irp,
                              FEATURESCALE scale)
{
    m_device = device;
    m_manager = manager;
    // Nothing is held yet, so this return needs no Unbind.
    if (m_manager == nullptr) return STATUS_UNSUCCESSFUL;
    m_manager->AddRef();

    ITvDevice* found = nullptr;
    // A device the manager does not return is added and then asked for a second time.
    if (FAILED(m_manager->QueryDevice(device, &found)) || found == nullptr) {
        found = nullptr;
        if (SUCCEEDED(m_manager->AddDevice(device))) m_manager->QueryDevice(device, &found);
    }
    if (found != nullptr) {
        // The adapter manager's device of an audio function is the audio device.
        if (FAILED(found->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&m_audio)))) m_audio = nullptr;
        // m_audio keeps its own reference from QueryInterface, so the reference of the lookup can
        // go at once.
        found->Release();
    }
    if (m_audio == nullptr) {
        Unbind();
        return STATUS_UNSUCCESSFUL;
    }

    // A shared line is claimed only when the card claims it.
    NTSTATUS status = PcNewInterruptSync(&m_sync, nullptr, resources, 0, InterruptSyncModeNormal);
    if (!NT_SUCCESS(status) || m_sync == nullptr) {
        Unbind();
        return status;
    }

    const ULONG ports = resources->NumberOfEntriesOfType(CmResourceTypePort);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR first = resources->FindTranslatedEntry(CmResourceTypePort, 0);
    for (ULONG i = 0; i < ports; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR port = resources->FindTranslatedEntry(CmResourceTypePort, i);
        if (port != nullptr && first != nullptr)
            m_audio->SetIOResource(i, port->u.Port.Start.LowPart, first->u.Port.Length);
    }
    const ULONG interrupts = resources->NumberOfEntriesOfType(CmResourceTypeInterrupt);
    // Ports and interrupts must reach the audio device before Start below; the one synchronizer
    // stands for each interrupt entry of the card.
    for (ULONG i = 0; i < interrupts; ++i) m_audio->SetIRQResource(i, m_sync);

    TvOsPrivateContext context = {this, device, irp, resources};
    // The context lives in this stack frame, so it is lent for the length of Start and withdrawn
    // before the result is looked at. A pointer kept longer would dangle.
    m_audio->SetOsPrivateDeviceContext(&context);
    HRESULT started = m_audio->Start(scale);
    m_audio->SetOsPrivateDeviceContext(nullptr);
    if (FAILED(started)) {
        Unbind();
        return STATUS_UNSUCCESSFUL;
    }

    const _stHardwareInfo* info = m_audio->GetHardwareInfo();
    if (info != nullptr && info->szCardDesc[0] != 0) {
        // At most 126 characters are counted, and the size adds the terminator: a three-letter
        // name gives 2 * 3 + 2 = 8 bytes, the longest one 2 * 126 + 2 = 254.
        ULONG length = 0;
        while (length < 126 && info->szCardDesc[length] != 0) ++length;
        // The status is dropped on purpose of the flow: a card whose name cannot be stored has
        // still started, and Init reports success.
        SetDeviceProperty(DevicePropertyFriendlyName, 2 * length + 2, info->szCardDesc);
    }
    return STATUS_SUCCESS;
}

// Takes back the binding of a failing Init: the synchronizer, the audio
// device and its place in the adapter manager.
void CAdapterCommon::Unbind()
{
    if (m_sync != nullptr) m_sync->Release();
    m_sync = nullptr;
    if (m_audio != nullptr) m_audio->Release();
    m_audio = nullptr;
    if (m_manager != nullptr) {
        // Needs both m_device and the manager reference, so it comes before the Release.
        m_manager->RemoveDevice(m_device);
        m_manager->Release();
    }
    m_manager = nullptr;
}

CAdapterCommon::~CAdapterCommon()
{
    if (m_sync != nullptr) m_sync->Release();
    m_sync = nullptr;
    if (m_audio != nullptr) {
        // Only this path stops the device; Unbind serves an Init whose Start failed or was not
        // reached.
        m_audio->Stop();
        m_audio->Release();
        m_audio = nullptr;
    }
    if (m_manager != nullptr) {
        m_manager->RemoveDevice(m_device);
        m_manager->Release();
        m_manager = nullptr;
    }
    // Runs after a failed Init too, because m_device outlives Unbind; it is skipped when no device
    // was ever stored.
    if (m_device != nullptr) FreeDmaAdapter(m_device);
}

NTSTATUS CAdapterCommon::QueryInterface(REFCLSID clsid, REFIID iid, void** out)
{
    *out = nullptr;
    // Three classes are passed on, and only while an audio device is bound. Each failure in this
    // method ends in the same status with a null result.
    if (m_audio == nullptr ||
        !(IsEqualGUID(clsid, CLSID_WtmsCore) || IsEqualGUID(clsid, CLSID_FXH) || IsEqualGUID(clsid, CLSID_TvSoftAc3)))
        return STATUS_INVALID_PARAMETER;
    IasOSSrv* os = nullptr;
    if (FAILED(m_audio->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os))) || os == nullptr)
        return STATUS_INVALID_PARAMETER;
    ITvUnknown* found = nullptr;
    if (SUCCEEDED(os->QueryExternalInterface(clsid, &found)) && found != nullptr) {
        // The requested interface brings its own reference for the caller; found is only the step
        // towards it and is released either way.
        if (FAILED(found->QueryInterface(iid, out))) *out = nullptr;
        found->Release();
    }
    os->Release();
    return *out != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Writes a string value of the card's enumeration key. On NT 4.0 the
// device's registry key cannot be opened, so this ends at that step.
NTSTATUS CAdapterCommon::SetDeviceProperty(ULONG property, ULONG size, const void* data)
{
    const char16_t* valueName = nullptr;
    switch (property) {
    case DevicePropertyDeviceDescription:
        valueName = u"DeviceDesc";
        break;
    case DevicePropertyManufacturer:
        valueName = u"Mfg";
        break;
    case DevicePropertyFriendlyName:
        valueName = u"FriendlyName";
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT pdo = PcDeviceExtension(m_device)->PhysicalDeviceObject;
    ULONG length = 0;
    // Asks for the size with no buffer, so a too-small status is the expected answer and any other
    // one ends the call.
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return status;
    // The extra zeroed WCHAR guarantees an end for the scan below, even if the id fills all length
    // bytes.
    auto* hardwareId = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), TV_TAG_DDK));
    if (hardwareId == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(hardwareId, length + sizeof(WCHAR));
    status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, length, hardwareId, &length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(hardwareId, TV_TAG_DDK);
        return status;
    }
    for (ULONG i = 0; hardwareId[i] != 0; ++i)
        if (hardwareId[i] == u',') {
            hardwareId[i] = 0;
            break;
        }

    HANDLE key = nullptr;
    status = IoOpenDeviceRegistryKey(pdo, 5, KEY_ALL_ACCESS, &key);
    if (NT_SUCCESS(status)) {
        // Not reached on NT 4.0; a key that opens is written directly.
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        // The size goes out unchanged as the REG_SZ length, so the caller must have counted the
        // terminator, as Init does.
        status = ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<void*>(data), size);
        ZwClose(key);
    }
    ExFreePoolWithTag(hardwareId, TV_TAG_DDK);
    return status;
}

}  // namespace

NTSTATUS NewAdapterCommon(IUnknown** out, REFIID, IUnknown* outer, POOL_TYPE pool)
{
    return NewCardObject<CAdapterCommon, IAdapterCommon>(out, outer, pool);
}
