// CPortDeviceInstaller: creates its port at the first commit, initializes
// it with the connected miniport and registers the subdevice (at once, or
// at the final commit for start type 1), then connects wave and MIDI ports
// to the topology port. Lists from the database are walked only as far as
// both their count and their stored records reach.
#include "installers.h"

namespace {

struct PortFeature {
    const GUID* Id;
    ULONG Size;
};
// The two list sizes are three records each: 3 * 100 bytes of connections and 3 * 16 bytes of
// class ids. SetFeature does not hold the lists to them; it stores a block of whatever size the
// value has.
const PortFeature m_SupportedFeatures[] = {
    {&FEATUREUID_SubDeviceName, 64},
    {&FEATUREUID_DeviceDescription, 16},
    {&FEATUREUID_PhysicalConnectionCount, 4},
    {&FEATUREUID_PhysicalConnectionList, 300},
    {&FEATUREUID_ProxyClsidCount, 4},
    {&FEATUREUID_ProxyClsidList, 48},
    {&FEATUREUID_StartType, 4},
    {&FEATUREUID_IsDefaultAudioPlayback, 4},
    {&FEATUREUID_IsDefaultAudioRecord, 4},
    {&FEATUREUID_IsDefaultMIDIPlayback, 4},
    {&FEATUREUID_IsDefaultMIDIRecord, 4},
    {&FEATUREUID_IsDefaultMixer, 4},
    {&FEATUREUID_OSFriendlyDeviceNameA, 128},
    {&FEATUREUID_OSFriendlyDeviceNameW, 256},
};

// Peers read this state through Status() and connect only to a port in STATUS_STARTED.
// STATUS_CREATED occurs only for start type 1, between the initial and the final commit.
enum : ULONG {
    STATUS_NONE = 0,
    STATUS_CREATED = 1,
    STATUS_STARTED = 2,
    STATUS_DISABLED = 3,
    STATUS_CREATE_FAILED = 4,
    STATUS_START_FAILED = 5,
};

// Replaces a non-paged 'Ddk ' block by a copy of the value.
HRESULT ReplaceBlock(void** block, ULONG* bytes, Property_Value_Format* value)
{
    // Null data is refused even for size 0; to empty the list, a value needs a non-null pointer
    // and size 0.
    if (value->data == nullptr) return E_INVALIDARG;
    void* copy = nullptr;
    if (value->size != 0) {
        // The copy is made before the old block is freed, so running out of memory leaves the
        // former list and its byte count intact.
        copy = ExAllocatePoolWithTag(NonPagedPool, value->size, TV_TAG_DDK);
        if (copy == nullptr) return E_OUTOFMEMORY;
        RtlCopyMemory(copy, value->data, value->size);
    }
    if (*block != nullptr) ExFreePoolWithTag(*block, TV_TAG_DDK);
    *block = copy;
    *bytes = value->size;
    return S_OK;
}

bool IsPortClass(const GUID& port, std::initializer_list<const GUID*> classes)
{
    for (const GUID* c : classes)
        if (IsEqualGUID(port, *c)) return true;
    return false;
}

// The first pin of the filter with this data flow and category, or -1.
ULONG FindPin(const PCFILTER_DESCRIPTOR* filter, KSPIN_DATAFLOW flow, const GUID& category)
{
    // Pins are addressed by the descriptor's own PinSize, not by the size of the C type, because a
    // miniport may use longer pin records. With PinSize 64, pin 2 starts 128 bytes into the array.
    for (ULONG i = 0; i < filter->PinCount; ++i) {
        const auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                                    i * filter->PinSize);
        if (pin->KsPinDescriptor.DataFlow == flow && pin->KsPinDescriptor.Category != nullptr &&
            IsEqualGUID(*pin->KsPinDescriptor.Category, category))
            return i;
    }
    // This is 0xFFFFFFFF, not a usable pin number, so callers must compare with it before
    // registering a connection.
    return ULONG(-1);
}

}  // namespace

// The last Unlock has normally cleared both interface pointers; they are still set only when a
// lock was never given back.
CPortDeviceInstaller::~CPortDeviceInstaller()
{
    if (m_port != nullptr) m_port->Release();
    if (m_miniport != nullptr) m_miniport->Release();
    if (m_physical != nullptr) ExFreePoolWithTag(m_physical, TV_TAG_DDK);
    if (m_proxies != nullptr) ExFreePoolWithTag(m_proxies, TV_TAG_DDK);
}

// Takes the smaller of the announced count and the whole records stored. Count 3 with 250 bytes
// gives 2, and the odd 50 bytes are ignored. Without a block the result is 0, so m_physical is not
// indexed while null.
ULONG CPortDeviceInstaller::ConnectionRecords() const
{
    const ULONG stored = m_physicalBytes / sizeof(PhysicalConnection);
    return m_physicalCount < stored ? m_physicalCount : stored;
}

// The same rule for 16-byte class ids: count 5 with 48 bytes stored gives 3.
ULONG CPortDeviceInstaller::ProxyRecords() const
{
    const ULONG stored = m_proxyBytes / sizeof(GUID);
    return m_proxyCount < stored ? m_proxyCount : stored;
}

// The position in this list is the slot in m_defaults, so the order must stay fixed. SetFeature,
// GetFeature and GetDrvFeature all reach the flags through here, and null tells them the feature
// is some other one.
ULONG* CPortDeviceInstaller::DefaultFlag(REFGUID feature)
{
    const GUID* ids[5] = {&FEATUREUID_IsDefaultAudioPlayback, &FEATUREUID_IsDefaultAudioRecord,
                          &FEATUREUID_IsDefaultMIDIPlayback, &FEATUREUID_IsDefaultMIDIRecord,
                          &FEATUREUID_IsDefaultMixer};
    for (ULONG i = 0; i < 5; ++i)
        if (IsEqualGUID(feature, *ids[i])) return &m_defaults[i];
    return nullptr;
}

HRESULT STDMETHODCALLTYPE CPortDeviceInstaller::QuerySupport(ULONG index, GUID& feature, ULONG& size)
{
    if (index >= sizeof m_SupportedFeatures / sizeof m_SupportedFeatures[0]) return E_NOTIMPL;
    feature = *m_SupportedFeatures[index].Id;
    size = m_SupportedFeatures[index].Size;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPortDeviceInstaller::SetFeature(GUID feature, Property_Value_Format* value)
{
    if (IsEqualGUID(feature, FEATUREUID_SubDeviceName)) {
        HRESULT hr = SetField(m_subdeviceName, sizeof m_subdeviceName, value);
        // Terminated whatever SetField returned, because DeviceParameter scans the name for its
        // zero without a bound. Of 32 characters, 31 are usable.
        m_subdeviceName[TV_RENDERER_NAME_CHARS - 1] = 0;
        return hr;
    }
    if (IsEqualGUID(feature, FEATUREUID_DeviceDescription)) return SetField(&m_description, 16, value);
    // The count and its list arrive as separate features in either order and are not compared
    // here; ConnectionRecords and ProxyRecords reconcile them at each use.
    if (IsEqualGUID(feature, FEATUREUID_PhysicalConnectionCount)) return SetField(&m_physicalCount, 4, value);
    if (IsEqualGUID(feature, FEATUREUID_ProxyClsidCount)) return SetField(&m_proxyCount, 4, value);
    if (IsEqualGUID(feature, FEATUREUID_StartType)) return SetField(&m_startType, 4, value);
    if (ULONG* flag = DefaultFlag(feature)) return SetField(flag, 4, value);
    if (IsEqualGUID(feature, FEATUREUID_PhysicalConnectionList))
        return ReplaceBlock(reinterpret_cast<void**>(&m_physical), &m_physicalBytes, value);
    if (IsEqualGUID(feature, FEATUREUID_ProxyClsidList))
        return ReplaceBlock(reinterpret_cast<void**>(&m_proxies), &m_proxyBytes, value);
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CPortDeviceInstaller::GetFeature(GUID feature, Property_Value_Format* value)
{
    if (IsEqualGUID(feature, FEATUREUID_SubDeviceName)) {
        ULONG length = 0;
        while (length < TV_RENDERER_NAME_CHARS - 1 && m_subdeviceName[length] != 0) ++length;
        // Returns only the used part of the name and its terminator: a four-letter name gives 5
        // characters, 10 bytes.
        return GetField(m_subdeviceName, (length + 1) * sizeof(WCHAR), value);
    }
    if (IsEqualGUID(feature, FEATUREUID_DeviceDescription)) return GetField(&m_description, 16, value);
    if (IsEqualGUID(feature, FEATUREUID_PhysicalConnectionCount)) return GetField(&m_physicalCount, 4, value);
    if (IsEqualGUID(feature, FEATUREUID_ProxyClsidCount)) return GetField(&m_proxyCount, 4, value);
    if (IsEqualGUID(feature, FEATUREUID_StartType)) return GetField(&m_startType, 4, value);
    if (ULONG* flag = DefaultFlag(feature)) return GetField(flag, 4, value);
    // Only the usable records are returned, so a count of 2 over 300 stored bytes reads back as
    // 200 bytes.
    if (IsEqualGUID(feature, FEATUREUID_PhysicalConnectionList))
        return GetField(m_physical, ConnectionRecords() * sizeof(PhysicalConnection), value);
    if (IsEqualGUID(feature, FEATUREUID_ProxyClsidList))
        return GetField(m_proxies, ProxyRecords() * sizeof(GUID), value);
    return E_NOTIMPL;
}

// *size is the buffer's capacity in bytes on entry and the length written on success. A buffer
// that is too small fails with the needed length in *size, so the caller can try again.
HRESULT STDMETHODCALLTYPE CPortDeviceInstaller::GetDrvFeature(const GUID* id, ULONG* size, void* buffer)
{
    if (id == nullptr || size == nullptr) return E_FAIL;
    if (ULONG* flag = DefaultFlag(*id)) {
        if (buffer == nullptr || *size < sizeof(ULONG)) {
            *size = sizeof(ULONG);
            return E_FAIL;
        }
        RtlCopyMemory(buffer, flag, sizeof(ULONG));
        *size = sizeof(ULONG);
        return S_OK;
    }
    const bool narrow = IsEqualGUID(*id, FEATUREUID_OSFriendlyDeviceNameA);
    if (!narrow && !IsEqualGUID(*id, FEATUREUID_OSFriendlyDeviceNameW)) return E_NOTIMPL;
    // Unlike the flags above, a name asked for without a buffer fails with *size unchanged.
    if (buffer == nullptr) return E_FAIL;
    WCHAR text[256] = {};
    // One character is held back from the capacity, so the zero at the end of the array survives
    // and the text is terminated even at full length.
    if (!DescriptionText(m_description, text, sizeof text - sizeof(WCHAR))) return E_FAIL;
    ULONG length = 0;
    while (length < 255 && text[length] != 0) ++length;
    // Both forms count the terminator: a name of 4 characters needs 5 bytes narrow and 10 bytes
    // wide.
    const ULONG needed = narrow ? length + 1 : (length + 1) * sizeof(WCHAR);
    if (*size < needed) {
        *size = needed;
        return E_FAIL;
    }
    if (narrow) {
        auto* out = static_cast<char*>(buffer);
        // Each wide character gives exactly one byte, which keeps the length computed above
        // correct. Anything outside ASCII becomes a question mark, and the bound includes the
        // terminator.
        for (ULONG i = 0; i <= length; ++i) out[i] = text[i] < 0x80 ? char(text[i]) : '?';
    } else {
        RtlCopyMemory(buffer, text, needed);
    }
    *size = needed;
    return S_OK;
}

// A lock keeps m_port and m_miniport alive, not the installer object. The installer's own initial
// commit takes one, and so does each port whose physical connections name this installer.
void CPortDeviceInstaller::Lock() { InterlockedIncrement(&m_lockCount); }

void CPortDeviceInstaller::Unlock()
{
    // Only the unlock that reaches zero lets go. With its own lock and one from a peer the count
    // is 2; the port's final commit brings it to 1, and the peer can still connect to it until it
    // unlocks too.
    if (InterlockedDecrement(&m_lockCount) != 0) return;
    // The port-class frame keeps its own references.
    if (m_port != nullptr) m_port->Release();
    m_port = nullptr;
    if (m_miniport != nullptr) m_miniport->Release();
    m_miniport = nullptr;
}

NTSTATUS CPortDeviceInstaller::QueryPort(REFIID iid, void** out)
{
    *out = nullptr;
    return m_port != nullptr ? m_port->QueryInterface(iid, out) : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CPortDeviceInstaller::QueryMiniport(REFIID iid, void** out)
{
    *out = nullptr;
    return m_miniport != nullptr ? m_miniport->QueryInterface(iid, out) : STATUS_INVALID_DEVICE_REQUEST;
}

// The commit has two phases. Start type 0 creates, registers and connects in the initial one, and
// the final one just reports the result. Start type 1 only creates at first and registers in the
// final phase, holding its connected ports locked in between.
HRESULT STDMETHODCALLTYPE CPortDeviceInstaller::CommitFeature(enFMgrInitialState state)
{
    if (state == FMGR_STATE_FINAL) {
        HRESULT hr = E_FAIL;
        if (m_startType == 1) {
            // This state proves that the initial commit created the port and locked the peers, so
            // the unlock below has locks to undo. It runs even if the start failed.
            if (m_status == STATUS_CREATED) {
                m_status = NT_SUCCESS(StartDevice()) ? STATUS_STARTED : STATUS_START_FAILED;
                UnlockConnectionPorts(ConnectionRecords());
            } else {
                m_status = STATUS_START_FAILED;
            }
            hr = m_status == STATUS_STARTED ? S_OK : E_FAIL;
        } else if (m_startType == 0) {
            hr = m_status == STATUS_STARTED ? S_OK : E_FAIL;
        }
        // Gives back the lock of the initial commit. It must follow StartDevice, since the last
        // unlock clears the port and miniport that the start needs.
        Unlock();
        return hr;
    }
    if (state != FMGR_STATE_INITIAL_DEFAULT) return E_FAIL;
    // Taken before the checks, so the Unlock of the final commit has its counterpart even when
    // this phase fails.
    Lock();
    if (m_startType != 0 && m_startType != 1) return E_FAIL;
    if (!IsDeviceEnabled()) {
        m_status = STATUS_DISABLED;
        return E_FAIL;
    }
    // The peers are locked only once the device exists. If locking fails, LockConnectionPorts has
    // already undone its own locks, so none are released here.
    if (!NT_SUCCESS(CreateDevice()) || !NT_SUCCESS(LockConnectionPorts())) {
        m_status = m_startType == 0 ? STATUS_START_FAILED : STATUS_CREATE_FAILED;
        return E_FAIL;
    }
    if (m_startType == 1) {
        m_status = STATUS_CREATED;
        return S_OK;
    }
    m_status = NT_SUCCESS(StartDevice()) ? STATUS_STARTED : STATUS_START_FAILED;
    // For start type 0 the peers' locks are needed only while the connections are made, so they
    // end here, after success and failure alike.
    UnlockConnectionPorts(ConnectionRecords());
    return m_status == STATUS_STARTED ? S_OK : E_FAIL;
}

NTSTATUS CPortDeviceInstaller::CreateDevice()
{
    // The pointer is valid from here on even if no table row matches, as PortClassId dereferences
    // it.
    m_portClass = &GUID_NULL;
    for (const PortTableRow& row : m_SupportedPortDevices)
        if (IsEqualGUID(*row.ComponentId, m_component)) m_portClass = row.PortClassId;
    NTSTATUS status = PcNewPort(&m_port, *m_portClass);
    if (!NT_SUCCESS(status)) {
        m_port = nullptr;
        return status;
    }
    status = STATUS_NOT_FOUND;
    // The first connection has to name the miniport installer; a missing entry, or one that names
    // a port installer, ends in STATUS_NOT_FOUND.
    if (m_connectionCount != 0) {
        CDeviceInstallerBase* peer = Peer(m_renderer, m_rendererName, m_connections[0]);
        CMiniportDeviceInstaller* miniport = peer != nullptr ? peer->AsMiniport() : nullptr;
        // This query makes the miniport if its installer has not committed yet. The reference it
        // returns belongs to this port and outlasts the peer released below.
        status = miniport != nullptr ? miniport->QueryMiniport(IID_IMiniport, reinterpret_cast<void**>(&m_miniport))
                                     : STATUS_NOT_FOUND;
        ReleasePeer(peer);
    }
    // Port and miniport are kept together or not at all; a port without a miniport could not be
    // initialized.
    if (!NT_SUCCESS(status)) {
        m_miniport = nullptr;
        m_port->Release();
        m_port = nullptr;
    }
    return status;
}

// The port installer that physical connection `index` names, referenced,
// or null when the record names none.
CPortDeviceInstaller* CPortDeviceInstaller::ConnectedPort(ULONG index)
{
    // The index must be below ConnectionRecords(); it is not checked here. The caller returns a
    // non-null result through ReleasePeer.
    const PhysicalConnection& c = m_physical[index];
    CDeviceInstallerBase* peer = Peer(c.Renderer, c.RendererName, c.Component);
    CPortDeviceInstaller* port = peer != nullptr ? peer->AsPort() : nullptr;
    // A peer of the wrong kind is given back at once, because the caller sees only null and could
    // not release it.
    if (port == nullptr) ReleasePeer(peer);
    return port;
}

// Locks the port installer of every physical connection. A record that
// names no port installer fails the lock, and the installers locked before
// it are unlocked again.
NTSTATUS CPortDeviceInstaller::LockConnectionPorts()
{
    const ULONG records = ConnectionRecords();
    for (ULONG i = 0; i < records; ++i) {
        CPortDeviceInstaller* port = ConnectedPort(i);
        if (port == nullptr) {
            // Records 0 to i - 1 hold locks at this point. If record 2 fails, exactly records 0
            // and 1 are unlocked.
            UnlockConnectionPorts(i);
            return STATUS_NOT_FOUND;
        }
        port->Lock();
        // Only the lookup reference is returned; the lock stays until UnlockConnectionPorts finds
        // the same installer again by its record.
        ReleasePeer(port);
    }
    return STATUS_SUCCESS;
}

// Unlocks the port installers of the first `records` physical connections.
void CPortDeviceInstaller::UnlockConnectionPorts(ULONG records)
{
    for (ULONG i = 0; i < records; ++i) {
        CPortDeviceInstaller* port = ConnectedPort(i);
        if (port == nullptr) continue;
        port->Unlock();
        ReleasePeer(port);
    }
}

// Success depends on the registration alone. Connections that cannot be made are not reported and
// do not fail the start.
NTSTATUS CPortDeviceInstaller::StartDevice()
{
    NTSTATUS status = InstallSubDevice();
    if (NT_SUCCESS(status)) {
        m_status = STATUS_STARTED;  // the peers see this port as started
        EstablishPhysicalConnections();
    }
    return status;
}

NTSTATUS CPortDeviceInstaller::InstallSubDevice()
{
    const TvOsPrivateContext* context = Context();
    if (context == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (m_port == nullptr || m_miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Index 0 is in range here: m_miniport is set only when CreateDevice found its installer
    // through that same entry.
    CDeviceInstallerBase* peer = Peer(m_renderer, m_rendererName, m_connections[0]);
    if (peer == nullptr) return STATUS_NOT_FOUND;
    // The miniport's installer goes in as the adapter object, which the port hands to the
    // miniport's own Init; that is how the miniport reaches its features and peers. The port must
    // be initialized before it can be registered as a subdevice.
    NTSTATUS status = m_port->Init(context->DeviceObject, context->Irp, m_miniport,
                                   static_cast<IDeviceInstaller*>(peer), context->ResourceList);
    ReleasePeer(peer);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(context->DeviceObject, m_subdeviceName, m_port);
    if (!NT_SUCCESS(status)) return status;

    WCHAR text[64] = {};
    if (DescriptionText(m_description, text, sizeof text - sizeof(WCHAR))) {
        ULONG length = 0;
        while (length < 63 && text[length] != 0) ++length;
        ULONG size = (length + 1) * sizeof(WCHAR);
        // Each proxy class id serves as the interface class whose key receives the friendly name.
        // The results are ignored, so a name that cannot be written does not undo the
        // registration.
        for (ULONG i = 0; i < ProxyRecords(); ++i)
            DeviceParameter(m_proxies[i], u"FriendlyName", REG_SZ, text, &size, true);
    }
    InitializeMediaCategories();
    return STATUS_SUCCESS;
}

// When two ports name each other, the one that starts second makes the connection, since the first
// still finds its peer not started. Pairs without exactly one topology port are left unconnected.
void CPortDeviceInstaller::EstablishPhysicalConnections()
{
    for (ULONG i = 0; i < ConnectionRecords(); ++i) {
        CPortDeviceInstaller* other = ConnectedPort(i);
        if (other != nullptr && other->Status() == STATUS_STARTED && other->m_portClass != nullptr) {
            if (IsEqualGUID(other->PortClassId(), CLSID_PortTopology))
                ConnectToPortTopology(other, this);
            else if (IsEqualGUID(*m_portClass, CLSID_PortTopology) &&
                     IsPortClass(other->PortClassId(), {&CLSID_PortWaveCyclic, &CLSID_PortWavePci, &CLSID_PortMidi}))
                ConnectToPortTopology(this, other);
        }
        ReleasePeer(other);
    }
}

// The topology's pins are looked up in its filter descriptor, while the pins of the stream side
// are fixed numbers: 1 and 3 for wave, 1 for MIDI. A stream miniport with another pin layout would
// be wired wrongly.
void CPortDeviceInstaller::ConnectToPortTopology(CPortDeviceInstaller* topology, CPortDeviceInstaller* stream)
{
    const TvOsPrivateContext* context = Context();
    // The topology's miniport is still present only while someone holds a lock on that installer.
    if (context == nullptr || topology->m_miniport == nullptr) return;
    const PCFILTER_DESCRIPTOR* filter = nullptr;
    if (!NT_SUCCESS(topology->m_miniport->GetDescription(&filter)) || filter == nullptr) return;
    const ULONG audioIn = FindPin(filter, KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO);
    const ULONG synthIn = FindPin(filter, KSPIN_DATAFLOW_IN, KSNODETYPE_SYNTHESIZER_PIN);
    const ULONG audioOut = FindPin(filter, KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO);
    IUnknown* topoPort = nullptr;
    IUnknown* streamPort = nullptr;
    if (NT_SUCCESS(topology->QueryPort(IID_IUnknown, reinterpret_cast<void**>(&topoPort))) &&
        NT_SUCCESS(stream->QueryPort(IID_IUnknown, reinterpret_cast<void**>(&streamPort)))) {
        const ULONG none = ULONG(-1);
        PDEVICE_OBJECT device = context->DeviceObject;
        if (IsPortClass(stream->PortClassId(), {&CLSID_PortWaveCyclic, &CLSID_PortWavePci})) {
            // The arguments run from source to destination: the topology's output feeds wave pin
            // 1, and wave pin 3 feeds the topology's input. A pin that was not found drops only
            // its own connection.
            if (audioOut != none) PcRegisterPhysicalConnection(device, topoPort, audioOut, streamPort, 1);
            if (audioIn != none) PcRegisterPhysicalConnection(device, streamPort, 3, topoPort, audioIn);
        } else if (IsEqualGUID(stream->PortClassId(), CLSID_PortMidi)) {
            if (synthIn != none) PcRegisterPhysicalConnection(device, streamPort, 1, topoPort, synthIn);
        }
    }
    // If the first query failed the second was not made, so each pointer is tested on its own.
    if (topoPort != nullptr) topoPort->Release();
    if (streamPort != nullptr) streamPort->Release();
}

// Only a value that was read and has bit 0 set disables the device: 1 and 3 disable, 2 does not. A
// missing interface, key or value counts as enabled.
bool CPortDeviceInstaller::IsDeviceEnabled()
{
    ULONG flags = 0;
    ULONG size = sizeof flags;
    return !(NT_SUCCESS(DeviceParameter(KSCATEGORY_AUDIO, u"DisableFlags", REG_DWORD, &flags, &size, false)) &&
             (flags & 1) != 0);
}

// A value of the "Device Parameters" key of this subdevice's interface of
// the given class: the first of the card's interfaces whose link names the
// subdevice.
NTSTATUS CPortDeviceInstaller::DeviceParameter(const GUID& category, const WCHAR* valueName, ULONG type, void* data,
                                               ULONG* size, bool set)
{
    const TvOsPrivateContext* context = Context();
    if (context == nullptr || m_subdeviceName[0] == 0) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT pdo = PcDeviceExtension(context->DeviceObject)->PhysicalDeviceObject;
    PWSTR links = nullptr;
    NTSTATUS status = IoGetDeviceInterfaces(&category, pdo, 0, &links);
    if (!NT_SUCCESS(status)) return status;
    // The answer when no link names the subdevice; a match replaces it with the result of the
    // registry calls.
    status = STATUS_OBJECT_NAME_NOT_FOUND;
    // The list is a run of zero-terminated strings closed by an empty one, so the step at the end
    // of the loop skips the link and its terminator.
    for (PWSTR link = links; *link != 0;) {
        ULONG length = 0;
        while (link[length] != 0) ++length;
        // "\" followed by the subdevice name, at the end of the link.
        ULONG nameLength = 0;
        while (m_subdeviceName[nameLength] != 0) ++nameLength;
        // The length test keeps the index from going below zero, and the backslash stops a name
        // from matching the tail of a longer one. For a 40-character link and a 4-character name,
        // the backslash must be at 35 and the name at 36 to 39.
        bool match = length > nameLength && link[length - nameLength - 1] == u'\\';
        for (ULONG i = 0; match && i < nameLength; ++i) {
            WCHAR a = link[length - nameLength + i], b = m_subdeviceName[i];
            // Letters a to z are compared without case; other characters must be equal.
            if (a >= u'a' && a <= u'z') a = WCHAR(a - 32);
            if (b >= u'a' && b <= u'z') b = WCHAR(b - 32);
            match = a == b;
        }
        if (match) {
            UNICODE_STRING linkName;
            RtlInitUnicodeString(&linkName, link);
            HANDLE interfaceKey = nullptr;
            status = IoOpenDeviceInterfaceRegistryKey(&linkName, KEY_ALL_ACCESS, &interfaceKey);
            if (NT_SUCCESS(status)) {
                UNICODE_STRING subkey;
                RtlInitUnicodeString(&subkey, u"Device Parameters");
                OBJECT_ATTRIBUTES attributes;
                InitializeObjectAttributes(&attributes, &subkey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, interfaceKey,
                                           nullptr);
                HANDLE parameters = nullptr;
                // Writing creates the subkey when it is absent, while reading only opens it, so a
                // lookup leaves the registry unchanged.
                status = set ? ZwCreateKey(&parameters, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                             : ZwOpenKey(&parameters, KEY_READ, &attributes);
                if (NT_SUCCESS(status)) {
                    UNICODE_STRING value;
                    RtlInitUnicodeString(&value, valueName);
                    if (set) {
                        status = ZwSetValueKey(parameters, &value, 0, type, data, *size);
                    } else {
                        // An array of ULONG gives the record its alignment. Its 320 bytes hold a
                        // 12-byte header and up to 308 bytes of data; a longer value makes the
                        // query itself fail, and *size is then left alone.
                        ULONG buffer[80];
                        ULONG got = 0;
                        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
                        status =
                            ZwQueryValueKey(parameters, &value, KeyValuePartialInformation, info, sizeof buffer, &got);
                        if (NT_SUCCESS(status)) {
                            // Data that fits the local buffer but not the caller's is not copied;
                            // *size still receives the length that is needed.
                            if (info->DataLength > *size) {
                                status = STATUS_BUFFER_TOO_SMALL;
                            } else {
                                RtlCopyMemory(data, info->Data, info->DataLength);
                            }
                            *size = info->DataLength;
                        }
                    }
                    ZwClose(parameters);
                }
                ZwClose(interfaceKey);
            }
            // The search ends at the first match even if its key could not be opened, and that
            // failure is the result.
            break;
        }
        link += length + 1;
    }
    // The system allocated the list for the caller, so each path that obtained it has to come
    // through here.
    ExFreePool(links);
    return status;
}

// Publishes the display names of the filter's pins and nodes under the MediaCategories key. The
// subdevice is already registered by now, so each failure just leaves names out and nothing is
// reported.
void CPortDeviceInstaller::InitializeMediaCategories()
{
    if (m_miniport == nullptr) return;
    const PCFILTER_DESCRIPTOR* filter = nullptr;
    if (!NT_SUCCESS(m_miniport->GetDescription(&filter)) || filter == nullptr) return;
    IasOSSrv* os = nullptr;
    if (FAILED(m_device->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os))) || os == nullptr) return;
    IasTvString* strings = nullptr;
    if (FAILED(os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&strings))) || strings == nullptr) {
        os->Release();
        return;
    }
    UNICODE_STRING rootName;
    RtlInitUnicodeString(&rootName, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &rootName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE root = nullptr;
    if (NT_SUCCESS(ZwCreateKey(&root, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr))) {
        // Writes one id: its localized text becomes the Name value of a subkey named by the GUID
        // string. An id without localized text gets no key. An id that occurs twice rewrites the
        // same key with the same values.
        auto write = [&](const GUID& id) {
            // The 2048-byte buffer comes from the pool because kernel stacks are small.
            auto* text = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, 2048, TV_TAG_DDK));
            if (text == nullptr) return;
            RtlZeroMemory(text, 2048);
            UNICODE_STRING keyName = {};
            // Asking for 2046 bytes leaves the last character of the zeroed buffer as terminator,
            // so the scan below, which stops at 1023, writes at most 2048 bytes.
            if (strings->TvGetLocalizedStringW(id, 2046, text) != nullptr &&
                NT_SUCCESS(RtlStringFromGUID(id, &keyName))) {
                OBJECT_ATTRIBUTES sub;
                InitializeObjectAttributes(&sub, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
                HANDLE key = nullptr;
                if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &sub, 0, nullptr, 0, nullptr))) {
                    ULONG length = 0;
                    while (length < 1023 && text[length] != 0) ++length;
                    UNICODE_STRING name;
                    RtlInitUnicodeString(&name, u"Name");
                    ZwSetValueKey(key, &name, 0, REG_SZ, text, (length + 1) * sizeof(WCHAR));
                    ULONG zero = 0;
                    RtlInitUnicodeString(&name, u"Display");
                    ZwSetValueKey(key, &name, 0, REG_BINARY, &zero, sizeof zero);
                    ZwClose(key);
                }
            }
            // keyName starts out zeroed, so a null buffer means that the GUID string was not made
            // and there is nothing to free.
            if (keyName.Buffer != nullptr) RtlFreeUnicodeString(&keyName);
            ExFreePoolWithTag(text, TV_TAG_DDK);
        };
        for (ULONG i = 0; i < filter->PinCount; ++i) {
            const auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                                        i * filter->PinSize);
            // A pin may have no name of its own and is then passed over; the nodes below follow
            // the same rule.
            if (pin->KsPinDescriptor.Name != nullptr) write(*pin->KsPinDescriptor.Name);
        }
        for (ULONG i = 0; i < filter->NodeCount; ++i) {
            // As with the pins, the step is the descriptor's NodeSize, not the size of the C type.
            const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(
                reinterpret_cast<const UCHAR*>(filter->Nodes) + i * filter->NodeSize);
            if (node->Name != nullptr) write(*node->Name);
        }
        static const GUID kExtra[2] = {{0xDFF21FE4, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
                                       {0x185FEE00, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}};
        // These two ids are written for every filter, whether or not a pin or node refers to them.
        for (const GUID& id : kExtra) write(id);
        ZwClose(root);
    }
    strings->Release();
    os->Release();
}
