// VDMAD: each VM's pair of virtual 8237 controllers behind their ports, and
// the channels that VxDs virtualize.
#include "vdmad.h"

#include <map>
#include <mutex>
#include <vector>

#include "vmmport.h"

namespace {

// Models two DMA controllers per VM and lets a driver take over a channel through a callback. Port
// accesses decode to a register role, update that VM's channel state under the lock, and collect
// notifications that are sent once the lock is released. The channel's owner then reads the
// programmed transfer and reports its progress with the VDMAD calls, which later port reads
// return. The port handlers are installed when the first channel is virtualized.
struct Channel {
    BYTE mode = 0;
    bool masked = true;
    bool tc = false;
    bool ended = false;  // the owner reported terminal count for this transfer
    bool translate = true;
    // What the guest last programmed; VDMAD_Get_Virt_State reports these and not the current
    // registers.
    WORD baseAddress = 0, baseCount = 0;
    WORD address = 0, count = 0;  // current registers
    BYTE page = 0;
};

struct Controllers {
    Channel ch[8];
    // One per controller, shared by the address and count ports of its four channels.
    bool flipFlop[2] = {false, false};  // true: the next byte is the high one
    WORD latch[2] = {0, 0};             // the word a low-byte read latched
};

struct Virtualized {
    DWORD channel;
    VDMAD_CALLBACK callback;
    DWORD flags;
};

struct DmaState {
    std::mutex Lock;
    // An entry appears with default values when a VM is first touched, and Tv9xDmaForgetVM removes
    // it.
    std::map<VMHANDLE, Controllers> Vms;
    std::map<DMAHANDLE, Virtualized> Handles;
    DMAHANDLE Next = 0x100;
    DWORD DefaultHandled[8] = {};
    bool Installed = false;
};

DmaState& Dma()
{
    static DmaState d;
    return d;
}

// Page register port of each channel (channel 4's is the refresh page).
constexpr BYTE kPagePort[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

// Bytes moved per count: channels 4 to 7 transfer words.
DWORD Unit(DWORD channel) { return channel >= 4 ? 2 : 1; }

DWORD LinearOf(DWORD channel, const Channel& c, WORD address)
{
    // A word address shifted left fills 17 bits, so bit 0 of the page is dropped. Page 0x03 with
    // address 0x8000 gives 0x20000 | 0x10000 = 0x30000.
    if (channel >= 4) return (DWORD(c.page & 0xFE) << 16) | (DWORD(address) << 1);
    return (DWORD(c.page) << 16) | address;
}

// A port's role: the controller (0 or 1), and the channel for channel ports.
enum Role {
    AddressPort,
    CountPort,
    StatusCommand,
    Request,
    SingleMask,
    Mode,
    FlipFlop,
    MasterClear,
    ClearMask,
    AllMask,
    PagePort,
    NoRole
};

// Sets ctl for a recognised port, but channel only for address, count and page ports.
Role Classify(DWORD port, DWORD* ctl, DWORD* channel)
{
    for (DWORD i = 0; i < 8; ++i)
        if (port == kPagePort[i]) {
            *ctl = i / 4;
            *channel = i;
            return PagePort;
        }
    DWORD reg;
    if (port <= 0x0F) {
        *ctl = 0;
        reg = port;
    } else if (port >= 0xC0 && port <= 0xDF) {
        *ctl = 1;
        // The second controller's registers are two ports apart. Port 0xC6 gives register 3, which
        // is the count of channel 4 + 1 = 5.
        reg = (port - 0xC0) >> 1;
    } else {
        return NoRole;
    }
    // The first eight registers alternate address and count: port 0x05 is register 5, the count of
    // channel 2.
    if (reg < 8) {
        *channel = *ctl * 4 + reg / 2;
        return (reg & 1) ? CountPort : AddressPort;
    }
    // Indexed by register number less 8, so the order must stay that of the ports. Port 0xD4 is
    // register 10 and picks entry 2, SingleMask.
    static const Role kRoles[8] = {StatusCommand, Request, SingleMask, Mode, FlipFlop, MasterClear, ClearMask, AllMask};
    return kRoles[reg - 8];
}

// The handle virtualizing a channel and its callback; call with the lock.
bool FindVirtualized(DmaState& d, DWORD channel, DMAHANDLE* h, Virtualized* v)
{
    for (auto& [handle, entry] : d.Handles)
        if (entry.channel == channel) {
            *h = handle;
            *v = entry;
            return true;
        }
    return false;
}

// Must be called without the lock, which is not recursive. The entry is copied out because the
// handle may be erased once the lock is released.
void Notify(DWORD channel, VMHANDLE vm, DWORD kind)
{
    DmaState& d = Dma();
    DMAHANDLE h;
    Virtualized v;
    {
        std::lock_guard<std::mutex> g(d.Lock);
        if (!FindVirtualized(d, channel, &h, &v)) return;
        // State changes go to every owner, while questions before a read go only to owners that
        // set VDMAD_CALLBACK_READS.
        if (kind != VDMAD_EVENT_STATE && !(v.flags & VDMAD_CALLBACK_READS)) return;
    }
    v.callback(h, vm, kind);  // without the lock: it reads and writes the state
}

VOID PortHandler(VMHANDLE vm, DWORD port, DWORD ioType, DWORD* data, PVOID)
{
    // Only single-byte accesses are decoded below; wider and string accesses are passed to
    // Simulate_IO.
    if (ioType & (WORD_IO | DWORD_IO | STRING_IO)) {
        Simulate_IO(vm, port, ioType, data);
        return;
    }
    const bool write = (ioType & OUTPUT) != 0;
    DWORD ctl = 0, channel = 0;
    const Role role = Classify(port, &ctl, &channel);
    const BYTE value = BYTE(*data);
    // Collected while the lock is held and sent at the end, so an owner's callback can call back
    // into this code without deadlock.
    std::vector<std::pair<DWORD, DWORD>> events;  // (channel, kind) to send after the access

    // A read of a current register asks the owner first, on its low byte.
    if (!write && (role == AddressPort || role == CountPort)) {
        bool lowByte;
        {
            DmaState& d = Dma();
            std::lock_guard<std::mutex> g(d.Lock);
            // The high byte comes from the latched word, so a fresh answer from the owner would
            // not be used there.
            lowByte = !d.Vms[vm].flipFlop[ctl];
        }
        if (lowByte) Notify(channel, vm, role == CountPort ? VDMAD_EVENT_COUNT : VDMAD_EVENT_ADDRESS);
    }
    // A status read asks each virtualized channel of the controller for its
    // count first: the owner's answer sets terminal count where a transfer
    // ended, as the chip sets the bit when it happens.
    if (!write && role == StatusCommand)
        for (DWORD i = 0; i < 4; ++i) Notify(ctl * 4 + i, vm, VDMAD_EVENT_COUNT);

    DmaState& d = Dma();
    {
        std::lock_guard<std::mutex> g(d.Lock);
        Controllers& vmc = d.Vms[vm];
        // Passes the machine-wide channel number, so the second controller yields 4 to 7, the
        // numbers that Notify expects.
        auto all = [&](auto f) {
            for (DWORD i = 0; i < 4; ++i) f(ctl * 4 + i, vmc.ch[ctl * 4 + i]);
        };
        switch (role) {
        case AddressPort:
        case CountPort: {
            Channel& c = vmc.ch[channel];
            bool& high = vmc.flipFlop[ctl];
            if (write) {
                WORD& base = role == AddressPort ? c.baseAddress : c.baseCount;
                WORD& current = role == AddressPort ? c.address : c.count;
                // With a base of 0, writing 0x34 gives 0x0034, and then 0x12 gives 0x1234.
                base = high ? WORD((base & 0x00FF) | (value << 8)) : WORD((base & 0xFF00) | value);
                current = base;
                // A new count starts a new transfer, so terminal count can be reported again.
                if (role == CountPort) c.tc = c.ended = false;
                // The owner hears of the register only after its second byte, not when it is half
                // written.
                if (high) events.push_back({channel, VDMAD_EVENT_STATE});
            } else {
                // Latching the whole word keeps both halves from the same moment. If the count
                // goes from 0x0100 to 0x00FF between the reads, the guest still gets 0x00 and then
                // 0x01.
                if (!high) vmc.latch[ctl] = role == AddressPort ? c.address : c.count;
                *data = (*data & ~0xFFUL) | (high ? vmc.latch[ctl] >> 8 : vmc.latch[ctl] & 0xFF);
            }
            // Reads and writes both toggle the flip-flop, so one byte access of either kind shifts
            // the meaning of the next.
            high = !high;
            break;
        }
        case PagePort:
            if (write) {
                vmc.ch[channel].page = value;
                events.push_back({channel, VDMAD_EVENT_STATE});
            } else {
                *data = (*data & ~0xFFUL) | vmc.ch[channel].page;
            }
            break;
        case StatusCommand:
            // Only reads act here; a write to the command register changes nothing.
            if (!write) {
                BYTE status = 0;
                for (DWORD i = 0; i < 4; ++i)
                    if (vmc.ch[ctl * 4 + i].tc) status |= BYTE(1u << i);
                all([](DWORD, Channel& c) { c.tc = false; });  // reading clears the TC bits
                *data = (*data & ~0xFFUL) | status;
            }
            break;
        case SingleMask:
            if (write) {
                // The low two bits pick the channel and bit 2 is the new mask: 0x05 masks channel
                // 1, or channel 5 on the second controller.
                const DWORD n = ctl * 4 + (value & 3);
                vmc.ch[n].masked = (value & 4) != 0;
                events.push_back({n, VDMAD_EVENT_STATE});
            } else {
                *data |= 0xFF;
            }
            break;
        case Mode:
            if (write) {
                const DWORD n = ctl * 4 + (value & 3);
                // The byte is stored whole, with its channel bits, and is returned that way by
                // VDMAD_Get_Virt_State.
                vmc.ch[n].mode = value;
                events.push_back({n, VDMAD_EVENT_STATE});
            } else {
                *data |= 0xFF;
            }
            break;
        case FlipFlop:
            // Makes the next byte the low one, so a guest can start a register write from a known
            // state.
            if (write) vmc.flipFlop[ctl] = false;
            break;
        case MasterClear:
            if (write) {
                vmc.flipFlop[ctl] = false;
                // Masks the channels and clears their terminal count, but leaves addresses,
                // counts, pages and modes as they were.
                all([&](DWORD n, Channel& c) {
                    c.masked = true;
                    c.tc = c.ended = false;
                    events.push_back({n, VDMAD_EVENT_STATE});
                });
            } else {
                *data |= 0xFF;  // the temporary register: memory-to-memory only
            }
            break;
        case ClearMask:
        case AllMask:
            if (write)
                all([&](DWORD n, Channel& c) {
                    // For AllMask, bit n of the value masks channel n of this controller: 0x0E
                    // leaves the first one open and masks the other three. ClearMask opens all
                    // four whatever is written.
                    c.masked = role == AllMask ? ((value >> (n & 3)) & 1) != 0 : false;
                    events.push_back({n, VDMAD_EVENT_STATE});
                });
            else
                *data |= 0xFF;
            break;
        case Request:
        case NoRole:
            if (!write) *data |= 0xFF;
            break;
        }
    }
    // The state is complete by now, so an owner sees the result of the whole access.
    for (auto& [n, kind] : events) Notify(n, vm, kind);
}

void Install(DmaState& d)
{
    // Done once; the handlers stay in place after the last channel is released, and the per-VM
    // state goes on following the ports.
    if (d.Installed) return;
    d.Installed = true;
    for (DWORD p = 0x00; p <= 0x0F; ++p) Install_IO_Handler(p, PortHandler, nullptr);
    for (DWORD p = 0xC0; p <= 0xDF; ++p) Install_IO_Handler(p, PortHandler, nullptr);
    for (BYTE p : kPagePort) Install_IO_Handler(p, PortHandler, nullptr);
}

// The channel state of a handle for a VM; call with the lock.
Channel* StateOf(DmaState& d, DMAHANDLE h, VMHANDLE vm, DWORD* channel)
{
    auto it = d.Handles.find(h);
    if (it == d.Handles.end() || !Test_VM_Handle(vm)) return nullptr;
    *channel = it->second.channel;
    // Creates the VM's entry if there is none. The pointer may be used only while the lock is
    // held, since Tv9xDmaForgetVM can erase the entry.
    return &d.Vms[vm].ch[*channel];
}

}  // namespace

void Tv9xDmaForgetVM(VMHANDLE vm)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    d.Vms.erase(vm);
}

VXDAPI DMAHANDLE VDMAD_Virtualize_Channel(DWORD channel, VDMAD_CALLBACK callback)
{
    // Channel 4 is refused because it cascades the first controller into the second and carries no
    // transfers of its own.
    if (channel > 7 || channel == 4 || !callback) return 0;
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    DMAHANDLE h;
    Virtualized v;
    // A channel has one owner at a time; a second request gets 0 until the first handle is
    // released.
    if (FindVirtualized(d, channel, &h, &v)) return 0;
    Install(d);
    h = d.Next++;
    // With no flags set, the callback hears state changes only, until VDMAD_Set_Channel_Callbacks
    // adds more.
    d.Handles[h] = Virtualized{channel, callback, 0};
    return h;
}

VXDAPI VOID VDMAD_Unvirtualize_Channel(DMAHANDLE channel)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    d.Handles.erase(channel);
}

VXDAPI BOOL VDMAD_Set_Channel_Callbacks(DMAHANDLE channel, DWORD orMask, DWORD andMask)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    auto it = d.Handles.find(channel);
    if (it == d.Handles.end()) return FALSE;
    // The AND mask applies first. To add a flag pass it in orMask with an andMask of all ones; to
    // remove it pass 0 and its complement.
    it->second.flags = (it->second.flags & andMask) | orMask;
    return TRUE;
}

VXDAPI BOOL VDMAD_Get_Virt_State(DMAHANDLE h, VMHANDLE vm, DWORD* linear, DWORD* count, BYTE* mode, BYTE* status)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    DWORD channel;
    Channel* c = StateOf(d, h, vm, &channel);
    if (!c) return FALSE;
    if (linear) *linear = LinearOf(channel, *c, c->baseAddress);
    // The register holds the units less one: 0x01FF means 512 bytes on channel 1 and 1024 on
    // channel 5. Adding in 32 bits keeps 0xFFFF from wrapping to 0.
    if (count) *count = (DWORD(c->baseCount) + 1) * Unit(channel);
    if (mode) *mode = c->mode;
    if (status) *status = BYTE((c->masked ? VDMAD_STATUS_MASKED : 0) | (c->tc ? VDMAD_STATUS_TC : 0));
    return TRUE;
}

VXDAPI BOOL VDMAD_Set_Virt_Count(DMAHANDLE h, VMHANDLE vm, DWORD bytesLeft)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    DWORD channel;
    Channel* c = StateOf(d, h, vm, &channel);
    if (!c) return FALSE;
    // The count register holds the units left less one: 0xFFFF at terminal
    // count. The status bit is set once, when the transfer reaches its end
    // (as the chip does), not at every later report of the same end.
    c->count = WORD(bytesLeft / Unit(channel) - 1);
    // A first report of 0 sets the bit and a status read clears it. Another 0 leaves it clear,
    // because ended still holds, until a nonzero report or a count write rearms it.
    if (bytesLeft == 0 && !c->ended) c->tc = true;
    c->ended = bytesLeft == 0;
    return TRUE;
}

VXDAPI BOOL VDMAD_Set_Virt_Address(DMAHANDLE h, VMHANDLE vm, DWORD linear)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    DWORD channel;
    Channel* c = StateOf(d, h, vm, &channel);
    if (!c) return FALSE;
    // Keeps the low 16 bits, in words for the upper channels: 0x30000 on channel 5 becomes 0x18000
    // and is stored as 0x8000. The page and the base address stay untouched.
    c->address = WORD(channel >= 4 ? linear >> 1 : linear);
    return TRUE;
}

VXDAPI VOID VDMAD_Default_Handler(DMAHANDLE h, VMHANDLE vm)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    DWORD channel;
    // Counts calls per channel over all VMs; an unknown handle or invalid VM is not counted.
    if (StateOf(d, h, vm, &channel)) ++d.DefaultHandled[channel];
}

static VOID SetTranslation(DMAHANDLE h, VMHANDLE vm, bool on)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    DWORD channel;
    if (Channel* c = StateOf(d, h, vm, &channel)) c->translate = on;
}

VXDAPI VOID VDMAD_Disable_Translation(DMAHANDLE h, VMHANDLE vm) { SetTranslation(h, vm, false); }
VXDAPI VOID VDMAD_Enable_Translation(DMAHANDLE h, VMHANDLE vm) { SetTranslation(h, vm, true); }

VXDAPI DWORD Tv9xDmaDefaultHandled(DWORD channel)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    return channel < 8 ? d.DefaultHandled[channel] : 0;
}

VXDAPI BOOL Tv9xDmaTranslated(VMHANDLE vm, DWORD channel)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    auto it = d.Vms.find(vm);
    // Looks the VM up without creating an entry. A VM with no state counts as translated, which
    // matches the default of a new channel.
    return channel < 8 && (it == d.Vms.end() || it->second.ch[channel].translate);
}

VXDAPI DWORD Tv9xVirtualizedDmaChannels(void)
{
    DmaState& d = Dma();
    std::lock_guard<std::mutex> g(d.Lock);
    return DWORD(d.Handles.size());
}
