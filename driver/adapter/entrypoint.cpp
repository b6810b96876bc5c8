// The adapter's entry routine under the name the plug-and-play emulation's
// entry point calls. The shipped image binds that call differently (see
// image.cpp); programs that link the driver's code directly take this one.
#include "adapter.h"
#include "pnpentry.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return AdapterDriverEntry(DriverObject, RegistryPath);
}
