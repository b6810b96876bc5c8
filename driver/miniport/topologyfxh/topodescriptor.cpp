/*
 * Turns a hardware mixer's lines into a port-class description of pins, nodes and connections,
 * then serves reads and writes of the node values. Initialize groups the lines into pins, numbers
 * them, builds the node chains between sources and destinations and copies the result into arrays.
 * Afterwards Get and Set find a node by number and go through ReadNode and WriteNode, which work
 * on a cached value in 1/65536 dB and on the lines behind the node's pin. Hardware changes come
 * back through OnEvent, refresh the cache and raise an event for the node. Requests and line
 * events share one lock that its owning thread may take again.
 */
#include "topodescriptor.h"

#include "ospatches.h"
#include "topotables.h"
#include "tvnew.h"

namespace {

// Lines a mixer may report; enumeration stops there even if GetLine never
// fails.
const ULONG kMaxLines = 256;
// Channel words of a value (levels, peak meter).
const ULONG kChannelWords = 8;
// Bits a source pin never turns into nodes.
const ULONG kSourceDropped = BMIXPARAM_LEVEL_KINDS | BMIXPARAM_SELECT;
// Bits that never reach a recording destination's node chain.
const ULONG kRecordDestKept = 0xFFFF7678;
// Bits the recording side of a source drops in favour of the record level.
const ULONG kRecordSideDropped = BMIXPARAM_LEVEL | BMIXPARAM_MUTE | BMIXPARAM_CHANNELLEVELS | BMIXPARAM_LEVEL_KINDS;
// Nodes whose value is not copied to the recording line when a path is
// selected: mix, record select, record level, toggle, digital out, boost.
const ULONG kNotCopiedToRecord = 0x70014008;

ULONG DestIndex(ULONG strip) { return strip - BMIXSTRIP_FIRST_DEST; }
// DestIndex is unsigned, so a strip below BMIXSTRIP_FIRST_DEST wraps to a huge index and fails
// this one comparison, just like a strip that lies too high.
bool IsDestStrip(ULONG strip) { return DestIndex(strip) < BMIXSTRIP_DEST_COUNT; }

// Carries a node value between the units by its parameter: level words go
// through level(), on/off words and the peak meter pass as they are (mute
// as 0 or 1), parameters without a value give zeros.
void ConvertUnits(ULONG param, const LONG* in, LONG* out, LONG (*level)(LONG))
{
    // out is cleared before in is read, so the two must not be the same array. Words a parameter
    // does not use stay 0.
    RtlZeroMemory(out, sizeof(MIXER_PARAMVALUE));
    switch (param) {
    case BMIXPARAM_LEVEL:
    case BMIXPARAM_TREBLE:
    case BMIXPARAM_BASS:
        out[0] = level(in[0]);
        break;
    case BMIXPARAM_CHANNELLEVELS:
    case BMIXPARAM_RECORDLEVEL:
        for (ULONG c = 0; c < kChannelWords; ++c) out[c] = level(in[c]);
        break;
    case BMIXPARAM_MUTE:
        out[0] = in[0] != 0 ? 1 : 0;
        break;
    case BMIXPARAM_BOOST:
    case BMIXPARAM_DIGITALOUT:
    case BMIXPARAM_TOGGLE:
        out[0] = in[0];
        break;
    case BMIXPARAM_PEAKMETER:
        for (ULONG c = 0; c < kChannelWords; ++c) out[c] = in[c];
        break;
    default:
        break;
    }
}

void ToKs(ULONG param, const BMIXPARAMVALUE& hw, MIXER_PARAMVALUE* ks)
{
    // The hardware word is taken as unsigned. With floating point available, full scale 65535
    // becomes 0 dB and 32768 about -6.02 dB.
    ConvertUnits(param, hw.Value, ks->Value, [](LONG linear) { return cvtLinearTodB(ULONG(linear)); });
}

void ToHw(ULONG param, const MIXER_PARAMVALUE& ks, BMIXPARAMVALUE* hw)
{
    // With floating point available, -20 dB, held as -1310720, becomes a tenth of 65535, cut to
    // 6553.
    ConvertUnits(param, ks.Value, hw->Value, cvtdBToLinear);
}

// Parameters whose values the descriptor carries; the others (mid, equalizer,
// select, record select, mix) only have nodes and are never written.
bool CarriesValue(ULONG param)
{
    switch (param) {
    case BMIXPARAM_LEVEL:
    case BMIXPARAM_TREBLE:
    case BMIXPARAM_BASS:
    case BMIXPARAM_CHANNELLEVELS:
    case BMIXPARAM_RECORDLEVEL:
    case BMIXPARAM_MUTE:
    case BMIXPARAM_BOOST:
    case BMIXPARAM_DIGITALOUT:
    case BMIXPARAM_TOGGLE:
    case BMIXPARAM_PEAKMETER:
        return true;
    default:
        return false;
    }
}

bool IsOnOff(ULONG param)
{
    return param == BMIXPARAM_MUTE || param == BMIXPARAM_BOOST || param == BMIXPARAM_DIGITALOUT ||
           param == BMIXPARAM_TOGGLE;
}

// The first accessor of pin whose line supports param.
CAccessorDescriptor* FirstSupporting(const CFilterPinDescriptor* pin, ULONG param, BMIXLINEINFO* info)
{
    // On success info describes the accessor returned, so callers need not ask the line again.
    // After a null result it must not be used.
    for (CAccessorDescriptor* a = pin->m_accessors.First(); a != nullptr; a = pin->m_accessors.Next(a))
        if (a->Info(info) && (info->Supported & param) != 0) return a;
    return nullptr;
}

// The source filter pin of the chain that feeds a node's input pin.
CFilterPinDescriptor* ChainSource(const CFilterDescriptor* filter, const CPinDescriptor* input)
{
    // Steps back over the input's wire. A wire from a pin the filter owns gives that filter pin
    // itself; a wire from a node gives the pin recorded in the node's m_sourcePin, so the chain
    // needs no walking. An unconnected input gives null.
    if (input == nullptr || input->m_wire == nullptr) return nullptr;
    CPinDescriptor* from = input->m_wire->m_from;
    if (from == nullptr || from->m_owner == nullptr) return nullptr;
    if (from->m_owner == filter) return static_cast<CFilterPinDescriptor*>(from);
    return from->m_owner->m_sourcePin;
}

// A line reference held for the length of a call, so that a line that goes
// away meanwhile (its sink is told so) stays valid until the call is done.
class LineRef {
public:
    explicit LineRef(IhaBMixerLine* line) : m_line(line)
    {
        if (m_line != nullptr) m_line->AddRef();
    }
    ~LineRef()
    {
        if (m_line != nullptr) m_line->Release();
    }
    // A copy would release the same reference a second time.
    LineRef(const LineRef&) = delete;
    LineRef& operator=(const LineRef&) = delete;
    IhaBMixerLine* operator->() const { return m_line; }
    explicit operator bool() const { return m_line != nullptr; }
    IhaBMixerLine* get() const { return m_line; }

private:
    IhaBMixerLine* m_line;
};

}  // namespace

// ---------------------------------------------------------------------------
// CAccessorDescriptor

CAccessorDescriptor::~CAccessorDescriptor()
{
    // The sink goes first: UnadviseSink needs m_line, and the line must not call an accessor that
    // is being destroyed.
    Unadvise();
    if (m_line != nullptr) m_line->Release();
    m_line = nullptr;
}

HRESULT CAccessorDescriptor::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_FAIL;
    if (iid == IID_IUnknown || iid == IID_IDrvBMixerNotifySink) {
        *out = static_cast<IDrvBMixerNotifySink*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_FAIL;
}

// For the two change events value is the parameter bit concerned, and the pin passes it to its
// nodes. The lock lets its owner in again, so an event raised on the same thread inside one of the
// descriptor's own writes does not deadlock.
HRESULT CAccessorDescriptor::OnEvent(ULONG event, ULONG value, void* /*context*/)
{
    // The pin comes from the accessor itself, not from the context the
    // hardware hands back.
    CDescriptorLock lock(m_pin != nullptr ? m_pin->m_filter : nullptr);
    if (event == BMIXEVENT_PARAM_CHANGED || event == BMIXEVENT_SUPPORT_CHANGED) {
        if (m_pin != nullptr) m_pin->HandleControlChange(value, event);
    } else if (event == BMIXEVENT_LINE_STATE && value == BMIXLINE_STATE_REMOVED) {
        // The accessor stays in its pin's list without a line; Info then fails and the loops pass
        // over it. A call still running on the line keeps it alive through LineRef.
        Unadvise();
        if (m_line != nullptr) m_line->Release();
        m_line = nullptr;
    }
    return 0;
}

void CAccessorDescriptor::Attach(IhaBMixerLine* line)
{
    // Takes a reference of its own, so EnumerateLines can give back the one it got. The accessor
    // must not hold a line yet, since an earlier one is not released here.
    m_line = line;
    if (m_line != nullptr) m_line->AddRef();
}

void CAccessorDescriptor::Advise()
{
    // A cookie of 0 stands for not advised, so a repeated call does nothing. m_filterMask must be
    // set beforehand because it is handed to the line here.
    if (m_line == nullptr || m_cookie != 0) return;
    ULONG cookie = 0;
    if (SUCCEEDED(m_line->AdviseSink(this, m_filterMask, m_pin, &cookie))) m_cookie = cookie;
}

void CAccessorDescriptor::Unadvise()
{
    if (m_line == nullptr || m_cookie == 0) return;
    m_line->UnadviseSink(m_cookie);
    m_cookie = 0;
}

// Returns false with info all zero when the line is gone or fails, so AddAccessor can test LinkId
// without looking at the result.
bool CAccessorDescriptor::Info(BMIXLINEINFO* info) const
{
    RtlZeroMemory(info, sizeof(*info));
    if (m_line == nullptr) return false;
    if (FAILED(m_line->GetLineInfo(info))) {
        RtlZeroMemory(info, sizeof(*info));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// CNodeDescriptor

CFilterPinDescriptor* CNodeDescriptor::DestFilterPin(ULONG strip) const
{
    return IsDestStrip(strip) ? m_destPins[DestIndex(strip)] : nullptr;
}

bool CNodeDescriptor::IsConnectedToFilterPin(const CFilterPinDescriptor* pin) const
{
    // A source pin matches through m_sourcePin, a destination through the slot for its strip.
    // Nodes in a destination's own chain have empty slots, so they do not count as connected to
    // that destination.
    if (pin == nullptr) return false;
    if (pin->m_kind == PIN_KIND_INPUT) return pin == m_sourcePin;
    return DestFilterPin(pin->m_strip) == pin;
}

CFilterDescriptor* CNodeDescriptor::Filter() const { return m_sourcePin != nullptr ? m_sourcePin->m_filter : nullptr; }

// Converts the cached dB value; the hardware is not read.
void CNodeDescriptor::GetBMixParmValue(BMIXPARAMVALUE* value) const { ToHw(m_param, m_value, value); }

// Takes a value in hardware units for the cache, the lines or both. WriteNode has already filled
// the cache and passes updateCache FALSE; WriteState passes noWrite for sources that are not
// recorded, so just their cache changes. A disabled node ignores the call.
void CNodeDescriptor::SetBMixParmValue(const BMIXPARAMVALUE& value, BOOLEAN updateCache, BOOLEAN noWrite)
{
    if (!m_enabled) return;
    if (updateCache) ToKs(m_param, value, &m_value);
    if (noWrite) return;
    // While m_busy is set, HandleParameterEvent refuses the refresh that the write itself
    // provokes, so the hardware's rounded value does not replace the cached one.
    m_busy = 1;
    // A record level belongs to the recording destination: it goes to that pin's lines as channel
    // levels, not to the lines of the source the node hangs on.
    if (m_param == BMIXPARAM_RECORDLEVEL) {
        CFilterPinDescriptor* record = DestFilterPin(BMIXSTRIP_RECORD);
        if (record != nullptr) {
            for (CAccessorDescriptor* a = record->m_accessors.First(); a != nullptr; a = record->m_accessors.Next(a))
                if (a->m_line != nullptr && !a->Filtered())
                    LineRef(a->m_line)->SetParam(BMIXPARAM_CHANNELLEVELS, value);
        }
    } else if (CarriesValue(m_param) && m_accessors != nullptr) {
        // Writes the value to the unfiltered lines whose mode is ordinary or multiplexed and tells
        // whether a multiplexed one was among them. The unmute case below may need it a second
        // time.
        auto writeLines = [&]() {
            bool multiplexed = false;
            for (CAccessorDescriptor* a = m_accessors->First(); a != nullptr; a = m_accessors->Next(a)) {
                BMIXLINEINFO info;
                if (a->Filtered() || !a->Info(&info)) continue;
                if (info.Mode != BMIXLINE_MODE_ORDINARY && info.Mode != BMIXLINE_MODE_MULTIPLEXED) continue;
                if (info.Mode == BMIXLINE_MODE_MULTIPLEXED) multiplexed = true;
                LineRef line(a->m_line);
                if (line) line->SetParam(m_param, value);
            }
            return multiplexed;
        };
        bool multiplexed = writeLines();
        // Unmuting a line that shares a hardware path only sounds once the
        // line is selected.
        if (m_param == BMIXPARAM_MUTE && multiplexed && value.Value[0] == 0 && m_sourcePin != nullptr) {
            MIXER_PARAMVALUE readBack;
            // EstimateValue reads ordinary lines only. When all lines of the pin are multiplexed
            // it reads none and gives mute as 1, so the unmute goes on to select the line.
            EstimateValue(&readBack);
            if (readBack.Value[0] != 0) {
                m_sourcePin->SelectMultiplexedLine();
                // SelectMultiplexedLine mutes the line of a pin that has just one, so the unmute
                // has to be written again.
                writeLines();
            }
        }
    }
    m_busy = 0;
}

// Success tells HandleControlChange to raise an event. Enabling an enabled node or disabling a
// disabled one therefore fails: nothing changed, so no event goes out.
NTSTATUS CNodeDescriptor::HandleParameterEvent(ULONG event)
{
    switch (event) {
    case PARMEVENT_ENABLE:
        if (m_enabled) return STATUS_UNSUCCESSFUL;
        m_enabled = 1;
        return STATUS_SUCCESS;
    case PARMEVENT_DISABLE:
        if (!m_enabled) return STATUS_UNSUCCESSFUL;
        m_enabled = 0;
        return STATUS_SUCCESS;
    case PARMEVENT_REFRESH:
        // The echo of the node's own write is not read back.
        if (m_busy) return STATUS_INVALID_DEVICE_REQUEST;
        EstimateValue(&m_value);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Combines the pin's ordinary lines into one value. Levels and meters are averaged in linear units
// before conversion: 40000 and 20000 give 30000. Mute is 1 unless some line returned 0 or could
// not be read; the other switches are 1 as soon as one line is on. The caller decides whether the
// result goes into the cache.
void CNodeDescriptor::EstimateValue(MIXER_PARAMVALUE* value) const
{
    BMIXPARAMVALUE hw = {};
    if (m_accessors != nullptr) {
        // Sums of unsigned words over the lines read; 64 bits cannot overflow.
        unsigned long long sum[kChannelWords] = {};
        ULONG count[kChannelWords] = {};
        bool anyFailedOrZero = false;
        bool anyOn = false;
        // Lines offer the record level as channel levels, so that bit is read in its place.
        const ULONG readBit = m_param == BMIXPARAM_RECORDLEVEL ? ULONG(BMIXPARAM_CHANNELLEVELS) : m_param;
        for (CAccessorDescriptor* a = m_accessors->First(); a != nullptr; a = m_accessors->Next(a)) {
            BMIXLINEINFO info;
            if (!a->Info(&info) || info.Mode != BMIXLINE_MODE_ORDINARY) continue;
            BMIXPARAMVALUE v = {};
            bool read = SUCCEEDED(LineRef(a->m_line)->GetParam(readBit, &v));
            switch (m_param) {
            case BMIXPARAM_LEVEL:
            case BMIXPARAM_TREBLE:
            case BMIXPARAM_BASS:
                if (read && (info.Supported & m_param) != 0) {
                    sum[0] += ULONG(v.Value[0]);
                    ++count[0];
                }
                break;
            case BMIXPARAM_CHANNELLEVELS:
            case BMIXPARAM_RECORDLEVEL:
                if (read && (info.Supported & BMIXPARAM_CHANNELLEVELS) != 0) {
                    ULONG last = info.Channels < kChannelWords ? info.Channels : kChannelWords;
                    // Channels serves as an end index here, not as a count from FirstChannel:
                    // FirstChannel 2 with Channels 4 reads words 2 and 3. The cap on last keeps c
                    // inside the eight-word arrays.
                    for (ULONG c = info.FirstChannel; c < last; ++c) {
                        sum[c] += ULONG(v.Value[c]);
                        ++count[c];
                    }
                }
                break;
            case BMIXPARAM_MUTE:
                if (!read || v.Value[0] == 0) anyFailedOrZero = true;
                break;
            case BMIXPARAM_BOOST:
            case BMIXPARAM_DIGITALOUT:
            case BMIXPARAM_TOGGLE:
                if (read && v.Value[0] != 0) anyOn = true;
                break;
            case BMIXPARAM_PEAKMETER:
                if (read) {
                    ULONG last = info.Channels < kChannelWords ? info.Channels : kChannelWords;
                    for (ULONG c = 0; c < last; ++c) {
                        sum[c] += ULONG(v.Value[c]);
                        ++count[c];
                    }
                }
                break;
            default:
                break;
            }
        }
        if (m_param == BMIXPARAM_MUTE) {
            hw.Value[0] = anyFailedOrZero ? 0 : 1;
        } else if (IsOnOff(m_param)) {
            hw.Value[0] = anyOn ? 1 : 0;
        } else {
            // Each channel divides by its own count, since lines may cover different channels. A
            // channel that no line covered stays 0, and the test keeps it from dividing by zero.
            for (ULONG c = 0; c < kChannelWords; ++c)
                if (count[c] != 0) hw.Value[c] = LONG(ULONG(sum[c] / count[c]));
        }
    }
    ToKs(m_param, hw, value);
}

CPinDescriptor* CNodeDescriptor::NewInputPin()
{
    // Inputs count from 1 in creation order. The record select node uses these numbers as its
    // value, so the order in which BuildChains joins the sources decides what clients see.
    CPinDescriptor* pin = CList<CPinDescriptor>::NewItem(m_inputs.Count() + 1, PIN_KIND_INPUT, this);
    if (pin != nullptr) m_inputs.Put(pin);
    return pin;
}

CPinDescriptor* CNodeDescriptor::NewOutputPin()
{
    // Outputs carry number 0. A boost node shared by several chains gets one output per chain,
    // because a pin remembers a single wire.
    CPinDescriptor* pin = CList<CPinDescriptor>::NewItem(0UL, PIN_KIND_OUTPUT, this);
    if (pin != nullptr) m_outputs.Put(pin);
    return pin;
}

CPinDescriptor* CNodeDescriptor::InputPin(ULONG number) const
{
    for (CPinDescriptor* pin = m_inputs.First(); pin != nullptr; pin = m_inputs.Next(pin))
        if (pin->m_number == number) return pin;
    return nullptr;
}

// ---------------------------------------------------------------------------
// CFilterPinDescriptor

CFilterPinDescriptor::CFilterPinDescriptor(CFilterDescriptor* filter, ULONG kind)
    : CPinDescriptor(0, kind, filter),
      m_filter(filter)
{}

CNodeDescriptor* CFilterPinDescriptor::FindNode(ULONG param, const CNodeDescriptor* previous) const
{
    // Walks the filter's common node list and picks the nodes whose m_sourcePin is this pin.
    // Passing the previous result continues after it, and 0xFFFFFFFF matches any parameter. One
    // parameter can give several nodes, since a source has a chain to each destination it reaches.
    const CList<CNodeDescriptor>& nodes = m_filter->m_nodes;
    for (CNodeDescriptor* node = previous != nullptr ? nodes.Next(previous) : nodes.First(); node != nullptr;
         node = nodes.Next(node))
        if (node->m_sourcePin == this && (param == 0xFFFFFFFF || node->m_param == param)) return node;
    return nullptr;
}

ULONG* CFilterPinDescriptor::MaskFor(ULONG strip) { return IsDestStrip(strip) ? &m_masks[DestIndex(strip)] : nullptr; }

ULONG CFilterPinDescriptor::Mask(ULONG strip) const
{
    // A strip that is not a destination reads as not connected, which lets IsConnectedToFilterPin
    // do without a range check.
    return IsDestStrip(strip) ? m_masks[DestIndex(strip)] : ULONG(BMIXPARAM_NOTCONNECTED);
}

bool CFilterPinDescriptor::IsConnectedToFilterPin(const CFilterPinDescriptor* dest) const
{
    return dest != nullptr && (Mask(dest->m_strip) & BMIXPARAM_NOTCONNECTED) == 0;
}

IhaBMixerLine* CFilterPinDescriptor::FirstLine() const
{
    // The pointer is borrowed. Wrap it in a LineRef before calling the line, which may be removed
    // meanwhile.
    for (CAccessorDescriptor* a = m_accessors.First(); a != nullptr; a = m_accessors.Next(a))
        if (a->m_line != nullptr) return a->m_line;
    return nullptr;
}

bool CFilterPinDescriptor::OwnsLine(const IhaBMixerLine* line) const
{
    if (line == nullptr) return false;
    for (CAccessorDescriptor* a = m_accessors.First(); a != nullptr; a = m_accessors.Next(a))
        if (a->m_line == line) return true;
    return false;
}

bool CFilterPinDescriptor::IsPinSelectedForRecord(const CFilterPinDescriptor* recordPin) const
{
    // The mixer is asked which line the destination's first line records, and the pin is selected
    // when one of its accessors holds that same pointer. No destination line, no mixer or nothing
    // recorded gives false.
    if (recordPin == nullptr || m_filter->m_mixer == nullptr) return false;
    LineRef destination(recordPin->FirstLine());
    if (!destination) return false;
    IhaBMixerLine* recorded = nullptr;
    if (FAILED(m_filter->m_mixer->GetRecordLine(destination.get(), &recorded)) || recorded == nullptr) return false;
    bool mine = OwnsLine(recorded);
    // GetRecordLine handed over a reference; the comparison needed just the pointer.
    recorded->Release();
    return mine;
}

void CFilterPinDescriptor::SetSupportedParams(ULONG bits)
{
    // Adds bits to the masks from which BuildChains creates nodes. It runs again for each line
    // grouped into the pin, so it must cope with its own earlier result. A source has one mask per
    // destination strip; a destination uses m_masks[0] alone.
    if (m_kind == PIN_KIND_INPUT) {
        for (ULONG& mask : m_masks) {
            mask = (mask | bits) & ~kSourceDropped;
            // Per-channel levels replace the single level, so a chain does not get both nodes.
            if (mask & BMIXPARAM_CHANNELLEVELS) mask &= ~ULONG(BMIXPARAM_LEVEL);
        }
        ULONG& record = m_masks[DestIndex(BMIXSTRIP_RECORD)];
        if (m_recordable)
            record = (record | BMIXPARAM_RECORDLEVEL) & ~kRecordSideDropped;
        else
            record = BMIXPARAM_NOTCONNECTED;
        // Sources that only feed the recording side.
        if ((m_strip == 26 || m_strip == 27) && m_destStrip == BMIXSTRIP_RECORD && m_recordable) {
            // The masks for the other destinations are marked as not connected, so BuildChains
            // gives such a source a chain to the recording destination alone.
            for (ULONG i = 0; i < BMIXSTRIP_DEST_COUNT; ++i)
                if (i != DestIndex(BMIXSTRIP_RECORD)) m_masks[i] |= BMIXPARAM_NOTCONNECTED;
        }
        return;
    }
    ULONG& mask = m_masks[0];
    mask |= bits;
    if (m_strip == BMIXSTRIP_RECORD) {
        // kRecordDestKept is applied with AND, so the bits it lacks are removed. The select node
        // is added whatever the lines report, as it is what clients choose the source with.
        mask = (mask & kRecordDestKept) | BMIXPARAM_RECORDSELECT;
    } else {
        mask |= BMIXPARAM_MIX | BMIXPARAM_CHANNELLEVELS;
    }
    if (mask & BMIXPARAM_CHANNELLEVELS) mask &= ~ULONG(BMIXPARAM_LEVEL | BMIXPARAM_LEVEL_KINDS);
}

void CFilterPinDescriptor::AddAccessor(IhaBMixerLine* line)
{
    // The order counts: the link test must look at the earlier accessors before the new one is in
    // the list, and the filter mask must be set before Advise passes it to the line.
    CAccessorDescriptor* accessor = CList<CAccessorDescriptor>::NewItem(this);
    if (accessor == nullptr) return;
    accessor->Attach(line);
    BMIXLINEINFO info;
    accessor->Info(&info);
    // A line with the same nonzero LinkId as an earlier one is marked as linked, because
    // SetBMixParmValue passes over filtered accessors.
    if (info.LinkId != 0) {
        for (CAccessorDescriptor* a = m_accessors.First(); a != nullptr; a = m_accessors.Next(a)) {
            BMIXLINEINFO other;
            if (a->Info(&other) && other.LinkId == info.LinkId) {
                accessor->m_filterMask = ACCESSOR_FILTER_LINKED;
                break;
            }
        }
    }
    accessor->Advise();
    m_accessors.Put(accessor);
    // The pin ends up with the smallest channel count of its lines: 6 followed by 2 gives 2.
    // ReadNode and WriteNode check channels against it.
    if (info.Channels < m_channels) m_channels = info.Channels;
}

void CFilterPinDescriptor::SelectMultiplexedLine()
{
    // Selects the pin's first line. If the pin has a single accessor the line is also muted, so a
    // caller that wants it to sound must write the unmute afterwards, as SetBMixParmValue does.
    LineRef line(FirstLine());
    if (!line) return;
    line->SelectLine();
    if (m_accessors.Count() == 1) {
        BMIXPARAMVALUE on = {};
        on.Value[0] = 1;
        line->SetParam(BMIXPARAM_MUTE, on);
    }
    // When this pin is the one being recorded, an event is raised for the recording destination's
    // select node as well.
    CFilterPinDescriptor* record = m_filter->RecordPin();
    if (record != nullptr && IsPinSelectedForRecord(record))
        record->HandleControlChange(BMIXPARAM_RECORDSELECT, BMIXEVENT_PARAM_CHANGED);
}

void CFilterPinDescriptor::HandleControlChange(ULONG param, ULONG event)
{
    // Passes a change to each node of this pin with that parameter and raises an event where the
    // node accepted it. A support change becomes enable or disable, depending on whether some line
    // of the pin still supports the parameter.
    for (CNodeDescriptor* node = FindNode(param, nullptr); node != nullptr; node = FindNode(param, node)) {
        if (param == BMIXPARAM_RECORDSELECT) {
            m_filter->GenerateEvent(node);
            continue;
        }
        // While another source is recorded, a record level change does not concern this one, whose
        // cached level must survive until it is selected.
        if (param == BMIXPARAM_RECORDLEVEL && !IsPinSelectedForRecord(m_filter->RecordPin())) continue;
        ULONG parmEvent = PARMEVENT_REFRESH;
        if (event == BMIXEVENT_SUPPORT_CHANGED) {
            BMIXLINEINFO info;
            parmEvent = FirstSupporting(this, param, &info) != nullptr ? PARMEVENT_ENABLE : PARMEVENT_DISABLE;
        }
        if (NT_SUCCESS(node->HandleParameterEvent(parmEvent))) m_filter->GenerateEvent(node);
    }
}

// ---------------------------------------------------------------------------
// CFilterDescriptor

CDescriptorLock::CDescriptorLock(const CFilterDescriptor* descriptor)
    : m_descriptor(const_cast<CFilterDescriptor*>(descriptor))
{
    // Takes the descriptor's spin lock unless this thread already holds it; a nested lock leaves
    // m_taken false and so releases nothing. A null descriptor means no locking. KeAcquireSpinLock
    // raises to DISPATCH_LEVEL, so code under the lock must not wait, touch pageable memory or use
    // the registry.
    if (m_descriptor == nullptr) return;
    PKTHREAD me = KeGetCurrentThread();
    // Only this thread can have stored itself as the owner.
    if (__atomic_load_n(&m_descriptor->m_stateOwner, __ATOMIC_RELAXED) == me) return;
    KeAcquireSpinLock(&m_descriptor->m_stateLock, &m_oldIrql);
    __atomic_store_n(&m_descriptor->m_stateOwner, me, __ATOMIC_RELAXED);
    m_taken = true;
}

CDescriptorLock::~CDescriptorLock()
{
    if (!m_taken) return;
    // The owner is cleared while the lock is still held. After the release this store could erase
    // the owner set by the next thread.
    __atomic_store_n(&m_descriptor->m_stateOwner, static_cast<PKTHREAD>(nullptr), __ATOMIC_RELAXED);
    KeReleaseSpinLock(&m_descriptor->m_stateLock, m_oldIrql);
}

CFilterDescriptor::CFilterDescriptor()
{
    KeInitializeSpinLock(&m_stateLock);
    // FillArrays writes the owner's m_number for filter and nodes alike, so this value makes the
    // filter's own pins appear under PCFILTER_NODE in the connection array.
    m_number = PCFILTER_NODE;
    m_enabled = 1;
}

CFilterDescriptor::~CFilterDescriptor()
{
    if (m_mixer != nullptr) m_mixer->Release();
    m_mixer = nullptr;
}

CFilterPinDescriptor* CFilterDescriptor::Pin(ULONG strip, ULONG isSource) const
{
    // isSource picks the list to search. If several pins share the strip, the first one added is
    // returned.
    const CList<CFilterPinDescriptor>& pins = isSource ? m_sources : m_destinations;
    for (CFilterPinDescriptor* pin = pins.First(); pin != nullptr; pin = pins.Next(pin))
        if (pin->m_strip == strip) return pin;
    return nullptr;
}

CNodeDescriptor* CFilterDescriptor::NodeByNumber(ULONG number) const
{
    for (CNodeDescriptor* node = m_nodes.First(); node != nullptr; node = m_nodes.Next(node))
        if (node->m_number == number) return node;
    return nullptr;
}

void CFilterDescriptor::GenerateEvent(const CNodeDescriptor* node)
{
    if (m_eventHandler == nullptr || node == nullptr) return;
    // The request lives on this stack frame and the handler runs synchronously, inside the
    // descriptor lock when the change came through OnEvent. A handler must neither wait nor keep
    // the pointer.
    MIXEREVENT_REQUEST request = {m_eventContext, 0, nullptr, 0, 0, 0xFFFFFFFF, 1, node->m_number};
    m_eventHandler(&request);
}

CFilterPinDescriptor* CFilterDescriptor::AddPin(IhaBMixerLine* line, const BMIXLINEINFO& info,
                                                const PCPIN_DESCRIPTOR* tmpl)
{
    bool isSource = info.IsSource != 0;
    CFilterPinDescriptor* pin = CList<CFilterPinDescriptor>::NewItem(this, isSource ? PIN_KIND_INPUT : PIN_KIND_OUTPUT);
    if (pin == nullptr) return nullptr;
    pin->m_strip = info.StripType;
    pin->m_mode = info.Mode;
    // A nameless line lends the pin its default name as group name too, so a later line that
    // carries this name explicitly joins the pin.
    pin->m_groupName = info.Name != GUID_NULL ? info.Name : info.DefaultName;
    pin->m_name = pin->m_groupName;
    pin->m_shortName = info.ShortName != GUID_NULL ? info.ShortName : info.DefaultShortName;
    pin->m_destStrip = info.DestStrip;
    pin->m_isSource = isSource ? 1 : 0;
    pin->m_recordable = info.Recordable != 0 ? 1 : 0;
    pin->m_template = tmpl;
    pin->m_channels = info.Channels;
    // A provisional number; NumberPins assigns the final one once all pins exist.
    pin->m_number = m_sources.Count() + m_destinations.Count();
    (isSource ? m_sources : m_destinations).Put(pin);
    // m_channels has to be set before AddAccessor lowers it, and the strip, destination and
    // recordable fields before SetSupportedParams reads them.
    pin->AddAccessor(line);
    pin->SetSupportedParams(info.Supported);
    return pin;
}

CNodeDescriptor* CFilterDescriptor::AddNode(ULONG param, const PCNODE_DESCRIPTOR* tmpl, CFilterPinDescriptor* source,
                                            CFilterPinDescriptor* dest)
{
    // Names and first cached value come from a line that supports the parameter. A source chain
    // passes its source and destination; a destination's own chain passes that destination as
    // source and null as dest. m_accessors points into the source pin's list, so the pin must
    // outlive any use of the node.
    CNodeDescriptor* node = CList<CNodeDescriptor>::NewItem();
    if (node == nullptr) return nullptr;
    node->m_template = tmpl;
    node->m_param = param;
    node->m_sourcePin = source;
    node->m_accessors = &source->m_accessors;
    if (dest != nullptr && IsDestStrip(dest->m_strip)) node->m_destPins[DestIndex(dest->m_strip)] = dest;

    BMIXLINEINFO info;
    ULONG readBit = param;
    CAccessorDescriptor* accessor = FirstSupporting(source, param, &info);
    if (accessor == nullptr && dest != nullptr) {
        // No source line supports the parameter, so the destination's lines are tried, where a
        // record level is found as channel levels.
        readBit = param == BMIXPARAM_RECORDLEVEL ? ULONG(BMIXPARAM_CHANNELLEVELS) : param;
        accessor = FirstSupporting(dest, readBit, &info);
    }
    if (accessor != nullptr) {
        LineRef line(accessor->m_line);
        BMIXPARAMDESC desc = {};
        if (SUCCEEDED(line->GetParamDesc(readBit, &desc))) {
            node->m_longName = desc.LongName;
            node->m_shortName = desc.ShortName;
        }
        BMIXPARAMVALUE value = {};
        if (SUCCEEDED(line->GetParam(readBit, &value))) ToKs(param, value, &node->m_value);
    } else if (param == BMIXPARAM_RECORDSELECT) {
        node->m_longName = TVLOCSTR_RecordSelectLongName;
        node->m_shortName = TVLOCSTR_RecordSelectShortName;
    }
    // The count before Put is the node's zero-based place in m_nodes, and FillArrays uses it as
    // the array index.
    node->m_number = m_nodes.Count();
    node->m_enabled = 1;
    m_nodes.Put(node);
    return node;
}

bool CFilterDescriptor::Connect(CPinDescriptor* from, CPinDescriptor* to)
{
    CWireDescriptor* wire = CList<CWireDescriptor>::NewItem(from, to);
    if (wire == nullptr) return false;
    m_wires.Put(wire);
    // A pin remembers its latest wire. A source pin that feeds several destinations overwrites its
    // own, so chains have to be followed backwards from a node's input, as ChainSource does.
    from->m_wire = wire;
    to->m_wire = wire;
    return true;
}

void CFilterDescriptor::SelectRecordPath(CFilterPinDescriptor* source, CFilterPinDescriptor* recordPin)
{
    // Makes source the recorded line of recordPin, then carries the path's cached settings over to
    // the recording line. Without a mixer, a destination line or a recordable source line nothing
    // is changed.
    if (source == nullptr || recordPin == nullptr || m_mixer == nullptr) return;
    LONG digitalOut = 0;
    for (CNodeDescriptor* node = m_nodes.First(); node != nullptr; node = m_nodes.Next(node)) {
        // The first digital-out node decides: when its value is nonzero, the multiplexed switch
        // below is skipped. A failed read counts as off.
        if (node->m_param == BMIXPARAM_DIGITALOUT) {
            if (!NT_SUCCESS(ReadNode(node, 0, &digitalOut))) digitalOut = 0;
            break;
        }
    }
    LineRef destination(recordPin->FirstLine());
    if (!destination) return;
    CAccessorDescriptor* accessor = nullptr;
    BMIXLINEINFO info;
    for (CAccessorDescriptor* a = source->m_accessors.First(); a != nullptr; a = source->m_accessors.Next(a)) {
        if (a->Info(&info) && info.Recordable != 0) {
            accessor = a;
            break;
        }
    }
    if (accessor == nullptr) return;
    LineRef line(accessor->m_line);
    if (info.Mode == BMIXLINE_MODE_MULTIPLEXED && digitalOut == 0) {
        // Recording is detached before the shared line is switched. The accessor's sink is off
        // meanwhile, so changes made by the switch do not come back through it as events.
        m_mixer->RecordLine(nullptr, destination.get());
        accessor->Unadvise();
        source->SelectMultiplexedLine();
        accessor->Advise();
    }
    m_mixer->RecordLine(line.get(), destination.get());
    for (CNodeDescriptor* node = m_nodes.First(); node != nullptr; node = m_nodes.Next(node)) {
        // The nodes lying between this source and the recording pin hold the values cached for
        // this source, and writing them here brings the destination line up to date. The record
        // level goes out as channel levels.
        if (!node->IsConnectedToFilterPin(source) || !node->IsConnectedToFilterPin(recordPin)) continue;
        BMIXPARAMVALUE value;
        node->GetBMixParmValue(&value);
        if (node->m_param == BMIXPARAM_RECORDLEVEL)
            destination->SetParam(BMIXPARAM_CHANNELLEVELS, value);
        else if ((node->m_param & kNotCopiedToRecord) == 0 && CarriesValue(node->m_param))
            destination->SetParam(node->m_param, value);
    }
}

NTSTATUS CFilterDescriptor::ReadNode(CNodeDescriptor* node, ULONG channel, LONG* value)
{
    // Levels, treble and bass come from the cache; switches and the peak meter are read from the
    // lines each time, without updating the cache. Record select gives the number of the input
    // whose source is recorded.
    const CFilterPinDescriptor* source = node->m_sourcePin;
    MIXER_PARAMVALUE readBack;
    switch (node->m_param) {
    case BMIXPARAM_LEVEL:
        if (channel != 0) return STATUS_INVALID_DEVICE_REQUEST;
        *value = node->m_value.Value[0];
        return STATUS_SUCCESS;
    case BMIXPARAM_TREBLE:
    case BMIXPARAM_BASS:
        *value = node->m_value.Value[0];
        return STATUS_SUCCESS;
    case BMIXPARAM_CHANNELLEVELS:
    case BMIXPARAM_RECORDLEVEL:
        if (channel >= kChannelWords) return STATUS_INVALID_DEVICE_REQUEST;
        *value = node->m_value.Value[channel];
        return STATUS_SUCCESS;
    case BMIXPARAM_MUTE:
    case BMIXPARAM_BOOST:
    case BMIXPARAM_DIGITALOUT:
    case BMIXPARAM_TOGGLE:
        // Compared as signed numbers, so channel 0xFFFFFFFF counts as -1 and passes. The unsigned
        // test for the peak meter rejects it.
        if (LONG(channel) >= LONG(source->m_channels)) return STATUS_INVALID_DEVICE_REQUEST;
        node->EstimateValue(&readBack);
        *value = readBack.Value[0];
        return STATUS_SUCCESS;
    case BMIXPARAM_PEAKMETER:
        if (channel >= source->m_channels || channel >= kChannelWords) return STATUS_INVALID_DEVICE_REQUEST;
        node->EstimateValue(&readBack);
        *value = readBack.Value[channel];
        return STATUS_SUCCESS;
    case BMIXPARAM_RECORDSELECT: {
        // A select node sits in the destination's own chain, so its m_sourcePin is the recording
        // pin; the sources are found through its inputs.
        CFilterPinDescriptor* record = node->m_sourcePin;
        for (CPinDescriptor* in = node->m_inputs.First(); in != nullptr; in = node->m_inputs.Next(in)) {
            CFilterPinDescriptor* chain = ChainSource(this, in);
            if (chain != nullptr && chain->IsPinSelectedForRecord(record)) {
                *value = LONG(in->m_number);
                return STATUS_SUCCESS;
            }
        }
        // Nothing recorded yet: the first connected input becomes the source.
        for (CPinDescriptor* in = node->m_inputs.First(); in != nullptr; in = node->m_inputs.Next(in)) {
            CFilterPinDescriptor* chain = ChainSource(this, in);
            // A read can thus change what is recorded. The check for null also skips the spare
            // input that BuildChains leaves without a wire.
            if (chain != nullptr) {
                SelectRecordPath(chain, record);
                *value = LONG(in->m_number);
                return STATUS_SUCCESS;
            }
        }
        return STATUS_INVALID_PARAMETER;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CFilterDescriptor::WriteNode(CNodeDescriptor* node, ULONG channel, LONG value)
{
    // Checks the channel, stores the value in the cache and then sends the cached value to the
    // lines. The outcome of the line writes is not part of the status.
    CFilterPinDescriptor* source = node->m_sourcePin;
    LONG* words = node->m_value.Value;
    switch (node->m_param) {
    case BMIXPARAM_LEVEL:
        if (channel != 0 && channel != 0xFFFFFFFF) return STATUS_INVALID_DEVICE_REQUEST;
        words[0] = value;
        break;
    case BMIXPARAM_MUTE:
    case BMIXPARAM_BOOST:
    case BMIXPARAM_DIGITALOUT:
    case BMIXPARAM_TOGGLE:
        if (LONG(channel) >= LONG(source->m_channels)) return STATUS_INVALID_DEVICE_REQUEST;
        words[0] = value;
        break;
    case BMIXPARAM_TREBLE:
    case BMIXPARAM_BASS:
        words[0] = value;
        break;
    case BMIXPARAM_CHANNELLEVELS:
    case BMIXPARAM_RECORDLEVEL:
        // Clients set channel 0, channel 1 or, with 0xFFFFFFFF, both at once. Higher channels are
        // refused because their words are derived below.
        if (channel == 0xFFFFFFFF)
            words[0] = words[1] = value;
        else if (channel < 2)
            words[channel] = value;
        else
            return STATUS_INVALID_DEVICE_REQUEST;
        // Words 2 to 7 follow the front pair.
        words[2] = words[6] = words[0];
        words[3] = words[7] = words[1];
        // The louder side wins: with -6 dB in word 0 and -10 dB in word 1, words 2 and 6 get -6,
        // words 3 and 7 get -10, and words 4 and 5 get -6.
        words[4] = words[5] = words[0] > words[1] ? words[0] : words[1];
        break;
    case BMIXPARAM_RECORDSELECT: {
        // value is an input number counted from 1. Zero, a number past the last input or the
        // unwired spare input leaves chain null and is refused.
        CFilterPinDescriptor* chain = ChainSource(this, node->InputPin(ULONG(value)));
        if (chain == nullptr) return STATUS_INVALID_PARAMETER;
        SelectRecordPath(chain, source);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // A record level sounds only while its source is being recorded; until
    // then only the cache keeps it.
    if (node->m_param == BMIXPARAM_RECORDLEVEL &&
        !source->IsPinSelectedForRecord(node->DestFilterPin(BMIXSTRIP_RECORD)))
        return STATUS_SUCCESS;
    BMIXPARAMVALUE hw;
    node->GetBMixParmValue(&hw);
    // The cache already holds the exact request and is left alone. Converting back would shift it:
    // -1310720 (-20 dB) goes out as 6553, which converts to -1310763.
    node->SetBMixParmValue(hw, FALSE, FALSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CMixerFilterDescriptor

CMixerFilterDescriptor::~CMixerFilterDescriptor()
{
    if (m_pinArray != nullptr) ExFreePool(m_pinArray);
    if (m_nodeArray != nullptr) ExFreePool(m_nodeArray);
    if (m_connectionArray != nullptr) ExFreePool(m_connectionArray);
}

NTSTATUS CMixerFilterDescriptor::Initialize(IhaBMixer* mixer)
{
    // Works once per descriptor: m_mixer stays set even if a later step fails, so a second call is
    // refused.
    if (mixer == nullptr || m_mixer != nullptr) return STATUS_INVALID_PARAMETER;
    m_mixer = mixer;
    m_mixer->AddRef();
    // Runs without an outer lock because it may read the registry; it locks for each line by
    // itself. It must finish before the chains are built, since a later line can still add bits to
    // a pin's masks.
    EnumerateLines();
    // Lines are advised from here on: their events wait for the build.
    CDescriptorLock lock(this);
    NumberPins();
    BuildChains();
    return FillArrays();
}

void CMixerFilterDescriptor::EnumerateLines()
{
    // GetLine hands over a reference that each path gives back, as accessors take their own. A
    // failure ends the enumeration, while success with a null line just skips that index.
    for (ULONG index = 0; index < kMaxLines; ++index) {
        IhaBMixerLine* line = nullptr;
        if (FAILED(m_mixer->GetLine(index, &line))) break;
        if (line == nullptr) continue;
        BMIXLINEINFO info = {};
        // A line that cannot describe itself cannot become a pin.
        if (FAILED(line->GetLineInfo(&info))) {
            line->Release();
            continue;
        }
        bool isSource = info.IsSource != 0;
        if (isSource && (info.Mode == BMIXLINE_MODE_PASSIVE || info.DestStrip == 0)) {
            line->Release();
            continue;
        }
        const PCPIN_DESCRIPTOR* tmpl = TopoPinTemplate(info.StripType, isSource);
        // The registry is read at PASSIVE_LEVEL, before the lock is taken.
        if (tmpl != nullptr && isSource && info.StripType == TOPO_ANALOGMIX_STRIP && !m_hasAnalogMixCategory)
            ReadAnalogMixCategory();
        CDescriptorLock lock(this);
        CFilterPinDescriptor* group = nullptr;
        if (info.Name != GUID_NULL) {
            const CList<CFilterPinDescriptor>& pins = isSource ? m_sources : m_destinations;
            for (CFilterPinDescriptor* pin = pins.First(); pin != nullptr && group == nullptr; pin = pins.Next(pin))
                if (pin->IsSameGroupName(info.Name)) group = pin;
        }
        // A line whose name is already in use on its side joins that pin, even without a template
        // of its own. Starting a new pin takes a template.
        if (group != nullptr) {
            group->AddAccessor(line);
            group->SetSupportedParams(info.Supported);
        } else if (tmpl != nullptr) {
            AddPin(line, info, tmpl);
        }
        line->Release();
    }
}

void CMixerFilterDescriptor::ReadAnalogMixCategory()
{
    // Reads an optional category GUID for the analog mix pin. A failure at any step leaves
    // m_hasAnalogMixCategory false, and the template's category stays in force.
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, TOPO_ANALOGMIX_KEY);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return;
    // Room for "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and a terminator.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        BYTE bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 40 * sizeof(WCHAR)];
    } buffer;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TOPO_ANALOGMIX_VALUE);
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &buffer, sizeof(buffer), &resultLength);
    ZwClose(key);
    // Room is counted from the data field, not from the start of the buffer. The 38-character GUID
    // text with its terminator takes 78 bytes.
    const ULONG room = sizeof(buffer) - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    if (!NT_SUCCESS(status) || buffer.info.Type != REG_SZ || buffer.info.DataLength > room) return;
    WCHAR* text = reinterpret_cast<WCHAR*>(buffer.info.Data);
    USHORT chars = USHORT(buffer.info.DataLength / sizeof(WCHAR));
    while (chars > 0 && text[chars - 1] == 0) --chars;
    // RtlGUIDFromString takes a counted string, so the length must leave out the terminators
    // stripped above.
    UNICODE_STRING guidText = {USHORT(chars * sizeof(WCHAR)), USHORT(chars * sizeof(WCHAR)), text};
    GUID category;
    if (NT_SUCCESS(RtlGUIDFromString(&guidText, &category))) {
        m_analogMixCategory = category;
        m_hasAnalogMixCategory = true;
    }
}

void CMixerFilterDescriptor::NumberPins()
{
    // The final numbers index the pin array, so they must run from 0 without gaps. The source with
    // strip 1 comes first, then the other sources, then the destinations with recording last:
    // three sources and two destinations get 0 to 2, 3 and 4.
    ULONG number = 0;
    CFilterPinDescriptor* first = Pin(1, 1);
    if (first != nullptr) first->m_number = number++;
    for (CFilterPinDescriptor* pin = m_sources.First(); pin != nullptr; pin = m_sources.Next(pin))
        if (pin != first) pin->m_number = number++;
    for (CFilterPinDescriptor* pin = m_destinations.First(); pin != nullptr; pin = m_destinations.Next(pin))
        if (pin->m_strip != BMIXSTRIP_RECORD) pin->m_number = number++;
    for (CFilterPinDescriptor* pin = m_destinations.First(); pin != nullptr; pin = m_destinations.Next(pin))
        if (pin->m_strip == BMIXSTRIP_RECORD) pin->m_number = number++;
}

void CMixerFilterDescriptor::BuildChains()
{
    for (CFilterPinDescriptor* dest = m_destinations.First(); dest != nullptr; dest = m_destinations.Next(dest)) {
        // The destination's own chain, built backwards from the pin.
        CPinDescriptor* head = dest;
        // Going from the last row to the first puts each node in front of the previous one. head
        // is the pin the next wire must end on; after the loop it is the entry of the chain, or
        // the destination pin itself if there are no nodes.
        for (int row = TOPO_NODE_CHAIN_ROWS - 1; row >= 0; --row) {
            const TopoNodeChainRow& r = g_TopoNodeChain[row];
            if ((dest->m_masks[0] & r.Param) == 0) continue;
            CNodeDescriptor* node = AddNode(r.Param, r.Template, dest, nullptr);
            if (node == nullptr) continue;
            CPinDescriptor* out = node->NewOutputPin();
            if (out == nullptr || !Connect(out, head)) continue;
            if (CPinDescriptor* in = node->NewInputPin()) head = in;
        }
        // Each connected source's chain, built forwards and joined at the head.
        for (CFilterPinDescriptor* source = m_sources.First(); source != nullptr; source = m_sources.Next(source)) {
            ULONG mask = source->Mask(dest->m_strip);
            if (mask & BMIXPARAM_NOTCONNECTED) continue;
            CPinDescriptor* tail = source;
            for (const TopoNodeChainRow& r : g_TopoNodeChain) {
                if ((mask & r.Param) == 0) continue;
                CNodeDescriptor* node = nullptr;
                if (r.Param == BMIXPARAM_BOOST) node = source->FindNode(BMIXPARAM_BOOST, nullptr);
                if (node != nullptr) {
                    // One boost node per source: later chains pass through it.
                    node->m_destPins[DestIndex(dest->m_strip)] = dest;
                } else {
                    node = AddNode(r.Param, r.Template, source, dest);
                    if (node == nullptr) continue;
                    CPinDescriptor* in = node->NewInputPin();
                    if (in == nullptr || !Connect(tail, in)) continue;
                }
                // tail moves to the new output, from which the next wire starts. A shared boost
                // node gets a further output here for each later chain.
                if (CPinDescriptor* out = node->NewOutputPin()) tail = out;
            }
            Connect(tail, head);
            // Each source needs its own input on the entry node, so another is made after every
            // join: two sources leave inputs 1 and 2 wired and input 3 free. A destination pin
            // without nodes takes all the wires itself.
            if (head->m_owner != this) {
                if (CPinDescriptor* in = head->m_owner->NewInputPin()) head = in;
            }
        }
    }
}

NTSTATUS CMixerFilterDescriptor::FillArrays()
{
    const ULONG tag = TV_TAG_DDK;
    // Flattens the lists into nonpaged arrays indexed by pin and node number. If one allocation
    // fails, the blocks already obtained stay in the members and the destructor frees them.
    ULONG pins = PinCount(), nodes = NodeCount(), connections = ConnectionCount();
    if (pins != 0)
        m_pinArray =
            static_cast<PCPIN_DESCRIPTOR*>(ExAllocatePoolWithTag(NonPagedPool, pins * sizeof(PCPIN_DESCRIPTOR), tag));
    if (nodes != 0)
        m_nodeArray = static_cast<PCNODE_DESCRIPTOR*>(
            ExAllocatePoolWithTag(NonPagedPool, nodes * sizeof(PCNODE_DESCRIPTOR), tag));
    if (connections != 0)
        m_connectionArray = static_cast<KSTOPOLOGY_CONNECTION*>(
            ExAllocatePoolWithTag(NonPagedPool, connections * sizeof(KSTOPOLOGY_CONNECTION), tag));
    if ((pins != 0 && m_pinArray == nullptr) || (nodes != 0 && m_nodeArray == nullptr) ||
        (connections != 0 && m_connectionArray == nullptr))
        return STATUS_INSUFFICIENT_RESOURCES;

    const CList<CFilterPinDescriptor>* lists[] = {&m_sources, &m_destinations};
    for (const CList<CFilterPinDescriptor>* list : lists) {
        for (CFilterPinDescriptor* pin = list->First(); pin != nullptr; pin = list->Next(pin)) {
            if (pin->m_number >= pins) continue;
            PCPIN_DESCRIPTOR& entry = m_pinArray[pin->m_number];
            entry = *pin->m_template;
            // The name pointer leads into the pin object, so the pins must live as long as the
            // array is in use. The same holds for node names and m_analogMixCategory.
            entry.KsPinDescriptor.Name = &pin->m_name;
            if (pin->m_isSource && pin->m_strip == TOPO_ANALOGMIX_STRIP && m_hasAnalogMixCategory)
                entry.KsPinDescriptor.Category = &m_analogMixCategory;
        }
    }
    for (CNodeDescriptor* node = m_nodes.First(); node != nullptr; node = m_nodes.Next(node)) {
        if (node->m_number >= nodes) continue;
        m_nodeArray[node->m_number] = *node->m_template;
        m_nodeArray[node->m_number].Name = &node->m_longName;
    }
    ULONG index = 0;
    // An entry reads from-node, from-pin, to-node, to-pin: source pin 2 wired to input 1 of node 5
    // becomes {PCFILTER_NODE, 2, 5, 1}.
    for (CWireDescriptor* wire = m_wires.First(); wire != nullptr && index < connections; wire = m_wires.Next(wire))
        m_connectionArray[index++] = {wire->m_from->m_owner->m_number, wire->m_from->m_number,
                                      wire->m_to->m_owner->m_number, wire->m_to->m_number};
    return STATUS_SUCCESS;
}

CFilterPinDescriptor* CMixerFilterDescriptor::PinByNumber(ULONG number) const
{
    const CList<CFilterPinDescriptor>* lists[] = {&m_sources, &m_destinations};
    for (const CList<CFilterPinDescriptor>* list : lists)
        for (CFilterPinDescriptor* pin = list->First(); pin != nullptr; pin = list->Next(pin))
            if (pin->m_number == number) return pin;
    return nullptr;
}

namespace {

// The request's 32-bit value and channel, checked for room.
bool RequestValue(const PCPROPERTY_REQUEST* request) { return request->Value != nullptr && request->ValueSize >= 4; }
bool RequestChannel(const PCPROPERTY_REQUEST* request, ULONG* channel)
{
    if (request->Instance == nullptr || request->InstanceSize < 4) return false;
    *channel = *static_cast<const ULONG*>(request->Instance);
    return true;
}
// Record select and mix nodes have no channels, so requests for them may come without instance
// data.
bool NeedsChannel(ULONG param) { return (param & (BMIXPARAM_RECORDSELECT | BMIXPARAM_MIX)) == 0; }

}  // namespace

NTSTATUS CMixerFilterDescriptor::Set(PCPROPERTY_REQUEST* request)
{
    // The lock spans lookup and write, so a line event on another thread cannot change the node in
    // between.
    CDescriptorLock lock(this);
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    CNodeDescriptor* node = NodeByNumber(request->Node);
    if (node == nullptr || !RequestValue(request)) return STATUS_INVALID_PARAMETER;
    ULONG channel = 0;
    if (NeedsChannel(node->m_param) && !RequestChannel(request, &channel)) return STATUS_INVALID_PARAMETER;
    return WriteNode(node, channel, *static_cast<const LONG*>(request->Value));
}

NTSTATUS CMixerFilterDescriptor::Get(PCPROPERTY_REQUEST* request)
{
    CDescriptorLock lock(this);
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    CNodeDescriptor* node = NodeByNumber(request->Node);
    if (node == nullptr || !RequestValue(request)) return STATUS_INVALID_PARAMETER;
    ULONG channel = 0;
    if (NeedsChannel(node->m_param) && !RequestChannel(request, &channel)) return STATUS_INVALID_PARAMETER;
    LONG value = 0;
    NTSTATUS status = ReadNode(node, channel, &value);
    // On failure neither Value nor ValueSize is touched.
    if (NT_SUCCESS(status)) {
        *static_cast<LONG*>(request->Value) = value;
        request->ValueSize = sizeof(LONG);
    }
    return status;
}

NTSTATUS CMixerFilterDescriptor::SetEventHandler(PFNMIXEREVENTHANDLER handler, PVOID context)
{
    // Handler and context change together under the lock, so an event arriving through OnEvent
    // cannot pair a new handler with the old context.
    CDescriptorLock lock(this);
    m_eventHandler = handler;
    m_eventContext = context;
    return STATUS_SUCCESS;
}

NTSTATUS CMixerFilterDescriptor::GetPinNames(ULONG number, GUID* name, GUID* shortName) const
{
    // Either output may be null when just one name is wanted. AddPin took the names from the first
    // line of the group and filled in the defaults.
    const CFilterPinDescriptor* pin = PinByNumber(number);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    if (name != nullptr) *name = pin->m_name;
    if (shortName != nullptr) *shortName = pin->m_shortName;
    return STATUS_SUCCESS;
}

NTSTATUS CMixerFilterDescriptor::GetNodeNames(ULONG number, GUID* longName, GUID* shortName) const
{
    const CNodeDescriptor* node = NodeByNumber(number);
    if (node == nullptr) return STATUS_INVALID_PARAMETER;
    if (longName != nullptr) *longName = node->m_longName;
    if (shortName != nullptr) *shortName = node->m_shortName;
    return STATUS_SUCCESS;
}
