// The emulation's platform layer over the VMM: registries of trapped port
// ranges, hooked DMA channels, virtualized IRQs and DOS-application
// callbacks, with one adapter per platform service.
#include <stdarg.h>
#include <string.h>

#include "th16vxd.h"
#include "vmmport.h"
#include "vmmtime.h"

namespace {

// Connects VMM callbacks to the emulation. A trapped port access enters through TrapStub and finds
// its range in g_traps, a DMA event enters through DmaStub and finds its channel in g_dmaHooks by
// handle, and application notices go out to the registered callbacks. The lists and tables hold
// pointers to records that the callers own, so a record must be untrapped, unhooked or released
// here before its memory goes. In the other direction, TH16VxdPlatform carries the card's requests
// to the VMM through the handles kept in its instance.
TH16IoTrap* g_traps;
TH16DmaChannel* g_dmaHooks[4];
TH16Irq* g_irqs[4];

// A null callback marks a free slot.
struct AppCallback {
    TH16AppProc callback;
    PVOID context;
};
AppCallback g_appEnd[5], g_appBegin[5];

VOID TrapStub(VMHANDLE vm, DWORD port, DWORD ioType, DWORD* data, PVOID)
{
    // Word and string accesses come back here byte by byte.
    if (ioType & (WORD_IO | DWORD_IO | STRING_IO)) {
        Simulate_IO(vm, port, ioType, data);
        return;
    }
    const ULONG read = (ioType & OUTPUT) ? 0 : 1;
    UCHAR byte = UCHAR(*data);
    DispatchTrap(vm, USHORT(port), &byte, read);
    // Only the low byte is replaced and the upper 24 bits stay: 0x12345678 with a read byte of
    // 0xFF gives 0x123456FF. If no range matches, the byte is unchanged and so is the data.
    if (read) *data = (*data & ~0xFFUL) | byte;
}

BOOL IrqProc(IRQHANDLE, VMHANDLE, PVOID)
{
    // The emulation raises its interrupt virtually; a real interrupt on the
    // line (a borrowed parallel port's) goes on to the default handling.
    return FALSE;
}

// Finds the hooked channel by its handle, takes a snapshot of the VM's virtual channel state and
// gives it to the callback as an event. For count and address queries the callback's answer is
// written back to VDMAD.
VOID DmaStub(DMAHANDLE handle, VMHANDLE vm, DWORD kind)
{
    TH16DmaChannel* record = nullptr;
    for (TH16DmaChannel* r : g_dmaHooks)
        if (r && r->handle == handle) record = r;
    if (!record || !record->callback || kind == VDMAD_EVENT_UNUSED) return;
    DWORD linear = 0, count = 0;
    BYTE mode = 0, status = 0;
    if (!VDMAD_Get_Virt_State(handle, vm, &linear, &count, &mode, &status)) return;
    ULONG address = 0;
    TH16DmaEvent event = {ULONG(reinterpret_cast<ULONG_PTR>(vm)),       record->channel, linear, count, nullptr, mode,
                          UCHAR((status & VDMAD_STATUS_MASKED) ? 1 : 0)};
    switch (kind) {
    case VDMAD_EVENT_STATE:
        // A state change is only a notice, so the callback's result is not used.
        record->callback(TH16DmaStateChange, record->context, &event);
        break;
    case VDMAD_EVENT_COUNT:
        // The event starts with the current virtual count. The callback changes it in place and
        // returns 0 to have it written back; any other result leaves VDMAD's state alone.
        if (record->callback(TH16DmaCountQuery, record->context, &event) == 0)
            VDMAD_Set_Virt_Count(handle, vm, event.count);
        break;
    case VDMAD_EVENT_ADDRESS:
        // Only this query offers a place for an address. It starts at 0, so a callback that
        // returns 0 must have filled it, as both the count and the address are then set.
        event.addressOut = &address;
        if (record->callback(TH16DmaCountAddressQuery, record->context, &event) == 0) {
            VDMAD_Set_Virt_Count(handle, vm, event.count);
            VDMAD_Set_Virt_Address(handle, vm, address);
        }
        break;
    default:
        break;
    }
}

ULONG Register(AppCallback (&table)[5], TH16AppProc callback, PVOID context)
{
    // Takes the first free slot and returns 1 when all five are used. Duplicates are not detected:
    // a pair registered twice is called twice.
    for (AppCallback& a : table)
        if (!a.callback) {
            a = {callback, context};
            return 0;
        }
    return 1;
}

void Unregister(AppCallback (&table)[5], TH16AppProc callback, PVOID context)
{
    // Callback and context must both match, so instances that share a callback function keep their
    // own registrations. Every matching slot is cleared.
    for (AppCallback& a : table)
        if (a.callback == callback && a.context == context) a = {nullptr, nullptr};
}

void Notify(AppCallback (&table)[5], ULONG value, VMHANDLE vm)
{
    for (AppCallback& a : table)
        if (a.callback) a.callback(value, a.context, vm);
}

VOID GlobalEventHandler(VMHANDLE, PVOID refData)
{
    auto* slot = static_cast<TH16VxdPlatform::Pending*>(refData);
    // Procedure and data are copied out before the slot is freed, because the procedure may
    // schedule another event and be given this same slot.
    const TH16EventProc proc = slot->proc;
    PVOID data = slot->data;
    slot->event = 0;
    proc(data);
}

VMHANDLE Vm(ULONG vm) { return reinterpret_cast<VMHANDLE>(static_cast<ULONG_PTR>(vm)); }

}  // namespace

ULONG TrapPortRange(TH16IoTrap* trap, USHORT first, USHORT count, TH16TrapProc callback, PVOID context)
{
    // The sum is formed in 32 bits so that it cannot wrap: 0xFFF8 with 8 ports ends exactly at
    // 0x10000 and passes, with 9 ports it is refused.
    if (count == 0 || ULONG(first) + count > 0x10000) return 1;
    *trap = TH16IoTrap{nullptr, first, count, callback, context};
    // The range is listed before its handlers are installed, so an access trapped in between
    // already finds its callback.
    TH16ListAppend(&g_traps, trap);
    for (ULONG i = 0; i < count; ++i) {
        // When port i fails, the handlers of ports i - 1 down to 0 are removed. The failed port
        // itself has none.
        if (!Install_IO_Handler(first + i, TrapStub, nullptr)) {
            while (i-- > 0) Remove_IO_Handler(first + i);
            TH16ListRemove(&g_traps, trap);
            trap->count = 0;  // nothing of it is installed
            return 1;
        }
    }
    return 0;
}

void UntrapPortRange(TH16IoTrap* trap)
{
    for (ULONG i = 0; i < trap->count; ++i) Remove_IO_Handler(trap->first + i);
    TH16ListRemove(&g_traps, trap);
    // With a count of 0, a second call removes no handlers.
    trap->count = 0;
}

ULONG DispatchTrap(VMHANDLE vm, USHORT port, UCHAR* data, ULONG read)
{
    // New ranges are appended at the end, so where ranges overlap the one registered first gets
    // the access. The callback's result is returned as it is; 1 is also the answer when no range
    // holds the port.
    for (TH16IoTrap* t = g_traps; t; t = t->next) {
        if (port < t->first || port >= ULONG(t->first) + t->count) continue;
        TH16TrapRecord record = {ULONG(reinterpret_cast<ULONG_PTR>(vm)), port, data, read};
        return t->callback(0, t->context, &record);
    }
    return 1;
}

ULONG VirtualizeDmaChannel(TH16DmaChannel* record, ULONG channel, ULONG bufferSize, PVOID context)
{
    if (channel > 7 || bufferSize > 0x10000) return 9;
    // The whole record is wiped, so a buffer or hook from earlier use must be released before this
    // call.
    memset(record, 0, sizeof(*record));
    record->channel = channel;
    record->context = context;
    // The page registers do not follow channel order, hence the table. Channel 4 has no entry, as
    // it cascades the two controllers.
    static const USHORT kPage[8] = {0x87, 0x83, 0x81, 0x82, 0, 0x8B, 0x89, 0x8A};
    if (channel < 4) {
        record->maskPort = 0x0A;
        record->modePort = 0x0B;
        record->flipFlopPort = 0x0C;
        // The first controller's registers are one port apart: channel 3 has its address at 6 and
        // its count at 7.
        record->addressPort = USHORT(2 * channel);
        record->countPort = USHORT(2 * channel + 1);
    } else {
        record->maskPort = 0xD4;
        record->modePort = 0xD6;
        record->flipFlopPort = 0xD8;
        // The second controller's registers are two ports apart, and channel % 4 gives the
        // channel's number within it: channel 5 has its address at 0xC4 and its count at 0xC6.
        record->addressPort = USHORT(0xC0 + 4 * (channel % 4));
        record->countPort = USHORT(0xC2 + 4 * (channel % 4));
    }
    record->pagePort = kPage[channel];
    record->flags = kTH16DmaVirtualized;
    // A size of 0 asks for no buffer, and the handle then stays 0, which ReleaseDmaChannel checks.
    if (bufferSize) {
        TH16PageRun run;
        if (AllocatePages(bufferSize, &run)) return kTH16ErrNoMemory;
        record->buffer = {run.handle, run.linear, bufferSize, run.physical};
    }
    return 0;
}

void ReleaseDmaChannel(TH16DmaChannel* record)
{
    if (record->buffer.handle) _PageFree(record->buffer.handle, 0);
    record->buffer = {};
    // Only the virtualized flag is dropped. A hook has its own flag and is taken off by
    // UnhookDmaChannel.
    record->flags &= ~kTH16DmaVirtualized;
}

ULONG HookDmaChannel(TH16DmaChannel* record, TH16DmaProc callback, PVOID context)
{
    // A free slot is found before VDMAD is asked, so a full table fails with nothing to undo. The
    // slot is filled only after the handle is known, since DmaStub matches on it.
    TH16DmaChannel** slot = nullptr;
    for (TH16DmaChannel*& s : g_dmaHooks)
        if (!s) {
            slot = &s;
            break;
        }
    if (!slot) return 1;
    const DMAHANDLE handle = VDMAD_Virtualize_Channel(record->channel, DmaStub);
    if (!handle) return 1;
    record->handle = handle;
    record->callback = callback;
    // Replaces the context stored by VirtualizeDmaChannel; this is the one DmaStub passes on.
    record->context = context;
    record->flags |= kTH16DmaHooked;
    *slot = record;
    // Count and address reads come to the callback too.
    VDMAD_Set_Channel_Callbacks(handle, 1, 0xFFFFFFFEUL);
    return 0;
}

void UnhookDmaChannel(TH16DmaChannel* record)
{
    // The flag makes this harmless for a channel that was never hooked or is already unhooked.
    if (!(record->flags & kTH16DmaHooked)) return;
    VDMAD_Unvirtualize_Channel(record->handle);
    for (TH16DmaChannel*& s : g_dmaHooks)
        if (s == record) s = nullptr;
    record->flags &= ~kTH16DmaHooked;
    record->handle = 0;
}

ULONG VirtualizeIrq(TH16Irq* record, ULONG irq, PVOID callback, PVOID context)
{
    if (irq > 15) return 1;
    TH16Irq** slot = nullptr;
    for (TH16Irq*& s : g_irqs)
        if (!s) {
            slot = &s;
            break;
        }
    if (!slot) return 1;
    VPICD_IRQ_DESCRIPTOR d = {};
    d.VID_IRQ_Number = WORD(irq);
    // The line may be shared with other owners, and the reference data option goes with the record
    // set in VID_Hw_Int_Ref.
    d.VID_Options = VPICD_OPT_CAN_SHARE | VPICD_OPT_REF_DATA;
    d.VID_Hw_Int_Proc = IrqProc;
    d.VID_Hw_Int_Ref = record;
    const IRQHANDLE handle = VPICD_Virtualize_IRQ(&d);
    if (!handle) return 1;
    VPICD_Phys_EOI(handle);
    *record = TH16Irq{1, irq, handle, callback, context};
    *slot = record;
    return 0;
}

void ReleaseIrq(TH16Irq* record)
{
    if (!record->handle) return;
    VPICD_Force_Default_Behavior(record->handle);
    for (TH16Irq*& s : g_irqs)
        if (s == record) s = nullptr;
    // A handle of 0 marks the record as empty: MaskIrq and UnmaskIrq then return 1, and raising or
    // lowering the virtual interrupt does nothing.
    record->handle = 0;
    record->flags = 0;
}

ULONG MaskIrq(TH16Irq* record)
{
    if (!record->handle) return 1;
    VPICD_Physically_Mask(record->handle);
    return 0;
}

ULONG UnmaskIrq(TH16Irq* record)
{
    if (!record->handle) return 1;
    VPICD_Physically_Unmask(record->handle);
    return 0;
}

ULONG EnableLocalTrapping(VMHANDLE vm, USHORT port) { return Enable_Local_Trapping(vm, port) ? 0 : 1; }
ULONG DisableLocalTrapping(VMHANDLE vm, USHORT port) { return Disable_Local_Trapping(vm, port) ? 0 : 1; }

ULONG RegisterAppEnd(TH16AppProc callback, PVOID context) { return Register(g_appEnd, callback, context); }
ULONG RegisterAppBegin(TH16AppProc callback, PVOID context) { return Register(g_appBegin, callback, context); }
void UnregisterAppEnd(TH16AppProc callback, PVOID context) { Unregister(g_appEnd, callback, context); }
void UnregisterAppBegin(TH16AppProc callback, PVOID context) { Unregister(g_appBegin, callback, context); }

void ClearAppCallbacks()
{
    memset(g_appEnd, 0, sizeof(g_appEnd));
    memset(g_appBegin, 0, sizeof(g_appBegin));
}

void TH16_NotifyAppEnd(VMHANDLE vm, ULONG flags) { Notify(g_appEnd, flags, vm); }
void TH16_NotifyAppBegin(VMHANDLE vm, ULONG value) { Notify(g_appBegin, value, vm); }

ULONG AllocatePages(ULONG bytes, TH16PageRun* run)
{
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 2 pages, and the run then
    // reports 8192 bytes.
    const ULONG pages = (bytes + PAGE_SIZE_9X - 1) / PAGE_SIZE_9X;
    DWORD physical = 0;
    LINADDR linear = 0;
    // The pages are fixed and physically contiguous, aligned to 64 KB and limited to page numbers
    // up to 0xFFF, that is below 16 MB. ISA DMA needs this, as it cannot address higher memory or
    // cross a 64 KB boundary in one transfer.
    const MEMHANDLE h = _PageAllocate(pages, PG_SYS, Get_Sys_VM_Handle(), 0x0F, 0, 0xFFF, &physical,
                                      PAGEUSEALIGN | PAGECONTIG | PAGEFIXED, &linear);
    if (!h) return 1;
    *run = TH16PageRun{h, ULONG(linear), physical, pages * PAGE_SIZE_9X};
    return 0;
}

void FreePages(TH16PageRun* run)
{
    // The run is cleared afterwards, so freeing it twice, or freeing an empty one, does nothing.
    if (run->handle) _PageFree(run->handle, 0);
    *run = TH16PageRun{};
}

int TH16Format(char* buffer, ULONG size, const char* format, ...)
{
    if (!buffer || size == 0) return -1;
    va_list args;
    va_start(args, format);
    ULONG n = 0;
    auto put = [&](char c) {
        // One byte is kept for the terminator, but n goes on counting past the end, which is how
        // truncation is noticed later.
        if (n + 1 < size) buffer[n] = c;
        ++n;
    };
    for (const char* p = format; *p; ++p) {
        // A percent sign that ends the format is printed as it is, so the loop does not step over
        // the terminator.
        if (*p != '%' || !p[1]) {
            put(*p);
            continue;
        }
        ++p;
        switch (*p) {
        case 'c':
            put(char(va_arg(args, int)));
            break;
        case 's':
            // A null string prints nothing.
            for (const char* s = va_arg(args, const char*); s && *s; ++s) put(*s);
            break;
        case 'd': {
            long v = va_arg(args, int);
            // The negation is done unsigned because the lowest int has no positive counterpart:
            // -2147483648 gives the magnitude 2147483648.
            unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
            if (v < 0) put('-');
            char digits[12];
            int k = 0;
            // Digits are produced lowest first and then put out backwards. The loop tests at its
            // end so that 0 still prints one digit.
            do digits[k++] = char('0' + u % 10);
            while ((u /= 10) != 0);
            while (k) put(digits[--k]);
            break;
        }
        case 'x': {
            unsigned long u = va_arg(args, unsigned int);
            char digits[9];
            int k = 0;
            do digits[k++] = "0123456789abcdef"[u % 16];
            while ((u /= 16) != 0);
            while (k) put(digits[--k]);
            break;
        }
        default:
            // An unknown conversion prints its own character and takes no argument, so "%%" gives
            // one percent sign.
            put(*p);
            break;
        }
    }
    va_end(args);
    // The text is terminated even when cut: "abcdef" with size 4 leaves "abc" and returns -1.
    // Otherwise the length without the terminator is returned.
    buffer[n < size ? n : size - 1] = 0;
    return n < size ? int(n) : -1;
}

ULONG TH16ParseHex(const char* text, ULONG* value)
{
    ULONG v = 0, digits = 0;
    // Reading stops at the first character that is not a hexadecimal digit, and what was read so
    // far counts: "220h" gives 0x220. Text without a leading digit returns 1 and stores 0.
    for (; *text; ++text, ++digits) {
        const char c = *text;
        ULONG d;
        if (c >= '0' && c <= '9')
            d = ULONG(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = ULONG(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = ULONG(c - 'a' + 10);
        else
            break;
        // The limit counts digits, leading zeros included, so a ninth digit fails even in
        // "000000001". The value is then not written.
        if (digits == 8) return 1;  // more than 32 bits
        v = v * 16 + d;
    }
    *value = v;
    return digits ? 0 : 1;
}

namespace {

// The link word at the start of a record (or the list head), read and
// written as bytes: records of every type share these helpers.
void* LinkAt(const void* at)
{
    void* link;
    memcpy(&link, at, sizeof link);
    return link;
}

void SetLinkAt(void* at, void* link) { memcpy(at, &link, sizeof link); }

}  // namespace

void TH16ListAppend(void* head, void* record)
{
    SetLinkAt(record, nullptr);
    // The head word is treated like a record's link, so an empty list needs no special case.
    void* at = head;
    while (void* next = LinkAt(at)) at = next;
    SetLinkAt(at, record);
}

ULONG TH16ListRemove(void* head, void* record)
{
    for (void* at = head; void* next = LinkAt(at); at = next) {
        if (next != record) continue;
        // The predecessor, or the head for the first record, takes over the record's link. The
        // record's own link is then cleared, so it no longer points into the list.
        SetLinkAt(at, LinkAt(record));
        SetLinkAt(record, nullptr);
        return 0;
    }
    return 1;
}

int TH16StrCmp(const char* a, const char* b)
{
    for (; *a && *a == *b; ++a, ++b) {}
    // Compared as unsigned bytes, so characters above 0x7F sort after ASCII. The result is the
    // difference itself, not just -1 or 1: "a" against "c" gives -2.
    return int(UCHAR(*a)) - int(UCHAR(*b));
}

// Only ASCII letters change; other characters come back as they are.
char TH16ToUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

int TH16StrNICmp(const char* a, const char* b, ULONG n)
{
    for (; n; --n, ++a, ++b) {
        const int x = UCHAR(TH16ToUpper(*a)), y = UCHAR(TH16ToUpper(*b));
        if (x != y) return x - y;
        // Both strings ended together before n ran out, so they are equal and nothing beyond the
        // terminators is read.
        if (!x) break;
    }
    return 0;
}

// ---- TH16Platform over the VMM ---------------------------------------------

void TH16VxdPlatform::RaiseVirtualIrq(TH16Card* card)
{
    // The request goes to the VM that owns the card. Without an owner or a virtualized IRQ it is
    // ignored.
    if (card->ownerVm && instance->irq.handle) VPICD_Set_Int_Request(instance->irq.handle, Vm(card->ownerVm));
}

void TH16VxdPlatform::LowerVirtualIrq(TH16Card* card)
{
    if (card->ownerVm && instance->irq.handle) VPICD_Clear_Int_Request(instance->irq.handle, Vm(card->ownerVm));
}

void TH16VxdPlatform::DmaDefaultHandler(TH16Card*, ULONG channel, ULONG vm)
{
    // The card knows channels by number while VDMAD wants a handle, so the instance's hooked
    // channel with that number is looked up. If none matches, nothing happens.
    for (TH16DmaChannel& d : instance->dma)
        if ((d.flags & kTH16DmaHooked) && d.channel == channel) {
            VDMAD_Default_Handler(d.handle, Vm(vm));
            return;
        }
}

void TH16VxdPlatform::DmaDisableTranslation(TH16Card*, ULONG channel, ULONG vm)
{
    for (TH16DmaChannel& d : instance->dma)
        if ((d.flags & kTH16DmaHooked) && d.channel == channel) {
            VDMAD_Disable_Translation(d.handle, Vm(vm));
            return;
        }
}

void TH16VxdPlatform::ScheduleGlobalEvent(TH16EventProc proc, PVOID context)
{
    // At most four events wait per instance; when all slots are taken, the call returns without
    // scheduling. The placeholder 1 marks the slot as used until the real handle is stored.
    for (Pending& p : pending) {
        if (p.event) continue;
        p = Pending{1, proc, context, this};  // taken before the event can run
        p.event = Schedule_Global_Event(GlobalEventHandler, &p);
        return;
    }
}

void TH16VxdPlatform::CancelEvents()
{
    for (Pending& p : pending) {
        // The VMM holds the slot's address as reference data, and the slot is part of the
        // instance, so waiting events must be cancelled before that memory is freed.
        if (p.event) Cancel_Global_Event(p.event);
        p = Pending{};
    }
}

BOOL TH16VxdPlatform::GuestRangeValid(ULONG vm, ULONG linear, ULONG bytes)
{
    return Tv9xGuestPointer(Vm(vm), linear, bytes) != nullptr;
}

BOOL TH16VxdPlatform::GuestRead(ULONG vm, ULONG linear, PVOID dest, ULONG bytes)
{
    // The pointer is requested for the whole length first, so a refused range returns FALSE with
    // the destination untouched.
    const void* p = Tv9xGuestPointer(Vm(vm), linear, bytes);
    if (p) memcpy(dest, p, bytes);
    return p != nullptr;
}

BOOL TH16VxdPlatform::GuestWrite(ULONG vm, ULONG linear, const void* src, ULONG bytes)
{
    void* p = Tv9xGuestPointer(Vm(vm), linear, bytes);
    if (p) memcpy(p, src, bytes);
    return p != nullptr;
}

BOOL TH16VxdPlatform::GuestFill(ULONG vm, ULONG linear, UCHAR value, ULONG bytes)
{
    void* p = Tv9xGuestPointer(Vm(vm), linear, bytes);
    if (p) memset(p, value, bytes);
    return p != nullptr;
}
