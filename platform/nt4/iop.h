// Internals shared by the object manager, the I/O manager and the
// user-mode side of the kernel stand-in.
#pragma once

#include <string>

#include "handles.h"
#include "io.h"

// A pool tag from its four characters, as they read in memory.
constexpr ULONG IopTag(const char (&text)[5])
{
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

// Object types. Each type has a delete routine that runs when the last
// reference to an object of the type is dropped.
struct _OBJECT_TYPE {
    const char* Name;
    VOID (*Delete)(PVOID Object);
};

extern OBJECT_TYPE ObpDeviceType;
extern OBJECT_TYPE ObpDriverType;
extern OBJECT_TYPE ObpFileType;
extern OBJECT_TYPE ObpEventType;

// Registers a new object body with one reference (the creator's).
VOID ObpCreateObject(PVOID Body, POBJECT_TYPE Type);
// The type of a registered object, or null.
POBJECT_TYPE ObpTypeOf(PVOID Body);
// Enters a name for the object: STATUS_OBJECT_NAME_COLLISION when taken,
// STATUS_OBJECT_NAME_INVALID when it is not an absolute name.
NTSTATUS ObpInsertName(const std::u16string& Name, PVOID Body);
// Takes the object's name (if any) out of the namespace.
VOID ObpRemoveObjectName(PVOID Body);
// Resolves Name, following symbolic links, to the first named object on
// its path; *Remainder receives the rest of the name (empty or starting
// with a backslash). The object is returned with a reference.
NTSTATUS ObpLookupObject(const std::u16string& Name, PVOID* Body, std::u16string* Remainder);
// The canonical form of a name: "\DosDevices" becomes "\??".
std::u16string ObpCanonicalName(const std::u16string& Name);

std::u16string IopString(PCUNICODE_STRING String);
std::u16string IopString(PCWSTR String);
// A counted copy of Text in nonpaged pool (tag 'IoNm'); IopFreeString frees it.
NTSTATUS IopMakeString(const std::u16string& Text, PUNICODE_STRING Out);
VOID IopFreeString(PUNICODE_STRING String);

// User-mode handles of I/O objects: the kernel handle table's kinds.
constexpr ULONG IopHandleKindFile = TvHandleKindFirstFree + 0;
constexpr ULONG IopHandleKindEvent = TvHandleKindFirstFree + 1;

// What a user-mode handle holds: the object with one reference, and the
// access the handle was granted.
struct IOP_HANDLE_OBJECT {
    TV_HANDLE_OBJECT Header;
    PVOID Object;
    ACCESS_MASK GrantedAccess;
};

// Dispatch routine of every major function a driver leaves unset.
NTSTATUS NTAPI IopInvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Opens the device that Name resolves to: a file object with a reference,
// after a successful IRP_MJ_CREATE sent in Mode.
NTSTATUS IopOpenDevice(const std::u16string& Name, ACCESS_MASK DesiredAccess, ULONG Disposition, ULONG Options,
                       USHORT ShareAccess, KPROCESSOR_MODE Mode, PFILE_OBJECT* File);
// Sends a cleanup request for the file (at its last handle's close).
VOID IopCleanupFile(PFILE_OBJECT File);

// Builds a device-control IRP for the file's device or a kernel caller.
// With UserMode the user buffers are probed as NT probes them.
NTSTATUS IopBuildDeviceControl(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PFILE_OBJECT File, PVOID InputBuffer,
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength, BOOLEAN Internal,
                               KPROCESSOR_MODE Mode, PIRP* Irp);

// What the I/O manager keeps about a request it built, for finishing it:
// the caller's output length (the most that is copied back), a user event
// object that the request holds a reference on, and whether the status
// block lies in user memory.
struct IOP_IRP_CONTEXT {
    ULONG OutputLength;
    PVOID EventObject;
    BOOLEAN UserStatusBlock;
};
VOID IopSetIrpContext(PIRP Irp, const IOP_IRP_CONTEXT& Context);

// Requests a user-mode program sent on a file and that may still pend, so
// that CancelIo can find them: IopTrackUserRequest before the request is
// sent (Irp->Tail.Overlay.Thread names the sender), and completion forgets
// it. IopCancelUserRequests cancels those of the file sent by the thread.
VOID IopTrackUserRequest(PIRP Irp);
VOID IopCancelUserRequests(PFILE_OBJECT File, PETHREAD Thread);

// Stops the machine when an IRP of IoAllocateIrp still pends in one of the
// driver's devices or waits for its completion routine: the driver is
// going away.
VOID IopCheckNoPendingIrps(PDRIVER_OBJECT Driver);

// Sends an IRP and waits for it when it pends; returns the final status.
// The IRP must carry UserIosb and UserEvent of the caller's.
NTSTATUS IopCallAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp, PKEVENT Event, PIO_STATUS_BLOCK Iosb);
