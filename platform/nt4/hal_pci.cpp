// PCI configuration space of the simulated machine, its description text,
// slot resources and bus address translation.
//
// Each function has 256 bytes of configuration space and, per byte, the
// bits a write may change and the bits a write of 1 clears (status). What a
// real type-0 device lets software write: the command register's enable
// bits, cache line size, latency timer, the address bits of its BARs above
// their size, the interrupt line and the device-specific registers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <tuple>

#include "expool.h"
#include "hal.h"
#include "reg_util.h"

namespace {

// Simulates PCI configuration space as a table of functions keyed by bus, device and function.
// Description text is parsed into a private table first and merged into the shared one only when
// all of it is valid. The bus data routines then read that table, or change it through per-bit
// masks that stand in for the device's own register logic. Slot assignment turns the same bytes
// into a resource list and switches on the decoding it needs. The shared table is guarded by one
// lock, which the exported routines take and the small helpers expect to be held already.
constexpr ULONG kAssignTag = 'H' | ('a' << 8) | ('l' << 16) | ('A' << 24);
constexpr USHORT kCommandWritable = 0x0557;  // I/O, memory, master, MWI, parity, SERR, interrupt disable
constexpr USHORT kStatusWriteClears = 0xF900;

// The three byte arrays share one index, the configuration offset. A bit set in neither mask is
// read-only to HalSetBusDataByOffset, while the loader and HalAssignSlotResources store into
// config directly and bypass the masks.
struct PciFunction {
    UCHAR config[256] = {};
    UCHAR writable[256] = {};
    UCHAR clears[256] = {};
    // Size in bytes of each BAR, 0 when the function has none there. It is kept apart because the
    // BAR register itself shows its size only through which address bits accept a write.
    ULONG barSize[PCI_TYPE0_ADDRESSES] = {};
};

using Location = std::tuple<ULONG, ULONG, ULONG>;  // bus, device, function

// Guards g_functions and the PciFunction objects in it. It is not recursive, so a helper called
// with it held must not take it again.
std::mutex g_lock;
std::map<Location, PciFunction> g_functions;

// Stores the low width bytes of value, least significant first, as PCI lays out its registers:
// 0x1234 with width 2 becomes 0x34, 0x12. Going byte by byte also lets it write to a caller's
// unaligned buffer. There is no bounds check, so callers must keep offset + width inside the
// array.
void Put(UCHAR* bytes, ULONG offset, ULONG value, ULONG width)
{
    for (ULONG i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

ULONG Get(const UCHAR* bytes, ULONG offset, ULONG width)
{
    ULONG v = 0;
    for (ULONG i = 0; i < width; ++i) {
        // The byte is widened to ULONG before the shift, so a top byte of 0x80 or more does not
        // shift into the sign bit of an int.
        v |= ULONG{bytes[offset + i]} << (8 * i);
    }
    return v;
}

// Bus numbers 0 up to the highest bus that holds a function exist.
bool BusExists(ULONG bus)
{
    // Starting from 0 makes bus 0 exist even with an empty table. With functions on buses 0 and 2
    // only, bus 1 exists too, and reads of its slots report an empty slot instead of a missing
    // bus. The caller holds g_lock.
    ULONG highest = 0;
    for (auto& f : g_functions) {
        highest = std::max(highest, std::get<0>(f.first));
    }
    return bus <= highest;
}

// Splits the packed slot number: 0x2A is device 10, function 1. The reserved upper bits are
// ignored. The caller holds g_lock, and the pointer may be used only while it stays held, since a
// reset destroys the entries.
PciFunction* Find(ULONG bus, ULONG slot)
{
    PCI_SLOT_NUMBER s;
    s.u.AsULONG = slot;
    auto it = g_functions.find({bus, ULONG{s.u.bits.DeviceNumber}, ULONG{s.u.bits.FunctionNumber}});
    return it == g_functions.end() ? nullptr : &it->second;
}

// Sets the multifunction bit in the header type of function 0 when the same device has a higher
// function, because PCI enumeration looks there before probing functions 1 to 7. A device without
// a function 0 gets no mark. The caller holds g_lock.
void MarkMultiFunction()
{
    for (auto& f : g_functions) {
        auto [bus, device, function] = f.first;
        if (function != 0) {
            auto first = g_functions.find({bus, device, 0});
            if (first != g_functions.end()) {
                first->second.config[0x0E] |= PCI_MULTIFUNCTION;
            }
        }
    }
}

// Description text.

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Parses a whole string as an unsigned number no larger than max, leaving *out untouched on
// failure. Base 0 accepts decimal, 0x hexadecimal and, with a leading 0, octal, so 010 is 8.
bool Number(std::string_view s, ULONG max, ULONG* out)
{
    std::string text(Trim(s));
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The minus sign needs its own test because strtoull accepts it and returns the negated value
    // as unsigned. A nonzero *end means trailing characters, and errno reports overflow.
    if (*end != 0 || errno != 0 || v > max || text[0] == '-') {
        return false;
    }
    *out = static_cast<ULONG>(v);
    return true;
}

bool PowerOfTwo(ULONG v) { return v != 0 && (v & (v - 1)) == 0; }

// Fills in one BAR from "io|mem base size": its register, the mask of its writable bits and its
// size. The function is changed only after all checks have passed.
bool ParseBar(PciFunction& f, ULONG index, std::string_view value, std::string* fault)
{
    std::istringstream in{std::string(value)};
    std::string kind, base, size, rest;
    in >> kind >> base >> size >> rest;
    ULONG b = 0, n = 0;
    bool io = kind == "io";
    // A missing word leaves its string empty, which Number refuses; a fourth word ends up in rest.
    if ((!io && kind != "mem") || !Number(base, 0xFFFFFFFF, &b) || !Number(size, 0xFFFFFFFF, &n) || !rest.empty()) {
        *fault = "a BAR is: io|mem base size";
        return false;
    }
    // The power-of-two test also rejects 0, so n - 1 is a proper mask of the low address bits in
    // the alignment test and below.
    if (!PowerOfTwo(n) || n < (io ? 4u : 16u) || (io && b + n > 0x10000) || (b & (n - 1)) != 0) {
        *fault = "a BAR's size is a power of two (io at least 4, mem at least 16) and its base a multiple of it";
        return false;
    }
    ULONG offset = 0x10 + 4 * index;
    Put(f.config, offset, b | (io ? PCI_ADDRESS_IO_SPACE : 0), 4);
    // Only address bits at or above the size can change, which is what makes size probing work.
    // For mem 0xF4000000 0x1000 the mask is 0xFFFFF000, so writing 0xFFFFFFFF reads back
    // 0xFFFFF000. For io 0xE000 0x40 it is 0xFFFFFFC0, and the read gives 0xFFFFFFC1 because the
    // I/O bit stays fixed.
    Put(f.writable, offset, ~(n - 1) & (io ? PCI_ADDRESS_IO_ADDRESS_MASK : PCI_ADDRESS_MEMORY_ADDRESS_MASK), 4);
    f.barSize[index] = n;
    return true;
}

// Applies one key to f, trying the named registers, then bar0 to bar5, then raw registers. Each
// failure sets *fault, which is what stops the loader. A key given twice overwrites the earlier
// value.
bool ParseKey(PciFunction& f, std::string_view key, std::string_view value, std::string* fault)
{
    struct Field {
        const char* name;
        ULONG offset;
        ULONG width;
    };
    // The class field is three bytes from 0x09, so 0x040100 stores prog-if 0x00, sub-class 0x01
    // and base class 0x04 in rising offsets.
    static const Field kFields[] = {
        {"vendor", 0x00, 2},    {"device", 0x02, 2},         {"command", 0x04, 2},
        {"revision", 0x08, 1},  {"class", 0x09, 3},          {"subsystem_vendor", 0x2C, 2},
        {"subsystem", 0x2E, 2}, {"interrupt_line", 0x3C, 1}, {"interrupt_pin", 0x3D, 1},
    };
    for (const Field& field : kFields) {
        if (key == field.name) {
            ULONG v;
            // The limit is the largest value that fits, 0xFFFF for two bytes. Width 4 is handled
            // apart since shifting a 32-bit 1 by 32 is undefined.
            if (!Number(value, field.width == 4 ? 0xFFFFFFFF : (1u << (8 * field.width)) - 1, &v) ||
                (key == "interrupt_pin" && v > 4)) {
                *fault = std::string("bad value for ") + field.name;
                return false;
            }
            Put(f.config, field.offset, v, field.width);
            return true;
        }
    }
    if (key.size() == 4 && key.substr(0, 3) == "bar" && key[3] >= '0' && key[3] <= '5') {
        return ParseBar(f, key[3] - '0', value, fault);
    }
    size_t at = key.find('@');
    if (at != std::string_view::npos) {
        std::string_view w = key.substr(0, at);
        ULONG width = w == "byte" ? 1 : w == "word" ? 2 : w == "dword" ? 4 : 0;
        ULONG offset, v;
        // The order of the tests matters: width is known to be nonzero before the modulo, and
        // offset is set by Number before it is compared. So word@0x52 passes, while word@0x51
        // fails on alignment and dword@0x3C on the lower bound.
        if (width == 0 || !Number(key.substr(at + 1), 0xFF, &offset) || offset < 0x40 || offset + width > 256 ||
            (offset % width) != 0 || !Number(value, width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1, &v)) {
            *fault = "a register is byte|word|dword@offset (0x40-0xFF, aligned) = value";
            return false;
        }
        Put(f.config, offset, v, width);
        return true;
    }
    *fault = "unknown key";
    return false;
}

// A fresh function: what any type-0 device lets software write.
void InitFunction(PciFunction& f)
{
    Put(f.writable, 0x04, kCommandWritable, 2);
    Put(f.clears, 0x06, kStatusWriteClears, 2);
    f.writable[0x0C] = 0xFF;  // cache line size
    f.writable[0x0D] = 0xFF;  // latency timer
    f.writable[0x3C] = 0xFF;  // interrupt line
    // 0x40 + 0xC0 is 0x100, so this reaches exactly to the end of the array.
    std::memset(f.writable + 0x40, 0xFF, 0xC0);
}

}  // namespace

NTSTATUS TvHalPciLoadText(const char* Text, SIZE_T Length, std::string* Error)
{
    std::string_view all(Text, Length);
    // Parsing fills this local table without the lock; a fault on a late line therefore leaves the
    // machine's functions as they were.
    std::map<Location, PciFunction> loaded;
    // Stays valid while more functions are added, because std::map does not move its elements on
    // insertion.
    PciFunction* current = nullptr;
    std::string fault;
    size_t line = 0, pos = 0;
    // Stopping at the first fault also leaves line at the number of the faulty line for the
    // message.
    while (pos < all.size() && fault.empty()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view s = all.substr(pos, end - pos);
        // For a last line without a newline this goes one past the size, which ends the loop.
        pos = end + 1;
        ++line;
        size_t comment = s.find_first_of("#;");
        s = Trim(comment == std::string_view::npos ? s : s.substr(0, comment));
        if (s.empty()) {
            continue;
        }
        if (s.front() == '[') {
            ULONG bus, device, function;
            char close = 0, extra = 0;
            std::string text(s);
            // Exactly four conversions are wanted: three numbers and the closing bracket. Text
            // after the bracket fills extra, makes it five and is refused.
            if (std::sscanf(text.c_str(), "[%lu:%lu.%lu%c%c", &bus, &device, &function, &close, &extra) != 4 ||
                close != ']' || bus > 255 || device > 31 || function > 7) {
                fault = "a function is [bus:device.function]";
            } else if (loaded.count({bus, device, function}) != 0) {
                fault = "a function is described twice";
            } else {
                current = &loaded[{bus, device, function}];
                InitFunction(*current);
            }
            continue;
        }
        size_t eq = s.find('=');
        if (current == nullptr) {
            fault = "a key before the first function";
        } else if (eq == std::string_view::npos) {
            fault = "expected key = value";
        } else {
            ParseKey(*current, Trim(s.substr(0, eq)), Trim(s.substr(eq + 1)), &fault);
        }
    }
    if (!fault.empty()) {
        if (Error != nullptr) {
            *Error = "line " + std::to_string(line) + ": " + fault;
        }
        return STATUS_INVALID_PARAMETER;
    }
    for (auto& f : loaded) {
        // 0xFFFF is what a read of an empty slot returns, so a function with that id would look
        // absent to a driver.
        if (Get(f.second.config, 0, 2) == 0 || Get(f.second.config, 0, 2) == PCI_INVALID_VENDORID) {
            if (Error != nullptr) {
                *Error = "a function has no vendor id";
            }
            return STATUS_INVALID_PARAMETER;
        }
    }
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& f : loaded) {
        // A function loaded earlier at the same location is replaced whole; the others stay.
        g_functions[f.first] = f.second;
    }
    // Runs after the merge, so that a function 0 from an earlier load is marked when this text
    // adds its siblings.
    MarkMultiFunction();
    return STATUS_SUCCESS;
}

NTSTATUS TvHalPciLoadFile(const char* Path, std::string* Error)
{
    std::string all;
    if (!tvreg::ReadHostFile(Path, &all, Error)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return TvHalPciLoadText(all.data(), all.size(), Error);
}

NTKERNELAPI VOID TvHalPciReset(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_functions.clear();
}

NTKERNELAPI ULONG NTAPI HalGetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber,
                                              PVOID Buffer, ULONG Offset, ULONG Length)
{
    if (BusDataType != PCIConfiguration || Buffer == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    if (!BusExists(BusNumber)) {
        return 0;
    }
    PciFunction* f = Find(BusNumber, SlotNumber);
    if (f == nullptr) {
        // An empty slot answers only a read that covers the vendor id from offset 0. Just those
        // two bytes of the buffer are written, and other reads return 0.
        if (Offset == 0 && Length >= 2) {
            Put(static_cast<UCHAR*>(Buffer), 0, PCI_INVALID_VENDORID, 2);
            return 2;
        }
        return 0;
    }
    if (Offset >= 256) {
        return 0;
    }
    // Cuts the read at the end of the space: offset 0xF0 with length 0x40 gives 16 bytes. The
    // range check above keeps the subtraction from wrapping.
    ULONG n = std::min<ULONG>(Length, 256 - Offset);
    std::memcpy(Buffer, f->config + Offset, n);
    return n;
}

NTKERNELAPI ULONG NTAPI HalGetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer,
                                      ULONG Length)
{
    return HalGetBusDataByOffset(BusDataType, BusNumber, SlotNumber, Buffer, 0, Length);
}

NTKERNELAPI ULONG NTAPI HalSetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber,
                                              PVOID Buffer, ULONG Offset, ULONG Length)
{
    if (BusDataType != PCIConfiguration || Buffer == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    PciFunction* f = BusExists(BusNumber) ? Find(BusNumber, SlotNumber) : nullptr;
    if (f == nullptr || Offset >= 256) {
        return 0;
    }
    // The count returned is of bytes inside the space, including those whose bits are all
    // read-only.
    ULONG n = std::min<ULONG>(Length, 256 - Offset);
    auto* in = static_cast<const UCHAR*>(Buffer);
    for (ULONG i = 0; i < n; ++i) {
        ULONG at = Offset + i;
        UCHAR v = f->config[at];
        // Takes writable bits from the caller and the rest from the old value.
        v = static_cast<UCHAR>((v & ~f->writable[at]) | (in[i] & f->writable[at]));
        // Then drops status bits written as 1: a byte at 0x07 holding 0x20 becomes 0x00 when 0x20
        // is written and keeps 0x20 when 0x00 is written.
        v = static_cast<UCHAR>(v & ~(in[i] & f->clears[at]));
        f->config[at] = v;
    }
    return n;
}

NTKERNELAPI ULONG NTAPI HalSetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer,
                                      ULONG Length)
{
    return HalSetBusDataByOffset(BusDataType, BusNumber, SlotNumber, Buffer, 0, Length);
}

NTKERNELAPI NTSTATUS NTAPI HalAssignSlotResources(PUNICODE_STRING RegistryPath, PUNICODE_STRING DriverClassName,
                                                  PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject,
                                                  INTERFACE_TYPE BusType, ULONG BusNumber, ULONG SlotNumber,
                                                  PCM_RESOURCE_LIST* AllocatedResources)
{
    if (AllocatedResources == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *AllocatedResources = nullptr;
    if (BusType != PCIBus) {
        return STATUS_NOT_SUPPORTED;
    }
    // Room for six BARs and one interrupt, the most the code below can add.
    CM_PARTIAL_RESOURCE_DESCRIPTOR found[PCI_TYPE0_ADDRESSES + 1];
    ULONG count = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        PciFunction* f = BusExists(BusNumber) ? Find(BusNumber, SlotNumber) : nullptr;
        if (f == nullptr) {
            return STATUS_NO_SUCH_DEVICE;
        }
        // Starts from the current command value, so that bits already set, such as bus master,
        // survive the update.
        USHORT command = static_cast<USHORT>(Get(f->config, 0x04, 2));
        for (ULONG i = 0; i < PCI_TYPE0_ADDRESSES; ++i) {
            if (f->barSize[i] == 0) {
                continue;
            }
            // Reads the register as it stands now, so a base that a driver has moved is the one
            // reported.
            ULONG bar = Get(f->config, 0x10 + 4 * i, 4);
            bool io = (bar & PCI_ADDRESS_IO_SPACE) != 0;
            CM_PARTIAL_RESOURCE_DESCRIPTOR& d = found[count++];
            std::memset(&d, 0, sizeof(d));
            d.Type = io ? CmResourceTypePort : CmResourceTypeMemory;
            d.ShareDisposition = CmResourceShareDeviceExclusive;
            d.Flags = io ? CM_RESOURCE_PORT_IO : CM_RESOURCE_MEMORY_READ_WRITE;
            d.u.Generic.Start.QuadPart = bar & (io ? PCI_ADDRESS_IO_ADDRESS_MASK : PCI_ADDRESS_MEMORY_ADDRESS_MASK);
            d.u.Generic.Length = f->barSize[i];
            command |= io ? PCI_ENABLE_IO_SPACE : PCI_ENABLE_MEMORY_SPACE;
        }
        // Pin 0 means the function uses no interrupt and gets no descriptor. Otherwise level and
        // vector are both the raw interrupt line, not a system vector; HalGetInterruptVector
        // supplies those.
        if (f->config[0x3D] != 0) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR& d = found[count++];
            std::memset(&d, 0, sizeof(d));
            d.Type = CmResourceTypeInterrupt;
            d.ShareDisposition = CmResourceShareShared;
            d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            d.u.Interrupt.Level = f->config[0x3C];
            d.u.Interrupt.Vector = f->config[0x3C];
            d.u.Interrupt.Affinity = 0xFFFFFFFF;
        }
        Put(f->config, 0x04, command, 2);
    }
    // One full descriptor: 4 + 8 + 8 bytes of headers and 16 per partial.
    ULONG size = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                 count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    // Allocated after the lock is released. Being paged pool, it requires the caller to run at
    // APC_LEVEL or below.
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, size, kAssignTag));
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(list, 0, size);
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].BusNumber = BusNumber;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = count;
    std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, found, count * sizeof(found[0]));
    *AllocatedResources = list;
    return STATUS_SUCCESS;
}

NTKERNELAPI BOOLEAN NTAPI HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                                                 PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                                                 PPHYSICAL_ADDRESS TranslatedAddress)
{
    if (AddressSpace == nullptr || TranslatedAddress == nullptr) {
        return FALSE;
    }
    // The ISA-style buses exist only as number 0, while a PCI bus must exist in the table.
    switch (InterfaceType) {
    case Internal:
    case Isa:
    case Eisa:
        if (BusNumber != 0) {
            return FALSE;
        }
        break;
    case PCIBus: {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!BusExists(BusNumber)) {
            return FALSE;
        }
        break;
    }
    default:
        return FALSE;
    }
    // Address space 1 is I/O, with ports up to 0xFFFF; 0x10000 is refused. Other address spaces
    // have no upper limit here.
    if (*AddressSpace == 1 && BusAddress.QuadPart > 0xFFFF) {
        return FALSE;  // beyond the I/O space
    }
    *TranslatedAddress = BusAddress;
    return TRUE;
}
