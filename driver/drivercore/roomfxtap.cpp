/*
 * Keeps a record per channel of the levels wanted on its logical sends and maps them onto the
 * fewer hardware sends of a voice. InitChannels sets up the records, SetSend stores a level and
 * marks the send dirty, and UpdateChannel later works through the dirty bits, places sends and
 * starts ramps. The mapping is held in both directions, HwSend in the logical send and HwLogical
 * in the channel, so both sides change together.
 */
#include "roomfxtap.h"

#include "roomfx.h"

#include <string.h>

void CRFTap::ResetChans()
{
    // Only an array from InitChannels is on the heap; the embedded records serve up to two
    // channels, hence the cut of the count below.
    if (m_records != m_embedded) delete[] m_records;
    m_records = m_embedded;
    if (m_channels > 2) m_channels = 2;
}

void CRFTap::InitChannels(ULONG count, ULONG select, ULONG sendsPerVoice, const float* gains)
{
    ResetChans();
    if (count > 2) {
        RFTAPCHANNEL* array = new RFTAPCHANNEL[count];
        if (array != nullptr) {
            m_records = array;
        } else {
            count = 2;
        }
    }
    m_channels = count;
    m_select = select;
    if (sendsPerVoice > RFTAP_HWSENDS) sendsPerVoice = RFTAP_HWSENDS;
    m_dirtyChannels = 0;
    for (ULONG c = 0; c < count; ++c) {
        RFTAPCHANNEL& ch = m_records[c];
        memset(&ch, 0, sizeof(ch));
        ch.SourceGain = gains != nullptr && c < 8 ? gains[c] : 1.0f;
        ch.Filter = RFTAP_FILTER_OPEN;
        ch.DesiredDirect = RFTAP_FULL;
        for (ULONG h = 0; h < RFTAP_HWSENDS; ++h) ch.HwLogical[h] = RFTAP_NOSEND;
        for (ULONG s = 0; s < RFTAP_LOGICALSENDS; ++s) ch.Logical[s].HwSend = RFTAP_UNPLACED;
        // One bit per free hardware send: 3 sends give 0x7.
        ch.FreeHwSends = (1UL << sendsPerVoice) - 1;
        m_dirtyChannels |= 1UL << c;
    }
}

ULONG CRFTap::SelectedChannels() const
{
    // Counts the set bits of the mask, capped at the channel count: mask 0x7 with 2 channels gives
    // 2.
    ULONG bits = ULONG(__builtin_popcount(m_select));
    return bits < m_channels ? bits : m_channels;
}

void CRFTap::SetSend(ULONG channel, ULONG send, ULONG amount)
{
    if (channel >= m_channels || send >= RFTAP_LOGICALSENDS) return;
    RFTAPCHANNEL& ch = m_records[channel];
    auto set = [&ch](ULONG s, ULONG level) {
        // An unchanged level sets no dirty bit, so UpdateChannel skips the send.
        if (ch.Logical[s].Level == level) return;
        ch.Logical[s].Level = level;
        ch.LogicalDirty |= 1UL << s;
    };
    switch (m_sendMode) {
    case RFTAP_SEND_NORMAL:
        set(send, amount);
        break;
    case RFTAP_SEND_MUTED:
        set(send, 0);
        break;
    // The caller's send and amount are ignored here, though an out-of-range send has already
    // returned above.
    case RFTAP_SEND_FIXED:
        set(12, 0x80000000UL);
        set(13, 0x80000000UL);
        break;
    default:
        break;
    }
}

namespace {

ULONG Estimate(const CasEnvAudioDevice* engine, const RFSENDRAMP& ramp, ULONG target, ULONGLONG now)
{
    // The 64-bit time since the ramp began is passed as low and high halves.
    const ULONGLONG elapsed = now - ramp.Time;
    return engine->EstimateSendLevel(CasTime(HATIME{ULONG(elapsed), ULONG(elapsed >> 32)}), ramp.Level, target);
}

}  // namespace

RFTAPCHANNEL* CRFTap::UpdateChannel(ULONG c, const CasEnvAudioDevice* engine, ULONGLONG now)
{
    if (c >= m_channels) return nullptr;
    RFTAPCHANNEL& ch = m_records[c];
    if (m_dirtyChannels & (1UL << c)) ch.DirectAmount = ch.DesiredDirect;
    const ULONG sends = engine->SendsPerVoice();
    for (ULONG s = 0; s < RFTAP_LOGICALSENDS; ++s) {
        if ((ch.LogicalDirty & (1UL << s)) == 0) continue;
        ch.LogicalDirty &= ~(1UL << s);
        RFLOGICALSEND& logical = ch.Logical[s];
        if (logical.HwSend >= RFTAP_HWSENDS) {
            // A silent send without a hardware send needs none.
            if (logical.Level == 0) continue;
            if (ch.FreeHwSends == 0) {
                // Take over the quietest hardware send whose logical send
                // has gone to 0.
                ULONG victim = RFTAP_UNPLACED, quietest = 0xFFFFFFFFUL;
                for (ULONG h = 0; h < sends; ++h) {
                    const ULONG owner = ch.HwLogical[h];
                    if (owner >= RFTAP_LOGICALSENDS || ch.Logical[owner].Level != 0) continue;
                    const ULONG level = Estimate(engine, ch.Ramp[h], ch.HwTarget[h], now);
                    if (victim == RFTAP_UNPLACED || level < quietest) {
                        victim = h;
                        quietest = level;
                    }
                    // Nothing can be quieter than 0, so the search ends.
                    if (level == 0) break;
                }
                if (victim == RFTAP_UNPLACED) continue;
                ch.Logical[ch.HwLogical[victim]].HwSend = RFTAP_UNPLACED;
                ch.HwLogical[victim] = RFTAP_NOSEND;
                ch.FreeHwSends |= 1UL << victim;
            }
            // Takes the lowest free send: mask 0x6 gives send 1.
            const ULONG h = ULONG(__builtin_ctz(ch.FreeHwSends));
            ch.FreeHwSends &= ~(1UL << h);
            logical.HwSend = h;
            ch.HwLogical[h] = s;
        }
        const ULONG h = logical.HwSend;
        if (ch.HwTarget[h] != logical.Level) {
            // The new ramp starts from the level estimated for this moment, with the old target
            // still in place. A send just taken over thus continues from what is left of its
            // former owner's fade.
            ch.Ramp[h].Level = Estimate(engine, ch.Ramp[h], ch.HwTarget[h], now);
            ch.Ramp[h].Time = now;
            ch.HwTarget[h] = logical.Level;
        }
    }
    return &ch;
}
