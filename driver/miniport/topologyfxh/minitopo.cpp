// The topology miniport: builds the filter from the card's mixer, keeps the
// recording side of the mixer in the registry across restarts and
// power-downs, and publishes readable pin and node names for tools outside
// the driver.
#include "minitopoobj.h"

#include "portbase.h"

#include "iasossrv.h"
#include "iastvstring.h"
#include "tvfeatures.h"

namespace {

// Counts characters, terminator included. A state key's own part takes 56 of them: the backslash
// and opening brace, six words of 8 digits, five dashes and the closing brace. The key in front of
// it must fit in the remaining 143, or the path is cut short without an error.
const ULONG kPathChars = 200;

// Appends text and then value as digits upper-case hexadecimal digits.
void AppendText(WCHAR* out, ULONG chars, ULONG* at, const char16_t* text)
{
    while (*text != 0 && *at + 1 < chars) out[(*at)++] = *text++;
    // The loop stops one character early to keep room for this terminator, so text that does not
    // fit is cut off and out stays a valid string.
    out[*at] = 0;
}

void AppendHex(WCHAR* out, ULONG chars, ULONG* at, ULONG value, ULONG digits)
{
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    // Works from the highest digit down and pads with zeros: 0x2C with 4 digits gives 002C. Bits
    // above the requested digits are dropped, and digits must not exceed 8, or the shift would
    // reach the width of a ULONG.
    for (ULONG i = digits; i-- > 0 && *at + 1 < chars;) out[(*at)++] = kDigits[(value >> (4 * i)) & 0xF];
    out[*at] = 0;
}

// The OS services of the card's audio device, referenced; null when absent.
IasOSSrv* OsServicesOf(IAdapterCommon* adapter)
{
    ITvDevice* device = adapter != nullptr ? adapter->GetTvDevice() : nullptr;
    IasOSSrv* os = nullptr;
    // The reference obtained here belongs to the caller, who must release it. A null adapter, a
    // missing device and a failed query all give the same null answer.
    if (device == nullptr || FAILED(device->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os))))
        return nullptr;
    return os;
}

}  // namespace

// ---- Registry helpers ------------------------------------------------------------------

NTSTATUS TopoQueryValueKey(IRegistryKey* key, const WCHAR* name, ULONG* type, PVOID buffer, ULONG* length)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // A small first read; a larger value is read again at its reported size.
    ULONG size = sizeof(KEY_VALUE_PARTIAL_INFORMATION);
    // The structure's size leaves room for 4 bytes of data after its header, so a DWORD value is
    // complete after the first read and only larger values need the second.
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, size, TV_TAG_DDK));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG needed = 0;
    NTSTATUS status = key->QueryValueKey(&valueName, KeyValuePartialInformation, info, size, &needed);
    // Both codes fail NT_SUCCESS, and needed then holds the full size. There is one retry only: a
    // value that grows between the two reads is reported as a failure.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        ExFreePoolWithTag(info, TV_TAG_DDK);
        size = needed;
        info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, size, TV_TAG_DDK));
        if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        status = key->QueryValueKey(&valueName, KeyValuePartialInformation, info, size, &needed);
    }
    if (NT_SUCCESS(status)) {
        // On entry length is the buffer's capacity, on return the value's real size, even when the
        // value does not fit and nothing is copied. If the query itself fails, length is left
        // alone. The stored type is reported but not checked.
        const ULONG dataLength = info->DataLength;
        if (dataLength > *length) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(buffer, info->Data, dataLength);
            if (type != nullptr) *type = info->Type;
        }
        *length = dataLength;
    }
    ExFreePoolWithTag(info, TV_TAG_DDK);
    return status;
}

NTSTATUS TopoSetValueKey(IRegistryKey* key, const WCHAR* name, ULONG type, PVOID data, ULONG length)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return key->SetValueKey(&valueName, type, data, length);
}

NTSTATUS CMiniportTopologyQ7X::OpenKey(const WCHAR* path, IRegistryKey** key)
{
    *key = nullptr;
    // Every key is reached through the port, so this works only between Init taking its reference
    // and ReleaseAll.
    if (m_port == nullptr) return STATUS_UNSUCCESSFUL;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // The port opens the key or creates it, but a key can be created only under an existing
    // parent. This is why callers open the parent paths first and release them at once.
    return m_port->NewRegistryKey(key, nullptr, GeneralRegistryKey, KEY_ALL_ACCESS, &attributes, 0, nullptr);
}

void CMiniportTopologyQ7X::StateKeyPath(WCHAR* path, ULONG chars) const
{
    ULONG at = 0;
    path[0] = 0;
    AppendText(path, chars, &at, TOPO_MIXER_KEY u"\\{");
    // These six words identify the card, so each card has a state key of its own. ReadIdentity
    // must have filled m_hardware before; without it the path would name a different key.
    const ULONG words[6] = {m_hardware.busNum,   m_hardware.funcNum,  m_hardware.instance,
                            m_hardware.vendorID, m_hardware.deviceID, m_hardware.subsys};
    for (ULONG i = 0; i < 6; ++i) {
        if (i != 0) AppendText(path, chars, &at, u"-");
        AppendHex(path, chars, &at, words[i], 8);
    }
    AppendText(path, chars, &at, u"}");
}

// ---- Object ------------------------------------------------------------------------------

NTSTATUS STDMETHODCALLTYPE CMiniportTopologyQ7X::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // IUnknown is answered with the IMiniportTopology face, and FromTarget relies on that choice.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology))
        return PcAnswerQuery(static_cast<IMiniportTopology*>(this), true, out);
    if (IsEqualGUID(iid, IID_IPowerNotify)) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
    return PcAnswerQuery(nullptr, false, out);
}

CMiniportTopologyQ7X* CMiniportTopologyQ7X::FromTarget(IUnknown* majorTarget)
{
    // The cast goes back through IMiniportTopology because that is the face handed out as
    // IUnknown. A pointer to the IPowerNotify face would give a wrong object address here.
    return majorTarget != nullptr ? static_cast<CMiniportTopologyQ7X*>(static_cast<IMiniportTopology*>(majorTarget))
                                  : nullptr;
}

CMiniportTopologyQ7X::~CMiniportTopologyQ7X()
{
    PC_ASSERT_PASSIVE();
    // No line event may reach the port once its event face is let go.
    m_descriptor.SetEventHandler(nullptr, nullptr);
    if (m_mixer != nullptr) {
        // Saving needs the mixer, m_rifx and a way into the registry, so it must come before
        // anything is released.
        SaveFilterStateToRegistry();
        PcReleaseAndClear(m_mixer);
    }
    ReleaseAll();
}

void CMiniportTopologyQ7X::ReleaseAll()
{
    PcReleaseAndClear(m_portEvents);
    PcReleaseAndClear(m_registryPatch);
    PcReleaseAndClear(m_rifx);
    PcReleaseAndClear(m_mixer);
    PcReleaseAndClear(m_adapter);
    PcReleaseAndClear(m_port);
}

NTSTATUS STDMETHODCALLTYPE CMiniportTopologyQ7X::GetDescription(const PCFILTER_DESCRIPTOR** description)
{
    *description = &m_filter;
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CMiniportTopologyQ7X::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                                       PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

// ---- Init ----------------------------------------------------------------------------------

NTSTATUS STDMETHODCALLTYPE CMiniportTopologyQ7X::Init(IUnknown* unknownAdapter, IResourceList* resources,
                                                      IPortTopology* port)
{
    PC_ASSERT_PASSIVE();
    if (unknownAdapter == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    m_port = port;
    // Taken before the steps run, because they open registry keys through m_port.
    m_port->AddRef();
    NTSTATUS status = PcWithDeviceInstaller(
        unknownAdapter, [&](IDeviceInstaller* installer) { return InitSteps(installer, resources); });
    if (!NT_SUCCESS(status)) {
        // The event handler goes first, so that no mixer event can arrive while the port's event
        // interface is being released.
        m_descriptor.SetEventHandler(nullptr, nullptr);
        ReleaseAll();
    }
    return status;
}

NTSTATUS CMiniportTopologyQ7X::InitSteps(IDeviceInstaller* installer, IResourceList* resources)
{
    NTSTATUS status = installer->QueryAdapter(IID_IAdapterCommon, reinterpret_cast<void**>(&m_adapter));
    if (!NT_SUCCESS(status)) return status;
    m_deviceObject = m_adapter->GetDeviceObject();
    m_powerState = PowerDeviceD0;

    if (resources != nullptr) {
        // The resource list is optional; without a port entry the base becomes 0 and
        // initialization goes on.
        PCM_PARTIAL_RESOURCE_DESCRIPTOR ports = resources->FindTranslatedEntry(CmResourceTypePort, 0);
        m_portBase = ports != nullptr ? ports->u.Port.Start.LowPart : 0;
    }
    // Needs m_adapter and m_deviceObject from above, and must run before the state and the names
    // are handled, since their registry paths are built from m_hardware.
    ReadIdentity();

    // The mixer is the one component this filter cannot do without: pins, nodes and connections
    // are all built from it.
    if (!NT_SUCCESS(installer->QueryComponent(0, IID_IhaBMixer, reinterpret_cast<void**>(&m_mixer)))) {
        m_mixer = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    status = m_descriptor.Initialize(m_mixer);
    if (!NT_SUCCESS(status)) return status;

    // The filter only points at the descriptor's arrays, so m_descriptor must keep them in place
    // for as long as the port uses m_filter. There is no automation table and no category list.
    m_filter = {0,
                nullptr,
                sizeof(PCPIN_DESCRIPTOR),
                m_descriptor.PinCount(),
                m_descriptor.Pins(),
                sizeof(PCNODE_DESCRIPTOR),
                m_descriptor.NodeCount(),
                m_descriptor.Nodes(),
                m_descriptor.ConnectionCount(),
                m_descriptor.Connections(),
                0,
                nullptr};

    // The mutex guards m_state and m_stateSize, which every save and restore uses as its working
    // copy.
    KeWaitForSingleObject(&m_stateMutex, Executive, KernelMode, FALSE, nullptr);
    // The default is written to the registry first, and RestoreLocked then reads it back, so saved
    // and default states reach the mixer by the same path. Without a usable record the mixer keeps
    // its current settings.
    if (IsRefreshFilterState()) StoreDefaultState(installer);
    RestoreLocked();
    KeReleaseMutex(&m_stateMutex, FALSE);

    // The handler is installed after the restore, so the restored controls raise no port events. A
    // port without IPortEvents is accepted: the filter then works without change events.
    if (NT_SUCCESS(m_port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&m_portEvents))))
        m_descriptor.SetEventHandler(OnMixerEvent, this);
    else
        m_portEvents = nullptr;

    FlushMixerNamesToRegistry();
    return STATUS_SUCCESS;
}

void CMiniportTopologyQ7X::ReadIdentity()
{
    IasOSSrv* os = OsServicesOf(m_adapter);
    if (os == nullptr) return;
    // Each piece of identity is optional. Without m_rifx the mixer state is neither saved nor
    // restored; without m_registryPatch it is written through the port.
    if (FAILED(os->QueryInterface(IID_IasRifx, reinterpret_cast<void**>(&m_rifx)))) m_rifx = nullptr;
    IasSystem* system = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system))) && system != nullptr) {
        if (FAILED(system->QueryInterface(IID_IRegistryPatch, reinterpret_cast<void**>(&m_registryPatch))))
            m_registryPatch = nullptr;
        // A failed query zeroes the whole record, so the registry paths never contain half-filled
        // identity words.
        if (FAILED(system->GetHardwareInfo(m_deviceObject, &m_hardware))) m_hardware = {};
        system->Release();
    }
    os->Release();
}

// The descriptor's control changes, raised as events of the port.
void CMiniportTopologyQ7X::OnMixerEvent(MIXEREVENT_REQUEST* request)
{
    auto* self = static_cast<CMiniportTopologyQ7X*>(request->Context);
    // The handler can run without an event interface to report to; such a request is dropped.
    if (self == nullptr || self->m_portEvents == nullptr) return;
    self->m_portEvents->GenerateEventList(const_cast<GUID*>(request->Set), request->EventId, request->PinEvent,
                                          request->PinId, request->NodeEvent, request->NodeId);
}

// ---- Mixer state ---------------------------------------------------------------------------

bool CMiniportTopologyQ7X::IsRefreshFilterState()
{
    IRegistryKey* key = nullptr;
    ULONG refresh = 0;
    if (NT_SUCCESS(OpenKey(TOPO_BMIX_KEY, &key))) {
        ULONG length = sizeof refresh;
        // A value that is missing or not exactly 4 bytes long counts as no refresh request.
        if (!NT_SUCCESS(TopoQueryValueKey(key, u"Refresh", nullptr, &refresh, &length)) || length != sizeof refresh)
            refresh = 0;
        key->Release();
    }
    if (refresh != 0) {
        if (NT_SUCCESS(OpenKey(TOPO_MIXER_KEY, &key))) {
            key->DeleteKey();
            key->Release();
        }
        return true;
    }
    // Without a refresh request, the default is needed only when no valid record can be read. The
    // read also overwrites m_state and m_stateSize, so the caller must hold m_stateMutex.
    return !NT_SUCCESS(ReadFilterStateFromRegistry());
}

// Reads the card's saved state into the state record; m_stateSize becomes
// the number of bytes actually read.
NTSTATUS CMiniportTopologyQ7X::ReadFilterStateFromRegistry()
{
    WCHAR path[kPathChars];
    StateKeyPath(path, kPathChars);
    IRegistryKey* key = nullptr;
    NTSTATUS status = OpenKey(path, &key);
    if (!NT_SUCCESS(status)) return status;
    ULONG size = 0;
    ULONG length = sizeof size;
    status = TopoQueryValueKey(key, u"Size", nullptr, &size, &length);
    // A stored size of 0 is how the write routines mark a record whose state could not be written,
    // so it is rejected like a missing one.
    if (NT_SUCCESS(status) && (length != sizeof size || size == 0 || size > TOPO_STATE_MAX))
        status = STATUS_BUFFER_TOO_SMALL;
    if (NT_SUCCESS(status)) {
        // Length goes in as the buffer's capacity and comes back as the bytes read. With a stored
        // size of 300 and only 280 bytes of state, m_stateSize becomes 280; with the two numbers
        // swapped it is 280 as well.
        length = TOPO_STATE_MAX;
        status = TopoQueryValueKey(key, u"State", nullptr, m_state, &length);
        // The record is applied with what was read, never the stored size alone.
        if (NT_SUCCESS(status)) m_stateSize = length < size ? length : size;
    }
    key->Release();
    return status;
}

NTSTATUS CMiniportTopologyQ7X::WriteFilterStateToRegistry()
{
    // Both ways write the same two values under the same path, and reading always goes through the
    // port.
    return m_registryPatch != nullptr ? WriteStateThroughPatch() : WriteStateThroughPort();
}

NTSTATUS CMiniportTopologyQ7X::WriteStateThroughPatch()
{
    WCHAR path[kPathChars];
    StateKeyPath(path, kPathChars);
    WCHAR mme[] = TOPO_MME_KEY;
    WCHAR mixer[] = TOPO_MIXER_KEY;
    WCHAR sizeName[] = u"Size";
    WCHAR stateName[] = u"State";
    void* key = nullptr;
    // Creates the parent levels one by one. Their failures are ignored because the creation of the
    // card's own key below decides.
    if (SUCCEEDED(m_registryPatch->CreateKey(nullptr, mme, &key))) m_registryPatch->CloseKey(key);
    if (SUCCEEDED(m_registryPatch->CreateKey(nullptr, mixer, &key))) m_registryPatch->CloseKey(key);
    if (FAILED(m_registryPatch->CreateKey(nullptr, path, &key))) return STATUS_UNSUCCESSFUL;
    ULONG size = m_stateSize;
    // The size is written before the state, so a failure at the second step leaves a size without
    // matching data; the block below then sets it to 0.
    if (FAILED(m_registryPatch->SetValue(key, sizeName, ISYSASSET_DWORD, &size, sizeof size))) {
        m_registryPatch->CloseKey(key);
        return STATUS_UNSUCCESSFUL;
    }
    // An empty or oversized record is never written as state and ends in the same way as a failed
    // write.
    bool written = size >= 1 && size <= TOPO_STATE_MAX &&
                   SUCCEEDED(m_registryPatch->SetValue(key, stateName, ISYSASSET_BINARY, m_state, size));
    if (!written) {
        size = 0;
        m_registryPatch->SetValue(key, sizeName, ISYSASSET_DWORD, &size, sizeof size);
    }
    m_registryPatch->CloseKey(key);
    return written ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CMiniportTopologyQ7X::WriteStateThroughPort()
{
    IRegistryKey* key = nullptr;
    // Opened only so that the levels above the card's key exist; a failure shows up when that key
    // is opened.
    if (NT_SUCCESS(OpenKey(TOPO_MME_KEY, &key))) key->Release();
    if (NT_SUCCESS(OpenKey(TOPO_MIXER_KEY, &key))) key->Release();
    WCHAR path[kPathChars];
    StateKeyPath(path, kPathChars);
    NTSTATUS status = OpenKey(path, &key);
    if (!NT_SUCCESS(status)) return status;
    ULONG size = m_stateSize;
    status = TopoSetValueKey(key, u"Size", REG_DWORD, &size, sizeof size);
    if (NT_SUCCESS(status)) {
        status = size >= 1 && size <= TOPO_STATE_MAX ? TopoSetValueKey(key, u"State", REG_BINARY, m_state, size)
                                                     : STATUS_BUFFER_TOO_SMALL;
        // Marks the record as invalid, so that the next read does not combine the new size with an
        // older state.
        if (!NT_SUCCESS(status)) {
            size = 0;
            TopoSetValueKey(key, u"Size", REG_DWORD, &size, sizeof size);
        }
    }
    key->Release();
    return status;
}

// The feature configuration's default state replaces the saved one. A
// default larger than a state record is not stored.
void CMiniportTopologyQ7X::StoreDefaultState(IDeviceInstaller* installer)
{
    // A missing, empty or oversized default leaves the registry untouched, and the restore that
    // follows works with whatever is there.
    ULONG size = 0;
    if (FAILED(installer->GetFeature(FEATUREUID_MixerDefaultStateSize, &size, sizeof size)) || size == 0 ||
        size > TOPO_STATE_MAX)
        return;
    if (FAILED(installer->GetFeature(FEATUREUID_MixerDefaultState, m_state, size))) return;
    m_stateSize = size;
    // The result is not passed on: if the write fails, the following restore finds no new record
    // to apply.
    WriteFilterStateToRegistry();
}

// The descriptor writes the mixer into the record under its lock; the
// registry is written afterwards from that copy.
void CMiniportTopologyQ7X::SaveLocked()
{
    if (m_rifx == nullptr || m_mixer == nullptr) return;
    // Goes in as the capacity of m_state and comes back as the number of bytes the descriptor
    // produced. If it fails, the registry keeps the previous record.
    ULONG length = TOPO_STATE_MAX;
    if (!NT_SUCCESS(m_descriptor.ReadState(m_rifx, m_state, &length))) return;
    m_stateSize = length;
    WriteFilterStateToRegistry();
}

void CMiniportTopologyQ7X::RestoreLocked()
{
    if (m_rifx == nullptr || m_mixer == nullptr) return;
    // Only a record that passed the size checks reaches the mixer; otherwise its controls stay as
    // they are.
    if (NT_SUCCESS(ReadFilterStateFromRegistry())) m_descriptor.WriteState(m_rifx, m_state, m_stateSize);
}

void CMiniportTopologyQ7X::SaveFilterStateToRegistry()
{
    // Waits without a time limit, so callers must be at PASSIVE_LEVEL and must not hold a spin
    // lock.
    KeWaitForSingleObject(&m_stateMutex, Executive, KernelMode, FALSE, nullptr);
    SaveLocked();
    KeReleaseMutex(&m_stateMutex, FALSE);
}

void CMiniportTopologyQ7X::RestoreFilterStateFromRegistry()
{
    KeWaitForSingleObject(&m_stateMutex, Executive, KernelMode, FALSE, nullptr);
    RestoreLocked();
    KeReleaseMutex(&m_stateMutex, FALSE);
}

// ---- Power ---------------------------------------------------------------------------------

void STDMETHODCALLTYPE CMiniportTopologyQ7X::PowerChangeNotify(POWER_STATE state)
{
    PC_ASSERT_PASSIVE();
    const ULONG to = ULONG(state.DeviceState);
    const ULONG from = m_powerState;
    if (to == from) return;
    // A change from D0 to D1 or D2 is only noted; the mixer state is neither saved nor, on the way
    // back, restored.
    if (from == PowerDeviceD0 && (to == PowerDeviceD1 || to == PowerDeviceD2)) {
        m_powerState = to;
    } else if (from == PowerDeviceD0 && to == PowerDeviceD3) {
        // The mixer is read while the device is still recorded as being in D0, before the new
        // state is noted.
        SaveFilterStateToRegistry();
        m_powerState = to;
    } else if ((from == PowerDeviceD1 || from == PowerDeviceD2) && to == PowerDeviceD0) {
        m_powerState = to;
    } else if (from == PowerDeviceD3 && to == PowerDeviceD0) {
        // The settings go back into the mixer before D0 is recorded.
        RestoreFilterStateFromRegistry();
        m_powerState = to;
    }
}

// ---- Names ---------------------------------------------------------------------------------

void CMiniportTopologyQ7X::FlushMixerNamesToRegistry()
{
    IRegistryKey* key = nullptr;
    // These two opens only make sure that the parent keys exist; the third must succeed, since the
    // card's key is created beneath it.
    if (NT_SUCCESS(OpenKey(TOPO_MAKER_KEY, &key))) key->Release();
    if (NT_SUCCESS(OpenKey(TOPO_NAMES_KEY, &key))) key->Release();
    if (!NT_SUCCESS(OpenKey(TOPO_NAMES_PCI_KEY, &key))) return;
    key->Release();
    WCHAR path[kPathChars];
    ULONG at = 0;
    AppendText(path, kPathChars, &at, TOPO_NAMES_PCI_KEY u"\\VEN_");
    // Vendor and device take 4 digits each and the subsystem 8, so a vendor of 0x1AB and a device
    // of 0x2 give VEN_01AB&DEV_0002.
    AppendHex(path, kPathChars, &at, m_hardware.vendorID, 4);
    AppendText(path, kPathChars, &at, u"&DEV_");
    AppendHex(path, kPathChars, &at, m_hardware.deviceID, 4);
    AppendText(path, kPathChars, &at, u"&SUBSYS_");
    AppendHex(path, kPathChars, &at, m_hardware.subsys, 8);
    if (!NT_SUCCESS(OpenKey(path, &key))) return;

    // The names need the string service. Without it the card's key stays without new entries, and
    // initialization still succeeds.
    IasOSSrv* os = OsServicesOf(m_adapter);
    IasTvString* strings = nullptr;
    if (os != nullptr && FAILED(os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&strings))))
        strings = nullptr;
    if (strings != nullptr) {
        const ULONG pins = m_descriptor.PinCount();
        for (ULONG pin = 0; pin < pins; ++pin) {
            GUID name, shortName;
            if (!NT_SUCCESS(m_descriptor.GetPinNames(pin, &name, &shortName))) continue;
            // A pin needs both names for its own entry; the entries below are attempted
            // regardless.
            if (name != GUID_NULL && shortName != GUID_NULL)
                TranslateWriteMixerNamesToRegistry(key, strings, name, shortName);
            // The first pin's short name is also stored under two further names.
            if (pin == 0) {
                TranslateWriteMixerNamesToRegistry(key, strings, KSNODETYPE_LEGACY_AUDIO_CONNECTOR, shortName);
                TranslateWriteMixerNamesToRegistry(key, strings, TOPO_NAME_WAVE_OUT_MIX, shortName);
            }
            // With a single pin both this and the block above apply.
            if (pin + 1 == pins) TranslateWriteMixerNamesToRegistry(key, strings, TOPO_NAME_LAST_PIN, shortName);
        }
        for (ULONG node = 0; node < m_descriptor.NodeCount(); ++node) {
            GUID name, shortName;
            if (NT_SUCCESS(m_descriptor.GetNodeNames(node, &name, &shortName)) && name != GUID_NULL &&
                shortName != GUID_NULL)
                TranslateWriteMixerNamesToRegistry(key, strings, name, shortName);
        }
        strings->Release();
    }
    if (os != nullptr) os->Release();
    key->Release();
}

void CMiniportTopologyQ7X::TranslateWriteMixerNamesToRegistry(IRegistryKey* key, IasTvString* strings, REFGUID name,
                                                              REFGUID shortName)
{
    WCHAR longText[64] = {};
    WCHAR shortText[32] = {};
    // The size is passed in bytes, 128 here and 64 for the short text. If either text is missing,
    // no entry is written.
    if (strings->TvGetLocalizedStringW(name, sizeof longText, longText) == nullptr) return;
    if (strings->TvGetLocalizedStringW(shortName, sizeof shortText, shortText) == nullptr) return;
    // Terminates both texts whatever the string service wrote, since the length below and the
    // value name depend on it.
    longText[63] = 0;
    shortText[31] = 0;
    // The terminator counts as part of a REG_SZ value: a short text of 4 characters is stored as
    // 10 bytes.
    const ULONG bytes = (tvtext::Length(shortText) + 1) * sizeof(WCHAR);
    // The long text is the value's name and the short text its data, so two pins or nodes with the
    // same long text share one entry and the later one wins.
    TopoSetValueKey(key, longText, REG_SZ, shortText, bytes);
}

// ---- Creation ------------------------------------------------------------------------------

NTSTATUS CreateMiniportTopologyQ7X(IUnknown** unknown, REFCLSID, IUnknown* outer, POOL_TYPE poolType)
{
    return PcCreateMiniport<CMiniportTopologyQ7X, IMiniportTopology>(unknown, outer, poolType);
}
