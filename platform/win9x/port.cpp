// Port I/O: claimed ports and their handlers, trapping per VM, and the
// VMM's splitting of wide and string accesses.
#include "vmmport.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace {

struct Claim {
    IO_HANDLER Handler;
    PVOID Ref;
};

struct PortState {
    std::mutex Lock;
    std::map<DWORD, Claim> Claims;
    // (VM, port) pairs whose trapping a VxD turned off.
    std::set<std::pair<VMHANDLE, DWORD>> Untrapped;
};

PortState& Ports()
{
    static PortState p;
    return p;
}

DWORD Width(DWORD ioType) { return (ioType & DWORD_IO) ? 4 : (ioType & WORD_IO) ? 2 : 1; }

DWORD WidthMask(DWORD width) { return width == 4 ? 0xFFFFFFFFUL : (1UL << (8 * width)) - 1; }

// The handler serving the port for the VM, if any. Handlers run without the
// lock held, so that they may claim ports or simulate accesses themselves.
bool Trapped(VMHANDLE vm, DWORD port, Claim* claim)
{
    PortState& p = Ports();
    std::lock_guard<std::mutex> g(p.Lock);
    auto it = p.Claims.find(port);
    if (it == p.Claims.end() || p.Untrapped.count({vm, port}) != 0) return false;
    *claim = it->second;
    return true;
}

// One access as the processor makes it: to the handler of its first port
// when that port is trapped; a wider access whose first port is not
// trapped is split, since its other ports may be.
VOID Dispatch(VMHANDLE vm, DWORD port, DWORD ioType, DWORD* data)
{
    port &= 0xFFFF;
    Claim claim;
    if (Trapped(vm, port, &claim))
        claim.Handler(vm, port, ioType, data, claim.Ref);
    else
        Simulate_IO(vm, port, ioType, data);
}

}  // namespace

void Tv9xPortsForgetVM(VMHANDLE vm)
{
    PortState& p = Ports();
    std::lock_guard<std::mutex> g(p.Lock);
    for (auto it = p.Untrapped.begin(); it != p.Untrapped.end();)
        it = it->first == vm ? p.Untrapped.erase(it) : std::next(it);
}

VXDAPI BOOL Install_IO_Handler(DWORD port, IO_HANDLER handler, PVOID refData)
{
    if (port > 0xFFFF || !handler) return FALSE;
    PortState& p = Ports();
    std::lock_guard<std::mutex> g(p.Lock);
    return p.Claims.emplace(port, Claim{handler, refData}).second;
}

VXDAPI BOOL Remove_IO_Handler(DWORD port)
{
    PortState& p = Ports();
    std::lock_guard<std::mutex> g(p.Lock);
    if (p.Claims.erase(port) == 0) return FALSE;
    for (auto it = p.Untrapped.begin(); it != p.Untrapped.end();)
        it = it->second == port ? p.Untrapped.erase(it) : std::next(it);
    return TRUE;
}

static BOOL SetLocalTrapping(VMHANDLE vm, DWORD port, bool on)
{
    if (!Test_VM_Handle(vm)) return FALSE;
    PortState& p = Ports();
    std::lock_guard<std::mutex> g(p.Lock);
    if (p.Claims.count(port) == 0) return FALSE;
    if (on)
        p.Untrapped.erase({vm, port});
    else
        p.Untrapped.insert({vm, port});
    return TRUE;
}

VXDAPI BOOL Enable_Local_Trapping(VMHANDLE vm, DWORD port) { return SetLocalTrapping(vm, port, true); }
VXDAPI BOOL Disable_Local_Trapping(VMHANDLE vm, DWORD port) { return SetLocalTrapping(vm, port, false); }

VXDAPI BOOL Simulate_IO(VMHANDLE vm, DWORD port, DWORD ioType, DWORD* data)
{
    if (!Test_VM_Handle(vm) || data == nullptr) return FALSE;
    const DWORD width = Width(ioType);
    if (ioType & STRING_IO) {
        auto* s = reinterpret_cast<TV9X_STRING_IO*>(data);
        const DWORD element = ioType & (OUTPUT | WORD_IO | DWORD_IO);
        const DWORD count = (ioType & REP_IO) ? s->count : 1;
        for (DWORD i = 0; i < count; ++i) {
            const DWORD at = (ioType & REVERSE_IO) ? s->linear - i * width : s->linear + i * width;
            auto* memory = static_cast<BYTE*>(Tv9xGuestPointer(vm, at, width));
            if (memory == nullptr) return FALSE;
            DWORD value = 0;
            if (ioType & OUTPUT) std::memcpy(&value, memory, width);
            Dispatch(vm, port, element, &value);
            if (!(ioType & OUTPUT)) std::memcpy(memory, &value, width);
        }
        return TRUE;
    }
    if (width > 1) {
        DWORD read = 0;
        for (DWORD i = 0; i < width; ++i) {
            DWORD byte = (ioType & OUTPUT) ? (*data >> (8 * i)) & 0xFF : 0;
            Dispatch(vm, port + i, ioType & OUTPUT, &byte);
            read |= (byte & 0xFF) << (8 * i);
        }
        if (!(ioType & OUTPUT)) *data = (*data & ~WidthMask(width)) | read;
        return TRUE;
    }
    // A byte of the machine's own port: nothing answers it.
    if (!(ioType & OUTPUT)) *data |= 0xFF;
    return TRUE;
}

VXDAPI DWORD Tv9xVMPortIo(VMHANDLE vm, DWORD port, DWORD ioType, DWORD value)
{
    if (!Test_VM_Handle(vm) || (ioType & STRING_IO)) return 0;
    ioType &= OUTPUT | WORD_IO | DWORD_IO;
    DWORD data = (ioType & OUTPUT) ? value : 0;
    Dispatch(vm, port, ioType, &data);
    return (ioType & OUTPUT) ? 0 : data & WidthMask(Width(ioType));
}

VXDAPI BOOL Tv9xVMPortString(VMHANDLE vm, DWORD port, DWORD ioType, DWORD linear, DWORD count)
{
    if (!Test_VM_Handle(vm)) return FALSE;
    const DWORD width = Width(ioType);
    if (count == 0) return TRUE;
    // The whole string must lie in the VM's memory before any element moves.
    const unsigned long long span = static_cast<unsigned long long>(count) * width;
    if (span > TV9X_V86_SPACE) return FALSE;
    const DWORD lowest = (ioType & REVERSE_IO) ? linear - DWORD(span - width) : linear;
    if ((ioType & REVERSE_IO) && linear < DWORD(span - width)) return FALSE;
    if (Tv9xGuestPointer(vm, lowest, DWORD(span)) == nullptr) return FALSE;
    TV9X_STRING_IO s = {linear, count};
    Dispatch(vm, port, (ioType & (OUTPUT | WORD_IO | DWORD_IO | REVERSE_IO)) | STRING_IO | REP_IO,
             reinterpret_cast<DWORD*>(&s));
    return TRUE;
}

static DWORD SizeType(DWORD size) { return size == 4 ? DWORD_IO : size == 2 ? WORD_IO : 0; }

VXDAPI DWORD Tv9xPortIn(DWORD port, DWORD size) { return Tv9xVMPortIo(Get_Cur_VM_Handle(), port, SizeType(size), 0); }

VXDAPI VOID Tv9xPortOut(DWORD port, DWORD size, DWORD value)
{
    Tv9xVMPortIo(Get_Cur_VM_Handle(), port, SizeType(size) | OUTPUT, value);
}
