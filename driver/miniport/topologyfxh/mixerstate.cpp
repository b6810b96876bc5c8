// The mixer state record: the recording side of the mixer (which source is
// recorded, whether it is muted towards the speakers, and the node values
// on every recordable source's path to the recording destination) as a
// big-endian RIFF list written and read through the OS services' RIFX facet.
//
//   LIST 'MMXS'
//     LIST 'mmxl'                  one per source connected to the recorder
//       'mxid' {name GUID, state}  20 bytes
//       LIST 'mmxm'
//         'ctrl' {param, 12 words} 52 bytes, one per node on the path
#include "iasrifx.h"
#include "topodescriptor.h"

namespace {

const ULONG kRoot = RIFX_FOURCC('M', 'M', 'X', 'S');
const ULONG kSource = RIFX_FOURCC('m', 'm', 'x', 'l');
const ULONG kSourceId = RIFX_FOURCC('m', 'x', 'i', 'd');
const ULONG kControls = RIFX_FOURCC('m', 'm', 'x', 'm');
const ULONG kControl = RIFX_FOURCC('c', 't', 'r', 'l');

// Record states of a source.
const ULONG kNotRecorded = 0;
const ULONG kRecorded = 1;
const ULONG kRecordedMuted = 2;

// The record level is stored under the channel-levels bit.
ULONG StoredParam(ULONG param) { return param == BMIXPARAM_RECORDLEVEL ? ULONG(BMIXPARAM_CHANNELLEVELS) : param; }
ULONG LoadedParam(ULONG param) { return param == BMIXPARAM_CHANNELLEVELS ? ULONG(BMIXPARAM_RECORDLEVEL) : param; }

ULONG BigEndian32(const BYTE* p) { return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3]; }

// The source's mute node on its path to dest, or null.
CNodeDescriptor* MuteToward(const CFilterPinDescriptor* source, const CFilterPinDescriptor* dest)
{
    if (dest == nullptr || !source->IsConnectedToFilterPin(dest)) return nullptr;
    for (CNodeDescriptor* node = source->FindNode(BMIXPARAM_MUTE, nullptr); node != nullptr;
         node = source->FindNode(BMIXPARAM_MUTE, node))
        if (node->IsConnectedToFilterPin(dest)) return node;
    return nullptr;
}

// The writer's cursor: where the next element goes and the room left.
struct Cursor {
    IasRifx* rifx;
    BYTE* at;
    ULONG remaining;

    bool Open(ULONG code, bool list, ULONG** size)
    {
        BYTE* next = nullptr;
        HRESULT hr = list ? rifx->rifxOpenList(at, code, size, &next, &remaining)
                          : rifx->rifxOpenChunk(at, code, size, &next, &remaining);
        if (FAILED(hr)) return false;
        at = next;
        return true;
    }
    void Close(bool list, ULONG* size, ULONG* parent)
    {
        BYTE* next = nullptr;
        HRESULT hr = list ? rifx->rifxCloseList(at, size, parent, &next, &remaining)
                          : rifx->rifxCloseChunk(at, size, parent, &next, &remaining);
        if (SUCCEEDED(hr)) at = next;
    }
    bool Dword(ULONG value, ULONG* size)
    {
        BYTE* next = nullptr;
        if (FAILED(rifx->rifxWriteDWORD(at, value, size, &next, &remaining))) return false;
        at = next;
        return true;
    }
    bool Guid(REFGUID value, ULONG* size)
    {
        BYTE* next = nullptr;
        if (FAILED(rifx->rifxWriteCLSID(at, value, size, &next, &remaining))) return false;
        at = next;
        return true;
    }
};

// A chunk's reader: its data and the bytes it declares.
struct Reader {
    IasRifx* rifx;
    BYTE* at;
    ULONG remaining;

    bool Dword(ULONG* value) { return SUCCEEDED(rifx->rifxReadDWORD(at, &at, &remaining, value)); }
    bool Guid(GUID* value) { return SUCCEEDED(rifx->rifxReadCLSID(at, &at, &remaining, value)); }
};

}  // namespace

NTSTATUS CMixerFilterDescriptor::ReadState(IasRifx* rifx, BYTE* buffer, ULONG* length)
{
    CDescriptorLock lock(this);
    if (rifx == nullptr || buffer == nullptr || length == nullptr) return STATUS_INVALID_PARAMETER;
    Cursor out = {rifx, buffer, *length};
    ULONG* rootSize = nullptr;
    if (!out.Open(kRoot, true, &rootSize)) return STATUS_INVALID_PARAMETER;

    CFilterPinDescriptor* record = RecordPin();
    CFilterPinDescriptor* speakers = Pin(BMIXSTRIP_SPEAKERS, 0);
    for (CFilterPinDescriptor* source = record != nullptr ? m_sources.First() : nullptr; source != nullptr;
         source = m_sources.Next(source)) {
        if (!source->IsConnectedToFilterPin(record)) continue;
        ULONG* sourceSize = nullptr;
        if (!out.Open(kSource, true, &sourceSize)) continue;

        ULONG state = kNotRecorded;
        if (source->IsPinSelectedForRecord(record)) {
            state = kRecorded;
            if (CNodeDescriptor* mute = MuteToward(source, speakers)) {
                BMIXPARAMVALUE value;
                mute->GetBMixParmValue(&value);
                if (value.Value[0] == 1) state = kRecordedMuted;
            }
        }
        ULONG* idSize = nullptr;
        if (out.Open(kSourceId, false, &idSize)) {
            if (out.Guid(source->m_name, idSize)) out.Dword(state, idSize);
            out.Close(false, idSize, sourceSize);
        }

        ULONG* controlsSize = nullptr;
        if (out.Open(kControls, true, &controlsSize)) {
            for (CNodeDescriptor* node = source->FindNode(0xFFFFFFFF, nullptr); node != nullptr;
                 node = source->FindNode(0xFFFFFFFF, node)) {
                if (node->DestFilterPin(BMIXSTRIP_RECORD) != record) continue;
                ULONG* controlSize = nullptr;
                if (!out.Open(kControl, false, &controlSize)) continue;
                BMIXPARAMVALUE value;
                node->GetBMixParmValue(&value);
                bool written = out.Dword(StoredParam(node->m_param), controlSize);
                for (ULONG i = 0; written && i < 12; ++i) written = out.Dword(ULONG(value.Value[i]), controlSize);
                out.Close(false, controlSize, controlsSize);
            }
            out.Close(true, controlsSize, sourceSize);
        }
        out.Close(true, sourceSize, rootSize);
    }
    out.Close(true, rootSize, nullptr);
    *length = RIFX_CHUNK_HEADER + BigEndian32(reinterpret_cast<BYTE*>(rootSize));
    return STATUS_SUCCESS;
}

NTSTATUS CMixerFilterDescriptor::WriteState(IasRifx* rifx, BYTE* buffer, ULONG length)
{
    CDescriptorLock lock(this);
    if (rifx == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // The root must be an 'MMXS' list that lies wholly inside the buffer;
    // the facet walks the children within the sizes their parents declare.
    if (length < RIFX_LIST_HEADER || BigEndian32(buffer) != RIFX_ID_LIST || BigEndian32(buffer + 8) != kRoot)
        return STATUS_SUCCESS;
    if (BigEndian32(buffer + 4) > length - RIFX_CHUNK_HEADER) return STATUS_SUCCESS;

    CFilterPinDescriptor* record = RecordPin();
    if (record == nullptr) return STATUS_SUCCESS;
    CFilterPinDescriptor* speakers = Pin(BMIXSTRIP_SPEAKERS, 0);
    BYTE* list = nullptr;
    for (ULONG n = 0; SUCCEEDED(rifx->rifxFindList(buffer, kSource, n, &list)); ++n) {
        Reader id = {rifx, nullptr, 0};
        if (FAILED(rifx->rifxFindChunk(list, kSourceId, 0, &id.at, &id.remaining))) continue;
        GUID name;
        ULONG state = 0;
        if (!id.Guid(&name) || !id.Dword(&state)) continue;

        CFilterPinDescriptor* source = m_sources.First();
        while (source != nullptr && !(source->IsConnectedToFilterPin(record) && source->IsSameGroupName(name)))
            source = m_sources.Next(source);
        if (source == nullptr) continue;

        BYTE* controls = nullptr;
        if (SUCCEEDED(rifx->rifxFindList(list, kControls, 0, &controls))) {
            Reader control = {rifx, nullptr, 0};
            for (ULONG k = 0; SUCCEEDED(rifx->rifxFindChunk(controls, kControl, k, &control.at, &control.remaining));
                 ++k) {
                ULONG param = 0;
                BMIXPARAMVALUE value = {};
                bool read = control.Dword(&param);
                for (ULONG i = 0; read && i < 12; ++i) read = control.Dword(reinterpret_cast<ULONG*>(&value.Value[i]));
                if (!read) continue;
                param = LoadedParam(param);
                CNodeDescriptor* node = source->FindNode(param, nullptr);
                while (node != nullptr && node->DestFilterPin(BMIXSTRIP_RECORD) != record)
                    node = source->FindNode(param, node);
                // Only the recording source's values reach the hardware.
                if (node != nullptr) node->SetBMixParmValue(value, TRUE, state == kNotRecorded);
            }
        }
        if (state != kNotRecorded) {
            SelectRecordPath(source, record);
            if (CNodeDescriptor* mute = MuteToward(source, speakers)) {
                BMIXPARAMVALUE value = {};
                value.Value[0] = state == kRecordedMuted ? 1 : 0;
                mute->SetBMixParmValue(value, TRUE, FALSE);
            }
        }
    }
    return STATUS_SUCCESS;
}
