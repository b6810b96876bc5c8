// The AC-3 decoder's NT shell as a driver made in the test: its load count
// and its link "\DosDevices\TVAC3NT" through the load handshake.
#include "sysdrvshell.h"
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
    tvtest::ExpectFirstLoadShortOfMemoryPublishesNothing(
        DriverEntry, u"\\Driver\\TVAC3NT", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAC3NT", 0x408D,
        CLSID_TvSoftAc3, u"\\DosDevices\\TVAC3NT");
}
