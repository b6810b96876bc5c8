// The effects host's NT shell as a driver made in the test: its load count
// and its link "\DosDevices\ORVOFXH" through the load handshake.
#include "sysdrvshell.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

TEST(OrvoFxhShell, TheLastUnloadWithdrawsTheLink)
{
    tvtest::ExpectLoadCountAndLink(DriverEntry, u"\\Driver\\ORVOFXHNT",
                                   u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ORVOFXHNT", 0x3F3E,
                                   u"\\DosDevices\\ORVOFXH");
}
