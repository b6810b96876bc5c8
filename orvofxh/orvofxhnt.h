// The plug-in host's NT4 driver shell (orvofxhnt): the device
// "\Device\ORVOFXH" with its link "\DosDevices\ORVOFXH", the "IDriver" open
// rule, user requests handed to the core's dispatcher by owner (the open
// handle), and the four internal requests of the load handshake with which
// the OS services load and unload it.
#pragma once

#include "drvlinks.h"
#include "fxhcore.h"
#include "idrivercore.h"
#include "ntkern.h"

#define FXH_NT_DEVICE_NAME u"\\Device\\ORVOFXH"
#define FXH_NT_LINK_NAME u"\\DosDevices\\ORVOFXH"
#define FILE_DEVICE_ORVOFXH 0x3F3EUL
#define FXH_NT_DEVICE_TYPE 0x22UL

// Three words, zeroed at creation.
struct _FXH_DEVICE_EXTENSION {
    LONG LoadCount;
    IAdapterMgr* AdapterMgr;  // held while loaded
    ULONG Unused;
};
static_assert(sizeof(_FXH_DEVICE_EXTENSION) == 12, "the extension is three words");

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
NTSTATUS FXHLoad(PDEVICE_OBJECT device, ULONG* out);
NTSTATUS FXHUnload(PDEVICE_OBJECT device, ULONG* out);
// The class-object entry the get-interface request hands out.
HRESULT STDMETHODCALLTYPE OrvoFxhGetClassObject(REFCLSID clsid, REFIID iid, void** out);
