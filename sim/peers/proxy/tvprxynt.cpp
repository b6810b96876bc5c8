// The proxy driver stand-in: the device "\Device\TVPROXY" (device type
// 0x7777) with the load handshake that drivers connecting to it expect:
// version 4.0.0, load and unload requests that count connected clients.
// User-mode programs open it as "\\.\TVPROXY" and send each request record
// with IOCTL_TVPROXY_USER_REQUEST; the record goes to the audio driver's
// dispatcher (IasDispatch, found through the OS services) in the
// requester's own thread at PASSIVE_LEVEL, so a request that blocks holds
// up no other requester, and its reply comes back in the output buffer.
//
// AC-3 requests (IOCTL_TVPROXY_AC3_REQUEST) go to the audio driver's AC-3
// control object, found through the OS services once per open file and
// kept with it. An event wait is handed to the object's IEventControl face,
// which the file object names (FsContext2) for the cancel routine; the
// proxy also lists the waits of each file so that closing the handle
// cancels them. A completion routine on the stack location below the
// proxy's takes each wait off that list; a wait that the cleanup has taken
// stops there, so the cleanup can cancel it without racing its completion,
// and finishes it once it is done.
//
// The proxy counts the open files of each process (an open whose process
// cannot be counted is refused); when a process's last one is cleaned up,
// the dispatcher lets go of everything it handed out to that process
// (IasDispatchCleanup), its ASIO connections closed; an open of that process
// meanwhile waits until the dispatcher is done.
#include "drvlinks.h"
#include "iac3api.h"
#include "idrivercore.h"
#include "idrvproxy.h"
#include "ntkern.h"

namespace {

const ULONG kDeviceType = 0x7777;
const ULONG kGetVersion = (kDeviceType << 16) + 0x4;
const ULONG kLoad = (kDeviceType << 16) + 0x8;
const ULONG kUnload = (kDeviceType << 16) + 0xC;

struct VersionInfo {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
};
static_assert(sizeof(VersionInfo) == 12, "the handshake's version record is 12 bytes");

LONG gClients;
// The OS services, connected at the first user request and kept.
IasOSSrv* volatile gOsSrv;

const ULONG kRequestTag = 'P' | 'x' << 8 | 'R' << 16 | 'q' << 24;
const ULONG kFileTag = 'P' | 'x' << 8 | 'F' << 16 | 'l' << 24;
const ULONG kWaitTag = 'P' | 'x' << 8 | 'W' << 16 | 't' << 24;

// The open files of each process: one pool record per process with a file
// open, in a list under a spin lock. A process whose record cannot be
// allocated is refused at the open, so every process served is counted and
// cleaned up when its last file goes. The record stays, releasing, while
// the dispatcher lets go of what it handed out to the process: an open of
// the same process meanwhile waits for that, so nothing handed to its new
// file goes with the old ones.
const ULONG kProcessTag = 'P' | 'x' << 8 | 'P' << 16 | 'r' << 24;
struct ProcessFiles {
    LIST_ENTRY Link;
    ULONG Process;
    ULONG Files;
    BOOLEAN Releasing;  // the last file is gone; its hand-outs are going
    ULONG Waiters;      // opens waiting for the release; the last frees it
    KEVENT Released;
};
KSPIN_LOCK gProcessLock;
LIST_ENTRY gProcesses;

// A test's hook (set by an internal request): a process's release before
// the dispatcher is asked, and an open that waits for a release.
PROXY_TEST_HOOK gTestHook;

void TestStep(ULONG step, ULONG process)
{
    const PROXY_TEST_HOOK hook = gTestHook;
    if (hook != nullptr) hook(step, process);
}

ULONG CurrentProcess() { return ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }

// The record of the process, or null. The lock is held.
ProcessFiles* FindProcess(ULONG process)
{
    for (PLIST_ENTRY e = gProcesses.Flink; e != &gProcesses; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, ProcessFiles, Link);
        if (entry->Process == process) return entry;
    }
    return nullptr;
}

// Counts a file of the process in, after any release of the process under
// way; false when the process has no record and none could be made.
bool CountFileIn(ULONG process)
{
    // Made before the lock, given back when the process has one already.
    auto* fresh = static_cast<ProcessFiles*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ProcessFiles), kProcessTag));
    KIRQL old;
    KeAcquireSpinLock(&gProcessLock, &old);
    ProcessFiles* entry = FindProcess(process);
    while (entry != nullptr && entry->Releasing) {
        ++entry->Waiters;
        KeReleaseSpinLock(&gProcessLock, old);
        TestStep(PROXY_TEST_STEP_WAIT, process);
        KeWaitForSingleObject(&entry->Released, Executive, KernelMode, FALSE, nullptr);
        KeAcquireSpinLock(&gProcessLock, &old);
        // The release took the record off the list; the last waiter frees it.
        if (--entry->Waiters == 0) {
            KeReleaseSpinLock(&gProcessLock, old);
            ExFreePoolWithTag(entry, kProcessTag);
            KeAcquireSpinLock(&gProcessLock, &old);
        }
        entry = FindProcess(process);
    }
    if (entry == nullptr && fresh != nullptr) {
        entry = fresh;
        fresh = nullptr;
        entry->Process = process;
        entry->Files = 0;
        entry->Releasing = FALSE;
        entry->Waiters = 0;
        KeInitializeEvent(&entry->Released, NotificationEvent, FALSE);
        InsertTailList(&gProcesses, &entry->Link);
    }
    if (entry != nullptr) ++entry->Files;
    KeReleaseSpinLock(&gProcessLock, old);
    if (fresh != nullptr) ExFreePoolWithTag(fresh, kProcessTag);
    return entry != nullptr;
}

// Counts a file of the process out; its record, now releasing, when it was
// its last, else null.
ProcessFiles* CountFileOut(ULONG process)
{
    KIRQL old;
    KeAcquireSpinLock(&gProcessLock, &old);
    ProcessFiles* entry = FindProcess(process);
    const bool last = entry != nullptr && --entry->Files == 0;
    if (last) entry->Releasing = TRUE;
    KeReleaseSpinLock(&gProcessLock, old);
    return last ? entry : nullptr;
}

// The release of the process is done: the record goes, and the opens that
// waited for it go on.
void EndRelease(ProcessFiles* entry)
{
    KIRQL old;
    KeAcquireSpinLock(&gProcessLock, &old);
    RemoveEntryList(&entry->Link);
    KeSetEvent(&entry->Released, IO_NO_INCREMENT, FALSE);
    const bool unwaited = entry->Waiters == 0;
    KeReleaseSpinLock(&gProcessLock, old);
    if (unwaited) ExFreePoolWithTag(entry, kProcessTag);
}

// What the proxy keeps per open file (FsContext).
struct ProxyFile {
    ULONG Process;  // the process that opened it
    KSPIN_LOCK Lock;
    LIST_ENTRY Waits;   // AC3_WAIT records of the waits still pending
    BOOLEAN CleanedUp;  // the last handle is closed: no new wait
    IAc3Api* Api;       // the AC-3 control object, once asked for
    IEventControl* Events;
};

// One pending event wait of a file.
struct AC3_WAIT {
    LIST_ENTRY Link;
    PIRP Irp;
    ProxyFile* File;
    BOOLEAN Detached;  // taken by the cleanup, which finishes the IRP
    KEVENT Done;       // set when the object has completed the IRP
};

// The OS services, connected at the first call; null when they cannot be,
// with *status (when given) the connect's status.
IasOSSrv* OsServices(NTSTATUS* status = nullptr)
{
    if (gOsSrv != nullptr) return gOsSrv;
    IasOSSrv* os = nullptr;
    const NTSTATUS connected = OsSrv_SYS_Connect(&os, {4, 0, 0});
    if (status != nullptr) *status = connected;
    if (!NT_SUCCESS(connected)) return nullptr;
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&gOsSrv), os, nullptr) != nullptr) {
        // Another requester connected first.
        os->Release();
        OsSrv_SYS_Disconnect();
    }
    return gOsSrv;
}

// A request the audio driver cannot serve: the OS services could not be
// connected (connected: that status) for want of memory, or are not there.
NTSTATUS NotReady(NTSTATUS connected)
{
    return connected == STATUS_INSUFFICIENT_RESOURCES ? STATUS_INSUFFICIENT_RESOURCES : STATUS_DEVICE_NOT_READY;
}

// One user request: the record is copied out of the shared buffer first,
// as the reply is written over it.
NTSTATUS UserRequest(PIRP irp, ULONG inLength, ULONG outLength)
{
    NTSTATUS connected = STATUS_SUCCESS;
    IasOSSrv* os = OsServices(&connected);
    if (os == nullptr) return NotReady(connected);
    IasDispatch* dispatch = nullptr;
    if (FAILED(os->QueryInterface(IID_IasDispatch, reinterpret_cast<void**>(&dispatch))) || dispatch == nullptr)
        return STATUS_DEVICE_NOT_READY;
    void* request = inLength != 0 ? ExAllocatePoolWithTag(NonPagedPool, inLength, kRequestTag) : nullptr;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (request != nullptr || inLength == 0) {
        void* buffer = irp->AssociatedIrp.SystemBuffer;
        if (inLength != 0) RtlCopyMemory(request, buffer, inLength);
        ULONG returned = 0;
        // The method's result travels in the reply; only a request without
        // room for one fails here.
        dispatch->Dispatch(request, buffer, inLength, outLength, &returned);
        status = outLength < sizeof(ULONG) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
        irp->IoStatus.Information = returned <= outLength ? returned : outLength;
        if (request != nullptr) ExFreePoolWithTag(request, kRequestTag);
    }
    dispatch->Release();
    return status;
}

// The AC-3 control object of the file, asked for at its first AC-3
// request; null when the audio driver has published none. The file object
// names its event face from then on.
IAc3Api* Ac3Of(PFILE_OBJECT fileObject, NTSTATUS* status)
{
    auto* file = static_cast<ProxyFile*>(fileObject->FsContext);
    if (file->Api != nullptr) return file->Api;
    IasOSSrv* os = OsServices(status);
    if (os == nullptr) return nullptr;
    ITvUnknown* object = nullptr;
    if (FAILED(os->QueryExternalInterface(IID_IAc3Api, &object)) || object == nullptr) return nullptr;
    IAc3Api* api = nullptr;
    IEventControl* events = nullptr;
    object->QueryInterface(IID_IAc3Api, reinterpret_cast<void**>(&api));
    object->QueryInterface(IID_IEventControl, reinterpret_cast<void**>(&events));
    object->Release();
    if (api == nullptr || events == nullptr) {
        if (api != nullptr) api->Release();
        if (events != nullptr) events->Release();
        return nullptr;
    }
    KIRQL old;
    KeAcquireSpinLock(&file->Lock, &old);
    const bool first = file->Api == nullptr;
    if (first) {
        // The event face first: a request that sees the object finds it.
        file->Events = events;
        fileObject->FsContext2 = events;
        file->Api = api;
    }
    KeReleaseSpinLock(&file->Lock, old);
    if (!first) {
        // Another request of the same file was first.
        api->Release();
        events->Release();
    }
    return file->Api;
}

// The completion routine of a listed wait, on the stack location below the
// proxy's: takes the wait off its file's list, or, when the cleanup has
// taken it, stops the completion for the cleanup to finish.
NTSTATUS NTAPI WaitCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* wait = static_cast<AC3_WAIT*>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&wait->File->Lock, &old);
    const bool detached = wait->Detached;
    if (!detached) RemoveEntryList(&wait->Link);
    KeReleaseSpinLock(&wait->File->Lock, old);
    if (!detached) {
        ExFreePoolWithTag(wait, kWaitTag);
        return STATUS_SUCCESS;
    }
    KeSetEvent(&wait->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Hands an event wait to the object's queue. A request without a file (a
// kernel sender's) is queued as it is; the waits of a file are listed.
NTSTATUS QueueWait(PIRP irp, ProxyFile* file, IEventControl* events)
{
    AC3_WAIT* wait = nullptr;
    if (file != nullptr) {
        // The completion routine needs the stack location below the proxy's.
        if (irp->CurrentLocation <= 1) return STATUS_INVALID_DEVICE_REQUEST;
        wait = static_cast<AC3_WAIT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AC3_WAIT), kWaitTag));
        if (wait == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        wait->Irp = irp;
        wait->File = file;
        wait->Detached = FALSE;
        KeInitializeEvent(&wait->Done, NotificationEvent, FALSE);
        KIRQL old;
        KeAcquireSpinLock(&file->Lock, &old);
        const bool open = !file->CleanedUp;
        if (open) InsertTailList(&file->Waits, &wait->Link);
        KeReleaseSpinLock(&file->Lock, old);
        if (!open) {
            ExFreePoolWithTag(wait, kWaitTag);
            return STATUS_CANCELLED;
        }
    }
    irp->IoStatus.Information = 0;
    IoMarkIrpPending(irp);
    if (wait != nullptr) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WaitCompleted, wait, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
    }
    // Cancelled before it could be queued: the object hands it back.
    if (events->QueueEvent(irp) != STATUS_PENDING) IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

// One AC-3 request. The object sees a copy of the request and a reply area
// of the handler's longest reply, zeroed, of which the caller gets what its
// buffer holds behind the result word.
NTSTATUS Ac3Request(PIRP irp, PFILE_OBJECT fileObject, ULONG inLength, ULONG outLength)
{
    auto* file = fileObject != nullptr ? static_cast<ProxyFile*>(fileObject->FsContext) : nullptr;
    if (outLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    IAc3Api* api = nullptr;
    IEventControl* events = nullptr;
    NTSTATUS connected = STATUS_SUCCESS;
    if (file != nullptr) {
        api = Ac3Of(fileObject, &connected);
        if (api != nullptr) {
            api->AddRef();
            events = file->Events;
            events->AddRef();
        }
    } else if (IasOSSrv* os = OsServices(&connected)) {
        ITvUnknown* object = nullptr;
        if (SUCCEEDED(os->QueryExternalInterface(IID_IAc3Api, &object)) && object != nullptr) {
            object->QueryInterface(IID_IAc3Api, reinterpret_cast<void**>(&api));
            object->QueryInterface(IID_IEventControl, reinterpret_cast<void**>(&events));
            object->Release();
        }
    }
    NTSTATUS status = NotReady(connected);
    if (api != nullptr && events != nullptr) {
        UCHAR* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        UCHAR request[AC3API_REQUEST_BYTES] = {};
        const ULONG length = inLength < sizeof request ? inLength : ULONG(sizeof request);
        if (length != 0) RtlCopyMemory(request, buffer, length);
        ULONG command = 0;
        RtlCopyMemory(&command, request, sizeof command);
        UCHAR reply[AC3API_REPLY_BYTES] = {};
        const ULONG room = outLength - AC3PROXY_REPLY_DATA;
        const ULONG replyLength = room < sizeof reply ? room : ULONG(sizeof reply);
        ULONG returned = 0;
        const HRESULT hr = api->Dispatch(request, reply, length, replyLength, &returned);
        if (command == AC3API_CMD_EVENTWAIT && length >= sizeof command && hr == AC3API_E_PENDING) {
            status = QueueWait(irp, file, events);
        } else {
            if (returned > replyLength) returned = replyLength;
            RtlCopyMemory(buffer + AC3PROXY_REPLY_RESULT, &hr, sizeof hr);
            RtlCopyMemory(buffer + AC3PROXY_REPLY_DATA, reply, returned);
            irp->IoStatus.Information = AC3PROXY_REPLY_DATA + returned;
            status = STATUS_SUCCESS;
        }
    }
    if (api != nullptr) api->Release();
    if (events != nullptr) events->Release();
    return status;
}

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    if (code == IOCTL_TVPROXY_USER_REQUEST) {
        status = UserRequest(irp, inLength, outLength);
    } else if (code == IOCTL_TVPROXY_AC3_REQUEST) {
        status = Ac3Request(irp, sp->FileObject, inLength, outLength);
        // A queued wait is the object's to complete.
        if (status == STATUS_PENDING) return status;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Writes a 32-bit answer when the caller's buffer holds one.
NTSTATUS AnswerCount(PIRP irp, ULONG outLength, LONG count)
{
    if (outLength >= sizeof(ULONG)) {
        *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = ULONG(count);
        irp->IoStatus.Information = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchInternal(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case kGetVersion:
        if (outLength < sizeof(VersionInfo)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            *static_cast<VersionInfo*>(irp->AssociatedIrp.SystemBuffer) = {4, 0, 0};
            irp->IoStatus.Information = sizeof(VersionInfo);
            status = STATUS_SUCCESS;
        }
        break;
    case kLoad:
        status = AnswerCount(irp, outLength, InterlockedIncrement(&gClients));
        break;
    case kUnload: {
        LONG count = gClients;
        if (count > 0) count = InterlockedDecrement(&gClients);
        status = AnswerCount(irp, outLength, count);
        break;
    }
    case IOCTL_TVPROXY_SET_TEST_HOOK:
        // Internal, so only a kernel sender (a test) reaches it.
        status = STATUS_INVALID_PARAMETER;
        if (sp->Parameters.DeviceIoControl.InputBufferLength == sizeof(PROXY_TEST_HOOK)) {
            RtlCopyMemory(&gTestHook, irp->AssociatedIrp.SystemBuffer, sizeof(PROXY_TEST_HOOK));
            status = STATUS_SUCCESS;
        }
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (fileObject != nullptr) {
        auto* file = static_cast<ProxyFile*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ProxyFile), kFileTag));
        if (file == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        KeInitializeSpinLock(&file->Lock);
        file->Process = CurrentProcess();
        if (!CountFileIn(file->Process)) {
            ExFreePoolWithTag(file, kFileTag);
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        InitializeListHead(&file->Waits);
        file->CleanedUp = FALSE;
        file->Api = nullptr;
        file->Events = nullptr;
        fileObject->FsContext = file;
        fileObject->FsContext2 = nullptr;
    }
    return Complete(irp, STATUS_SUCCESS);
}

// The process's last file is gone: the dispatcher forgets what it handed
// out to the process.
void ReleaseProcess(ULONG process)
{
    IasOSSrv* os = gOsSrv;
    if (os == nullptr) return;  // it never sent a user request
    IasDispatchCleanup* cleanup = nullptr;
    if (FAILED(os->QueryInterface(IID_IasDispatchCleanup, reinterpret_cast<void**>(&cleanup))) || cleanup == nullptr)
        return;
    cleanup->ReleaseOwner(process);
    cleanup->Release();
}

// The last handle is closed: every wait sent on it is cancelled and
// finished here, and no new one is taken.
NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* file = fileObject != nullptr ? static_cast<ProxyFile*>(fileObject->FsContext) : nullptr;
    if (file != nullptr) {
        LIST_ENTRY taken;
        InitializeListHead(&taken);
        KIRQL old;
        KeAcquireSpinLock(&file->Lock, &old);
        file->CleanedUp = TRUE;
        while (!IsListEmpty(&file->Waits)) {
            PLIST_ENTRY entry = RemoveHeadList(&file->Waits);
            CONTAINING_RECORD(entry, AC3_WAIT, Link)->Detached = TRUE;
            InsertTailList(&taken, entry);
        }
        KeReleaseSpinLock(&file->Lock, old);
        // A detached wait's IRP stays until it is finished below, whoever
        // completes it meanwhile.
        for (PLIST_ENTRY e = taken.Flink; e != &taken; e = e->Flink)
            IoCancelIrp(CONTAINING_RECORD(e, AC3_WAIT, Link)->Irp);
        while (!IsListEmpty(&taken)) {
            auto* wait = CONTAINING_RECORD(RemoveHeadList(&taken), AC3_WAIT, Link);
            KeWaitForSingleObject(&wait->Done, Executive, KernelMode, FALSE, nullptr);
            PIRP done = wait->Irp;
            ExFreePoolWithTag(wait, kWaitTag);
            IoCompleteRequest(done, IO_NO_INCREMENT);
        }
        if (ProcessFiles* releasing = CountFileOut(file->Process)) {
            TestStep(PROXY_TEST_STEP_RELEASE, file->Process);
            ReleaseProcess(file->Process);
            EndRelease(releasing);
        }
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* file = fileObject != nullptr ? static_cast<ProxyFile*>(fileObject->FsContext) : nullptr;
    if (file != nullptr) {
        if (file->Api != nullptr) file->Api->Release();
        if (file->Events != nullptr) file->Events->Release();
        fileObject->FsContext = nullptr;
        fileObject->FsContext2 = nullptr;
        ExFreePoolWithTag(file, kFileTag);
    }
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Ready before the device can be opened.
    KeInitializeSpinLock(&gProcessLock);
    InitializeListHead(&gProcesses);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVPROXY");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, kDeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\??\\TVPROXY");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    device->Flags |= DO_BUFFERED_IO;
    // One stack location below the proxy's carries an event wait's
    // completion routine.
    device->StackSize = 2;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The connected clients, for the machine's account.
TV_IMAGE_EXPORT LONG TvProxyClients() { return gClients; }
