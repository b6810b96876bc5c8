// The node property handlers and the control-change event handler of the
// topology filter. Each handler checks the request's shape (verb, instance
// channel, value size) before the descriptor, which holds the node values,
// carries it out under its own lock.
#include "topohandlers.h"

#include <initializer_list>

#include "iminiport.h"
#include "minitopoobj.h"

namespace {

const ULONG kAccessGetSet = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
const ULONG kAccessGet = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET;
const ULONG kDescribedRange =
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
static_assert(kDescribedRange == 72, "description with one stepped range");

CMixerFilterDescriptor* DescriptorOf(PPCPROPERTY_REQUEST r)
{
    CMiniportTopologyQ7X* miniport = CMiniportTopologyQ7X::FromTarget(r->MajorTarget);
    return miniport != nullptr ? &miniport->Descriptor() : nullptr;
}

// The 32-bit channel number of the instance, when it has one.
bool Channel(PPCPROPERTY_REQUEST r, ULONG* channel)
{
    if (r->InstanceSize < sizeof(ULONG) || r->Instance == nullptr) return false;
    *channel = *static_cast<const ULONG*>(r->Instance);
    return true;
}

bool HasValue(PPCPROPERTY_REQUEST r) { return r->ValueSize >= sizeof(LONG) && r->Value != nullptr; }

bool IdIn(ULONG id, std::initializer_list<ULONG> ids)
{
    for (ULONG i : ids)
        if (i == id) return true;
    return false;
}

NTSTATUS Route(PPCPROPERTY_REQUEST r)
{
    CMixerFilterDescriptor* descriptor = DescriptorOf(r);
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    return r->Verb == KSPROPERTY_TYPE_SET ? descriptor->Set(r) : descriptor->Get(r);
}

// A basic-support answer: the description, then for a range one members
// header and one stepping; shorter buffers get less, as documented for
// kernel-streaming clients.
NTSTATUS DescribeProperty(PPCPROPERTY_REQUEST r, ULONG access, ULONG type, const KSPROPERTY_STEPPING_LONG* range)
{
    if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (r->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<ULONG*>(r->Value) = access;
        r->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* description = static_cast<KSPROPERTY_DESCRIPTION*>(r->Value);
    *description = {};
    description->AccessFlags = access;
    description->DescriptionSize = range != nullptr ? kDescribedRange : sizeof(KSPROPERTY_DESCRIPTION);
    description->PropTypeSet = KSPROPTYPESETID_General;
    description->PropTypeId = type;
    description->MembersListCount = range != nullptr ? 1 : 0;
    r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS DescribeRange(PPCPROPERTY_REQUEST r, ULONG access, const KSPROPERTY_STEPPING_LONG& range)
{
    const ULONG room = r->ValueSize;
    NTSTATUS status = DescribeProperty(r, access, KS_VT_I4, &range);
    if (!NT_SUCCESS(status) || room < kDescribedRange) return status;
    auto* header =
        reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(static_cast<BYTE*>(r->Value) + sizeof(KSPROPERTY_DESCRIPTION));
    *header = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0};
    *reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(header + 1) = range;
    r->ValueSize = kDescribedRange;
    return STATUS_SUCCESS;
}

NTSTATUS BasicSupportHandler_OnOff(PPCPROPERTY_REQUEST r)
{
    return DescribeProperty(r, kAccessGetSet, KS_VT_BOOL, nullptr);
}

// Levels: 0.5 dB steps from the lowest value to 0 dB, whatever the line.
NTSTATUS BasicSupportHandler_Level(PPCPROPERTY_REQUEST r)
{
    return DescribeRange(r, kAccessGetSet, {0x8000, 0, LONG(0x80000000UL), 0});
}

NTSTATUS BasicSupportHandler_Peakmeter(PPCPROPERTY_REQUEST r)
{
    return DescribeRange(r, kAccessGet, {100, 0, -32768, 32767});
}

// The CPU-resources basic support of a filter: the description, or the
// access flags alone.
NTSTATUS BasicSupportHandler_CpuResources(PPCPROPERTY_REQUEST r)
{
    return DescribeProperty(r, kAccessGet, KS_VT_I4, nullptr);
}

}  // namespace

NTSTATUS PropertyHandler_Level(PPCPROPERTY_REQUEST r)
{
    if (r == nullptr || r->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IdIn(r->PropertyItem->Id, {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_AUDIO_BASS, KSPROPERTY_AUDIO_TREBLE}))
        return STATUS_INVALID_PARAMETER;
    ULONG channel = 0;
    switch (r->Verb) {
    case KSPROPERTY_TYPE_BASICSUPPORT:
        return BasicSupportHandler_Level(r);
    case KSPROPERTY_TYPE_GET:
        if (Channel(r, &channel) && channel <= 1 && HasValue(r)) return Route(r);
        break;
    case KSPROPERTY_TYPE_SET:
        if (Channel(r, &channel) && (channel <= 1 || channel == 0xFFFFFFFF) && r->ValueSize == sizeof(LONG) &&
            r->Value != nullptr)
            return Route(r);
        break;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PropertyHandler_OnOff(PPCPROPERTY_REQUEST r)
{
    if (r == nullptr || r->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IdIn(r->PropertyItem->Id, {KSPROPERTY_AUDIO_MUTE, KSPROPERTY_AUDIO_AGC})) return STATUS_INVALID_PARAMETER;
    ULONG channel = 0;
    switch (r->Verb) {
    case KSPROPERTY_TYPE_BASICSUPPORT:
        return BasicSupportHandler_OnOff(r);
    case KSPROPERTY_TYPE_GET:
        if (!Channel(r, &channel)) break;
        if (channel == 1) return STATUS_NOT_SUPPORTED;
        if (HasValue(r)) return Route(r);
        break;
    case KSPROPERTY_TYPE_SET:
        if (Channel(r, &channel) && HasValue(r)) return Route(r);
        break;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PropertyHandler_Mux(PPCPROPERTY_REQUEST r)
{
    if (r == nullptr || r->PropertyItem == nullptr || r->PropertyItem->Id != KSPROPERTY_AUDIO_MUX_SOURCE)
        return STATUS_INVALID_PARAMETER;
    if ((r->Verb == KSPROPERTY_TYPE_GET || r->Verb == KSPROPERTY_TYPE_SET) && HasValue(r)) return Route(r);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PropertyHandler_Peakmeter(PPCPROPERTY_REQUEST r)
{
    if (r == nullptr || r->PropertyItem == nullptr || r->PropertyItem->Id != KSPROPERTY_AUDIO_PEAKMETER)
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG channel = 0;
    switch (r->Verb) {
    case KSPROPERTY_TYPE_BASICSUPPORT:
        return BasicSupportHandler_Peakmeter(r);
    case KSPROPERTY_TYPE_GET:
        if (Channel(r, &channel) && channel <= 1 && HasValue(r)) return Route(r);
        break;
    case KSPROPERTY_TYPE_SET:
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PropertyHandler_SuperMixTable(PPCPROPERTY_REQUEST) { return STATUS_INVALID_PARAMETER; }

NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST r)
{
    if (r == nullptr || r->PropertyItem == nullptr || r->PropertyItem->Id != KSPROPERTY_AUDIO_CPU_RESOURCES)
        return STATUS_INVALID_DEVICE_REQUEST;
    const bool onFilter = r->Node == PCFILTER_NODE;
    if (r->Verb == KSPROPERTY_TYPE_GET && !onFilter) {
        if (r->ValueSize < sizeof(LONG) || r->Value == nullptr) return STATUS_BUFFER_TOO_SMALL;
        *static_cast<LONG*>(r->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
        r->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT && onFilter) return BasicSupportHandler_CpuResources(r);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS EventHandler_Control(PPCEVENT_REQUEST r)
{
    if (r == nullptr || r->Node == PCFILTER_NODE) return STATUS_UNSUCCESSFUL;
    CMiniportTopologyQ7X* miniport = CMiniportTopologyQ7X::FromTarget(r->MajorTarget);
    switch (r->Verb) {
    case PCEVENT_VERB_ADD:
        if (r->EventEntry == nullptr || miniport == nullptr || miniport->PortEvents() == nullptr)
            return STATUS_UNSUCCESSFUL;
        miniport->PortEvents()->AddEventToEventList(r->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
