// Virtual machines, guest memory, the interrupt flag, init state, the
// global V86 data area and selectors.
#include "vmm.h"
#include "vmmfile.h"
#include "vxdldr.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// A VMHANDLE is the address of this struct. Memory is not resized after construction, so pointers
// that Tv9xGuestPointer hands out stay good until the VM itself is destroyed.
struct tagVM {
    std::vector<BYTE> Memory = std::vector<BYTE>(TV9X_V86_SPACE, 0);
    CLIENT_STRUCT Client{};
    std::vector<CLIENT_STRUCT> Nest;  // client registers saved by each open nest
};

namespace {

struct Selector {
    LINADDR Base;
    DWORD Limit;
};

// Live holds the valid handles, the system VM included, while DosVMs owns just the VMs made by
// Tv9xCreateVM. Lock is not recursive: code holding it must not send VxD messages or call another
// function here that takes it.
struct VmState {
    std::mutex Lock;
    tagVM SysVM;
    std::set<tagVM*> Live{&SysVM};
    std::vector<std::unique_ptr<tagVM>> DosVMs;
    VMHANDLE Current = &SysVM;
    std::vector<BYTE> Area = std::vector<BYTE>(TV9X_V86_AREA_SIZE, 0);
    DWORD AreaUsed = 0;
    DWORD InitState = 0;
    std::map<WORD, Selector> Selectors;
};

VmState& State()
{
    static VmState s;
    return s;
}

// The interrupt flag and CR0 are atomics outside VmState, so they can be read and changed without
// its lock.
std::atomic<BOOL> g_interruptsEnabled{TRUE};
std::atomic<DWORD> g_cr0{TV9X_CR0_BOOT};

// Selectors as in a descriptor table: index << 3, table bit, ring 3.
constexpr WORD kFirstSelector = 0x0087;
// The value is 0xFFF7. Steps of 8 from 0x0087 keep the low three bits set and reach index 8190
// from index 16, which gives 8175 selectors.
constexpr WORD kLastSelector = 0xFFF7 | 0x7;

}  // namespace

VXDAPI VMHANDLE Get_Sys_VM_Handle(void) { return &State().SysVM; }

VXDAPI VMHANDLE Get_Cur_VM_Handle(void)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return s.Current;
}

VXDAPI BOOL Test_VM_Handle(VMHANDLE vm)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return s.Live.count(vm) != 0;
}

// The VM enters Live before Create_VM and VM_Init go out, so a VxD handling either message can
// already use the handle. The lock is dropped first because such a handler may call back into this
// code.
VXDAPI VMHANDLE Tv9xCreateVM(void)
{
    VmState& s = State();
    auto vm = std::make_unique<tagVM>();
    VMHANDLE handle = vm.get();
    {
        std::lock_guard<std::mutex> g(s.Lock);
        s.Live.insert(handle);
        s.DosVMs.push_back(std::move(vm));
    }
    VXD_REGS regs{};
    regs.EBX = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(handle));
    Tv9xSystemControl(Create_VM, &regs);
    // Cleared again so that values a handler left in the registers during Create_VM do not reach
    // VM_Init.
    regs = VXD_REGS{};
    regs.EBX = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(handle));
    Tv9xSystemControl(VM_Init, &regs);
    return handle;
}

void Tv9xDiskForgetVM(VMHANDLE vm);
void Tv9xPortsForgetVM(VMHANDLE vm);
void Tv9xDmaForgetVM(VMHANDLE vm);
void Tv9xPicForgetVM(VMHANDLE vm);

// Works in three stages: check the handle, tell the VxDs without the lock, then remove the VM. The
// system VM is not in DosVMs, so asking to destroy it returns FALSE and sends nothing.
VXDAPI BOOL Tv9xDestroyVM(VMHANDLE vm)
{
    VmState& s = State();
    {
        std::lock_guard<std::mutex> g(s.Lock);
        bool dos = false;
        for (auto& d : s.DosVMs) dos = dos || d.get() == vm;
        if (!dos) return FALSE;
    }
    // The VxDs see the VM go while it still exists.
    VXD_REGS regs{};
    regs.EBX = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(vm));
    regs.EDX = VNE_Closed;
    Tv9xSystemControl(VM_Not_Executeable, &regs);
    regs = VXD_REGS{};
    regs.EBX = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(vm));
    Tv9xSystemControl(Destroy_VM, &regs);
    {
        std::lock_guard<std::mutex> g(s.Lock);
        auto it = s.DosVMs.begin();
        while (it != s.DosVMs.end() && it->get() != vm) ++it;
        // The lock was free while the messages ran, so the VM may have been destroyed or reset
        // away meanwhile. The search has to be repeated.
        if (it == s.DosVMs.end()) return FALSE;
        s.Live.erase(vm);
        // Falls back to the system VM, because Current is dereferenced without a check in the
        // nesting calls and Exec_Int.
        if (s.Current == vm) s.Current = &s.SysVM;
        s.DosVMs.erase(it);
    }
    // Called after the handle left Live, so VPICD_Set_Int_Request cannot add a request once the
    // old ones are dropped. Called without the lock, because VPICD takes its own lock first and
    // then this one through Test_VM_Handle; the reverse order could deadlock. The VM is already
    // freed here, so the handle may serve only as a key.
    Tv9xDiskForgetVM(vm);
    Tv9xPortsForgetVM(vm);
    Tv9xDmaForgetVM(vm);
    Tv9xPicForgetVM(vm);
    return TRUE;
}

VXDAPI BOOL Tv9xSetCurrentVM(VMHANDLE vm)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    if (!s.Live.count(vm)) return FALSE;
    s.Current = vm;
    return TRUE;
}

// Turns a guest linear range into a host pointer, or null for a dead VM or a range past the V86
// space. The pointer is used after the lock is released, so the caller must keep the VM alive.
VXDAPI PVOID Tv9xGuestPointer(VMHANDLE vm, DWORD linear, DWORD length)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    if (!s.Live.count(vm)) return nullptr;
    // 64-bit sums: a range near the top of the address space must not wrap.
    const ULONGLONG end = static_cast<ULONGLONG>(linear) + length;
    if (end > TV9X_V86_SPACE) return nullptr;
    const ULONGLONG areaEnd = static_cast<ULONGLONG>(TV9X_V86_AREA_BASE) + TV9X_V86_AREA_SIZE;
    const bool startsIn = linear >= TV9X_V86_AREA_BASE && linear < areaEnd;
    const bool endsIn = end > TV9X_V86_AREA_BASE && end <= areaEnd;
    // A range with just one end in the global area is refused, because the two sides lie in
    // separate host buffers. Zero length is exempt: at the area's first byte startsIn is true, but
    // end equals the base and endsIn is false.
    if (length != 0 && startsIn != endsIn) return nullptr;
    // The area is one buffer for all VMs, so bytes written here through one VM are seen through
    // the others.
    if (startsIn) return s.Area.data() + (linear - TV9X_V86_AREA_BASE);
    return vm->Memory.data() + linear;
}

// Returns the previous state for Tv9xRestoreInterrupts. Pairs can nest: an inner disable gets
// FALSE and restores FALSE, and the outermost restore turns interrupts back on.
VXDAPI BOOL Tv9xDisableInterrupts(void) { return g_interruptsEnabled.exchange(FALSE); }

VXDAPI VOID Tv9xRestoreInterrupts(BOOL enabled) { g_interruptsEnabled.store(enabled ? TRUE : FALSE); }

VXDAPI BOOL Tv9xInterruptsEnabled(void) { return g_interruptsEnabled.load(); }

VXDAPI DWORD Tv9xReadCR0(void) { return g_cr0.load(); }

VXDAPI VOID Tv9xWriteCR0(DWORD value) { g_cr0.store(value); }

VXDAPI DWORD VMM_GetSystemInitState(void)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return s.InitState;
}

VXDAPI VOID Tv9xSetSystemInitState(DWORD state)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    s.InitState = state;
}

// Hands out the area from the bottom up in 16-byte units, with no way to give a piece back. It
// works only until SYSSTATE_INIT_COMPLETE is set; 0 means failure.
VXDAPI DWORD _Allocate_Global_V86_Data_Area(DWORD nBytes, DWORD /*flags*/)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    if (s.InitState & SYSSTATE_INIT_COMPLETE) return 0;
    // Also keeps the rounding below from wrapping: 0xFFFFFFF8 + 15 would become 7, round to 0 and
    // pass the space check.
    if (nBytes == 0 || nBytes > TV9X_V86_AREA_SIZE) return 0;
    // Rounds up to a multiple of 16, so 20 bytes take 32 and the next block starts aligned
    // relative to the area's base.
    const DWORD size = (nBytes + 15) & ~15UL;
    if (size > TV9X_V86_AREA_SIZE - s.AreaUsed) return 0;
    const DWORD linear = TV9X_V86_AREA_BASE + s.AreaUsed;
    s.AreaUsed += size;
    return linear;
}

// Takes the lowest free selector: 0x0087, then 0x008F, then 0x0097. One released by
// Tv9xFreeSelector is therefore reused soon. 0 lies outside the range and reports a full table.
VXDAPI WORD Tv9xCreateSelector(LINADDR base, DWORD limit)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    for (DWORD sel = kFirstSelector; sel <= kLastSelector; sel += 8) {
        if (!s.Selectors.count(static_cast<WORD>(sel))) {
            s.Selectors[static_cast<WORD>(sel)] = Selector{base, limit};
            return static_cast<WORD>(sel);
        }
    }
    return 0;
}

VXDAPI BOOL Tv9xFreeSelector(WORD selector)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return s.Selectors.erase(selector) != 0;
}

// The selector table is shared by all VMs; vm only has to be live. Failure is -1 and not 0, since
// 0 can be a real base. The limit plays no part in the mapping.
VXDAPI LINADDR _SelectorMapFlat(VMHANDLE vm, WORD selector, DWORD /*flags*/)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    if (!s.Live.count(vm)) return static_cast<LINADDR>(-1);
    auto it = s.Selectors.find(selector);
    if (it == s.Selectors.end()) return static_cast<LINADDR>(-1);
    return it->second.Base;
}

VXDAPI CLIENT_STRUCT* Tv9xClientRegs(VMHANDLE vm)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return s.Live.count(vm) ? &vm->Client : nullptr;
}

// Saves a copy and leaves the live registers as they are, so the caller can load its own values
// for Exec_Int and have End_Nest_Exec bring back the old ones. Nests unwind last in, first out.
VXDAPI VOID Begin_Nest_V86_Exec(void)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    s.Current->Nest.push_back(s.Current->Client);
}

VXDAPI VOID End_Nest_Exec(void)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    if (s.Current->Nest.empty()) return;
    s.Current->Client = s.Current->Nest.back();
    s.Current->Nest.pop_back();
}

// The DOS services of file.cpp.
void Tv9xDosInt21(VMHANDLE vm, CLIENT_STRUCT* regs);

// Works on the current VM and needs an open nest. Without one, or for an interrupt other than
// 0x21, it reports an error the DOS way: the code in AX with the upper half of EAX kept, and carry
// set.
VXDAPI VOID Exec_Int(DWORD intNum)
{
    VmState& s = State();
    VMHANDLE vm;
    {
        std::lock_guard<std::mutex> g(s.Lock);
        vm = s.Current;
        if (vm->Nest.empty() || intNum != 0x21) {
            vm->Client.Client_EAX = (vm->Client.Client_EAX & 0xFFFF0000UL) | DOS_ERROR_INVALID_FUNCTION;
            vm->Client.Client_EFlags |= CF_MASK;
            return;
        }
    }
    // Runs without the lock so that the DOS service can call functions such as Tv9xGuestPointer,
    // which take it themselves.
    Tv9xDosInt21(vm, &vm->Client);
}

// Returns to the startup state without sending messages to the VxDs. The system VM and the area
// are cleared in place, so the system handle and pointers into those buffers remain valid, while
// DOS VM handles and pointers do not.
VXDAPI VOID Tv9xResetVM(void)
{
    VmState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    for (auto& vm : s.DosVMs) s.Live.erase(vm.get());
    s.DosVMs.clear();
    s.Current = &s.SysVM;
    std::fill(s.SysVM.Memory.begin(), s.SysVM.Memory.end(), 0);
    s.SysVM.Client = CLIENT_STRUCT{};
    s.SysVM.Nest.clear();
    std::fill(s.Area.begin(), s.Area.end(), 0);
    s.AreaUsed = 0;
    // With the init state back at 0, _Allocate_Global_V86_Data_Area accepts requests again.
    s.InitState = 0;
    s.Selectors.clear();
    g_interruptsEnabled.store(TRUE);
    g_cr0.store(TV9X_CR0_BOOT);
}
