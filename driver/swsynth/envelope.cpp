// Envelopes, LFO and wave switching of a voice. Everything advances once
// per rendered block, so times are counted in blocks.
#include "swtables.h"
#include "synth.h"

namespace {

// Only the upper end is limited, so callers must not pass a negative index.
inline LONG TimeEntry(LONG index)
{
    if (index > (LONG)ENV_TIME_COUNT - 1) index = ENV_TIME_COUNT - 1;
    return ENV_TIME_TABLE[index];
}

}  // namespace

void VOICE::env_state_init(envelope_stateTag* e)
{
    e->increment = 0;
    e->value = 0;
    e->target = 0;
    e->state = ENV_OFF;
    e->scale = 65000;
    e->keyTimeOffset = 0;
    e->stepSize = 0;
    e->stepCount = 0;
    e->currentStep = 0;
    e->segmentStart = 0;
    e->segmentEnd = 0;
}

void VOICE::env_start_attack(envelope_stateTag* e, const tagEGS_ENV* p)
{
    e->value = 0;
    e->target = (LONG)e->scale * p->attackLevel;
    // Controller 73 at 64 cancels the constant: velocity 64, velocityToAttack 64 and attackTime 40
    // give -32 + 64 + 40 - 64 = 8.
    const SHORT index =
        (SHORT)((-(LONG)(velocity * p->velocityToAttack) >> 7) + channel->controllers[73] + p->attackTime - 64);
    // The value starts at its target but still needs a nonzero increment: env_step skips an
    // envelope whose increment is 0, and the attack would never end.
    if (index <= 0) {
        e->value = e->target;
        e->increment = 1;
    } else {
        // The added 1 carries the value past the target within the table's time, since env_step
        // ends a rise only above the target. A target of 8,255,000 over 100 blocks steps by 82,551
        // and ends at 8,255,100.
        e->increment = e->target / TimeEntry(index) + 1;
    }
    e->state = ENV_ATTACK;
    // Key 34 with keyToTime 10 gives 32 * 10 >> 6 = 5, which env_enter_stage adds to its time
    // index; key 66 gives 0.
    e->keyTimeOffset = (SHORT)(((66 - (LONG)key) * p->keyToTime) >> 6);
}

void VOICE::compute_env_increment(envelope_stateTag* e, LONG index)
{
    if (index > 0) {
        const LONG t = TimeEntry(index);
        e->increment = (e->target - e->value) / t;
        // A distance shorter than t divides to 0, which would stop the envelope. Creeping up by 1
        // per block instead makes the stage last about its time.
        if (e->increment == 0) {
            e->increment = 1;
            e->target = e->value + t;
        }
    } else {
        e->increment = e->target - e->value;
        if (e->increment == 0 && e->state != ENV_SUSTAIN) e->increment = 1;
    }
}

// One block of an envelope. Returns TRUE when it left its attack.
BOOL VOICE::env_step(envelope_stateTag* e, const tagEGS_ENV* p, BOOL amplitude)
{
    if (e->state == ENV_OFF || e->increment == 0) return FALSE;
    e->value += e->increment;
    const BOOL reached = e->increment > 0 ? e->value > e->target : e->value <= e->target;
    if (!reached) return FALSE;
    e->value = e->target;
    // The amplitude envelope ends through its release once it reaches 0.
    if (amplitude && e->target == 0 && e->state != ENV_ATTACK && e->state != ENV_FINAL_FALL) e->state = ENV_RELEASE;
    const UCHAR before = e->state;
    env_next_stage(e, p);
    return before == ENV_ATTACK && e->state == ENV_STAGE1;
}

// Heads for a stage's level over its time (with the key's time offset).
void VOICE::env_enter_stage(envelope_stateTag* e, UCHAR time, UCHAR level, UCHAR state)
{
    e->target = (LONG)e->scale * level;
    compute_env_increment(e, time + e->keyTimeOffset);
    e->state = state;
}

void VOICE::env_next_stage(envelope_stateTag* e, const tagEGS_ENV* p)
{
    switch (e->state) {
    case ENV_ATTACK:
        env_enter_stage(e, p->time1, p->level1, ENV_STAGE1);
        break;
    case ENV_STAGE1:
        env_enter_stage(e, p->time2, p->level2, ENV_STAGE2);
        break;
    case ENV_STAGE2:
        env_enter_stage(e, p->time3, p->level3, ENV_STAGE3);
        break;
    case ENV_STAGE3:
        if (p->endMode == 1) {
            env_go_into_release(e, p, 0);
        } else if (p->endMode == 2) {
            // A loop re-enters the attack from the current value, without the velocity and
            // controller 73 terms of env_start_attack.
            env_enter_stage(e, p->attackTime, p->attackLevel, ENV_ATTACK);
        } else {
            // A zero increment holds the value until env_key_up starts the release.
            e->increment = 0;
            e->target = e->value;
            e->state = ENV_SUSTAIN;
        }
        break;
    case ENV_RELEASE:
        // Even from 0, the next block steps to -1, is set back to 0 and switches the envelope off.
        e->increment = -1;
        e->target = 0;
        e->state = ENV_FINAL_FALL;
        break;
    case ENV_FINAL_FALL:
        e->state = ENV_OFF;
        break;
    default:
        break;
    }
}

void VOICE::env_key_up(envelope_stateTag* e, const tagEGS_ENV* p, ULONG vel)
{
    // A one-shot ignores the key: it enters its release by itself after stage 3.
    if (p->endMode != 1) env_go_into_release(e, p, vel);
}

void VOICE::env_go_into_release(envelope_stateTag* e, const tagEGS_ENV* p, ULONG vel)
{
    LONG index = (-(LONG)(p->velocityToRelease * (LONG)vel) >> 7) + channel->controllers[72] + p->releaseTime - 64;
    if (index < 1) index = 1;
    const LONG t = TimeEntry(index);
    // The step is taken from the current value, so a release from any level lasts roughly t
    // blocks: 1,000 over 300 falls by 3 per block.
    const LONG q = e->value / t;
    if (q != 0) {
        e->increment = -q;
        e->target = 0;
    } else {
        e->increment = 1;
        e->target = e->value + t;
    }
    e->state = ENV_RELEASE;
}

// The next env_step moves on to ENV_FINAL_FALL and the one after it to ENV_OFF.
void VOICE::env_to_silence(envelope_stateTag* e)
{
    e->value = 0;
    e->target = 0;
    e->increment = -1;
    e->state = ENV_RELEASE;
}

void VOICE::env_transwave_set_param(envelope_stateTag* e)
{
    e->stepCount = (USHORT)((wave->flags & WAVE_SWITCH_STEPS) + 1);
    e->stepSize = (LONG)e->scale * 127 / e->stepCount;
    // env_update_transwave divides by the step size.
    if (e->stepSize == 0) e->stepSize = 1;
    e->segmentStart = wave->loopStart;
    e->segmentEnd = wave->end;
    e->currentStep = 0;
}

// A higher envelope value selects an earlier loop segment. Segments of the
// loop's length follow each other from the loop start; addresses stay on
// whole samples.
void VOICE::env_update_transwave(envelope_stateTag* e)
{
    // With 4 steps of 2,063,750, a value of 5,000,000 gives 4 - 2 - 1 = 1. The full 8,255,000
    // gives -1, hence the limit at 0.
    LONG n = (LONG)e->stepCount - e->value / e->stepSize - 1;
    if (n < 0) n = 0;
    if (n > (LONG)e->stepCount - 1) n = e->stepCount - 1;
    if ((USHORT)n == e->currentStep) return;
    const ULONG segment = (e->segmentEnd - e->segmentStart) / 16;
    OSCILLATOR* o = &synth->notto->oscillators[index];
    o->loopAddress = synth->waveData + e->segmentStart / 16 + (ULONG)n * segment;
    o->loopLength = segment * 16;
    e->currentStep = (USHORT)n;
}

void VOICE::lfo_init(lfo_stateTag* l, const tagEGS_LFO* p)
{
    l->phase = (USHORT)(p->startPhase * 512);
    l->rate = ENV_TIME_TABLE[ENV_LFO_RATE_BASE + (p->rate > 99 ? 99 : p->rate)];
    l->output = 0;
    l->fadeValue = 0;
    l->fadeLimit = (USHORT)(p->depth * 128);
    const LONG t = TimeEntry(p->fadeTime);
    l->fadeStep = (USHORT)(l->fadeLimit / (t ? t : 1));
}

void VOICE::lfo_update(lfo_stateTag* l, ULONG modulation)
{
    // The sum is wider than fadeValue, so it cannot wrap before it is limited.
    ULONG fade = (ULONG)l->fadeValue + l->fadeStep;
    l->fadeValue = (USHORT)(fade > l->fadeLimit ? l->fadeLimit : fade);
    const ULONG before = l->phase >> 8;
    l->phase = (USHORT)(l->phase + l->rate);
    const ULONG now = l->phase >> 8;
    // The output changes only with the upper phase byte, so new modulation waits until then. The
    // shift undoes the 128 in fadeLimit: a full fade at depth 100 is 12,800 >> 7 = 100.
    if (now != before) l->output = (SHORT)(LFO_WAVES[now] * (LONG)((l->fadeValue >> 7) + modulation));
}
