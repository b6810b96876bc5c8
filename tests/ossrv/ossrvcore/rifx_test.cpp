// The RIFX facet against a file written by Python's struct module
// (tests/data/ossrv/make_rifx_sample.py), and its writers' room and padding
// rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_ossrv.h"
#include "rifx.h"

namespace {

// The codes stand for their four characters in file order: opening a chunk with kVers writes the
// bytes "vers".
const ULONG kVers = RIFX_FOURCC('v', 'e', 'r', 's');
const ULONG kName = RIFX_FOURCC('n', 'a', 'm', 'e');
const ULONG kGuid = RIFX_FOURCC('g', 'u', 'i', 'd');
const ULONG kOdd = RIFX_FOURCC('o', 'd', 'd', '!');
const ULONG kList1 = RIFX_FOURCC('l', 's', 't', '1');
const ULONG kList2 = RIFX_FOURCC('l', 's', 't', '2');
// The form type of the outer container. Searching for it must fail, because a search looks at the
// children and not at the container itself.
const ULONG kTest = RIFX_FOURCC('T', 'E', 'S', 'T');
// {00000001-0002-0003-0405-060708090A0B}
const GUID kSampleGuid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

// A file that cannot be opened yields an empty vector, which the check for 120 bytes in the first
// test reports.
std::vector<BYTE> Sample()
{
    const char* dir = std::getenv("TV_SOURCE_DIR");
    std::ifstream in(std::string(dir != nullptr ? dir : "") + "/tests/data/ossrv/rifx_sample.bin", std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Big-endian bytes built here, independently of the facet.
struct Bytes {
    std::vector<BYTE> b;
    // Copies exactly four characters and no terminator. Returning the object lets a container be
    // written as one chain.
    Bytes& Code(const char* c)
    {
        b.insert(b.end(), c, c + 4);
        return *this;
    }
    Bytes& U32(ULONG v)
    {
        // The highest byte goes first and the cast keeps the low eight bits of each shift, so 28
        // becomes 0, 0, 0, 28.
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(BYTE(v >> shift));
        return *this;
    }
};

// Reading byte by byte makes the result independent of the host's byte order and of the field's
// alignment.
ULONG BigEndian(const void* p)
{
    const BYTE* q = static_cast<const BYTE*>(p);
    return (ULONG(q[0]) << 24) | (ULONG(q[1]) << 16) | (ULONG(q[2]) << 8) | q[3];
}

class RifxTest : public ::testing::Test {
protected:
    RifxTest() : rifx(new Rifx(&os)) {}
    // Drops the reference the object was created with, which deletes it. The delegating Release
    // would not do: after Init it goes to the outer object, and that is a local of the test,
    // already destroyed here.
    ~RifxTest() override { rifx->NondelegatingRelease(); }

    // Writes raw bytes into an open chunk, as a caller does with its own data.
    void Put(BYTE*& at, ULONG* sizeField, ULONG& remaining, const char* text)
    {
        ULONG n = ULONG(std::strlen(text));
        // A failure here leaves only Put, not the calling test.
        ASSERT_GE(remaining, n);
        std::memcpy(at, text, n);
        at += n;
        remaining -= n;
        // The chunk's size field is kept big-endian all the time, so it is decoded, increased and
        // stored again. "hello" in a fresh chunk takes it from 0 to 5.
        ULONG size = BigEndian(sizeField) + n;
        BYTE* s = reinterpret_cast<BYTE*>(sizeField);
        for (int i = 0; i < 4; ++i) s[i] = BYTE(size >> (24 - 8 * i));
    }

    // Declared before rifx and destroyed after the destructor body, so the services outlive the
    // object that was given them.
    tvfake::FakeOsSrv os;
    Rifx* rifx;
};

TEST_F(RifxTest, FindsListsAndChunksOfTheSample)
{
    std::vector<BYTE> file = Sample();
    ASSERT_EQ(file.size(), 120u);
    BYTE* base = file.data();

    // Chunks by code and occurrence; lists in between are skipped.
    struct ChunkCase {
        // Only direct children of this container are searched: "name" is not found from the base
        // but is found from the list at 0x18. The index counts matches among those children, from
        // 0.
        BYTE* container;
        ULONG code, index;
        long offset;  // of the data, -1 for no match
        ULONG size;
    } chunks[] = {
        {base, kVers, 0, 0x14, 4},       {base, kVers, 1, 0x5E, 4},        {base, kVers, 2, -1, 0},
        {base, kName, 0, -1, 0},         {base + 0x18, kName, 0, 0x2C, 6}, {base + 0x18, kGuid, 0, 0x3A, 16},
        {base + 0x62, kOdd, 0, 0x76, 2},
    };
    for (const ChunkCase& c : chunks) {
        // Both outputs start with wrong values, so a failed search has to reset them to null and 0
        // to pass.
        BYTE* data = base;
        ULONG size = 99;
        HRESULT hr = rifx->rifxFindChunk(c.container, c.code, c.index, &data, &size);
        EXPECT_EQ(hr, c.offset < 0 ? E_FAIL : S_OK) << c.code << " #" << c.index;
        EXPECT_EQ(data, c.offset < 0 ? nullptr : base + c.offset) << c.code << " #" << c.index;
        EXPECT_EQ(size, c.size);
    }

    struct ListCase {
        ULONG form, index;
        long offset;
    } lists[] = {{kList1, 0, 0x18}, {kList1, 1, 0x62}, {kList2, 0, 0x4A}, {kList2, 1, -1}, {kTest, 0, -1}};
    for (const ListCase& c : lists) {
        // A found list is returned as the address of its "LIST" header, so it can serve as the
        // container of a further search. A found chunk is returned as its data, 8 bytes past its
        // header.
        BYTE* list = base;
        HRESULT hr = rifx->rifxFindList(base, c.form, c.index, &list);
        EXPECT_EQ(hr, c.offset < 0 ? E_FAIL : S_OK) << c.form << " #" << c.index;
        EXPECT_EQ(list, c.offset < 0 ? nullptr : base + c.offset);
    }

    // Reading the found data back.
    BYTE* data = nullptr;
    ULONG size = 0;
    ASSERT_EQ(rifx->rifxFindChunk(base + 0x18, kGuid, 0, &data, &size), S_OK);
    GUID g = {};
    BYTE* next = nullptr;
    // Reading moves the next pointer past the value and takes its size off the remaining count,
    // here 16 - 16 = 0.
    ASSERT_EQ(rifx->rifxReadCLSID(data, &next, &size, &g), S_OK);
    EXPECT_TRUE(g == kSampleGuid);
    EXPECT_EQ(next, data + 16);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(rifx->rifxFindChunk(base, kVers, 1, &data, &size), S_OK);
    ULONG value = 0;
    ASSERT_EQ(rifx->rifxReadDWORD(data, &next, &size, &value), S_OK);
    EXPECT_EQ(value, 0xDEADBEEFu);
}

TEST_F(RifxTest, WritersRebuildTheSample)
{
    std::vector<BYTE> expected = Sample();
    // The 16 extra bytes act as a guard: the byte just after the sample's length must still be
    // 0xEE at the end.
    std::vector<BYTE> out(expected.size() + 16, 0xEE);
    // The 12 bytes of the outer header are written by hand below and do not count as room for the
    // facet, which leaves 108.
    ULONG remaining = ULONG(expected.size()) - 12;
    BYTE* at = out.data();
    // The outer header is the caller's.
    Bytes header;
    // The size starts at 4 because it already counts the form type.
    header.Code("RIFX").U32(4).Code("TEST");
    std::memcpy(at, header.b.data(), 12);
    // The outer size field. Closing a top-level chunk or list adds its full length here, so it
    // ends at 120 - 8 = 112.
    ULONG* top = reinterpret_cast<ULONG*>(at + 4);
    at += 12;

    ULONG *list = nullptr, *chunk = nullptr;
    // The position is passed by value and also receives the new position, so the calls chain
    // through at and remaining.
    ASSERT_EQ(rifx->rifxOpenChunk(at, kVers, &chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxWriteDWORD(at, 0x00010203, chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxCloseChunk(at, chunk, top, &at, &remaining), S_OK);

    ASSERT_EQ(rifx->rifxOpenList(at, kList1, &list, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxOpenChunk(at, kName, &chunk, &at, &remaining), S_OK);
    Put(at, chunk, remaining, "hello");
    // A chunk inside a list reports its length to the list's size field, and the list reports to
    // the outer one when it is closed. The list has to be closed after its chunks, or the outer
    // size would miss them.
    ASSERT_EQ(rifx->rifxCloseChunk(at, chunk, list, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxOpenChunk(at, kGuid, &chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxWriteCLSID(at, kSampleGuid, chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxCloseChunk(at, chunk, list, &at, &remaining), S_OK);
    // By now the list holds 4 bytes of form type, 14 for "name" and 24 for "guid". Its size is 42,
    // and it occupies 50 bytes of the outer container.
    ASSERT_EQ(rifx->rifxCloseList(at, list, top, &at, &remaining), S_OK);

    ASSERT_EQ(rifx->rifxOpenList(at, kList2, &list, &at, &remaining), S_OK);
    // An empty list is valid and takes 12 bytes, with a size of 4.
    ASSERT_EQ(rifx->rifxCloseList(at, list, top, &at, &remaining), S_OK);

    ASSERT_EQ(rifx->rifxOpenChunk(at, kVers, &chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxWriteDWORD(at, 0xDEADBEEF, chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxCloseChunk(at, chunk, top, &at, &remaining), S_OK);

    ASSERT_EQ(rifx->rifxOpenList(at, kList1, &list, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxOpenChunk(at, kOdd, &chunk, &at, &remaining), S_OK);
    Put(at, chunk, remaining, "x");
    // One byte of data is padded to two, which makes the chunk 10 bytes long and its size 2, as
    // the sample search expects.
    ASSERT_EQ(rifx->rifxCloseChunk(at, chunk, list, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxCloseList(at, list, top, &at, &remaining), S_OK);

    // Pad bytes are charged against the room as well, so the 108 bytes come out exactly used up.
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(at, out.data() + expected.size());
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + expected.size()), expected);
    EXPECT_EQ(out[expected.size()], 0xEE);

    // What the writers produced, for the outside reader (read_rifx.py).
    const char* bin = std::getenv("TV_BINARY_DIR");
    // The variable has to be set for the test to run; a std::string must not be built from a null
    // pointer.
    ASSERT_NE(bin, nullptr);
    std::ofstream written(std::string(bin) + "/rifx_written.bin", std::ios::binary);
    written.write(reinterpret_cast<const char*>(out.data()), std::streamsize(at - out.data()));
    ASSERT_TRUE(written.good());
}

TEST_F(RifxTest, ChunkSizesAndPadding)
{
    // A chunk of one 32-bit value adds 12 to its parent; five bytes are
    // padded to six and add 14.
    BYTE buf[32] = {};
    // Stands in for the size field of a parent container that so far holds just its form type.
    ULONG parent[1];
    std::memcpy(parent, "\0\0\0\x04", 4);
    ULONG remaining = sizeof(buf);
    BYTE* at = buf;
    ULONG* chunk = nullptr;
    ASSERT_EQ(rifx->rifxOpenChunk(at, kVers, &chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxWriteDWORD(at, 7, chunk, &at, &remaining), S_OK);
    ASSERT_EQ(rifx->rifxCloseChunk(at, chunk, parent, &at, &remaining), S_OK);
    EXPECT_EQ(at, buf + 12);
    // 4 + 8 bytes of header + 4 bytes of data.
    EXPECT_EQ(BigEndian(parent), 16u);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 12), Bytes().Code("vers").U32(4).U32(7).b);

    ASSERT_EQ(rifx->rifxOpenChunk(at, kName, &chunk, &at, &remaining), S_OK);
    Put(at, chunk, remaining, "abcde");
    ASSERT_EQ(rifx->rifxCloseChunk(at, chunk, parent, &at, &remaining), S_OK);
    // The stored size includes the pad byte, so the original length of 5 can no longer be told
    // from the file.
    EXPECT_EQ(BigEndian(chunk), 6u);
    EXPECT_EQ(BigEndian(parent), 30u);
    EXPECT_EQ(at, buf + 26);
    EXPECT_EQ(buf[25], 0);
    // 12 and 14 bytes of the 32 are used.
    EXPECT_EQ(remaining, 6u);

    // An odd chunk that cannot take its pad byte: nothing changes.
    remaining = 5;
    at = buf;
    // Five bytes cannot hold the 8-byte header. The failed call must leave at alone, since the
    // next one uses it again.
    ASSERT_EQ(rifx->rifxOpenChunk(at, kName, &chunk, &at, &remaining), E_FAIL);
    remaining = 8;
    ASSERT_EQ(rifx->rifxOpenChunk(at, kName, &chunk, &at, &remaining), S_OK);
    // The header took the last of the room. Setting the size to 1 by hand makes the chunk odd
    // without writing data, so closing it needs a pad byte that does not fit.
    std::memcpy(chunk, "\0\0\0\x01", 4);
    BYTE* before = at;
    EXPECT_EQ(rifx->rifxCloseChunk(at, chunk, parent, &at, &remaining), E_FAIL);
    EXPECT_EQ(at, before);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(BigEndian(chunk), 1u);
    EXPECT_EQ(BigEndian(parent), 30u);
}

TEST_F(RifxTest, TooLittleRoomChangesNothing)
{
    GUID g = {};
    ULONG value = 0, *field = nullptr;
    ULONG size[1] = {0};
    struct Case {
        const char* name;
        // The full needs are 12 bytes for a list header, 8 for a chunk header, 4 for a 32-bit
        // value and 16 for a GUID.
        ULONG room;  // one byte short
    } cases[] = {{"open list", 11},  {"open chunk", 7}, {"write dword", 3},
                 {"write guid", 15}, {"read dword", 3}, {"read guid", 15}};
    for (const Case& c : cases) {
        BYTE buf[16];
        std::memset(buf, 0xAB, sizeof(buf));
        BYTE* next = nullptr;
        ULONG remaining = c.room;
        // A row whose name matches none of the calls below keeps this value and fails the check.
        HRESULT hr = E_NOTIMPL;
        std::string n = c.name;
        if (n == "open list") hr = rifx->rifxOpenList(buf, kList1, &field, &next, &remaining);
        if (n == "open chunk") hr = rifx->rifxOpenChunk(buf, kVers, &field, &next, &remaining);
        if (n == "write dword") hr = rifx->rifxWriteDWORD(buf, 1, size, &next, &remaining);
        if (n == "write guid") hr = rifx->rifxWriteCLSID(buf, kSampleGuid, size, &next, &remaining);
        if (n == "read dword") hr = rifx->rifxReadDWORD(buf, &next, &remaining, &value);
        if (n == "read guid") hr = rifx->rifxReadCLSID(buf, &next, &remaining, &g);
        EXPECT_EQ(hr, E_FAIL) << c.name;
        EXPECT_EQ(next, nullptr) << c.name;
        EXPECT_EQ(remaining, c.room) << c.name;
        EXPECT_EQ(size[0], 0u) << c.name;
        for (BYTE b : buf) ASSERT_EQ(b, 0xAB) << c.name;
    }
    // A GUID is stored Data1, Data2, Data3 big-endian, then Data4 in order.
    BYTE buf[16];
    BYTE* next = nullptr;
    ULONG remaining = 16;
    // A null size field is accepted, for a value written outside any chunk. Exactly 16 bytes of
    // room are enough, where 15 were refused above.
    ASSERT_EQ(rifx->rifxWriteCLSID(buf, kSampleGuid, nullptr, &next, &remaining), S_OK);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 16), (std::vector<BYTE>{0, 0, 0, 1, 0, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// Containers whose sizes do not hold together: the walk stops inside the
// buffer (each is allocated exactly, so a read past it is caught under the
// address sanitizer) and finds nothing beyond the fault.
TEST_F(RifxTest, WalkStopsAtInconsistentSizes)
{
    // The wrapping row relies on 32-bit arithmetic: 8 + 0xFFFFFFF8 is 0, so a walk that added
    // without checking would stay on the same child forever. Several rows place a valid "vers"
    // chunk after the fault, which must not be reached.
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"RIFF is not RIFX", Bytes().Code("RIFF").U32(16).Code("TEST").Code("vers").U32(0).Code("LIST").b},
        {"no room for children", Bytes().Code("RIFX").U32(4).Code("TEST").b},
        {"child size wraps to no advance",
         Bytes().Code("RIFX").U32(28).Code("TEST").Code("junk").U32(0xFFFFFFF8).Code("vers").U32(0).b},
        {"child larger than its container",
         Bytes().Code("RIFX").U32(28).Code("TEST").Code("junk").U32(100).Code("vers").U32(0).b},
        {"header cut short", Bytes().Code("RIFX").U32(8).Code("TEST").Code("vers").b},
        {"list too small for a form type", Bytes().Code("LIST").U32(12).Code("TEST").Code("LIST").U32(0).b},
    };
    for (Case& c : cases) {
        std::vector<BYTE> copy(c.bytes);  // allocated to its exact size
        BYTE* bytes = copy.data();
        BYTE* data = nullptr;
        ULONG size = 0;
        BYTE* list = nullptr;
        EXPECT_EQ(rifx->rifxFindChunk(bytes, kVers, 0, &data, &size), E_FAIL) << c.name;
        EXPECT_EQ(rifx->rifxFindList(bytes, kList1, 0, &list), E_FAIL) << c.name;
        // Form type 0 must not match a list that is too small to have a form type, as in the last
        // row.
        EXPECT_EQ(rifx->rifxFindList(bytes, 0, 0, &list), E_FAIL) << c.name;
    }
}

// The aggregatable head: counts through the OS services, the outer object
// takes the references once Init names it.
class CountingOuter : public ITvUnknown {
public:
    // Refuses every interface, so a successful query in the test below must have been answered by
    // the facet itself.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Counts without deleting, because the object lives on the test's stack.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
};

TEST_F(RifxTest, AggregatableHead)
{
    void* out = nullptr;
    EXPECT_EQ(rifx->NonDelegatingQueryInterface(IID_IasRifx, &out), S_OK);
    EXPECT_EQ(out, static_cast<IasRifx*>(rifx));
    // The successful query added a reference. Releasing it leaves the one from construction.
    EXPECT_EQ(rifx->NondelegatingRelease(), 1u);
    EXPECT_EQ(rifx->NonDelegatingQueryInterface(IID_IasOSSrv, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // Before Init the object is its own outer: QueryInterface is its own.
    EXPECT_EQ(rifx->QueryInterface(IID_ITvUnknown, &out), S_OK);
    EXPECT_EQ(rifx->NondelegatingRelease(), 1u);

    CountingOuter outer;
    EXPECT_EQ(rifx->Init(&outer), S_OK);
    // A null outer is accepted but does not replace the one already set: the next query still
    // counts on outer.
    EXPECT_EQ(rifx->Init(nullptr), S_OK);
    EXPECT_EQ(rifx->NonDelegatingQueryInterface(IID_ITvUnknown, &out), S_OK);
    // Init itself takes no reference on the outer object, so the rise from 1 to 2 comes from the
    // query alone.
    EXPECT_EQ(outer.refs, 2u);
    // Release now goes to the outer object and gives back the reference the query took there.
    rifx->Release();
    EXPECT_EQ(outer.refs, 1u);

    // The last release deletes the object.
    Rifx* other = new Rifx(&os);
    // A new object starts with one reference, owned by whoever created it. It must not be used
    // once a release has returned 0.
    EXPECT_EQ(other->NondelegatingAddRef(), 2u);
    EXPECT_EQ(other->NondelegatingRelease(), 1u);
    EXPECT_EQ(other->NondelegatingRelease(), 0u);
}

}  // namespace
