// The wave device object and its filter descriptor over doubles of the
// hardware abstraction's wave devices: the variants of the feature value,
// the data ranges the capabilities yield, format validation, data-range
// intersection, speakers, and the registry switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "soundsource.h"
#include "wave_doubles.h"
#include "wavedetect.h"
#include "wavedevice.h"

namespace {

using wavetest::FakeProduct;
using wavetest::FakeWaveIn;
using wavetest::FakeWaveOut;

// A wave device made over the doubles.
struct Device {
    // The doubles are members of the wrapper, so they are destroyed after the destructor body has
    // released the device and compared their counts. Both start at one reference, the wrapper's
    // own.
    FakeWaveOut out;
    FakeWaveIn in;
    IWaveDevice* device = nullptr;

    // Creates the device and hands back Init's status instead of asserting it, so a test can
    // expect a failure. Capabilities have to be set in out and in before this call, because Init
    // reads them when it builds the filter. Call it once per wrapper: a second call would
    // overwrite the pointer and lose the first device.
    NTSTATUS Make(ULONG flags, IhaProductTHVivo* product = nullptr)
    {
        IUnknown* unknown = nullptr;
        EXPECT_EQ(NewWavePciDevice(&unknown, IID_IWaveDevice, nullptr, NonPagedPool), STATUS_SUCCESS);
        // The cast takes over the one reference that creation returned. No QueryInterface is made,
        // so there is no second reference, and the single Release in the destructor has to bring
        // the count to zero.
        device = static_cast<IWaveDevice*>(unknown);
        return device->Init(nullptr, &out, &in, nullptr, nullptr, nullptr, product, flags);
    }
    // Releases the device first and reads the doubles' counts afterwards; the other order would
    // still see the references the device holds. It also runs when Init failed, so a failed Init
    // is held to the same count. A test that released the device itself sets the pointer to null
    // to skip the first step.
    ~Device()
    {
        if (device != nullptr) {
            EXPECT_EQ(device->Release(), 0u);
        }
        EXPECT_EQ(out.refs, 1) << "every device reference given back";
        EXPECT_EQ(in.refs, 1);
    }
    const PCFILTER_DESCRIPTOR* Filter() { return device->GetFilterDescription(); }
    // The descriptor stores plain KSDATARANGE pointers; an audio range begins with that header, so
    // the cast reaches the channel, bit and rate limits behind it. There is no bounds check, so
    // callers assert DataRangesCount before they index.
    const KSDATARANGE_AUDIO* Range(ULONG pin, ULONG i)
    {
        return reinterpret_cast<const KSDATARANGE_AUDIO*>(Filter()->Pins[pin].KsPinDescriptor.DataRanges[i]);
    }
};

class WaveDeviceTest : public ::testing::Test {
protected:
    // Sets the registry text anew before each test, so keys written by one test do not reach the
    // next.
    void SetUp() override { wavetest::Registry(""); }
};

TEST_F(WaveDeviceTest, FeatureValueChoosesTheFilterVariant)
{
    // Feature value: pins, nodes, connections; above 7 the three low bits
    // decide. With 3D (bit 1) the wave device needs the adapter's audio
    // device for its room-effects engine, which this adapter has not (the
    // 3D variants are checked over the engine in rfsource_test.cpp).
    struct Case {
        // 0x0D is 13, above 7, and its three low bits are 5. It therefore expects the row of value
        // 5: 5 pins, 8 nodes and 11 connections.
        ULONG flags, pins, nodes, connections;
    } cases[] = {{0, 4, 3, 5}, {1, 4, 8, 9}, {2, 0, 0, 0}, {4, 5, 4, 7}, {5, 5, 8, 11}, {7, 0, 0, 0}, {0x0D, 5, 8, 11}};
    for (const Case& c : cases) {
        Device d;
        // Values 2 and 7 have bit 1 set, so Init has to fail and the zero counts in their rows are
        // not compared. The continue still destroys the device, which checks that the failed Init
        // gave its references back.
        if (c.flags & 2) {
            EXPECT_EQ(d.Make(c.flags), STATUS_UNSUCCESSFUL) << c.flags;
            continue;
        }
        ASSERT_EQ(d.Make(c.flags), STATUS_SUCCESS) << c.flags;
        const PCFILTER_DESCRIPTOR* f = d.Filter();
        EXPECT_EQ(f->PinCount, c.pins) << c.flags;
        EXPECT_EQ(f->NodeCount, c.nodes) << c.flags;
        EXPECT_EQ(f->ConnectionCount, c.connections) << c.flags;
        // The port steps through the pin and node arrays by these sizes, so they have to equal the
        // size of one descriptor.
        EXPECT_EQ(f->PinSize, 0x40u);
        EXPECT_EQ(f->NodeSize, 0x10u);
        // Every connection names a node of the variant or a pin of the filter.
        for (ULONG i = 0; i < f->ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR& k = f->Connections[i];
            // Both ends of a connection pass through the same check. An end marked PCFILTER_NODE
            // is a pin of the filter itself and its pin number is compared with PinCount; for
            // another end the node index is compared and the node's own pin number is not.
            for (auto [node, pin] : {std::pair{k.FromNode, k.FromNodePin}, std::pair{k.ToNode, k.ToNodePin}}) {
                if (node == PCFILTER_NODE) {
                    EXPECT_LT(pin, f->PinCount) << c.flags << " connection " << i;
                } else {
                    EXPECT_LT(node, f->NodeCount) << c.flags << " connection " << i;
                }
            }
        }
    }
}

TEST_F(WaveDeviceTest, RangesFollowFormatsThenRates)
{
    Device d;
    // 8- and 16-bit, extensible, at 44100 and 48000 Hz: six ranges.
    ASSERT_EQ(d.Make(1), STATUS_SUCCESS);
    // Pin 2 is the render pin. Its count is asserted before the loop because Range does not check
    // its index.
    const KSPIN_DESCRIPTOR& k = d.Filter()->Pins[2].KsPinDescriptor;
    ASSERT_EQ(k.DataRangesCount, 6u);
    // Formats form the outer order and rates the inner one: three formats at two rates give 3 * 2
    // = 6 ranges. Index 3, for example, is format 3 / 2 = 1, extensible through DSOUND, at rate 3
    // % 2 = 1, which is 48000.
    struct Expect {
        const GUID* sub;
        const GUID* specifier;
        ULONG rate;
    } expect[] = {
        {&KSDATAFORMAT_SUBTYPE_EXTENSIBLE, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 44100},
        {&KSDATAFORMAT_SUBTYPE_EXTENSIBLE, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 48000},
        {&KSDATAFORMAT_SUBTYPE_EXTENSIBLE, &KSDATAFORMAT_SPECIFIER_DSOUND, 44100},
        {&KSDATAFORMAT_SUBTYPE_EXTENSIBLE, &KSDATAFORMAT_SPECIFIER_DSOUND, 48000},
        {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 44100},
        {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 48000},
    };
    for (ULONG i = 0; i < 6; ++i) {
        const KSDATARANGE_AUDIO* r = d.Range(2, i);
        // 0x58 is 88 bytes: the 64-byte range header plus five ULONG limits make 84, padded to a
        // multiple of 8.
        EXPECT_EQ(r->DataRange.FormatSize, 0x58u);
        EXPECT_EQ(r->DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(r->DataRange.SubFormat, *expect[i].sub) << i;
        EXPECT_EQ(r->DataRange.Specifier, *expect[i].specifier) << i;
        // A discrete rate is written as a range whose minimum and maximum are equal.
        EXPECT_EQ(r->MinimumSampleFrequency, expect[i].rate) << i;
        EXPECT_EQ(r->MaximumSampleFrequency, expect[i].rate) << i;
        EXPECT_EQ(r->MinimumBitsPerSample, 8u);
        EXPECT_EQ(r->MaximumBitsPerSample, 16u);
        EXPECT_EQ(r->MaximumChannels, 6u) << "render channels are capped at six";
    }
}

TEST_F(WaveDeviceTest, RateBitsAndContinuousRanges)
{
    // Rate bits, format bits: the ranges' (min, max) rates in order.
    struct Case {
        // The continuous bit yields one range from MinRate to MaxRate, and the 48000 bit beside it
        // adds no second one. In the first case the two rates come out in ascending order although
        // both are only bits of one mask.
        ULONG rates, min, max;
        std::vector<std::pair<ULONG, ULONG>> expect;
    } cases[] = {
        {HAWAVE_RATE_22000 | HAWAVE_RATE_22050, 0, 0, {{22000, 22000}, {22050, 22050}}},
        {HAWAVE_RATE_CONTINUOUS | HAWAVE_RATE_48000, 4000, 96000, {{4000, 96000}}},
        // Bits outside the rate table make no ranges.
        {HAWAVE_RATE_11025 | 0x80000000, 0, 0, {{11025, 11025}}},
    };
    for (const Case& c : cases) {
        Device d;
        d.out.caps.SampleRates = c.rates;
        d.out.caps.MinRate = c.min;
        d.out.caps.MaxRate = c.max;
        // One format bit leaves one format, so the number of ranges equals the number of rates the
        // case expects. With the double's default formats the count would be multiplied, as in the
        // test above.
        d.out.caps.Formats = HAWAVE_CAPS_FORMAT_PCM16;
        ASSERT_EQ(d.Make(1), STATUS_SUCCESS);
        ASSERT_EQ(d.Filter()->Pins[2].KsPinDescriptor.DataRangesCount, c.expect.size()) << c.rates;
        for (size_t i = 0; i < c.expect.size(); ++i) {
            EXPECT_EQ(d.Range(2, ULONG(i))->MinimumSampleFrequency, c.expect[i].first);
            EXPECT_EQ(d.Range(2, ULONG(i))->MaximumSampleFrequency, c.expect[i].second);
        }
    }
}

TEST_F(WaveDeviceTest, Ac3PinOffersSpdifAtFortyEightKilohertz)
{
    Device d;
    ASSERT_EQ(d.Make(5), STATUS_SUCCESS);
    // Feature value 5 adds a fifth pin, index 4, to the four that value 1 has.
    const KSPIN_DESCRIPTOR& k = d.Filter()->Pins[4].KsPinDescriptor;
    ASSERT_EQ(k.DataRangesCount, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        const KSDATARANGE_AUDIO* r = d.Range(4, i);
        EXPECT_EQ(r->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
        // The same limits are offered twice, WAVEFORMATEX first and DSOUND second. Ac3Intersection
        // relies on this order when it takes range 1 as the DSOUND one.
        EXPECT_EQ(r->DataRange.Specifier, i == 0 ? KSDATAFORMAT_SPECIFIER_WAVEFORMATEX : KSDATAFORMAT_SPECIFIER_DSOUND);
        EXPECT_EQ(r->MaximumChannels, 2u);
        EXPECT_EQ(r->MinimumBitsPerSample, 16u);
        EXPECT_EQ(r->MaximumBitsPerSample, 16u);
        EXPECT_EQ(r->MinimumSampleFrequency, 48000u);
        EXPECT_EQ(r->MaximumSampleFrequency, 48000u);
    }
    EXPECT_EQ(d.Filter()->Pins[4].MaxFilterInstanceCount, 1u);
}

TEST_F(WaveDeviceTest, InstanceCounts)
{
    // The pin number is the key name, written as eight hex digits. Pin 0 gets the same four bytes
    // as pin 2 would for a count of 4, but typed as binary, so a reader that ignored the value's
    // type would wrongly find 4.
    wavetest::Registry(std::string("[") + wavetest::kPinKey + "00000002]\n\"DSMaxInstanceCount\"=dword:00000004\n" +
                       "[" + wavetest::kPinKey + "00000000]\n\"DSMaxInstanceCount\"=hex:04,00,00,00\n");
    // Feature value 0: one instance of each stream pin, whatever the registry says.
    {
        Device d;
        ASSERT_EQ(d.Make(0), STATUS_SUCCESS);
        EXPECT_EQ(d.Filter()->Pins[2].MaxGlobalInstanceCount, 1u);
        EXPECT_EQ(d.Filter()->Pins[0].MaxFilterInstanceCount, 1u);
    }
    Device d;
    ASSERT_EQ(d.Make(1), STATUS_SUCCESS);
    EXPECT_EQ(d.Filter()->Pins[2].MaxGlobalInstanceCount, 4u) << "the registry's count";
    EXPECT_EQ(d.Filter()->Pins[2].MinFilterInstanceCount, 0u);
    // A binary value is not a count: the capture pin keeps its one voice.
    EXPECT_EQ(d.Filter()->Pins[0].MaxGlobalInstanceCount, 1u);
    EXPECT_EQ(d.Filter()->Pins[1].MaxGlobalInstanceCount, 0u) << "bridge pins have no instances";
}

TEST_F(WaveDeviceTest, MissingCapabilitiesFailInit)
{
    Device d;
    // The refusal must be set before Make. The wrapper's destructor then also checks that the
    // failed Init holds no reference on either double.
    d.out.refuseCaps = true;
    EXPECT_EQ(d.Make(1), STATUS_UNSUCCESSFUL);
}

// Each allocation of the device's Init refused in turn: it fails for want
// of memory, with every block given back, or goes on (a registry value it
// could not read) with ranges on every stream pin, never installing a
// filter whose pins refuse every format.
TEST_F(WaveDeviceTest, AllocationsRefusedFailInitOrLeaveEveryRange)
{
    ULONG failures = 0;
    // Pass n refuses allocation n, counted from zero. The limit of 100 is only a stop; the loop
    // normally leaves at the first pass whose refusal was not reached.
    for (ULONG pass = 0; pass < 100; ++pass) {
        // Counted outside the inner block, so the comparison after it runs when the device is
        // already destroyed and its own blocks have gone back.
        const ULONG before = TvPoolOutstandingBlocks(TV_TAG_DDK);
        bool refused;
        {
            Device d;
            // Armed before Make, which expects creation itself to succeed even in pass 0. The
            // refused allocation therefore has to be one made by Init.
            TvPoolFailAllocationAfter(TV_TAG_DDK, pass);
            const NTSTATUS status = d.Make(5);
            // No failure left pending means the refusal was used up during Init. This has to be
            // read before the next line, which clears the pending count.
            refused = TvPoolPendingFailures() == 0;
            TvPoolFailNextAllocations(0);
            if (NT_SUCCESS(status)) {
                for (ULONG pin : {0u, 2u, 4u})
                    EXPECT_NE(d.Filter()->Pins[pin].KsPinDescriptor.DataRangesCount, 0u)
                        << "allocation " << pass << ", pin " << pin;
            } else {
                ++failures;
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << pass;
            }
        }
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), before) << "allocation " << pass;
        // A refusal still pending means Init made no more than pass allocations. That pass ran
        // undisturbed and has checked the complete result, so there is nothing further to refuse.
        if (!refused) break;
    }
    // The array and the ranges of the capture, render and AC-3 pins.
    EXPECT_GE(failures, 4u);
}

// A data format with room for an extensible wave format.
struct Format {
    // The 64-byte header is followed by 48 bytes, enough for the longest content: the 8 bytes of
    // flags and control that a DSOUND format puts first, plus a 40-byte WAVEFORMATEXTENSIBLE.
    KSDATAFORMAT header;
    UCHAR wave[48];
};

// The size is stored in FormatSize as given and does not limit what is written. A case can thus
// claim a length one byte short while the bytes are really there, and the status depends on the
// claimed length.
Format MakeFormat(USHORT tag, USHORT channels, USHORT bits, ULONG rate, ULONG size,
                  const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
{
    Format f = {};
    f.header.FormatSize = size;
    f.header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.header.Specifier = specifier;
    // A DSOUND format has two ULONGs, 8 bytes, between the header and the wave format.
    ULONG at = specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? 8 : 0;
    WAVEFORMATEXTENSIBLE w = {};
    w.Format.wFormatTag = tag;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    // Stereo at 16 bits gives 2 * 16 / 8 = 4. The average byte rate is left at zero, and the
    // accepted cases show that validation does not insist on it.
    w.Format.nBlockAlign = USHORT(channels * bits / 8);
    // 22 is what the extensible form adds: 40 bytes less the 18 of WAVEFORMATEX.
    w.Format.cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
    w.wValidBitsPerSample = bits;
    w.dwChannelMask = 0x3F;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(f.wave + at, &w, sizeof w);
    return f;
}

TEST_F(WaveDeviceTest, ValidateFormat)
{
    Device d;
    // Added before Make so that the render pin has an ADPCM range; the ADPCM case is then refused
    // for its tag and not for want of a range.
    d.out.caps.Formats |= HAWAVE_CAPS_FORMAT_ADPCM4;
    ASSERT_EQ(d.Make(5), STATUS_SUCCESS);
    struct Case {
        // The sizes are sums: 0x52 is 64 + 18 for a plain format, 0x5A is 64 + 8 + 18 through
        // DSOUND, and 0x68 is 64 + 40 for an extensible one. The two short cases fall below the
        // size their tag needs: 0x51 is one byte under 0x52, and an extensible tag in 0x52 bytes
        // lacks its extension.
        const char* what;
        ULONG pin;
        BOOLEAN capture;
        Format format;
        NTSTATUS expect;
    } cases[] = {
        {"PCM stereo 48 kHz", 2, FALSE, MakeFormat(1, 2, 16, 48000, 0x52), STATUS_SUCCESS},
        {"PCM 8-bit 44.1 kHz", 2, FALSE, MakeFormat(1, 1, 8, 44100, 0x52), STATUS_SUCCESS},
        {"through DSOUND", 2, FALSE, MakeFormat(1, 2, 16, 48000, 0x5A, KSDATAFORMAT_SPECIFIER_DSOUND), STATUS_SUCCESS},
        {"extensible 6 channels", 2, FALSE, MakeFormat(0xFFFE, 6, 16, 48000, 0x68), STATUS_SUCCESS},
        {"short extensible", 2, FALSE, MakeFormat(0xFFFE, 6, 16, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"short format", 2, FALSE, MakeFormat(1, 2, 16, 48000, 0x51), STATUS_INVALID_PARAMETER},
        {"no channels", 2, FALSE, MakeFormat(1, 0, 16, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"no sample bytes", 2, FALSE, MakeFormat(1, 2, 4, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"no rate", 2, FALSE, MakeFormat(1, 2, 16, 0, 0x52), STATUS_INVALID_PARAMETER},
        {"unsupported rate", 2, FALSE, MakeFormat(1, 2, 16, 22050, 0x52), STATUS_INVALID_PARAMETER},
        {"too many channels", 2, FALSE, MakeFormat(1, 8, 16, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"ADPCM even with its range", 2, FALSE, MakeFormat(2, 1, 4, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"unknown tag", 2, FALSE, MakeFormat(0x55, 2, 16, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"bridge pin", 1, FALSE, MakeFormat(1, 2, 16, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"render pin for capture", 2, TRUE, MakeFormat(1, 2, 16, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"capture", 0, TRUE, MakeFormat(1, 2, 16, 48000, 0x52), STATUS_SUCCESS},
        {"pin past the filter", 5, FALSE, MakeFormat(1, 2, 16, 48000, 0x52), STATUS_INVALID_PARAMETER},
        {"AC-3 over S/PDIF", 4, FALSE, MakeFormat(0x92, 2, 16, 48000, 0x52), STATUS_SUCCESS},
    };
    for (Case& c : cases) EXPECT_EQ(d.device->ValidateFormat(c.pin, c.capture, &c.format.header), c.expect) << c.what;
}

TEST_F(WaveDeviceTest, RenderIntersectionProposesExtensiblePcm)
{
    Device d;
    ASSERT_EQ(d.Make(1), STATUS_SUCCESS);
    KSDATARANGE_AUDIO client = {};
    client.DataRange = {
        sizeof client, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    client.MaximumChannels = 8;
    client.MaximumBitsPerSample = 16;
    client.MaximumSampleFrequency = 96000;
    // Range 5 is PCM at 48000 Hz. It is copied because the filter's own ranges are const and the
    // channel limit is raised to 8 here, so that both sides agree on eight channels.
    KSDATARANGE_AUDIO mine = *d.Range(2, 5);
    mine.MaximumChannels = 8;
    UCHAR result[0x80] = {};
    ULONG length = 0;
    // No "DataIntersection" value: the port intersects by itself.
    EXPECT_EQ(d.device->DataRangeIntersection(2, &client.DataRange, &mine.DataRange, sizeof result, result, &length),
              STATUS_NOT_IMPLEMENTED);

    // The device already exists, and the next call behaves differently, so the value is read at
    // each intersection and not once in Init.
    wavetest::Registry(std::string("[") + wavetest::kPinKey + "00000002]\n\"DataIntersection\"=dword:00000001\n");
    // A zero length with no buffer asks for the size. The answer is 64 + 40 = 0x68 bytes, and 0x67
    // in the next call is one byte too few.
    EXPECT_EQ(d.device->DataRangeIntersection(2, &client.DataRange, &mine.DataRange, 0, nullptr, &length),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 0x68u);
    EXPECT_EQ(d.device->DataRangeIntersection(2, &client.DataRange, &mine.DataRange, 0x67, result, &length),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(d.device->DataRangeIntersection(2, &client.DataRange, &mine.DataRange, sizeof result, result, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 0x68u);
    const auto* header = reinterpret_cast<const KSDATAFORMAT*>(result);
    WAVEFORMATEXTENSIBLE w;
    std::memcpy(&w, result + sizeof(KSDATAFORMAT), sizeof w);
    EXPECT_EQ(header->FormatSize, 0x68u);
    EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    // The rate comes from the device's range, since the client allows up to 96000. Two channels of
    // 16 bits give a block of 4 bytes, and 4 * 48000 = 192000 bytes a second.
    EXPECT_EQ(w.Format.nChannels, 2u) << "eight channels have no mask here: two";
    EXPECT_EQ(w.dwChannelMask, 0x3u);
    EXPECT_EQ(w.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(w.Format.nBlockAlign, 4u);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(w.Format.cbSize, 22u);
    EXPECT_EQ(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(header->SampleSize, 4u);

    // A client range too short to hold its limits matches nothing.
    KSDATARANGE shortRange = client.DataRange;
    // 64 bytes cover the header alone. The channel, bit and rate limits lie behind it, so they
    // must not be read from this range.
    shortRange.FormatSize = sizeof shortRange;
    EXPECT_EQ(d.device->DataRangeIntersection(2, &shortRange, &mine.DataRange, sizeof result, result, &length),
              STATUS_NO_MATCH);
}

TEST_F(WaveDeviceTest, Ac3Intersection)
{
    Device d;
    ASSERT_EQ(d.Make(5), STATUS_SUCCESS);
    // Range 1 is the DSOUND one, so the answer carries the 8 extra bytes: 64 + 8 + 18 = 0x5A.
    KSDATARANGE_AUDIO mine = *d.Range(4, 1);
    KSDATARANGE_AUDIO client = mine;
    // The client allows six channels, but the device's range stops at two, and the proposal has to
    // stay at two.
    client.MaximumChannels = 6;
    UCHAR result[0x80] = {};
    ULONG length = 0;
    ASSERT_EQ(d.device->DataRangeIntersection(4, &client.DataRange, &mine.DataRange, sizeof result, result, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 0x5Au);
    const auto* f = reinterpret_cast<const KSDATAFORMAT_DSOUND*>(result);
    EXPECT_EQ(f->DataFormat.FormatSize, 0x5Au);
    EXPECT_EQ(f->BufferDesc.WaveFormatEx.wFormatTag, 0x92);
    EXPECT_EQ(f->BufferDesc.WaveFormatEx.nChannels, 2u);
    EXPECT_EQ(f->BufferDesc.WaveFormatEx.nAvgBytesPerSec, 192000u);

    // A size of 0 marks cases whose returned length is not compared. With no specifier the answer
    // is the bare 64-byte header, 0x40, even for a PCM sub-format, while PCM with a wave format
    // specifier matches nothing.
    struct Case {
        const char* what;
        GUID major, sub, specifier;
        ULONG length;
        NTSTATUS expect;
        ULONG size;
    } cases[] = {
        {"no specifier, asking the size", KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
         KSDATAFORMAT_SPECIFIER_NONE, 0, STATUS_BUFFER_OVERFLOW, 0x40},
        {"no specifier, copied", KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_NONE, 0x40,
         STATUS_SUCCESS, 0x40},
        {"PCM sub-format", KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x80,
         STATUS_NO_MATCH, 0},
        {"not audio", KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x80, STATUS_INVALID_PARAMETER, 0},
        {"WAVEFORMATEX size", KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0, STATUS_BUFFER_OVERFLOW, 0x52},
        {"too small", KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x51, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        KSDATARANGE_AUDIO r = client;
        r.DataRange.MajorFormat = c.major;
        r.DataRange.SubFormat = c.sub;
        r.DataRange.Specifier = c.specifier;
        length = 0;
        EXPECT_EQ(d.device->DataRangeIntersection(4, &r.DataRange, &mine.DataRange, c.length, result, &length),
                  c.expect)
            << c.what;
        if (c.size != 0) {
            EXPECT_EQ(length, c.size) << c.what;
        }
    }
    EXPECT_EQ(d.device->DataRangeIntersection(0, &client.DataRange, &mine.DataRange, 0x80, result, &length),
              STATUS_NOT_IMPLEMENTED);
}

TEST_F(WaveDeviceTest, SpeakerChangesReachTheProductControl)
{
    // Declared before the device, so it is destroyed after it; the device holds a reference on the
    // product until its last Release.
    FakeProduct product;
    Device d;
    ASSERT_EQ(d.Make(1, &product), STATUS_SUCCESS);
    // The call count is a running total, and the mask belongs to the latest call. Steps that send
    // nothing repeat the earlier numbers: 0xFF and 4 succeed without a call, and 2 is refused
    // without one.
    struct Step {
        LONG config;
        NTSTATUS expect;
        size_t calls;
        ULONG mask;
    } steps[] = {{0x3F, STATUS_SUCCESS, 1, 0xE0}, {0xFF, STATUS_SUCCESS, 1, 0xE0},
                 {0x33, STATUS_SUCCESS, 2, 0xC0}, {3, STATUS_SUCCESS, 3, 0x40},
                 {4, STATUS_SUCCESS, 3, 0x40},    {2, STATUS_INVALID_PARAMETER, 3, 0x40}};
    for (const Step& s : steps) {
        EXPECT_EQ(d.device->SetActiveSpeakerPositions(s.config), s.expect) << s.config;
        ASSERT_EQ(product.calls.size(), s.calls) << s.config;
        EXPECT_EQ(product.calls.back().code, 0xFu);
        EXPECT_EQ(product.calls.back().size, 24u);
        EXPECT_EQ(product.calls.back().mask, s.mask);
    }
    EXPECT_EQ(product.refs, 2);
    // Releases here to see the product's count fall from 2 to 1. Clearing the pointer keeps the
    // wrapper's destructor from releasing a second time.
    d.device->Release();
    d.device = nullptr;
    EXPECT_EQ(product.refs, 1);
}

TEST_F(WaveDeviceTest, QfeVersionNames)
{
    // Three leading characters are skipped, whatever they are, and the rest is read as hex in
    // either case. "Q12AbCdEf0" leaves "AbCdEf0", which is 0xABCDEF0; "abc" leaves no digits and
    // gives 0.
    struct Case {
        std::u16string name;
        ULONG version;
    } cases[] = {
        {u"KB_269601", 0x269601}, {u"Q12AbCdEf0", 0xABCDEF0}, {u"abc", 0}, {u"Q1", 0},
        {u"KB_26960G", 0},     // not a digit
        {u"KB_123456789", 0},  // more than eight digits
    };
    for (const Case& c : cases)
        EXPECT_EQ(WaveQfeVersion(c.name.data(), ULONG(c.name.size())), c.version)
            << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(Char2Hex(u'G'), 0xFFu);
    EXPECT_EQ(Char2Hex(u'f'), 15u);
}

TEST_F(WaveDeviceTest, RegistrySwitches)
{
    // The prefix ends inside the key name, so each case appends a name and the closing bracket.
    const std::string updates =
        "[\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\Updates\\W98.SE\\";
    const std::string directSound =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DirectSound]\n";
    // "QFE" yields no number, yet the key after it is still found, so the search goes on past
    // names it cannot read. 269600 is one below the wanted number and does not count. A voice
    // management value of another type leaves the default TRUE, while a DWORD is returned as it
    // stands, even 7.
    struct Case {
        std::string registry;
        BOOLEAN qfe;
        ULONG voiceManagement;
    } cases[] = {
        {"", FALSE, TRUE},
        {updates + "QFE]\n" + updates + "KB_269601]\n", TRUE, TRUE},
        {updates + "KB_269600]\n" + updates + "xyz269601G]\n", FALSE, TRUE},
        {directSound + "\"DX6 VM Support\"=hex:00,00,00,00\n", FALSE, TRUE},
        {directSound + "\"DX6 VM Support\"=dword:00000000\n", FALSE, 0},
        {directSound + "\"DX6 VM Support\"=dword:00000007\n", FALSE, 7},
    };
    for (const Case& c : cases) {
        wavetest::Registry(c.registry);
        EXPECT_EQ(DetectQFE(0x269601, "test"), c.qfe) << c.registry;
        EXPECT_EQ(DetectVoiceManagementSupport(), c.voiceManagement) << c.registry;
    }
    // This system's kernel reports the WDM version that carries non-PCM formats.
    EXPECT_TRUE(DetectOsSupportForNonPcmFormats("test"));
}

TEST(WaveLevels, LinearGainOfDecibels)
{
    // Levels in 1/65536 dB; the gain is 10^(dB/20) in 16.16, unity at and above 0 dB.
    for (double db : {0.0, -0.5, -6.0, -20.0, -96.0, 6.0, 100.0}) {
        const LONGLONG level = LONGLONG(db * 65536);
        const double gain = db >= 0 ? 1.0 : std::pow(10.0, db / 20.0);
        // The gain is scaled to 65535, cut to an integer and moved to the upper half. At -20 dB,
        // 0.1 * 65535 = 6553.5 becomes 6553, or 0x1999, and the level is 0x19990000; at 0 dB it is
        // 0xFFFF0000.
        const ULONG expect = ULONG(std::trunc(gain * 65535)) << 16;
        EXPECT_EQ(WaveComputeLevel(level), expect) << db;
    }
    // The result is the position of the set bit with the given index. 0x33 has bits 0, 1, 4 and 5
    // set, so index 2 gives 4 and index 3 gives 5. Index 4 has no bit left and gives 6, one past
    // the highest.
    struct Case {
        ULONG mask, channel, bit;
    } cases[] = {{0x3F, 0, 0}, {0x3F, 5, 5}, {0x33, 2, 4}, {0x33, 3, 5}, {0x33, 4, 6}, {0x4, 0, 2}};
    for (const Case& c : cases) EXPECT_EQ(ThisBitSet(c.mask, c.channel), c.bit) << c.mask << " " << c.channel;
}

}  // namespace
