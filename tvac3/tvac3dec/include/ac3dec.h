// A/52 (AC-3) decoder: one whole syncframe in, 1,536 interleaved PCM sample
// frames out, with output configuration, channel mapping, matrix-surround
// decoding of 2/0 programmes, a back-channel decoder, surround delays, a
// virtual two-channel fold-down and several output sample formats.
//
// The decoder computes in double precision; its caller saves and restores
// the FPU state around every call. Everything it needs lives inside the
// object and the two matrix-surround decoders allocated with it: decoding
// allocates nothing.
#pragma once

#include "dpldec.h"
#include "tvguid.h"
#include "tvstatus.h"
#include "tvtypes.h"
#include "tvunknown.h"

#include <cstddef>

// Parameter record that the owner fills and hands over.
struct AC3_USER_T {
    LONG out_chans;                 // interleaved output channels, 1 to 7
    LONG out_mode;                  // 0 Lt/Rt, 1 to 7 the acmod layouts, above 7 3/2 + back
    LONG chan_map[7];               // output slot of L, C, R, Ls, Rs, LFE, back
    LONG pl_chan_map[6];            // output slots handed to the matrix-surround decoder
    LONG comp_mode;                 // 2 line, 3 RF, other custom; 0 also drops dialnorm
    LONG karaoke_mode;              // row of the karaoke reproduction table
    LONG lfe_out;                   // output the LFE channel
    LONG dualmono_mode;             // 1+1: 1 first, 2 second, other both programmes
    FLOAT gain_scale;               // multiplies every channel's gain
    FLOAT boost_scale;              // scales positive dynamic-range gains
    FLOAT cut_scale;                // scales negative dynamic-range gains
    LONG pl_out_mode;               // output mode of the matrix-surround decoder
    LONG pl_flags[2];               // option bits: 1 = first non-zero, 2 = second zero
    LONG pl_enable;                 // 0 never, 1 every 2/0, 2 2/0 with dsurmod 2
    LONG pink_noise;                // output the test signal instead of the programme
    alignas(8) DOUBLE pl_delay_ms;  // surround delay of the matrix decoder
    alignas(8) DOUBLE delay_ms[2];  // delay of the surround pair, of the back channel
    LONG ex_mode;                   // back channel: 1 always, 2 when the stream signals it
    LONG pcm_format;                // 0 or 16 16-bit, 1 doubles, n n-bit in 3 bytes
    BYTE virtual_2ch;               // fold multichannel into two with the virtual network
};
static_assert(offsetof(AC3_USER_T, pl_delay_ms) == 112, "AC3_USER_T layout");
static_assert(offsetof(AC3_USER_T, ex_mode) == 136, "AC3_USER_T layout");
static_assert(offsetof(AC3_USER_T, virtual_2ch) == 144, "AC3_USER_T layout");
static_assert(sizeof(AC3_USER_T) == 152, "AC3_USER_T size");

// What the decoder made of the last frame handed to ac3_decode, by its own
// error states. Host-side only: it crosses no binary edge.
struct AC3_FRAME_REPORT {
    LONG frame_error;      // 1: the syncframe header was invalid, nothing unpacked
    LONG crc_errors;       // failed CRC checks, 0 to 2
    LONG blocks_decoded;   // blocks unpacked and decoded
    LONG blocks_repeated;  // blocks repeated after a CRC error
    LONG blocks_muted;     // blocks muted after an error
};

class IAC3Dec {
public:
    // Stores the object whatever the interface id; no reference counting.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    // Fills the record with the defaults and initializes the matrix decoders.
    virtual HRESULT STDMETHODCALLTYPE init_ac3(AC3_USER_T* user) = 0;
    virtual HRESULT STDMETHODCALLTYPE ac3_set_property(AC3_USER_T* user) = 0;
    virtual HRESULT STDMETHODCALLTYPE ac3_get_property(AC3_USER_T* user) = 0;
    // Decodes one syncframe (byte-swapped in place into host-order 16-bit
    // words when it is in stream order) into 1,536 sample frames of
    // out_chans samples in the configured format.
    virtual HRESULT STDMETHODCALLTYPE ac3_decode(BYTE* frame, ULONG bytes, void* output) = 0;

    // Allocates and constructs a decoder; E_FAIL when memory is short.
    static HRESULT CreateObj(IAC3Dec** out);
    // Frees a decoder made by CreateObj (the interface has no destructor slot).
    static void DestroyObj(IAC3Dec* dec);
    // The report of the last decoded frame (not a slot of the interface).
    static HRESULT GetFrameReport(IAC3Dec* dec, AC3_FRAME_REPORT* report);
};

namespace a52 {

const int kBlocks = 6;
const int kBlockSamples = 256;
const int kFrameSamples = kBlocks * kBlockSamples;  // 1,536
const int kSlots = 6;                               // main output buffer width
const int kExSlots = 7;                             // with the back channel
const int kRingValues = 1024;                       // delay ring, doubles

// Decoder channel numbers: every matrix index and table uses them.
enum { L = 0, C = 1, R = 2, LS = 3, RS = 4, LFE = 5, BACK = 6 };

}  // namespace a52
