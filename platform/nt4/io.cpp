// I/O manager: devices, IRPs, completion, cancellation and device-control
// requests.
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "expool.h"
#include "iop.h"
#include "keinternal.h"
#include "keirql.h"
#include "usermode.h"

namespace {

// The blocks allocated under these tags are given back with the same tag, so both ends must change
// together. The exception is kBufferTag: FinishRequest frees a system buffer with plain
// ExFreePool, because a driver may have put in its own.
constexpr ULONG kIrpTag = IopTag("Irp ");
constexpr ULONG kDeviceTag = IopTag("IDev");
constexpr ULONG kNameTag = IopTag("IoNm");
constexpr ULONG kBufferTag = IopTag("IoBf");
constexpr ULONG kFileTag = IopTag("IFil");

// Guards device stacks (attach, detach, walks) and the shutdown list.
std::mutex& DatabaseLock()
{
    // Created on first use and not destroyed at exit, so a thread still running then, or another
    // static's destructor, finds it intact. The other accessors below follow the same pattern.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Each entry owns one reference to its device. Whoever removes an entry must drop that reference.
std::vector<PDEVICE_OBJECT>& ShutdownList()
{
    static auto* list = new std::vector<PDEVICE_OBJECT>;
    return *list;
}

// IoCancelIrp takes this lock and calls the driver's cancel routine with it held. The routine
// releases it.
KSPIN_LOCK gCancelLock;

// Data about an IRP that its public layout has no room for, keyed by its address. An entry must go
// before the IRP's memory does, or a later IRP at the same address would inherit it.
struct IrpContexts {
    std::mutex Lock;
    std::unordered_map<PIRP, IOP_IRP_CONTEXT> Map;
};

IrpContexts& Contexts()
{
    static auto* contexts = new IrpContexts;
    return *contexts;
}

// The user requests that may pend. Recursive: a request cancelled while
// the list is held may complete at once in the same thread.
struct UserRequests {
    std::recursive_mutex Lock;
    std::unordered_set<PIRP> Pending;
};

UserRequests& PendingUserRequests()
{
    static auto* requests = new UserRequests;
    return *requests;
}

// The IRPs of IoAllocateIrp not yet freed, each with the driver that each
// stack location was sent to: while a location is at or below the IRP's
// current one, its driver holds the IRP or waits for its completion.
struct LiveIrps {
    std::mutex Lock;
    // The vector is indexed by CurrentLocation, so it has StackSize + 1 slots and slot 0 stays
    // unused. With StackSize 2 the slots are 0 to 2: the first IofCallDriver lowers
    // CurrentLocation from 3 to 2 and fills slot 2, the next driver's call fills slot 1.
    std::unordered_map<PIRP, std::vector<PDRIVER_OBJECT>> Map;
};

LiveIrps& TheLiveIrps()
{
    static auto* irps = new LiveIrps;
    return *irps;
}

// Erasing an IRP that was not tracked does nothing, so FinishRequest may call this for any
// request.
void ForgetUserRequest(PIRP irp)
{
    UserRequests& r = PendingUserRequests();
    std::lock_guard<std::recursive_mutex> guard(r.Lock);
    r.Pending.erase(irp);
}

// Copies the entry and removes it under one hold of the lock, so two callers cannot both get it.
// When there is none, *context keeps what the caller put there.
bool TakeIrpContext(PIRP irp, IOP_IRP_CONTEXT* context)
{
    IrpContexts& c = Contexts();
    std::lock_guard<std::mutex> guard(c.Lock);
    auto it = c.Map.find(irp);
    if (it == c.Map.end()) return false;
    *context = it->second;
    c.Map.erase(it);
    return true;
}

VOID DeleteDevice(PVOID body)
{
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    // Read before the block is freed. The driver's reference, taken in IoCreateDevice, is dropped
    // last, since the device points at the driver until its memory is gone.
    PDRIVER_OBJECT driver = device->DriverObject;
    ExFreePoolWithTag(device, kDeviceTag);
    ObDereferenceObject(driver);
}

// An IRP of StackSize locations; null when pool is short, unless it must
// not fail (refusable false: see tvke::AllocateUnrefused).
PIRP AllocateIrp(CCHAR StackSize, bool refusable)
{
    if (StackSize < 1) return nullptr;
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(refusable ? ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag)
                                            : tvke::AllocateUnrefused(size, kIrpTag));
    if (!irp) return nullptr;
    IoInitializeIrp(irp, size, StackSize);
    LiveIrps& live = TheLiveIrps();
    std::lock_guard<std::mutex> guard(live.Lock);
    // A null slot means that the location was not sent to a driver yet. The entry stays until
    // IoFreeIrp erases it.
    live.Map[irp].assign(size_t(StackSize) + 1, nullptr);
    return irp;
}

// A synchronous request about the file for the top of its device's stack;
// the caller sends it with IopCallAndWait. Null when pool is short, but for
// a cleanup or a close: a file's cleanup and close cannot fail, so the
// driver gets them however memory stands (their IRPs are never refused).
PIRP NewFileRequest(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, ULONG flags, KPROCESSOR_MODE mode,
                    PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    PIRP irp = AllocateIrp(top->StackSize, major == IRP_MJ_CREATE);
    if (!irp) return nullptr;
    KeInitializeEvent(event, NotificationEvent, FALSE);
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->Flags = flags | IRP_SYNCHRONOUS_API;
    irp->RequestorMode = mode;
    // The next location, not the current one: IofCallDriver steps down to it, and the top driver
    // then sees it as its own.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    // The file goes in the stack location but not in OriginalFileObject, so FinishRequest drops no
    // reference to it. That matters for a close, which is sent from DeleteFile when no reference
    // is left to drop.
    sp->FileObject = file;
    return irp;
}

// Sends a cleanup or close request for the file and waits for it.
VOID SendFileRequest(PFILE_OBJECT file, UCHAR major)
{
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    // The event and the status block may live on this stack because IopCallAndWait comes back only
    // after a pending request has signalled the event.
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    PIRP irp = NewFileRequest(top, file, major, IRP_CLOSE_OPERATION, KernelMode, &event, &iosb);
    IopCallAndWait(top, irp, &event, &iosb);
}

// Frees a file object after the last reference: a file that was opened
// gets its close request first, then its device is let go.
VOID DeleteFile(PVOID body)
{
    auto* file = static_cast<PFILE_OBJECT>(body);
    // IopOpenDevice sets FO_HANDLE_CREATED after a successful create, so a file whose create
    // failed gets no close. The request goes out while the name and the device reference are still
    // there for the driver to use.
    if (file->Flags & FO_HANDLE_CREATED) SendFileRequest(file, IRP_MJ_CLOSE);
    if (file->FileName.Buffer) IopFreeString(&file->FileName);
    ObDereferenceObject(file->DeviceObject);
    ExFreePoolWithTag(file, kFileTag);
}

}  // namespace

NTSTATUS NTAPI IopInvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // A constant, not Irp->IoStatus.Status: the completion above may already have freed the IRP.
    return STATUS_INVALID_DEVICE_REQUEST;
}

namespace {

// Finishes an IRP whose stack locations are all done (what NT does in the
// requester's thread): buffered output, MDLs, status block, event, file.
VOID FinishRequest(PIRP Irp)
{
    // Zeroed, so that an IRP without an entry has no event object to release and its status block
    // is written without the user range check.
    IOP_IRP_CONTEXT context = {};
    bool known = TakeIrpContext(Irp, &context);
    // Must come before IoFreeIrp. IopCancelUserRequests holds the list's lock while it works and
    // counts on a listed IRP being allocated, so this call waits until that pass is over.
    ForgetUserRequest(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (Irp->Flags & IRP_BUFFERED_IO) {
        // IRP_INPUT_OPERATION marks requests whose data flows back to the caller. The test is
        // !NT_ERROR and not NT_SUCCESS, so a warning such as STATUS_BUFFER_OVERFLOW still delivers
        // the part that fitted.
        if ((Irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && Irp->UserBuffer &&
            Irp->AssociatedIrp.SystemBuffer) {
            // Information is the driver's count; never copy more than the
            // caller's output buffer holds.
            ULONG_PTR count = Irp->IoStatus.Information;
            // With an output buffer of 100 bytes and a driver that reports 512, 100 bytes are
            // copied.
            if (known && count > context.OutputLength) count = context.OutputLength;
            // User memory is checked again here, as it may have been freed while the request was
            // pending. The copy is then skipped and the status stays the driver's.
            if (count && (Irp->RequestorMode == KernelMode || TvIsUserRange(Irp->UserBuffer, count, TRUE)))
                std::memcpy(Irp->UserBuffer, Irp->AssociatedIrp.SystemBuffer, count);
        }
        // A driver that builds its own buffered IRP may use any tag.
        if (Irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePool(Irp->AssociatedIrp.SystemBuffer);
        Irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = Irp->MdlAddress; mdl;) {
        // Fetched first, since IoFreeMdl ends the life of the node that holds the link.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    Irp->MdlAddress = nullptr;
    if (Irp->UserIosb) {
        // A status block in user memory that was freed meanwhile is skipped.
        if (!context.UserStatusBlock || TvIsUserRange(Irp->UserIosb, sizeof(IO_STATUS_BLOCK), TRUE)) {
            // Information goes first and Status last with release order, so a thread that polls
            // Status with an acquire read finds Information already in place.
            Irp->UserIosb->Information = Irp->IoStatus.Information;
            __atomic_store_n(&Irp->UserIosb->Status, Irp->IoStatus.Status, __ATOMIC_RELEASE);
        }
    }
    // Both pointers are saved because the IRP is freed before the event is set. Once the event is
    // signalled, a waiter may return and take its event and status block off the stack, so nothing
    // after KeSetEvent may touch them. The references are dropped last, which keeps an event that
    // lives in one of those objects valid while it is set.
    PKEVENT event = Irp->UserEvent;
    PFILE_OBJECT file = Irp->Tail.Overlay.OriginalFileObject;
    IoFreeIrp(Irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    if (context.EventObject) ObDereferenceObject(context.EventObject);
    if (file) ObDereferenceObject(file);
}

}  // namespace

// Each type ties objects to the routine that destroys them. IopOpenDevice compares the address of
// ObpDeviceType to tell a device from other named objects.
OBJECT_TYPE ObpDeviceType = {"Device", DeleteDevice};
OBJECT_TYPE ObpFileType = {"File", DeleteFile};

std::u16string IopString(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer) return {};
    // Length counts bytes and the string need not end in a null, so the size comes from Length
    // alone: 10 bytes give 5 characters.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string IopString(PCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

NTSTATUS IopMakeString(const std::u16string& text, PUNICODE_STRING out)
{
    size_t bytes = text.size() * sizeof(WCHAR);
    // The terminator counts towards MaximumLength, which must fit a USHORT. 32766 characters need
    // 65534 bytes and pass; 32767 need 65536 and are refused. On any failure *out is left as it
    // was.
    if (bytes + sizeof(WCHAR) > MAXUSHORT) return STATUS_OBJECT_NAME_INVALID;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), kNameTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, text.data(), bytes);
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(bytes);
    out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Takes strings made by IopMakeString, since the tag must match. Clearing the fields makes a
// second call do nothing.
VOID IopFreeString(PUNICODE_STRING s)
{
    if (s->Buffer) ExFreePoolWithTag(s->Buffer, kNameTag);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// Replaces an entry the IRP already has. Set it before the IRP is sent, because completion takes
// the entry and may run inside IoCallDriver.
VOID IopSetIrpContext(PIRP irp, const IOP_IRP_CONTEXT& context)
{
    IrpContexts& c = Contexts();
    std::lock_guard<std::mutex> guard(c.Lock);
    c.Map[irp] = context;
}

// Call this before sending the IRP. Afterwards, FinishRequest could already have run its erase,
// and the insert would leave a freed IRP in the list.
VOID IopTrackUserRequest(PIRP irp)
{
    UserRequests& r = PendingUserRequests();
    std::lock_guard<std::recursive_mutex> guard(r.Lock);
    r.Pending.insert(irp);
}

// A snapshot: the count may change as soon as the lock is released.
extern "C" ULONG TvIoPendingUserRequests(void)
{
    UserRequests& r = PendingUserRequests();
    std::lock_guard<std::recursive_mutex> guard(r.Lock);
    return ULONG(r.Pending.size());
}

VOID IopCancelUserRequests(PFILE_OBJECT file, PETHREAD thread)
{
    UserRequests& r = PendingUserRequests();
    // Held throughout: a request still listed has not been freed, and none
    // can be added meanwhile.
    std::lock_guard<std::recursive_mutex> guard(r.Lock);
    // The matches are collected first because IoCancelIrp may complete a request on this thread,
    // and the erase in ForgetUserRequest would invalidate the iterator of a loop over Pending.
    std::vector<PIRP> mine;
    for (PIRP irp : r.Pending)
        if (irp->Tail.Overlay.OriginalFileObject == file && irp->Tail.Overlay.Thread == thread) mine.push_back(irp);
    // Cancelling one request can make a driver complete another of them. Membership is checked
    // again each time, so an IRP that was freed this way is not touched.
    for (PIRP irp : mine)
        if (r.Pending.count(irp) != 0) IoCancelIrp(irp);
}

// The event and status block must be the ones stored in the IRP. The IRP belongs to the drivers
// once it is sent and may be freed on return, so the final status of a pending request is read
// from the status block, not from the IRP.
NTSTATUS IopCallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    return status;
}

NTSTATUS IopOpenDevice(const std::u16string& name, ACCESS_MASK access, ULONG disposition, ULONG options, USHORT share,
                       KPROCESSOR_MODE mode, PFILE_OBJECT* out)
{
    *out = nullptr;
    PVOID body;
    // Receives what the lookup leaves of the name. It becomes the file name that the driver sees
    // in its create request.
    std::u16string rest;
    NTSTATUS status = ObpLookupObject(name, &body, &rest);
    if (!NT_SUCCESS(status)) return status;
    // The lookup hands back a referenced object, so each early exit from here to the file's
    // creation has to drop that reference.
    if (ObpTypeOf(body) != &ObpDeviceType) {
        ObDereferenceObject(body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    // IoCreateDevice sets DO_DEVICE_INITIALIZING and IoDeleteDevice sets DOE_DELETE_PENDING, so a
    // device can be opened only between those two stages of its life.
    if ((device->Flags & DO_DEVICE_INITIALIZING) ||
        (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING)) {
        ObDereferenceObject(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* file = static_cast<PFILE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
    if (!file) {
        ObDereferenceObject(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(file, 0, sizeof(*file));
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;  // the lookup's reference is the file's
    // GENERIC_ALL grants both kinds of access. A request for attributes alone sets neither flag.
    file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    // From here on the file is an object, and failures drop its reference instead of freeing parts
    // by hand: DeleteFile then releases the name, the device and the block.
    ObpCreateObject(file, &ObpFileType);
    if (!rest.empty()) {
        status = IopMakeString(rest, &file->FileName);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(file);
            return status;
        }
    }
    // The create goes to the top of the stack, so filters attached above the named device see it
    // first.
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    KEVENT event;
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = NewFileRequest(top, file, IRP_MJ_CREATE, IRP_CREATE_OPERATION, mode, &event, &iosb);
    if (!irp) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // May stay on the stack, because the create request is finished by the time IopCallAndWait
    // returns.
    IO_SECURITY_CONTEXT security = {nullptr, nullptr, access, options};
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.Create.SecurityContext = &security;
    // The disposition takes the high byte and the options the low 24 bits: FILE_OPEN (1) with
    // FILE_NON_DIRECTORY_FILE (0x40) gives 0x01000040.
    sp->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
    sp->Parameters.Create.ShareAccess = share;
    status = IopCallAndWait(top, irp, &event, &iosb);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);  // never opened: no close is sent
        return status;
    }
    // Set only now that the driver accepted the create; from here on, the last dereference sends a
    // close.
    file->Flags |= FO_HANDLE_CREATED;
    *out = file;
    return STATUS_SUCCESS;
}

// Tells the drivers that the last handle is gone. The caller's reference remains, and the close
// follows when the last reference is dropped.
VOID IopCleanupFile(PFILE_OBJECT file)
{
    SendFileRequest(file, IRP_MJ_CLEANUP);
    file->Flags |= FO_CLEANUP_COMPLETE;
}

// Builds the request but does not send it. The event and status block are left for the caller to
// fill in. On failure everything allocated here is released and *result stays null.
NTSTATUS IopBuildDeviceControl(ULONG code, PDEVICE_OBJECT device, PFILE_OBJECT file, PVOID in, ULONG inLength,
                               PVOID out, ULONG outLength, BOOLEAN internal, KPROCESSOR_MODE mode, PIRP* result)
{
    *result = nullptr;
    ULONG method = METHOD_FROM_CTL_CODE(code);
    // METHOD_NEITHER hands the raw pointers to the driver, which has to check them itself. The
    // output buffer of the two direct methods is checked when its pages are locked below, with the
    // caller's mode.
    if (mode == UserMode && method != METHOD_NEITHER) {
        // The I/O manager reads the input and writes the output of these
        // methods itself, so it checks them first.
        if (!TvIsUserRange(in, inLength, FALSE)) return STATUS_ACCESS_VIOLATION;
        if (method == METHOD_BUFFERED && !TvIsUserRange(out, outLength, TRUE)) return STATUS_ACCESS_VIOLATION;
    }
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = mode;
    irp->UserBuffer = out;
    IopSetIrpContext(irp, IOP_IRP_CONTEXT{outLength, nullptr, FALSE});
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->FileObject = file;
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = inLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outLength;

    // A buffered request uses one system buffer for both directions, so it takes the larger size:
    // 16 bytes in and 64 out allocate 64. A direct request buffers its input alone and would
    // allocate 16.
    ULONG systemLength = method == METHOD_BUFFERED ? (inLength > outLength ? inLength : outLength) : inLength;
    if (method != METHOD_NEITHER && systemLength) {
        PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, systemLength, kBufferTag);
        if (!buffer) {
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (inLength) std::memcpy(buffer, in, inLength);
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        // Direct methods get no copy back, since the driver writes to the caller's locked pages
        // through the MDL.
        if (method == METHOD_BUFFERED && outLength) irp->Flags |= IRP_INPUT_OPERATION;
    }
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && outLength) {
        PMDL mdl = IoAllocateMdl(out, outLength, FALSE, FALSE, irp);
        // The access is what the driver does to the buffer: with METHOD_IN_DIRECT it reads the
        // caller's output buffer, with METHOD_OUT_DIRECT it writes to it.
        NTSTATUS status =
            mdl ? TvMmProbeAndLockPages(mdl, mode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess)
                : STATUS_INSUFFICIENT_RESOURCES;
        // The IRP was not sent, so FinishRequest will not run and its work is undone here. The MDL
        // is freed without an unlock because locking it failed. IoFreeIrp also removes the context
        // set above.
        if (!NT_SUCCESS(status)) {
            if (mdl) IoFreeMdl(mdl);
            irp->MdlAddress = nullptr;
            if (irp->AssociatedIrp.SystemBuffer) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
            IoFreeIrp(irp);
            return status;
        }
    }
    if (method == METHOD_NEITHER) sp->Parameters.DeviceIoControl.Type3InputBuffer = in;
    *result = irp;
    return STATUS_SUCCESS;
}

extern "C" {

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject)
{
    *DeviceObject = nullptr;
    // The device object, its extension (8-byte aligned) and the I/O
    // manager's per-device data, in one block.
    SIZE_T head = (sizeof(DEVICE_OBJECT) + 7) & ~SIZE_T(7);
    // Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16.
    SIZE_T extension = (SIZE_T(DeviceExtensionSize) + 7) & ~SIZE_T(7);
    // The first test catches a size so large that the rounding wraps where SIZE_T has 32 bits:
    // 0xFFFFFFFC + 7 becomes 3 and rounds to 0. The second keeps the block within 0xFFFF bytes, so
    // that Size below fits its USHORT.
    if (extension < DeviceExtensionSize || head + extension + sizeof(DEVOBJ_EXTENSION) > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    SIZE_T total = head + extension + sizeof(DEVOBJ_EXTENSION);
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, total, kDeviceTag));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, total);
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
    auto* doe = reinterpret_cast<PDEVOBJ_EXTENSION>(block + head + extension);
    device->Type = IO_TYPE_DEVICE;
    // Covers the device object and the extension as asked for, without the padding or the I/O
    // manager's own data behind it.
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // While DO_DEVICE_INITIALIZING is set, IopOpenDevice refuses the device, although its name can
    // be found as soon as it is inserted below.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (DeviceName ? DO_DEVICE_HAS_NAME : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = DeviceExtensionSize ? block + head : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->DeviceObjectExtension = doe;
    doe->Type = IO_TYPE_DEVICE;
    doe->Size = sizeof(DEVOBJ_EXTENSION);
    doe->DeviceObject = device;
    // Taken before the device becomes an object, because DeleteDevice drops it even when the name
    // insertion below fails.
    ObReferenceObject(DriverObject);  // the driver outlives its devices
    ObpCreateObject(device, &ObpDeviceType);
    if (DeviceName) {
        NTSTATUS status = ObpInsertName(IopString(DeviceName), device);
        if (!NT_SUCCESS(status)) {
            // Runs DeleteDevice, which frees the block and releases the driver. The device is not
            // yet in the driver's list, so there is nothing to unlink.
            ObDereferenceObject(device);
            return status;
        }
    }
    {
        std::lock_guard<std::mutex> guard(DatabaseLock());
        // New devices go to the front, so the driver's list runs from newest to oldest.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Takes the device out of reach and drops the reference from its creation. The memory stays while
// others hold references, such as open files.
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    {
        std::lock_guard<std::mutex> guard(DatabaseLock());
        // Set under the lock that IoAttachDeviceToDeviceStack holds when it tests the flag, so no
        // device can attach on top after this point.
        DeviceObject->DeviceObjectExtension->ExtensionFlags |= DOE_DELETE_PENDING;
        // Walks the links rather than the devices, so the head of the list and a later entry are
        // unlinked in the same way.
        for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link; link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
        auto& list = ShutdownList();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == DeviceObject) {
                list.erase(it);
                // Cannot be the last reference: the one from creation is held until the end of
                // this routine.
                ObDereferenceObject(DeviceObject);
                break;
            }
        }
    }
    ObpRemoveObjectName(DeviceObject);
    ObDereferenceObject(DeviceObject);
}

// Attaches above the current top, which need not be TargetDevice, and returns the device it landed
// on; that is where the caller must forward its IRPs. If B already sits on A, attaching C to A
// puts C on B, returns B and gives C a StackSize of 3.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::mutex> guard(DatabaseLock());
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice) top = top->AttachedDevice;
    // Null tells the caller that nothing was changed. The test looks at the top device, since that
    // is the one to be attached to.
    if (top->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) return nullptr;
    top->AttachedDevice = SourceDevice;
    // IRPs are allocated with the StackSize of the device they are sent to, so each layer must
    // count one location more than the one beneath.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    return top;
}

// Takes the lower device, the one returned by the attach, and clears the link on both sides. The
// StackSize of the device above is not lowered.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::mutex> guard(DatabaseLock());
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above) above->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Returns the top without a reference, so the caller must know that the device stays alive.
PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(DatabaseLock());
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(DatabaseLock());
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    // Taken before the lock is released. IoDeleteDevice needs the same lock before it drops the
    // creation reference, so the device cannot vanish in between.
    ObReferenceObject(DeviceObject);
    return DeviceObject;
}

PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

// The caller gets one reference, to the file object, which keeps the file's device alive. It must
// drop that reference on the file and not on the returned device.
NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                        PDEVICE_OBJECT* DeviceObject)
{
    PFILE_OBJECT file;
    NTSTATUS status =
        IopOpenDevice(IopString(ObjectName), DesiredAccess, FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, KernelMode, &file);
    if (!NT_SUCCESS(status)) return status;
    // NT opens a handle and closes it again at once: the cleanup request
    // goes out now, the close when the caller drops the file object.
    IopCleanupFile(file);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject)
{
    ObReferenceObject(DeviceObject);
    std::lock_guard<std::mutex> guard(DatabaseLock());
    ShutdownList().push_back(DeviceObject);
    return STATUS_SUCCESS;
}

VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject)
{
    // Stays null when the device is not listed, for instance because IoDeleteDevice or the
    // shutdown has taken its entry, and with it the reference.
    PDEVICE_OBJECT found = nullptr;
    {
        std::lock_guard<std::mutex> guard(DatabaseLock());
        auto& list = ShutdownList();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == DeviceObject) {
                found = *it;
                list.erase(it);
                break;
            }
        }
    }
    if (found) ObDereferenceObject(found);
}

// Notifies devices in reverse order of registration. The lock is not held while a request runs,
// because a driver may call IoUnregisterShutdownNotification or IoDeleteDevice from its handler
// and the mutex is not recursive. The list is therefore read afresh in each round.
NTSTATUS TvIoShutdownSystem(void)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        PDEVICE_OBJECT device;
        {
            std::lock_guard<std::mutex> guard(DatabaseLock());
            auto& list = ShutdownList();
            if (list.empty()) return result;
            device = list.back();
            list.pop_back();
        }
        KEVENT event;
        IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Goes to the registered device itself, not to the top of its stack. If no IRP can be
        // built, the failure is remembered and the remaining devices still get theirs.
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, nullptr, &event, &iosb);
        if (irp)
            IopCallAndWait(device, irp, &event, &iosb);
        else
            result = STATUS_INSUFFICIENT_RESOURCES;
        ObDereferenceObject(device);
    }
}

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN) { return AllocateIrp(StackSize, true); }

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // Starts one past the last location, with the pointer to match. With StackSize 3 it is 4, and
    // the first IofCallDriver makes it 3. Location n is element n - 1 of the array behind the IRP.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<UCHAR*>(Irp) + sizeof(IRP)) + StackSize;
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    IOP_IRP_CONTEXT unused;
    TakeIrpContext(Irp, &unused);
    // The type is cleared on the way out, so an IRP freed twice stops the machine if its memory
    // still shows the cleared type.
    if (Irp->Type != IO_TYPE_IRP)
        KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    Irp->Type = 0;
    {
        LiveIrps& live = TheLiveIrps();
        std::lock_guard<std::mutex> guard(live.Lock);
        // Must happen before the memory is released. Otherwise another thread could get the same
        // address from AllocateIrp and lose its new entry to this erase.
        live.Map.erase(Irp);
    }
    ExFreePoolWithTag(Irp, kIrpTag);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0, reinterpret_cast<ULONG_PTR>(Irp));
    // Counter and pointer move down together. With a StackCount of 1 the first call goes from 2 to
    // 1; a second call reaches 0, where there is no location left, and stops the machine.
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0) KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    PIO_STACK_LOCATION sp = --Irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = DeviceObject;
    {
        LiveIrps& live = TheLiveIrps();
        std::lock_guard<std::mutex> guard(live.Lock);
        // An IRP that a driver set up in its own memory with IoInitializeIrp has no entry here and
        // is passed on untracked.
        auto it = live.Map.find(Irp);
        if (it != live.Map.end() && size_t(Irp->CurrentLocation) < it->second.size())
            it->second[Irp->CurrentLocation] = DeviceObject->DriverObject;
    }
    // Copied now, because the dispatch routine may complete and free the IRP. After it returns,
    // neither Irp nor sp may be read.
    const UCHAR major = sp->MajorFunction;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    if (!dispatch) dispatch = IopInvalidDeviceRequest;
    // The routine returns as it was called: same IRQL, no spin lock of its own.
    const KIRQL irql = KeGetCurrentIrql();
    const ULONG locks = tvke::HeldSpinLocks(nullptr);
    const NTSTATUS status = dispatch(DeviceObject, Irp);
    tvke::CheckDispatchReturn(DeviceObject, major, irql, locks);
    return status;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    // Catches a request that has already been walked past its last location, or whose type was
    // cleared by IoFreeIrp.
    if (Irp->CurrentLocation > Irp->StackCount + 1 || Irp->Type != IO_TYPE_IRP)
        KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    // A cancel on another thread may be taking the (already cleared)
    // routine at the same time: the check reads it as that one writes it.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
        KeBugCheckEx(CANCEL_STATE_IN_COMPLETED_IRP, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    if (Irp->IoStatus.Status == STATUS_PENDING)
        KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(Irp), STATUS_PENDING, 0, 0);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0, reinterpret_cast<ULONG_PTR>(Irp));

    // Walk up the stack: each location holds the completion routine that
    // the driver above set for it.
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    // CurrentLocation runs one ahead of sp: sp is the location just finished, and CurrentLocation
    // belongs to the driver that set its routine. With two locations, completed from location 1,
    // the first pass handles sp 1 with CurrentLocation 2. The second handles sp 2 with
    // CurrentLocation 3, the originator's routine, which has no location and gets a null device.
    // At 4 the loop ends.
    for (Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++; Irp->CurrentLocation <= Irp->StackCount + 1;
         sp++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = (NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                      (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL));
        // Saved before the location is wiped. The wipe cannot wait until after the routine, which
        // may free the IRP or send it down again through this same location.
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        std::memset(sp, 0, sizeof(*sp));
        if (invoke && routine) {
            PDEVICE_OBJECT device =
                Irp->CurrentLocation == Irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // Records the running routine and its context, so that freeing pool which holds the
            // context can be detected while the routine runs.
            tvke::RunningCompletion frame;
            tvke::EnterCompletionRoutine(&frame, context);
            const NTSTATUS more = routine(device, Irp, context);
            tvke::LeaveCompletionRoutine(&frame);
            // The IRP now belongs to whoever set the routine and may already be freed, so it must
            // not be touched. A later IoCompleteRequest continues the walk from the current
            // location.
            if (more == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine to do it, the pending mark is carried to the location above. The
            // originator has no location, hence the bound on CurrentLocation.
            IoMarkIrpPending(Irp);
        }
    }
    FinishRequest(Irp);
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&gCancelLock, Irql); }

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&gCancelLock, Irql); }

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Stays set even if no routine is found, so a driver that looks at Cancel later can still act
    // on it.
    Irp->Cancel = TRUE;
    // Exchanges the routine for null, so just one party gets it: either this call or a driver that
    // clears the routine before it completes the IRP.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        KeBugCheckEx(CANCEL_STATE_IN_COMPLETED_IRP, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    // The routine is entered with the cancel lock held and must release it with this IRQL. It may
    // also complete the IRP, so nothing reads the IRP afterwards.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp;
    NTSTATUS status =
        IopBuildDeviceControl(IoControlCode, DeviceObject, nullptr, InputBuffer, InputBufferLength, OutputBuffer,
                              OutputBufferLength, InternalDeviceIoControl, KernelMode, &irp);
    // The reason for the failure is lost here; callers see null for bad parameters and short
    // memory alike.
    if (!NT_SUCCESS(status)) return nullptr;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp) return nullptr;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = static_cast<UCHAR>(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        bool read = MajorFunction == IRP_MJ_READ;
        // Serves writes as well, since the Read and Write parameters have the same layout.
        sp->Parameters.Read.Length = Length;
        if (StartingOffset) sp->Parameters.Read.ByteOffset = *StartingOffset;
        irp->UserBuffer = Buffer;
        IopSetIrpContext(irp, IOP_IRP_CONTEXT{Length, nullptr, FALSE});
        // The device's flags choose how data travels: through a system buffer, through locked
        // pages, or, with neither flag, as the bare UserBuffer pointer.
        if ((DeviceObject->Flags & DO_BUFFERED_IO) && Length) {
            PVOID system = ExAllocatePoolWithTag(NonPagedPool, Length, kBufferTag);
            if (!system) {
                IoFreeIrp(irp);
                return nullptr;
            }
            // A write carries its data down in the buffer. A read is marked IRP_INPUT_OPERATION
            // instead, and FinishRequest copies the result back, up to the Length stored in the
            // context.
            if (!read) std::memcpy(system, Buffer, Length);
            irp->AssociatedIrp.SystemBuffer = system;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
        } else if ((DeviceObject->Flags & DO_DIRECT_IO) && Length) {
            PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
            // A device read stores into the caller's memory, so its pages are locked for writing,
            // and those of a write for reading.
            if (!mdl || !NT_SUCCESS(TvMmProbeAndLockPages(mdl, KernelMode, read ? IoWriteAccess : IoReadAccess))) {
                if (mdl) IoFreeMdl(mdl);
                IoFreeIrp(irp);
                return nullptr;
            }
        }
    }
    return irp;
}

}  // extern "C"

VOID IopCheckNoPendingIrps(PDRIVER_OBJECT Driver)
{
    LiveIrps& live = TheLiveIrps();
    std::lock_guard<std::mutex> guard(live.Lock);
    for (const auto& [irp, drivers] : live.Map) {
        // A cleared type means that IoFreeIrp is about to erase this entry.
        if (irp->Type != IO_TYPE_IRP) continue;
        // Locations below the current one are done or were not reached. An IRP with 3 locations
        // that stands at 2 has slots 2 and 3 checked. One that was not sent stands at 4, the size
        // of the vector, and is passed over. Slot 0 is unused, hence the lower bound of 1.
        for (size_t at = irp->CurrentLocation < 1 ? 1 : size_t(irp->CurrentLocation); at < drivers.size(); ++at) {
            if (drivers[at] != Driver) continue;
            PIO_STACK_LOCATION sp = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (at - 1);
            KeBugCheckEx(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS, reinterpret_cast<ULONG_PTR>(irp),
                         reinterpret_cast<ULONG_PTR>(sp->DeviceObject), reinterpret_cast<ULONG_PTR>(Driver),
                         sp->MajorFunction);
        }
    }
}
