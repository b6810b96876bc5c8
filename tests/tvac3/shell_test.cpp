// The AC-3 decoder's NT shell as a driver made in the test: its load count
// and its link "\DosDevices\TVAC3NT" through the load handshake.
#include "sysdrvshell.h"

#include "hostmem.h"
#include "iasossrv.h"
#include "tvids.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

TEST(Tvac3Shell, TheLastUnloadWithdrawsTheLink)
{
    tvtest::ExpectLoadCountAndLink(DriverEntry, u"\\Driver\\TVAC3NT",
                                   u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAC3NT", 0x408D,
                                   u"\\DosDevices\\TVAC3NT");
}

// The first load with each of its allocations refused in turn: it loads
// and publishes the decoder, or fails as out of memory with nothing
// published (no class or interface an audio device would find, no link).
TEST(Tvac3Shell, AFirstLoadShortOfMemoryPublishesNothingAndSaysSo)
{
    const ULONG type = 0x408D;
    tvtest::SysDriverShell shell;
    std::string error;
    ASSERT_TRUE(shell.Start(DriverEntry, u"\\Driver\\TVAC3NT",
                            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAC3NT", &error))
        << error;
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    auto published = [os] {
        ITvUnknown* found = nullptr;
        if (FAILED(os->QueryExternalInterface(CLSID_TvSoftAc3, &found)) || found == nullptr) return false;
        found->Release();
        return true;
    };
    ULONG refused = 0;
    for (ULONG n = 1; n < 200; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n);
        ULONG count = 99;
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const NTSTATUS status = shell.Internal(IOCTL_SYSDRV_LOAD(type), &count);
        const bool wasRefused = TvHostMemoryLastRefused(nullptr, 0) != 0;
        TvHostMemorySimulate(nullptr);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(count, 1u);
            EXPECT_TRUE(published());
            ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(type), &count), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            ++refused;
        }
        EXPECT_FALSE(published());
        EXPECT_FALSE(tvtest::SysDriverShell::Linked(u"\\DosDevices\\TVAC3NT"));
        if (!wasRefused) break;
    }
    EXPECT_GT(refused, 0u);
    os->Release();
    OsSrv_SYS_Disconnect();
}
