// Engine of the software wavetable synthesizer: 16 MIDI channels, voice
// allocation and stealing, program and zone look-up in the wavetable set,
// envelopes and LFO per voice, and the note-to-oscillator layer that drives
// the block renderer.
#pragma once

#include "kts.h"
#include "notto.h"

class SYNTH;
class VOICE;

enum : ULONG {
    SYNTH_CHANNELS = 16,
    SYNTH_DRUM_CHANNEL = 9,
    SYNTH_DRUM_BANK = 100,
    SYNTH_DEFAULT_VOICES = 512,
    VOICE_NONE = 0xFFFFFFF,
};

// Priority words of a voice (compared as signed 16-bit).
enum : USHORT {
    PRIORITY_FREE = 0x8080,
    PRIORITY_STARTED = 6800,
    PRIORITY_DECAY = 0,
    PRIORITY_RELEASED = 0xE570,  // -6800
};

enum ENV_STATE : UCHAR {
    ENV_ATTACK = 0,
    ENV_STAGE1,
    ENV_STAGE2,
    ENV_STAGE3,
    ENV_SUSTAIN,
    ENV_RELEASE,
    ENV_FINAL_FALL,
    ENV_OFF,
};

struct envelope_stateTag {
    LONG increment;
    LONG value;
    LONG target;
    UCHAR state;
    USHORT scale;
    SHORT keyTimeOffset;
    // Wave switching (envelope 2 only).
    LONG stepSize;
    USHORT stepCount;
    USHORT currentStep;
    ULONG segmentStart;
    ULONG segmentEnd;
};

struct lfo_stateTag {
    USHORT phase;
    USHORT rate;
    SHORT output;
    USHORT fadeValue;
    USHORT fadeStep;
    USHORT fadeLimit;
};

// A 128-bit key map.
struct KEYMAP {
    ULONG word[4];
};
void keymap_clear(KEYMAP* map);
void keymap_copy(KEYMAP* to, const KEYMAP* from);
void keymap_set(KEYMAP* map, ULONG key);
void keymap_reset(KEYMAP* map, ULONG key);
BOOL keymap_test(const KEYMAP* map, ULONG key);
// The lowest set key above `after` (-1 starts at key 0), or 128.
LONG keymap_get_next_set_key(const KEYMAP* map, LONG after);

enum : ULONG { CHANNEL_NRPNS = 8 };

class CHANNEL {
public:
    void init_channel();
    void reset_controllers();
    void registered_parameter_has_changed(ULONG controller);

    UCHAR controllers[128];
    ULONG keyVoices[128];    // head of each key's voice list
    UCHAR exclusiveKeys[8];  // last key of each drum exclusive class; 0xFF none
    KEYMAP keysDown;
    KEYMAP sostenutoKeys;
    KEYMAP damperKeys;
    UCHAR program;
    UCHAR bank;
    UCHAR bendRange;  // semitones
    UCHAR fineTune;
    UCHAR coarseTune;
    UCHAR nrpn[CHANNEL_NRPNS];
    UCHAR dummy;  // data entry without a selected parameter
    UCHAR* dataEntryTarget;
    UCHAR pressure;
    ULONG bendRaw;
    LONG bend;  // 1/256 semitone
    // Pan, volume and expression changes: each voice applies them once it
    // has seen a newer serial than its own.
    ULONG panSerial;
};

typedef void (VOICE::*VOICE_ROUTINE)();

class VOICE {
public:
    void init_voice();
    void setup(const tagEGS_LAYER* layer);
    void finish_setup();
    void release();
    void unsetup_voice();
    void silence_voice();
    void hook_voice();
    void unhook_voice();
    void compute_freq_filter_vol();

    // Update routines, one call per block.
    void no_update();
    void delay_setup();
    void steal_wait();
    void finish_setup_routine();
    void update();

    // Envelopes and LFO.
    void env_state_init(envelope_stateTag* env);
    void env_start_attack(envelope_stateTag* env, const tagEGS_ENV* params);
    void compute_env_increment(envelope_stateTag* env, LONG index);
    BOOL env_step(envelope_stateTag* env, const tagEGS_ENV* params, BOOL amplitude);
    void env_next_stage(envelope_stateTag* env, const tagEGS_ENV* params);
    void env_enter_stage(envelope_stateTag* env, UCHAR time, UCHAR level, UCHAR state);
    void env_key_up(envelope_stateTag* env, const tagEGS_ENV* params, ULONG velocity);
    void env_go_into_release(envelope_stateTag* env, const tagEGS_ENV* params, ULONG velocity);
    void env_to_silence(envelope_stateTag* env);
    void env_transwave_set_param(envelope_stateTag* env);
    void env_update_transwave(envelope_stateTag* env);
    void lfo_init(lfo_stateTag* lfo, const tagEGS_LFO* params);
    void lfo_update(lfo_stateTag* lfo, ULONG modulation);

    SYNTH* synth;
    ULONG index;
    ULONG next;  // next voice of the key list
    ULONG key;
    ULONG velocity;
    BOOL held;
    BOOL hooked;
    USHORT priority;
    SHORT delayCounter;
    USHORT age;
    VOICE_ROUTINE routine;
    VOICE_ROUTINE releaseRoutine;
    CHANNEL* channel;
    ULONG channelNumber;
    const tagEGS_LAYER* layer;
    const tagEGS_WS* articulation;
    const WAVE_DESCRIPTOR* wave;
    LONG pitchBase;
    LONG pitch;
    LONG env1Bend;
    ULONG rate;
    LONG baseLevel;
    ULONG panBus;
    LONG level;
    LONG env3Level;
    ULONG finalLevel;
    ULONG loopMode;
    BOOL changed;
    ULONG panSerial;
    BOOL panPending;
    envelope_stateTag env[3];
    lfo_stateTag lfo;
    BOOL waveSwitching;
};

class NOTTO {
public:
    static NOTTO* Create(SYNTH* synth, ULONG voices);
    ~NOTTO();

    void init_osc(ULONG voice);
    void start_voice(VOICE* voice);
    void smart_write_freq_filt_vol(VOICE* voice);
    void start_fast_rampdown(ULONG voice);
    void terminate(ULONG voice);
    void render();

    SYNTH* synth;
    OSCILLATOR* oscillators;
    ULONG voiceCount;
    RENDER_CONTROL control;
    float (*buses)[NOTTO_BLOCK_FRAMES];
    LONG* work;
    const SHORT* waveData;

private:
    NOTTO() = default;
};

class SYNTH {
public:
    // Null when memory is short, no voice is asked for, or so many that
    // their records would not fit the address space.
    static SYNTH* Create(ULONG maxVoices = SYNTH_DEFAULT_VOICES);
    ~SYNTH();

    void Start(const tKTSDATA* data);
    void Stop();
    ULONG process_MIDI(ULONG message);
    void update(PVOID output);

    void keydown_event(ULONG channel, ULONG key, ULONG velocity);
    void keyup_event(ULONG channel, ULONG key, ULONG velocity);
    void controller_event(ULONG channel, ULONG controller, ULONG value);
    void pitchbend_event(ULONG channel, ULONG lsb, ULONG msb);
    const EGS_PROGRAM* get_program();
    void key_down_routine();
    VOICE* alloc_voice();
    VOICE* alloc_and_init_voice();
    void release_voices_on_key();
    void silence_key(ULONG key);
    void damper_pedal_up();
    void sostenuto_pedal_down();
    void sostenuto_pedal_up();
    void all_notes_release(ULONG channel);
    void all_notes_off(ULONG channel);
    void reinit_voices();
    const WAVE_DESCRIPTOR* get_wave_ptr(ULONG waveId, ULONG variation, LONG key) const;
    BOOL is_drum(ULONG channel) const;
    void select_channel(ULONG channel);

    ULONG voiceLimit;
    ULONG voiceCount;
    NOTTO* notto;
    VOICE* voices;
    CHANNEL* channels[SYNTH_CHANNELS];

    // Tables of the set, bounded by their entry counts.
    const SHORT* waveData;
    ULONG waveSamples;
    const USHORT* waveIdIndex;
    ULONG waveIdCount;
    const USHORT* variationList;
    ULONG variationCount;
    const USHORT* zoneIndex;
    const WAVE_DESCRIPTOR* descriptors;
    ULONG descriptorCount;
    const USHORT* bankMap;
    ULONG bankCount;
    const USHORT* melodicMap;
    const USHORT* drumKitMap;
    ULONG drumKitCount;
    const USHORT* drumMap;
    const EGS_PROGRAM* programs;
    ULONG programCount;
    const tagEGS_WS* articulations;

    // The event being handled.
    ULONG currentChannelNumber;
    ULONG currentKey;
    ULONG currentVelocity;
    CHANNEL* currentChannel;
    const EGS_PROGRAM* currentProgram;

private:
    SYNTH() = default;
};
