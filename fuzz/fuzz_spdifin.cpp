// The S/PDIF input's decoder (`driver/drivercore/spdifdecoder.cpp`) fed from
// outside, on the doubles of its test (spdifrig.h): the input is a run of
// steps, each one byte and what it captures. A byte with bit 7 set is a
// status change of the digital input (bit 0: decodable, bit 1: a data
// stream) and its check; otherwise 1 to 8 captured buffers (bits 0-2) are
// filled with the next bytes of the input and handed back, and with bit 6
// the software decoder's stream plays what it holds. The fixture's checks
// at the end (every descriptor, run, lock and reference given back) must
// hold.
#include <cstdlib>

#include "fuzzharness.h"
#include "spdifrig.h"

namespace {

class FuzzRig : public SpdifDecoderTest {
public:
    void TestBody() override {}

    void Run(const unsigned char* input, size_t size)
    {
        SetUp();
        if (Make(1) == S_OK) Steps(input, size);
        TearDown();
        if (HasFailure()) std::abort();
    }

private:
    void Steps(const unsigned char* input, size_t size)
    {
        for (size_t at = 0; at < size && !HasFailure();) {
            const BYTE step = input[at++];
            if (step & 0x80) {
                digital_.inputState = (step & 1) ? kDecodable : 0;
                digital_.channelStatus = (step & 2) ? kData : 0;
                StatusEvent();
                continue;
            }
            FakeCaptureStream* capture = Capture();
            const size_t n = 1 + (step & 7);
            // A capture stream hands back only buffers it holds.
            if (capture != nullptr && capture->queued.size() >= n) {
                capture->Capture(n, [&](size_t, BYTE* bytes, ULONG length) {
                    for (ULONG i = 0; i < length; ++i) bytes[i] = at < size ? input[at++] : 0;
                });
                os_.RunDpcs();
            }
            if ((step & 0x40) && Ac3Stream() != nullptr && !Ac3Stream()->pending.empty())
                Ac3Stream()->Complete(Ac3Stream()->pending.size());
            os_.RunDpcs();
        }
    }
};

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    FuzzRig rig;
    rig.Run(data, size);
}
