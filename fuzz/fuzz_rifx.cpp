// The RIFX facet's readers: a big-endian container whose declared size fits
// the input (as its callers check before they walk it), searched for the
// lists and chunks whose codes the input itself names, and each chunk read
// as words and class ids until it ends.
#include <vector>

#include "fake_ossrv.h"
#include "fuzzharness.h"
#include "rifx.h"

namespace {

ULONG Be(const unsigned char* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

void ReadAll(Rifx* rifx, BYTE* data, ULONG size)
{
    BYTE* at = data;
    ULONG left = size;
    for (int i = 0; i < 64; ++i) {
        ULONG word;
        GUID id;
        if ((i & 1) ? FAILED(rifx->rifxReadCLSID(at, &at, &left, &id))
                    : FAILED(rifx->rifxReadDWORD(at, &at, &left, &word)))
            break;
    }
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    if (size < 12 || size > (1u << 20) || Be(data + 4) > size - 8) return;
    std::vector<BYTE> buffer(data, data + size);
    static tvfake::FakeOsSrv os;
    Rifx* rifx = new Rifx(&os);
    std::vector<ULONG> codes;
    for (size_t at = 8; at + 4 <= size && codes.size() < 16; at += 4) codes.push_back(Be(data + at));
    BYTE* base = buffer.data();
    for (ULONG code : codes) {
        for (ULONG index = 0; index < 4; ++index) {
            BYTE* chunk = nullptr;
            ULONG chunkSize = 0;
            if (SUCCEEDED(rifx->rifxFindChunk(base, code, index, &chunk, &chunkSize))) ReadAll(rifx, chunk, chunkSize);
            BYTE* list = nullptr;
            if (SUCCEEDED(rifx->rifxFindList(base, code, index, &list))) {
                for (ULONG inner : codes) {
                    if (SUCCEEDED(rifx->rifxFindChunk(list, inner, 0, &chunk, &chunkSize)))
                        ReadAll(rifx, chunk, chunkSize);
                    BYTE* sub = nullptr;
                    rifx->rifxFindList(list, inner, 0, &sub);
                }
            }
        }
    }
    rifx->NondelegatingRelease();
}
