// The user-mode side: handles, CreateFile, DeviceIoControl, events.
#include "usermode.h"

#include <cstring>

#include "expool.h"
#include "iop.h"
#include "keinternal.h"

namespace {

// Each tag is used both to allocate and to free its kind of block, so the two uses must change
// together.
constexpr ULONG kHandleTag = IopTag("IoHd");
constexpr ULONG kEventTag = IopTag("IoEv");

// One value for each thread. Some calls reset it on success and others, such as SetEvent, leave it
// alone, so it means something only after a call has reported failure.
thread_local DWORD tLastError = ERROR_SUCCESS;

// A user event object: its body is the kernel event.
struct USER_EVENT {
    // The event sits at the start of the body, so a pointer to it is also the object's address.
    // DeviceIoControl relies on this when it dereferences userEvent.
    KEVENT Event;
};

// The delete routine named by ObpEventType; it frees the block that NewEvent allocated.
VOID DeleteEvent(PVOID body) { ExFreePoolWithTag(body, kEventTag); }

// Runs when the last reference to a handle object goes, which may be later than the close if
// another thread is still using the handle. It gives up the reference to the file or event that
// CreateHandle took over.
VOID DestroyHandle(PTV_HANDLE_OBJECT header)
{
    auto* handle = reinterpret_cast<IOP_HANDLE_OBJECT*>(header);
    // The last handle of a file: the driver cleans up now, and closes once
    // no request holds the file.
    if (header->Kind == IopHandleKindFile) IopCleanupFile(static_cast<PFILE_OBJECT>(handle->Object));
    // Must follow the cleanup above, since this may be the last reference to the file.
    ObDereferenceObject(handle->Object);
    ExFreePoolWithTag(handle, kHandleTag);
}

// Gives Object (with its reference) a user handle.
NTSTATUS CreateHandle(PVOID object, ULONG kind, ACCESS_MASK access, HANDLE* out)
{
    auto* handle =
        static_cast<IOP_HANDLE_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IOP_HANDLE_OBJECT), kHandleTag));
    if (!handle) {
        // CreateHandle consumes the caller's reference whether it succeeds or fails, so callers
        // must not dereference the object after an error.
        ObDereferenceObject(object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TvHandleObjectInit(&handle->Header, kind, DestroyHandle);
    // Object and access are filled in before the handle enters the table: from then on another
    // thread can look it up, and DestroyHandle needs Object even if the insertion fails.
    handle->Object = object;
    handle->GrantedAccess = access;
    NTSTATUS status = TvHandleCreate(&handle->Header, out);
    // The count starts at 1 and the table adds its own, making 2; this release leaves the table's.
    // If the insertion failed, the count drops from 1 to 0 and DestroyHandle cleans up.
    TvHandleObjectRelease(&handle->Header);  // the table holds it now, or it is gone
    return status;
}

// Looks up a handle of the kind; the caller releases *handle.
bool ReferenceHandle(HANDLE h, ULONG kind, IOP_HANDLE_OBJECT** handle)
{
    PTV_HANDLE_OBJECT header;
    // The reference keeps the handle object, and so the file or event behind it, alive even if
    // another thread closes the handle meanwhile. A handle of the wrong kind gets the same error
    // as one that does not exist.
    NTSTATUS status = TvHandleReference(h, kind, &header);
    if (!NT_SUCCESS(status)) {
        tLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    *handle = reinterpret_cast<IOP_HANDLE_OBJECT*>(header);
    return true;
}

// Records the translated error and returns FALSE, so a BOOL function can end with "return
// Fail(status)". Functions that return handles ignore the result.
BOOL Fail(NTSTATUS status)
{
    tLastError = RtlNtStatusToDosError(status);
    return FALSE;
}

// Generic rights become the file rights that device-control codes ask for.
ACCESS_MASK MapFileAccess(DWORD access)
{
    // Specific rights pass through unchanged and only the generic bits are replaced.
    // DeviceIoControl later tests FILE_READ_DATA and FILE_WRITE_DATA, which a generic bit by
    // itself would not satisfy.
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & (GENERIC_READ | GENERIC_ALL))
        mapped |= FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
    if (access & (GENERIC_WRITE | GENERIC_ALL))
        mapped |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | SYNCHRONIZE;
    if (access & (GENERIC_EXECUTE | GENERIC_ALL)) mapped |= FILE_EXECUTE | SYNCHRONIZE;
    return mapped;
}

HANDLE OpenFile(const std::u16string& path, DWORD access, DWORD share, DWORD creation, DWORD flags)
{
    tvke::AttachIfDiscrete();  // a program's thread: the clock waits for it
    // Indexed by the Win32 creation value, which starts at 1, so entry 0 is a filler.
    // OPEN_EXISTING, for instance, is 3 and selects FILE_OPEN. The range check below keeps the
    // index inside the table.
    static const ULONG kDispositions[] = {0, FILE_CREATE, FILE_OVERWRITE_IF, FILE_OPEN, FILE_OPEN_IF, FILE_OVERWRITE};
    if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING) {
        tLastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // "\\.\NAME" and "\\?\NAME" are "\??\NAME"; other Win32 paths live
    // under "\??" too.
    const bool device = path.rfind(u"\\\\.\\", 0) == 0 || path.rfind(u"\\\\?\\", 0) == 0;
    std::u16string name = device ? u"\\??\\" + path.substr(4) : u"\\??\\" + path;
    bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    ACCESS_MASK granted = MapFileAccess(access);
    PFILE_OBJECT file;
    NTSTATUS status = IopOpenDevice(name, granted, kDispositions[creation],
                                    FILE_NON_DIRECTORY_FILE | (overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT),
                                    static_cast<USHORT>(share), UserMode, &file);
    if (!NT_SUCCESS(status)) {
        Fail(status);
        return INVALID_HANDLE_VALUE;
    }
    // DeviceIoControl reads this flag to choose between waiting and returning at once. It is set
    // before a handle exists, so no request can arrive through one without it.
    if (!overlapped) file->Flags |= FO_SYNCHRONOUS_IO;
    HANDLE h;
    // The file's reference passes to the handle here, so the error path has nothing to release.
    status = CreateHandle(file, IopHandleKindFile, granted, &h);
    if (!NT_SUCCESS(status)) {
        Fail(status);
        return INVALID_HANDLE_VALUE;
    }
    tLastError = ERROR_SUCCESS;
    return h;
}

HANDLE NewEvent(BOOL manualReset, BOOL initialState, bool named)
{
    // Named events are refused. The callers test the name for null only, so an empty name counts
    // as a name too.
    if (named) {
        tLastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto* ev = static_cast<USER_EVENT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(USER_EVENT), kEventTag));
    if (!ev) {
        tLastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    KeInitializeEvent(&ev->Event, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
    // The block must be a proper object before CreateHandle sees it, because a failure there
    // dereferences it.
    ObpCreateObject(ev, &ObpEventType);
    HANDLE h;
    NTSTATUS status = CreateHandle(ev, IopHandleKindEvent, STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3, &h);
    if (!NT_SUCCESS(status)) {
        Fail(status);
        return nullptr;
    }
    tLastError = ERROR_SUCCESS;
    return h;
}

struct StatusMapping {
    NTSTATUS Status;
    ULONG Error;
};

// Searched from the top, first match wins. Several statuses share one error, so the mapping cannot
// be run backwards. DeviceIoControl depends on the STATUS_PENDING entry to report a request still
// in progress.
const StatusMapping kStatusMap[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_DATATYPE_MISALIGNMENT, ERROR_NOACCESS},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
};

}  // namespace

// Besides naming the delete routine, this is the type that DeviceIoControl asks for when it looks
// up the event in an OVERLAPPED.
OBJECT_TYPE ObpEventType = {"Event", DeleteEvent};

extern "C" {

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status)
{
    for (const auto& m : kStatusMap) {
        if (m.Status == Status) return m.Error;
    }
    return ERROR_MR_MID_NOT_FOUND;
}

DWORD WINAPI GetLastError(void) { return tLastError; }

VOID WINAPI SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }

HANDLE WINAPI CreateFileW(PCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    // Tested before the call because building a std::u16string from a null pointer is undefined.
    // The security attributes and the template handle are ignored.
    if (!lpFileName) {
        tLastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    return OpenFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileA(PCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (!lpFileName) {
        tLastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path;
    // Widens each byte as Latin-1. Without the unsigned step, a byte such as 0xE9 could become
    // 0xFFE9 where char is signed.
    for (const char* p = lpFileName; *p; ++p) path += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return OpenFile(path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, PVOID lpInBuffer, DWORD nInBufferSize,
                            PVOID lpOutBuffer, DWORD nOutBufferSize, PDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    tvke::AttachIfDiscrete();
    IOP_HANDLE_OBJECT* handle;
    if (!ReferenceHandle(hDevice, IopHandleKindFile, &handle)) return FALSE;
    auto* file = static_cast<PFILE_OBJECT>(handle->Object);
    // Taken before the handle is released, so that a close on another thread cannot remove the
    // file under the request. Until the request carries it, each early return has to give it back.
    ObReferenceObject(file);  // the request's
    // Bits 14 and 15 of a control code state the access it demands: 0x22E004 gives 3, read and
    // write, while 0x222004 gives 0 and passes on any handle.
    ULONG access = (dwIoControlCode >> 14) & 3;
    ACCESS_MASK granted = handle->GrantedAccess;
    TvHandleObjectRelease(&handle->Header);

    if (((access & FILE_READ_ACCESS) && !(granted & FILE_READ_DATA)) ||
        ((access & FILE_WRITE_ACCESS) && !(granted & FILE_WRITE_DATA))) {
        ObDereferenceObject(file);
        return Fail(STATUS_ACCESS_DENIED);
    }
    // A file opened without FILE_FLAG_OVERLAPPED waits even if an OVERLAPPED is passed, and that
    // structure is then left untouched.
    bool synchronous = (file->Flags & FO_SYNCHRONOUS_IO) || !lpOverlapped;
    if (!synchronous && !TvIsUserRange(lpOverlapped, sizeof(OVERLAPPED), TRUE)) {
        ObDereferenceObject(file);
        return Fail(STATUS_ACCESS_VIOLATION);
    }
    PKEVENT userEvent = nullptr;
    if (!synchronous && lpOverlapped->hEvent) {
        PVOID object;
        // This reference must outlast the call, as the driver may finish later. The error path
        // below drops it; otherwise it travels in the request's context.
        NTSTATUS status = ObReferenceObjectByHandle(lpOverlapped->hEvent, 0, &ObpEventType, UserMode, &object, nullptr);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(file);
            return Fail(status);
        }
        userEvent = &static_cast<USER_EVENT*>(object)->Event;
    }

    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp;
    NTSTATUS status = IopBuildDeviceControl(dwIoControlCode, device, file, lpInBuffer, nInBufferSize, lpOutBuffer,
                                            nOutBufferSize, FALSE, UserMode, &irp);
    if (!NT_SUCCESS(status)) {
        if (userEvent) ObDereferenceObject(userEvent);
        ObDereferenceObject(file);
        return Fail(status);
    }
    // From here the request carries the file reference, so this function no longer drops it on any
    // path.
    irp->Tail.Overlay.OriginalFileObject = file;

    if (synchronous) {
        // The event and status block live on this stack, so the function may not return before the
        // request is finished with them.
        KEVENT event;
        IO_STATUS_BLOCK iosb = {};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        irp->UserEvent = &event;
        irp->UserIosb = &iosb;
        irp->Flags |= IRP_SYNCHRONOUS_API;
        status = IopCallAndWait(device, irp, &event, &iosb);
        // The count is stored on failure too. STATUS_BUFFER_OVERFLOW returns FALSE with
        // ERROR_MORE_DATA, yet the caller still needs to know how much arrived.
        if (lpBytesReturned) *lpBytesReturned = static_cast<DWORD>(iosb.Information);
        if (NT_SUCCESS(status) && status != STATUS_PENDING) tLastError = ERROR_SUCCESS;
        return NT_SUCCESS(status) ? TRUE : Fail(status);
    }

    // Without an event of the caller's, the file's own is used, and GetOverlappedResult makes the
    // same choice when it waits.
    PKEVENT event = userEvent ? userEvent : &file->Event;
    // Has to come before the driver is called: clearing later could wipe out the signal of a
    // request that has already finished, and a waiter would then hang.
    KeClearEvent(event);
    // Internal and InternalHigh double as the status block's Status and Information. The pending
    // mark goes in before the call so that it cannot overwrite a final status.
    lpOverlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    lpOverlapped->InternalHigh = 0;
    irp->UserEvent = event;
    irp->UserIosb = reinterpret_cast<PIO_STATUS_BLOCK>(lpOverlapped);
    IopSetIrpContext(irp, IOP_IRP_CONTEXT{nOutBufferSize, userEvent, TRUE});
    // CancelIo picks requests by file and thread, so both the thread and the tracking entry must
    // be in place before the driver gets the request.
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    IopTrackUserRequest(irp);
    status = IoCallDriver(device, irp);
    // The normal outcome for a slow device: FALSE with ERROR_IO_PENDING. The request may finish at
    // any moment, so neither it nor the byte count is read here.
    if (status == STATUS_PENDING) return Fail(STATUS_PENDING);
    if (lpBytesReturned) *lpBytesReturned = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (!NT_SUCCESS(status)) return Fail(status);
    tLastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, PDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    if (!TvIsUserRange(lpOverlapped, sizeof(OVERLAPPED), TRUE)) return Fail(STATUS_ACCESS_VIOLATION);
    auto* iosb = reinterpret_cast<PIO_STATUS_BLOCK>(lpOverlapped);
    // The acquire load keeps the later read of InternalHigh from moving ahead of the status check.
    if (__atomic_load_n(&iosb->Status, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
        if (!bWait) {
            tLastError = ERROR_IO_INCOMPLETE;
            return FALSE;
        }
        DWORD wait;
        if (lpOverlapped->hEvent) {
            wait = WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
        } else {
            IOP_HANDLE_OBJECT* handle;
            if (!ReferenceHandle(hFile, IopHandleKindFile, &handle)) return FALSE;
            auto* file = static_cast<PFILE_OBJECT>(handle->Object);
            // The handle's reference is held throughout the wait, since the event being waited on
            // is part of the file object.
            KeWaitForSingleObject(&file->Event, UserRequest, UserMode, FALSE, nullptr);
            TvHandleObjectRelease(&handle->Header);
            wait = WAIT_OBJECT_0;
        }
        if (wait != WAIT_OBJECT_0) return FALSE;
    }
    // Read again because the earlier value may have been the pending mark.
    NTSTATUS status = static_cast<NTSTATUS>(__atomic_load_n(&iosb->Status, __ATOMIC_ACQUIRE));
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    // Catches errors but lets warnings through. STATUS_BUFFER_OVERFLOW is a warning, and the lines
    // below turn it into FALSE with ERROR_MORE_DATA.
    if (NT_ERROR(status)) return Fail(status);
    tLastError = status == STATUS_BUFFER_OVERFLOW ? ERROR_MORE_DATA : ERROR_SUCCESS;
    return status == STATUS_BUFFER_OVERFLOW ? FALSE : TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    IOP_HANDLE_OBJECT* handle;
    if (!ReferenceHandle(hFile, IopHandleKindFile, &handle)) return FALSE;
    // Applies to requests this thread sent on the file. The call reports success even if there
    // were none.
    IopCancelUserRequests(static_cast<PFILE_OBJECT>(handle->Object), PsGetCurrentThread());
    TvHandleObjectRelease(&handle->Header);
    tLastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    PTV_HANDLE_OBJECT header;
    NTSTATUS status = TvHandleReference(hObject, TvHandleKindAny, &header);
    if (!NT_SUCCESS(status)) return Fail(STATUS_INVALID_HANDLE);
    // The handle table also holds handles of other kinds, which user code may not close through
    // this function.
    bool mine = header->Kind == IopHandleKindFile || header->Kind == IopHandleKindEvent;
    TvHandleObjectRelease(header);
    if (!mine) return Fail(STATUS_INVALID_HANDLE);
    // Can still fail after the check above, if another thread closed the handle in between.
    status = TvHandleClose(hObject);
    return NT_SUCCESS(status) ? TRUE : Fail(status);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, PCSTR lpName)
{
    return NewEvent(bManualReset, bInitialState, lpName != nullptr);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, PCWSTR lpName)
{
    return NewEvent(bManualReset, bInitialState, lpName != nullptr);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    IOP_HANDLE_OBJECT* handle;
    if (!ReferenceHandle(hEvent, IopHandleKindEvent, &handle)) return FALSE;
    KeSetEvent(&static_cast<USER_EVENT*>(handle->Object)->Event, IO_NO_INCREMENT, FALSE);
    TvHandleObjectRelease(&handle->Header);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    IOP_HANDLE_OBJECT* handle;
    if (!ReferenceHandle(hEvent, IopHandleKindEvent, &handle)) return FALSE;
    KeResetEvent(&static_cast<USER_EVENT*>(handle->Object)->Event);
    TvHandleObjectRelease(&handle->Header);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    IOP_HANDLE_OBJECT* handle;
    // Only event handles can be waited on; a file handle fails here with ERROR_INVALID_HANDLE.
    if (!ReferenceHandle(hHandle, IopHandleKindEvent, &handle)) return WAIT_FAILED;
    LARGE_INTEGER timeout;
    // A negative timeout is relative, in units of 100 ns: 250 ms becomes -2500000. Widening before
    // the multiplication prevents 32-bit overflow. INFINITE passes a null pointer instead, so this
    // value is then unused.
    timeout.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
    NTSTATUS status = KeWaitForSingleObject(&static_cast<USER_EVENT*>(handle->Object)->Event, UserRequest, UserMode,
                                            FALSE, dwMilliseconds == INFINITE ? nullptr : &timeout);
    TvHandleObjectRelease(&handle->Header);
    return status == STATUS_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

}  // extern "C"
