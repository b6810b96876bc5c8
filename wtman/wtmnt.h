// The bank manager's NT4 driver shell (tvwtmnt): the device
// "\Device\TVWTMNT" with its link "\DosDevices\TVWTMNT", the "IDriver" open
// rule, user requests handed to the core, and the four internal requests of
// the load handshake with which the OS services load and unload it.
#pragma once

#include "drvlinks.h"
#include "idrivercore.h"
#include "ntkern.h"
#include "wtmscore.h"

#define WTMS_NT_DEVICE_NAME u"\\Device\\TVWTMNT"
#define WTMS_NT_LINK_NAME u"\\DosDevices\\TVWTMNT"
#define WTMS_NT_DEVICE_TYPE 0x33UL

// Three words, zeroed at creation.
struct _WTMS_DEVICE_EXTENSION {
    LONG LoadCount;
    IAdapterMgr* AdapterMgr;  // held while loaded
    ULONG Unused;
};
static_assert(sizeof(_WTMS_DEVICE_EXTENSION) == 12, "the extension is three words");

// An open that locked the adapter manager's devices ("IDriver") keeps that
// manager, with a reference, in its file object's FsContext2 until it
// closes.

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
VOID NTAPI DriverUnload(PDRIVER_OBJECT driver);
NTSTATUS NTAPI irp_mj_default(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI irp_mj_create(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI irp_mj_close(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI irp_mj_device_control(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI irp_mj_internal_device_control(PDEVICE_OBJECT device, PIRP irp);
// The system's shutdown: the loaded core saves every MIDI space's settings.
NTSTATUS NTAPI irp_mj_shutdown(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS WTMSLoad(PDEVICE_OBJECT device, ULONG* out);
NTSTATUS WTMSUnload(PDEVICE_OBJECT device, ULONG* out);
// Test hooks: a user request that found the core loaded, before it is
// handed over; the last unload, before it waits for the requests under way;
// a load or unload that found another under way, before it waits for it.
extern void (*g_wtmsRequestHook)();
extern void (*g_wtmsDrainHook)();
extern void (*g_wtmsLoadWaitHook)();
// The class-object entry the get-interface request hands out.
HRESULT STDMETHODCALLTYPE WTManGetClassObject(REFCLSID clsid, REFIID iid, void** out);
