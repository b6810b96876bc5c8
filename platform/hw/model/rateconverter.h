// The card's sample-rate converter: a linear-phase polyphase FIR, a
// Kaiser-windowed sinc, that streams frame by frame. Output frame k stands
// for input time k * from / to exactly (positions are kept as whole
// numbers, so the output never drifts from the input's pace), and it needs
// the input only up to half the filter's span past that time: its
// look-ahead, 92 frames of the lower rate (4.2 ms at 22,050 Hz), with no
// blocks to fill. Its input is 16-bit samples and its taps fixed-point
// (steps of 2^-22, 132 dB below unity), summed in integers: SSE2's pmaddwd
// where it is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tvcard {

class RateConverter {
public:
    // Taps of the filter at the lower of the two rates: flat (within
    // 10^-5) to 0.93 of the lower Nyquist frequency, 100 dB down from it on.
    static const unsigned kTaps = 184;

    // Made for the rates (frames per second) and channels; false when they
    // cannot be converted.
    bool Init(uint32_t from, uint32_t to, unsigned channels);
    bool Ready() const { return channels_ != 0; }
    // Back to the start: no input held, output frame 0 next.
    void Clear();
    // Gives its memory back; Init makes it again.
    void Reset();

    // Input frames it needs, beyond those it holds, to give `frames` more.
    size_t Needs(size_t frames) const;
    // Its look-ahead: input frames past an output frame's time it holds.
    unsigned LookAhead() const { return taps_ / 2; }

    // Takes of `have` input frames (interleaved) no more than `room` frames
    // of output need, and gives what it can of them into out (full scale
    // 1.0, as the input's 32,768). With `end`,
    // the input has ended: zeros follow it, and it gives the frames whose
    // time lies within the input (its length at the output rate, rounded
    // up), no more.
    void Process(const int16_t* in, size_t have, size_t* used, float* out, size_t room, size_t* made, bool end);

private:
    struct Table;
    static std::shared_ptr<const Table> TableFor(uint64_t phases, unsigned taps, double cutoff);
    // The input index of output frame k's first tap, and its phase.
    int64_t FirstTap(uint64_t k) const;

    unsigned channels_ = 0;
    uint64_t up_ = 1, down_ = 1;  // the rates' ratio, to / from, in lowest terms
    unsigned taps_ = 0;           // per output frame, at the input rate
    std::shared_ptr<const Table> table_;
    // Each channel's input from index base_ on (index 0: the first frame
    // given; before it zeros), and the frames given and made so far.
    std::vector<std::vector<int16_t>> history_;
    int64_t base_ = 0;
    uint64_t in_ = 0, out_ = 0;
    bool ended_ = false;
};

}  // namespace tvcard
