// Handles and filters as the user-mode driver meets them: the subdevices
// found in the device-interface registry, opens by interface path, the
// capability records, and a table of bad requests that must fail with
// their status and change nothing.
#include <algorithm>
#include <memory>
#include <thread>

#include "mmepeer.h"
#include "xlat_adapter.h"

namespace {

using namespace xlattest;
using tvmme::Filter;

// Fixture for tests that reach a subdevice by name. It adds only the step from a name to its
// interface path; opening that path and sending requests is left to the Filter each test makes.
class FilterTest : public XlatTest {
protected:
    std::u16string Path(const char16_t* name)
    {
        // A missing name marks the test as failed but still returns the empty path, because the
        // fatal ASSERT forms cannot be used in a function that returns a value.
        std::u16string path = tvmme::FindSubdevice(name);
        EXPECT_FALSE(path.empty()) << "no subdevice";
        return path;
    }
};

TEST_F(FilterTest, SubdevicesAreFoundInTheRegistryAndOpen)
{
    std::vector<std::u16string> names;
    for (const tvmme::Subdevice& s : tvmme::FindSubdevices()) {
        names.push_back(s.Name);
        // With position 0, rfind can match only at the very start, so this is a prefix test.
        EXPECT_EQ(s.Path.rfind(u"\\\\?\\", 0), 0u) << "a Win32 interface path";
        // The last Name.size() + 1 characters are the separator and the name: for "Wave", the last
        // five must be "\Wave".
        EXPECT_EQ(s.Path.substr(s.Path.size() - s.Name.size() - 1), u"\\" + s.Name);
    }
    for (const char16_t* name : {u"Wave", u"Topology", u"MIDI"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

    // Five names are opened although only three are looked for in the list above; Path() fails the
    // test for a name that is not found.
    for (const char16_t* name : {u"Wave", u"Topology", u"MIDI", u"Synth", u"Cyclic"}) {
        Filter filter;
        // The message shows the first four characters, so "Topology" reads "Topo". A name added to
        // this list needs at least four, or the range runs past its end.
        EXPECT_EQ(filter.Open(Path(name)), 0u) << std::string(name, name + 4);
    }
}

TEST_F(FilterTest, OpensOfOtherNamesFail)
{
    const std::u16string wave = Path(u"Wave");
    // The path ends in "\Wave", five characters. Cutting them leaves the device part, to which
    // each wrong name is appended with its own separator.
    const std::u16string device = wave.substr(0, wave.size() - 5);
    // Names are compared whole and case-sensitively; a subdevice whose port
    // is gone opens nothing.
    for (const std::u16string name : {u"\\wave", u"\\", u"", u"\\Wav", u"\\Wave2", u"\\WAVE", u"\\Idle"}) {
        // Each name gets a new Filter, so no open depends on what an earlier one left in the
        // object.
        Filter filter;
        EXPECT_EQ(filter.Open(device + name), DWORD(ERROR_NOT_SUPPORTED)) << std::string(name.begin(), name.end());
    }
}

// A port of a kind whose filter needs a face the port lacks: the open fails
// with the query's status, and the filter is freed with the reference it took.
TEST_F(FilterTest, APortWithoutItsFilterFaceOpensNothing)
{
    for (const char16_t* name : {u"MidiHusk", u"TopologyHusk"}) {
        IPort* port = nullptr;
        // Subdevices and Ports run in parallel: the port of the name at index i is Ports[i].
        for (size_t i = 0; i < gAdapter.Subdevices.size(); ++i)
            if (std::u16string(gAdapter.Subdevices[i].Name) == name) port = gAdapter.Ports[i];
        ASSERT_NE(port, nullptr);
        // The cast is unchecked. It holds only while both names above are registered with PortHusk
        // ports, whose Refs() reads the count directly.
        const LONG before = static_cast<PortHusk*>(port)->Refs();
        // Taken before the open, so a filter block that outlives the failure shows as a higher
        // count afterwards.
        const ULONG objects = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
        Filter filter;
        EXPECT_EQ(filter.Open(Path(name)), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(static_cast<PortHusk*>(port)->Refs(), before);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects) << "no filter left";
    }
}

TEST_F(FilterTest, CapabilityRecordsCarryTheTablesValues)
{
    // The tables below keep pointers to these filters, so they are declared here and stay open
    // until the test ends.
    Filter wave, cyclic, topology, bareMixer, midi, synth, wavetable, odd;
    ASSERT_EQ(wave.Open(Path(u"Wave")), 0u);
    ASSERT_EQ(cyclic.Open(Path(u"Cyclic")), 0u);
    ASSERT_EQ(topology.Open(Path(u"Topology")), 0u);
    ASSERT_EQ(midi.Open(Path(u"MIDI")), 0u);
    ASSERT_EQ(synth.Open(Path(u"Synth")), 0u);
    ASSERT_EQ(odd.Open(Path(u"Odd")), 0u);
    ASSERT_EQ(wavetable.Open(Path(u"Wavetable")), 0u);
    ASSERT_EQ(bareMixer.Open(Path(u"BareMixer")), 0u);

    MIXERCAPSW mixer;
    ASSERT_EQ(topology.Capabilities(IOCTL_MMEXLAT_MIXER_GETDEVCAPS, &mixer), 0u);
    EXPECT_EQ(mixer.wMid, TV_MM_MANUFACTURER_ID);
    EXPECT_EQ(mixer.wPid, TV_MM_PRODUCT_MIXER);
    EXPECT_EQ(mixer.vDriverVersion, 0x400u);
    // The string is built up to the first null character, so the comparison also needs the field
    // to be terminated right after the name.
    EXPECT_EQ(std::u16string(mixer.szPname), u"Card Mixer");
    EXPECT_EQ(mixer.fdwSupport, 0u);
    EXPECT_EQ(mixer.cDestinations, 2u);
    // Pins but no node: no destination. Its name is one character too long
    // for the field: left out, never cut or written past the field.
    ASSERT_EQ(bareMixer.Capabilities(IOCTL_MMEXLAT_MIXER_GETDEVCAPS, &mixer), 0u);
    // The same record still held two destinations and "Card Mixer" from the first query, so the
    // zero and the empty name must have been written by this one.
    EXPECT_EQ(mixer.cDestinations, 0u);
    EXPECT_EQ(std::u16string(mixer.szPname), u"");
    EXPECT_EQ(mixer.fdwSupport, 0u);

    // One row serves playback and capture. Formats, channels and name are expected to be the same
    // in both directions and only the product id differs; support is compared for playback alone,
    // since the capture record has no such field.
    const struct {
        Filter* filter;
        USHORT outProduct, inProduct;
        ULONG formats;
        USHORT channels;
        ULONG support;
        const char16_t* name;
    } waves[] = {{&wave, TV_MM_PRODUCT_WAVEOUT, TV_MM_PRODUCT_WAVEIN, 0xFFF, 2, 0x2C, u"Card Wave"},
                 {&cyclic, TV_MM_PRODUCT_WAVEOUT, TV_MM_PRODUCT_WAVEIN_B, 0xFFFF, 0, 0, u""}};
    for (const auto& w : waves) {
        WAVEOUTCAPSW out;
        WAVEINCAPSW in;
        ASSERT_EQ(w.filter->Capabilities(IOCTL_MMEXLAT_WAVEOUT_GETDEVCAPS, &out), 0u);
        ASSERT_EQ(w.filter->Capabilities(IOCTL_MMEXLAT_WAVEIN_GETDEVCAPS, &in), 0u);
        EXPECT_EQ(out.wMid, TV_MM_MANUFACTURER_ID);
        EXPECT_EQ(out.wPid, w.outProduct);
        EXPECT_EQ(in.wPid, w.inProduct);
        EXPECT_EQ(out.vDriverVersion, 0x400u);
        EXPECT_EQ(in.vDriverVersion, 0x400u);
        EXPECT_EQ(out.dwFormats, w.formats);
        EXPECT_EQ(in.dwFormats, w.formats);
        EXPECT_EQ(out.wChannels, w.channels);
        EXPECT_EQ(in.wChannels, w.channels);
        EXPECT_EQ(out.dwSupport, w.support);
        // No "FriendlyName": the name stays empty, never the pool's old bytes.
        EXPECT_EQ(std::u16string(out.szPname), w.name);
        EXPECT_EQ(std::u16string(in.szPname), w.name);
    }

    // "Card Wavetable MIDI Synthesizer" has 31 characters, which with the terminator fill the 32
    // of szPname exactly. It is the longest name that fits, the counterpart of the mixer name
    // above that is one too long.
    const struct {
        Filter* filter;
        USHORT technology, voices, notes, mask;
        ULONG support;
        const char16_t* name;
    } outs[] = {{&midi, MOD_MIDIPORT, 0, 0, 0xFFFF, 0, u"Card MIDI"},
                {&synth, MOD_SYNTH, 32, 128, 0xFFFF, 3, u"Card Synth"},
                {&wavetable, MOD_SYNTH, 64, 256, 0xFFFF, 3, u"Card Wavetable MIDI Synthesizer"},
                {&odd, 0, 4, 16, 0x000F, 0, u""}};
    // The manufacturer, product and version are the same for every row, so they are compared with
    // constants and have no column in the table.
    for (const auto& o : outs) {
        MIDIOUTCAPSW caps;
        ASSERT_EQ(o.filter->Capabilities(IOCTL_MMEXLAT_MIDIOUT_GETDEVCAPS, &caps), 0u);
        EXPECT_EQ(caps.wMid, TV_MM_MANUFACTURER_ID);
        EXPECT_EQ(caps.wPid, TV_MM_PRODUCT_MIDIOUT);
        EXPECT_EQ(caps.vDriverVersion, 0x400u);
        EXPECT_EQ(caps.wTechnology, o.technology);
        EXPECT_EQ(caps.wVoices, o.voices);
        EXPECT_EQ(caps.wNotes, o.notes);
        EXPECT_EQ(caps.wChannelMask, o.mask);
        EXPECT_EQ(caps.dwSupport, o.support);
        EXPECT_EQ(std::u16string(caps.szPname), o.name);
    }
    MIDIINCAPSW in;
    ASSERT_EQ(midi.Capabilities(IOCTL_MMEXLAT_MIDIIN_GETDEVCAPS, &in), 0u);
    EXPECT_EQ(in.wPid, TV_MM_PRODUCT_MIDIIN);
    EXPECT_EQ(in.dwSupport, 0u);
    EXPECT_EQ(std::u16string(in.szPname), u"Card MIDI");
    // The record still holds "Card MIDI" from the query before, so an empty name here shows that
    // the field was written and not just left alone.
    ASSERT_EQ(odd.Capabilities(IOCTL_MMEXLAT_MIDIIN_GETDEVCAPS, &in), 0u);
    EXPECT_EQ(std::u16string(in.szPname), u"") << "a name only for the port technology";
    EXPECT_EQ(synth.Capabilities(IOCTL_MMEXLAT_MIDIIN_GETDEVCAPS, &in), DWORD(ERROR_NOT_SUPPORTED)) << "no capture pin";
}

// What one bad request gives, and what the handle still does afterwards.
struct BadRequest {
    const char* what;
    // Also selects the setup: "Wave" and "Topology" are recognised by name, and any other
    // subdevice with a pin is given a MIDI stream.
    const char16_t* subdevice;
    bool pin;  // open a pin (and acquire its wave or MIDI stream) first
    ULONG code;
    // The length the request claims. The record is cut to it, so 11 sends a 12-byte request record
    // without its last byte.
    ULONG inLength;   // bytes of input (a request record or the acquire record)
    ULONG outLength;  // bytes of output
    ULONG address;    // Address of the request record (0: the user buffer)
    // Goes into the Value of a request record, or for the acquire code into the count of extra
    // bytes at the end of the format.
    ULONG value;
    DWORD error;
    // The default lets rows leave this column out; only the position row sets it, to the size of
    // the record it asks for.
    ULONG extra = 4;  // Extra of the request record
};

TEST_F(FilterTest, BadRequestsFailAndChangeNothing)
{
    constexpr ULONG kOutside = 0x00001000;  // below the user arena
    // Memory of the kernel's, mapped but not the caller's to name.
    std::vector<BYTE> kernel(PAGE_SIZE, 0x5A);
    const ULONG kKernel = ULONG(reinterpret_cast<uintptr_t>(kernel.data()));
    // A structure whose last byte falls on the guard page after the buffer.
    tvmme::UserBuffer user(PAGE_SIZE);
    // All but the last byte is valid memory, so only a check of the whole length can refuse these
    // addresses. A 24-byte record would start at offset 4073 of a 4096-byte page and have its last
    // byte at offset 4096, the first one outside.
    const ULONG kLineShort = user.Address() + PAGE_SIZE - (sizeof(MIXERLINEW) - 1);
    const ULONG kDetailsShort = user.Address() + PAGE_SIZE - (sizeof(MIXERCONTROLDETAILS) - 1);
    const ULONG kPositionShort = user.Address() + PAGE_SIZE - (sizeof(MMEXLAT_POSITION) - 1);
    // The short lengths sit one below the limit: 83 for an 84-byte record, 79 for 80, 11 for 12,
    // 43 for 44 and 15 for 16. The row with 23 extra bytes has a full-length input instead, and
    // fails by what its format claims: 18 bytes of format and 23 more make 41.
    const BadRequest cases[] = {
        {"pin code without a pin", u"Wave", false, IOCTL_MMEXLAT_WAVE_SET_STATE, 12, 0, 0, 1, ERROR_NOT_SUPPORTED},
        {"pin event without a pin", u"Wave", false, IOCTL_MMEXLAT_WAVE_EVENT, 0, 16, 0, 0, ERROR_NOT_SUPPORTED},
        {"another device type", u"Wave", false, 0x22220004, 0, 0, 0, 0, ERROR_NOT_SUPPORTED},
        {"mixer caps on a wave filter", u"Wave", false, IOCTL_MMEXLAT_MIXER_GETDEVCAPS, 0, 80, 0, 0,
         ERROR_NOT_SUPPORTED},
        {"wave caps on the mixer", u"Topology", false, IOCTL_MMEXLAT_WAVEOUT_GETDEVCAPS, 0, 84, 0, 0,
         ERROR_NOT_SUPPORTED},
        {"MIDI caps on a wave filter", u"Wave", false, IOCTL_MMEXLAT_MIDIOUT_GETDEVCAPS, 0, 84, 0, 0,
         ERROR_NOT_SUPPORTED},
        {"a pin on the cyclic filter", u"Cyclic", false, IOCTL_MMEXLAT_OPEN_PIN, 0, 0, 0, 0, ERROR_INVALID_PARAMETER},
        {"caps output one byte short", u"Wave", false, IOCTL_MMEXLAT_WAVEOUT_GETDEVCAPS, 0, 83, 0, 0,
         ERROR_INSUFFICIENT_BUFFER},
        {"mixer caps output short", u"Topology", false, IOCTL_MMEXLAT_MIXER_GETDEVCAPS, 0, 79, 0, 0,
         ERROR_INSUFFICIENT_BUFFER},
        {"line info input short", u"Topology", false, IOCTL_MMEXLAT_MIXER_GETLINEINFO, 11, 0, 0, 0,
         ERROR_INVALID_PARAMETER},
        {"line info outside the user range", u"Topology", false, IOCTL_MMEXLAT_MIXER_GETLINEINFO, 12, 0, kOutside, 0,
         ERROR_INVALID_PARAMETER},
        {"details outside the user range", u"Topology", false, IOCTL_MMEXLAT_MIXER_SETCONTROLDETAILS, 12, 0, kOutside,
         0, ERROR_INVALID_PARAMETER},
        {"line info one byte short of its buffer", u"Topology", false, IOCTL_MMEXLAT_MIXER_GETLINEINFO, 12, 0,
         kLineShort, 0, ERROR_INVALID_PARAMETER},
        {"details one byte short of their buffer", u"Topology", false, IOCTL_MMEXLAT_MIXER_GETCONTROLDETAILS, 12, 0,
         kDetailsShort, 0, ERROR_INVALID_PARAMETER},
        {"line info in kernel memory", u"Topology", false, IOCTL_MMEXLAT_MIXER_GETLINEINFO, 12, 0, kKernel, 0,
         ERROR_INVALID_PARAMETER},
        {"a second pin", u"Wave", true, IOCTL_MMEXLAT_OPEN_PIN, 0, 0, 0, 0, ERROR_BAD_COMMAND},
        {"MIDI data on a wave pin", u"Wave", true, IOCTL_MMEXLAT_MIDI_DATA, 12, 0, 0, 0x90, ERROR_NOT_SUPPORTED},
        {"pin request input short", u"Wave", true, IOCTL_MMEXLAT_WAVE_SET_STATE, 11, 0, 0, 1, ERROR_INVALID_PARAMETER},
        {"acquire input short", u"Wave", true, IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM, 43, 0, 0, 0, ERROR_INVALID_PARAMETER},
        {"acquire format past its room", u"Wave", true, IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM, 44, 0, 0, 23,
         ERROR_INVALID_PARAMETER},
        {"buffer outside the user range", u"Wave", true, IOCTL_MMEXLAT_WAVE_ADD_BUFFER, 12, 0, kOutside, 4096,
         ERROR_NOT_ENOUGH_MEMORY},
        {"property outside the user range", u"Wave", true, IOCTL_MMEXLAT_WAVE_SET_PROPERTY, 12, 0, kOutside, 3,
         ERROR_INVALID_PARAMETER},
        {"MIDI property outside the user range", u"MIDI", true, IOCTL_MMEXLAT_MIDI_GET_PROPERTY, 12, 0, kOutside, 1,
         ERROR_INVALID_PARAMETER},
        {"position one byte short of its buffer", u"Wave", true, IOCTL_MMEXLAT_WAVE_GET_PROPERTY, 12, 0, kPositionShort,
         MMEXLAT_PROPERTY_POSITION, ERROR_INVALID_PARAMETER, sizeof(MMEXLAT_POSITION)},
        {"property in kernel memory", u"Wave", true, IOCTL_MMEXLAT_WAVE_GET_PROPERTY, 12, 0, kKernel, 3,
         ERROR_INVALID_PARAMETER},
        {"event output short", u"Wave", true, IOCTL_MMEXLAT_WAVE_EVENT, 0, 15, 0, 0, ERROR_INSUFFICIENT_BUFFER},
        {"mixer code on a MIDI pin", u"MIDI", true, IOCTL_MMEXLAT_MIXER_EVENT, 0, 16, 0, 0, ERROR_NOT_SUPPORTED},
        {"wave code on a mixer pin", u"Topology", true, IOCTL_MMEXLAT_WAVE_SET_STATE, 12, 0, 0, 1, ERROR_NOT_SUPPORTED},
        {"a filter code of nobody's", u"Wave", false, 0xC0FF0200, 0, 0, 0, 0, ERROR_NOT_SUPPORTED},
        {"a pin code of nobody's", u"Wave", true, 0xA1FF0200, 12, 0, 0, 0, ERROR_NOT_SUPPORTED},
        {"a MIDI property of nobody's", u"MIDI", true, IOCTL_MMEXLAT_MIDI_SET_PROPERTY, 12, 0, 0, 2,
         ERROR_NOT_SUPPORTED},
    };
    for (const BadRequest& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row has its own handle, so a pin or stream set up for one row cannot change the
        // result of the next.
        Filter filter;
        ASSERT_EQ(filter.Open(Path(c.subdevice)), 0u);
        const bool wave = std::u16string(c.subdevice) == u"Wave";
        const bool mixer = std::u16string(c.subdevice) == u"Topology";
        if (c.pin) {
            ASSERT_EQ(filter.OpenPin(), 0u);
            if (wave) {
                // A WAVEFORMATEX written as nine 16-bit words, 18 bytes: PCM, 2 channels, the rate
                // as low and high word (48000 fits the low one), an average byte rate of 0, block
                // size 4 (2 channels of 2 bytes), 16 bits, and no extra bytes.
                const USHORT format[9] = {1, 2, 48000 & 0xFFFF, 0, 0, 0, 4, 16, 0};
                MMEXLAT_ACQUIRE_WAVE acquire{};
                std::memcpy(acquire.WaveFormat, format, sizeof format);
                // The stream has to exist before the bad request, since the check at the end of
                // the row sets it running.
                ASSERT_EQ(filter.Control(IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM, &acquire, sizeof acquire, nullptr, 0), 0u);
            } else if (!mixer) {
                // Among the rows with a pin, only the MIDI ones come here. A mixer pin is opened
                // but acquires no stream.
                ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM, 0), 0u);
            }
        }
        // Counted after the setup, so the filter, pin and stream belong to the baseline and only
        // what the bad request itself makes or frees can change the number.
        const ULONG objects = TvPoolOutstandingBlocks(TV_TAG_OBJECT);

        // The input: a request record, or an acquire record whose format
        // claims `value` extra bytes.
        std::vector<BYTE> in(std::max<ULONG>(c.inLength, 1), 0);
        if (c.code == IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM) {
            const USHORT format[9] = {1, 2, 48000 & 0xFFFF, 0, 0, 0, 4, 16, USHORT(c.value)};
            // The copy is bounded by both sizes. The acquire rows send 43 or 44 bytes, so the 18
            // bytes of the format always fit and the rest stays zero.
            std::memcpy(in.data(), format, std::min<size_t>(sizeof format, in.size()));
        } else {
            // Address 0 in a row stands for the shared user buffer, so a row that tests something
            // else carries a valid address and fails for its own reason.
            const MMEXLAT_REQUEST r = {c.value, c.address != 0 ? c.address : user.Address(), c.extra};
            std::memcpy(in.data(), &r, std::min<size_t>(sizeof r, in.size()));
        }
        // The buffer is shared by all rows, so the pattern is laid down again before each request.
        std::memset(user.Data(), 0xA5, PAGE_SIZE);
        // One byte at least, because out[0] is read below even when the row asks for no output.
        std::vector<BYTE> out(std::max<ULONG>(c.outLength, 1), 0xEE);
        // Starts as a value other than 0, so the 0 expected below must have been stored by the
        // call.
        DWORD returned = 0xDEAD;
        EXPECT_EQ(filter.Control(c.code, in.data(), c.inLength, out.data(), c.outLength, &returned), c.error);
        EXPECT_EQ(returned, 0u) << "no bytes come back from a failure";
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(user.Data()[0], 0xA5) << "nothing written to the caller's memory";
        EXPECT_EQ(kernel[0], 0x5A) << "nor to the kernel's";
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects) << "nothing made or let go";

        // The handle still works as it did.
        if (c.pin && mixer) {
            MIXERCAPSW caps;
            EXPECT_EQ(filter.Capabilities(IOCTL_MMEXLAT_MIXER_GETDEVCAPS, &caps), 0u);
        } else if (c.pin) {
            // For the "a second pin" row this also shows that the refused open left the first pin
            // and its stream in place.
            EXPECT_EQ(
                filter.Request(wave ? IOCTL_MMEXLAT_WAVE_SET_STATE : IOCTL_MMEXLAT_MIDI_SET_STATE, MMEXLAT_STREAM_RUN),
                0u)
                << "the pin's stream still runs";
        } else if (std::u16string(c.subdevice) != u"Cyclic") {
            EXPECT_EQ(filter.OpenPin(), 0u);
        }
    }
}

// A handle closed with its pin still open gives back every reference its
// filter and pin took on the port, the kind's extension faces included.
TEST_F(FilterTest, AClosedHandleLeavesThePortAsItFoundIt)
{
    // Reads the count of any port through the interface alone: Release returns what is left after
    // it, so a count of 3 goes to 4 and comes back as 3, unchanged.
    const auto references = [](IPort* port) {
        port->AddRef();
        return port->Release();
    };
    for (const char16_t* name : {u"Wave", u"Topology", u"MIDI", u"Cyclic"}) {
        SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
        IPort* port = nullptr;
        for (size_t i = 0; i < gAdapter.Subdevices.size(); ++i)
            if (std::u16string(gAdapter.Subdevices[i].Name) == name) port = gAdapter.Ports[i];
        ASSERT_NE(port, nullptr);
        const ULONG before = references(port);
        Filter filter;
        ASSERT_EQ(filter.Open(Path(name)), 0u);
        // Guards the final comparison: if an open filter held no reference on the port, equal
        // counts before and after would prove nothing.
        EXPECT_GT(references(port), before);
        const bool cyclic = std::u16string(name) == u"Cyclic";
        // On the cyclic port the pin open fails, so that turn checks that a refused pin leaves no
        // reference behind either.
        EXPECT_EQ(filter.OpenPin(), cyclic ? DWORD(ERROR_INVALID_PARAMETER) : 0u);
        if (std::u16string(name) == u"MIDI") {
            // The MIDI turn goes one step further and closes the handle with a stream acquired as
            // well.
            ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM, 0), 0u);
        }
        // Closed explicitly, since the count has to be read while the Filter object is still in
        // scope. The pin is deliberately not closed first.
        filter.Close();
        EXPECT_EQ(references(port), before);
    }
}

// Each pin answers IUnknown, IPortPin and its own kind's id with one face,
// and no other kind's.
TEST_F(FilterTest, PinsAnswerTheirOwnKindOnly)
{
    using Create = NTSTATUS (*)(IPortPin**);
    // Matched with creates by index: kinds[k] must be the id of the pin that creates[k] makes, so
    // both lists have to keep the same order.
    const GUID* kinds[] = {&IID_IPortPinTopology, &IID_IPortPinWavePci, &IID_IPortPinWaveCyclic, &IID_IPortPinMidi};
    const Create creates[] = {CreatePortPinTopology, CreatePortPinWavePci, CreatePortPinWaveCyclic, CreatePortPinMidi};
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        IPortPin* pin = nullptr;
        // The pin comes back holding one reference, the caller's, which the last line of the loop
        // gives up.
        ASSERT_EQ(creates[k](&pin), STATUS_SUCCESS);
        for (const GUID* iid : {&IID_IUnknown, &IID_IPortPin, kinds[k]}) {
            void* face = nullptr;
            ASSERT_EQ(pin->QueryInterface(*iid, &face), STATUS_SUCCESS);
            EXPECT_EQ(face, static_cast<void*>(pin));
            // A successful query adds a reference. Without this release the final Release would
            // not return 0.
            static_cast<IUnknown*>(face)->Release();
        }
        for (size_t other = 0; other < 4; ++other) {
            if (other == k) continue;
            void* face = nullptr;
            // A refused query must also leave the out pointer null, so that no caller can use or
            // release a face it was not given.
            EXPECT_FALSE(NT_SUCCESS(pin->QueryInterface(*kinds[other], &face)));
            EXPECT_EQ(face, nullptr);
        }
        // A result of 0 shows that the three successful queries were balanced and the three
        // refused ones took no reference.
        EXPECT_EQ(pin->Release(), 0u);
    }
}

TEST_F(FilterTest, SuccessReturnsOnlyTheBytesWritten)
{
    Filter wave;
    ASSERT_EQ(wave.Open(Path(u"Wave")), 0u);
    // Larger than any record asked for here and filled with a pattern, so a write past the
    // record's end can be seen.
    std::vector<BYTE> out(256, 0xEE);
    DWORD returned = 0;
    ASSERT_EQ(wave.Control(IOCTL_MMEXLAT_WAVEOUT_GETDEVCAPS, nullptr, 0, out.data(), ULONG(out.size()), &returned), 0u);
    EXPECT_EQ(returned, sizeof(WAVEOUTCAPSW));
    EXPECT_EQ(out[sizeof(WAVEOUTCAPSW)], 0xEE) << "nothing past the record";
    // The variable still holds the size of the record from the call before, so the 0 expected next
    // must come from this call.
    ASSERT_EQ(wave.Control(IOCTL_MMEXLAT_OPEN_PIN, nullptr, 0, out.data(), ULONG(out.size()), &returned), 0u);
    EXPECT_EQ(returned, 0u);
    // A pin's answers go to the caller's mapped memory or an event record:
    // none of its requests hands back the system buffer.
    const MMEXLAT_REQUEST run = {MMEXLAT_STREAM_RUN, 0, 0};
    tvmme::WavData format;
    format.Channels = 2;
    format.Bits = 16;
    format.Rate = 48000;
    BYTE record[40];
    MMEXLAT_ACQUIRE_WAVE acquire{};
    // WaveFormatOf fills record and returns its length before the copy starts, as arguments are
    // evaluated before the call. Only that many bytes are copied; the rest of WaveFormat stays
    // zero.
    std::memcpy(acquire.WaveFormat, record, tvmme::WaveFormatOf(format, record));
    ASSERT_EQ(wave.Control(IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM, &acquire, sizeof acquire, out.data(), 64, &returned), 0u);
    EXPECT_EQ(returned, 0u);
    ASSERT_EQ(wave.Control(IOCTL_MMEXLAT_WAVE_SET_STATE, &run, sizeof run, out.data(), 64, &returned), 0u);
    EXPECT_EQ(returned, 0u);
    // Closes the pin by its raw control code to read the byte count; the ClosePin after it then
    // meets a handle whose pin is already gone.
    ASSERT_EQ(wave.Control(IOCTL_MMEXLAT_CLOSE_PIN, nullptr, 0, out.data(), 64, &returned), 0u);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(wave.ClosePin(), 0u) << "closing a closed pin is harmless";
}

TEST_F(FilterTest, CancelledEventRequestsCompleteWithoutData)
{
    Filter wave;
    ASSERT_EQ(wave.Open(Path(u"Wave")), 0u);
    ASSERT_EQ(wave.OpenPin(), 0u);
    // Two requests wait on one handle, to show that a single CancelIo ends both and not just the
    // first.
    tvmme::EventRequest first, second;
    ASSERT_EQ(first.Send(wave.Handle(), IOCTL_MMEXLAT_WAVE_EVENT), 0u);
    ASSERT_EQ(second.Send(wave.Handle(), IOCTL_MMEXLAT_WAVE_EVENT), 0u);
    EXPECT_EQ(TvIoPendingUserRequests(), 2u);
    // CancelIo reaches only the calling thread's requests.
    std::thread([&] { EXPECT_TRUE(CancelIo(wave.Handle())); }).join();
    EXPECT_EQ(TvIoPendingUserRequests(), 2u);
    ASSERT_TRUE(CancelIo(wave.Handle()));
    // Both are gone from the count as soon as CancelIo returns, before either has been waited for.
    EXPECT_EQ(TvIoPendingUserRequests(), 0u);
    for (tvmme::EventRequest* r : {&first, &second}) {
        MMEXLAT_EVENT record{};
        // Not 0 at the start, so the check below shows that Wait stored the byte count even for a
        // cancelled request.
        DWORD bytes = 0xDEAD;
        EXPECT_EQ(r->Wait(wave.Handle(), 0, &record, &bytes), DWORD(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(bytes, 0u);
    }
}

}  // namespace
