// The translator's three dispatch routines and the subdevice lookup.
#include "pcobject.h"
#include "xlat.h"

namespace {

bool IsEventCode(ULONG code)
{
    return code == IOCTL_MMEXLAT_MIXER_EVENT || code == IOCTL_MMEXLAT_WAVE_EVENT || code == IOCTL_MMEXLAT_MIDI_EVENT;
}

// The pin of a handle; set once, read by requests that may run alongside.
IPortPin* PinOf(PFILE_OBJECT file)
{
    // The acquire pairs with the release store in CPortFilter::DeviceIoControl, so whoever sees
    // the pointer also sees the pin as its Init left it.
    return static_cast<IPortPin*>(__atomic_load_n(&file->FsContext2, __ATOMIC_ACQUIRE));
}

// Names the filter kind the port answers to, in this order.
struct FilterKind {
    const GUID* PortIid;
    NTSTATUS (*Create)(CPortFilter**);
};
const FilterKind kFilterKinds[] = {
    {&IID_IPortMidi, CreatePortFilterMidi},
    {&IID_IPortWaveCyclic, CreatePortFilterWaveCyclic},
    {&IID_IPortWavePci, CreatePortFilterWavePci},
    {&IID_IPortTopology, CreatePortFilterTopology},
};

// Uses QueryInterface purely as a test of the port's kind. The reference it yields is dropped at
// once, since the filter takes its own in Init. The first interface the port answers decides, and
// no later entry is tried.
NTSTATUS NewFilterFor(IPort* port, CPortFilter** out)
{
    for (const FilterKind& kind : kFilterKinds) {
        IUnknown* face = nullptr;
        if (!NT_SUCCESS(port->QueryInterface(*kind.PortIid, reinterpret_cast<void**>(&face)))) continue;
        face->Release();
        return kind.Create(out);
    }
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

// Completes the request and hands the status back, so a dispatch routine can end in one return.
// The status comes from the parameter because the IRP must not be touched after IoCompleteRequest.
NTSTATUS XlatComplete(PIRP Irp, NTSTATUS Status, ULONG Information, CCHAR Boost)
{
    Irp->IoStatus.Status = Status;
    // A failed request reports 0 bytes, whatever count the caller passed.
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    IoCompleteRequest(Irp, Boost);
    return Status;
}

// Returns a view into the request's system buffer, not a copy, or null when the input is too
// short. Answers are written to the same buffer, so fields must be read before output goes there.
const MMEXLAT_REQUEST* XlatRequestOf(PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength < sizeof(MMEXLAT_REQUEST))
        return nullptr;
    return static_cast<const MMEXLAT_REQUEST*>(Irp->AssociatedIrp.SystemBuffer);
}

NTSTATUS LookupSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PPC_SUBDEVICE_ENTRY* Entry)
{
    *Entry = nullptr;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PPC_DEVICE_EXTENSION extension = PcDeviceExtension(DeviceObject);
    if (file == nullptr || extension == nullptr || extension->SubdeviceTable == nullptr) return STATUS_NOT_SUPPORTED;
    const PCWSTR name = file->FileName.Buffer;
    // Length counts bytes and the name need not end in a zero, so the character count comes from
    // here alone. "\Wave" has 10 bytes and so 5 characters, of which 4 remain once the leading
    // backslash is skipped.
    ULONG chars = file->FileName.Length / sizeof(WCHAR);
    if (name == nullptr || chars == 0) return STATUS_NOT_SUPPORTED;
    ULONG start = name[0] == u'\\' ? 1 : 0;
    chars -= start;
    // A name that cannot fit the table's field matches nothing.
    if (chars == 0 || chars >= PC_SUBDEVICE_NAME_CHARS) return STATUS_NOT_SUPPORTED;
    PPC_SUBDEVICE_TABLE table = extension->SubdeviceTable;
    for (ULONG i = 0; i < table->SubdeviceCount; ++i) {
        const WCHAR* entryName = table->Entries[i].Name;
        ULONG n = 0;
        while (n < PC_SUBDEVICE_NAME_CHARS && entryName[n] != 0) ++n;
        // Equal length is required first, so "Wave" does not match an entry "Wave2". The bytes are
        // then compared as they are, which makes the match case-sensitive.
        if (n == chars && RtlCompareMemory(entryName, name + start, chars * sizeof(WCHAR)) == chars * sizeof(WCHAR)) {
            *Entry = &table->Entries[i];
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

// Opens a handle: finds the subdevice named by the file, makes the filter for its port's kind and
// hangs it on the file object. Failures fall through to the single completion at the end.
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PC_ASSERT_PASSIVE();
    PPC_SUBDEVICE_ENTRY entry = nullptr;
    NTSTATUS status = LookupSubdevice(DeviceObject, Irp, &entry);
    if (NT_SUCCESS(status) && entry->Port == nullptr) status = STATUS_NOT_SUPPORTED;
    CPortFilter* filter = nullptr;
    if (NT_SUCCESS(status)) status = NewFilterFor(entry->Port, &filter);
    if (NT_SUCCESS(status)) {
        status = filter->Init(entry->Port);
        if (!NT_SUCCESS(status)) {
            // No Close is needed here: an Init that fails has already given back what it took.
            DeleteFilter(filter);
        } else {
            PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
            // Set only on success. FsContext holds the filter for the life of the handle, and
            // FsContext2 stays null until a pin is opened.
            file->FsContext = filter;
            file->FsContext2 = nullptr;
        }
    }
    return XlatComplete(Irp, status, 0, IO_SOUND_INCREMENT);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP Irp)
{
    PC_ASSERT_PASSIVE();
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (file != nullptr) {
        auto* filter = static_cast<CPortFilter*>(file->FsContext);
        IPortPin* pin = PinOf(file);
        // Both fields are cleared before anything is released, so the file object never points to
        // a freed object.
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
        // The pin first: a pin not closed yet closes its stream on the
        // filter's port while the filter still holds it.
        if (pin != nullptr) pin->Release();
        if (filter != nullptr) {
            // Close must come before the delete, because it is Close and not the destructor that
            // drops the port references.
            filter->Close();
            DeleteFilter(filter);
        }
    }
    return XlatComplete(Irp, STATUS_SUCCESS, 0, IO_SOUND_INCREMENT);
}

// Routes a request by the device type in the upper 16 bits of its code, to the open pin or to the
// filter. Apart from event requests, the pin and filter calls run under the filter's lock, one at
// a time per handle.
NTSTATUS DispatchIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PC_ASSERT_PASSIVE();
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    PFILE_OBJECT file = sp->FileObject;
    auto* filter = file != nullptr ? static_cast<CPortFilter*>(file->FsContext) : nullptr;
    if (filter == nullptr) return XlatComplete(Irp, STATUS_NOT_SUPPORTED, 0, IO_SOUND_INCREMENT);

    switch (code >> 16) {
    case FILE_DEVICE_MMEXLAT_PIN: {
        // Event requests pend on the pin's client while others run.
        if (IsEventCode(code)) {
            // Taken without the lock: a waiting event request that held it would block every other
            // request on the handle.
            IPortPin* pin = PinOf(file);
            if (pin == nullptr) return XlatComplete(Irp, STATUS_NOT_SUPPORTED, 0, IO_SOUND_INCREMENT);
            return pin->DeviceIoControl(DeviceObject, Irp);
        }
        filter->Lock();
        // Read again under the lock, which also covers the opening of a pin, so an open in
        // progress is finished before this looks.
        IPortPin* pin = PinOf(file);
        const NTSTATUS status = pin != nullptr ? pin->DeviceIoControl(DeviceObject, Irp)
                                               : XlatComplete(Irp, STATUS_NOT_SUPPORTED, 0, IO_SOUND_INCREMENT);
        filter->Unlock();
        return status;
    }
    case FILE_DEVICE_MMEXLAT_FILTER: {
        filter->Lock();
        const NTSTATUS status = filter->DeviceIoControl(DeviceObject, Irp);
        filter->Unlock();
        return status;
    }
    default:
        return XlatComplete(Irp, STATUS_NOT_SUPPORTED, 0, IO_SOUND_INCREMENT);
    }
}
