// Register streams for the FM synthesizer, played through it and through
// adplug's emulators at the same output rate.
#pragma once

#include <adplug/nemuopl.h>

#include <cstdint>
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
inline OpRegs Sustained(int mult, int tl = 0) { return OpRegs{0x20 | mult, tl, 0xF0, 0x00, 0x00}; }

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
inline void AddVoice(Script& s, int frame, int bank, int ch, const OpRegs& mod, const OpRegs& car, int c0, int fnum,
                     int block)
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

inline void AddOpl3(Script& s, int frame = 0) { s.push_back({frame, 1, 0x05, 0x01}); }

// Nine FM voices with feedback and decaying envelopes; every block one
// voice is released and another note starts. The benchmark's stream.
inline Script MusicStream(int frames)
{
    Script s;
    OpRegs mod{0x21, 0x18, 0xF4, 0x36, 0x00};
    OpRegs car{0x21, 0x00, 0xF2, 0x25, 0x00};
    for (int ch = 0; ch < 9; ++ch) {
        AddOp(s, 0, 0, kModulatorSlot[ch], mod);
        AddOp(s, 0, 0, kModulatorSlot[ch] + 3, car);
        s.push_back({0, 0, 0xC0 + ch, 0x36});
    }
    unsigned seed = 12345;
    for (int block = 0; block * kOplFrames < frames; ++block) {
        int frame = block * kOplFrames, ch = block % 9;
        seed = seed * 1103515245 + 12345;
        int fnum = 0x150 + (seed >> 16) % 0x150, octave = 2 + (seed >> 8) % 4;
        s.push_back({frame, 0, 0xB0 + ch, (octave << 2) | (fnum >> 8)});
        s.push_back({frame, 0, 0xA0 + ch, fnum & 0xFF});
        s.push_back({frame, 0, 0xB0 + ch, 0x20 | (octave << 2) | (fnum >> 8)});
    }
    return s;
}

// Writes of random values to random registers of both banks in OPL3 mode,
// `perBlock` before every block: reaches every waveform, connection,
// four-operator and rhythm setting, LFO depth and envelope path.
inline Script RandomStream(int frames, unsigned seed, int perBlock)
{
    Script s;
    AddOpl3(s);
    auto next = [&seed] {
        seed = seed * 1664525 + 1013904223;
        return int(seed >> 8);
    };
    for (int f = 0; f < frames; f += kOplFrames) {
        for (int i = 0; i < perBlock; ++i) {
            int r = next(), bank = (r >> 20) & 1, reg = 0x20 + (r >> 8) % 0xD6, value = r & 0xFF;
            if ((r >> 21) == 0) {
                // now and then the mode registers: four-operator pairs, rhythm
                bank = (r >> 8) & 1;
                reg = bank ? 0x04 : 0xBD;
                value &= bank ? 0x3F : 0xFF;
            }
            s.push_back({f, bank, reg, value});
        }
    }
    return s;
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

// FNV-1a (64 bits) over the output bytes, low byte of each sample first.
inline uint64_t OutputHash(const std::vector<short>& samples)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (short v : samples) {
        for (int b = 0; b < 2; ++b) {
            hash ^= uint8_t(uint16_t(v) >> (8 * b));
            hash *= 0x100000001B3ull;
        }
    }
    return hash;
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
