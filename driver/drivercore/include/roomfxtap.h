// CRFTap: the engine's handle on one hardware voice that plays a sound
// source, and the 336-byte channel record every tap commit hands to the
// hardware as is. A tap channel sends to logical sends (route numbers fixed
// by the engine: 0-7 speakers, 8 reverb, 12/13 two-channel left/right); the
// commit places each non-zero logical send on one of the voice's hardware
// sends, so only changed sends reach the hardware.
#pragma once

#include <stddef.h>

#include "hatime.h"
#include "tvtypes.h"

#define RFTAP_HWSENDS 8  // hardware sends a channel record has room for
#define RFTAP_LOGICALSENDS 15
#define RFTAP_NOSEND 0xFFFF0001UL  // logical send number of an unused hardware send
#define RFTAP_UNPLACED 8UL         // hardware send of a logical send that has none
#define RFTAP_FILTER_OPEN 0xFFFFUL
#define RFTAP_FULL 0xFFFFFFFFUL

// Send modes.
#define RFTAP_SEND_NORMAL 0UL
#define RFTAP_SEND_MUTED 1UL
#define RFTAP_SEND_FIXED 2UL  // delay voices: only 12 and 13, at half level

// Voice states.
#define RFTAP_VOICE_OFF 0UL
#define RFTAP_VOICE_MONITOR 1UL
#define RFTAP_VOICE_ON 2UL

// The engine's callback messages (type, code, pointer, context).
typedef void (*RFCALLBACK)(ULONG type, ULONG code, void* pointer, void* context);
#define RFCBK_SOURCE 4UL  // source to owner: 0 completed, 1 revoked, 2 position, 3 voices taken
#define RFCBK_TAP 5UL     // tap to emitter: 0 volume, 1 voice taken, 2 playing, 3 stopped, 4 stop request

#pragma pack(push, 4)
struct RFSENDRAMP {
    ULONGLONG Time;  // time-stamp of the last change
    ULONG Level;     // level estimated at that moment
    ULONG Reserved;
};
struct RFLOGICALSEND {
    ULONG HwSend;  // RFTAP_UNPLACED when none
    ULONG Level;
};
struct RFTAPCHANNEL {
    ULONG DirectAmount;                         // 0
    ULONG Filter;                               // 4
    ULONG HwTarget[RFTAP_HWSENDS];              // 8
    ULONG HwLogical[RFTAP_HWSENDS];             // 40
    float SourceGain;                           // 72
    ULONG DesiredDirect;                        // 76
    RFSENDRAMP Ramp[RFTAP_HWSENDS];             // 80
    RFLOGICALSEND Logical[RFTAP_LOGICALSENDS];  // 208
    ULONG LogicalDirty;                         // 328
    ULONG FreeHwSends;                          // 332
};
#pragma pack(pop)
static_assert(sizeof(RFTAPCHANNEL) == 336, "a channel record is 336 bytes");
static_assert(offsetof(RFTAPCHANNEL, SourceGain) == 72 && offsetof(RFTAPCHANNEL, Ramp) == 80 &&
                  offsetof(RFTAPCHANNEL, Logical) == 208 && offsetof(RFTAPCHANNEL, LogicalDirty) == 328 &&
                  offsetof(RFTAPCHANNEL, FreeHwSends) == 332,
              "channel record layout");

class CasEnvAudioDevice;

class CRFTap {
public:
    virtual void Destroy() = 0;  // 0
    virtual BOOL Commit() = 0;   // 1

    // Sets up count channel records (an array when above two; two when it
    // cannot be allocated), every send free and unplaced.
    void InitChannels(ULONG count, ULONG select, ULONG sendsPerVoice, const float* gains);
    // Drops an allocated channel array (back to the two embedded records).
    void ResetChans();

    void SetSend(ULONG channel, ULONG send, ULONG amount);
    RFTAPCHANNEL* Channel(ULONG c) { return c < m_channels ? &m_records[c] : nullptr; }
    // The number of channels served by a bit of the select mask (the i-th
    // set bit serves channel i).
    ULONG SelectedChannels() const;

    // Brings channel c's record up to date before the commit hands it to the
    // hardware: the desired direct amount when the channel is dirty, and
    // every changed logical send placed on a hardware send (taking over the
    // quietest one whose logical send went to 0 when none is free) with its
    // ramp record moved on. `now` is the engine's time-stamp.
    RFTAPCHANNEL* UpdateChannel(ULONG c, const CasEnvAudioDevice* engine, ULONGLONG now);

    ULONG m_reserved[2] = {0, 0};
    ULONG m_priority = 0;
    ULONG m_requestedPriority = 0;
    RFCALLBACK m_callback = nullptr;
    void* m_context = nullptr;
    ULONG m_playState = 0;  // 0 stopped, 1 paused, 3 playing
    ULONG m_voiceState = RFTAP_VOICE_MONITOR;
    ULONG m_requestedVoiceState = RFTAP_VOICE_MONITOR;
    ULONG m_channels = 0;
    ULONG m_select = 0;
    ULONG m_multichannel = 0;
    ULONG m_dirtyChannels = 0;
    RFTAPCHANNEL* m_records = m_embedded;
    RFTAPCHANNEL m_embedded[2];
    ULONG m_sendMode = RFTAP_SEND_NORMAL;

protected:
    ~CRFTap() { ResetChans(); }
};

// The two tap families the engine recycles through its free lists; the
// sound sources define the taps themselves.
class StreamTap : public CRFTap {
public:
    virtual ~StreamTap() = default;
    StreamTap* m_freeLink = nullptr;
};

class BufferTap : public CRFTap {
public:
    virtual ~BufferTap() = default;
    BufferTap* m_freeLink = nullptr;
};
