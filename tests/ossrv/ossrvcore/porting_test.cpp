/*
 * Checks Porting's file calls and text conversion, and the error codes kept by EHandler. SetUp
 * binds Porting to the fixture's platform double and writes a 1000-byte file, which the file tests
 * open through Porting. Results are then compared with the bytes on disk and with the double's own
 * file position and open-file count.
 */
#include "porting.h"
#include "storage_fixture.h"

class PortingTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        porting_.Init(&os_, os_.System());
        WriteBytes(Path("f"), std::vector<unsigned char>(1000, 0x5A));
    }
    HANDLE Open(DWORD access) { return porting_.CreateFile(TPath("f").c_str(), access, 0, nullptr, 0, 0, nullptr); }
    Porting porting_;
};

TEST_F(PortingTest, AccessValuesPickTheOpenMode)
{
    struct Case {
        DWORD access;
        bool opens;
        bool keepsContent;
    } cases[] = {
        {TV_GENERIC_READ, true, true},   {TV_GENERIC_READ | TV_GENERIC_WRITE, true, true},
        {TV_GENERIC_WRITE, true, false},  // create or truncate
        {0x20000000, false, true},       {0, false, true},
    };
    for (const Case& c : cases) {
        // Rewritten for each case, because the write-only open empties the file and the cases
        // after it expect 1000 bytes.
        WriteBytes(Path("f"), std::vector<unsigned char>(1000, 0x5A));
        HANDLE h = Open(c.access);
        EXPECT_EQ(h != TV_INVALID_HANDLE, c.opens) << std::hex << c.access;
        if (h != TV_INVALID_HANDLE) {
            EXPECT_TRUE(porting_.CloseFileHandle(h));
        }
        EXPECT_EQ(FileBytes(Path("f")).size(), c.keepsContent ? 1000u : 0u) << std::hex << c.access;
    }
    EXPECT_EQ(os_.LiveFiles(), 0);
}

TEST_F(PortingTest, ShortReadReportsBytesAndFails)
{
    HANDLE h = Open(TV_GENERIC_READ);
    ASSERT_NE(h, TV_INVALID_HANDLE);
    EXPECT_EQ(porting_.SetFilePointer(h, 960, nullptr, 0), DWORD(TRUE));  // TRUE, not a position
    unsigned char buf[100];
    DWORD done = 0;
    // From 960 only 40 of the 1000 bytes remain, so the read delivers those 40 and still returns
    // FALSE. Callers must look at the count to tell a short read from an empty one.
    EXPECT_FALSE(porting_.ReadFile(h, buf, 100, &done, nullptr));
    EXPECT_EQ(done, 40u);
    EXPECT_EQ(porting_.GetFileSize(h, nullptr), 1000u);
    EXPECT_EQ(os_.TellFile(h), 1000);
    EXPECT_EQ(porting_.SetFilePointer(h, 16, nullptr, 0), DWORD(TRUE));
    EXPECT_TRUE(porting_.ReadFile(h, buf, 16, &done, nullptr));
    EXPECT_EQ(done, 16u);
    porting_.CloseFileHandle(h);
}

TEST_F(PortingTest, ErrorHandlerKeepsTheLastCode)
{
    EHandler e;
    EXPECT_EQ(e.LastError(), 0u);
    e.SignalException(34, 32, 1);
    EXPECT_EQ(e.LastError(), 34u);
    EXPECT_STREQ(VbdErrorText(0), "No exception reported");
    EXPECT_STREQ(VbdErrorText(12), "Wrong file type");
    EXPECT_STREQ(VbdErrorText(17), "Dangling 'reference counted pointer'");
    EXPECT_STREQ(VbdErrorText(34), "Access Violation");
}

TEST_F(PortingTest, TextRoundTripsThroughEightBits)
{
    TvString in = T("Key\xE9 name");
    char narrow[32];
    // The result counts the terminator: 9 characters plus 1 is 10. That is why the last call,
    // offered only 5 bytes, returns 0.
    EXPECT_EQ(porting_.ToANSIFormat(narrow, in.c_str(), sizeof(narrow), 0), 10u);
    EXPECT_STREQ(narrow, "Key\xE9 name");
    TVCHAR back[32];
    EXPECT_NE(porting_.ToUnicodeFormat(back, narrow, sizeof(back), 0), 0u);
    EXPECT_EQ(TvString(back), in);
    EXPECT_EQ(porting_.ToANSIFormat(narrow, in.c_str(), 5, 0), 0u);  // does not fit
}
