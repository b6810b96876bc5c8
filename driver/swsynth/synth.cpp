// Engine of the software synthesizer: MIDI channels, voices and the
// note-to-oscillator layer.
#include "synth.h"

#include <bit>
#include <cstring>

#include "swtables.h"

namespace {

// The early fade in alloc_voice works only when the engine has more voices than this and at least
// this many are sounding.
constexpr ULONG kStealCheckVoices = 24;
constexpr LONG kPitchOffset = 1329;
// Levels in the logarithmic domain of notto.h.
constexpr LONG kLevelBase = 0x38D40000;  // 1.65625 x 2^-14 (-80 dB): a layer volume of 0
constexpr LONG kLevelPerDb = 0x154000;   // one layer volume step: 1 dB
constexpr LONG kKeyScaleUnit = -116053;  // -1/12 dB per key and slope step
// One below the floor, so that a "greater than" test counts a level exactly at LEVEL_FLOOR as
// audible.
constexpr ULONG kAudibleLevel = LEVEL_FLOOR - 1;
constexpr ULONG kTerminateLevel = 0x38000000;  // 2^-15 (-90 dB): an idle oscillator stops
static_assert(kKeyScaleUnit == -kLevelPerDb / 12, "key scaling in twelfths of a decibel");
// Levels are compared and added as integers. Positive floats sort in the same order as their bit
// patterns, so these constants must match the floats exactly.
static_assert(std::bit_cast<ULONG>(0x1p-15f) == kTerminateLevel && std::bit_cast<ULONG>(0x1p-10f) == LEVEL_FLOOR &&
                  std::bit_cast<ULONG>(0x1p-16f) == LEVEL_FADE_TARGET &&
                  std::bit_cast<ULONG>(1.65625f * 0x1p-14f) == ULONG(kLevelBase) &&
                  std::bit_cast<ULONG>(1.0f - 0x1p-13f) == LEVEL_MAX,
              "level constants");

// Compared as signed, priorities of 0x8000 and above rank below zero when a voice to steal is
// chosen.
inline SHORT Signed(USHORT priority) { return (SHORT)priority; }

// Gives a pointer into the loaded set and copies nothing, so the set must stay in memory while the
// engine uses it. The count is in whole items of T (10 bytes of USHORT give 5) and is 0 for a
// table without an address.
template <typename T>
const T* TableOf(const tKTSDATA* d, ULONG index, ULONG* count)
{
    const tKTSTABLE& t = d->table[index];
    if (count) *count = t.address ? t.bytes / (ULONG)sizeof(T) : 0;
    return (const T*)t.address;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key maps

void keymap_clear(KEYMAP* map) { std::memset(map, 0, sizeof(*map)); }
void keymap_copy(KEYMAP* to, const KEYMAP* from) { *to = *from; }
// Key 60 is bit 28 of word 1. The index is not checked here, so callers keep keys within 0 to 127.
void keymap_set(KEYMAP* map, ULONG key) { map->word[key >> 5] |= 1u << (key & 31); }
void keymap_reset(KEYMAP* map, ULONG key) { map->word[key >> 5] &= ~(1u << (key & 31)); }
BOOL keymap_test(const KEYMAP* map, ULONG key) { return (map->word[key >> 5] >> (key & 31)) & 1; }

// Walks a map in ascending order: start with -1, pass each result back in, and stop at 128, which
// means no further key.
LONG keymap_get_next_set_key(const KEYMAP* map, LONG after)
{
    for (LONG key = after + 1; key < 128; ++key) {
        const ULONG word = map->word[key >> 5] >> (key & 31);
        if (word == 0) {
            // The loop's increment then lands on the next word's first key: from 60 this gives 63,
            // then 64.
            key |= 31;  // rest of this word is clear
            continue;
        }
        // The word was shifted so that bit 0 is the current key; the trailing zeros are therefore
        // the distance to the next set key.
        return key + __builtin_ctz(word);
    }
    return 128;
}

// ---------------------------------------------------------------------------
// Channels

void CHANNEL::reset_controllers()
{
    // Pedal values become 0 here, but the key maps stay, so the caller must also lift both pedals
    // to end the notes they hold. The selected program and bank are not touched.
    std::memset(controllers, 0, sizeof(controllers));
    controllers[7] = 100;
    controllers[10] = 64;
    controllers[11] = 127;
    controllers[91] = 24;
    controllers[100] = 127;
    controllers[101] = 127;
    controllers[72] = 64;
    controllers[73] = 64;
    std::memset(nrpn, 64, sizeof(nrpn));
    // Data entry writes through this pointer without a test, so it must always point somewhere;
    // with no parameter selected the value lands in the dummy.
    dataEntryTarget = &dummy;
    pressure = 0;
    // The centre of the 14-bit wheel: 128 x 64 + 0 = 8192.
    bendRaw = 0x2000;
    bend = 0;
}

// Empties the key lists without visiting their voices, so any voice still hooked to this channel
// must be marked unhooked by the caller, as reinit_voices does.
void CHANNEL::init_channel()
{
    reset_controllers();
    // The registered parameters are set up here only: Reset All Controllers
    // leaves the values a player chose (a bend range of 12 stays 12).
    bendRange = 2;
    fineTune = 64;
    coarseTune = 64;
    for (ULONG& head : keyVoices) head = VOICE_NONE;
    // 0xFF stands for no key sounded yet in an exclusive class; real keys end at 127.
    std::memset(exclusiveKeys, 0xFF, sizeof(exclusiveKeys));
    keymap_clear(&keysDown);
    keymap_clear(&sostenutoKeys);
    keymap_clear(&damperKeys);
    program = 0;
    bank = 0;
    panSerial = 0;
}

// Chooses the byte the next data entry (controller 6) will write. Controllers 101 = 0 and 100 = 0
// followed by 6 = 12 set the bend range to 12 semitones.
void CHANNEL::registered_parameter_has_changed(ULONG controller)
{
    if (controller == 100 || controller == 101) {
        // Falling back to the dummy first means an unknown number, or the null parameter 127/127,
        // makes later data entries harmless.
        dataEntryTarget = &dummy;
        if (controllers[101] == 0) {
            switch (controllers[100]) {
            case 0:
                dataEntryTarget = &bendRange;
                break;
            case 1:
                dataEntryTarget = &fineTune;
                break;
            case 2:
                dataEntryTarget = &coarseTune;
                break;
            default:
                break;
            }
        }
        return;
    }
    if (controllers[99] != 1) return;
    static const UCHAR kNrpnNumbers[CHANNEL_NRPNS] = {8, 9, 10, 32, 33, 99, 100, 102};
    dataEntryTarget = &dummy;
    // The position in the number list is also the index into nrpn: controller 98 = 33 selects
    // nrpn[4].
    for (ULONG i = 0; i < CHANNEL_NRPNS; ++i) {
        if (controllers[98] == kNrpnNumbers[i]) dataEntryTarget = &nrpn[i];
    }
}

// ---------------------------------------------------------------------------
// Note-to-oscillator layer

NOTTO* NOTTO::Create(SYNTH* synth, ULONG voices)
{
    NOTTO* n = new NOTTO;
    if (!n) return nullptr;
    n->synth = synth;
    n->voiceCount = voices;
    n->control.output = nullptr;
    // No samples are known until SYNTH::Start, which sets this and then initializes every
    // oscillator again.
    n->waveData = nullptr;
    n->oscillators = new OSCILLATOR[voices];
    n->buses = new float[NOTTO_BUSES][NOTTO_BLOCK_FRAMES];
    n->work = new LONG[2 * NOTTO_BLOCK_FRAMES];
    // All three arrays are assigned before this one check, so the destructor finds each pointer
    // either valid or null and can undo a partial allocation.
    if (!n->oscillators || !n->buses || !n->work) {
        delete n;
        return nullptr;
    }
    std::memset(n->oscillators, 0, sizeof(OSCILLATOR) * voices);
    for (ULONG v = 0; v < voices; ++v) n->init_osc(v);
    mmxEnabled = MmxCheckEnabled();
    return n;
}

NOTTO::~NOTTO()
{
    delete[] oscillators;
    delete[] buses;
    delete[] work;
}

// Parks an oscillator at level 0 on a loop one sample long. Positions count sixteenths of a sample
// and the phase counts 1/65536: loop point 32 is sample 2, end 48 is sample 3, length 16 is one
// sample, and phase 0x20000 is 2.0 samples.
void NOTTO::init_osc(ULONG v)
{
    OSCILLATOR* o = &oscillators[v];
    std::memset(o, 0, sizeof(*o));
    o->address = waveData;
    o->loopPoint = 32;
    o->end = 48;
    o->loopAddress = waveData ? waveData + 2 : nullptr;
    o->loopLength = 16;
    o->phase = 0x20000;
    o->flags = 514;
}

// Loads a voice's computed values into its oscillator, so compute_freq_filter_vol must have run
// before.
void NOTTO::start_voice(VOICE* voice)
{
    OSCILLATOR* o = &oscillators[voice->index];
    const WAVE_DESCRIPTOR* w = voice->wave;
    // The address takes the whole samples of the start and the phase takes the rest; end and loop
    // point are relative to this rounded base. A start of 1000 gives sample 62, base 992 and phase
    // 8 x 4096 = 32768, half a sample.
    const ULONG base = w->start & ~15u;
    o->level = voice->finalLevel;
    // The first block starts directly at the final level, with no ramp up from the previous note's
    // level.
    o->levelStep = 0;
    o->rampCounter = NOTTO_BLOCK_FRAMES;
    o->increment = voice->rate;
    o->address = waveData + w->start / 16;
    o->phase = (w->start % 16) * 4096;
    o->end = (LONG)(w->end - base);
    o->loopPoint = w->loopStart - base;
    // The flags are built from nothing, which also drops the ramp-down mark a stolen note left on
    // this oscillator.
    ULONG flags = voice->panBus << OSC_BUS_SHIFT;
    if (voice->loopMode == 1) {
        flags |= OSC_LOOPING;
    } else if (voice->loopMode == 0 && voice->channelNumber == SYNTH_DRUM_CHANNEL) {
        o->increment = 0x10000;  // the recorded rate
        flags |= OSC_DIRECT;
    }
    // Set last over the collected flags; from here the renderer's oscillator counts as sounding in
    // alloc_voice and in SYNTH::update.
    o->flags = flags | OSC_ACTIVE;
    o->loopAddress = o->address + o->loopPoint / 16;
    o->loopLength = w->end - w->loopStart;
}

namespace {
// Spreads the distance to the target over one block. The division drops a remainder, but the next
// ramp starts from the level actually reached, so the error does not build up.
void RampTo(OSCILLATOR* o, ULONG target) { o->levelStep = ((LONG)target - (LONG)o->level) / (LONG)NOTTO_BLOCK_FRAMES; }
// Replaces only the bus bits and keeps the oscillator's other flags.
void SetBus(OSCILLATOR* o, ULONG bus) { o->flags = (o->flags & ~(ULONG)OSC_BUS_MASK) | (bus << OSC_BUS_SHIFT); }
}  // namespace

// Passes a running voice's new rate, bus and level to its oscillator, once per block and before
// the render.
void NOTTO::smart_write_freq_filt_vol(VOICE* voice)
{
    OSCILLATOR* o = &oscillators[voice->index];
    // A direct oscillator keeps the recorded rate given by start_voice, so bend, LFO and tuning do
    // not reach it.
    if (!(o->flags & OSC_DIRECT)) o->increment = voice->rate;
    // A fade already begun takes precedence over the voice's level; otherwise the next update
    // would bring a silenced note back.
    if (o->flags & OSC_RAMPDOWN) {
        SetBus(o, voice->panBus);
        RampTo(o, LEVEL_FADE_TARGET);
    } else if (voice->changed) {
        SetBus(o, voice->panBus);
        if (voice->held && o->level <= LEVEL_FLOOR && voice->finalLevel <= LEVEL_FLOOR) {
            // Below the floor nothing is heard: a held note's level moves
            // to its target at once and the renderer skips it, where a
            // falling ramp would stop it, so that raising the volume brings
            // the note back. Its envelope or its sample's end still ends it.
            o->level = voice->finalLevel;
            o->levelStep = 0;
        } else {
            RampTo(o, voice->finalLevel);
        }
    } else {
        // Without this the last block's step would run on and carry the level past its target.
        o->levelStep = 0;
    }
    o->rampCounter = NOTTO_BLOCK_FRAMES;
    voice->changed = FALSE;
}

// Fades an oscillator out within one block, whatever its voice does next. The target, 2^-16, lies
// below the 2^-15 that terminate tests, so a completed fade can be stopped there.
void NOTTO::start_fast_rampdown(ULONG v)
{
    OSCILLATOR* o = &oscillators[v];
    RampTo(o, LEVEL_FADE_TARGET);
    o->rampCounter = NOTTO_BLOCK_FRAMES;
    // Bus 2 is the one a centred pan gives; a voice still running update returns to its own bus in
    // the next block.
    SetBus(o, 2);
    o->flags |= OSC_RAMPDOWN;
}

// Stops an oscillator only once it is quiet enough not to click; a louder one is left to finish
// its fade.
void NOTTO::terminate(ULONG v)
{
    OSCILLATOR* o = &oscillators[v];
    if (o->level <= kTerminateLevel) o->flags &= ~(ULONG)OSC_ACTIVE;
}

void NOTTO::render()
{
    NOTTO_RENDER_STATE state = {voiceCount, &control, oscillators, buses, work};
    DoNotto(&state);
}

// ---------------------------------------------------------------------------
// Voices

void VOICE::init_voice()
{
    // Resets the voice's own state only. Its place in a key list and its oscillator are left
    // alone, so callers deal with those themselves.
    priority = PRIORITY_FREE;
    for (envelope_stateTag& e : env) env_state_init(&e);
    std::memset(&lfo, 0, sizeof(lfo));
    // The routine is the voice's state, called once per block by SYNTH::update: no_update while
    // free, delay_setup or steal_wait before a note that must wait, then update until the note
    // ends.
    routine = &VOICE::no_update;
    releaseRoutine = &VOICE::release;
    held = FALSE;
    waveSwitching = FALSE;
    delayCounter = 0;
    changed = FALSE;
    panPending = FALSE;
}

// Puts the voice at the head of its key's list. Channel and key must be set first and stay
// unchanged while it is hooked, because unhook_voice finds the list through them.
void VOICE::hook_voice()
{
    next = channel->keyVoices[key];
    channel->keyVoices[key] = index;
    hooked = TRUE;
}

// Following the address of each link lets the head and a middle entry be removed alike. A voice
// that is not hooked is left alone, so a second call does nothing.
void VOICE::unhook_voice()
{
    if (!hooked) return;
    ULONG* link = &channel->keyVoices[key];
    while (*link != VOICE_NONE) {
        if (*link == index) {
            *link = next;
            break;
        }
        link = &synth->voices[*link].next;
    }
    next = VOICE_NONE;
    hooked = FALSE;
}

// Frees the voice at once while its oscillator fades on by itself. The voice may be allocated
// again during that fade, which setup checks for.
void VOICE::unsetup_voice()
{
    init_voice();
    unhook_voice();
    synth->notto->start_fast_rampdown(index);
    age = 0;
}

// Unlike unsetup_voice this keeps the voice hooked and its routine running, so silence_key can go
// on to the next link after the call.
void VOICE::silence_voice()
{
    synth->notto->start_fast_rampdown(index);
    env_to_silence(&env[2]);
}

// Prepares a note from one layer. alloc_and_init_voice must already have set the channel, key and
// velocity that the calculations below read.
void VOICE::setup(const tagEGS_LAYER* l)
{
    held = TRUE;
    layer = l;
    articulation = &synth->articulations[l->articulation];
    age = 0;
    releaseRoutine = &VOICE::release;
    priority = PRIORITY_STARTED;
    waveSwitching = FALSE;
    changed = FALSE;

    const tagEGS_WS* a = articulation;
    for (ULONG i = 0; i < 3; ++i) {
        env_state_init(&env[i]);
        // Softer notes get a smaller envelope scale: velocityToLevel 100 at velocity 64 gives
        // 65024 - 4 x 100 x 64 = 39424. At velocity 1 a setting of 127 still leaves 508, above
        // zero.
        env[i].scale = (USHORT)(65024 - 4 * (LONG)a->env[i].velocityToLevel * (128 - (LONG)velocity));
    }
    if (a->env1ToPitch) env_start_attack(&env[0], &a->env[0]);
    env_start_attack(&env[2], &a->env[2]);
    lfo_init(&lfo, &a->lfo);

    // Pitch is in 1/256 semitone. Mode 1 ignores the key; mode 2 follows it at half rate around
    // 60, so key 72 without transposition gives 132 x 128 = 16896, which is semitone 66; otherwise
    // it follows the key fully.
    switch (a->keyTracking) {
    case 1:
        pitchBase = (l->transpose + 60) * 256;
        break;
    case 2:
        pitchBase = ((LONG)key + 2 * l->transpose + 60) * 128;
        break;
    default:
        pitchBase = ((LONG)key + l->transpose) * 256;
        break;
    }
    pitchBase += l->fineTune;

    // Adding 128 rounds to the nearest semitone when picking the key zone: key 60 with a fine tune
    // of 130 gives 15490 and looks up 61. Variation 0 means 1.
    wave = synth->get_wave_ptr(a->waveId, a->variation ? a->variation : 1, (pitchBase + 128) / 256 - a->zoneKeyOffset);
    if (!wave) {
        // Without a wave there is nothing to play, so the voice goes straight back to the free
        // ones.
        unsetup_voice();
        return;
    }
    waveSwitching = (wave->flags & WAVE_FLAG_SWITCHING) != 0;
    loopMode = waveSwitching ? 1 : LOOP_MODE_TABLE[wave->flags & WAVE_LOOP_MODE];
    if (waveSwitching) {
        env_start_attack(&env[1], &a->env[1]);
        env_transwave_set_param(&env[1]);
    }

    // The pitch is now relative to the recording: 0 would play it at its recorded rate.
    pitch = wave->rootCorrection + pitchBase + kPitchOffset;

    // Computed in 64 bits so that the limits below see the true sum. A layer volume of 80 gives
    // 0x3F780000, about 0.97 of full scale; 81 already reaches the upper limit.
    LONGLONG levelBase = (LONGLONG)l->volume * kLevelPerDb + kLevelBase;
    // Side 1 lowers keys below the break and side 2 keys above it. With slope 6 and break 60 on
    // side 2, key 72 loses 6 x 12 / 12 = 6 dB.
    if (a->keyScaleSide == 1 && (LONG)key < a->keyScaleBreak)
        levelBase += (LONGLONG)kKeyScaleUnit * a->keyScaleSlope * (a->keyScaleBreak - (LONG)key);
    else if (a->keyScaleSide == 2 && (LONG)key > a->keyScaleBreak)
        levelBase += (LONGLONG)kKeyScaleUnit * a->keyScaleSlope * ((LONG)key - a->keyScaleBreak);
    if (levelBase < LEVEL_FADE_TARGET) levelBase = LEVEL_FADE_TARGET;
    if (levelBase > LEVEL_MAX) levelBase = LEVEL_MAX;
    baseLevel = (LONG)levelBase;

    // Forces the first pan calculation even if the serial left from the voice's previous note
    // happens to match the channel's.
    panPending = TRUE;
    // Gives start_voice its rate, level and bus. A note that waits starts with these values and
    // takes up later channel changes in its first update.
    compute_freq_filter_vol();

    // Drums do not wait for a stolen oscillator's fade, so their attack is not put off by a block.
    const OSCILLATOR* o = &synth->notto->oscillators[index];
    if (l->delayHigh || l->delayLow) {
        delayCounter = (SHORT)(l->delayHigh * 256 + l->delayLow);
        routine = &VOICE::delay_setup;
    } else if (!synth->is_drum(channelNumber) && (o->flags & OSC_ACTIVE) && o->level > kAudibleLevel) {
        // A stolen voice: its fade-out plays for one block before the new note.
        routine = &VOICE::steal_wait;
    } else {
        finish_setup();
    }
}

// Combines channel, layer, LFO and envelopes into the rate, bus and final level, and sets changed
// when the oscillator needs a new ramp.
void VOICE::compute_freq_filter_vol()
{
    const tagEGS_WS* a = articulation;
    LONG p = channel->bend + pitch;
    if (a->lfoToPitch) p += lfo.output * a->lfoToPitch / 1024;
    if (a->env1ToPitch) p += env[0].value / 256 * a->env1ToPitch / 256;
    rate = pitch_to_freq(p);

    // Adding logarithms multiplies amplitudes: volume 64 with expression 127 adds -16711680,
    // nearly two halvings. A controller at 0 takes even LEVEL_MAX below LEVEL_FLOOR.
    level = MIDI_VOLUME_TABLE[channel->controllers[11]] + MIDI_VOLUME_TABLE[channel->controllers[7]] + baseLevel;

    // The serial also moves for volume and expression; setting changed here is what makes those
    // reach a note whose envelope is in sustain.
    if (panPending || panSerial != channel->panSerial) {
        const LONG pan = channel->controllers[10];
        const LONG s = layer->pan;
        // The channel pan moves the layer's pan toward either edge, and the result is rounded to
        // one of five buses. Layer pan 0 with channel pan 96 gives 127 - 63 x 31 / 64 = 97, then
        // (97 + 16) / 32 = bus 3; pan 64 gives bus 2.
        LONG v = pan <= 64 ? ((s + 64) * pan) / 64 : 127 - ((63 - s) * (127 - pan)) / 64;
        LONG bus = (v + 16) / 32;
        panBus = bus < 0 ? 0 : bus > 4 ? 4 : (ULONG)bus;
        changed = TRUE;
        panPending = FALSE;
        panSerial = channel->panSerial;
    }
    // In sustain the last envelope level is kept and no change is reported, so the oscillator
    // holds its level without a ramp.
    if (env[2].state != ENV_SUSTAIN) {
        env3Level = env[2].value * 12;
        changed = TRUE;
    }
    LONGLONG f = (LONGLONG)level + env3Level;
    if (f < LEVEL_FADE_TARGET) f = LEVEL_FADE_TARGET;
    if (f > LEVEL_MAX) f = LEVEL_MAX;
    finalLevel = (ULONG)f;
}

// Starts the oscillator at the level computed in setup; the envelope step taken here shows from
// the first update on.
void VOICE::finish_setup()
{
    if (env_step(&env[2], &articulation->env[2], TRUE)) priority = PRIORITY_DECAY;
    synth->notto->start_voice(this);
    routine = &VOICE::update;
}

// A free voice's oscillator may still be fading, so each block tries again to stop it.
void VOICE::no_update() { synth->notto->terminate(index); }

void VOICE::delay_setup()
{
    // Each block takes 11 off: a delay of 50 goes 39, 28, 17, 6, -5, so the note starts in the
    // fifth block.
    delayCounter = (SHORT)(delayCounter - 11);
    if (delayCounter <= 0) finish_setup();
}

void VOICE::steal_wait() { routine = &VOICE::finish_setup_routine; }

void VOICE::finish_setup_routine() { finish_setup(); }

// Envelopes and LFO move first, then the levels are computed from them, then the oscillator is
// written; another order would play values one block old.
void VOICE::update()
{
    const tagEGS_WS* a = articulation;
    if (a->env1ToPitch) env_step(&env[0], &a->env[0], FALSE);
    if (waveSwitching) {
        env_step(&env[1], &a->env[1], FALSE);
        if (env[1].state != ENV_ATTACK) env_update_transwave(&env[1]);
    }
    if (env_step(&env[2], &a->env[2], TRUE)) priority = PRIORITY_DECAY;
    lfo_update(&lfo, channel->controllers[1]);
    compute_freq_filter_vol();
    synth->notto->smart_write_freq_filt_vol(this);
    // Tested after the oscillator is written, because unsetup_voice must have the last word and
    // begin the fade.
    if (env[2].state == ENV_OFF) {
        unsetup_voice();
        return;
    }
    // Stops at its maximum instead of wrapping, so the oldest voice cannot look new when
    // alloc_voice compares ages.
    if (age < 0xFFFF) ++age;
}

// Only turns the envelopes toward their release; the voice stays hooked and sounds until update
// finds the amplitude envelope off.
void VOICE::release()
{
    for (ULONG i = 0; i < 3; ++i) env_key_up(&env[i], &articulation->env[i], velocity);
    priority = PRIORITY_RELEASED;
}

// ---------------------------------------------------------------------------
// Engine

SYNTH* SYNTH::Create(ULONG maxVoices)
{
    // The count comes from the feature database: one whose voice and
    // oscillator arrays could not be addressed is refused before any size
    // is computed from it.
    if (maxVoices == 0 || (ULONGLONG)maxVoices * (sizeof(VOICE) + sizeof(OSCILLATOR)) > 0x7FFFFFFFULL) return nullptr;
    SYNTH* s = new SYNTH;
    if (!s) return nullptr;
    // Zeroed pointers let the destructor run on an engine whose allocations partly failed.
    std::memset((void*)s, 0, sizeof(*s));
    s->voiceLimit = maxVoices;
    s->voiceCount = maxVoices;
    s->voices = new VOICE[maxVoices];
    for (CHANNEL*& c : s->channels) c = new CHANNEL;
    s->notto = NOTTO::Create(s, maxVoices);
    BOOL ok = s->voices && s->notto;
    for (CHANNEL* c : s->channels) ok = ok && c;
    if (!ok) {
        delete s;
        return nullptr;
    }
    for (CHANNEL* c : s->channels) c->init_channel();
    // Makes the current channel valid before any message arrives.
    s->select_channel(0);
    for (ULONG v = 0; v < maxVoices; ++v) {
        VOICE* voice = &s->voices[v];
        std::memset((void*)voice, 0, sizeof(*voice));
        voice->synth = s;
        voice->index = v;
        voice->next = VOICE_NONE;
        // Any valid channel will do until the first note.
        voice->channel = s->channels[0];
        voice->init_voice();
    }
    return s;
}

SYNTH::~SYNTH()
{
    delete notto;
    delete[] voices;
    for (CHANNEL* c : channels) delete c;
}

// Points the engine at the set's tables. A table that is absent gives a null pointer or a count of
// 0, which get_program and get_wave_ptr answer with null, so such notes stay silent.
void SYNTH::Start(const tKTSDATA* d)
{
    waveData = TableOf<SHORT>(d, KTS_WAVE_DATA, &waveSamples);
    waveIdIndex = TableOf<USHORT>(d, KTS_WAVE_ID_INDEX, &waveIdCount);
    variationList = TableOf<USHORT>(d, KTS_VARIATION_LIST, &variationCount);
    zoneIndex = TableOf<USHORT>(d, KTS_ZONE_INDEX, nullptr);
    descriptors = TableOf<WAVE_DESCRIPTOR>(d, KTS_WAVE_DESCRIPTORS, &descriptorCount);
    bankMap = TableOf<USHORT>(d, KTS_BANK_MAP, &bankCount);
    melodicMap = TableOf<USHORT>(d, KTS_MELODIC_MAP, nullptr);
    drumKitMap = TableOf<USHORT>(d, KTS_DRUM_KIT_MAP, &drumKitCount);
    drumMap = TableOf<USHORT>(d, KTS_DRUM_MAP, nullptr);
    programs = TableOf<EGS_PROGRAM>(d, KTS_PROGRAMS, &programCount);
    articulations = TableOf<tagEGS_WS>(d, KTS_ARTICULATIONS, nullptr);
    // Must come before the loop, since init_osc takes the sample address from here.
    notto->waveData = waveData;
    for (ULONG v = 0; v < voiceCount; ++v) notto->init_osc(v);
}

void SYNTH::Stop()
{
    for (ULONG c = 0; c < SYNTH_CHANNELS; ++c) all_notes_off(c);
    // Resets the oscillators outright, so the fades begun by all_notes_off are not played.
    reinit_voices();
}

// Drops the key lists from both ends: voices are marked unhooked here and init_channel empties the
// heads. Controllers, programs and banks return to their defaults too.
void SYNTH::reinit_voices()
{
    for (ULONG v = 0; v < voiceCount; ++v) {
        voices[v].init_voice();
        voices[v].hooked = FALSE;
        voices[v].next = VOICE_NONE;
        voices[v].age = 0;
        notto->init_osc(v);
    }
    for (CHANNEL* c : channels) c->init_channel();
}

// The current channel, key and velocity act as hidden arguments: the pedal, release and program
// methods read them, so they must be set before those are called.
void SYNTH::select_channel(ULONG channel)
{
    currentChannelNumber = channel;
    currentChannel = channels[channel];
}

BOOL SYNTH::is_drum(ULONG channel) const
{
    return channel == SYNTH_DRUM_CHANNEL || channels[channel]->bank == SYNTH_DRUM_BANK;
}

// The status is in the lowest byte: 0x643C90 is a note-on for channel 0, key 60, velocity 100.
// Kinds not listed are ignored, and the result is always 1.
ULONG SYNTH::process_MIDI(ULONG message)
{
    const ULONG status = message & 0xFF;
    const ULONG data1 = (message >> 8) & 0xFF;
    const ULONG data2 = (message >> 16) & 0xFF;
    const ULONG channel = status & 0x0F;
    // Data bytes have bit 7 clear; anything else is not a short message.
    if ((data1 | data2) & 0x80) return 1;
    switch (status & 0xF0) {
    case 0x80:
        keyup_event(channel, data1, data2);
        break;
    case 0x90:
        // By the MIDI standard a note-on with velocity 0 is a key-up, which lets a sender keep its
        // running status.
        if (data2 == 0)
            keyup_event(channel, data1, 0);
        else
            keydown_event(channel, data1, data2);
        break;
    case 0xB0:
        controller_event(channel, data1, data2);
        break;
    case 0xC0:
        channels[channel]->program = (UCHAR)data1;
        break;
    case 0xD0:
        channels[channel]->pressure = (UCHAR)data1;
        break;
    case 0xE0:
        pitchbend_event(channel, data1, data2);
        break;
    default:
        break;
    }
    return 1;
}

void SYNTH::controller_event(ULONG channel, ULONG controller, ULONG value)
{
    // These limits guard the channel and controller arrays indexed below.
    if (channel > 15 || controller > 127 || value > 127) return;
    select_channel(channel);
    CHANNEL* c = currentChannel;
    const UCHAR previous = c->controllers[controller];
    // Stored before the switch because the parameter selection reads the new value from the array.
    c->controllers[controller] = (UCHAR)value;
    switch (controller) {
    case 0:
        c->bank = (UCHAR)value;
        break;
    case 32:
        // A zero here keeps the bank from controller 0: 0 = 8 then 32 = 0 stays on bank 8, while a
        // nonzero value replaces it.
        if (value) c->bank = (UCHAR)value;
        break;
    case 6:
        *c->dataEntryTarget = (UCHAR)value;
        break;
    case 7:
    case 10:
    case 11:
        // Sounding voices compare this serial with their own in the next block and recompute pan
        // and level.
        ++c->panSerial;
        break;
    case 64:
        // Pressing needs no work, since keyup_event reads the pedal's value itself.
        if (value < 64) damper_pedal_up();
        break;
    case 66:
        // Only a press takes the keys now down: a later value of 64 or more
        // (a continuous pedal's sweep) would put the keys down then in place
        // of those the pedal holds, and a held key already released would
        // then be in no map, so that nothing ended it.
        if (value < 64)
            sostenuto_pedal_up();
        else if (previous < 64)
            sostenuto_pedal_down();
        break;
    case 98:
    case 99:
    case 100:
    case 101:
        c->registered_parameter_has_changed(controller);
        break;
    case 120:
        // Ends the notes with a quick fade whatever the pedals hold, unlike the release used by
        // controllers 123 to 127.
        all_notes_off(channel);
        break;
    case 121:
        // The reset values reach sounding notes as the controllers' own
        // messages would (pan, volume and expression by a new serial; bend
        // and modulation are read every block), and what the pedals held
        // is released as their own release would: values alone would leave
        // those notes sounding until a later pedal-up.
        c->reset_controllers();
        ++c->panSerial;
        // Follows the reset on purpose: with the damper value at 0, sostenuto_pedal_up releases
        // its keys instead of handing them to the damper.
        damper_pedal_up();
        sostenuto_pedal_up();
        break;
    case 123:
    case 124:
    case 125:
    case 126:
    case 127:
        // The channel-mode messages end notes as All Notes Off does.
        all_notes_release(channel);
        break;
    default:
        break;
    }
}

// The bend is in 1/256 semitone. With a range of 2, msb 96 gives 2 x (384 - 256) = 256, one
// semitone; 127 is treated apart because the formula would stop just short of the full 512. A new
// range takes effect with the next bend message.
void SYNTH::pitchbend_event(ULONG channel, ULONG lsb, ULONG msb)
{
    CHANNEL* c = channels[channel];
    c->bendRaw = lsb + 128 * msb;
    if (msb == 127)
        c->bend = (LONG)c->bendRange * 256;
    else
        c->bend = (LONG)c->bendRange * ((LONG)lsb / 32 + 4 * (LONG)msb - 256);
}

void SYNTH::keydown_event(ULONG channel, ULONG key, ULONG velocity)
{
    select_channel(channel);
    currentKey = key;
    // The soft pedal turns velocity 100 into 66; 48 and below become 15, so a note never falls to
    // 0.
    if (currentChannel->controllers[67] >= 64) velocity = velocity > 48 ? velocity - 34 : 15;
    currentVelocity = velocity;
    keymap_set(&currentChannel->keysDown, key);
    // Needs the key and the softened velocity, which can choose a different split entry.
    currentProgram = get_program();
    key_down_routine();
    // The key is down again, so lifting the damper must not release it; its own key-up decides
    // anew.
    keymap_reset(&currentChannel->damperKeys, key);
}

// Finds the program for the current channel, key and velocity. Each bank or drum kit selects a
// page of 128 entries: page 2 with program 5 is entry 261. Null means that the note makes no
// sound.
const EGS_PROGRAM* SYNTH::get_program()
{
    if (!programs) return nullptr;
    const CHANNEL* c = currentChannel;
    ULONG index;
    if (is_drum(currentChannelNumber)) {
        if (c->program >= drumKitCount) return nullptr;
        index = drumMap[drumKitMap[c->program] * 128u + currentKey];
    } else {
        if (c->bank >= bankCount) return nullptr;
        index = melodicMap[bankMap[c->bank] * 128u + c->program];
    }
    const EGS_PROGRAM* p = &programs[index];
    if (p->kind != EGS_SPLIT_PROGRAM) return p;
    // A split program: the first entry whose upper bound reaches the key or
    // velocity; above every bound, the last entry.
    const ULONG value = p->splitByVelocity ? currentVelocity : currentKey;
    const EGS_SPLIT_ENTRY* chosen = &p->split[6];
    for (const EGS_SPLIT_ENTRY& e : p->split) {
        if (e.upperBound >= value) {
            chosen = &e;
            break;
        }
    }
    p = &programs[chosen->program];
    // Only one level of splitting is followed, so a set whose split programs point at each other
    // cannot cause a loop.
    return p->kind == EGS_SPLIT_PROGRAM ? nullptr : p;
}

void SYNTH::silence_key(ULONG key)
{
    for (ULONG v = currentChannel->keyVoices[key]; v != VOICE_NONE; v = voices[v].next) voices[v].silence_voice();
}

void SYNTH::key_down_routine()
{
    const EGS_PROGRAM* p = currentProgram;
    if (!p) return;
    // Runs before a voice is allocated, since the new voice joins the same key list and would be
    // silenced as well. Classes are taken modulo 8, so 1 and 9 cut each other off.
    if (is_drum(currentChannelNumber)) {
        const UCHAR exclusive = (UCHAR)p->layer[0].exclusiveClass;
        if (exclusive) {
            UCHAR& last = currentChannel->exclusiveKeys[exclusive % 8];
            if (last != 0xFF) silence_key(last);
            last = (UCHAR)currentKey;
        } else {
            silence_key(currentKey);
        }
    }
    switch (p->layerMode) {
    case 0:
        alloc_and_init_voice()->setup(&p->layer[0]);
        break;
    case 1:
        // Each setup must finish before the next allocation: it takes the voice off the free ones,
        // and otherwise both layers could get the same voice.
        alloc_and_init_voice()->setup(&p->layer[0]);
        alloc_and_init_voice()->setup(&p->layer[1]);
        break;
    case 2:
        alloc_and_init_voice()->setup(&p->layer[currentKey <= p->splitPoint ? 0 : 1]);
        break;
    case 3:
        alloc_and_init_voice()->setup(&p->layer[currentVelocity <= p->splitPoint ? 0 : 1]);
        break;
    default:
        break;
    }
}

// Always returns a voice, since Create refuses a count of 0. A free one is preferred; otherwise
// the lowest priority loses, and among equals the oldest.
VOICE* SYNTH::alloc_voice()
{
    if (voiceCount > kStealCheckVoices) {
        ULONG sounding = 0;
        VOICE* lowest = nullptr;
        for (ULONG i = 0; i < voiceCount; ++i) {
            VOICE* v = &voices[i];
            const ULONG flags = notto->oscillators[i].flags;
            // Voices already fading are not counted, so a run of quick notes fades a different
            // voice each time.
            if (v->priority == PRIORITY_FREE || !(flags & OSC_ACTIVE) || (flags & OSC_RAMPDOWN)) continue;
            ++sounding;
            if (!lowest || Signed(v->priority) < Signed(lowest->priority) ||
                (v->priority == lowest->priority && v->age > lowest->age))
                lowest = v;
        }
        // This voice is only faded early to make room for later notes; the one returned is chosen
        // below.
        if (sounding >= kStealCheckVoices && lowest && lowest->priority == PRIORITY_RELEASED)
            notto->start_fast_rampdown(lowest->index);
    }
    VOICE* lowest = nullptr;
    for (ULONG i = 0; i < voiceCount; ++i) {
        VOICE* v = &voices[i];
        if (v->priority == PRIORITY_FREE) return v;
        if (!lowest || Signed(v->priority) < Signed(lowest->priority) ||
            (v->priority == lowest->priority && v->age > lowest->age))
            lowest = v;
    }
    // The fade starts now so that setup finds an audible oscillator and lets it play out for a
    // block.
    notto->start_fast_rampdown(lowest->index);
    return lowest;
}

VOICE* SYNTH::alloc_and_init_voice()
{
    VOICE* v = alloc_voice();
    // Must come before channel and key are overwritten, or a stolen voice would remain in its old
    // key's list.
    v->unhook_voice();
    v->velocity = currentVelocity;
    v->channel = currentChannel;
    v->channelNumber = currentChannelNumber;
    v->key = currentKey;
    v->hook_voice();
    return v;
}

void SYNTH::keyup_event(ULONG channel, ULONG key, ULONG velocity)
{
    select_channel(channel);
    currentKey = key;
    currentVelocity = velocity;
    currentProgram = get_program();
    // Cleared even when a pedal holds the note, because sostenuto_pedal_up uses this map to tell
    // which keys are still pressed.
    keymap_reset(&currentChannel->keysDown, key);
    // The key stays in the sostenuto map, and the pedal's release ends it later.
    if (keymap_test(&currentChannel->sostenutoKeys, key)) return;
    if (currentChannel->controllers[64] < 64)
        release_voices_on_key();
    else
        keymap_set(&currentChannel->damperKeys, key);
}

// Releases every voice on the key, both layers and earlier strikes alike. The walk depends on the
// release routine leaving the list unchanged.
void SYNTH::release_voices_on_key()
{
    for (ULONG v = currentChannel->keyVoices[currentKey]; v != VOICE_NONE; v = voices[v].next) {
        VOICE* voice = &voices[v];
        voice->held = FALSE;
        (voice->*voice->releaseRoutine)();
    }
}

void SYNTH::damper_pedal_up()
{
    KEYMAP* damper = &currentChannel->damperKeys;
    for (LONG key = keymap_get_next_set_key(damper, -1); key < 128; key = keymap_get_next_set_key(damper, key)) {
        currentKey = (ULONG)key;
        release_voices_on_key();
    }
    // Cleared once after the walk, which reads the map as it goes.
    keymap_clear(damper);
}

void SYNTH::sostenuto_pedal_down() { keymap_copy(&currentChannel->sostenutoKeys, &currentChannel->keysDown); }

void SYNTH::sostenuto_pedal_up()
{
    CHANNEL* c = currentChannel;
    for (LONG key = keymap_get_next_set_key(&c->sostenutoKeys, -1); key < 128;
         key = keymap_get_next_set_key(&c->sostenutoKeys, key)) {
        // A key still pressed ends with its own key-up, not with the pedal.
        if (keymap_test(&c->keysDown, (ULONG)key)) continue;
        // The damper takes over the key, so the note sounds until that pedal lifts too.
        if (c->controllers[64] >= 64) {
            keymap_set(&c->damperKeys, (ULONG)key);
        } else {
            currentKey = (ULONG)key;
            release_voices_on_key();
        }
    }
    keymap_clear(&c->sostenutoKeys);
}

// A key-up for every key down: what a pedal holds, or takes from these
// key-ups, sounds on until the pedal lifts.
void SYNTH::all_notes_release(ULONG channel)
{
    select_channel(channel);
    // Works on a copy, since each keyup_event clears its key in the channel's own map.
    KEYMAP down = currentChannel->keysDown;
    for (LONG key = keymap_get_next_set_key(&down, -1); key < 128; key = keymap_get_next_set_key(&down, key))
        keyup_event(channel, (ULONG)key, 0);
}

void SYNTH::all_notes_off(ULONG channel)
{
    CHANNEL* c = channels[channel];
    // The inner loop ends because unsetup_voice removes the head each time, which relies on every
    // listed voice being marked hooked.
    for (ULONG key = 0; key < 128; ++key) {
        while (c->keyVoices[key] != VOICE_NONE) voices[c->keyVoices[key]].unsetup_voice();
    }
}

// Goes from wave and variation to a zone list, then to the descriptor for the key; null when the
// tables are absent or no zone reaches the key.
const WAVE_DESCRIPTOR* SYNTH::get_wave_ptr(ULONG waveId, ULONG variation, LONG key) const
{
    // A key transposed out of range uses the zone of key 60 rather than the nearest edge.
    if (key < 0 || key > 127) key = 60;
    if (waveId > KTS_MAX_WAVE_ID) waveId = 0;
    if (waveId >= waveIdCount || variationCount == 0) return nullptr;
    ULONG first = waveIdIndex[waveId];
    if (first == 0xFFFF) first = 0;
    ULONG entry = first;
    // The list ends with 0, and a variation not found falls back to the first: with 1, 3, 0 a
    // request for 3 takes the second entry and 2 takes the first.
    for (ULONG e = first; e < variationCount && variationList[e] != 0; ++e) {
        if (variationList[e] == variation) {
            entry = e;
            break;
        }
    }
    // Zones are expected in ascending order: with high keys 47, 71 and 127, key 60 takes the
    // second.
    for (ULONG d = zoneIndex[entry]; d < descriptorCount; ++d) {
        if (descriptors[d].highKey >= (ULONG)key) return &descriptors[d];
    }
    return nullptr;
}

// Produces one block: every voice's routine sets its oscillator, the renderer mixes them into the
// output, and finished voices are freed for the next notes.
void SYNTH::update(PVOID output)
{
    for (ULONG v = 0; v < voiceCount; ++v) {
        VOICE* voice = &voices[v];
        (voice->*voice->routine)();
    }
    notto->control.output = output;
    notto->render();
    // Free, once, every voice whose oscillator stopped by itself; a voice
    // waiting to start on a stolen oscillator keeps its place.
    for (ULONG v = 0; v < voiceCount; ++v) {
        OSCILLATOR* o = &notto->oscillators[v];
        if ((o->flags & OSC_ACTIVE) || ((o->flags & OSC_LOOPING) && !(o->flags & OSC_DIRECT))) continue;
        VOICE* voice = &voices[v];
        if (voice->routine != &VOICE::update && voice->routine != &VOICE::no_update) continue;
        // Marking the stopped oscillator as looping makes the test above skip it in later blocks,
        // so its voice is freed only once.
        o->flags = (o->flags | OSC_LOOPING) & ~(ULONG)OSC_DIRECT;
        voice->unsetup_voice();
    }
}
