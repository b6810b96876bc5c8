// CMiniportDeviceInstaller: creates the miniport of its table row at the
// first commit, keeps the features the miniport asks for, and gives the
// miniport up to its port at the final commit.
#include "installers.h"

namespace {

struct MiniportFeature {
    const GUID* Id;
    ULONG Size;
};
// QuerySupport enumerates the rows in this order, index 0 to 11. The mixer default state is the
// one row that Field does not know: its value has no fixed length and lives in a pool block of its
// own.
const MiniportFeature m_SupportedFeatures[] = {
    {&FEATUREUID_DeviceDescription, 16}, {&FEATUREUID_SynthEngineDescription, 16},
    {&FEATUREUID_PluginEngineRndr, 96},  {&FEATUREUID_AC3MgrRndr, 96},
    {&FEATUREUID_MixerRndr, 96},         {&FEATUREUID_ProductTHVivoRndr, 96},
    {&FEATUREUID_StartType, 4},          {&FEATUREUID_HardwareAcceleration, 4},
    {&FEATUREUID_PCMBypass, 4},          {&FEATUREUID_MixerDefaultState, 4},
    {&FEATUREUID_DeferredMidiOutput, 4}, {&FEATUREUID_DeferredMidiInput, 4},
};

}  // namespace

// After a final commit m_miniport is already null here; it is still held when that commit never
// came.
CMiniportDeviceInstaller::~CMiniportDeviceInstaller()
{
    if (m_miniport != nullptr) m_miniport->Release();
    if (m_mixerState != nullptr) ExFreePoolWithTag(m_mixerState, TV_TAG_DDK);
}

HRESULT STDMETHODCALLTYPE CMiniportDeviceInstaller::QuerySupport(ULONG index, GUID& feature, ULONG& size)
{
    if (index >= sizeof m_SupportedFeatures / sizeof m_SupportedFeatures[0]) return E_NOTIMPL;
    feature = *m_SupportedFeatures[index].Id;
    size = m_SupportedFeatures[index].Size;
    return S_OK;
}

// Maps a feature id to the member that stores it, so both setters and getters share one list. The
// result points at the live member; an unknown id gives null and leaves *size alone.
void* CMiniportDeviceInstaller::Field(REFGUID feature, ULONG* size)
{
    struct {
        const GUID* id;
        void* field;
        ULONG size;
    } const fields[] = {
        {&FEATUREUID_DeviceDescription, &m_description, 16},
        {&FEATUREUID_SynthEngineDescription, &m_synthDescription, 16},
        {&FEATUREUID_PluginEngineRndr, &m_pluginEngine, 96},
        {&FEATUREUID_AC3MgrRndr, &m_ac3Mgr, 96},
        {&FEATUREUID_MixerRndr, &m_mixer, 96},
        {&FEATUREUID_ProductTHVivoRndr, &m_thVivo, 96},
        {&FEATUREUID_StartType, &m_startType, 4},
        {&FEATUREUID_HardwareAcceleration, &m_hardwareAcceleration, 4},
        {&FEATUREUID_PCMBypass, &m_pcmBypass, 4},
        {&FEATUREUID_DeferredMidiOutput, &m_deferredMidiOutput, 4},
        {&FEATUREUID_DeferredMidiInput, &m_deferredMidiInput, 4},
    };
    for (const auto& f : fields)
        if (IsEqualGUID(feature, *f.id)) {
            *size = f.size;
            return f.field;
        }
    return nullptr;
}

HRESULT STDMETHODCALLTYPE CMiniportDeviceInstaller::SetFeature(GUID feature, Property_Value_Format* value)
{
    if (IsEqualGUID(feature, FEATUREUID_MixerDefaultState)) {
        if (value->data == nullptr) return E_INVALIDARG;
        // A value of size zero takes the same path as a failed allocation and returns E_FAIL. The
        // old state is freed only after the copy is complete, so a failure keeps it.
        void* block = value->size != 0 ? ExAllocatePoolWithTag(PagedPool, value->size, TV_TAG_DDK) : nullptr;
        if (block == nullptr) return E_FAIL;
        RtlCopyMemory(block, value->data, value->size);
        if (m_mixerState != nullptr) ExFreePoolWithTag(m_mixerState, TV_TAG_DDK);
        m_mixerState = block;
        m_mixerStateSize = value->size;
        return S_OK;
    }
    ULONG size = 0;
    void* field = Field(feature, &size);
    return field != nullptr ? SetField(field, size, value) : E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CMiniportDeviceInstaller::GetFeature(GUID feature, Property_Value_Format* value)
{
    if (IsEqualGUID(feature, FEATUREUID_MixerDefaultState)) return GetField(m_mixerState, m_mixerStateSize, value);
    ULONG size = 0;
    void* field = Field(feature, &size);
    return field != nullptr ? GetField(field, size, value) : E_NOTIMPL;
}

// The read by raw buffer differs from the one by value record: for the two description features it
// returns the localized text, not the stored string id.
HRESULT STDMETHODCALLTYPE CMiniportDeviceInstaller::GetFeature(REFGUID feature, void* buffer, ULONG size)
{
    if (buffer == nullptr) return E_FAIL;
    if (IsEqualGUID(feature, FEATUREUID_DeviceDescription))
        return DescriptionText(m_description, static_cast<WCHAR*>(buffer), size) ? S_OK : E_FAIL;
    if (IsEqualGUID(feature, FEATUREUID_SynthEngineDescription)) {
        IasOSSrv* os = nullptr;
        if (FAILED(m_device->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os))) || os == nullptr)
            return E_FAIL;
        IasTvString* strings = nullptr;
        bool ok = false;
        if (SUCCEEDED(os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&strings))) && strings != nullptr) {
            ok = strings->TvGetLocalizedStringW(m_synthDescription, size, static_cast<WCHAR*>(buffer)) != nullptr;
            // Each successful query added a reference, so the string facet and then the service
            // are released whether or not the text was found.
            strings->Release();
        }
        os->Release();
        return ok ? S_OK : E_FAIL;
    }
    // A caller can ask for this size first and then provide a buffer for the state itself; it is 0
    // while no state has been set.
    if (IsEqualGUID(feature, FEATUREUID_MixerDefaultStateSize)) {
        if (size < sizeof(ULONG)) return E_FAIL;
        RtlCopyMemory(buffer, &m_mixerStateSize, sizeof(ULONG));
        return S_OK;
    }
    if (IsEqualGUID(feature, FEATUREUID_MixerDefaultState)) {
        // With no state stored the size is 0, so the call succeeds and leaves the buffer
        // untouched.
        if (size < m_mixerStateSize) return E_FAIL;
        if (m_mixerState != nullptr) RtlCopyMemory(buffer, m_mixerState, m_mixerStateSize);
        return S_OK;
    }
    ULONG fieldSize = 0;
    void* field = Field(feature, &fieldSize);
    // Field knows the start type, but this read refuses it; it can be read only through the value
    // record.
    if (field == nullptr || IsEqualGUID(feature, FEATUREUID_StartType)) return E_NOTIMPL;
    // A short buffer gets nothing: a 96-byte renderer reference asked for with 64 bytes fails
    // without a partial copy.
    if (size < fieldSize) return E_FAIL;
    RtlCopyMemory(buffer, field, fieldSize);
    return S_OK;
}

NTSTATUS CMiniportDeviceInstaller::CreateDevice()
{
    // The first outcome is final, failures included. It also stays a success after the final
    // commit has given the miniport up, which is why QueryMiniport tests the pointer as well.
    if (m_tried) return m_created;
    m_tried = true;
    // This result stands when no table row carries the component id.
    m_created = STATUS_INVALID_PARAMETER;
    for (const MiniportTableRow& row : m_SupportedMiniportDevices) {
        if (!IsEqualGUID(*row.ComponentId, m_component)) continue;
        IUnknown* miniport = nullptr;
        m_created = row.Create(&miniport, *row.ClassId, nullptr, NonPagedPool);
        // A creation routine that reports success without an object counts as failed, so right
        // after creation success implies a miniport.
        if (NT_SUCCESS(m_created) && miniport == nullptr) m_created = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(m_created)) m_miniport = miniport;
        break;
    }
    return m_created;
}

HRESULT STDMETHODCALLTYPE CMiniportDeviceInstaller::CommitFeature(enFMgrInitialState state)
{
    if (m_startType != 0 && m_startType != 1) return E_FAIL;
    if (state == FMGR_STATE_FINAL) {
        // The port holds the miniport from now on.
        if (m_miniport != nullptr) m_miniport->Release();
        // Cleared so that the destructor does not release the same reference again.
        m_miniport = nullptr;
        return S_OK;
    }
    // If a port has already asked through QueryMiniport, this only returns the result of that
    // earlier creation.
    if (state == FMGR_STATE_INITIAL_DEFAULT) return NT_SUCCESS(CreateDevice()) ? S_OK : E_FAIL;
    return E_FAIL;
}

// A port whose miniport installer comes later in the database asks before
// that installer's own commit: the miniport is made then.
NTSTATUS CMiniportDeviceInstaller::QueryMiniport(REFIID iid, void** out)
{
    *out = nullptr;
    NTSTATUS status = CreateDevice();
    if (!NT_SUCCESS(status)) return status;
    // Reached after the final commit, when the creation result is still a success but the
    // reference is gone.
    if (m_miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    return m_miniport->QueryInterface(iid, out);
}
