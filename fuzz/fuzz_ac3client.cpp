// The software AC-3 device's clients fed from outside: raw syncframes
// through the AC-3 API's DataFrames, IEC 61937 bursts in a stream's buffers
// (the burst sync across buffer edges), and bursts told a piece at a time
// round a cyclic buffer; then the output played to the end. The client test's
// rig (real OS services, fake wave-out device) runs each input from its
// boot, and its checks at the end (every block, reference and descriptor
// given back) must hold.
//
// The input: byte 0 the mode (0 raw, 1 stream buffers, 2 cyclic buffer, as
// the value modulo 3), byte 1 the buffer or piece size (0: all at once; 1
// to 8 that many bytes, so that a burst preamble spans several buffers;
// above, units of 61 bytes from 61), then the data.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clientrig.h"
#include "fuzzharness.h"

namespace {

class FuzzRig : public ac3rig::Rig {
public:
    void TestBody() override {}

    void Run(const unsigned char* input, size_t size)
    {
        if (size < 2) return;
        const unsigned mode = input[0] % 3;
        const ULONG piece = input[1] <= 8 ? input[1] : (input[1] - 8) * 61UL;
        const std::vector<BYTE> data(input + 2, input + size);
        SetUp();
        if (!HasFailure() && !data.empty()) Feed(mode, piece, data);
        TearDown();
        if (HasFailure()) std::abort();
    }

private:
    void Feed(unsigned mode, ULONG piece, const std::vector<BYTE>& data)
    {
        const ULONG total = ULONG(data.size());
        auto next = [&](ULONG at) { return piece == 0 || piece > total - at ? total - at : piece; };
        if (mode == 0) {
            CasSoftAC3Client* client = NewApiClient();
            std::vector<BYTE> copy = data;
            client->Start();  // the output plays what is queued, making room for more
            for (ULONG at = 0; at < total;) {
                ULONG taken = 0;
                const ULONG n = next(at);
                if (client->DataFrames(copy.data() + at, n, &taken) != S_OK || taken > n) std::abort();
                if (taken == 0 && PlayAll(1) == 0) break;  // full, and nothing plays to make room
                at += taken;
            }
            PlayAll(4000);
            client->Release();
        } else if (mode == 1) {
            CasSoftAC3Client* client = NewStreamClient();
            void* run = NewRun(data);
            for (ULONG at = 0; at < total;) {
                const ULONG n = next(at);
                if (client->AddBuffer(Describe(client, run, at, n)) != S_OK) std::abort();
                at += n;
            }
            client->Play();
            PlayAll(4000);
            client->Release();
        } else {
            std::vector<BYTE> cyclic(3 * 6144);
            CasSoftAC3Client* client = NewBufferClient(&cyclic);
            client->Play();
            for (ULONG at = 0; at < total;) {
                const ULONG offset = at % cyclic.size();
                ULONG n = next(at);
                if (n > cyclic.size() - offset) n = ULONG(cyclic.size()) - offset;
                std::memcpy(&cyclic[offset], &data[at], n);
                client->UpdateBuffer(offset, n);
                at += n;
                PlayAll(1);
            }
            PlayAll(4000);
            client->Release();
        }
    }
};

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    FuzzRig rig;
    rig.Run(data, size);
}
