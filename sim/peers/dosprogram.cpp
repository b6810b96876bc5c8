// A DOS program in a DOS session of the Windows 9x machine: a small script
// language of port I/O, guest memory, 8237 programming and waits for the
// virtual interrupt, on the manual VMM clock.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "configmg.h"
#include "dosmgr.h"
#include "dospeers.h"
#include "vmmfile.h"
#include "vmmmachine.h"
#include "vmmport.h"
#include "vmmtime.h"
#include "vpicd.h"

namespace tvdos {

namespace {

constexpr DWORD kProgramSegment = 0x1000;
constexpr DWORD kShellSegment = 0x0800;
constexpr DWORD kMaxWaitMs = 20000;
// The longest delay line: the machine's clock moves a millisecond at a
// time, with the card's work at each, so a longer one would run for hours.
constexpr DWORD kMaxDelayMs = 60000;

// The 8237 ports of a channel: mask, mode, flip-flop, address, count, page.
struct DmaPorts {
    DWORD mask, mode, flipFlop, address, count, page;
};
DmaPorts PortsOf(DWORD channel)
{
    static const DWORD kPage[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
    if (channel < 4) return {0x0A, 0x0B, 0x0C, 2 * channel, 2 * channel + 1, kPage[channel]};
    const DWORD i = channel % 4;
    return {0xD4, 0xD6, 0xD8, 0xC0 + 4 * i, 0xC2 + 4 * i, kPage[channel]};
}

class Interpreter {
public:
    Interpreter(VMHANDLE vm, const std::function<void(const PortAccess&)>& watch) : vm_(vm), watch_(watch) {}

    bool Line(const std::string& line, std::string* why)
    {
        std::istringstream in(line);
        std::vector<std::string> w;
        std::string word;
        while (in >> word) {
            if (word[0] == '#') break;
            w.push_back(word);
        }
        if (w.empty()) return true;
        const std::string& op = w[0];
        auto need = [&](size_t n) {
            if (w.size() == n) return true;
            *why = op + " takes " +
                   (n == 1   ? std::string("no operands")
                    : n == 2 ? std::string("1 operand")
                             : std::to_string(n - 1) + " operands");
            return false;
        };
        DWORD a = 0, b = 0, c = 0, d = 0;
        auto values = [&](size_t from, std::initializer_list<DWORD*> outs) {
            size_t i = from;
            for (DWORD* o : outs)
                if (!Value(w[i++], o, why)) return false;
            return true;
        };
        if (op == "harbor") return need(1) && Harbor(why);
        if (op == "out" || op == "outw") {
            const DWORD widest = op == "out" ? 0xFF : 0xFFFF;
            if (!need(3) || !Port(w[1], &a, why) || !Datum(w[2], widest, &b, why)) return false;
            Io(a, op == "out" ? BYTE_OUTPUT : WORD_OUTPUT, b);
            return true;
        }
        if (op == "in" || op == "inw") {
            if (w.size() != 2 && w.size() != 3) return Fail(why, op + " takes 1 or 2 operands");
            // Every operand is checked before the port is read: a read may
            // change the card's state.
            const DWORD widest = op == "in" ? 0xFF : 0xFFFF;
            if (!Port(w[1], &a, why) || (w.size() == 3 && !Datum(w[2], widest, &b, why))) return false;
            const DWORD v = Io(a, op == "in" ? BYTE_INPUT : WORD_INPUT, 0);
            if (w.size() == 3 && v != b)
                return Fail(why, "read " + Hex(v) + " from port " + Hex(a) + ", expected " + Hex(b));
            return true;
        }
        if (op == "outs" || op == "ins") {
            if (!need(4) || !Port(w[1], &a, why) || !values(2, {&b, &c})) return false;
            if (!Tv9xVMPortString(vm_, a, op == "outs" ? BYTE_OUTPUT : BYTE_INPUT, b, c))
                return Fail(why, "the string leaves the VM's memory");
            return true;
        }
        if (op == "wait") {  // wait PORT MASK VALUE: poll until (in & MASK) == VALUE
            if (!need(4) || !Port(w[1], &a, why) || !Datum(w[2], 0xFF, &b, why) || !Datum(w[3], 0xFF, &c, why))
                return false;
            for (int i = 0; i < 1000; ++i) {
                if ((Io(a, BYTE_INPUT, 0) & b) == c) return true;
                Tv9xAdvanceClock(1);
            }
            return Fail(why, "port " + Hex(a) + " never showed " + Hex(c));
        }
        if (op == "fill") {  // fill ADDR COUNT BYTE
            if (!need(4) || !values(1, {&a, &b}) || !Datum(w[3], 0xFF, &c, why)) return false;
            auto* p = static_cast<unsigned char*>(Tv9xGuestPointer(vm_, a, b));
            if (!p) return Fail(why, "the fill leaves the VM's memory");
            std::memset(p, int(c & 0xFF), b);
            return true;
        }
        if (op == "pcm") {  // pcm NAME ADDR COUNT SEED: bytes of a linear congruential sequence
            if (!need(5) || !values(2, {&a, &b, &c})) return false;
            auto* p = static_cast<unsigned char*>(Tv9xGuestPointer(vm_, a, b));
            if (!p) return Fail(why, "the pcm block leaves the VM's memory");
            DWORD x = c;
            for (DWORD i = 0; i < b; ++i) {
                x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
                p[i] = (unsigned char)(x >> 16);
            }
            return true;
        }
        if (op == "dma") {  // dma CHANNEL ADDR BYTES MODE
            if (!need(5) || !values(1, {&a, &b, &c}) || !Datum(w[4], 0xFF, &d, why)) return false;
            return Dma(a, b, c, d, why);
        }
        if (op == "waitirq") {
            if (!need(1)) return false;
            for (DWORD ms = 0; ms < kMaxWaitMs; ++ms) {
                if (Tv9xVirtualIntRequested(vm_, irq_)) return true;
                Tv9xAdvanceClock(1);
            }
            return Fail(why, "no interrupt on IRQ " + std::to_string(irq_));
        }
        if (op == "delay") {
            if (!need(2) || !values(1, {&a})) return false;
            if (a > kMaxDelayMs)
                return Fail(why, "delay " + std::to_string(a) + " ms is longer than " + std::to_string(kMaxDelayMs) +
                                     " ms; split a longer pause into several delays");
            Tv9xAdvanceClock(a);
            return true;
        }
        return Fail(why, "unknown instruction " + op);
    }

private:
    static std::string Hex(DWORD v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "0x%lX", (unsigned long)v);
        return b;
    }
    static bool Fail(std::string* why, const std::string& text)
    {
        *why = text;
        return false;
    }

    // NUMBER, NAME or NAME+NUMBER; numbers in C notation, unsigned. A sum
    // past 32 bits, a sign or a number that does not fit is refused, not
    // wrapped.
    bool Value(const std::string& text, DWORD* out, std::string* why)
    {
        const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
        // A term missing after the last '+' is one missing, as one before it is.
        if (text.empty() || text.back() == '+') return Fail(why, "a bad operand " + shown);
        unsigned long long sum = 0;
        std::stringstream ss(text);
        std::string term;
        while (std::getline(ss, term, '+')) {
            if (term.empty()) return Fail(why, "a bad operand " + shown);
            unsigned long long v = 0;
            if (vars_.count(term)) {
                v = vars_[term];
            } else {
                if (!std::isdigit(static_cast<unsigned char>(term[0])))
                    return Fail(why, "a bad operand " + shown + " (numbers are unsigned, 0x for hexadecimal)");
                char* end = nullptr;
                errno = 0;
                v = std::strtoull(term.c_str(), &end, 0);
                if (*end) return Fail(why, "a bad operand " + shown);
                if (errno == ERANGE) v = ~0ULL;
            }
            sum += v;
            if (v > 0xFFFFFFFFULL || sum > 0xFFFFFFFFULL)
                return Fail(why, "the operand " + shown + " does not fit in 32 bits (at most 0xFFFFFFFF)");
        }
        *out = DWORD(sum);
        return true;
    }

    // A port of the x86 I/O space, 0 to 0xFFFF.
    bool Port(const std::string& text, DWORD* out, std::string* why)
    {
        if (!Value(text, out, why)) return false;
        if (*out > 0xFFFF) return Fail(why, "port " + Hex(*out) + " is past 0xFFFF, the last I/O port");
        return true;
    }
    // A byte or word a port takes or gives: at most `widest`.
    bool Datum(const std::string& text, DWORD widest, DWORD* out, std::string* why)
    {
        if (!Value(text, out, why)) return false;
        if (*out > widest)
            return Fail(why, "the value " + Hex(*out) + " does not fit in a " + (widest == 0xFF ? "byte" : "word") +
                                 " (at most " + Hex(widest) + ")");
        return true;
    }
    // One port access of the program, shown to the session's watch.
    DWORD Io(DWORD port, DWORD type, DWORD value)
    {
        const DWORD got = Tv9xVMPortIo(vm_, port, type, value);
        if (watch_) watch_(PortAccess{port, (type & OUTPUT) ? value : got, type});
        return got;
    }

    // "HARBOR=A220 I5 D1 H5 P330 T6": A (base, hexadecimal), I, D, H, P.
    bool Harbor(std::string* why)
    {
        const char* text = MMDEVLDR_GetEnvironmentString("HARBOR");
        if (!text) return Fail(why, "HARBOR is not set");
        std::istringstream in(text);
        std::string item;
        while (in >> item) {
            if (item.size() < 2) continue;
            const int base = (item[0] == 'A' || item[0] == 'P') ? 16 : 10;
            vars_[item.substr(0, 1)] = DWORD(std::strtoul(item.c_str() + 1, nullptr, base));
        }
        if (!vars_.count("A") || !vars_.count("I")) return Fail(why, "HARBOR has no A or I");
        irq_ = vars_["I"] == 2 ? 9 : vars_["I"];
        return true;
    }

    // Masks the channel, clears the flip-flop, sets the mode, the address,
    // the page and the count (in the channel's units), unmasks it. What the
    // registers cannot hold is refused, not cut: an address past the 24
    // bits that the address and page registers hold, more than 65,536 of
    // the channel's units, and on a channel of words an odd address or size
    // (a size of one byte was a count of -1: a transfer of 128 KB).
    bool Dma(DWORD channel, DWORD linear, DWORD bytes, DWORD mode, std::string* why)
    {
        if (channel > 7 || channel == 4 || bytes == 0) return Fail(why, "a bad DMA channel or size");
        const DmaPorts p = PortsOf(channel);
        const DWORD unit = channel >= 4 ? 2 : 1;
        if (linear > 0xFFFFFF)
            return Fail(why, "the address " + Hex(linear) + " is past 0xFFFFFF, the last the DMA controller reaches");
        if (bytes > 0x10000 * unit)
            return Fail(why, Hex(bytes) + " bytes do not fit one transfer of channel " + std::to_string(channel) +
                                 " (at most " + Hex(0x10000 * unit) + ")");
        if (unit == 2 && ((linear | bytes) & 1) != 0)
            return Fail(why, "channel " + std::to_string(channel) + " moves words: the address " + Hex(linear) +
                                 " and the size " + Hex(bytes) + " must be even");
        const DWORD address = channel >= 4 ? (linear >> 1) & 0xFFFF : linear & 0xFFFF;
        const DWORD count = bytes / unit - 1;
        auto out = [&](DWORD port, DWORD value) { Io(port, BYTE_OUTPUT, value & 0xFF); };
        out(p.mask, 4 | (channel & 3));
        out(p.flipFlop, 0);
        out(p.mode, (mode & 0xFC) | (channel & 3));
        out(p.address, address);
        out(p.address, address >> 8);
        out(p.page, linear >> 16);
        out(p.count, count);
        out(p.count, count >> 8);
        out(p.mask, channel & 3);
        return true;
    }

    VMHANDLE vm_;
    const std::function<void(const PortAccess&)>& watch_;
    DWORD irq_ = 5;
    std::map<std::string, DWORD> vars_;
};

}  // namespace

DosSession::DosSession() : vm_(Tv9xCreateVM())
{
    // The session's shell is its first DOS application.
    Tv9xSetCurrentVM(vm_);
    DOSMGR_Begin_V86_App(vm_, kShellSegment);
}

DosSession::~DosSession() { Tv9xDestroyVM(vm_); }

void DosSession::BeginProgram()
{
    Tv9xSetCurrentVM(vm_);
    DOSMGR_Begin_V86_App(vm_, kProgramSegment);
    running_ = true;
}

void DosSession::EndProgram()
{
    if (!running_) return;
    DOSMGR_End_V86_App(vm_);
    running_ = false;
}

bool DosSession::RunScript(const std::string& text, std::string* error, int* failedLine,
                           const std::function<void(int line)>& done)
{
    BeginProgram();
    Interpreter program(vm_, watch_);
    // A UTF-8 byte-order mark, which editors may put first, is not text
    // of the script.
    static const char kByteOrderMark[] = "\xEF\xBB\xBF";
    std::istringstream in(text.compare(0, 3, kByteOrderMark) == 0 ? text.substr(3) : text);
    std::string line;
    int number = 0;
    bool ok = true;
    while (ok && std::getline(in, line)) {
        ++number;
        std::string why;
        Tv9xSetCurrentVM(vm_);
        const bool ran = program.Line(line, &why);
        // A recording that the line's time filled up (or could not write) fails it.
        const std::string fault = LegacyAudio::TakeFault();
        if (ran && !fault.empty()) why = fault;
        if (!ran || !fault.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            if (failedLine != nullptr) *failedLine = number;
            ok = false;
        } else if (done) {
            done(number);
        }
    }
    EndProgram();
    return ok;
}

bool BootDosMachine(const std::string& machineDir, const std::string& vxdDir, const std::string& outDir,
                    std::ostream& account, std::string* error)
{
    Tv9xSetManualClock(TRUE);
    const bool ok = tv9x::BootMachine(machineDir, vxdDir, account, error, [&](std::ostream& a, std::string* e) {
        // Drive C: is a copy in the output folder: what the system writes
        // there stays out of the machine's description.
        const std::string disk = outDir + "/disk";
        std::error_code ec;
        std::filesystem::remove_all(disk, ec);
        std::filesystem::copy(machineDir + "/disk", disk, std::filesystem::copy_options::recursive, ec);
        if (ec || !Tv9xSetDiskRoot(disk.c_str())) {
            *e = "drive C: cannot be copied to " + disk + (ec ? ": " + ec.message() : "");
            return false;
        }
        a << "  disk: C: is now " << disk << "\n";
        if (!InstallOsServicesDevice(e)) return false;
        a << "  OS services: the OS-services VxD (device 0x3FF8)\n";
        if (!LegacyAudio::Publish(outDir, e)) return false;
        a << "  audio driver: legacy-audio device published\n";
        return true;
    });
    if (!ok) return false;
    const char* harbor = MMDEVLDR_GetEnvironmentString("HARBOR");
    account << "  environment: HARBOR=" << (harbor ? harbor : "(not set)") << "\n";
    // The emulation publishes its resources as it starts: a machine whose
    // emulation did not start (its devnode's start refused, for want of
    // memory among others) is not the machine a DOS program runs on.
    if (harbor == nullptr) {
        *error = "the legacy card's emulation did not start (HARBOR is not set)";
        return false;
    }
    std::ifstream ini(outDir + "/disk/WINDOWS/TVSYN.INI");
    std::string line;
    while (std::getline(ini, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        account << "  TVSYN.INI: " << line << "\n";
    }
    return true;
}

void ShutdownDosMachine(std::ostream& account, Recordings* recordings)
{
    tv9x::ShutdownMachine(account);
    LegacyAudio::Unpublish(recordings);
    UninstallOsServicesDevice();
    Tv9xSetManualClock(FALSE);
}

}  // namespace tvdos
