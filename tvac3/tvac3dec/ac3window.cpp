// A/52 decoder: windowing and overlap-add of each output channel, clipped,
// into its interleaved slot.
#include "ac3stages.h"

#include "ac3tables.h"

#include <cstring>

namespace a52 {

void WindowOutputs(const MixConfig& cfg, OutputChannels& out, double* const slot[6], int stride)
{
    const double kTop = 0.99999999999;
    int list[6];
    const int nout = OutputChannelList(cfg, list);
    const double* w = tab::window;
    for (int i = 0; i < nout; i++) {
        int o = list[i];
        const double* t = out.time[o];
        double* ov = out.overlap[o];
        double* dst = slot[o];
        for (int n = 0; n < 256; n++) {
            double cur = n < 128 ? t[n] : -t[255 - n];
            double prev = n < 128 ? ov[n] : ov[255 - n];
            double y = 2.0 * (cur * w[n] + prev * w[255 - n]);
            if (y < -1.0) y = -1.0;
            if (y > kTop) y = kTop;
            dst[n * stride] = y;
        }
        std::memcpy(ov, t + 128, 128 * sizeof(double));
    }
}

}  // namespace a52
