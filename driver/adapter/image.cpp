// The entry point of the driver image tvaudnt.sys. The loader looks the
// image up by the name DriverEntry, which must lead to the plug-and-play
// emulation's entry point DriverEntry_; that one calls the adapter's own
// DriverEntry first. The image is linked with --wrap=DriverEntry, so the
// emulation's call is bound to __wrap_DriverEntry (the adapter's entry)
// and the name DriverEntry is free for the exported entry point.
#include "adapter.h"
#include "pnpentry.h"

extern "C" NTSTATUS NTAPI __wrap_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return AdapterDriverEntry(DriverObject, RegistryPath);
}

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return DriverEntry_(DriverObject, RegistryPath);
}
