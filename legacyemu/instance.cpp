// Emulation instances: the shared connection to the OS services and the
// outside legacy-audio device, the devnode's resources, the card context
// with its traps, DMA channels and IRQ, and which VM owns the card.
#include <new>

#include <string.h>

#include "th16vxd.h"

namespace {

// The OS-services connection and the device, shared by every instance.
struct Connection {
    // The number of instances sharing the connection. At zero, root and device are null and the
    // next GetLegacyDevice connects afresh.
    ULONG users;
    IasOSSrv* root;
    ILegacyAudioDevice* device;
};
Connection g_connection;

// Running DOS programs per VM; one entry per VM, 50 VMs at most.
struct AppEntry {
    // Null marks a free slot, so an entry whose count reaches zero gives the slot up for another
    // VM.
    VMHANDLE vm;
    USHORT count;
};
AppEntry g_apps[50];
// The count left after the latest program end. TH16_CountAppEnd stores it and DosAppEnd reads it,
// so the count has to be taken before the instances' notices run.
ULONG g_lastCount;

// The context is the instance that CreateInstance registered with the range, so an access reaches
// the card that owns the port. Card, FM and MPU ranges all arrive here.
ULONG PortTrap(ULONG, PVOID context, TH16TrapRecord* trap)
{
    return PortTrapHandler(&static_cast<TH16Instance*>(context)->card, trap);
}

ULONG DmaEvent(TH16DmaEventType type, PVOID context, TH16DmaEvent* event)
{
    return DmaVirtualizeHandler(type, &static_cast<TH16Instance*>(context)->card, event);
}

// The initializer is positional: its values must stay in the order of the TH16INFO fields.
void InstanceGetInfo(TH16Instance* instance, TH16INFO* info)
{
    *info = TH16INFO{instance->dmaRecords,
                     instance->resources.kind,
                     instance->resources.vendor,
                     instance->resources.device,
                     instance->resources.marker,
                     instance->cardBase,
                     instance->mpuBase,
                     instance->fmBase,
                     instance->irqNumber,
                     instance->dma8,
                     instance->dma16,
                     instance->resourceFlags};
}

// The key table of an instance, read from its copy of the resource record:
// the memory window, the I/O ranges' bases, the IRQ, the DMA channels.
struct KeyEntry {
    ULONG key, value;
};

// Eight slots are the most a record can fill: 1 memory + 4 I/O + 1 IRQ + 2 DMA. The limits in the
// loops keep larger counts in the record from running past the table. Returns the number of slots
// filled.
ULONG KeyTable(const TH16RESOURCES& r, KeyEntry (&table)[8])
{
    ULONG n = 0;
    if (r.memCount) table[n++] = {kTH16KeyMemory, r.memBase};
    for (ULONG i = 0; i < r.ioCount && i < 4; ++i) table[n++] = {kTH16KeyIo, r.ioBase[i]};
    if (r.irqCount) table[n++] = {kTH16KeyIrq, r.irq};
    for (ULONG i = 0; i < r.dmaCount && i < 2; ++i) table[n++] = {kTH16KeyDma, r.dma[i]};
    return n;
}

// A key without entries gives a count of 0 and still succeeds.
ULONG InstanceCountByKey(TH16Instance* instance, ULONG key, ULONG* count)
{
    KeyEntry table[8];
    const ULONG entries = KeyTable(instance->resources, table);
    *count = 0;
    for (ULONG i = 0; i < entries; ++i) *count += table[i].key == key;
    return 0;
}

// n counts from zero among the entries with this key, in table order. It is decremented on
// matching entries alone: for n = 1 the first match lowers it to 0 and the second is returned. Too
// large an n gives the value 0 and kTH16ErrNoEntry.
ULONG InstanceNthByKey(TH16Instance* instance, ULONG key, ULONG n, ULONG* value)
{
    KeyEntry table[8];
    const ULONG entries = KeyTable(instance->resources, table);
    for (ULONG i = 0; i < entries; ++i)
        if (table[i].key == key && n-- == 0) {
            *value = table[i].value;
            return 0;
        }
    *value = 0;
    return kTH16ErrNoEntry;
}

void InstanceSetValue(TH16Instance* instance, ULONG value) { instance->value = value; }

const TH16InstanceOps kInstanceOps = {InstanceGetInfo, InstanceCountByKey, InstanceNthByKey, InstanceSetValue};

// A count of zero means the range was not trapped, as when the devnode has no FM or MPU range or
// creation stopped early.
void RemoveTraps(TH16Instance* instance)
{
    for (TH16IoTrap& t : instance->traps)
        if (t.count) UntrapPortRange(&t);
}

// Goes through both channel records without asking whether they were claimed. After a failed
// creation, or with one channel for both widths, it relies on the two calls accepting an unused
// record.
void ReleaseDma(TH16Instance* instance)
{
    for (TH16DmaChannel& d : instance->dma) {
        UnhookDmaChannel(&d);
        ReleaseDmaChannel(&d);
    }
}

// Counts the event once per VM: the remaining count of the VM's programs.
ULONG CountAppEnd(ULONG flags, VMHANDLE vm)
{
    for (AppEntry& e : g_apps) {
        if (e.vm != vm) continue;
        if (flags >= 0xF0000000UL) {
            e.count = 0;  // the VM is gone
        } else if (e.count) {
            --e.count;
        }
        // Read before the slot is given up. A VM without an entry also yields 0, from the return
        // below the loop.
        const ULONG left = e.count;
        if (!left) e.vm = nullptr;
        return left;
    }
    return 0;
}

}  // namespace

// Loads the services' VxD and asks it for its root object. On failure *out stays null; on success
// the driver stays loaded until DisconnectOsServices.
HRESULT ConnectOsServices(IasOSSrv** out)
{
    *out = nullptr;
    const VXD_DDB* ddb = nullptr;
    if (VXDLDR_LoadDevice("tvossrv.vxd", 0, &ddb) != 0 || !ddb || ddb->DDB_Req_Device_Number != kOssDeviceId)
        return E_FAIL;
    VXD_REGS regs = {};
    if (!Tv9xVxDCall(kOssDeviceId, 1, &regs) || regs.Carry || regs.EAX == 0) {
        VXDLDR_UnloadDevice(kOssDeviceId, "tvossrv.vxd");
        return E_FAIL;
    }
    *out = reinterpret_cast<IasOSSrv*>(static_cast<ULONG_PTR>(regs.EAX));
    return S_OK;
}

HRESULT DisconnectOsServices()
{
    VXD_REGS regs = {};
    Tv9xVxDCall(kOssDeviceId, 2, &regs);
    return VXDLDR_UnloadDevice(kOssDeviceId, "tvossrv.vxd") == 0 ? S_OK : E_FAIL;
}

// The first caller connects and looks the device up; later callers get the same pointers and raise
// the user count. Each success must be paired with one ReleaseLegacyDevice, while a failure
// returns non-zero and leaves nothing to release.
ULONG GetLegacyDevice(DEVNODE, IasOSSrv** root, ILegacyAudioDevice** device)
{
    if (g_connection.users) {
        ++g_connection.users;
        *root = g_connection.root;
        *device = g_connection.device;
        return 0;
    }
    IasOSSrv* oss = nullptr;
    if (ConnectOsServices(&oss) < 0) return 1;
    oss->AddRef();
    ITvUnknown* found = nullptr;
    const HRESULT hr = oss->QueryExternalInterface(IID_ILegacyAudioDevice, &found);
    if (hr < 0 || !found) {
        // Nothing stays held when there is no device.
        oss->Release();
        DisconnectOsServices();
        return hr < 0 ? ULONG(hr) : 1;
    }
    g_connection = Connection{1, oss, static_cast<ILegacyAudioDevice*>(found)};
    *root = oss;
    *device = g_connection.device;
    return 0;
}

void ReleaseLegacyDevice()
{
    // A call without users does nothing, and neither does one that leaves other users behind.
    if (!g_connection.users || --g_connection.users) return;
    // Both objects are released before the driver behind them is disconnected and unloaded, as
    // Release must still find its code.
    if (g_connection.device) g_connection.device->Release();
    if (g_connection.root) g_connection.root->Release();
    g_connection = Connection{};
    DisconnectOsServices();
}

ULONG LegacyDeviceUsers() { return g_connection.users; }

// Sorts the ranges by address and length, not by their order in the record: 0x220 with 16 ports is
// the card, 0x330 with 2 the MPU, 0x388 with 4 the FM part. If two ranges fit one kind, the later
// wins. Returns 0 when card, IRQ and first DMA channel are all present; FM, MPU and a second
// channel are optional.
ULONG ClassifyResources(const TH16RESOURCES* record, TH16Parsed* out)
{
    *out = TH16Parsed{};
    const ULONG ranges = record->ioCount < 4 ? record->ioCount : 4;
    for (ULONG i = 0; i < ranges; ++i) {
        const USHORT base = record->ioBase[i], length = record->ioLength[i];
        // Base 0xFFF8 with 8 ports ends exactly at 0x10000 and is kept; with 16 it is skipped.
        if (ULONG(base) + length > 0x10000) continue;  // a range past the last port
        if ((base & 0xF00) == 0x200 && length >= 16) {
            out->cardBase = base;
            out->flags |= kTH16HaveCard;
        } else if ((base & 0xF00) == 0x300 && (base & 0xFF) < 0x80 && length >= 2) {
            out->mpuBase = base;
            out->flags |= kTH16HaveMpu;
        } else if ((base & 0xF00) == 0x300 && (base & 0xFF) >= 0x80 && length >= 4) {
            out->fmBase = base;
            out->flags |= kTH16HaveFm;
        }
    }
    if (record->irqCount && record->irq <= 15) {
        // On the PC's cascaded interrupt controllers the IRQ 2 line arrives as IRQ 9.
        out->irq = UCHAR(record->irq == 2 ? 9 : record->irq);
        out->flags |= kTH16HaveIrq;
    }
    const ULONG dmas = record->dmaCount < 2 ? record->dmaCount : 2;
    if (dmas >= 1 && record->dma[0] <= 7) {
        // The first channel stands in for both widths until a valid second one replaces dma16.
        out->dma8 = out->dma16 = record->dma[0];
        out->flags |= kTH16HaveDma1;
    }
    if (dmas >= 2 && record->dma[1] <= 7) {
        out->dma16 = record->dma[1];
        out->flags |= kTH16HaveDma2;
    }
    const UCHAR needed = kTH16HaveCard | kTH16HaveIrq | kTH16HaveDma1;
    return (out->flags & needed) == needed ? 0 : 1;
}

// The fields are copied even when the result is a failure, so the caller must check it before
// using them.
ULONG ParseResources(TH16Instance* instance, const TH16RESOURCES* record)
{
    TH16Parsed p;
    const ULONG result = ClassifyResources(record, &p);
    instance->cardBase = p.cardBase;
    instance->mpuBase = p.mpuBase;
    instance->fmBase = p.fmBase;
    instance->irqNumber = p.irq;
    instance->dma8 = p.dma8;
    instance->dma16 = p.dma16;
    instance->resourceFlags = p.flags;
    return result;
}

// Claims the resources step by step and returns 0 once all are held. After a failure, what was
// claimed has been given back, so DestroyInstance is not needed.
ULONG CreateInstance(TH16Instance* instance, DEVNODE devnode, const TH16RESOURCES* record)
{
    instance->ops = &kInstanceOps;
    instance->devnode = devnode;
    instance->platform.instance = instance;

    DEVNODE parent = 0;
    CONFIGMG_Get_Parent(&parent, devnode, 0);
    IasOSSrv* root = nullptr;
    ILegacyAudioDevice* device = nullptr;
    if (GetLegacyDevice(parent, &root, &device) != 0) return 1;
    if (ParseResources(instance, record) != 0) {
        ReleaseLegacyDevice();
        return 1;
    }
    instance->resources = *record;
    instance->dmaRecords = 2;

    if (AllocatePages(kTH16FmBufferBytes, &instance->fm) != 0) {
        ReleaseLegacyDevice();
        return kTH16ErrNoMemory;
    }
    // An absent MPU or FM range is passed as base 0. The card must be set up before the first
    // trap, since PortTrap and DmaEvent hand it straight to their handlers.
    TH16InitCard(&instance->card, &instance->platform, device, instance->cardBase,
                 (instance->resourceFlags & kTH16HaveMpu) ? instance->mpuBase : 0,
                 (instance->resourceFlags & kTH16HaveFm) ? instance->fmBase : 0, instance->irqNumber, instance->dma8,
                 instance->dma16, instance->fm.linear,
                 reinterpret_cast<SHORT*>(static_cast<ULONG_PTR>(instance->fm.linear)));

    // Undoes the steps after the buffer allocation, in reverse order. The flag tells whether the
    // IRQ step was reached.
    auto undo = [&](bool irq) {
        if (irq) ReleaseIrq(&instance->irq);
        ReleaseDma(instance);
        RemoveTraps(instance);
        FreePages(&instance->fm);
        ReleaseLegacyDevice();
        return 1UL;
    };
    if (TrapPortRange(&instance->traps[0], instance->cardBase, 16, PortTrap, instance) != 0) return undo(false);
    if ((instance->resourceFlags & kTH16HaveFm) &&
        TrapPortRange(&instance->traps[1], instance->fmBase, 4, PortTrap, instance) != 0)
        return undo(false);
    if ((instance->resourceFlags & kTH16HaveMpu) &&
        TrapPortRange(&instance->traps[2], instance->mpuBase, 2, PortTrap, instance) != 0)
        return undo(false);

    // One channel serves both widths when the devnode has one.
    const ULONG channels = instance->dma16 != instance->dma8 ? 2 : 1;
    const UCHAR numbers[2] = {instance->dma8, instance->dma16};
    // With channels 1 and 5 both records are used; with 1 and 1 the loop runs once and the second
    // record stays unclaimed.
    for (ULONG i = 0; i < channels; ++i)
        if (VirtualizeDmaChannel(&instance->dma[i], numbers[i], 0, instance) != 0 ||
            HookDmaChannel(&instance->dma[i], DmaEvent, instance) != 0)
            return undo(false);
    if (VirtualizeIrq(&instance->irq, instance->irqNumber, nullptr, instance) != 0) return undo(true);

    if (RegisterAppEnd(DosAppEnd, instance) != 0 || RegisterAppBegin(DosAppBegin, instance) != 0) {
        // Needed when the end notice was registered but the begin notice failed; otherwise it
        // would keep calling with a dead instance.
        UnregisterAppEnd(DosAppEnd, instance);
        return undo(true);
    }
    return 0;
}

void DestroyInstance(TH16Instance* instance)
{
    {
        // The block ends the lock's scope before the unregistering and release calls below.
        TH16Locked lock(&instance->platform);
        if (instance->card.ownerVm) ReleaseCard(&instance->card);
        instance->card.unowned = 0;  // no access takes the card over any more
        instance->card.ownerVm = 0;
    }
    UnregisterAppEnd(DosAppEnd, instance);
    UnregisterAppBegin(DosAppBegin, instance);
    instance->platform.CancelEvents();
    ReleaseIrq(&instance->irq);
    ReleaseDma(instance);
    RemoveTraps(instance);
    ReleaseLegacyDevice();
    // Freed after traps and DMA hooks are gone, because the card holds this buffer's address.
    FreePages(&instance->fm);
}

TH16Instance* AllocateInstance()
{
    // The block is zeroed and the object then built in place, so FreeInstance must run the
    // destructor itself before returning the block.
    void* block = _HeapAllocate(sizeof(TH16Instance), HEAPZEROINIT);
    return block ? new (block) TH16Instance() : nullptr;
}

void FreeInstance(TH16Instance* instance)
{
    if (!instance) return;
    instance->~TH16Instance();
    _HeapFree(instance, 0);
}

void ClearApplicationTable()
{
    memset(g_apps, 0, sizeof(g_apps));
    g_lastCount = 0;
}

// A VM without an entry has the count 0.
ULONG ApplicationCount(VMHANDLE vm)
{
    for (const AppEntry& e : g_apps)
        if (e.vm == vm) return e.count;
    return 0;
}

// Counted once per event by the DOS-application notices (TH16_CountApp*),
// so that two instances do not count one program twice.
void TH16_CountAppBegin(VMHANDLE vm)
{
    // The whole table is searched for the VM before a free slot is taken. A freed slot may precede
    // the VM's entry, and taking it at once would split the count over two entries.
    for (AppEntry& e : g_apps)
        if (e.vm == vm) {
            ++e.count;
            return;
        }
    for (AppEntry& e : g_apps)
        if (!e.vm) {
            e = AppEntry{vm, 1};
            return;
        }
    // A full table loses the VM's counts.
}

void TH16_CountAppEnd(ULONG flags, VMHANDLE vm) { g_lastCount = CountAppEnd(flags, vm); }

// Beginnings are counted in TH16_CountAppBegin, so an instance has nothing to do here.
void DosAppBegin(ULONG, PVOID, VMHANDLE) {}

// Gives the card up when its owner VM has at most one program left. Ends in other VMs leave it
// alone.
void DosAppEnd(ULONG, PVOID context, VMHANDLE vm)
{
    auto* instance = static_cast<TH16Instance*>(context);
    TH16Locked lock(&instance->platform);
    TH16Card* card = &instance->card;
    // A count of 1 is the shell that started the program.
    if (card->ownerVm == ULONG(reinterpret_cast<ULONG_PTR>(vm)) && g_lastCount <= 1) ReleaseCard(card);
}
