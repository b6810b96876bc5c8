// The property description of basic-support requests and the processor-load
// property, shared by the topology and the wave filters' nodes.
#include "nodeprops.h"

namespace {

// A 40-byte description, a 16-byte members header and one 16-byte stepped range lie one after
// another, which makes the 72 bytes asserted below.
const ULONG kDescribedRange =
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
static_assert(kDescribedRange == 72, "description with one stepped range");

}  // namespace

NTSTATUS DescribeProperty(PPCPROPERTY_REQUEST r, ULONG access, ULONG type, const KSPROPERTY_STEPPING_LONG* range)
{
    if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // A buffer of 4 to 39 bytes gets just the access flags, and ValueSize shrinks to 4 to say so.
    if (r->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<ULONG*>(r->Value) = access;
        r->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* description = static_cast<KSPROPERTY_DESCRIPTION*>(r->Value);
    *description = {};
    description->AccessFlags = access;
    // The size announced is the full one, 72 with a range, even when the 40-byte description is
    // all that gets returned, so a caller can ask again with enough room.
    description->DescriptionSize = range != nullptr ? kDescribedRange : sizeof(KSPROPERTY_DESCRIPTION);
    description->PropTypeSet = KSPROPTYPESETID_General;
    description->PropTypeId = type;
    description->MembersListCount = range != nullptr ? 1 : 0;
    r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS DescribeRange(PPCPROPERTY_REQUEST r, ULONG access, const KSPROPERTY_STEPPING_LONG& range)
{
    // The caller's size is kept because DescribeProperty overwrites ValueSize. With 72 bytes it
    // sets 40 and the range then raises it to 72; with 50 bytes the answer stays at 40.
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

NTSTATUS BasicSupportHandler_Level(PPCPROPERTY_REQUEST r)
{
    // In units of 1/65536 dB the step 0x8000 is half a decibel, and the range runs from -32768 dB
    // up to 0 dB.
    return DescribeRange(r, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
                         {0x8000, 0, LONG(0x80000000UL), 0});
}

NTSTATUS BasicSupportHandler_CpuResources(PPCPROPERTY_REQUEST r)
{
    return DescribeProperty(r, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET, KS_VT_I4, nullptr);
}

NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST r)
{
    if (r == nullptr || r->PropertyItem == nullptr || r->PropertyItem->Id != KSPROPERTY_AUDIO_CPU_RESOURCES)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Value reads are answered for nodes and basic support for the filter itself; other pairings
    // are refused.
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
