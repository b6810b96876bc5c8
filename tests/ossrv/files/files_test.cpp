// Raw files by path and the path helpers of the NT layer, on a temporary
// disk folder read back from the host. The root object's checked file
// handles over them run on both platforms with the contract test
// (tests/ossrv/win9x).
#include <fstream>
#include <iterator>
#include <vector>

#include "layer_fixture.h"

namespace {

// Widens each char to one code unit, which is right for the plain ASCII literals used here.
std::u16string U16(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

// Put and Get reach the disk folder through the host's own streams, so they check the layer's file
// calls independently of the layer.
class FilesTest : public LayerTest {
protected:
    void SetUp() override { Boot(); }
    void Put(const std::string& name, const std::string& content)
    {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the layer opens the file. An existing file is replaced.
        std::ofstream(disk + "/" + name, std::ios::binary) << content;
    }
    std::string Get(const std::string& name)
    {
        // A file that can't be opened reads as an empty string.
        std::ifstream in(disk + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Modes 0 and 1 need an existing file, 2 empties or creates one, and 3 keeps or creates one.
// Writing "XY" over "abcdef" tells the last two apart: mode 2 leaves "XY", mode 3 leaves "XYcdef".
TEST_F(FilesTest, OpenModesOnTheDisk)
{
    struct {
        USHORT mode;
        bool exists;
        HRESULT open;
        const char* after;  // content after writing "XY" at offset 0 (null: no write)
    } const cases[] = {
        {1, true, S_OK, nullptr},  {1, false, E_FAIL, nullptr}, {2, true, S_OK, "XY"},    {2, false, S_OK, "XY"},
        {3, true, S_OK, "XYcdef"}, {3, false, S_OK, "XY"},      {0, true, S_OK, nullptr}, {0, false, E_FAIL, nullptr},
    };
    for (const auto& c : cases) {
        // Drops the file left by the previous case, so that a case with exists false really starts
        // without one.
        std::filesystem::remove(disk + "/data.bin");
        if (c.exists) Put("data.bin", "abcdef");
        std::u16string path = u"C:\\data.bin";  // a created file keeps this case
        // Starts non-null to show that a failed open sets the handle to null.
        void* file = reinterpret_cast<void*>(1);
        ASSERT_EQ(system->OpenCreateFile(c.mode, path.data(), &file), c.open) << c.mode << " " << c.exists;
        if (c.open < 0) {
            EXPECT_EQ(file, nullptr);
            continue;
        }
        ULONG size = 99;
        EXPECT_EQ(system->GetFileSize(&size, file), S_OK);
        // The size is taken before any write: 0 for a file emptied or just created, 6 for "abcdef"
        // kept.
        EXPECT_EQ(size, c.mode == 2 || !c.exists ? 0u : 6u) << c.mode;
        ULONG done = 99;
        if (c.after != nullptr) {
            EXPECT_EQ(system->WriteFile(2, 0, reinterpret_cast<const BYTE*>("XY"), file, &done), S_OK);
            EXPECT_EQ(done, 2u);
        } else if (c.mode == 1) {
            // Asks for 8 bytes from offset 2 of a 6-byte file; the 4 that remain come back as a
            // success, and done gives the count.
            BYTE buffer[8] = {};
            EXPECT_EQ(system->ReadFile(8, 2, buffer, file, &done), S_OK);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "cdef");
        }
        // Closed before the host reads the content back.
        EXPECT_EQ(system->CloseFile(file), S_OK);
        if (c.after != nullptr) {
            EXPECT_EQ(Get("data.bin"), c.after) << c.mode << " " << c.exists;
        }
    }
}

TEST_F(FilesTest, NamesAndArguments)
{
    // \SystemRoot leads to this WINNT folder. The names opened below differ in case from those on
    // disk, so the lookup has to ignore case.
    std::filesystem::create_directory(disk + "/WINNT");
    Put("WINNT/sys.ini", "0123456789");
    Put("dos.txt", "dos");
    // A path starting with '\' is an object path; anything else goes below \DosDevices\.
    for (const char16_t* path : {u"\\SystemRoot\\SYS.INI", u"\\DosDevices\\c:\\dos.txt", u"c:\\Dos.Txt"}) {
        std::u16string name = path;
        void* file = nullptr;
        EXPECT_EQ(system->OpenCreateFile(1, name.data(), &file), S_OK);
        EXPECT_EQ(system->CloseFile(file), S_OK);
    }
    // Without the leading backslash this becomes \DosDevices\SystemRoot\sys.ini, which names no
    // device, so the open fails.
    std::u16string relative = u"SystemRoot\\sys.ini";
    void* file = nullptr;
    EXPECT_EQ(system->OpenCreateFile(1, relative.data(), &file), E_FAIL);

    std::u16string name = u"\\SystemRoot\\sys.ini";
    EXPECT_EQ(system->OpenCreateFile(1, nullptr, &file), E_INVALIDARG);
    EXPECT_EQ(system->OpenCreateFile(1, name.data(), nullptr), E_POINTER);
    // Mode 3 allows the later write and keeps the ten digits that the reads below count on.
    ASSERT_EQ(system->OpenCreateFile(3, name.data(), &file), S_OK);
    BYTE buffer[16];
    // The 7s are markers: a 0 found later must have been written by a call.
    ULONG done = 7, size = 7;
    EXPECT_EQ(system->ReadFile(4, 0, buffer, nullptr, &done), E_HANDLE);
    EXPECT_EQ(system->ReadFile(4, 0, buffer, file, nullptr), E_POINTER);
    EXPECT_EQ(system->ReadFile(4, 0, nullptr, file, &done), E_POINTER);
    EXPECT_EQ(done, 0u);
    done = 7;
    // A null buffer is accepted when the count is 0, unlike in the read of 4 bytes above.
    EXPECT_EQ(system->WriteFile(0, 0, nullptr, file, &done), S_OK) << "nothing to write";
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(system->GetFileSize(nullptr, file), E_POINTER);
    EXPECT_EQ(system->GetFileSize(&size, nullptr), E_HANDLE);
    EXPECT_EQ(system->CloseFile(nullptr), E_HANDLE);
    // Reads stop at the end; past it the kernel's end-of-file is a failure.
    EXPECT_EQ(system->ReadFile(16, 6, buffer, file, &done), S_OK);
    // The file has 10 bytes, so 4 remain from offset 6, although 16 were asked for.
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "6789");
    EXPECT_EQ(system->ReadFile(4, 100, buffer, file, &done), E_FAIL);
    EXPECT_EQ(done, 0u);
    // A write past the end extends the file.
    EXPECT_EQ(system->WriteFile(1, 11, reinterpret_cast<const BYTE*>("Z"), file, &done), S_OK);
    EXPECT_EQ(system->GetFileSize(&size, file), S_OK);
    // One byte at offset 11 makes 12: the old 10, the skipped byte at offset 10, and the "Z".
    EXPECT_EQ(size, 12u);
    // Above PASSIVE_LEVEL nothing touches the file.
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [&] { return system->ReadFile(4, 0, buffer, file, &done); }), TV_E_WRONG_IRQL);
    EXPECT_EQ(AtLevel(APC_LEVEL, [&] { return system->GetFileSize(&size, file); }), TV_E_WRONG_IRQL);
    EXPECT_EQ(AtLevel(APC_LEVEL, [&] { return system->CloseFile(file); }), TV_E_WRONG_IRQL);
    // This refused open gets the address of the live handle and must leave it alone, or the close
    // below would fail. An open that fails at PASSIVE_LEVEL clears it instead.
    EXPECT_EQ(AtLevel(APC_LEVEL, [&] { return system->OpenCreateFile(1, name.data(), &file); }), TV_E_WRONG_IRQL);
    // Succeeds only because the close refused at APC_LEVEL left the file open.
    EXPECT_EQ(system->CloseFile(file), S_OK);
}

TEST_F(FilesTest, SystemStylePathNames)
{
    struct {
        const char* in;
        const char* out;
    } const cases[] = {
        {"file:///c|/dir/a.txt", "C:\\DIR\\A.TXT"},
        {"FILE:///c:/x", "C:\\X"},
        {"File:///d|", "D:"},
        {"file:///dir/x", "\\DIR\\X"},
        {"file:///", "\\"},
        {"file:///c", "\\C"},
        {"c:/not/a/url", "C:/NOT/A/URL"},
        {"\\SystemRoot\\x.y", "\\SYSTEMROOT\\X.Y"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::u16string path = U16(c.in);
        ULONG length = 77;
        EXPECT_EQ(system->GetSystemStylePathName(path.data(), &length), path.data());
        // Read through c_str() up to the new terminator, because the string object still has the
        // length it had before the text shrank.
        EXPECT_EQ(std::u16string(path.c_str()), U16(c.out)) << c.in;
        EXPECT_EQ(length, 77u) << "the length is not written";
    }
    std::u16string path = u"a";
    ULONG length = 0;
    EXPECT_EQ(system->GetSystemStylePathName(nullptr, &length), nullptr);
    EXPECT_EQ(system->GetSystemStylePathName(path.data(), nullptr), nullptr);
    EXPECT_EQ(AtLevel(APC_LEVEL, [&] { return system->GetSystemStylePathName(path.data(), &length); }), nullptr);
    // None of the refused calls changed the text.
    EXPECT_EQ(path, u"a");
}

TEST_F(FilesTest, PathQueries)
{
    struct {
        const char* path;
        BOOL full;
    } const cases[] = {
        {"C:\\x", TRUE},        {"c:", TRUE},       {"\\SystemRoot\\x", TRUE},
        {"file:///c|/x", TRUE}, {"FiLe:///", TRUE}, {"file://", FALSE},
        {"name.txt", FALSE},    {"c", FALSE},       {"", FALSE},
    };
    for (const auto& c : cases) {
        std::u16string path = U16(c.path);
        EXPECT_EQ(system->IsFullPath(path.data()), c.full) << c.path;
        // The length is in characters and leaves out the terminator.
        EXPECT_EQ(system->GetPathLength(path.data()), path.size());
    }
    EXPECT_EQ(system->IsFullPath(nullptr), BOOL(E_POINTER));

    // The first two differ only in case; the third lacks the final letter, so a matching beginning
    // isn't enough.
    std::u16string a = u"C:\\Dir\\File.Txt", b = u"c:\\DIR\\file.txt", c = u"c:\\dir\\file.tx";
    EXPECT_TRUE(system->ArePathsIdentical(a.data(), b.data()));
    EXPECT_FALSE(system->ArePathsIdentical(a.data(), c.data()));
    // The same pair compared equal above, so FALSE may also mean that the level was too high.
    // GetPathLength and IsFullPath likewise answer 0 and FALSE at DISPATCH_LEVEL, while the
    // delimiter is still given.
    EXPECT_FALSE(AtLevel(APC_LEVEL, [&] { return system->ArePathsIdentical(a.data(), b.data()); }));
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [&] { return system->GetPathLength(a.data()); }), 0u);
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [&] { return system->IsFullPath(a.data()); }), FALSE);
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [&] { return system->GetPathDelimiter(); }), u'\\');
    EXPECT_FALSE(system->IsFileSystemCaseSensitive());
    EXPECT_TRUE(system->IsFileSystemWideChar());
}

// The size goes in as the buffer's capacity and comes out as the size needed, on failure too.
// Several calls below pass on the size left by the failure before them, so their order matters.
TEST_F(FilesTest, ConversionSizeRules)
{
    // To wide text: the size is in bytes with the terminator.
    WCHAR wide[32];
    // "abcde" and its terminator are 6 characters, or 12 bytes. The next try, at 11, is one byte
    // short, and its failure leaves the 12 that the third call succeeds with.
    ULONG size = 4;
    EXPECT_EQ(system->ASCIIPathToWideChar(wide, "abcde", &size, FALSE), E_FAIL);
    EXPECT_EQ(size, 12u);
    size = 11;
    EXPECT_EQ(system->ASCIIPathToTVPATH(wide, "abcde", &size, FALSE), E_FAIL);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(system->ASCIIPathToWideChar(wide, "abcde", &size, FALSE), S_OK);
    EXPECT_EQ(std::u16string(wide), u"abcde");
    size = sizeof(wide);
    EXPECT_EQ(system->ASCIIPathToTVPATH(wide, "file:///c|/a/b", &size, TRUE), S_OK);
    EXPECT_EQ(std::u16string(wide), u"C:\\A\\B");
    // The 14 characters of the URL and the terminator make 30 bytes, though the result "C:\A\B"
    // needs only 14.
    EXPECT_EQ(size, 30u) << "the size of the text before it was put into system style";

    // Wide to wide.
    size = 9;
    EXPECT_EQ(system->WideCharPathToTVPATH(wide, u"abcd", &size, FALSE), E_FAIL);
    EXPECT_EQ(size, 10u);
    // Ten characters and the terminator take 22 bytes, and size still holds 10 from the call
    // above.
    EXPECT_EQ(system->WideCharPathToTVPATH(wide, u"file:///x|", &size, FALSE), E_FAIL);
    EXPECT_EQ(size, 22u);
    EXPECT_EQ(system->WideCharPathToTVPATH(wide, u"file:///x|", &size, TRUE), S_OK);
    EXPECT_EQ(std::u16string(wide), u"X:");

    // To 8-bit text: the size is the characters and the terminator; the
    // caller's source stays as it is.
    char narrow[32];
    std::u16string source = u"file:///c|/Dir";
    // One short of the 14 characters and the terminator.
    size = 14;
    EXPECT_EQ(system->WideCharPathtoASCII(narrow, source.data(), &size, FALSE), E_FAIL);
    EXPECT_EQ(size, 15u);
    // "C:\DIR" needs 7 with its terminator. Here the size is measured after the conversion to
    // system style, while the wide conversions measure the text before it.
    size = 6;
    EXPECT_EQ(system->WideCharPathtoASCII(narrow, source.data(), &size, TRUE), E_FAIL);
    EXPECT_EQ(size, 7u) << "the size of the path in system style";
    size = sizeof(narrow);
    EXPECT_EQ(system->WideCharPathtoASCII(narrow, source.data(), &size, TRUE), S_OK);
    EXPECT_STREQ(narrow, "C:\\DIR");
    EXPECT_EQ(size, 7u);
    // The conversion to system style must work on a copy, since GetSystemStylePathName would
    // overwrite the source.
    EXPECT_EQ(source, u"file:///c|/Dir");
    size = sizeof(narrow);
    EXPECT_EQ(system->WideCharPathtoASCII(narrow, source.data(), &size, FALSE), S_OK);
    EXPECT_STREQ(narrow, "file:///c|/Dir");

    // Null arguments are refused the same way with and without the conversion to system style.
    for (BOOL n : {FALSE, TRUE}) {
        EXPECT_EQ(system->ASCIIPathToWideChar(nullptr, "a", &size, n), E_POINTER);
        EXPECT_EQ(system->ASCIIPathToTVPATH(wide, nullptr, &size, n), E_POINTER);
        EXPECT_EQ(system->WideCharPathToTVPATH(wide, u"a", nullptr, n), E_POINTER);
        EXPECT_EQ(system->WideCharPathtoASCII(narrow, nullptr, &size, n), E_POINTER);
    }
    EXPECT_EQ(AtLevel(APC_LEVEL, [&] { return system->ASCIIPathToWideChar(wide, "a", &size, FALSE); }),
              TV_E_WRONG_IRQL);
}

// With no value in the registry the answer is "\SystemRoot\system32": 20 characters and a
// terminator, 42 bytes. The capacity is in bytes, so 40 fails and 42 just fits.
TEST_F(FilesTest, DriverDataDirectoryDefault)
{
    WCHAR buffer[64];
    // The pattern shows which elements a call wrote: none after the failure, and the first 21
    // after the success.
    std::fill(std::begin(buffer), std::end(buffer), WCHAR(0x5A5A));
    EXPECT_LT(system->GetDriverDataDirectory(buffer, 40), 0) << "the value is absent and 40 bytes are too few";
    EXPECT_EQ(buffer[0], 0x5A5A);
    EXPECT_EQ(system->GetDriverDataDirectory(buffer, 42), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\SystemRoot\\system32");
    EXPECT_EQ(buffer[21], 0x5A5A) << "only the capacity given is cleared";
    EXPECT_EQ(system->GetDriverPreferenceDirectory(buffer, sizeof(buffer)), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\SystemRoot\\system32");
}

// Separate from FilesTest, whose SetUp boots with no registry text; here the test boots the layer
// itself with a service key.
class DataDirectoryTest : public LayerTest {};

TEST_F(DataDirectoryTest, FromTheServiceKey)
{
    // The backslashes in the value are escaped twice, for C++ and for the registry text, so four
    // in the source stand for one in the path.
    Boot(
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
        "\"DriverDataDirectory\"=\"\\\\SystemRoot\\\\TvDataDirectory\"\n");
    WCHAR buffer[32];
    EXPECT_EQ(system->GetDriverDataDirectory(buffer, sizeof(buffer)), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\SystemRoot\\TvDataDirectory");
    // The preference directory comes from the same value; the key has no separate one for it.
    EXPECT_EQ(system->GetDriverPreferenceDirectory(buffer, sizeof(buffer)), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\SystemRoot\\TvDataDirectory");
    // A value longer than the buffer: the fallback, since 42 bytes fit.
    WCHAR small[22];
    // The registry path needs 28 characters, or 56 bytes, and this buffer has 44.
    EXPECT_EQ(system->GetDriverDataDirectory(small, sizeof(small)), S_OK);
    EXPECT_EQ(std::u16string(small), u"\\SystemRoot\\system32");
}

}  // namespace
