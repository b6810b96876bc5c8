// Register streams for the FM synthesizer, played through it and through
// adplug's emulators at the same output rate.
#pragma once

#include <adplug/nemuopl.h>

#include <memory>
#include <vector>

#include "opl.h"

namespace oplharness {

struct Write {
    int frame;  // frame before which the write happens (multiple of 256)
    int bank;
    int reg;
    int value;
};
using Script = std::vector<Write>;

// Published operator register offsets of the nine channels of a bank: the
// first operator (modulator); the second is 3 further.
constexpr int kModulatorSlot[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};

// Registers 0x20, 0x40, 0x60, 0x80 and 0xE0 of one operator.
struct OpRegs {
    int r20 = 0x00, r40 = 0x3F, r60 = 0x00, r80 = 0x00, rE0 = 0x00;
};

// A sustained full-level sine at multiple `mult`: instant attack, no decay.
inline OpRegs Sustained(int mult, int tl = 0)
{
    return OpRegs{0x20 | mult, tl, 0xF0, 0x00, 0x00};
}

inline void AddOp(Script& s, int frame, int bank, int slot, const OpRegs& op)
{
    s.push_back({frame, bank, 0x20 + slot, op.r20});
    s.push_back({frame, bank, 0x40 + slot, op.r40});
    s.push_back({frame, bank, 0x60 + slot, op.r60});
    s.push_back({frame, bank, 0x80 + slot, op.r80});
    s.push_back({frame, bank, 0xE0 + slot, op.rE0});
}

// Channel ch (0-8) of a bank: both operators, register 0xC0, F-number and
// block, keyed on.
inline void AddVoice(Script& s, int frame, int bank, int ch, const OpRegs& mod, const OpRegs& car, int c0,
                     int fnum, int block)
{
    AddOp(s, frame, bank, kModulatorSlot[ch], mod);
    AddOp(s, frame, bank, kModulatorSlot[ch] + 3, car);
    s.push_back({frame, bank, 0xC0 + ch, c0});
    s.push_back({frame, bank, 0xA0 + ch, fnum & 0xFF});
    s.push_back({frame, bank, 0xB0 + ch, 0x20 | (block << 2) | (fnum >> 8)});
}

// A silent modulator (attack rate 0 never rises) and a sustained carrier.
inline void AddTone(Script& s, int frame, int bank, int ch, int fnum, int block, int mult, int c0 = 0x30)
{
    AddVoice(s, frame, bank, ch, OpRegs{}, Sustained(mult), c0, fnum, block);
}

inline void AddOpl3(Script& s, int frame = 0)
{
    s.push_back({frame, 1, 0x05, 0x01});
}

// Interleaved stereo frames.
inline std::vector<short> RenderOurs(const Script& script, int frames)
{
    auto synth = std::make_unique<OplSynth>();
    OplReset(synth.get());
    std::vector<short> out((frames + kOplFrames - 1) / kOplFrames * kOplFrames * 2);
    size_t next = 0;
    for (int f = 0; f < frames; f += kOplFrames) {
        for (; next < script.size() && script[next].frame <= f; ++next)
            OplWriteRegister(synth.get(), script[next].bank, script[next].reg, script[next].value);
        OplRender(synth.get(), &out[2 * f]);
    }
    out.resize(2 * frames);
    return out;
}

// Through any of adplug's emulators, set up for 16-bit stereo at our rate.
inline std::vector<short> RenderCopl(Copl& chip, const Script& script, int frames)
{
    chip.init();
    std::vector<short> out(2 * frames);
    size_t next = 0;
    for (int f = 0; f < frames; f += kOplFrames) {
        for (; next < script.size() && script[next].frame <= f; ++next) {
            chip.setchip(script[next].bank);
            chip.write(script[next].reg, script[next].value);
        }
        int n = frames - f < kOplFrames ? frames - f : kOplFrames;
        chip.update(&out[2 * f], n);
    }
    return out;
}

// The reference of the tests: adplug's OPL3 emulator.
inline std::vector<short> RenderReference(const Script& script, int frames)
{
    CNemuopl ref(kOplSampleRate);
    return RenderCopl(ref, script, frames);
}

}  // namespace oplharness
