// Files on the machine's disk: dispositions, names, sharing, delete on
// close and transfers, checked against the host folder underneath.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "files.h"
#include "ntregistry.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary so the bytes compare unchanged. A file that cannot be opened gives an empty
// string rather than an error, so a test that cares whether the file exists has to ask fs::exists
// as well.
std::string ReadHost(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opening the stream truncates what was there, and the temporary closes at the end of the
// statement, so the text is on the host disk before the next line runs.
void WriteHost(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Gives each test its own host folder as the machine's disk. The drive C: names the folder itself
// and \SystemRoot names the WINNT folder in it, so one host file can be reached by several NT
// paths.
class Disk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tvdiskXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "WINNT" / "System32");
        WriteHost(root_ / "WINNT" / "System32" / "Config.TXT", "hello");
        // The tree is built before the root is set, because a root folder that does not exist is
        // refused.
        ASSERT_EQ(TvFileSetDiskRoot(root_.c_str()), STATUS_SUCCESS);
        // The count is a baseline taken per test. TearDown compares against it instead of zero, so
        // handles open before the test do not matter.
        handles_ = TvHandleCount();
    }
    void TearDown() override
    {
        // A test that ends with a handle still open fails here, which is why the tests close even
        // the handles they only opened to check a status.
        EXPECT_EQ(TvHandleCount(), handles_) << "handles leaked";
        TvFileSetDiskRoot("");
        fs::remove_all(root_);
    }

    // Opens a path through ZwCreateFile and reports the handle, the status and, on request, the
    // Information value. The handle is set to null first, so callers can take a non-null handle as
    // the sign that there is something to close.
    NTSTATUS Open(const char16_t* path, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options, HANDLE* h,
                  ULONG_PTR* information = nullptr)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        // A marker no successful open reports. When a caller still sees 0xBAD afterwards, the call
        // failed without writing the status block.
        iosb.Information = 0xBAD;
        *h = nullptr;
        // The synchronous option is added for each open so that the file object keeps a current
        // position. The reads that pass no byte offset depend on it.
        NTSTATUS status = ZwCreateFile(h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                       options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (information != nullptr) {
            *information = iosb.Information;
        }
        return status;
    }

    fs::path root_;
    ULONG handles_ = 0;
};

const char16_t kConfig[] = u"\\SystemRoot\\System32\\Config.TXT";
const char16_t kMissing[] = u"\\SystemRoot\\System32\\new.dat";

TEST_F(Disk, DispositionsOnExistingAndMissingFiles)
{
    // One row per disposition and starting state. A row with 0xBAD expects a failed open to leave
    // the status block alone, and a null content expects no host file afterwards. Disposition 6
    // lies just past FILE_OVERWRITE_IF, the highest valid value, and must not touch the existing
    // file.
    struct Case {
        ULONG disposition;
        bool exists;
        NTSTATUS status;
        ULONG_PTR information;
        const char* content;  // host content after the open, or null when absent
    } cases[] = {
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "hello"},
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0xBAD, nullptr},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0xBAD, "hello"},
        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "hello"},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0xBAD, nullptr},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {6, true, STATUS_INVALID_PARAMETER, 0xBAD, "hello"},
    };
    fs::path host = root_ / "WINNT" / "System32" / "Config.TXT";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        // Earlier rows create, truncate or leave the file, so its state is set again for each row.
        // Removing a file that is already absent is no error.
        if (c.exists) {
            WriteHost(host, "hello");
        } else {
            fs::remove(host);
        }
        HANDLE h;
        ULONG_PTR information;
        EXPECT_EQ(Open(kConfig, GENERIC_READ | GENERIC_WRITE, 0, c.disposition, 0, &h, &information), c.status);
        EXPECT_EQ(information, c.information);
        if (h != nullptr) {
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        }
        ASSERT_EQ(fs::exists(host), c.content != nullptr);
        if (c.content != nullptr) {
            EXPECT_EQ(ReadHost(host), c.content);
        }
    }
}

TEST_F(Disk, NamesMatchWithoutRegardToCase)
{
    for (const char16_t* path :
         {u"\\SystemRoot\\SYSTEM32\\config.txt", u"\\systemroot\\system32\\CONFIG.TXT",
          u"\\DosDevices\\c:\\winnt\\System32\\Config.txt", u"\\??\\C:\\WINNT\\system32\\config.TXT"}) {
        HANDLE h;
        EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, 0, &h), STATUS_SUCCESS);
        ZwClose(h);
    }
    HANDLE h;
    ASSERT_EQ(Open(u"\\SystemRoot\\SYSTEM32\\NewFile.Bin", GENERIC_WRITE, 0, FILE_CREATE, 0, &h), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_TRUE(fs::exists(root_ / "WINNT" / "System32" / "NewFile.Bin")) << "a new name keeps its case";
    std::string host;
    ASSERT_EQ(TvFileHostPath(u"\\systemroot\\system32\\newfile.bin", &host), STATUS_SUCCESS);
    // The expected path is built from the canonical root because the returned host path has its
    // links resolved, and the temporary folder may itself be reached through a link.
    EXPECT_EQ(fs::path(host), fs::canonical(root_) / "WINNT" / "System32" / "NewFile.Bin");
}

TEST_F(Disk, PathsThatLeaveTheDiskAreRefused)
{
    char pattern[] = "/tmp/tvoutsideXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path outside = pattern;
    // Two links set up the contrast: this one leads out of the disk and must be refused, the next
    // one stays inside it and must work.
    fs::create_directory_symlink(outside, root_ / "WINNT" / "outside");
    fs::create_directory_symlink(root_ / "WINNT" / "System32", root_ / "inside");
    // Bad components, such as dots, an empty name, a colon or a forward slash, make the name
    // invalid. A link out of the disk is an access error. Unknown drives and devices are paths not
    // found, and so is \SystemRootX, which shows that the prefix must end at a whole component. A
    // file used as a folder also counts as a missing path.
    struct Case {
        const char16_t* path;
        NTSTATUS status;
    } cases[] = {
        {u"\\SystemRoot\\..\\secret", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System32\\..\\..\\..\\etc\\passwd", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\.\\WINNT", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\WINNT\\\\System32", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\WINNT\\a:b", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\WINNT\\a/b", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\outside\\x", STATUS_ACCESS_DENIED},
        {u"\\SystemRoot\\outside", STATUS_ACCESS_DENIED},
        {u"\\??\\D:\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\Harddisk0\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRootX\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"relative.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRoot\\nodir\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\System32\\Config.TXT\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\C:\\inside\\Config.TXT", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        HANDLE h;
        // FILE_OPEN_IF creates what is missing, so a path wrongly let through the link would leave
        // a file behind for the emptiness check below to find.
        EXPECT_EQ(Open(c.path, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN_IF, 0, &h), c.status)
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
        if (h != nullptr) {
            ZwClose(h);
        }
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing was created outside";
    // This folder lies beside the disk root, so TearDown would not remove it. Removing the root
    // deletes only the link to it.
    fs::remove_all(outside);
}

TEST_F(Disk, SharingFollowsTheOpensAlreadyThere)
{
    const ULONG R = FILE_READ_DATA, W = FILE_WRITE_DATA, D = DELETE, A = FILE_READ_ATTRIBUTES;
    const ULONG SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    // Two opens fit together only if each one's access is covered by the other's share mode. In
    // the row with R, SR | SD and then D, SR, the second wants delete, which the first shares, and
    // the first holds read, which the second shares, so it succeeds.
    struct Case {
        ACCESS_MASK firstAccess;
        ULONG firstShare;
        ACCESS_MASK secondAccess;
        ULONG secondShare;
        NTSTATUS status;
    } cases[] = {
        {R, SR, R, SR, STATUS_SUCCESS},
        {R, SR, W, SR | SW, STATUS_SHARING_VIOLATION},  // the first does not share writing
        {W, SR | SW, R, SR, STATUS_SHARING_VIOLATION},  // the second does not share the writer
        {R | W, SR | SW, R | W, SR | SW, STATUS_SUCCESS},
        {R, 0, R, SR, STATUS_SHARING_VIOLATION},
        {A, 0, R | W, 0, STATUS_SUCCESS},  // attribute access takes no part
        {R, SR, D, SR | SW | SD, STATUS_SHARING_VIOLATION},
        {R, SR | SD, D, SR, STATUS_SUCCESS},
        {D, SR | SW, R, SR | SW, STATUS_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                        << c.secondAccess << "/" << c.secondShare);
        HANDLE first, second;
        ASSERT_EQ(Open(kConfig, c.firstAccess, c.firstShare, FILE_OPEN, 0, &first), STATUS_SUCCESS);
        EXPECT_EQ(Open(kConfig, c.secondAccess, c.secondShare, FILE_OPEN, 0, &second), c.status);
        if (second != nullptr) {
            ZwClose(second);
        }
        ZwClose(first);
        // The second open is repeated alone. It must now succeed even where it was refused before,
        // which proves that the conflict came from the first handle and went away with it.
        ASSERT_EQ(Open(kConfig, c.secondAccess, c.secondShare, FILE_OPEN, 0, &second), STATUS_SUCCESS)
            << "the first close ends its sharing";
        ZwClose(second);
    }
    HANDLE h;
    ASSERT_EQ(Open(kConfig, R, 0, FILE_OPEN, 0, &h), STATUS_SUCCESS);
    HANDLE other;
    // The sharing check has to come before the truncation that FILE_OVERWRITE performs, otherwise
    // a refused open would already have destroyed the content.
    EXPECT_EQ(Open(kConfig, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OVERWRITE, 0, &other),
              STATUS_SHARING_VIOLATION);
    EXPECT_EQ(ReadHost(root_ / "WINNT" / "System32" / "Config.TXT"), "hello")
        << "a refused overwrite truncates nothing";
    ZwClose(h);
}

TEST_F(Disk, DeleteOnCloseWaitsForTheLastHandle)
{
    fs::path host = root_ / "WINNT" / "System32" / "Config.TXT";
    HANDLE h;
    EXPECT_EQ(Open(kConfig, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_DELETE_ON_CLOSE, &h),
              STATUS_INVALID_PARAMETER)
        << "delete on close needs delete access";
    HANDLE deleter, reader;
    const ULONG all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ASSERT_EQ(Open(kConfig, GENERIC_READ | DELETE, all, FILE_OPEN, FILE_DELETE_ON_CLOSE, &deleter), STATUS_SUCCESS);
    // The reader must share delete, because the first handle holds DELETE access. Without that
    // share this open would be a sharing violation.
    ASSERT_EQ(Open(kConfig, GENERIC_READ, all, FILE_OPEN, 0, &reader), STATUS_SUCCESS);
    ZwClose(deleter);
    EXPECT_TRUE(fs::exists(host));
    // Closing the deleter marks the file for deletion, but the reader keeps it on the host. New
    // opens are turned away in the meantime, while the handle already open can still be queried.
    EXPECT_EQ(Open(kConfig, GENERIC_READ, all, FILE_OPEN, 0, &h), STATUS_DELETE_PENDING);
    IO_STATUS_BLOCK iosb;
    FILE_STANDARD_INFORMATION standard;
    ASSERT_EQ(ZwQueryInformationFile(reader, &iosb, &standard, sizeof(standard), FileStandardInformation),
              STATUS_SUCCESS);
    EXPECT_TRUE(standard.DeletePending);
    ZwClose(reader);
    EXPECT_FALSE(fs::exists(host));
}

TEST_F(Disk, DirectoriesAndFilesAreKeptApart)
{
    HANDLE h;
    EXPECT_EQ(Open(kConfig, GENERIC_READ, 0, FILE_OPEN, FILE_DIRECTORY_FILE, &h), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(Open(u"\\SystemRoot\\System32", GENERIC_READ, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h),
              STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(
        Open(u"\\SystemRoot\\Media", GENERIC_READ, 0, FILE_OPEN_IF, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, &h),
        STATUS_INVALID_PARAMETER);
    ULONG_PTR information;
    // FILE_CREATE succeeds only on a new name, so this also shows that the contradictory request
    // above created nothing.
    ASSERT_EQ(Open(u"\\SystemRoot\\Media", GENERIC_READ, 0, FILE_CREATE, FILE_DIRECTORY_FILE, &h, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, ULONG_PTR(FILE_CREATED));
    EXPECT_TRUE(fs::is_directory(root_ / "WINNT" / "Media"));
    char buffer[4];
    IO_STATUS_BLOCK iosb;
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), nullptr, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    ZwClose(h);
}

TEST_F(Disk, TransfersPositionsAndEndOfFile)
{
    HANDLE h;
    ASSERT_EQ(Open(kMissing, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, 0, &h), STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER at{};
    char text[] = "abcdefgh";
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, text, 6, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 6u);
    LARGE_INTEGER end;
    // A high part of -1 with this low part is the special offset that means append. The two bytes
    // land at offset 6, after the six written at offset 0.
    end.HighPart = -1;
    end.LowPart = FILE_WRITE_TO_END_OF_FILE;
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, text + 6, 2, &end, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ReadHost(root_ / "WINNT" / "System32" / "new.dat"), "abcdefgh");

    FILE_POSITION_INFORMATION position{};
    position.CurrentByteOffset.QuadPart = 2;
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &position, sizeof(position), FilePositionInformation), STATUS_SUCCESS);
    char buffer[16] = {};
    // Each read starts where the last one stopped: from 2 to 5, then to 8 with only three of the
    // ten bytes available. At the end a one-byte read fails, but a zero-length read succeeds.
    struct Step {
        ULONG length;
        NTSTATUS status;
        ULONG_PTR got;
        const char* data;
    } steps[] = {
        {3, STATUS_SUCCESS, 3, "cde"},   // from the position set above
        {10, STATUS_SUCCESS, 3, "fgh"},  // runs into the end
        {1, STATUS_END_OF_FILE, 0, ""},
        {0, STATUS_SUCCESS, 0, ""},
    };
    for (const Step& s : steps) {
        // Clearing the buffer keeps it terminated after the bytes read, since the longest request
        // is 10 of 16, and removes what the previous step left.
        std::fill(buffer, buffer + sizeof(buffer), 0);
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, s.length, nullptr, nullptr), s.status);
        EXPECT_EQ(iosb.Information, s.got);
        EXPECT_EQ(std::string(buffer), s.data);
    }
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &position, sizeof(position), FilePositionInformation), STATUS_SUCCESS);
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 8);

    FILE_END_OF_FILE_INFORMATION eof{};
    eof.EndOfFile.QuadPart = 4;
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof(eof), FileEndOfFileInformation), STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION standard;
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &standard, sizeof(standard) - 1, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &standard, sizeof(standard), FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 4);
    // The four bytes left after the cut are reported as one whole 4096-byte unit.
    EXPECT_EQ(standard.AllocationSize.QuadPart, 4096);
    EXPECT_FALSE(standard.Directory);
    EXPECT_EQ(iosb.Information, sizeof(standard));
    FILE_BASIC_INFORMATION basic;
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
    EXPECT_EQ(basic.FileAttributes, ULONG(FILE_ATTRIBUTE_NORMAL));
    // NT time counts units of 100 nanoseconds from 1601, so this bound is about 396 years later. A
    // time left in Unix seconds would fall far below it.
    EXPECT_GT(basic.LastWriteTime.QuadPart, 125000000000000000LL) << "NT time, after 1997";
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    // Access the handle was not opened for, and a closed handle.
    ASSERT_EQ(Open(kMissing, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, 0, &h), STATUS_SUCCESS);
    EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, text, 1, &at, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof(eof), FileEndOfFileInformation), STATUS_ACCESS_DENIED);
    ULONG result;
    EXPECT_EQ(ZwQueryKey(h, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_INVALID_HANDLE)
        << "a file handle is no key handle";
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 1, &at, nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(Disk, NoDiskNoFiles)
{
    TvFileSetDiskRoot("");
    HANDLE h;
    EXPECT_EQ(Open(kConfig, GENERIC_READ, 0, FILE_OPEN, 0, &h), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(TvFileSetDiskRoot((root_ / "absent").c_str()), STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
