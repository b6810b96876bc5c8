// VPICD: physical IRQs virtualized by VxDs, masking and end of interrupt.
#include "vpicd.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

// Descriptor is a copy, so the caller's need not outlive the call. An owner starts masked and gets
// no interrupt before VPICD_Physically_Unmask. InService is set by Tv9xAssertIrq and cleared by
// VPICD_Phys_EOI or when the handler declines.
struct Owner {
    VPICD_IRQ_DESCRIPTOR Descriptor;
    bool Masked = true;
    bool InService = false;
};

struct PicState {
    // Recursive because interrupt handlers run with it held and call back into VPICD, for example
    // to send the EOI.
    std::recursive_mutex Lock;
    std::map<IRQHANDLE, Owner> Owners;
    // Handles start above the highest IRQ number, 15, so the two do not overlap, and 0 stays free
    // to mean failure.
    IRQHANDLE Next = 0x10;
    std::set<std::pair<VMHANDLE, IRQHANDLE>> Requests;  // virtual requests set
};

PicState& Pic()
{
    static PicState p;
    return p;
}

}  // namespace

VXDAPI IRQHANDLE VPICD_Virtualize_IRQ(const VPICD_IRQ_DESCRIPTOR* d)
{
    if (!d || d->VID_IRQ_Number > 15 || !d->VID_Hw_Int_Proc) return 0;
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    // Sharing needs the option on both sides: if IRQ 5 has an owner with VPICD_OPT_CAN_SHARE, a
    // newcomer without it is still refused. The check runs against each present owner of the line.
    for (auto& [h, o] : p.Owners)
        if (o.Descriptor.VID_IRQ_Number == d->VID_IRQ_Number &&
            !((o.Descriptor.VID_Options & d->VID_Options) & VPICD_OPT_CAN_SHARE))
            return 0;
    const IRQHANDLE h = p.Next++;
    p.Owners[h] = Owner{*d};
    return h;
}

// Gives up the handle along with its pending requests in all VMs. An unknown handle has no effect.
VXDAPI VOID VPICD_Force_Default_Behavior(IRQHANDLE irq)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    p.Owners.erase(irq);
    for (auto it = p.Requests.begin(); it != p.Requests.end();)
        it = it->second == irq ? p.Requests.erase(it) : std::next(it);
}

// Ignored for an unknown handle or a dead VM. Requests form a set, so setting one twice still
// takes a single clear.
VXDAPI VOID VPICD_Set_Int_Request(IRQHANDLE irq, VMHANDLE vm)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (p.Owners.count(irq) && Test_VM_Handle(vm)) p.Requests.insert({vm, irq});
}

VXDAPI VOID VPICD_Clear_Int_Request(IRQHANDLE irq, VMHANDLE vm)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    p.Requests.erase({vm, irq});
}

// Takes an IRQ number, not a handle. On a shared line a request by any one of its owners is
// enough.
VXDAPI BOOL Tv9xVirtualIntRequested(VMHANDLE vm, DWORD irqNumber)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    for (auto& [v, h] : p.Requests) {
        auto it = p.Owners.find(h);
        if (v == vm && it != p.Owners.end() && it->second.Descriptor.VID_IRQ_Number == irqNumber) return TRUE;
    }
    return FALSE;
}

// Tv9xDestroyVM calls this after freeing the VM, so vm is compared but must not be dereferenced.
void Tv9xPicForgetVM(VMHANDLE vm)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    for (auto it = p.Requests.begin(); it != p.Requests.end();)
        it = it->first == vm ? p.Requests.erase(it) : std::next(it);
}

namespace {
// Runs f on the owner with the lock held; an unknown handle is silently skipped.
template <class F>
void WithOwner(IRQHANDLE irq, F f)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    auto it = p.Owners.find(irq);
    if (it != p.Owners.end()) f(it->second);
}
}  // namespace

VXDAPI VOID VPICD_Phys_EOI(IRQHANDLE irq)
{
    WithOwner(irq, [](Owner& o) { o.InService = false; });
}

VXDAPI VOID VPICD_Physically_Mask(IRQHANDLE irq)
{
    WithOwner(irq, [](Owner& o) { o.Masked = true; });
}

VXDAPI VOID VPICD_Physically_Unmask(IRQHANDLE irq)
{
    WithOwner(irq, [](Owner& o) { o.Masked = false; });
}

VXDAPI BOOL Tv9xIrqMasked(IRQHANDLE irq)
{
    // Stays TRUE when the handle has no owner, so an unknown handle reads as masked.
    BOOL masked = TRUE;
    WithOwner(irq, [&](Owner& o) { masked = o.Masked; });
    return masked;
}

// Offers the interrupt to the eligible owners in handle order until one claims it. If two share a
// line and the first returns zero, the second is asked. Handles are collected first because a
// handler may add or remove owners, which would upset a walk over the map.
VXDAPI BOOL Tv9xAssertIrq(DWORD irqNumber)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    std::vector<IRQHANDLE> owners;
    for (auto& [h, o] : p.Owners)
        if (o.Descriptor.VID_IRQ_Number == irqNumber && !o.Masked && !o.InService) owners.push_back(h);
    const BOOL enabled = Tv9xDisableInterrupts();
    BOOL claimed = FALSE;
    for (IRQHANDLE h : owners) {
        auto it = p.Owners.find(h);
        if (it == p.Owners.end()) continue;
        Owner& o = it->second;
        // Set before the handler runs, so that an EOI sent from inside it is not overwritten. An
        // owner that claims without an EOI stays in service and is passed over by later asserts.
        o.InService = true;
        const PVOID ref = (o.Descriptor.VID_Options & VPICD_OPT_REF_DATA) ? o.Descriptor.VID_Hw_Int_Ref : nullptr;
        if (o.Descriptor.VID_Hw_Int_Proc(h, Get_Sys_VM_Handle(), ref)) {
            claimed = TRUE;
            break;
        }
        // Looked up afresh, since the handler may have given up its IRQ and left o dangling.
        auto again = p.Owners.find(h);
        if (again != p.Owners.end()) again->second.InService = false;
    }
    Tv9xRestoreInterrupts(enabled);
    return claimed;
}

// Counts owners, not lines: one IRQ shared by two VxDs counts as two.
VXDAPI DWORD Tv9xVirtualizedIrqs(void)
{
    PicState& p = Pic();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    return static_cast<DWORD>(p.Owners.size());
}
