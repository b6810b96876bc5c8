// The machine's disk through nested V86 INT 21h and IFSMgr's ring-0 file
// I/O: names without regard to case, "." and "..", the root as a wall,
// handles checked, guest buffers checked.
#include "vmmfile.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Builds a small disk in a temporary directory for each test and reaches it through DOS interrupts
// and through ring-0 register calls. For DOS, Guest places a string in V86 memory, Seg and Off
// split its address for the registers, and Int21 runs the call inside a nest and hands the results
// back. The ring-0 test passes host pointers instead. Every test has to leave no file open, which
// TearDown checks before it detaches and deletes the disk.
class DiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tv9xResetVM();
        char tmpl[] = "/tmp/tv9xdiskXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The link named out leads off the disk, giving the open tests a path that must be refused
        // although its target exists.
        ASSERT_EQ(system(("mkdir -p " + root + "/disk/Windows/System && ln -s /etc " + root + "/disk/out").c_str()), 0);
        // Each byte is the digit of its own offset, so data read back shows where the read began.
        // The temporary stream closes at the end of the statement, which puts the bytes on disk
        // before any test opens the file.
        std::ofstream(root + "/disk/Windows/System/Data.Bin") << "0123456789";
        // Lies just above the disk's root, where a ".." that climbed past the root would find it.
        std::ofstream(root + "/secret") << "x";
        ASSERT_TRUE(Tv9xSetDiskRoot((root + "/disk").c_str()));
    }
    void TearDown() override
    {
        EXPECT_EQ(Tv9xOpenFiles(), 0u);
        Tv9xSetDiskRoot(nullptr);
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }

    // Writes text into the global V86 area at offset and returns its linear address.
    DWORD Guest(DWORD offset, const char* text)
    {
        const DWORD linear = TV9X_V86_AREA_BASE + offset;
        std::memcpy(Tv9xGuestPointer(Get_Sys_VM_Handle(), linear, std::strlen(text) + 1), text, std::strlen(text) + 1);
        return linear;
    }
    // Runs INT 21h nested with the given registers; returns the carry.
    bool Int21(CLIENT_STRUCT* in)
    {
        CLIENT_STRUCT* c = Tv9xClientRegs(Get_Sys_VM_Handle());
        const CLIENT_STRUCT saved = *c;
        // The nest has to be open before the registers are loaded, and the results copied out
        // before it ends, because ending it restores the client's own registers.
        Begin_Nest_V86_Exec();
        *c = *in;
        Exec_Int(0x21);
        *in = *c;
        End_Nest_Exec();
        EXPECT_EQ(std::memcmp(c, &saved, sizeof saved), 0) << "the client registers come back";
        return (in->Client_EFlags & CF_MASK) != 0;
    }
    // Linear 12345h becomes 1234:0005. The cast keeps 16 bits, so this holds for addresses below 1
    // MB.
    static WORD Seg(DWORD linear) { return static_cast<WORD>(linear >> 4); }
    static WORD Off(DWORD linear) { return static_cast<WORD>(linear & 15); }

    std::string root;
};

TEST_F(DiskTest, DosOpenSeekReadClose)
{
    // No directory x exists on the disk, so "x/.." has to cancel out by name, without a lookup.
    const DWORD path = Guest(0, "c:/WINDOWS/system/./x/../data.bin");
    CLIENT_STRUCT r{};
    r.Client_EAX = 0x3D00;
    r.Client_DS = Seg(path);
    r.Client_EDX = Off(path);
    ASSERT_FALSE(Int21(&r));
    const WORD handle = static_cast<WORD>(r.Client_EAX);

    r = CLIENT_STRUCT{};
    r.Client_EAX = 0x4202;  // to the end: the size
    r.Client_EBX = handle;
    ASSERT_FALSE(Int21(&r));
    EXPECT_EQ(r.Client_EAX & 0xFFFF, 10u);
    EXPECT_EQ(r.Client_EDX & 0xFFFF, 0u);
    // The handle is still in EBX from the previous call; just the function and the offset in CX:DX
    // change.
    r.Client_EAX = 0x4200;
    r.Client_ECX = 0;
    r.Client_EDX = 3;
    ASSERT_FALSE(Int21(&r));

    // Far enough into the area to stay clear of the path stored at offset 0.
    const DWORD buffer = TV9X_V86_AREA_BASE + 0x400;
    r = CLIENT_STRUCT{};
    r.Client_EAX = 0x3F00;
    r.Client_EBX = handle;
    r.Client_ECX = 100;
    r.Client_DS = Seg(buffer);
    r.Client_EDX = Off(buffer);
    ASSERT_FALSE(Int21(&r));
    // Of the 100 bytes asked for, 10 - 3 = 7 remain; a short read is no error.
    EXPECT_EQ(r.Client_EAX & 0xFFFF, 7u);
    EXPECT_EQ(std::memcmp(Tv9xGuestPointer(Get_Sys_VM_Handle(), buffer, 7), "3456789", 7), 0);

    r.Client_EAX = 0x4000;  // written to a file opened for reading
    r.Client_ECX = 1;
    EXPECT_TRUE(Int21(&r));
    EXPECT_EQ(r.Client_EAX & 0xFFFF, static_cast<DWORD>(DOS_ERROR_ACCESS_DENIED));
    r.Client_EAX = 0x3F00;  // a buffer past the end of guest memory
    r.Client_ECX = 0x100;
    // FFFF:FFF0 is linear 10FFE0h, and 100h bytes from there run to 1100DFh, beyond 10FFEFh, the
    // highest address a real-mode pointer can form.
    r.Client_DS = 0xFFFF;
    r.Client_EDX = 0xFFF0;
    EXPECT_TRUE(Int21(&r));

    r = CLIENT_STRUCT{};
    r.Client_EAX = 0x3E00;
    r.Client_EBX = handle;
    EXPECT_FALSE(Int21(&r));
    EXPECT_TRUE(Int21(&r)) << "closed twice";
    EXPECT_EQ(r.Client_EAX & 0xFFFF, static_cast<DWORD>(DOS_ERROR_INVALID_HANDLE));
}

TEST_F(DiskTest, DosFilesCloseWithTheirVM)
{
    const VMHANDLE dos = Tv9xCreateVM();
    ASSERT_TRUE(Tv9xSetCurrentVM(dos));
    const DWORD path = Guest(0, "C:\\WINDOWS\\SYSTEM\\DATA.BIN");
    // Int21 works on the system VM's registers, so this test runs the nest by hand on those of the
    // new VM.
    CLIENT_STRUCT* c = Tv9xClientRegs(dos);
    Begin_Nest_V86_Exec();
    c->Client_EAX = 0x3D00;
    c->Client_DS = Seg(path);
    c->Client_EDX = Off(path);
    Exec_Int(0x21);
    // Read before the nest ends, while the registers still hold the call's result.
    EXPECT_FALSE(c->Client_EFlags & CF_MASK);
    End_Nest_Exec();
    EXPECT_EQ(Tv9xOpenFiles(), 1u);
    // The file is deliberately left open: destroying the VM that opened it must close it.
    ASSERT_TRUE(Tv9xDestroyVM(dos));
    EXPECT_EQ(Tv9xOpenFiles(), 0u);
}

TEST_F(DiskTest, DosOpenFailures)
{
    // A missing last name gives "file not found"; a missing directory, an unknown drive or a
    // wildcard in a directory gives "path not found". The climbing path stops at the root and then
    // finds no secret there.
    struct {
        const char* path;
        DWORD error;
    } const cases[] = {
        {"C:\\WINDOWS\\SYSTEM\\NONE.BIN", DOS_ERROR_FILE_NOT_FOUND},
        {"C:\\NONE\\DATA.BIN", DOS_ERROR_PATH_NOT_FOUND},
        {"D:\\DATA.BIN", DOS_ERROR_PATH_NOT_FOUND},
        {"C:\\..\\..\\secret", DOS_ERROR_FILE_NOT_FOUND},
        {"C:\\out\\passwd", DOS_ERROR_ACCESS_DENIED},
        {"C:\\WINDOWS", DOS_ERROR_ACCESS_DENIED},
        {"C:\\WIN*\\DATA.BIN", DOS_ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const DWORD path = Guest(0, c.path);
        CLIENT_STRUCT r{};
        r.Client_EAX = 0x3D00;
        r.Client_DS = Seg(path);
        r.Client_EDX = Off(path);
        EXPECT_TRUE(Int21(&r)) << c.path;
        EXPECT_EQ(r.Client_EAX & 0xFFFF, c.error) << c.path;
    }
    CLIENT_STRUCT r{};
    r.Client_EAX = 0x3D00;
    Exec_Int(0x21);
    EXPECT_TRUE(Tv9xClientRegs(Get_Sys_VM_Handle())->Client_EFlags & CF_MASK) << "outside a nest";
    r.Client_EAX = 0x1234;
    EXPECT_TRUE(Int21(&r)) << "a function nobody answers";
}

TEST_F(DiskTest, DosFullPathName)
{
    struct {
        const char* path;
        // Goes into CL. Form 0 works on the text alone, keeping its case and accepting names that
        // do not exist; form 1 returns the upper-case short name and fails if the file is missing.
        BYTE form;
        const char* full;  // null: fails
    } const cases[] = {
        {"c:/windows//x/../System/data.bin", 0, "C:\\windows\\System\\data.bin"},
        {"\\a\\.\\b", 0, "C:\\a\\b"},
        {"C:\\..\\..", 0, "C:\\"},
        {"c:/windows/system/data.bin", 1, "C:\\WINDOWS\\SYSTEM\\DATA.BIN"},
        {"C:\\WINDOWS\\SYSTEM\\NONE.BIN", 1, nullptr},
        {"E:\\X", 0, nullptr},
    };
    for (const auto& c : cases) {
        const DWORD in = Guest(0, c.path);
        const DWORD out = TV9X_V86_AREA_BASE + 0x400;
        CLIENT_STRUCT r{};
        r.Client_EAX = 0x7160;
        r.Client_ECX = c.form;
        r.Client_DS = Seg(in);
        r.Client_ESI = Off(in);
        r.Client_ES = Seg(out);
        r.Client_EDI = Off(out);
        // Carry must be set exactly in the rows without an expected name.
        EXPECT_EQ(Int21(&r), c.full == nullptr) << c.path;
        if (c.full) {
            EXPECT_STREQ(static_cast<const char*>(Tv9xGuestPointer(Get_Sys_VM_Handle(), out, 1)), c.full);
        }
    }
}

TEST_F(DiskTest, Ring0CreateWriteReadSizeClose)
{
    char path[] = "C:\\Windows\\System\\new.dat";
    VXD_REGS r{};
    r.EAX = R0_OPENCREATFILE;
    r.EBX = ACCESS_READONLY;
    r.EDX = ACTION_OPENEXISTING;
    r.ESI = reinterpret_cast<ULONG_PTR>(path);
    IFSMgr_Ring0_FileIO(&r);
    EXPECT_TRUE(r.Carry);
    EXPECT_EQ(r.EAX, static_cast<DWORD>(DOS_ERROR_FILE_NOT_FOUND));

    r = VXD_REGS{};
    r.EAX = R0_OPENCREATFILE;
    r.EBX = ACCESS_READWRITE;
    r.EDX = ACTION_CREATEALWAYS;
    r.ESI = reinterpret_cast<ULONG_PTR>(path);
    IFSMgr_Ring0_FileIO(&r);
    ASSERT_FALSE(r.Carry);
    EXPECT_EQ(r.ECX, 3u) << "created";
    const DWORD handle = r.EAX;

    char data[] = "hello";
    // Five bytes at offset 2: each ring-0 read or write carries its own offset in EDX, so there is
    // no seek. The file ends at 2 + 5 = 7, and the gap reads back as two zero bytes.
    r = VXD_REGS{R0_WRITEFILE, handle, 5, 2, reinterpret_cast<ULONG_PTR>(data), 0, FALSE};
    IFSMgr_Ring0_FileIO(&r);
    ASSERT_FALSE(r.Carry);
    EXPECT_EQ(r.EAX, 5u);
    r = VXD_REGS{R0_GETFILESIZE, handle, 0, 0, 0, 0, FALSE};
    IFSMgr_Ring0_FileIO(&r);
    EXPECT_EQ(r.EAX, 7u) << "written at offset 2";
    char back[8] = {};
    r = VXD_REGS{R0_READFILE, handle, 8, 0, reinterpret_cast<ULONG_PTR>(back), 0, FALSE};
    IFSMgr_Ring0_FileIO(&r);
    EXPECT_EQ(r.EAX, 7u);
    // Compared as memory, since a string comparison would stop at the leading zero bytes.
    EXPECT_EQ(std::memcmp(back, "\0\0hello", 7), 0);
    r = VXD_REGS{R0_CLOSEFILE, handle, 0, 0, 0, 0, FALSE};
    IFSMgr_Ring0_FileIO(&r);
    EXPECT_FALSE(r.Carry);
    IFSMgr_Ring0_FileIO(&r);
    EXPECT_TRUE(r.Carry) << "closed twice";

    // Replacing needs write access; a new file needs a create action.
    r = VXD_REGS{
        R0_OPENCREATFILE, ACCESS_READONLY, 0, ACTION_REPLACEEXISTING, reinterpret_cast<ULONG_PTR>(path), 0, FALSE};
    // The file exists by now, so read-only access alone causes the refusal.
    IFSMgr_Ring0_FileIO(&r);
    EXPECT_TRUE(r.Carry);
    char fresh[] = "C:\\fresh.dat";
    r = VXD_REGS{
        R0_OPENCREATFILE, ACCESS_READWRITE, 0, ACTION_REPLACEEXISTING, reinterpret_cast<ULONG_PTR>(fresh), 0, FALSE};
    // Here access is sufficient and the file is absent, so the action alone causes the refusal.
    IFSMgr_Ring0_FileIO(&r);
    EXPECT_TRUE(r.Carry);
}

}  // namespace
