// Port I/O and memory-mapped registers routed to simulated devices.
#include "port.h"

#include <map>
#include <mutex>

namespace {

// One claimed run of addresses and the callbacks that stand for its device. The first address is
// the map key in Space, so it isn't repeated here; context goes back to both callbacks untouched.
struct Range {
    ULONG_PTR count;
    PTV_IO_READ read;
    PTV_IO_WRITE write;
    PVOID context;
};

// One table for ports, one for registers, each by first address.
struct Space {
    std::mutex lock;
    std::map<ULONG_PTR, Range> ranges;
    ULONG_PTR limit;  // one past the last address
};

// Port numbers are 16 bits wide, so 0xFFFF is the last one that can be claimed.
Space g_ports{{}, {}, 0x10000};
// One past the topmost address would not fit in a ULONG_PTR, so that single address stays outside
// the space.
Space g_registers{{}, {}, ~ULONG_PTR{0}};

bool Lookup(Space& space, ULONG_PTR address, Range* out)
{
    std::lock_guard<std::mutex> guard(space.lock);
    // Ranges never overlap, so the only one that can hold the address is the last that starts at
    // or below it: the entry just before upper_bound.
    auto it = space.ranges.upper_bound(address);
    if (it == space.ranges.begin()) {
        return false;
    }
    --it;
    // With a range at 0x3F8 of count 8, address 0x3FF gives 7 and hits, while 0x400 gives 8 and
    // misses.
    if (address - it->first >= it->second.count) {
        return false;
    }
    *out = it->second;
    // The caller gets a copy, so it runs the callback after the lock is dropped. A callback may
    // therefore do port or register access itself without blocking on this mutex.
    return true;
}

NTSTATUS Claim(Space& space, ULONG_PTR first, ULONG count, PTV_IO_READ read, PTV_IO_WRITE write, PVOID context)
{
    // The size test subtracts instead of adding, so it can't wrap, and it relies on first < limit
    // being checked before it. For ports, first 0xFFF8 allows a count of 8 but not 9. Both
    // callbacks are required because they are later called without a null test.
    if (count == 0 || read == nullptr || write == nullptr || first >= space.limit || count > space.limit - first) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(space.lock);
    auto next = space.ranges.lower_bound(first);
    // next starts at or above first, so the difference can't wrap; an equal start gives 0 and
    // always conflicts.
    if (next != space.ranges.end() && next->first - first < count) {
        return STATUS_CONFLICTING_ADDRESSES;
    }
    if (next != space.ranges.begin()) {
        auto before = std::prev(next);
        // The neighbour below conflicts if it reaches up to first.
        if (first - before->first < before->second.count) {
            return STATUS_CONFLICTING_ADDRESSES;
        }
    }
    space.ranges[first] = Range{count, read, write, context};
    return STATUS_SUCCESS;
}

NTSTATUS Release(Space& space, ULONG_PTR first)
{
    std::lock_guard<std::mutex> guard(space.lock);
    // A range goes only as a whole and by its first address; an address further inside it gives
    // STATUS_NOT_FOUND.
    return space.ranges.erase(first) != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

ULONG ReadPort(ULONG_PTR port, ULONG width)
{
    Range r;
    if (!Lookup(g_ports, port, &r)) {
        // An unclaimed port reads as all ones: 0xFF for one byte, 0xFFFF for two. Four bytes need
        // their own case, as shifting a 32-bit value by 32 is undefined.
        return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
    }
    return r.read(r.context, port, width);
}

void WritePort(ULONG_PTR port, ULONG width, ULONG value)
{
    Range r;
    // A write to an unclaimed port is dropped.
    if (Lookup(g_ports, port, &r)) {
        r.write(r.context, port, width, value);
    }
}

template <typename T>
T ReadRegister(T* address)
{
    Range r;
    auto a = reinterpret_cast<ULONG_PTR>(address);
    if (Lookup(g_registers, a, &r)) {
        return static_cast<T>(r.read(r.context, a, sizeof(T)));
    }
    // Unlike a port, an unclaimed register address is taken as real memory and must be readable;
    // volatile keeps the access from being dropped or merged.
    return *static_cast<volatile T*>(address);
}

template <typename T>
void WriteRegister(T* address, T value)
{
    Range r;
    auto a = reinterpret_cast<ULONG_PTR>(address);
    if (Lookup(g_registers, a, &r)) {
        r.write(r.context, a, sizeof(T), value);
        return;
    }
    *static_cast<volatile T*>(address) = value;
}

// The pointer's value is itself the port number, so it is converted and not dereferenced.
ULONG_PTR PortOf(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

}  // namespace

NTKERNELAPI UCHAR NTAPI READ_PORT_UCHAR(PUCHAR Port) { return static_cast<UCHAR>(ReadPort(PortOf(Port), 1)); }
NTKERNELAPI USHORT NTAPI READ_PORT_USHORT(PUSHORT Port) { return static_cast<USHORT>(ReadPort(PortOf(Port), 2)); }
NTKERNELAPI ULONG NTAPI READ_PORT_ULONG(PULONG Port) { return ReadPort(PortOf(Port), 4); }
NTKERNELAPI VOID NTAPI WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { WritePort(PortOf(Port), 1, Value); }
NTKERNELAPI VOID NTAPI WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { WritePort(PortOf(Port), 2, Value); }
NTKERNELAPI VOID NTAPI WRITE_PORT_ULONG(PULONG Port, ULONG Value) { WritePort(PortOf(Port), 4, Value); }

NTKERNELAPI UCHAR NTAPI READ_REGISTER_UCHAR(PUCHAR Register) { return ReadRegister(Register); }
NTKERNELAPI USHORT NTAPI READ_REGISTER_USHORT(PUSHORT Register) { return ReadRegister(Register); }
NTKERNELAPI ULONG NTAPI READ_REGISTER_ULONG(PULONG Register) { return ReadRegister(Register); }
NTKERNELAPI VOID NTAPI WRITE_REGISTER_UCHAR(PUCHAR Register, UCHAR Value) { WriteRegister(Register, Value); }
NTKERNELAPI VOID NTAPI WRITE_REGISTER_USHORT(PUSHORT Register, USHORT Value) { WriteRegister(Register, Value); }
NTKERNELAPI VOID NTAPI WRITE_REGISTER_ULONG(PULONG Register, ULONG Value) { WriteRegister(Register, Value); }

NTKERNELAPI NTSTATUS TvHalClaimPorts(ULONG First, ULONG Count, PTV_IO_READ Read, PTV_IO_WRITE Write, PVOID Context)
{
    return Claim(g_ports, First, Count, Read, Write, Context);
}

NTKERNELAPI NTSTATUS TvHalReleasePorts(ULONG First) { return Release(g_ports, First); }

NTKERNELAPI NTSTATUS TvHalClaimRegisters(PVOID First, ULONG Count, PTV_IO_READ Read, PTV_IO_WRITE Write, PVOID Context)
{
    return Claim(g_registers, reinterpret_cast<ULONG_PTR>(First), Count, Read, Write, Context);
}

NTKERNELAPI NTSTATUS TvHalReleaseRegisters(PVOID First)
{
    return Release(g_registers, reinterpret_cast<ULONG_PTR>(First));
}
