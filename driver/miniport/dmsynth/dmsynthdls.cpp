// DLS downloads of the DirectMusic synthesizer miniport: the caller's
// download buffer is copied, wrapped in a RIFF form "TVDM" and handed to the
// bank manager's per-device interface as a two-segment memory image; the
// caller knows each live download by an id of the stream's table.
#include "dmsynthobj.h"
#include "fileio.h"
#include "portbase.h"

namespace {

// The "dlid" chunk's identifier of a DirectMusic download image.
TV_DEFINE_GUID(kDownloadImageId, 0xAC2204C0, 0x5A15, 0x11D3, 0xB0, 0xBD, 0x00, 0xA0, 0xC9, 0x2C, 0x17, 0xA1);

// The 36 bytes before the download: "RIFF" size "TVDM" "dlid" 16 GUID.
#pragma pack(push, 1)
struct DownloadWrapper {
    char riff[4];
    ULONG size;
    char form[4];
    char dlid[4];
    ULONG dlidSize;
    GUID id;
};
#pragma pack(pop)
static_assert(sizeof(DownloadWrapper) == 36, "the download wrapper is 36 bytes");

constexpr ULONG kNameField = 30;  // the names' fields, in bytes

// Text in a field of kNameField bytes, zero-padded.
struct NameField {
    explicit NameField(const char* text)
    {
        RtlZeroMemory(bytes, sizeof bytes);
        for (ULONG i = 0; i + 1 < sizeof bytes && text[i] != 0; ++i) bytes[i] = text[i];
    }
    char bytes[kNameField];
};

}  // namespace

// ---- Download lists ------------------------------------------------------------------------------

CSynthDownloadListItem* CSynthDownloadList::NewItem()
{
    auto* item = static_cast<CSynthDownloadListItem*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CSynthDownloadListItem), TV_TAG_OBJECT));
    if (item != nullptr) RtlZeroMemory(item, sizeof *item);
    return item;
}

void CSynthDownloadList::Put(CSynthDownloadListItem* item)
{
    item->Next = nullptr;
    item->Previous = m_last;
    if (m_last != nullptr)
        m_last->Next = item;
    else
        m_first = item;
    m_last = item;
    ++m_count;
}

CSynthDownloadListItem* CSynthDownloadList::Find(ULONG id) const
{
    for (CSynthDownloadListItem* item = m_first; item != nullptr; item = item->Next)
        if (item->Id == id) return item;
    return nullptr;
}

void CSynthDownloadList::Remove(CSynthDownloadListItem* item)
{
    if (item->Previous != nullptr)
        item->Previous->Next = item->Next;
    else
        m_first = item->Next;
    if (item->Next != nullptr)
        item->Next->Previous = item->Previous;
    else
        m_last = item->Previous;
    item->Next = item->Previous = nullptr;
    --m_count;
}

void CMiniportDmSynthStreamQ7X::UnloadAll(CSynthDownloadList& list)
{
    list.Lock();
    while (CSynthDownloadListItem* item = list.First()) {
        list.Remove(item);
        if (m_management != nullptr) m_management->UnloadObject(m_space, item->Handle);
        ExFreePoolWithTag(item, TV_TAG_OBJECT);
    }
    list.Unlock();
}

// ---- Downloads -----------------------------------------------------------------------------------

// Wraps length bytes of a download and hands them to the bank manager:
// one RIFF image of the wrapper and the download.
NTSTATUS CMiniportDmSynthStreamQ7X::DirectMusicDownload(const BYTE* data, ULONG length, bool instrument, ULONG* handle)
{
    auto* wrapper =
        static_cast<DownloadWrapper*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DownloadWrapper), TV_TAG_DDK));
    if (wrapper == nullptr) return STATUS_NO_MEMORY;
    RtlCopyMemory(wrapper->riff, "RIFF", 4);
    wrapper->size = length + sizeof(DownloadWrapper);
    RtlCopyMemory(wrapper->form, "TVDM", 4);
    RtlCopyMemory(wrapper->dlid, "dlid", 4);
    wrapper->dlidSize = sizeof(GUID);
    wrapper->id = kDownloadImageId;

    // The RIFF size counts 8 bytes past the download's length: the caller's
    // buffer was checked to hold them.
    VMemSegment segments[2] = {{ULONG_PTR(wrapper), 0, sizeof(DownloadWrapper)},
                               {ULONG_PTR(data), sizeof(DownloadWrapper), length + 8}};
    NameField bankName("DMUSIC INTERNAL BANK");
    VMemClass descriptor = {segments, 2, bankName.bytes};
    NameField objectName(instrument ? "DMUSIC PRESET NAME" : "DMUSIC SAMPLE NAME");
    ASSPOBJECTPROPERTIES properties = {};
    properties.objectType = instrument ? ASSP_PRESET : ASSP_SAMPLE;
    properties.sourceKind = ASSP_SOURCE_MEMORY;
    properties.name = objectName.bytes;
    properties.source = &descriptor;
    HRESULT hr = E_FAIL;
    if (m_management != nullptr)
        hr = instrument ? m_management->DownloadPreset(&properties, sizeof properties, m_space, handle)
                        : m_management->DownloadWaveform(&properties, sizeof properties, m_space, nullptr, handle);
    ExFreePoolWithTag(wrapper, TV_TAG_DDK);
    return SUCCEEDED(hr) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Lists a download under a new id; a download that cannot be listed is
// unloaded again.
NTSTATUS CMiniportDmSynthStreamQ7X::AddDownload(ULONG handle, bool instrument, ULONG* id)
{
    CSynthDownloadListItem* item = CSynthDownloadList::NewItem();
    if (item == nullptr) {
        m_management->UnloadObject(m_space, handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    item->Handle = handle;
    item->Instrument = instrument ? 1 : 0;
    // Ids count from 1 and skip those still live in either list.
    m_instruments.Lock();
    m_waves.Lock();
    do {
        if (++m_nextId == 0) ++m_nextId;
    } while (m_instruments.Find(m_nextId) != nullptr || m_waves.Find(m_nextId) != nullptr);
    item->Id = m_nextId;
    (instrument ? m_instruments : m_waves).Put(item);
    m_waves.Unlock();
    m_instruments.Unlock();
    *id = item->Id;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportDmSynthStreamQ7X::HandleDlsDownload(PPCPROPERTY_REQUEST r)
{
    PC_ASSERT_PASSIVE();
    // Instance: {buffer size, buffer address}; value: {id, free flag}.
    if (r->InstanceSize < 2 * sizeof(ULONG) || r->Instance == nullptr || r->ValueSize < 2 * sizeof(ULONG) ||
        r->Value == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG size = static_cast<const ULONG*>(r->Instance)[0];
    PVOID address = reinterpret_cast<PVOID>(ULONG_PTR(static_cast<const ULONG*>(r->Instance)[1]));
    // The buffer must hold the download's head before anything is read.
    if (size < sizeof(DMUS_DOWNLOADINFO) || address == nullptr) return STATUS_INVALID_PARAMETER;

    PMDL mdl = IoAllocateMdl(address, size, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return STATUS_NO_MEMORY;
    const KPROCESSOR_MODE mode = r->Irp != nullptr ? r->Irp->RequestorMode : UserMode;
    NTSTATUS status = TvMmProbeAndLockPages(mdl, mode, IoReadAccess);
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(mdl);
        return status;
    }
    const BYTE* mapped = static_cast<const BYTE*>(MmGetSystemAddressForMdl(mdl));
    auto* copy =
        mapped != nullptr ? static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, size, TV_TAG_OBJECT)) : nullptr;
    if (copy == nullptr) {
        status = STATUS_NO_MEMORY;
    } else {
        RtlCopyMemory(copy, mapped, size);
        DMUS_DOWNLOADINFO info;
        RtlCopyMemory(&info, copy, sizeof info);
        const bool instrument =
            info.dwDLType == DMUS_DOWNLOADINFO_INSTRUMENT || info.dwDLType == DMUS_DOWNLOADINFO_INSTRUMENT2;
        // What is handed on (the head, the size word's bytes and 8 more)
        // must lie in the caller's buffer.
        if (ULONGLONG(info.cbSize) + 24 > size) {
            status = STATUS_INVALID_PARAMETER;
        } else if (!instrument && info.dwDLType != DMUS_DOWNLOADINFO_WAVE) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            ULONG handle = 0, id = 0;
            status = DirectMusicDownload(copy, info.cbSize + sizeof(DMUS_DOWNLOADINFO), instrument, &handle);
            if (NT_SUCCESS(status)) status = AddDownload(handle, instrument, &id);
            if (NT_SUCCESS(status)) {
                const ULONG value[2] = {id, instrument ? 1UL : 0UL};
                RtlCopyMemory(r->Value, value, sizeof value);
                r->ValueSize = sizeof value;
            }
        }
        ExFreePoolWithTag(copy, TV_TAG_OBJECT);
    }
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return status;
}

NTSTATUS CMiniportDmSynthStreamQ7X::HandleDlsUnload(PPCPROPERTY_REQUEST r)
{
    PC_ASSERT_PASSIVE();
    if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) return STATUS_BUFFER_TOO_SMALL;
    const ULONG id = *static_cast<const ULONG*>(r->Value);
    for (CSynthDownloadList* list : {&m_instruments, &m_waves}) {
        list->Lock();
        CSynthDownloadListItem* item = list->Find(id);
        if (item != nullptr) list->Remove(item);
        list->Unlock();
        if (item == nullptr) continue;
        if (m_management != nullptr) m_management->UnloadObject(m_space, item->Handle);
        ExFreePoolWithTag(item, TV_TAG_OBJECT);
        break;
    }
    // An id this stream does not know is ignored.
    return STATUS_SUCCESS;
}
