// What the synthesizer benchmarks share about their peer, FluidSynth, and
// about counting voices: note, note-off and program messages handed to it,
// its silencing between passes, the programs and releases with which both
// sides sound the same voices, and the census of the voices each side
// sounds in every pass.
#pragma once

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tvbench {

// Plays the note-on, note-off and program-change messages of `bytes`
// (running status allowed); any other message ends the bytes.
inline void SendToFluid(fluid_synth_t* synth, const uint8_t* bytes, size_t count)
{
    uint8_t status = 0;
    for (size_t i = 0; i < count;) {
        if (bytes[i] & 0x80) status = bytes[i++];
        const int chan = status & 0x0F;
        switch (status & 0xF0) {
        case 0x90:
            if (i + 2 > count) return;
            fluid_synth_noteon(synth, chan, bytes[i], bytes[i + 1]);
            i += 2;
            break;
        case 0x80:
            if (i + 2 > count) return;
            fluid_synth_noteoff(synth, chan, bytes[i]);
            i += 2;
            break;
        case 0xC0:
            if (i + 1 > count) return;
            fluid_synth_program_change(synth, chan, bytes[i]);
            i += 1;
            break;
        default:
            return;
        }
    }
}

// A system reset alone leaves voices sounding into the next pass: all notes
// and sounds off, then blocks of `frames` stereo frames into `scratch`
// until no voice is left. False if voices remain.
inline bool SilenceFluid(fluid_synth_t* synth, int16_t* scratch, int frames)
{
    fluid_synth_system_reset(synth);
    fluid_synth_all_notes_off(synth, -1);
    fluid_synth_all_sounds_off(synth, -1);
    for (int guard = 0; fluid_synth_get_active_voice_count(synth) > 0 && guard < 1000; ++guard)
        fluid_synth_write_s16(synth, frames, scratch, 0, 2, scratch, 1, 2);
    return fluid_synth_get_active_voice_count(synth) == 0;
}

// Programs of the General MIDI bank (TimGM6mb) for which both engines sound
// one voice per note on keys 36 to 83 and end it at its note-off when
// both sides' releases are cut (AsOurs; make-kts gm-cut): FluidSynth's other presets
// layer two zones per note, and ours ends those voices later or earlier.
// Drum keys 35 to 39, 42 and 44 likewise. Found by playing every program's
// notes on both sides and counting voices block by block; the census check
// below refuses a passage whose voices differ.
inline constexpr uint8_t kOneVoicePrograms[] = {0,  1,  5,  6,  7,  11,  12,  24,  25,  26,  27,  28,
                                                31, 35, 45, 46, 47, 105, 106, 107, 108, 113, 118, 119};

// Sets FluidSynth's voices to do what ours do where it lets them: every
// channel's volume release cut to its shortest (an offset of -12,000
// timecents on the release generator), so that its voices end at their
// note-off as those of the set made with cut releases (make-kts gm-cut) do, and linear interpolation of the samples, as ours
// (its default interpolates with four points). A system reset clears both:
// call it after each.
inline void AsOurs(fluid_synth_t* synth)
{
    for (int chan = 0; chan < 16; ++chan) fluid_synth_set_gen(synth, chan, GEN_VOLENVRELEASE, -12000.0f);
    fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_LINEAR);
}

// What the two engines do alike and apart, printed by both benches after
// their own first line (what is compared), before the figures.
inline void PrintLikeness()
{
    std::printf("Both interpolate the samples linearly (FluidSynth set so; its default takes four points).\n");
    std::printf("By design the engines differ in the rest of their work per voice: ours has no per-voice\n");
    std::printf("filter, pans to five positions and steps its envelopes once a block; FluidSynth\n");
    std::printf("filters every voice, pans freely and steps its envelopes every 64 samples. Both sound the same\n");
    std::printf("voices: programs and drum keys with one voice per note on both sides, the releases of both\n");
    std::printf("cut to end at the note-off (ours by a set made so). Both start every pass silent.\n\n");
}

// The voices one side sounded in each pass: their sum over the blocks
// (voice-blocks, the work) and their most at once.
class Census {
public:
    explicit Census(unsigned blocks) : m_blocks(blocks) {}
    void Block(int voices)
    {
        m_sum += voices;
        m_peak = std::max(m_peak, voices);
    }
    void EndPass()
    {
        m_voiceBlocks.push_back(m_sum);
        m_most.push_back(m_peak);
        m_sum = 0;
        m_peak = 0;
    }
    // Forgets the passes so far (the check and the warm-up, untimed).
    void Clear()
    {
        m_voiceBlocks.clear();
        m_most.clear();
    }
    // Forgets the first pass (the untimed warm-up of tvbench::Compare).
    void DropFirstPass()
    {
        if (m_voiceBlocks.empty()) return;
        m_voiceBlocks.erase(m_voiceBlocks.begin());
        m_most.erase(m_most.begin());
    }
    size_t Passes() const { return m_voiceBlocks.size(); }
    // Voice-blocks of each pass, in order.
    const std::vector<double>& VoiceBlocks() const { return m_voiceBlocks; }
    // Voices sounding in a block, on average over all passes.
    double MeanVoices() const
    {
        double total = 0;
        for (double v : m_voiceBlocks) total += v;
        return m_voiceBlocks.empty() ? 0.0 : total / double(m_voiceBlocks.size()) / m_blocks;
    }
    std::string Text() const
    {
        if (m_voiceBlocks.empty()) return "no pass";
        auto range = [](double lo, double hi, int digits) {
            char b[48];
            if (lo == hi)
                std::snprintf(b, sizeof(b), "%.*f", digits, lo);
            else
                std::snprintf(b, sizeof(b), "%.*f-%.*f", digits, lo, digits, hi);
            return std::string(b);
        };
        const auto [vlo, vhi] = std::minmax_element(m_voiceBlocks.begin(), m_voiceBlocks.end());
        const auto [mlo, mhi] = std::minmax_element(m_most.begin(), m_most.end());
        return range(*vlo / m_blocks, *vhi / m_blocks, 1) + " voices a block on average, at most " +
               range(*mlo, *mhi, 0) + " at once";
    }

private:
    unsigned m_blocks;
    std::vector<double> m_voiceBlocks;
    std::vector<int> m_most;
    double m_sum = 0;
    int m_peak = 0;
};

// Both sides sounded the same voices in their last pass: their voice-blocks
// (voices summed over the blocks) differ by at most `tolerance` of ours.
inline bool SameVoices(const Census& ours, const Census& peer, double tolerance)
{
    if (ours.Passes() == 0 || peer.Passes() == 0) return false;
    const double a = ours.VoiceBlocks().back(), b = peer.VoiceBlocks().back();
    return a > 0 && std::fabs(a - b) <= tolerance * a;
}

}  // namespace tvbench
