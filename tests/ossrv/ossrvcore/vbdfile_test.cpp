#include "vbdfile.h"
#include "storage_fixture.h"

namespace {

struct BlockHeader {
    ULONG magic, size, state, next;
};

BlockHeader BlockAt(const std::vector<unsigned char>& b, size_t at)
{
    return {Word(b, at), Word(b, at + 4), Word(b, at + 8), Word(b, at + 12)};
}

// The storage tests' OS services, except that no file's size can be read:
// every seek to the end fails.
class SizeBlindOsSrv : public tvfake::FakeOsSrv {
public:
    HRESULT STDMETHODCALLTYPE SeekFile(void* file, LONG offset, TVFILEIO_SEEK origin) override
    {
        return origin == TVFILEIO_SEEKEND ? E_FAIL : FakeOsSrv::SeekFile(file, offset, origin);
    }
};

}  // namespace

class VBDFileTest : public StorageTest {
protected:
    // Creates the file with 1,024 extra header bytes and closes it again.
    std::unique_ptr<VBDFile> Created()
    {
        auto f = NewFile();
        EXPECT_NE(f->Create(TPath("c.vbd").c_str(), 1024), 0u);
        return f;
    }
};

TEST_F(VBDFileTest, NewFileHeader)
{
    Created()->Close(TRUE);
    auto b = FileBytes(Path("c.vbd"));
    ASSERT_EQ(b.size(), 1064u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), std::string("VBDFILE\0", 8));
    EXPECT_EQ(Word(b, 8), 1000u);   // version
    EXPECT_EQ(Word(b, 24), 0u);     // free-list head
    EXPECT_EQ(Word(b, 28), 1064u);  // end
    EXPECT_EQ(Word(b, 32), 1064u);  // header size
    EXPECT_EQ(Word(b, 36), 0u);     // last block
    EXPECT_EQ(os_.LiveFiles(), 0);
    EXPECT_EQ(os_.LiveHeapBlocks(), 0);
}

// The allocation sequences of a new file, checked against the file's bytes.
TEST_F(VBDFileTest, AllocDeleteReuseAndSplit)
{
    auto f = Created();
    EXPECT_EQ(f->Alloc(100), 1080u);
    f->Flush();
    auto b = FileBytes(Path("c.vbd"));
    ASSERT_EQ(b.size(), 1180u);
    BlockHeader h = BlockAt(b, 1064);
    EXPECT_EQ(h.magic, 0xFEFEu);
    EXPECT_EQ(h.size, 116u);
    EXPECT_EQ(h.state, ULONG('N'));
    EXPECT_EQ(h.next, 0u);
    EXPECT_EQ(Word(b, 36), 1064u);  // last block

    EXPECT_TRUE(f->Delete(1080));
    EXPECT_FALSE(f->Delete(1080));  // already released
    f->Flush();
    b = FileBytes(Path("c.vbd"));
    EXPECT_EQ(Word(b, 24), 1064u);
    EXPECT_EQ(BlockAt(b, 1064).state, ULONG('D'));
    EXPECT_EQ(f->VBDeleted(), 1u);

    EXPECT_EQ(f->Alloc(50), 1080u);  // splits the released block
    f->Flush();
    b = FileBytes(Path("c.vbd"));
    EXPECT_EQ(BlockAt(b, 1064).size, 66u);
    EXPECT_EQ(BlockAt(b, 1064).state, ULONG('N'));
    h = BlockAt(b, 1130);
    EXPECT_EQ(h.magic, 0xFEFEu);
    EXPECT_EQ(h.size, 50u);
    EXPECT_EQ(h.state, ULONG('R'));
    EXPECT_EQ(Word(b, 24), 1130u);
    EXPECT_EQ(b.size(), 1180u);  // nothing appended

    // The 50-byte remainder fits a 34-byte request exactly.
    EXPECT_EQ(f->Alloc(34), 1146u);
    EXPECT_EQ(f->VBDeleted(), 0u);
    f->Close(TRUE);
}

TEST_F(VBDFileTest, ExactReuseAndNearFitSkip)
{
    struct Case {
        ULONG request;
        ULONG expected;  // data offset
    } cases[] = {
        {100, 1080},  // exact fit reuses the released block
        {90, 1212},   // remainder of 10 bytes: skipped, placed at the end
        {84, 1212},   // remainder of exactly 16: skipped as well
        {83, 1080},   // remainder of 17: split
    };
    for (const Case& c : cases) {
        auto f = Created();
        ASSERT_EQ(f->Alloc(100), 1080u);
        ASSERT_EQ(f->Alloc(0), 1196u);  // a neighbour: 16 bytes at 1180
        ASSERT_TRUE(f->Delete(1080));
        EXPECT_EQ(f->Alloc(c.request), c.expected) << c.request;
        f->Close(TRUE);
    }
}

TEST_F(VBDFileTest, ReadOnlyAndClosedFilesRefuseWork)
{
    Created()->Close(TRUE);
    auto f = NewFile();
    ASSERT_NE(f->Open(TPath("c.vbd").c_str(), VBD_READONLY), 0u);
    EXPECT_EQ(f->Alloc(10), 0u);
    EXPECT_EQ(f->Errors()->LastError(), ULONG(VBDERR_WRITE_REFUSED));
    f->Close(TRUE);
    unsigned char buf[4];
    EXPECT_EQ(f->Read(buf, 4, 0), 0u);
    EXPECT_EQ(f->Errors()->LastError(), ULONG(VBDERR_NOT_READY));
    EXPECT_EQ(FileBytes(Path("c.vbd")).size(), 1064u);
}

TEST_F(VBDFileTest, WrongSignatureFailsOpen)
{
    WriteBytes(Path("x.vbd"), std::vector<unsigned char>(1064, 'x'));
    auto f = NewFile();
    EXPECT_EQ(f->Open(TPath("x.vbd").c_str(), VBD_READWRITE), 0u);
    EXPECT_EQ(f->Errors()->LastError(), ULONG(VBDERR_WRONG_TYPE));
    EXPECT_FALSE(f->Ready());
    EXPECT_EQ(f->TableIndex(), -1);
    EXPECT_EQ(os_.LiveFiles(), 0);
    EXPECT_EQ(NewFile()->Open(TPath("missing.vbd").c_str(), VBD_READWRITE), 0u);
    EXPECT_FALSE(std::filesystem::exists(Path("missing.vbd")));
}

TEST_F(VBDFileTest, ObjectsOnOnePathShareOneRecord)
{
    auto a = Created();
    auto b = NewFile();
    ASSERT_NE(b->Open(TPath("c.vbd").c_str(), VBD_READWRITE), 0u);
    EXPECT_EQ(a->TableIndex(), b->TableIndex());
    EXPECT_EQ(a->Alloc(100), 1080u);
    EXPECT_EQ(b->Alloc(100), 1196u);  // sees the first object's end
    a->Close(TRUE);
    EXPECT_EQ(b->End(), 1296u);  // the record stays with the second
    EXPECT_TRUE(b->Delete(1080));

    // Create of a path that is open shares its record as well.
    auto c = NewFile();
    ASSERT_NE(c->Create(TPath("c.vbd").c_str(), 1024), 0u);
    EXPECT_EQ(c->TableIndex(), b->TableIndex());
    EXPECT_EQ(b->End(), 1064u);
    EXPECT_EQ(b->VBDeleted(), 0u);
    b->Close(TRUE);
    c->Close(TRUE);
    EXPECT_EQ(FileBytes(Path("c.vbd")).size(), 1064u);
}

TEST_F(VBDFileTest, NinthPathIsRefused)
{
    std::vector<std::unique_ptr<VBDFile>> open;
    for (int i = 0; i < VBD_MAX_FILES; ++i) {
        open.push_back(NewFile());
        std::string name(1, char('a' + i));
        ASSERT_NE(open.back()->Create(TPath(name).c_str(), 0), 0u);
    }
    EXPECT_EQ(NewFile()->Create(TPath("ninth").c_str(), 0), 0u);
    open.clear();
    EXPECT_NE(NewFile()->Create(TPath("ninth").c_str(), 0), 0u);
}

TEST_F(VBDFileTest, FindFirstObjectSkipsReleasedBlocks)
{
    auto f = Created();
    ASSERT_EQ(f->Alloc(100), 1080u);
    ASSERT_EQ(f->Alloc(20), 1196u);
    EXPECT_EQ(f->FindFirstObject(0), 1080u);
    ASSERT_TRUE(f->Delete(1080));
    EXPECT_EQ(f->FindFirstVB(0), 1064u);
    EXPECT_EQ(f->FindFirstObject(0), 1196u);
    f->Close(TRUE);
}

TEST_F(VBDFileTest, FastReadServesReadsFromMemory)
{
    {
        auto f = Created();
        ULONG at = f->Alloc(8);
        ASSERT_EQ(f->Write("12345678", 8, at, FALSE), 8u);
        f->Close(TRUE);
    }
    auto f = NewFile();
    f->FastRead();
    ASSERT_NE(f->Open(TPath("c.vbd").c_str(), VBD_READONLY), 0u);
    WriteBytes(Path("c.vbd"), {});  // the image is what is read now
    char buf[9] = {};
    EXPECT_EQ(f->Read(buf, 8, 1080), 8u);
    EXPECT_STREQ(buf, "12345678");
    f->Close(TRUE);
    EXPECT_EQ(os_.LiveHeapBlocks(), 0);
}

// A file whose size cannot be read still has its header's fields checked
// against each other when it opens (a damaged one would have Alloc place a
// block over the header); only its end against the size goes unchecked.
TEST_F(VBDFileTest, HeaderIsCheckedWhenTheSizeCannotBeRead)
{
    {
        auto f = Created();
        ASSERT_EQ(f->Alloc(100), 1080u);
        f->Close(TRUE);
    }
    const auto base = FileBytes(Path("c.vbd"));
    ASSERT_EQ(base.size(), 1180u);
    struct Case {
        const char* what;
        ULONG at, value;  // one header word changed
        bool opens;
    } cases[] = {
        {"undamaged", 28, 1180, true},
        {"end below the header size", 28, 40, false},
        {"header size below 40", 32, 16, false},
        {"free-list head inside the header", 24, 40, false},
        {"last block past the end", 36, 1181, false},
        {"end past the file's size", 28, 4096, true},
    };
    SizeBlindOsSrv os;
    for (const Case& c : cases) {
        auto bytes = base;
        PutWord(bytes, c.at, c.value);
        WriteBytes(Path("c.vbd"), bytes);
        VBDFile f;
        f.InitPorting(&os, os.System());
        EXPECT_EQ(f.Open(TPath("c.vbd").c_str(), VBD_READWRITE) != 0, c.opens) << c.what;
        if (!c.opens) {
            EXPECT_EQ(f.Errors()->LastError(), ULONG(VBDERR_CORRUPT)) << c.what;
        }
        f.Close(FALSE);
        EXPECT_EQ(os.LiveFiles(), 0) << c.what;
        EXPECT_EQ(FileBytes(Path("c.vbd")), bytes) << c.what;
    }
}
