// A/52 decoder: the gain of each channel from the dynamic-range and
// compression words, the owner's scales and the dialogue normalization.
#include "ac3stages.h"

#include "ac3tables.h"

#include <cmath>

namespace a52 {

namespace {

const double kOverloadCut = 1.833251953125;  // about 11 dB in gain-word units

// A gain word in log form: exponent field plus mantissa field over its range.
double GainWord(const Bsi& s, const Audblk& ab, const GainConfig& cfg, bool over, int prog)
{
    int raw = ab.dynrng[prog];
    double dyn = double(SHORT(raw << 8) >> 13) + double(raw & 31) / 32.0;
    double boost = cfg.boostScale, cut = cfg.cutScale;
    switch (cfg.compMode) {
    case 3:
        if (!s.compre[prog]) return dyn - (over ? kOverloadCut : 0.0);
        if (s.compr[prog] == 0) return dyn + kOverloadCut;
        return double(SHORT(s.compr[prog] << 8) >> 12) + double(s.compr[prog] & 15) / 16.0 + kOverloadCut;
    case 2:
        if (dyn > 0) return dyn * boost;
        return over ? dyn : dyn * cut;
    default:
        return dyn * (dyn > 0 ? boost : cut) - (over ? kOverloadCut : 0.0);
    }
}

// Gain = mant * 2^exp, mant in +-[0.5, 1).
void CalcGain(const GainConfig& cfg, double word, int dialnorm, double* mant, int* exp)
{
    double x = std::floor(word);
    int e = int(x) + 1;
    double m = (1.0 + (word - x)) * 0.5;
    if (cfg.compMode != 0) {
        e += tab::dialexp[dialnorm & 31];
        m *= -tab::dialmant[dialnorm & 31];
    }
    m *= cfg.gainScale;
    for (int i = 0; i < 32 && m != 0.0 && std::fabs(m) < 0.5; i++) {
        m *= 2.0;
        e--;
    }
    for (int i = 0; i < 32 && std::fabs(m) >= 1.0; i++) {
        m *= 0.5;
        e++;
    }
    *mant = m;
    *exp = e;
}

}  // namespace

void ComputeGains(const Bsi& s, const Audblk& ab, const GainConfig& cfg, bool mayOverload, Gains& g)
{
    // One gain per programme: the second (1+1 stream) has its own words.
    const bool dual = s.acmod == 0;
    double mant[2];
    int exp[2];
    CalcGain(cfg, GainWord(s, ab, cfg, mayOverload, 0), s.dialnorm[0], &mant[0], &exp[0]);
    if (dual) CalcGain(cfg, GainWord(s, ab, cfg, mayOverload, 1), s.dialnorm[1], &mant[1], &exp[1]);
    for (int ch = 0; ch < s.nfchans; ch++) {
        const int prog = (dual && ch == 1) ? 1 : 0;
        g.mant[ch] = mant[prog];
        g.exp[ch] = exp[prog];
    }
    g.mant[5] = mant[0];
    g.exp[5] = exp[0];
}

}  // namespace a52
