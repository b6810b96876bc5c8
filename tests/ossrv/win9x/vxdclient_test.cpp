// The client VxD family's shell over a double of a core's entry points,
// registered as a VxD beside the real OS-services image: loading and
// connecting, a failed bring-up undone, Win32 requests as the six-word
// record (refused for memory that is not the caller's), the two services and
// the once-only cleanup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "buildpaths.h"
#include "sys9x.h"
#include "tvossrvvxd.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmreg.h"
#include "vmmtime.h"
#include "vxdclient.h"

namespace {

// What the double of a core saw.
struct Seen {
    // Returned by the double's bring-up; a test clears it before registering to make the load
    // fail.
    BOOL bringUpResult = TRUE;
    IasOSSrv* os = nullptr;
    // Counters rather than flags, so that a second tear-down or close would show.
    int bringUps = 0, tearDowns = 0, dispatches = 0, closes = 0;
    ULONG owner = 0, code = 0, inLength = 0, outLength = 0, closedOwner = 0;
    // Kept for comparing addresses: the tests check that the caller's pointers arrive unchanged.
    void *input = nullptr, *output = nullptr;
    ULONG* returned = nullptr;
} g_seen;

const GUID kClass = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
// Differs from kClass in the first field alone.
const GUID kOther = {0x99999999, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
// Stands for a class object; only its address is compared.
int g_object;

// The entries take no context argument, so the lambdas capture nothing and record what they see in
// g_seen.
const VxdClientCore kDouble = {
    "TvDouble",
    [](IasOSSrv* os) {
        ++g_seen.bringUps;
        g_seen.os = os;
        return g_seen.bringUpResult;
    },
    [] { ++g_seen.tearDowns; },
    [](ULONG owner, ULONG code, void* in, void* out, ULONG inLength, ULONG outLength, ULONG* returned) {
        ++g_seen.dispatches;
        g_seen.owner = owner;
        g_seen.code = code;
        g_seen.input = in;
        g_seen.output = out;
        g_seen.inLength = inLength;
        g_seen.outLength = outLength;
        // The next statement writes through this pointer without a test, so the shell must supply
        // a count word even when the caller gave none.
        g_seen.returned = returned;
        *returned = 4;
        // Fails on purpose: the Win32 caller must still see success, and the count written above
        // must still reach it.
        return HRESULT(E_FAIL);
    },
    [](ULONG owner) {
        ++g_seen.closes;
        g_seen.closedOwner = owner;
    },
    [](REFCLSID clsid, REFIID, void** out) {
        // For another class `out` is left alone, which is why the caller's pointer stays null.
        if (std::memcmp(&clsid, &kClass, sizeof(GUID)) != 0) return HRESULT(E_FAIL);
        *out = &g_object;
        return HRESULT(S_OK);
    },
};

// Built once and shared by all the tests here, so a cleanup must return it to the unconnected
// state before the next registration.
VxdClientDevice g_device(kDouble);
// The declaration block takes plain functions, so this and ClassObject forward to the one device
// object.
BOOL Control(DWORD message, VXD_REGS* regs) { return g_device.Control(message, regs); }
VOID ClassObject(VXD_REGS* regs) { g_device.GetClassObjectService(regs); }
// The index is the service number: 0 gives the version and 1 the class object.
const VXD_SERVICE kServices[2] = {VxdClientDevice::GetVersionService, ClassObject};
constexpr DWORD kDeviceId = 0x7A52;
// The name fills its eight characters exactly, with no terminator. Version 4, 12 corresponds to
// the 0x40C that service 0 reports (4 * 256 + 12).
const VXD_DDB kDdb = {WORD(kDeviceId), 4,       12,        {'T', 'v', 'D', 'o', 'u', 'b', 'l', 'e'},
                      0x80000000UL,    Control, kServices, 2};

class VxdClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first so that bringUpResult is TRUE again after a test that cleared it.
        g_seen = Seen{};
        Tv9xResetVM();
        Tv9xResetRegistry();
        Tv9xSetManualClock(TRUE);
        HKEY control = 0;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY, &control), ERROR_SUCCESS);
        RegCloseKey(control);
        // The client's load brings in the OS-services image, which is looked up in this directory.
        Tv9xSetVxdDirectory(tvsim::kImagesDir);
        Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
        // Taken before anything is loaded; OsServicesGone and TearDown compare against these
        // counts.
        heapBlocks = Tv9xHeapBlocks();
        pageRuns = Tv9xPageRuns();
    }
    void TearDown() override
    {
        // The system exits: the client cleans up, then the OS services go.
        VXD_REGS r{};
        Tv9xSystemControl(System_Exit2, &r);
        Tv9xSystemControl(System_Exit, &r);
        while (Tv9xFindDevice("TvDouble") != nullptr) VXDLDR_UnloadDevice(kDeviceId, nullptr);
        while (Tv9xFindDevice("TvOSSrv") != nullptr) VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr);
        EXPECT_EQ(Tv9xHeapBlocks(), heapBlocks);
        EXPECT_EQ(Tv9xPageRuns(), pageRuns);
        Tv9xSetManualClock(FALSE);
    }
    // Registers the block compiled into this test instead of an image file. The core's bring-up
    // runs inside the call, and a failed one gives a nonzero result.
    DWORD Register() { return Tv9xRegisterDevice("tvdouble.vxd", &kDdb, nullptr); }
    // The OS services are torn down: every block and run is back.
    bool OsServicesGone() { return Tv9xHeapBlocks() == heapBlocks && Tv9xPageRuns() == pageRuns; }
    // Hands a parameter block straight to the control procedure, bypassing win32::DeviceIoControl,
    // so a test can choose each address and size. The block travels in ESI; the procedure returns
    // FALSE and leaves the error code in EAX.
    DWORD Request(DIOCPARAMETERS* p)
    {
        VXD_REGS r{};
        r.ESI = DWORD(reinterpret_cast<ULONG_PTR>(p));
        EXPECT_FALSE(kDdb.DDB_Control_Proc(W32_DEVICEIOCONTROL, &r));
        return r.EAX;
    }
    // Registers and parameter blocks hold 32-bit addresses, so what is passed must lie below 4 GB
    // to survive the cast.
    static DWORD Addr(const void* p) { return DWORD(reinterpret_cast<ULONG_PTR>(p)); }

    DWORD heapBlocks = 0, pageRuns = 0;
};

TEST_F(VxdClientTest, LoadConnectsAndServicesAnswer)
{
    ASSERT_EQ(Register(), 0u);
    EXPECT_EQ(g_seen.bringUps, 1);
    ASSERT_NE(g_seen.os, nullptr);
    EXPECT_NE(Tv9xFindDevice("TvOSSrv"), nullptr) << "the OS-services VxD was loaded";
    EXPECT_EQ(g_device.Services(), g_seen.os);

    VXD_REGS r{};
    ASSERT_TRUE(Tv9xVxDCall(kDeviceId, 0, &r));
    EXPECT_EQ(r.EAX, 0x40Cu);
    struct Row {
        const GUID* clsid;
        bool out;
        HRESULT result;
    };
    // One good request, then an unknown class, a missing output pointer and a missing class id;
    // the last two are answered with E_POINTER.
    for (const Row& row : {Row{&kClass, true, S_OK}, Row{&kOther, true, E_FAIL}, Row{&kClass, false, E_POINTER},
                           Row{nullptr, true, E_POINTER}}) {
        void* out = nullptr;
        r = VXD_REGS{};
        r.EBX = Addr(row.clsid);
        // An arbitrary interface id: the double ignores it.
        r.ECX = Addr(&kOther);
        r.EDX = row.out ? Addr(&out) : 0;
        ASSERT_TRUE(Tv9xVxDCall(kDeviceId, 1, &r));
        EXPECT_EQ(HRESULT(r.EAX), row.result);
        EXPECT_EQ(out, row.result == S_OK ? &g_object : nullptr);
    }
    // Valid numbers are 0 and 1, so 2 is the first one past the table.
    EXPECT_FALSE(Tv9xVxDCall(kDeviceId, 2, &r)) << "two services";
}

TEST_F(VxdClientTest, FailedBringUpIsUndoneAndARetryCountsOnce)
{
    g_seen.bringUpResult = FALSE;
    EXPECT_NE(Register(), 0u);
    // Tear-down runs even though bring-up reported failure, so a core must cope with exiting half
    // built.
    EXPECT_EQ(g_seen.tearDowns, 1) << "the partly built core exited";
    EXPECT_EQ(g_device.Services(), nullptr);
    g_seen.bringUpResult = TRUE;
    ASSERT_EQ(Register(), 0u);
    EXPECT_EQ(g_seen.bringUps, 2);
    // One client is connected: the exit of the OS services waits for it.
    VXD_REGS r{};
    // The announced exit is held back by the connected client; System_Exit2 then makes that client
    // disconnect. Had the failed load left its own connection counted, this one disconnect would
    // bring the count from 2 to 1 and the services would stay.
    EXPECT_FALSE(Tv9xSystemControl(System_Exit, &r));
    EXPECT_FALSE(OsServicesGone());
    EXPECT_FALSE(Tv9xSystemControl(System_Exit2, &r));
    EXPECT_EQ(g_seen.tearDowns, 2);
    EXPECT_TRUE(OsServicesGone()) << "the failed load left no client counted";
}

TEST_F(VxdClientTest, CleanupRunsOnce)
{
    struct Row {
        const char* name;
        DWORD first, second;
    };
    // Both orders are tried, since either notification may come first and must do the whole
    // cleanup.
    for (const Row& row : {Row{"System_Exit2", System_Exit2, Device_Reboot_Notify2},
                           Row{"Device_Reboot_Notify2", Device_Reboot_Notify2, System_Exit2}}) {
        SCOPED_TRACE(row.name);
        g_seen = Seen{};
        ASSERT_EQ(Register(), 0u);
        VXD_REGS r{};
        // Sent to the client's own control procedure, so the OS services do not hear it;
        // Tv9xSystemControl below addresses the whole system.
        EXPECT_FALSE(kDdb.DDB_Control_Proc(Sys_Dynamic_Device_Exit, &r));
        EXPECT_EQ(g_seen.tearDowns, 0) << "dynamic exit tears nothing down";
        EXPECT_FALSE(kDdb.DDB_Control_Proc(row.first, &r));
        EXPECT_EQ(g_seen.tearDowns, 1);
        EXPECT_EQ(g_device.Services(), nullptr);
        EXPECT_FALSE(kDdb.DDB_Control_Proc(row.second, &r));
        EXPECT_EQ(g_seen.tearDowns, 1) << "a second notification does nothing";
        // The disconnect was the last one: an exit of the OS services now
        // tears them down at once.
        EXPECT_FALSE(Tv9xSystemControl(System_Exit, &r));
        EXPECT_TRUE(OsServicesGone());
        // Both devices go, so the next row registers from nothing.
        VXDLDR_UnloadDevice(kDeviceId, nullptr);
        VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr);
    }
}

TEST_F(VxdClientTest, Win32RequestsReachTheCoreAsTheRecord)
{
    ASSERT_EQ(Register(), 0u);
    win32::HANDLE h = win32::CreateFileA("\\\\.\\TVDOUBLE", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE_9X);
    // Tv9xUserAlloc gives memory that counts as the caller's; the sizes 24 and 32 are the limits
    // that the refused rows overstep.
    auto* in = static_cast<BYTE*>(Tv9xUserAlloc(24));
    auto* out = static_cast<BYTE*>(Tv9xUserAlloc(32));
    auto* count = static_cast<DWORD*>(Tv9xUserAlloc(sizeof(DWORD)));
    // The handle value doubles as the owner: it comes with each request and again at the close.
    const DWORD handle = DWORD(reinterpret_cast<ULONG_PTR>(h));
    EXPECT_EQ(g_seen.dispatches, 0) << "the open reached no core";

    for (DWORD code : {0x330800UL, 0x77770000UL, 0x1UL}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(win32::DeviceIoControl(h, code, in, 24, out, 32, count, nullptr)) << "0 whatever the core said";
        EXPECT_EQ(g_seen.code, code);
        EXPECT_EQ(g_seen.owner, handle);
        EXPECT_EQ(g_seen.input, in);
        EXPECT_EQ(g_seen.output, out);
        EXPECT_EQ(g_seen.inLength, 24u);
        EXPECT_EQ(g_seen.outLength, 32u);
        // The caller's own count word is passed through, so the 4 written by the double lands in
        // it directly.
        EXPECT_EQ(g_seen.returned, count);
        EXPECT_EQ(*count, 4u);
    }
    // No buffers and no count word: the core gets nulls and a count of its own.
    EXPECT_TRUE(win32::DeviceIoControl(h, 0x330800, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(g_seen.input, nullptr);
    EXPECT_EQ(g_seen.output, nullptr);
    EXPECT_NE(g_seen.returned, nullptr);

    // A block sent straight to the VxD with memory that is not the
    // caller's: refused before the core.
    DWORD kernelCount = 0;
    BYTE kernelBuffer[8];
    struct Row {
        DWORD in, inSize, out, outSize, count;
    };
    // Each row has one defect. The first three use a stack address for the input, the output or
    // the count. The fourth claims 25 bytes of a 24-byte block, and the last starts 1 byte in and
    // so ends at 33 of 32.
    const Row refused[] = {
        {Addr(kernelBuffer), 8, Addr(out), 32, Addr(count)}, {Addr(in), 24, Addr(kernelBuffer), 8, Addr(count)},
        {Addr(in), 24, Addr(out), 32, Addr(&kernelCount)},   {Addr(in), 25, Addr(out), 32, Addr(count)},
        {Addr(in), 24, Addr(out) + 1, 32, Addr(count)},
    };
    const int before = g_seen.dispatches;
    for (const Row& row : refused) {
        DIOCPARAMETERS p{};
        p.dwIoControlCode = 0x330800;
        p.lpvInBuffer = row.in;
        p.cbInBuffer = row.inSize;
        p.lpvOutBuffer = row.out;
        p.cbOutBuffer = row.outSize;
        p.lpcbBytesReturned = row.count;
        p.hDevice = handle;
        EXPECT_EQ(Request(&p), ERROR_INVALID_PARAMETER_W32);
    }
    // An unchanged count shows that the refusal came before the core. The double would also have
    // written 4 to kernelCount.
    EXPECT_EQ(g_seen.dispatches, before);
    EXPECT_EQ(kernelCount, 0u);

    EXPECT_TRUE(win32::CloseHandle(h));
    // Closing the handle reaches the core once, although opening it did not.
    EXPECT_EQ(g_seen.closes, 1);
    EXPECT_EQ(g_seen.closedOwner, handle) << "what the handle was handed goes back";
    Tv9xUserFree(in);
    Tv9xUserFree(out);
    Tv9xUserFree(count);
}

}  // namespace
