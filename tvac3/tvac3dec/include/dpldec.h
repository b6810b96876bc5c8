// Active matrix-surround decoder: derives left, centre, right and surround
// from a two-channel matrix-encoded pair (Lt, Rt), steering its matrix by
// the measured dominance of the signal. The A/52 decoder owns two of them:
// one for matrix-encoded 2/0 programmes (and the pink-noise test signal),
// one that derives the back channel from the surround pair of 3/2 programmes.
// All sample buffers are interleaved doubles.
#pragma once

#include "tvstatus.h"
#include "tvtypes.h"

// Option bits of DPL_PARAM::flags.
#define DPL_OPT_NO_SURROUND_LPF 0x1UL  // the surround low-pass is bypassed
#define DPL_OPT_AUTOBALANCE 0x2UL      // input autobalance is on

// Fields of DPL_PARAM::chan_map: six 4-bit output slots, lowest first.
enum DPL_MAP_FIELD {
    DPL_MAP_L = 0,
    DPL_MAP_C = 1,
    DPL_MAP_R = 2,
    DPL_MAP_S = 3,   // first surround slot
    DPL_MAP_S2 = 4,  // second surround slot
    DPL_MAP_LFE = 5,
    DPL_MAP_FIELDS = 6
};

// Parameter record handed between the A/52 decoder and the matrix decoder.
#pragma pack(push, 4)
typedef struct _DPL_PARAM {
    LONG mode;          // output layout, A/52 acmod numbering (3 to 7)
    LONG reserved;      // carried, not used by the decoding
    ULONG sample_rate;  // 22050, 32000, 44100 or 48000
    ULONG flags;        // DPL_OPT_...
    ULONG chan_map;     // DPL_MAP_... fields, 4 bits each
    FLOAT gain;         // output gain
    FLOAT delay_ms;     // surround delay in milliseconds
} DPL_PARAM;
#pragma pack(pop)
static_assert(sizeof(DPL_PARAM) == 28, "DPL_PARAM is seven 32-bit words");

struct DplRateCoefs;   // per-rate coefficient set (dpltables.h)
struct DplTestAccess;  // white-box access for the unit tests

class CDPLDec {
public:
    CDPLDec();
    ~CDPLDec() {}

    // Takes the parameters and clears all state, the surround delay line
    // and the test-signal generator included. E_FAIL for an unsupported
    // sample rate or a channel-map slot above 5 (nothing is changed then).
    HRESULT Init(const DPL_PARAM* param);
    // As Init, but keeps the surround delay line and the test-signal
    // generator's position.
    HRESULT SetParam(const DPL_PARAM* param);
    // Gives back the parameters in force (delay in milliseconds), the
    // channel map included, so that GetParam followed by SetParam keeps it.
    HRESULT GetParam(DPL_PARAM* param) const;

    // Decodes count / 6 interleaved 6-channel frames; Lt and Rt are slots 0
    // and 2 of each input frame. input and output may be the same buffer.
    // Returns the number of values written.
    LONG flDec(const double* input, double* output, LONG count);

    // Back-channel decoding: count / 6 input frames of 6 channels, decoding
    // the pair (slotA, slotB) into 7-channel output frames whose slotA,
    // slotB and slotBack receive the decoded left, right and centre. Sets
    // mode 3 and autobalance off. input and output must not overlap.
    // Returns the number of values written (7 per frame), 0 when a slot is
    // out of range.
    LONG flEXDec(const double* input, double* output, LONG count, ULONG slotA, ULONG slotB, ULONG slotBack);

    // Writes count / 6 frames of the pink-noise test signal (the same value
    // in all six slots). Returns the number of values written, 0 at 22050 Hz.
    LONG flPinkNoise(double* output, LONG count);

    // Longest surround delay, in samples; longer delays are cut to it.
    static constexpr LONG kMaxDelaySamples = 2047;

private:
    friend struct DplTestAccess;

    // Direct-form biquad state; c = {a1, a2, b0, b1, b2}.
    struct Biquad {
        double x1, x2, y1, y2;
        double Run(const double c[5], double x)
        {
            double y = c[2] * x + c[3] * x1 + c[4] * x2 - c[0] * y1 - c[1] * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
    };

    HRESULT Load(const DPL_PARAM* param, bool clearHistory);
    void LoadStartMatrix();
    void DecodeBlock(const double* frames, LONG n, ULONG lt, ULONG rt, double dec[8][4]);
    void MainStep(const double lt[8], const double rt[8], double out[8][4]);
    void SteeringUpdate();
    void AutoBalance();

    // parameters
    LONG m_mode;
    LONG m_reserved;
    ULONG m_rate;
    ULONG m_flags;
    double m_gain;
    LONG m_delay;  // surround delay in samples
    UCHAR m_map[DPL_MAP_FIELDS];
    const DplRateCoefs* m_cf;

    // steering
    double m_w[8];          // current matrix, order of the steering tables
    double m_winc[8];       // per-sample increments toward the target
    double m_balL, m_balR;  // autobalance input gains
    LONG m_hold;            // autobalance hold, in samples
    Biquad m_hpL, m_hpR, m_bpL, m_bpR, m_slp;
    double m_env[4];          // envelopes of L, R, C (sum), S (difference)
    double m_slow1, m_slow2;  // slow dominance values
    double m_fast1, m_fast2;  // fast dominance values

    // surround delay line
    double m_ring[kMaxDelaySamples + 1];
    ULONG m_ringPos;

    // pink-noise generator
    ULONG m_noise[20];
    ULONG m_noisePos;
    double m_pinkX[5], m_pinkY[6];  // pinking sections, then the one-pole
    Biquad m_shape[2];
};
