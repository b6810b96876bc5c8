/*
 * Fills and frees the pin descriptors that the MIDI miniports publish, fetches the devices behind
 * them and converts their names to 8-bit text. Stream pins own ranges allocated from the device's
 * capabilities, while bridge pins share one static range; the freeing routine tells them apart by
 * the address of the range array. A caller clears a descriptor before filling it, and frees its
 * ranges before filling it anew or going away.
 */
#include "midipins.h"

namespace {

KSDATARANGE gBridgeRange = {sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
                            KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE const gBridgeRanges[] = {&gBridgeRange};

}  // namespace

const GUID& MidiTechnology(ULONG technology)
{
    switch (technology) {
    case HAMIDI_TECH_WAVETABLE:
        return KSMUSIC_TECHNOLOGY_WAVETABLE;
    case HAMIDI_TECH_SOFTSYNTH:
        return KSMUSIC_TECHNOLOGY_SWSYNTH;
    default:
        return KSMUSIC_TECHNOLOGY_PORT;
    }
}

void MidiStreamPinFromCaps(PCPIN_DESCRIPTOR* pin, const HAMIDIDEVCAPS& caps, ULONG minimum, const GUID* const* subtypes,
                           ULONG count)
{
    const bool single = caps.Instances == 0;
    pin->MaxGlobalInstanceCount = single ? 1 : 0xFFFFFFFF;
    pin->MaxFilterInstanceCount = single ? 1 : 0xFFFFFFFF;
    pin->MinFilterInstanceCount = minimum;
    auto* array =
        static_cast<PKSDATARANGE*>(ExAllocatePoolWithTag(NonPagedPool, count * sizeof(PKSDATARANGE), TV_TAG_DDK));
    // DataRanges is left untouched here, so it is null only if the caller cleared the descriptor
    // first.
    if (array == nullptr) return;
    RtlZeroMemory(array, count * sizeof(PKSDATARANGE));
    // The zeroed array is attached before it is filled so that MidiFreeDataRanges can undo a
    // partial build: if the second of two ranges fails, it frees the first, skips the null and
    // frees the array.
    pin->KsPinDescriptor.DataRanges = array;
    pin->KsPinDescriptor.DataRangesCount = count;
    for (ULONG i = 0; i < count; ++i) {
        auto* range =
            static_cast<KSDATARANGE_MUSIC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSDATARANGE_MUSIC), TV_TAG_DDK));
        if (range == nullptr) {
            MidiFreeDataRanges(pin);
            return;
        }
        *range = {};
        range->DataRange.FormatSize = sizeof(KSDATARANGE_MUSIC);
        range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        range->DataRange.SubFormat = subtypes != nullptr ? *subtypes[i] : KSDATAFORMAT_SUBTYPE_MIDI;
        range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        range->Technology = MidiTechnology(caps.Technology);
        range->Channels = caps.Channels;
        range->Notes = caps.Notes;
        range->ChannelMask = 0xFFFF;
        // DataRange is the first member, so this pointer is also the address of the whole
        // allocation and can be freed as such.
        array[i] = &range->DataRange;
    }
}

void MidiFreeDataRanges(PCPIN_DESCRIPTOR* pin)
{
    KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    if (ks.DataRanges == nullptr || ks.DataRanges == gBridgeRanges) return;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i)
        if (ks.DataRanges[i] != nullptr) ExFreePoolWithTag(ks.DataRanges[i], TV_TAG_DDK);
    ExFreePoolWithTag(const_cast<PKSDATARANGE*>(ks.DataRanges), TV_TAG_DDK);
    ks.DataRanges = nullptr;
    ks.DataRangesCount = 0;
}

void MidiBridgePin(PCPIN_DESCRIPTOR* pin, KSPIN_DATAFLOW flow)
{
    *pin = {};
    pin->KsPinDescriptor.DataRangesCount = 1;
    pin->KsPinDescriptor.DataRanges = gBridgeRanges;
    pin->KsPinDescriptor.DataFlow = flow;
    pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin->KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
}

NTSTATUS MidiQueryDevices(IDeviceInstaller* installer, IhaMidiOutDevice** out, IhaMidiInDevice** in)
{
    // A device that was found stays referenced in the caller's pointer even when the other is
    // missing; the caller releases it.
    if (!NT_SUCCESS(installer->QueryComponent(0, IID_IhaMidiOutDevice, reinterpret_cast<void**>(out)))) *out = nullptr;
    if (!NT_SUCCESS(installer->QueryComponent(1, IID_IhaMidiInDevice, reinterpret_cast<void**>(in)))) *in = nullptr;
    return *out != nullptr && *in != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

void wcsncvtcpy(char* destination, const WCHAR* source, ULONG n)
{
    if (destination == nullptr || n == 0) return;
    destination[0] = 0;
    if (source == nullptr) return;
    // At most n - 1 characters, converted into the destination itself: no
    // pool is taken, so a name is never lost for want of memory.
    UNICODE_STRING wide;
    RtlInitUnicodeString(&wide, source);
    // With n of 32, at most 31 characters are taken. The cap of 0x7FFF keeps the byte length,
    // 0xFFFE, within a USHORT.
    const ULONG most = n - 1 < 0x7FFF ? n - 1 : 0x7FFF;
    if (wide.Length / sizeof(WCHAR) > most) wide.Length = USHORT(most * sizeof(WCHAR));
    ANSI_STRING ansi = {0, USHORT(most + 1), destination};
    // Text whose 8-bit form outgrows the buffer, as double-byte characters can, also fails and
    // comes out empty.
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &wide, FALSE))) {
        destination[0] = 0;
        return;
    }
    destination[ansi.Length] = 0;
}
