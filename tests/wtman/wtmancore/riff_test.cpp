// The RIFF walker and its two sources. Fixtures and their expected walks
// come from tests/data/wtman/make_riff.py, whose struct-based walker is
// independent of this code; files are read through the OS-services test
// double, images through memory segments handed in out of order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_ossrv.h"
#include "riffparser.h"
#include "tvurl.h"

namespace {

std::string DataPath(const std::string& name)
{
    // Without the variable, the fixtures are looked up relative to the current directory.
    const char* root = std::getenv("TV_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/tests/data/wtman/" + name;
}

std::string ReadText(const std::string& path)
{
    // Binary mode keeps each byte as stored. A file that cannot be opened gives an empty string
    // rather than an error, so callers that need the content must check for that.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string FourCC(ULONG id)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // The id's lowest byte is its first character. A space becomes an underscore because the
        // walk's columns are separated by spaces: "abc " prints as "abc_".
        char c = char(id >> (8 * i));
        s += c == ' ' ? '_' : c;
    }
    return s;
}

// The depth-first walk from the root, in the generator's line format.
std::string Walk(RIFFParser& p)
{
    std::string out;
    // The root is the first line, at depth 0, so the loop prints before it moves on; a nonzero
    // result from the traversal ends it.
    p.Reset();
    do {
        const chunkList* c = p.Current();
        int depth = 0;
        for (const chunkList* up = c->parent; up != nullptr; up = up->parent) ++depth;
        out += std::to_string(depth) + " " + FourCC(c->id) + " " +
               (RIFFParser::IsList(c->id) ? FourCC(c->listType) : "-") + " " + std::to_string(c->dataPos) + " " +
               std::to_string(c->size) + "\n";
    } while (p.TraverseInOrder() == 0);
    return out;
}

// Holds whatever a parser may point into while it is open: the OS double, the path, the bytes and
// the segment table. They are members so that they outlive the helper that fills them and the
// parser local to the test body.
class RiffTest : public ::testing::Test {
protected:
    // Runs once the test body's parsers are gone, so a file still counted here was released
    // neither by a close nor by a destructor.
    void TearDown() override { EXPECT_EQ(os.LiveFiles(), 0); }
    ULONG OpenFile(RIFFParser& p, const std::string& name)
    {
        path = tvfake::PlatformText(DataPath(name));
        return p.OpenRIFF(&iosFileIO::Allocate, path.c_str(), &os);
    }
    // The file's bytes as an image of three segments, listed out of order.
    ULONG OpenImage(RIFFParser& p, const std::string& name)
    {
        bytes = ReadText(DataPath(name));
        // The cuts ignore chunk borders, so a header or a chunk's data may span two segments. For
        // 100 bytes a is 33 and b is 66, and the table lists 66 to 99, then 0 to 32, then 33 to
        // 65.
        const ULONG a = ULONG(bytes.size() / 3), b = ULONG(2 * bytes.size() / 3);
        auto at = [&](ULONG pos) { return ULONG_PTR(bytes.data() + pos); };
        segments = {{at(b), b, ULONG(bytes.size()) - b}, {at(0), 0, a}, {at(a), a, b - a}};
        image = VMemClass{segments.data(), ULONG(segments.size()), const_cast<char*>("image")};
        return p.OpenRIFF(&OrvoVMemFileIO::Allocate, &image);
    }
    tvfake::FakeOsSrv os;
    std::basic_string<TVCHAR> path;
    std::string bytes;
    std::vector<VMemSegment> segments;
    VMemClass image{};
};

TEST_F(RiffTest, WalksMatchTheIndependentWalkerFromFilesAndImages)
{
    // "cutend" ends on its last chunk's last byte: an image's end is where
    // a file's is, so both keep that chunk.
    for (const char* name : {"nested", "truncated", "cutend", "badchild"}) {
        const std::string expected = ReadText(DataPath(std::string(name) + ".walk"));
        // A missing fixture reads as empty text; stopping here names it instead of reporting a
        // confusing mismatch.
        ASSERT_FALSE(expected.empty()) << name;
        RIFFParser file;
        ASSERT_EQ(OpenFile(file, std::string(name) + ".riff"), 0u) << name;
        EXPECT_EQ(Walk(file), expected) << name << " from a file";
        file.CloseRIFF();
        RIFFParser mem;
        ASSERT_EQ(OpenImage(mem, std::string(name) + ".riff"), 0u) << name;
        EXPECT_EQ(Walk(mem), expected) << name << " from an image";
        EXPECT_STREQ(mem.GetPathName(), "image");
    }
}

TEST_F(RiffTest, RefusesWhatIsNotRiff)
{
    RIFFParser p;
    // A RIFF header that a list header replaced, and a bare header.
    std::string list = ReadText(DataPath("nested.riff"));
    // Only the id changes; the sizes and all that follows stay valid, so the refusal rests on the
    // id alone.
    list.replace(0, 4, "LIST");
    std::string shortHeader = list.substr(0, 10);
    for (const std::string& data : {list, shortHeader}) {
        VMemSegment s{ULONG_PTR(data.data()), 0, ULONG(data.size())};
        VMemClass d{&s, 1, nullptr};
        // The same parser is used for every attempt, so a refused open must leave it closed and
        // fit for the next one.
        EXPECT_EQ(p.OpenRIFF(&OrvoVMemFileIO::Allocate, &d), QF_NOT_RIFF);
        EXPECT_EQ(p.m_error.severity, QF_SEVERITY_ERROR);
        EXPECT_FALSE(p.IsOpen());
    }
    EXPECT_EQ(p.OpenRIFF(&iosFileIO::Allocate, nullptr, &os), ULONG(E_UNEXPECTED));
    path = tvfake::PlatformText(DataPath("no-such-file.riff"));
    EXPECT_NE(p.OpenRIFF(&iosFileIO::Allocate, path.c_str(), &os), 0u);
    EXPECT_FALSE(p.IsOpen());
}

TEST_F(RiffTest, SearchesByIdOrListTypeAndRestoreOnFailure)
{
    RIFFParser p;
    ASSERT_EQ(OpenFile(p, "nested.riff"), 0u);
    // A list's data starts after its type, so its first child's data lies one 8-byte header
    // further: INFO at 36, INAM at 44. The root's own is 12, which is what a failed search must
    // come back to.
    struct Case {
        const char* id;
        ULONG scope, depth;
        ULONG result;
        LONG dataPos;  // where the parser then is
    } cases[] = {
        {"INFO", 0, 0, 0, 36},             // a list by its type
        {"INAM", 0, 0, 0, 44},             // depth-first through the tree
        {"last", 1, 0, 0, 128},            // scope 1 from the root: siblings
        {"INAM", 1, 0, QF_NOT_FOUND, 12},  // not a direct child of the root
        {"x   ", 0, 0, 0, 118},
        {"nope", 0, 0, QF_NOT_FOUND, 12},
    };
    for (const Case& c : cases) {
        // Searches start from the current chunk, so each case needs the root again.
        p.Reset();
        EXPECT_EQ(p.FindChunk(QFFourCC(c.id), c.scope, c.depth), c.result) << c.id;
        EXPECT_EQ(p.Current()->dataPos, c.dataPos) << c.id;
    }
    // Scope 1 from a plain chunk searches the list that holds it.
    ASSERT_EQ(p.FindChunk(QFFourCC("INAM"), 0, 0), 0u);
    EXPECT_EQ(p.FindChunk(QFFourCC("ICMT"), 1, 0), 0u);
    EXPECT_EQ(p.Current()->dataPos, 56);
    // The failed search must leave the parser on ICMT at 56, not on the root or on the last chunk
    // it looked at.
    EXPECT_EQ(p.FindChunk(QFFourCC("data"), 1, 0), QF_NOT_FOUND) << "outside the INFO list";
    EXPECT_EQ(p.Current()->dataPos, 56);
    // An empty list has no child.
    ASSERT_EQ(p.FindChunk(QFFourCC("empt"), 0, 0), 0u);
    EXPECT_EQ(p.Descend(), QF_NO_CHUNK);
    EXPECT_EQ(p.Current()->dataPos, 68);
    p.Reset();
    EXPECT_EQ(p.Ascend(0), QF_BAD_LEVEL);
}

TEST_F(RiffTest, DataStreamsAreBoundedByTheirChunk)
{
    RIFFParser p;
    ASSERT_EQ(OpenImage(p, "nested.riff"), 0u);
    ASSERT_EQ(p.FindChunk(QFFourCC("abc "), 0, 0), 0u);
    ASSERT_EQ(p.StartDataStream(), 0u);
    char buf[16] = {};
    EXPECT_EQ(p.ReadDataStream(buf, sizeof buf), 4u) << "the pad byte belongs to the stream";
    EXPECT_EQ(std::string(buf, 4), std::string("xyz\0", 4));
    EXPECT_EQ(p.ReadDataStream(buf, 1), 0u) << "reaching the end closed the stream";

    ASSERT_EQ(p.FindChunk(QFFourCC("data"), 0, 0), 0u);
    ASSERT_EQ(p.StartDataStream(), 0u);
    EXPECT_EQ(p.ReadDataStream(buf, 3), 3u);
    // Seeks are relative to the current place: 3 bytes read plus 2 gives offset 5, and the bytes
    // checked in this chunk equal their offsets.
    p.SeekDataStream(2);
    EXPECT_EQ(p.ReadDataStream(buf, 1), 1u);
    EXPECT_EQ(buf[0], 5);
    // The stream stands at offset 6, so -7 would land at -1, before the chunk.
    p.SeekDataStream(-7);
    EXPECT_EQ(p.m_error.code, QF_NOT_FOUND) << "leaving the chunk restarts the stream";
    EXPECT_EQ(p.ReadDataStream(buf, 2), 2u);
    EXPECT_EQ(buf[0], 0);
    // Two of the chunk's 10 bytes were read since the restart, so a request for 100 gets the other
    // 8, ending with the byte 9.
    EXPECT_EQ(p.ReadDataStream(buf, 100), 8u);
    EXPECT_EQ(buf[7], 9);

    ASSERT_EQ(p.FindChunk(QFFourCC("INFO"), 0, 0), 0u);
    EXPECT_EQ(p.StartDataStream(), QF_BAD_LEVEL) << "lists have no data stream";
    EXPECT_EQ(p.StopDataStream(), QF_BAD_LEVEL);
}

TEST_F(RiffTest, PositionsComeBack)
{
    RIFFParser p;
    ASSERT_EQ(OpenFile(p, "nested.riff"), 0u);
    ASSERT_EQ(p.FindChunk(QFFourCC("x   "), 0, 0), 0u);
    RIFFPosition here;
    ASSERT_EQ(p.GetCurPosition(here), 0u);
    // Moves away first, so that the restore has something to undo.
    p.Reset();
    ASSERT_EQ(p.SetCurPosition(here), 0u);
    EXPECT_EQ(p.Current()->dataPos, 118);
    EXPECT_EQ(p.Ascend(1), 0u);
    EXPECT_EQ(p.Current()->listType, QFFourCC("dee2"));
    EXPECT_EQ(p.FindChunkAtPosition(76), 0u);
    EXPECT_EQ(p.Current()->id, QFFourCC("data"));
    // A chunk is found only by the exact start of its data: 76 is where this one begins, while 77
    // lies inside it and matches nothing. The miss leaves the current chunk as it was.
    EXPECT_EQ(p.FindChunkAtPosition(77), QF_NOT_FOUND);
    EXPECT_EQ(p.Current()->id, QFFourCC("data"));
}

TEST(VMemSource, ReadsInLogicalOrderAndStopsAtAGap)
{
    const char a[] = "0123", b[] = "4567", c[] = "ABCD";
    // Each entry is an address, a logical start and a length. Sorted, they cover 0 to 3, 4 to 7
    // and 10 to 13, so 8 and 9 belong to no segment.
    VMemSegment segs[] = {{ULONG_PTR(b), 4, 4}, {ULONG_PTR(a), 0, 4}, {ULONG_PTR(c), 10, 4}};
    VMemClass d{segs, 3, const_cast<char*>("mem")};
    OrvoVMemFileIO io;
    ASSERT_EQ(io.Open(&d, 0), 0);
    char buf[16] = {};
    EXPECT_EQ(io.Read(buf, 1, 16), 8u) << "ends at the gap after byte 7";
    EXPECT_EQ(std::string(buf, 8), "01234567");
    EXPECT_EQ(io.Seek(10, QF_SEEK_SET), 10);
    // The result counts whole items, not bytes: one item of 2 bytes, which moves the position to
    // 12.
    EXPECT_EQ(io.Read(buf, 2, 1), 1u);
    EXPECT_EQ(std::string(buf, 2), "AB");
    // A refused seek does not keep the old position of 12; it leaves the source at 0.
    EXPECT_EQ(io.Seek(9, QF_SEEK_SET), 0) << "inside the gap";
    EXPECT_EQ(io.Tell(0), 0);
    // Seeking from the end returns 0 on success, not the new position, so Tell is needed to learn
    // it: 10 + 4 = 14.
    EXPECT_EQ(io.Seek(0, QF_SEEK_END), 0);
    EXPECT_EQ(io.Tell(0), 14) << "the end of the image";
    EXPECT_EQ(io.Read(buf, 1, 1), 0u);
    // 0xFFFFFFFE + 4 does not fit in 32 bits and would wrap to 2, making the segment seem to end
    // before it starts.
    VMemSegment wrap{ULONG_PTR(a), 0xFFFFFFFE, 4};
    VMemClass bad{&wrap, 1, nullptr};
    EXPECT_NE(io.Open(&bad, 0), 0) << "a segment past the 32-bit image";
    EXPECT_NE(io.Open(nullptr, 0), 0);
}

TEST(TvURLTest, RecognisesAndConvertsFileURLs)
{
    struct Case {
        const TVCHAR* text;
        bool url;
    } kinds[] = {
        {TVTEXT("file:///C|/a"), true}, {TVTEXT("FILE:///C:/a"), true},
        {TVTEXT("FiLe:///x"), true},    {TVTEXT("file://C:/a"), false},
        {TVTEXT("file:/C:/a"), false},  {TVTEXT("fil:///a"), false},
        {TVTEXT("C:\\a"), false},       {nullptr, false},
    };
    // The prefix must have all three slashes, in upper or lower case; a null text is simply not a
    // URL.
    for (const Case& c : kinds) EXPECT_EQ(TvURL::IsURLPath(c.text), c.url);

    // The delimiter selects the form of the path. With a backslash, "C|" becomes a drive, while a
    // first part without the bar is taken as a network name and gets two leading backslashes. With
    // a colon the leading separator is dropped, and with a slash it is kept.
    struct Conversion {
        const TVCHAR* url;
        TVCHAR delimiter;
        const TVCHAR* path;
    } conversions[] = {
        {TVTEXT("file:///C|/banks/gm.sf2"), '\\', TVTEXT("C:\\banks\\gm.sf2")},
        {TVTEXT("file:///C:/banks/gm.sf2"), '\\', TVTEXT("\\\\C:\\banks\\gm.sf2")},
        {TVTEXT("file:///Disk/banks"), ':', TVTEXT("Disk:banks")},
        {TVTEXT("file:///usr/x"), '/', TVTEXT("/usr/x")},
    };
    for (const Conversion& c : conversions) {
        TVCHAR out[64];
        ASSERT_TRUE(TvURL::URLPathToSystemPath(c.url, out, 64, c.delimiter));
        EXPECT_EQ(std::basic_string<TVCHAR>(out), std::basic_string<TVCHAR>(c.path));
    }
    TVCHAR small[10];
    // A result too long for the buffer is cut and still counts as success: 9 characters and the
    // terminator fill the 10 places.
    ASSERT_TRUE(TvURL::URLPathToSystemPath(TVTEXT("file:///C|/banks/gm.sf2"), small, 10, '\\'));
    EXPECT_EQ(std::basic_string<TVCHAR>(small), std::basic_string<TVCHAR>(TVTEXT("C:\\banks\\")));
    // A capacity of 9 is refused although this path and its terminator need only 5, so the refusal
    // depends on the capacity and not on the fit.
    EXPECT_FALSE(TvURL::URLPathToSystemPath(TVTEXT("file:///C|/a"), small, 9, '\\'));
    EXPECT_FALSE(TvURL::URLPathToSystemPath(TVTEXT("C:\\a"), small, 10, '\\'));
}

}  // namespace
