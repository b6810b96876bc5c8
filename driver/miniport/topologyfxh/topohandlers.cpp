// The node property handlers and the control-change event handler of the
// topology filter. Each handler checks the request's shape (verb, instance
// channel, value size) before the descriptor, which holds the node values,
// carries it out under its own lock.
#include "topohandlers.h"

#include <initializer_list>

#include "iminiport.h"
#include "minitopoobj.h"
#include "nodeprops.h"

namespace {

// Access masks reported by the basic-support handlers below. They match the verbs carried out:
// on/off nodes can be read and written, while the peak meter can only be read.
const ULONG kAccessGetSet = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
const ULONG kAccessGet = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET;

// Returns the address of a member inside the miniport, so callers don't free it. Null means that
// the request's target gave no miniport.
CMixerFilterDescriptor* DescriptorOf(PPCPROPERTY_REQUEST r)
{
    CMiniportTopologyQ7X* miniport = CMiniportTopologyQ7X::FromTarget(r->MajorTarget);
    return miniport != nullptr ? &miniport->Descriptor() : nullptr;
}

// The 32-bit channel number of the instance, when it has one.
bool Channel(PPCPROPERTY_REQUEST r, ULONG* channel)
{
    // The size is tested before the read, so a short instance is never dereferenced. On failure
    // the caller's channel keeps its old value, and a longer instance passes with only its first
    // 32 bits used.
    if (r->InstanceSize < sizeof(ULONG) || r->Instance == nullptr) return false;
    *channel = *static_cast<const ULONG*>(r->Instance);
    return true;
}

// Larger buffers pass too. The set path of PropertyHandler_Level is stricter and wants exactly
// four bytes.
bool HasValue(PPCPROPERTY_REQUEST r) { return r->ValueSize >= sizeof(LONG) && r->Value != nullptr; }

bool IdIn(ULONG id, std::initializer_list<ULONG> ids)
{
    for (ULONG i : ids)
        if (i == id) return true;
    return false;
}

// Each verb other than a plain set ends up in Get, so handlers must answer basic support and
// reject unknown verbs before they call this.
NTSTATUS Route(PPCPROPERTY_REQUEST r)
{
    CMixerFilterDescriptor* descriptor = DescriptorOf(r);
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    return r->Verb == KSPROPERTY_TYPE_SET ? descriptor->Set(r) : descriptor->Get(r);
}

NTSTATUS BasicSupportHandler_OnOff(PPCPROPERTY_REQUEST r)
{
    return DescribeProperty(r, kAccessGetSet, KS_VT_BOOL, nullptr);
}

NTSTATUS BasicSupportHandler_Peakmeter(PPCPROPERTY_REQUEST r)
{
    return DescribeRange(r, kAccessGet, {100, 0, -32768, 32767});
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
        // Reads are per channel, 0 or 1. A failed test breaks out to the common
        // STATUS_INVALID_PARAMETER.
        if (Channel(r, &channel) && channel <= 1 && HasValue(r)) return Route(r);
        break;
    case KSPROPERTY_TYPE_SET:
        // Sets also accept channel 0xFFFFFFFF, which reads refuse, and the value must be exactly
        // one LONG. For example, channel 0xFFFFFFFF with 4 bytes is routed; with 8 bytes it fails,
        // although a read on channel 0 with 8 bytes passes.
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
        // Tested before the value buffer, so a read on channel 1 gets this status even when it
        // brings no buffer.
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
    // No instance channel is needed here, since the selection applies to the node as a whole.
    if ((r->Verb == KSPROPERTY_TYPE_GET || r->Verb == KSPROPERTY_TYPE_SET) && HasValue(r)) return Route(r);
    return STATUS_INVALID_PARAMETER;
}

// Requests refused here for their shape get STATUS_INVALID_DEVICE_REQUEST, where the other
// handlers use STATUS_INVALID_PARAMETER. Keep the difference in mind when sharing code between
// them.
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

NTSTATUS EventHandler_Control(PPCEVENT_REQUEST r)
{
    // Events belong to nodes here; a request aimed at the filter itself carries PCFILTER_NODE and
    // is turned away.
    if (r == nullptr || r->Node == PCFILTER_NODE) return STATUS_UNSUCCESSFUL;
    CMiniportTopologyQ7X* miniport = CMiniportTopologyQ7X::FromTarget(r->MajorTarget);
    switch (r->Verb) {
    case PCEVENT_VERB_ADD:
        // The miniport is needed only for adding, so its null test sits here and the remove and
        // support verbs succeed without one.
        if (r->EventEntry == nullptr || miniport == nullptr || miniport->PortEvents() == nullptr)
            return STATUS_UNSUCCESSFUL;
        // The entry goes onto the port's event list; this handler keeps no record of it.
        miniport->PortEvents()->AddEventToEventList(r->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
