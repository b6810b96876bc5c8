// The bank manager's user-mode face through WtmsCore_DispatchFor, with the
// input and the output in one buffer as the NT shell hands them over: every
// legacy code in one ordered table {code, input} -> {status, reply, bytes};
// the proxy services with the object API and the change events of the
// callback manager; and the refusals: forged, stale and foreign ids, short
// records and buffers, unterminated paths, with nothing written past the
// output. Banks are made.sf2 of tests/data/wtman/make_sf2.py, whose listing
// (made.list, by an independent reader) is what enumerations must give.
#include <array>
#include <functional>
#include <map>

#include "cbkmgr.h"
#include "core_fixture.h"
#include "idrvproxy.h"

namespace {

// Little-endian request records.
struct Bytes {
    // Grows only at its end, and each append returns the record itself, so a chain reads in the
    // order of the layout: u32(space).u16(1) is six bytes with no padding in between.
    std::vector<UCHAR> b;
    Bytes& u8(UCHAR v) { return b.push_back(v), *this; }
    // Low byte first: u16(0x0102) appends 02 and then 01. u32 sends its low half first through
    // here, so records come out the same whatever the host's byte order.
    Bytes& u16(USHORT v) { return u8(UCHAR(v)).u8(UCHAR(v >> 8)); }
    Bytes& u32(ULONG v) { return u16(USHORT(v)).u16(USHORT(v >> 16)); }
    // Appends the characters and then zeros up to field bytes, but at least one: "Edit" with a
    // field of 20 takes 20 bytes, and without a field it takes 5. A text as long as its field or
    // longer is not cut; it takes its length plus one and so shifts what follows.
    Bytes& text(const std::string& s, size_t field = 0)
    {
        b.insert(b.end(), s.begin(), s.end());
        for (size_t n = s.size(); n < std::max(field, s.size() + 1); ++n) b.push_back(0);
        return *this;
    }
    Bytes& path(const std::string& s) { return text(s, WTMS_LEGACY_PATH_BYTES); }
    Bytes& guid(const GUID& g)
    {
        const auto* p = reinterpret_cast<const UCHAR*>(&g);
        b.insert(b.end(), p, p + sizeof(g));
        return *this;
    }
    Bytes& zeros(size_t n) { return b.insert(b.end(), n, 0), *this; }
};

// A word that does not lie wholly inside the reply reads as 0xDEADBEEF. A reply cut short
// therefore fails a comparison with status 0 instead of passing as a success.
ULONG Word(const std::vector<UCHAR>& r, size_t at)
{
    return at + 4 <= r.size() ? ULONG(r[at]) | ULONG(r[at + 1]) << 8 | ULONG(r[at + 2]) << 16 | ULONG(r[at + 3]) << 24
                              : 0xDEADBEEF;
}
// A half past the end reads as 0, the same as a real zero, so a check for 0 says something only
// together with the byte count.
USHORT Half(const std::vector<UCHAR>& r, size_t at) { return at + 2 <= r.size() ? USHORT(r[at] | r[at + 1] << 8) : 0; }
// Stops at a zero byte or at the reply's end, so a missing terminator goes unnoticed here. The
// table's byte counts catch it, since they include the terminator.
std::string Text(const std::vector<UCHAR>& r, size_t at)
{
    std::string s;
    while (at < r.size() && r[at] != 0) s += char(r[at++]);
    return s;
}

struct Reply {
    HRESULT hr;
    // The count as the dispatcher left it. Send starts it at 0xFFFF, so a request that never sets
    // it differs from one that answers nothing.
    ULONG returned;
    std::vector<UCHAR> bytes;  // what was returned
    bool guardIntact;          // nothing written past the output
};

// Gives each test a registered device with one MIDI space, the fixture banks in the data
// directory, and the senders through which requests reach the dispatcher. The owner number stands
// for one open handle: the ids a reply carries belong to the owner that asked, and a test uses a
// second number to play another program.
class ApiTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        CopyFixture("made.sf2", "made.sf2");
        CopyFixture("made.sf2", "TV2MGM.SF2");
        CopyFixture("made.sf2", "other.sf2");
        CopyFixture("mono16.wav", "mono16.wav");
        // Larger than the sample cache the table sets (16 MiB); sparse: only its
        // size is read.
        std::ofstream(DataFile("big.sf2")).close();
        std::filesystem::resize_file(DataFile("big.sf2"), 64 << 20);
        device = Register();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    }
    // One request, input and output in one buffer followed by guard bytes.
    Reply Send(ULONG code, const std::vector<UCHAR>& in, ULONG outLength = 1024, ULONG owner = 1)
    {
        // One buffer serves as input and output, so a handler that writes its reply before it has
        // read the whole record spoils its own input. For an 8-byte record and 1024 bytes of
        // output it is 1040 bytes long, the last 16 of them guard.
        const size_t size = std::max<size_t>(in.size(), outLength);
        std::vector<UCHAR> buffer(size + 16, 0xA5);
        std::copy(in.begin(), in.end(), buffer.begin());
        ULONG returned = 0xFFFF;
        // An empty record or a zero output length goes in as a null pointer, not as a pointer with
        // length 0.
        WTMSREQUEST r = {code,
                         in.empty() ? nullptr : buffer.data(),
                         outLength ? buffer.data() : nullptr,
                         ULONG(in.size()),
                         outLength,
                         &returned};
        Reply reply;
        reply.hr = WtmsCore_DispatchFor(owner, &r);
        reply.returned = returned;
        // The count is cut to the buffer here, so a wrong or untouched one cannot make the copy
        // read past the end; the returned field keeps the raw value for the test to compare.
        reply.bytes.assign(buffer.begin(), buffer.begin() + std::min<size_t>(returned, size));
        reply.guardIntact = true;
        // The guard starts after the longer of the two lengths. With an 8-byte record and 3 bytes
        // of output, bytes 8 to 23 must still be 0xA5, and bytes 3 to 7 must still be the record's
        // own.
        for (size_t i = std::max<size_t>(outLength, in.size()); i < buffer.size(); ++i)
            reply.guardIntact = reply.guardIntact && buffer[i] == 0xA5;
        // Past the output, inside a longer input, the bytes are the input's.
        for (size_t i = outLength; i < in.size(); ++i) reply.guardIntact = reply.guardIntact && buffer[i] == in[i];
        return reply;
    }
    Reply Legacy(ULONG code, const Bytes& in, ULONG outLength = 1024, ULONG owner = 1)
    {
        return Send(code, in.b, outLength, owner);
    }
    // All proxy services share one control code; the first word of the record picks the service.
    Reply Proxy(const Bytes& in, ULONG outLength = 1024, ULONG owner = 1)
    {
        return Send(WTMS_IOCTL_PROXY, in.b, outLength, owner);
    }

    WTPresetSampleMgmt* device = nullptr;
    ULONG space = 0;
};

// ---- The legacy table --------------------------------------------------------------------------

// The ids and handles a table row hands to the rows after it.
struct Ctx {
    // Zero until a row stores an id, so a row whose source failed sends 0 instead of an id.
    ULONG space = 0, bank = 0, preset = 0, wave = 0, path = 0, path2 = 0, editor = 0, sample = 0, nav = 0;
};

struct Row {
    const char* what;
    ULONG code;
    // Called when the row's turn comes, not when the table is built, so it sees the ids that
    // earlier rows stored.
    std::function<Bytes(const Ctx&)> input;
    // Independent of hr. Many refusals are told in this word alone while the dispatch itself
    // returns S_OK, and only some rows expect both to fail.
    ULONG status;  // reply word 0
    ULONG count;   // bytes returned
    // Looks at the reply's values and passes ids on to later rows; null when the status and the
    // byte count say enough.
    std::function<void(const std::vector<UCHAR>&, Ctx&)> check;
    HRESULT hr = S_OK;
};

// The rows form one session and their order matters: a bank must be loaded before it is named, an
// enumeration's next follows its first, and an id is tried again after the request that ended it.
// A row added or moved in the middle can change what later rows find, such as the instances, paths
// and presets they list.
TEST_F(ApiTest, EveryLegacyCodeAnswersAsItsRecordSays)
{
    Ctx ctx;
    ctx.space = space;
    const std::string made = "\\SystemRoot\\system32\\made.sf2";
    const std::string other = "\\SystemRoot\\system32\\other.sf2";
    const std::string big = "\\SystemRoot\\system32\\big.sf2";
    // The record of the many requests that take nothing but the space.
    auto H = [](const Ctx& c) { return Bytes().u32(c.space); };
    // clang-format off
    const std::vector<Row> rows = {
        {"init", WTMS_HLX_INIT, [](const Ctx&) { return Bytes(); }, 0, 4, nullptr},
        {"terminate", WTMS_HLX_TERMINATE, [](const Ctx&) { return Bytes(); }, 0, 4, nullptr},
        {"version 3.0", WTMS_HLX_GETVERSION, [](const Ctx&) { return Bytes(); }, 0, 8,
         [](auto& b, Ctx&) { EXPECT_EQ(Word(b, 4), 3u); }},
        {"close", WTMS_HLX_CLOSE, H, 0, 4, nullptr},
        {"close, unknown handle", WTMS_HLX_CLOSE2, [](const Ctx& c) { return Bytes().u32(c.space + 99); }, 0x50, 4,
         nullptr},
        {"synth support", WTMS_HLX_QUERYSYNTHSUPPORT, H, 0, 78,
         [](auto& b, Ctx&) {
             // Five emulations, numbered 0 to 4, which is why selecting 5 is refused further down.
             // The names take 68 bytes from byte 10, so the reply is 10 + 68 = 78 bytes long and
             // byte 77, its last, is the final terminator.
             EXPECT_EQ(Half(b, 4), 5u);
             EXPECT_EQ(Word(b, 6), 68u);
             EXPECT_EQ(Text(b, 10), "Standard");
             EXPECT_EQ(b[77], 0u);
         }},
        {"select GM - Off", WTMS_HLX_SELECTSYNTHEMULATION, [](const Ctx& c) { return Bytes().u32(c.space).u16(4); },
         0, 4, nullptr},
        {"emulation 4 and its name", WTMS_HLX_GETSYNTHEMULATION, H, 0, 26,
         [](auto& b, Ctx&) { EXPECT_EQ(Text(b, 6), "User Synth GM - Off"); }},
        {"select 5 refused", WTMS_HLX_SELECTSYNTHEMULATION, [](const Ctx& c) { return Bytes().u32(c.space).u16(5); },
         0x41, 4, nullptr},
        {"select standard", WTMS_HLX_SELECTSYNTHEMULATION, [](const Ctx& c) { return Bytes().u32(c.space).u16(0); },
         0, 4, nullptr},
        {"load bank 1", WTMS_HLX_LOADBANK, [&](const Ctx& c) { return Bytes().u32(c.space).u16(1).path(made); }, 0, 8,
         [](auto& b, Ctx& c) { c.bank = Word(b, 4); }},
        {"load a missing bank", WTMS_HLX_LOADBANK,
         [](const Ctx& c) { return Bytes().u32(c.space).u16(3).path("C:\\none.sf2"); }, 0x103, 8,
         [](auto& b, Ctx&) { EXPECT_EQ(Word(b, 4), 0u); }, HRESULT(0x8000006B)},
        {"bank descriptor of bank word 1", WTMS_HLX_GETBANKDESCRIPTOR,
         [](const Ctx& c) { return Bytes().u32(c.space).u16(1); }, 0, 5 + 9,
         [](auto& b, Ctx&) { EXPECT_EQ(Text(b, 4), "Made Bank"); }},
        {"bank word 1 is used by slot 1", WTMS_HLX_ISMIDIBANKUSED,
         [](const Ctx& c) { return Bytes().u32(c.space).u16(1); }, 0, 6,
         [](auto& b, Ctx&) { EXPECT_EQ(Half(b, 4), 1u); }},
        {"bank 0x100 unused", WTMS_HLX_ISMIDIBANKUSED, [](const Ctx& c) { return Bytes().u32(c.space).u16(0x100); },
         0x21, 4, nullptr},
        {"bank name", WTMS_HLX_GETBANKNAME, [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, 7 + 9,
         [](auto& b, Ctx&) { EXPECT_EQ(Text(b, 6), "Made Bank"); }},
        {"bank path by word", WTMS_HLX_GETBANKPATHNAME, [](const Ctx& c) { return Bytes().u32(c.space).u16(1); },
         0, ULONG(5 + made.size()), [&](auto& b, Ctx&) { EXPECT_EQ(Text(b, 4), made); }},
        {"bank path by handle", WTMS_HLX_GETBANKPATHBYHANDLE,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, ULONG(5 + made.size()), nullptr},
        {"load preset Grand to {0x100, 7}", WTMS_HLX_LOADPRESET,
         [&](const Ctx& c) { return Bytes().u32(c.space).u32(0).u32(0x0100 << 16 | 7).path(made); }, 0, 8,
         [](auto& b, Ctx& c) { c.preset = Word(b, 4); }},
        {"preset descriptor", WTMS_HLX_GETPRESETDESCRIPTOR,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(0x0100 << 16 | 7); }, 0, 5 + 5,
         [](auto& b, Ctx&) { EXPECT_EQ(Text(b, 4), "Grand"); }},
        {"preset path and place in its file", WTMS_HLX_GETPRESETPATHNAME,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(0x0100 << 16 | 7); }, 0, ULONG(9 + made.size()),
         [&](auto& b, Ctx&) {
             // Grand was loaded to {0x100, 7}, yet the answer is 0: this word is the preset's
             // place in its file, not the place it was loaded to. The path follows at byte 8, so
             // the count is 8 + the path + 1.
             EXPECT_EQ(Word(b, 4), 0u);
             EXPECT_EQ(Text(b, 8), made);
         }},
        {"preset name in a bank", WTMS_HLX_GETPRESETNAME,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.preset).u16(0x100).u16(7); }, 0, 5 + 5, nullptr},
        {"top preset name", WTMS_HLX_GETTOPPRESETNAME,
         [](const Ctx& c) { return Bytes().u32(c.space).u16(0x100).u16(7); }, 0, 9 + 5,
         [](auto& b, Ctx& c) {
             // Must be the same id that the load returned, not a second id for the same preset.
             EXPECT_EQ(Word(b, 4), c.preset);
             EXPECT_EQ(Text(b, 8), "Grand");
         }},
        {"preset not there", WTMS_HLX_GETPRESETDESCRIPTOR,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(0x0100 << 16 | 8); }, 0x70, 4, nullptr},
        {"file bank loaded", WTMS_HLX_ISFILEBANKLOADED, [&](const Ctx&) { return Bytes().path(made); }, 0, 4,
         nullptr},
        {"file bank not loaded", WTMS_HLX_ISFILEBANKLOADED, [](const Ctx&) { return Bytes().path("C:\\X.SF2"); },
         0x20, 4, nullptr},
        {"first bank of word 0", WTMS_HLX_GETFIRSTBANK, [](const Ctx& c) { return Bytes().u32(c.space).u16(0); }, 0,
         14, [](auto& b, Ctx&) { EXPECT_EQ(Half(b, 12), 0u); }},
        {"first bank of word 1", WTMS_HLX_GETFIRSTBANK, [](const Ctx& c) { return Bytes().u32(c.space).u16(1); },
         0, 14,
         [](auto& b, Ctx& c) {
             // The enumeration gives the bank the id its load gave, so the rows that follow can
             // use either one.
             EXPECT_EQ(Word(b, 4), c.bank);
             EXPECT_EQ(Half(b, 8), 1u);  // exact: the slot is numbered 1
             EXPECT_EQ(Half(b, 12), 1u);
         }},
        {"next bank of word 1", WTMS_HLX_GETNEXTBANK,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank).u16(1); }, 0x21, 4, nullptr},
        {"first preset of bank 1", WTMS_HLX_GETFIRSTPRESETINFO,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, 9 + 5,
         [](auto& b, Ctx&) {
             // The bank word is 1, where the bank was loaded, and the name starts at byte 8: 8 + 5
             // + 1 = 14 bytes returned.
             EXPECT_EQ(Half(b, 4), 1u);
             EXPECT_EQ(Text(b, 8), "Grand");
         }},
        {"next preset of bank 1", WTMS_HLX_GETNEXTPRESETINFO,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, 9 + 20,
         [](auto& b, Ctx&) { EXPECT_EQ(Text(b, 8), "Electronic Drum Kit2"); }},
        {"presets of bank 1 ended", WTMS_HLX_GETNEXTPRESETINFO,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0x70, 4, nullptr},
        {"load waveform into {0, 9}", WTMS_HLX_LOADWAVEFORM,
         [&](const Ctx& c) { return Bytes().u32(c.space).u32(9).path("\\SystemRoot\\system32\\mono16.wav"); }, 0,
         8, [](auto& b, Ctx& c) { c.wave = Word(b, 4); }},
        {"clear waveform {0, 9}", WTMS_HLX_CLEARWAVEFORM, [](const Ctx& c) { return Bytes().u32(c.space).u16(0).u16(9); },
         0, 4, nullptr},
        {"clear it again", WTMS_HLX_CLEARWAVEFORM, [](const Ctx& c) { return Bytes().u32(c.space).u16(0).u16(9); },
         0x100, 4, nullptr},
        {"clear preset {0x100, 7}", WTMS_HLX_CLEARPRESET,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(0x0100 << 16 | 7); }, 0, 4, nullptr},
        {"delete a cleared preset", WTMS_HLX_DELETEPRESET,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(0).u16(0x100).u16(7); }, 0x22, 4, nullptr},
        {"lock method", WTMS_HLX_GETSAMPLELOCKMETHOD, H, 0, 12,
         [](auto& b, Ctx&) {
             // The state before any request changed it. The next row sets method 2 with 0x1000000
             // bytes, and the static memory row after that reads the new size back.
             EXPECT_EQ(Word(b, 4), 1u);
             EXPECT_EQ(Word(b, 8), WTMS_DEFAULT_CACHE);
         }},
        {"dynamic, 16 MiB", WTMS_HLX_SETSAMPLELOCKMETHOD,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(2).u32(0x1000000); }, 0, 4, nullptr},
        {"static memory", WTMS_HLX_QUERYSTATICMEMSIZE, H, 0, 12,
         [](auto& b, Ctx&) { EXPECT_EQ(Word(b, 4), 0x1000000u); }},
        {"loaded sample bytes", WTMS_HLX_QUERYLOADEDSMPLSIZE, H, 0, 8, nullptr},
        {"1.5 MiB available", WTMS_HLX_ISMEMORYAVAILABLE, [](const Ctx&) { return Bytes().u32(0x180000); }, 0, 4,
         nullptr},
        {"more than any cache", WTMS_HLX_ISMEMORYAVAILABLE, [](const Ctx&) { return Bytes().u32(0x40000000); }, 0x30, 4,
         nullptr, E_OUTOFMEMORY},
        {"first instance", WTMS_HLX_GETFIRSTINSTANCE, [](const Ctx&) { return Bytes(); }, 0, 8,
         [](auto& b, Ctx& c) { EXPECT_EQ(Word(b, 4), c.space); }},
        {"no instance before the head", WTMS_HLX_GETNEXTINSTANCE, [](const Ctx& c) { return Bytes().u32(c.space); },
         0x91, 8, nullptr},
        {"first instance of device 0", WTMS_HLX_GETFIRSTINSTANCEEX, [](const Ctx&) { return Bytes().u16(0); }, 0, 8,
         nullptr},
        {"no device 1", WTMS_HLX_GETFIRSTINSTANCEEX, [](const Ctx&) { return Bytes().u16(1); }, 0x91, 8, nullptr},
        {"next of device 0", WTMS_HLX_GETNEXTINSTANCEEX, [](const Ctx& c) { return Bytes().u16(0).u32(c.space); },
         0x91, 8, nullptr},
        {"one device", WTMS_HLX_GETNUMDEVS, [](const Ctx&) { return Bytes(); }, 0, 6,
         [](auto& b, Ctx&) { EXPECT_EQ(Half(b, 4), 1u); }},
        {"device caps", WTMS_HLX_GETDEVCAPS, [](const Ctx&) { return Bytes().u16(0); }, 0, 64,
         [](auto& b, Ctx&) {
             // The name starts at byte 28 and the last word at byte 60, which leaves 32 bytes for
             // the name and makes the reply 64 bytes, whatever the name's length.
             EXPECT_EQ(Half(b, 4), 0x0102u);
             EXPECT_EQ(Word(b, 8), 0x11u);
             EXPECT_EQ(Word(b, 16), 0u);
             EXPECT_EQ(Word(b, 20), 0xAAAA0001u);
             EXPECT_EQ(Text(b, 28), "Test Synth");
             EXPECT_EQ(Word(b, 60), 2u);  // "Orvo Q72"
         }},
        {"no device caps", WTMS_HLX_GETDEVCAPS, [](const Ctx&) { return Bytes().u16(1); }, 0x90, 4, nullptr},
        {"support versions", WTMS_HLX_GETWTSUPPORTVER, [](const Ctx&) { return Bytes().u16(0); }, 0, 20,
         [](auto& b, Ctx&) {
             EXPECT_EQ(Word(b, 4), 3u);
             EXPECT_EQ(Word(b, 8), 4u);
             EXPECT_EQ(Word(b, 12), 2u);
             EXPECT_EQ(Word(b, 16), 1u);
         }},
        {"device handle as an id", WTMS_HLX_GETDEVHANDLE, H, 0, 8,
         [](auto& b, Ctx&) { EXPECT_NE(Word(b, 4), 0u); }},
        {"add path", WTMS_HLX_ADDPATHINFO, [](const Ctx& c) { return Bytes().u32(c.space).path("C:\\BANKS"); }, 0, 8,
         [](auto& b, Ctx& c) { c.path = Word(b, 4); }},
        {"first path (the data directory)", WTMS_HLX_GETFIRSTPATHINFO, H, 0, 9 + 20,
         [](auto& b, Ctx& c) {
             // The data directory comes before the path the previous row added. Its id is kept
             // because the next request continues from the id it is given.
             EXPECT_EQ(Text(b, 8), "\\SystemRoot\\system32");
             c.path2 = Word(b, 4);
         }},
        {"next path", WTMS_HLX_GETNEXTPATHINFO, [](const Ctx& c) { return Bytes().u32(c.space).u32(c.path2); }, 0, 9 + 8,
         [](auto& b, Ctx&) { EXPECT_EQ(Text(b, 8), "C:\\BANKS"); }},
        {"modify path", WTMS_HLX_MODIFYPATHINFO,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.path).path("C:\\OTHER"); }, 0, 4, nullptr},
        {"the old path id is dead", WTMS_HLX_CLEARPATHINFO, [](const Ctx& c) { return Bytes().u32(c.space).u32(c.path); },
         0x10000000, 4, nullptr},
        {"no path after the last", WTMS_HLX_GETNEXTPATHINFO,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.path); }, 0x23, 4, nullptr},
        {"editor start", WTMS_HLX_LINDORSTART, H, 0, 8, [](auto& b, Ctx& c) { c.editor = Word(b, 4); }},
        {"editor sample", WTMS_HLX_LINDORLOADSAMPLE,
         [](const Ctx& c) {
             // A zero in the sample word asks for a new sample, and the reply of 8 bytes brings
             // its id. The record describes 64 samples at 22050 Hz, 16 bits, one channel, which is
             // 128 bytes of data.
             return Bytes().u32(c.space).zeros(12).u32(0).zeros(10).u32(64).u32(22050).u16(16).u8(1);
         },
         0, 8, [](auto& b, Ctx& c) { c.sample = Word(b, 4); }},
        {"editor sample larger than any cache", WTMS_HLX_LINDORLOADSAMPLE,
         [](const Ctx& c) {
             // The same record with 0x40000000 samples: refused before an id is made, so the reply
             // is the status word alone.
             return Bytes().u32(c.space).zeros(12).u32(0).zeros(10).u32(0x40000000).u32(22050).u16(16).u8(1);
         },
         0x30, 4, nullptr, E_OUTOFMEMORY},
        {"editor sample again", WTMS_HLX_LINDORLOADSAMPLE,
         [](const Ctx& c) {
             // Here the sample word names the existing sample, and the reply carries no id because
             // the caller already has it.
             return Bytes().u32(c.space).zeros(12).u32(c.sample).zeros(10).u32(64).u32(22050).u16(16).u8(1);
         },
         0, 4, nullptr},
        {"editor sample data", WTMS_HLX_LINDORLOADSAMPLEDATA,
         [](const Ctx& c) { return Bytes().u32(34 + 8).u32(0).u32(c.sample).u32(2).zeros(18).zeros(8); }, 0, 4,
         nullptr},
        {"editor sample data past the sample", WTMS_HLX_LINDORLOADSAMPLEDATA,
         [](const Ctx& c) { return Bytes().u32(34 + 8).u32(0).u32(c.sample).u32(100).zeros(18).zeros(8); }, 0x30, 4,
         nullptr, E_OUTOFMEMORY},
        {"editor sample data, length past the input", WTMS_HLX_LINDORLOADSAMPLEDATA,
         [](const Ctx& c) { return Bytes().u32(34 + 800).u32(0).u32(c.sample).u32(0).zeros(18).zeros(8); }, 0x30, 4,
         nullptr, E_OUTOFMEMORY},
        {"editor open client: no navigator", WTMS_HLX_LINDOROPENCLIENT, H, 0x50, 4, nullptr},
        {"editor close client: none open", WTMS_HLX_LINDORCLOSECLIENT, H, 0x50, 4, nullptr},
        {"editor control: none open", WTMS_HLX_LINDORSENDCTRLINFO, [](const Ctx& c) { return Bytes().u32(c.space).u32(1); },
         0x50, 4, nullptr},
        {"editor preset, chunk past the input", WTMS_HLX_LINDORLOADPRESET,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.editor).u32(0).text("LIST").u32(4000).text("pdta"); },
         0x10000000, 4, nullptr, E_FAIL},
        {"editor free preset never loaded", WTMS_HLX_LINDORFREEPRESET,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.editor); }, 0, 4, nullptr},
        {"editor free sample", WTMS_HLX_LINDORFREESAMPLE, [](const Ctx& c) { return Bytes().u32(c.space).u32(c.sample); },
         0, 4, nullptr},
        {"editor end", WTMS_HLX_LINDOREND, [](const Ctx& c) { return Bytes().u32(c.space).u32(c.editor); }, 0, 4,
         nullptr},
        {"navigation of a file's presets", WTMS_HLX_NAVINIT, [&](const Ctx&) { return Bytes().path(made); }, 0, 8,
         [](auto& b, Ctx& c) { c.nav = Word(b, 4); }},
        {"first object", WTMS_HLX_NAVGETOBJECT, [](const Ctx& c) { return Bytes().u32(c.nav); }, 0, 9 + 5,
         [](auto& b, Ctx&) { EXPECT_EQ(Text(b, 8), "Grand"); }},
        {"second object", WTMS_HLX_NAVGETOBJECT, [](const Ctx& c) { return Bytes().u32(c.nav); }, 0, 9 + 20,
         [](auto& b, Ctx&) {
             // A percussion preset is listed under file bank 0x4000, while Grand before it comes
             // from a melodic bank.
             EXPECT_EQ(Half(b, 4), 0x4000u);
             EXPECT_EQ(Text(b, 8), "Electronic Drum Kit2");
         }},
        {"objects ended", WTMS_HLX_NAVGETOBJECT, [](const Ctx& c) { return Bytes().u32(c.nav); }, 0x10000000, 4,
         nullptr},
        {"navigation ends", WTMS_HLX_NAVTERMINATE, [](const Ctx& c) { return Bytes().u32(c.nav); }, 0, 4, nullptr},
        {"the navigation id is dead", WTMS_HLX_NAVGETOBJECT, [](const Ctx& c) { return Bytes().u32(c.nav); },
         0x10000000, 4, nullptr},
        {"replace bank 1 by a missing file", WTMS_HLX_REPLACEBANK,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank).u16(1).path("C:\\none.sf2"); }, 0x103, 4,
         nullptr},
        {"the old bank came back into its slot", WTMS_HLX_GETFIRSTBANK,
         [](const Ctx& c) { return Bytes().u32(c.space).u16(1); }, 0, 14,
         [](auto& b, Ctx& c) { EXPECT_EQ(Word(b, 4), c.bank); }},
        {"the old bank keeps the path it was loaded by", WTMS_HLX_GETBANKPATHBYHANDLE,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, ULONG(5 + made.size()),
         [&](auto& b, Ctx&) { EXPECT_EQ(Text(b, 4), made); }},
        {"and is loaded by that path", WTMS_HLX_ISFILEBANKLOADED, [&](const Ctx&) { return Bytes().path(made); }, 0, 4,
         nullptr},
        {"replace bank 1 by a file larger than the free cache", WTMS_HLX_REPLACEBANK,
         [&](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank).u16(1).path(big); }, 0x30, 4, nullptr},
        {"the old bank is back with its path again", WTMS_HLX_GETBANKPATHBYHANDLE,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, ULONG(5 + made.size()),
         [&](auto& b, Ctx&) { EXPECT_EQ(Text(b, 4), made); }},
        {"replace bank 1 by other.sf2", WTMS_HLX_REPLACEBANK,
         [&](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank).u16(1).path(other); }, 0, 4, nullptr},
        {"the bank's handle names the new bank", WTMS_HLX_GETBANKPATHBYHANDLE,
         [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, ULONG(5 + other.size()),
         [&](auto& b, Ctx&) { EXPECT_EQ(Text(b, 4), other); }},
        {"unload bank 1", WTMS_HLX_UNLOADBANK, [](const Ctx& c) { return Bytes().u32(c.space).u32(c.bank); }, 0, 4,
         nullptr},
        {"clear bank 0 (the GM bank)", WTMS_HLX_CLEARBANK, [](const Ctx& c) { return Bytes().u32(c.space).u16(0); }, 0,
         4, nullptr},
        {"clear bank 0 again", WTMS_HLX_CLEARBANK, [](const Ctx& c) { return Bytes().u32(c.space).u16(0); }, 0x21, 4,
         nullptr},
        {"user banks from settings.wtm (none)", WTMS_HLX_LOADUSERBANK, [](const Ctx&) { return Bytes(); }, 0, 4,
         nullptr},
        {"unknown code", WTMS_CTL(0x7FF), [](const Ctx&) { return Bytes(); }, 0x02, 4, nullptr, E_FAIL},
    };
    // clang-format on
    std::map<ULONG, bool> seen;
    for (const Row& row : rows) {
        // Each row is sent as owner 1 with 1024 bytes of output, so the ids in the context stay
        // valid from row to row.
        Reply reply = Legacy(row.code, row.input(ctx));
        EXPECT_EQ(reply.hr, row.hr) << row.what;
        EXPECT_EQ(Word(reply.bytes, 0), row.status) << row.what;
        EXPECT_EQ(reply.returned, row.count) << row.what;
        EXPECT_TRUE(reply.guardIntact) << row.what;
        // Runs only when the status is the expected one, so a failed row does not store part of a
        // bad reply as an id. Rows that need that id then fail too; the first failure in the
        // output is the one to look at.
        if (row.check && Word(reply.bytes, 0) == row.status) row.check(reply.bytes, ctx);
        seen[row.code] = true;
    }
    // The six codes without a handler answer nothing and succeed.
    for (ULONG code = WTMS_HLX_NOOP_FIRST; code <= WTMS_HLX_NOOP_LAST; code += 4) {
        // The codes step by 4 because a control code keeps its low two bits for the transfer
        // method and the function number starts above them. The count must come back as 0, not as
        // the 0xFFFF that Send put there.
        Reply reply = Legacy(code, Bytes().u32(space));
        EXPECT_EQ(reply.hr, S_OK);
        EXPECT_EQ(reply.returned, 0u);
        seen[code] = true;
    }
    // The media directory: a platform path, no reply.
    std::vector<UCHAR> media(sizeof(u"\\SystemRoot\\MEDIA"));
    // The size of the literal includes its terminator: 17 characters and a zero, 36 bytes in
    // UTF-16. The output length is 0, so this request gets no output buffer at all.
    std::memcpy(media.data(), u"\\SystemRoot\\MEDIA", media.size());
    EXPECT_EQ(Send(WTMS_HLX_GLOBALPATHINFO, media, 0).hr, S_OK);
    EXPECT_EQ(std::u16string(g_pWTMSClass->GlobalPath()), u"\\SystemRoot\\MEDIA");
    // Drops the two terminator bytes. The same text must now be refused, because its end can no
    // longer be found inside the record.
    media.resize(media.size() - 2);
    EXPECT_EQ(Send(WTMS_HLX_GLOBALPATHINFO, media, 0).hr, E_FAIL);  // unterminated
    seen[WTMS_HLX_GLOBALPATHINFO] = true;
    // The map counts a code once however many rows use it. Six codes come from the loop and one
    // from the media directory, so the table itself must bring 64, the unknown one included. A
    // handler added without a row is not noticed here; a row removed with its code's last use is.
    EXPECT_EQ(seen.size(), 71u);  // 70 codes and one unknown
}

// Each case breaks one thing in a request that would otherwise work, against a bank that owner 1
// has loaded. The second half follows that bank's id after its unload and across owners.
TEST_F(ApiTest, ShortRecordsAndBuffersAndForeignIdsAreRefused)
{
    const std::string made = "\\SystemRoot\\system32\\made.sf2";
    Reply load = Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(1).path(made));
    ASSERT_EQ(Word(load.bytes, 0), 0u);
    const ULONG bank = Word(load.bytes, 4);
    struct Case {
        const char* what;
        ULONG code;
        Bytes input;
        ULONG outLength;
        HRESULT hr;
        ULONG status;
        ULONG count;
        ULONG owner;
    };
    // The path field is filled to its last byte with letters, so the record has its full length
    // and only the missing terminator can be the reason for the refusal.
    Bytes unterminated = Bytes().u32(space).u16(2);
    unterminated.b.insert(unterminated.b.end(), WTMS_LEGACY_PATH_BYTES, 'A');
    // Three bytes cannot hold the status, so only the dispatch result tells of the failure. Six
    // hold the status but not the version word, so the request answers 0x02 and 4 bytes. The name
    // "Made Bank" needs 6 + 9 + 1 = 16 bytes and gets 10: it is refused, not cut short.
    const Case cases[] = {
        {"reply without room for the status", WTMS_HLX_GETVERSION, Bytes(), 3, E_FAIL, 0xDEADBEEF, 0, 1},
        {"reply without room for its value", WTMS_HLX_GETVERSION, Bytes(), 6, S_OK, 0x02, 4, 1},
        {"record shorter than its layout", WTMS_HLX_LOADBANK, Bytes().u32(space).u16(1).text("C:\\a"), 1024, S_OK, 0x02,
         4, 1},
        {"unterminated path", WTMS_HLX_LOADBANK, unterminated, 1024, S_OK, 0x02, 4, 1},
        {"another owner's bank id", WTMS_HLX_GETBANKNAME, Bytes().u32(space).u32(bank), 1024, S_OK, 0x21, 4, 2},
        {"a forged bank id", WTMS_HLX_GETBANKNAME, Bytes().u32(space).u32(bank ^ 0x10000), 1024, S_OK, 0x21, 4, 1},
        {"a name longer than the room", WTMS_HLX_GETBANKNAME, Bytes().u32(space).u32(bank), 10, S_OK, 0x02, 4, 1},
    };
    for (const Case& c : cases) {
        Reply reply = Legacy(c.code, c.input, c.outLength, c.owner);
        EXPECT_EQ(reply.hr, c.hr) << c.what;
        // With no bytes returned there is no status word to compare.
        if (c.count != 0) {
            EXPECT_EQ(Word(reply.bytes, 0), c.status) << c.what;
        }
        EXPECT_EQ(reply.returned, c.count) << c.what;
        EXPECT_TRUE(reply.guardIntact) << c.what;
    }
    // An unloaded bank's id stays dead even when its slot's address comes
    // back for a new load.
    ASSERT_EQ(Word(Legacy(WTMS_HLX_UNLOADBANK, Bytes().u32(space).u32(bank)).bytes, 0), 0u);
    // The loads at words 2, 3 and 4 may reuse the memory of the bank just unloaded. An id made
    // from the address alone would then come back to life and name a different bank.
    for (int i = 0; i < 3; ++i) {
        Reply again = Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(USHORT(2 + i)).path(made));
        ASSERT_EQ(Word(again.bytes, 0), 0u);
        EXPECT_NE(Word(again.bytes, 4), bank);
    }
    EXPECT_EQ(Word(Legacy(WTMS_HLX_GETBANKNAME, Bytes().u32(space).u32(bank)).bytes, 0), 0x21u);
    // Closing an owner's handle ends its ids.
    WtmsCore_CloseOwner(1);
    // The bank at word 2 is still loaded after owner 1 is closed: closing ends ids, not banks.
    // Owner 3 gets an id of its own for it, and that same number sent as owner 1 answers 0x21.
    Reply first = Legacy(WTMS_HLX_GETFIRSTBANK, Bytes().u32(space).u16(2), 1024, 3);
    ASSERT_EQ(Word(first.bytes, 0), 0u);
    EXPECT_EQ(Word(Legacy(WTMS_HLX_GETBANKNAME, Bytes().u32(space).u32(Word(first.bytes, 4)), 1024, 1).bytes, 0),
              0x21u);
}

// An SF2 "pdta" list of one preset on one instrument on one sample, the
// sample named by the editor's id of it in its start word.
std::vector<UCHAR> EditorChunk(ULONG sampleId)
{
    // Names in these records are fixed fields of 20 bytes, padded with zeros.
    auto name = [](Bytes& b, const char* text) { b.text(text, 20); };
    Bytes phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
    name(phdr, "Edit");
    // Each list ends with a terminal record whose index closes the range of the one before it:
    // preset "Edit" starts at bag 0 and "EOP" at bag 1, so "Edit" has exactly one bag. The
    // instrument list and both bag lists work the same way.
    phdr.u16(0).u16(0).u16(0).u32(0).u32(0).u32(0);
    name(phdr, "EOP");
    phdr.u16(0).u16(0).u16(1).u32(0).u32(0).u32(0);
    pbag.u16(0).u16(0).u16(1).u16(0);
    pmod.zeros(10);
    // Generator 41 names the instrument by its index and generator 53 below names the sample. Both
    // use index 0, the only real entry, and both lists close with an empty generator.
    pgen.u16(41).u16(0).u16(0).u16(0);
    name(inst, "EditInst");
    inst.u16(0);
    name(inst, "EOI");
    inst.u16(1);
    ibag.u16(0).u16(0).u16(1).u16(0);
    imod.zeros(10);
    igen.u16(53).u16(0).u16(0).u16(0);
    name(shdr, "EditSample");
    // The start word holds the editor's sample id instead of an offset into a file's sample data.
    // The rest gives an end of 64, a loop from 0 to 32, 22050 Hz and root key 60.
    shdr.u32(sampleId).u32(64).u32(0).u32(32).u32(22050).u8(60).u8(0).u16(0).u16(1);
    name(shdr, "EOS");
    shdr.zeros(26);
    Bytes body;
    body.text("pdt", 0);  // "pdta" without its terminator below
    // text() ends its output with a zero, here the fourth byte; overwriting it completes the
    // four-letter list type without a stray byte after it.
    body.b.back() = 'a';
    const std::pair<const char*, Bytes*> subs[] = {{"phdr", &phdr}, {"pbag", &pbag}, {"pmod", &pmod},
                                                   {"pgen", &pgen}, {"inst", &inst}, {"ibag", &ibag},
                                                   {"imod", &imod}, {"igen", &igen}, {"shdr", &shdr}};
    // Each part is its four-letter id, its byte count and its data. The lengths are all even, so
    // no pad byte is needed between the parts.
    for (const auto& [id, data] : subs) {
        body.b.insert(body.b.end(), id, id + 4);
        body.u32(ULONG(data->b.size()));
        body.b.insert(body.b.end(), data->b.begin(), data->b.end());
    }
    Bytes list;
    list.b.insert(list.b.end(), {'L', 'I', 'S', 'T'});
    list.u32(ULONG(body.b.size()));
    list.b.insert(list.b.end(), body.b.begin(), body.b.end());
    return list.b;
}

// Follows the editor's whole path: start, make a sample, fill it, load a preset that uses it, then
// look through the space's own objects to see that the preset plays exactly those bytes.
TEST_F(ApiTest, TheEditorsInMemoryBankPlaysItsOwnSamples)
{
    ASSERT_EQ(Word(Legacy(WTMS_HLX_INIT, Bytes()).bytes, 0), 0u);  // samples are placed from here on
    const ULONG editor = Word(Legacy(WTMS_HLX_LINDORSTART, Bytes().u32(space)).bytes, 4);
    Reply made = Legacy(WTMS_HLX_LINDORLOADSAMPLE,
                        Bytes().u32(space).zeros(12).u32(0).zeros(10).u32(64).u32(22050).u16(16).u8(1));
    ASSERT_EQ(Word(made.bytes, 0), 0u);
    const ULONG sample = Word(made.bytes, 4);
    // The first word is the length of header and data together: four words and 18 bytes make 34,
    // plus 128 bytes of samples. A length greater than the record itself is refused in the legacy
    // table.
    Bytes data = Bytes().u32(34 + 128).u32(0).u32(sample).u32(0).zeros(18);
    // 3 is odd, so the 128 byte values are all different even though they wrap past 255. A shifted
    // or repeated copy cannot match the check below.
    for (int i = 0; i < 128; ++i) data.u8(UCHAR(i * 3 + 1));
    ASSERT_EQ(Word(Legacy(WTMS_HLX_LINDORLOADSAMPLEDATA, data).bytes, 0), 0u);
    Bytes preset = Bytes().u32(space).u32(editor).u32(0);
    std::vector<UCHAR> chunk = EditorChunk(sample);
    preset.b.insert(preset.b.end(), chunk.begin(), chunk.end());
    Reply loaded = Legacy(WTMS_HLX_LINDORLOADPRESET, preset);
    ASSERT_EQ(loaded.hr, S_OK) << std::hex << Word(loaded.bytes, 0);
    ASSERT_EQ(Word(loaded.bytes, 0), 0u);
    // The editor's preset plays at its slot, from the editor's sample.
    ASMIDIINDEX at = {WTMS_SLOT_EDITOR, 0};
    ASPRESETOBJECT* found = nullptr;
    ASSERT_EQ(Space(space)->PreparePreset(&at, 16, &found), S_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->properties.name, "Edit");
    ASPRESETZONE* zones[4];
    // Goes in as the room in the array and comes back as the number of zones found.
    ULONG count = 4;
    ASSERT_EQ(Space(space)->GetPresetZones(found, 60, 100, zones, &count), S_OK);
    ASSERT_EQ(count, 1u);
    const ASSAMPLEOBJECT* s = zones[0]->sample;
    // The sample in use carries the editor's fixed sample name, not the "EditSample" of the chunk,
    // so the zone was tied to the sample made earlier and not to a new one.
    EXPECT_STREQ(s->properties.name, WTMS_LINDOR_SAMPLE);
    ASSERT_NE(s->firstRun, nullptr);
    // The data need not begin at a page boundary; its place is the first run's address plus the
    // sample's own offset.
    const auto* pcm = static_cast<const UCHAR*>(root->GetPageVirtAddr(s->firstRun)) + s->pageOffset;
    for (int i = 0; i < 128; ++i) EXPECT_EQ(pcm[i], UCHAR(i * 3 + 1)) << i;
    // Gives back what PreparePreset took, before the editor's end removes the preset below.
    EXPECT_EQ(Space(space)->ReleasePreset(found), S_OK);
    // A chunk that names no sample of the caller's is refused.
    Bytes forged = Bytes().u32(space).u32(editor).u32(0);
    // One bit of the id is changed, so the chunk is well formed and only the sample it names is
    // wrong.
    chunk = EditorChunk(sample ^ 0x10000);
    forged.b.insert(forged.b.end(), chunk.begin(), chunk.end());
    Reply refused = Legacy(WTMS_HLX_LINDORLOADPRESET, forged);
    EXPECT_LT(refused.hr, 0);
    EXPECT_EQ(Word(Legacy(WTMS_HLX_LINDOREND, Bytes().u32(space).u32(editor)).bytes, 0), 0u);
}

// A replace that cannot load its new file loads the old bank again into
// its slot; when that fails too, the emptied slot goes. A file counts as
// too large against the cache's free part (its size less the sample bytes
// loaded), not against the whole cache.
TEST_F(ApiTest, AFailedReplaceRestoresTheOldBankOrDropsItsEmptySlot)
{
    // Samples placed from here on; a bank at word 5 takes part of the cache.
    ASSERT_EQ(Word(Legacy(WTMS_HLX_INIT, Bytes()).bytes, 0), 0u);
    ASSERT_EQ(
        Word(Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(5).path("\\SystemRoot\\system32\\made.sf2")).bytes, 0),
        0u);
    Reply room = Legacy(WTMS_HLX_QUERYSTATICMEMSIZE, Bytes().u32(space));
    // With part of the cache taken, the free part and the whole cache differ, and only then can
    // the first case tell which of the two the size is compared with.
    const ULONG cache = Word(room.bytes, 4), loaded = Word(room.bytes, 8);
    ASSERT_GT(loaded, 0u);
    // One byte more than the free part; sparse: only its size is read.
    std::ofstream(DataFile("roomy.sf2")).close();
    std::filesystem::resize_file(DataFile("roomy.sf2"), cache - loaded + 1);
    struct Case {
        const char* what;
        USHORT bank;
        const char* newPath;
        bool oldFileGone;  // removed after its load: it cannot be loaded again
        ULONG status;
        // Whether the slot is still there afterwards. Where it is, the old bank was loaded again;
        // where it is not, that reload failed as well.
        bool slotListed;
    };
    const Case cases[] = {
        {"a file too large for the free cache only", 1, "\\SystemRoot\\system32\\roomy.sf2", false, 0x30, true},
        {"a missing file, the old bank's file gone too", 2, "C:\\none.sf2", true, 0x103, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "old" + std::to_string(c.bank) + ".sf2";
        CopyFixture("made.sf2", file);
        Reply load = Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(c.bank).path("\\SystemRoot\\system32\\" + file));
        ASSERT_EQ(Word(load.bytes, 0), 0u);
        const ULONG old = Word(load.bytes, 4);
        // The loaded bank does not need its file any more, but the reload after the failed replace
        // does. Removing it now makes both the replace and the restore fail.
        if (c.oldFileGone) std::filesystem::remove(DataFile(file));
        Reply replaced = Legacy(WTMS_HLX_REPLACEBANK, Bytes().u32(space).u32(old).u16(c.bank).path(c.newPath));
        // The status tells why the new file failed, 0x30 or 0x103, also when the old bank came
        // back: a restored bank does not turn the answer into a success.
        EXPECT_EQ(Word(replaced.bytes, 0), c.status);
        Reply used = Legacy(WTMS_HLX_ISMIDIBANKUSED, Bytes().u32(space).u16(c.bank));
        EXPECT_EQ(Word(used.bytes, 0), c.slotListed ? 0u : 0x21u);
        // The caller's id must still name the restored bank, so a failed replace does not force
        // the caller to look it up again. When the slot went, the id went with it.
        Reply named = Legacy(WTMS_HLX_GETBANKNAME, Bytes().u32(space).u32(old));
        EXPECT_EQ(Word(named.bytes, 0), c.slotListed ? 0u : 0x21u);
    }
}

// A replace looks for its file in every device's slots. Another device's
// slot removal may run at any moment of that walk; the hook makes it at the
// walk's first record of that device: it must wait for the walk (the walker
// holds the device's preset lock, so the removal is made after it), never
// free the records under it.
TEST_F(ApiTest, AReplaceReadsAnotherDevicesSlotsOnlyUnderThatDevicesLock)
{
    WTPresetSampleMgmt* other = Register();
    ASSERT_NE(other, nullptr);
    ULONG otherSpace = 0;
    ASSERT_EQ(other->CreateMIDISpaceInstance(&otherSpace), S_OK);
    ULONG otherSlot = 0;
    ASSERT_EQ(LoadBank(other, otherSpace, u"\\SystemRoot\\system32\\made.sf2", 2 << 7, &otherSlot), S_OK);
    Reply loaded = Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(1).path("\\SystemRoot\\system32\\made.sf2"));
    ASSERT_EQ(Word(loaded.bytes, 0), 0u);
    // The hook is a plain function pointer and its lambda cannot capture, so what it needs is kept
    // in statics. They are set afresh below because they outlive one run of the test.
    static _wtmidiinstancelist_tag* s_node;
    static MIDISpaceInstance* s_space;
    static ULONG s_slot;
    static bool s_met, s_removedDuringVisit;
    s_node = Node(otherSpace);
    s_space = Space(otherSpace);
    s_slot = otherSlot;
    s_met = s_removedDuringVisit = false;
    WTMSClass::s_presetWalkHook = [](_wtmidiinstancelist_tag* node) {
        // Acts on the first record of the other device only; the walk may call the hook many
        // times.
        if (node != s_node || s_met) return;
        s_met = true;
        // A spin lock held by the walker: the removal waits for it.
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
        // Reached only if the walker holds no spin lock. The hook then removes the records in the
        // middle of the walk and leaves the flag set, which fails the test.
        s_removedDuringVisit = true;
        EXPECT_EQ(s_space->DetachPresets(s_slot), S_OK);
    };
    Reply replaced =
        Legacy(WTMS_HLX_REPLACEBANK,
               Bytes().u32(space).u32(Word(loaded.bytes, 4)).u16(1).path("\\SystemRoot\\system32\\other.sf2"));
    WTMSClass::s_presetWalkHook = nullptr;
    EXPECT_EQ(Word(replaced.bytes, 0), 0u);
    // Without this the next check would prove nothing: had the walk never come to the other
    // device, no removal would have been tried either.
    EXPECT_TRUE(s_met);
    EXPECT_FALSE(s_removedDuringVisit);
    // The removal the walk held off runs now.
    if (!s_removedDuringVisit) {
        EXPECT_EQ(other->UnloadObject(otherSpace, otherSlot), S_OK);
    }
}

// A load's download record goes with its slot whichever request empties
// it: the editor's end, a location cleared, the space destroyed.
TEST_F(ApiTest, ADownloadRecordGoesWithItsSlotHoweverTheSlotIsEmptied)
{
    ASSERT_EQ(Word(Legacy(WTMS_HLX_INIT, Bytes()).bytes, 0), 0u);
    const std::string wave = "\\SystemRoot\\system32\\mono16.wav";
    struct Row {
        const char* what;
        // Each pair shares its ids through the variables below, so load must run before empty, and
        // the variables must outlive the table.
        std::function<void()> load, empty;
    };
    ULONG editor = 0, sample = 0, other = 0;
    const Row rows[] = {
        {"editor end",
         [&] {
             editor = Word(Legacy(WTMS_HLX_LINDORSTART, Bytes().u32(space)).bytes, 4);
             Reply made = Legacy(WTMS_HLX_LINDORLOADSAMPLE,
                                 Bytes().u32(space).zeros(12).u32(0).zeros(10).u32(64).u32(22050).u16(16).u8(1));
             sample = Word(made.bytes, 4);
             Bytes preset = Bytes().u32(space).u32(editor).u32(0);
             std::vector<UCHAR> chunk = EditorChunk(sample);
             preset.b.insert(preset.b.end(), chunk.begin(), chunk.end());
             EXPECT_EQ(Word(Legacy(WTMS_HLX_LINDORLOADPRESET, preset).bytes, 0), 0u);
         },
         [&] {
             EXPECT_EQ(Word(Legacy(WTMS_HLX_LINDOREND, Bytes().u32(space).u32(editor)).bytes, 0), 0u);
             // The sample is freed by its own request after the editor's end, which leaves nothing
             // behind for the next row's count.
             EXPECT_EQ(Word(Legacy(WTMS_HLX_LINDORFREESAMPLE, Bytes().u32(space).u32(sample)).bytes, 0), 0u);
         }},
        {"location cleared",
         [&] { EXPECT_EQ(Word(Legacy(WTMS_HLX_LOADWAVEFORM, Bytes().u32(space).u32(9).path(wave)).bytes, 0), 0u); },
         [&] { EXPECT_EQ(Word(Legacy(WTMS_HLX_CLEARWAVEFORM, Bytes().u32(space).u16(0).u16(9)).bytes, 0), 0u); }},
        {"space destroyed",
         [&] {
             ASSERT_EQ(device->CreateMIDISpaceInstance(&other), S_OK);
             ULONG object = 0;
             EXPECT_EQ(LoadBank(device, other, u"\\SystemRoot\\system32\\made.sf2", 1 << 7, &object), S_OK);
         },
         [&] { EXPECT_EQ(device->DestroyMIDISpaceInstance(other), S_OK); }},
    };
    for (const Row& row : rows) {
        // A new space restores the default bank: one record more.
        const ULONG before = device->Downloads() + (std::string(row.what) == "space destroyed" ? 1 : 0);
        row.load();
        EXPECT_EQ(device->Downloads(), before + 1) << row.what;
        row.empty();
        EXPECT_EQ(device->Downloads(), before - (std::string(row.what) == "space destroyed" ? 1 : 0)) << row.what;
    }
}

// An id sent with another space of its device names nothing there: the
// bank stays loaded where it is and unloads from there.
TEST_F(ApiTest, AnUnloadThroughAnotherSpaceOfTheDeviceLeavesTheBankWhereItIs)
{
    ULONG second = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&second), S_OK);
    const size_t slots = Slots(space).size(), secondSlots = Slots(second).size();
    Reply loaded = Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(1).path("\\SystemRoot\\system32\\made.sf2"));
    ASSERT_EQ(Word(loaded.bytes, 0), 0u);
    ULONG_PTR slot = 0;
    // Turns owner 1's public id into the slot value that the device's own interface takes, so the
    // unload below goes past the id check of the legacy table.
    ASSERT_TRUE(g_pWtmsIds->Word(Word(loaded.bytes, 4), WTID_BANK, 1, &slot));
    // Succeeds even though it finds nothing to unload, so the result alone says little; the slot
    // counts of both spaces show that nothing moved.
    EXPECT_EQ(device->UnloadObject(second, ULONG(slot)), S_OK);
    EXPECT_EQ(Slots(space).size(), slots + 1);
    EXPECT_EQ(Slots(second).size(), secondSlots);
    // The legacy unload through the right space still finds it.
    EXPECT_EQ(Word(Legacy(WTMS_HLX_UNLOADBANK, Bytes().u32(space).u32(Word(loaded.bytes, 4))).bytes, 0), 0u);
    EXPECT_EQ(Slots(space).size(), slots);
    EXPECT_EQ(device->DestroyMIDISpaceInstance(second), S_OK);
}

// The editor's client channel end to end: a navigator that cannot take the
// open is not remembered; open, control data and close reach the
// navigator's callback; a navigator that goes while it is the client stops
// being it; with none bound the device is asked to bind one.
TEST_F(ApiTest, TheEditorsClientChannelReachesTheNavigatorItOpened)
{
    auto status = [&](ULONG code, Bytes in) { return Word(Legacy(code, in).bytes, 0); };
    const Bytes H = Bytes().u32(space);
    IasWTNavigate* nav = nullptr;
    // Binding alone does not make the navigator a client. It has no callback yet, so the first
    // open fails, and the same navigator can be opened once it has one.
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    EXPECT_EQ(status(WTMS_HLX_LINDOROPENCLIENT, H), 0x50u) << "no callback to take the open";
    ClientHeard heard;
    ASSERT_EQ(nav->SetCallbackFunction(&ClientHeard::Call, &heard), S_OK);
    EXPECT_EQ(status(WTMS_HLX_LINDOROPENCLIENT, H), 0u);
    EXPECT_EQ(status(WTMS_HLX_LINDOROPENCLIENT, H), 0x50u) << "one client at a time";
    // The record's word after the space is the control data; it comes back as the last value of
    // the middle entry below.
    EXPECT_EQ(status(WTMS_HLX_LINDORSENDCTRLINFO, Bytes().u32(space).u32(0x55)), 0u);
    EXPECT_EQ(status(WTMS_HLX_LINDORCLOSECLIENT, H), 0u);
    EXPECT_EQ(status(WTMS_HLX_LINDORCLOSECLIENT, H), 0x50u);
    // The whole list is compared, so it also shows that the refused second open and the refused
    // second close never reached the callback.
    const std::vector<std::array<ULONG, 3>> told = {
        {WTNAV_MSG_OPENCLIENT, 0, 0}, {WTNAV_MSG_CONTROLDATA, 16, 0x55}, {WTNAV_MSG_CLOSECLIENT, 0, 0}};
    EXPECT_EQ(heard.calls, told);

    // The client navigator goes: nothing is sent to where it was.
    EXPECT_EQ(status(WTMS_HLX_LINDOROPENCLIENT, H), 0u);
    // The space must forget the navigator when it is unbound, before the last reference goes.
    // Otherwise the two requests below would call into a released object.
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
    EXPECT_EQ(status(WTMS_HLX_LINDORSENDCTRLINFO, Bytes().u32(space).u32(1)), 0x50u);
    EXPECT_EQ(status(WTMS_HLX_LINDORCLOSECLIENT, H), 0x50u);

    // None bound: the device binds one when asked, and that one is the
    // client.
    struct Binder {
        // Plays the device's owner. When the core reports that a client is wanted, the data points
        // to the space's number, and the callback binds a navigator there while the open request
        // is still running.
        WTPresetSampleMgmt* device;
        IasWTNavigate* bound = nullptr;
        static void STDMETHODCALLTYPE Call(PVOID context, ULONG message, PVOID data)
        {
            auto* self = static_cast<Binder*>(context);
            if (message == WTPSM_MSG_OPENCLIENT) {
                EXPECT_EQ(self->device->Bind(*static_cast<ULONG*>(data), &self->bound), S_OK);
            }
        }
    } binder{device};
    ASSERT_EQ(device->SetCallbackFunction(&Binder::Call, &binder), S_OK);
    // Unlike the first open, this one succeeds although the navigator has no callback: one bound
    // on request is remembered as the client without being asked.
    EXPECT_EQ(status(WTMS_HLX_LINDOROPENCLIENT, H), 0u);
    ASSERT_NE(binder.bound, nullptr);
    EXPECT_EQ(Node(space)->clientNavigator, binder.bound);
    EXPECT_EQ(status(WTMS_HLX_LINDORCLOSECLIENT, H), 0x50u) << "the bound navigator has no callback yet";
    // Unbinding clears the space's client here as well, even though the close just before it was
    // refused.
    EXPECT_EQ(device->UnBind(binder.bound), S_OK);
    binder.bound->Release();
    EXPECT_EQ(Node(space)->clientNavigator, nullptr);
}

// A user bank recorded in the settings file comes back on the reload: the
// bank saved with its space, unloaded, then reloaded by the request.
TEST_F(ApiTest, AUserBankRecordedInTheSettingsComesBackOnTheReload)
{
    // The file goes on the simulated C: drive, in a directory of its own and not in the data
    // directory, so the recorded path is what has to find it.
    std::filesystem::create_directories(disk + "/BANKS");
    std::filesystem::copy_file(Fixture("made.sf2"), disk + "/BANKS/user.sf2");
    const std::string path = "C:\\BANKS\\user.sf2";
    auto used = [&] { return Legacy(WTMS_HLX_ISMIDIBANKUSED, Bytes().u32(space).u16(2)); };
    Reply loaded = Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(2).path(path));
    ASSERT_EQ(Word(loaded.bytes, 0), 0u);
    // The save comes while the bank is loaded; saved after the unload, the settings would have no
    // bank to record.
    ASSERT_EQ(device->SaveMIDISpaceInstance(space), S_OK);
    ASSERT_EQ(Word(Legacy(WTMS_HLX_UNLOADBANK, Bytes().u32(space).u32(Word(loaded.bytes, 4))).bytes, 0), 0u);
    // Shows that the word is free, so the bank found afterwards can only come from the reload.
    ASSERT_EQ(Word(used().bytes, 0), 0x21u);
    EXPECT_EQ(Word(Legacy(WTMS_HLX_LOADUSERBANK, Bytes()).bytes, 0), 0u);
    Reply back = used();
    EXPECT_EQ(Word(back.bytes, 0), 0u);
    EXPECT_EQ(Half(back.bytes, 4), 2u);
    Reply where = Legacy(WTMS_HLX_GETBANKPATHNAME, Bytes().u32(space).u16(2));
    EXPECT_EQ(Word(where.bytes, 0), 0u);
    // Compares the file name only, which leaves open the form in which the path comes back.
    EXPECT_NE(Text(where.bytes, 4).find("user.sf2"), std::string::npos) << Text(where.bytes, 4);
}

// ---- Proxy services and the object API ---------------------------------------------------------

class ProxyTest : public ApiTest {
protected:
    // service 1, then an API object through service 2.
    ULONG Api(ULONG owner = 1)
    {
        // The service's id from this reply is the parent named in the next request, which makes
        // the API object under it. Both are sent as the same owner, since an object made by one
        // owner cannot be released by another.
        Reply srv = Proxy(Bytes().u32(WTMS_SVC_SERVICE).u32(0), 1024, owner);
        EXPECT_EQ(srv.returned, 4u);
        Reply api = Proxy(Bytes().u32(WTMS_SVC_OBJECTS).u32(0).u32(Word(srv.bytes, 0)).guid(IID_IWtmsMgr).u32(0).u32(3),
                          1024, owner);
        EXPECT_EQ(Word(api.bytes, 0), 0u);
        return Word(api.bytes, 4);
    }
    Reply Call(ULONG api, ULONG method, ULONG handle, ULONG type, ULONG subtype, const Bytes& data,
               ULONG outLength = 1024, ULONG owner = 1)
    {
        // Eight words, 32 bytes, come before the call's own data. In the reply, word 0 says
        // whether the call was carried out and the word at 4 is the API's own result, so a call
        // can succeed in the first and fail in the second. The word at 8 is the length of the
        // data, which starts at 16.
        Bytes in = Bytes().u32(WTMS_SVC_API).u32(method).u32(api).u32(handle).u32(type).u32(subtype).u32(0).u32(0);
        in.b.insert(in.b.end(), data.b.begin(), data.b.end());
        return Proxy(in, outLength, owner);
    }
};

TEST_F(ProxyTest, TheObjectApiLoadsAndEnumeratesAsTheIndependentListingSays)
{
    const ULONG api = Api();
    Reply open = Proxy(Bytes().u32(WTMS_SVC_API).u32(WTMS_API_OPEN).u32(api).u32(0));
    ASSERT_EQ(Word(open.bytes, 0), 0u);
    const ULONG handle = Word(open.bytes, 4);
    EXPECT_EQ(handle, space);
    // Loads at bank index 5, away from 0, so that a location given as it stands in the file would
    // show up as a mismatch. The reply is 16 bytes of header and a 4-byte bank id, 20 in all.
    Reply load = Call(api, WTMS_API_LOAD, handle, WTMS_T_FILEBANK, 0,
                      Bytes().u32(5).u32(0).text("\\SystemRoot\\system32\\made.sf2"));
    ASSERT_EQ(Word(load.bytes, 0), 0u);
    EXPECT_EQ(Word(load.bytes, 4), WTMS_RS_OK);
    EXPECT_EQ(Word(load.bytes, 8), 4u);
    EXPECT_EQ(load.returned, 20u);
    const ULONG bank = Word(load.bytes, 16);
    // The presets of the loaded bank, against made.list.
    std::ifstream list(Fixture("made.list"));
    std::vector<std::string> expected;
    for (std::string line; std::getline(list, line);)
        if (line.rfind("preset ", 0) == 0) expected.push_back(line);
    std::vector<std::string> listed;
    // Subtype 14 asks for the first preset and 15 for each one after it. The loop ends at the
    // first result other than OK, so an enumeration that fails early shows as a short list in the
    // comparison.
    for (ULONG sub = 14;; sub = 15) {
        Reply r = Call(api, WTMS_API_QUERY, handle, WTMS_T_PRESET, sub, Bytes().u32(bank));
        if (Word(r.bytes, 4) != WTMS_RS_OK) break;
        // Locations as loaded at bank index 5: the file's words go there.
        const ULONG at = Word(r.bytes, 16) & 0x7FFFFFFF;
        // Puts the location back to the file's numbering: at index 5 a melodic preset gives 5 - 5
        // = 0, and one with the percussion flag gives 0x4000 + 5 - 5 = 16384, the number the
        // listing uses.
        const ULONG fileBank = (Word(r.bytes, 16) & ASMIDI_PERCUSSION) ? 0x4000 + at - 5 : at - 5;
        listed.push_back("preset " + std::to_string(fileBank) + " " + std::to_string(Word(r.bytes, 20)) + " " +
                         Text(r.bytes, 24));
    }
    // Both lists are sorted, so the comparison checks which presets are there and not the order
    // they come in.
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    // Synth modes: the percussion mask and the refusal of a sixth.
    EXPECT_EQ(Word(Call(api, WTMS_API_LOAD, handle, WTMS_T_PROPERTY, 4, Bytes().u32(2)).bytes, 4), 0u);
    EXPECT_EQ(Word(Call(api, WTMS_API_QUERY, handle, WTMS_T_PROPERTY, 5, Bytes()).bytes, 16), 0x200u);
    EXPECT_EQ(Word(Call(api, WTMS_API_LOAD, handle, WTMS_T_PROPERTY, 4, Bytes().u32(4)).bytes, 4), 0u);
    EXPECT_EQ(Word(Call(api, WTMS_API_QUERY, handle, WTMS_T_PROPERTY, 5, Bytes()).bytes, 16), 0u);
    Reply sixth = Call(api, WTMS_API_LOAD, handle, WTMS_T_PROPERTY, 4, Bytes().u32(5));
    EXPECT_EQ(sixth.returned, 4u);
    // A refused value is reported in word 0 as a failed call, with nothing after it, unlike the
    // unserved pair below, where word 0 is 0 and the word at 4 tells of the refusal.
    EXPECT_LT(LONG(Word(sixth.bytes, 0)), 0);
    // Type 5 subtype 6 replies five, and no more bytes than it wrote.
    Reply modes = Call(api, WTMS_API_QUERY, handle, WTMS_T_PROPERTY, 6, Bytes());
    EXPECT_EQ(modes.returned, 20u);
    EXPECT_EQ(Word(modes.bytes, 16), 5u);
    // Unserved pairs, a load of a loaded preset among them.
    Reply unserved = Call(api, WTMS_API_LOAD, handle, WTMS_T_PRESET, 0, Bytes());
    EXPECT_EQ(Word(unserved.bytes, 0), 0u);
    EXPECT_EQ(Word(unserved.bytes, 4), WTMS_RS_UNSERVED);
    // The bank's enumeration ends with its end record.
    Reply next = Call(api, WTMS_API_QUERY, handle, WTMS_T_BANK, 15, Bytes().u32(bank).u16(5));
    EXPECT_EQ(Word(next.bytes, 4), WTMS_RS_BANKQUERY);
    EXPECT_EQ(Word(next.bytes, 28), 2u);
    EXPECT_EQ(next.returned, 32u);
    // Unload, and the id is dead.
    EXPECT_EQ(Word(Call(api, WTMS_API_UNLOAD, handle, WTMS_T_BANK, 12, Bytes().u32(bank)).bytes, 4), 0u);
    // The call itself goes through and the result word reports the dead id, so a client that looks
    // only at word 0 would miss it.
    EXPECT_EQ(Word(Call(api, WTMS_API_UNLOAD, handle, WTMS_T_BANK, 12, Bytes().u32(bank)).bytes, 4), WTMS_RS_UNLOAD);
    // Objects are released by their owner only.
    EXPECT_EQ(Word(Proxy(Bytes().u32(WTMS_SVC_OBJECTS).u32(2).u32(api).u32(3), 1024, 2).bytes, 0), ULONG(E_FAIL));
    EXPECT_EQ(Word(Proxy(Bytes().u32(WTMS_SVC_OBJECTS).u32(1).u32(0).u32(3)).bytes, 0), 1u);
    EXPECT_EQ(Word(Proxy(Bytes().u32(WTMS_SVC_OBJECTS).u32(2).u32(api).u32(3)).bytes, 0), 0u);
    // An unknown service.
    Reply nine = Proxy(Bytes().u32(9).u32(0).u32(0));
    EXPECT_EQ(nine.hr, E_FAIL);
    EXPECT_EQ(Word(nine.bytes, 0), 2u);
    EXPECT_EQ(nine.returned, 4u);
}

TEST_F(ProxyTest, TwoAdvisedClientsAreToldOfABankLoadedThroughEitherApi)
{
    struct Client {
        ULONG api, manager, cookie;
    };
    std::vector<Client> clients;
    // Two owners stand for two programs, each with its own API object, callback manager and
    // cookie. Nothing made for one may be used by the other.
    for (ULONG owner : {1u, 2u}) {
        Client c{};
        c.api = Api(owner);
        // A client needs two steps. The first request carries the new-client tag in place of a
        // parent and fails on purpose, but its reply brings a number in the word at 4; the second
        // request names that number and gets the manager.
        Reply number = Proxy(Bytes()
                                 .u32(WTMS_SVC_OBJECTS)
                                 .u32(0)
                                 .u32(PROXY_NEW_CLIENT_TAG << 16)
                                 .guid(IID_ICallbackManager)
                                 .u32(0)
                                 .u32(7),
                             1024, owner);
        EXPECT_EQ(Word(number.bytes, 0), ULONG(E_FAIL));
        Reply manager = Proxy(
            Bytes().u32(WTMS_SVC_OBJECTS).u32(0).u32(Word(number.bytes, 4)).guid(IID_ICallbackManager).u32(0).u32(7),
            1024, owner);
        ASSERT_EQ(Word(manager.bytes, 0), 0u);
        c.manager = Word(manager.bytes, 4);
        // Advise: client GUID, data (16 bytes, word 12 = 1: deliver),
        // context = the API object, notify word.
        Reply advise = Proxy(Bytes()
                                 .u32(WTMS_SVC_CALLBACK)
                                 .u32(0)
                                 .u32(c.manager)
                                 .guid(IID_IWtmsMgr)
                                 .u32(16)
                                 .zeros(12)
                                 .u32(1)
                                 .u32(c.api)
                                 .u32(0x1234),
                             1024, owner);
        ASSERT_EQ(Word(advise.bytes, 0), 0u);
        c.cookie = Word(advise.bytes, 4);
        EXPECT_NE(c.cookie, 0u);
        // Sent for each manager before the bank is loaded; its counterpart with operation 4
        // follows once the batch has been read.
        ASSERT_EQ(Word(Proxy(Bytes().u32(WTMS_SVC_CALLBACK).u32(5).u32(c.manager), 1024, owner).bytes, 0), 0u);
        clients.push_back(c);
    }
    // A load through the legacy table tells both.
    Reply load = Legacy(WTMS_HLX_LOADBANK, Bytes().u32(space).u16(1).path("\\SystemRoot\\system32\\made.sf2"));
    ASSERT_EQ(Word(load.bytes, 0), 0u);
    // Counts along with the vector, which was filled in the order of owners 1 and 2.
    ULONG owner = 1;
    for (const Client& c : clients) {
        // Operation 3 fetches what has gathered for this manager. The word at 4 is the number of
        // messages and the first record begins at byte 12: its length, the notify word given at
        // the advise, then the event from byte 20.
        Reply batch = Proxy(Bytes().u32(WTMS_SVC_CALLBACK).u32(3).u32(c.manager), 256, owner);
        ASSERT_EQ(Word(batch.bytes, 0), 0u);
        // Exactly one: the load is told once to each client, although two clients are advised.
        EXPECT_EQ(Word(batch.bytes, 4), 1u);  // one message
        // The record {length 16, notify} and the event {1, 1, 0, 0}.
        EXPECT_EQ(Word(batch.bytes, 12), 16u);
        EXPECT_EQ(Word(batch.bytes, 16), 0x1234u);
        EXPECT_EQ(Word(batch.bytes, 20), 1u);
        EXPECT_EQ(Word(batch.bytes, 24), 1u);
        EXPECT_EQ(Word(batch.bytes, 28), 0u);
        // A cookie of the other owner is refused; its own unadvises.
        EXPECT_EQ(
            Word(Proxy(Bytes().u32(WTMS_SVC_CALLBACK).u32(1).u32(c.manager).u32(c.cookie), 1024, 3 - owner).bytes, 0),
            ULONG(E_FAIL));
        EXPECT_EQ(Word(Proxy(Bytes().u32(WTMS_SVC_CALLBACK).u32(1).u32(c.manager).u32(c.cookie), 1024, owner).bytes, 0),
                  0u);
        EXPECT_EQ(Word(Proxy(Bytes().u32(WTMS_SVC_CALLBACK).u32(4).u32(c.manager), 1024, owner).bytes, 0), 0u);
        ++owner;
    }
    // Ends what both owners still hold, such as the managers and API objects made above, before
    // the fixture takes the core down.
    WtmsCore_CloseOwner(1);
    WtmsCore_CloseOwner(2);
}

}  // namespace
