// Bank sources through the RIFF walker and the bank data parser: the input
// is a memory image, walked chunk by chunk with every plain chunk's data
// streamed, then described, listed and loaded whole and as one preset by
// whichever reader (SF2, DLS, WAVE, download image) takes it. An input
// that starts with the 36-byte "TVDM" wrapper is served as two segments,
// the wrapper and the download buffer, as a download arrives; wave 77 stays
// loaded for the instruments of such inputs to play.
#include <cstdlib>
#include <cstring>

#include <vector>

#include "dataparser.h"
#include "dmreader.h"
#include "doubles.h"
#include "fuzzharness.h"
#include "fuzzlayer.h"
#include "smplmgr.h"

namespace {

struct Bank {
    WTSampleManager* samples = nullptr;
    TranslatorFactory factory;
    RecordingSpace space;
    ASPRESETOBJECTLIST presets;
};

const size_t kWrapper = 36;

bool IsDownload(const unsigned char* data, size_t size)
{
    return size > kWrapper && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "TVDM", 4) == 0;
}

// A download of one 16-bit mono wave of 32 frames.
std::vector<UCHAR> WaveDownload(ULONG id)
{
    std::vector<UCHAR> out;
    auto put = [&out](ULONG x, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(UCHAR(x >> (8 * i)));
    };
    const GUID& g = GUID_TvDownloadImage;
    for (ULONG x : {0x46464952UL, 28UL, 0x4D445654UL, 0x64696C64UL, 16UL, ULONG(g.Data1)}) put(x, 4);
    put(g.Data2, 2);
    put(g.Data3, 2);
    out.insert(out.end(), g.Data4, g.Data4 + 8);
    for (ULONG x : {DMUS_DOWNLOADINFO_WAVE, id, 2UL, 122UL, 24UL, 54UL, 0UL, 0UL, 1UL}) put(x, 4);
    put(1, 2);
    put(1, 2);
    put(22050, 4);
    put(44100, 4);
    put(2, 2);
    put(16, 2);
    put(0, 2);
    put(64, 4);
    for (int i = 0; i < 64; ++i) out.push_back(UCHAR(i * 5));
    return out;
}

Bank& Shared()
{
    static Bank* bank = nullptr;
    if (bank == nullptr) {
        const FuzzLayer& layer = FuzzBootLayer("");
        bank = new Bank;
        if (WTSampleManager::Create(layer.root, &bank->samples) != S_OK) std::abort();
        bank->samples->EndDeferredState();
        auto* dp = new CasWTDataParser(layer.root);
        if (dp->SetupParameters(&bank->presets, bank->samples, &bank->factory, nullptr) != S_OK) std::abort();
        static std::vector<UCHAR> wave = WaveDownload(77);
        static VMemSegment segs[2] = {
            {ULONG_PTR(wave.data()), 0, ULONG(kWrapper)},
            {ULONG_PTR(wave.data() + kWrapper), ULONG(kWrapper), ULONG(wave.size() - kWrapper)}};
        VMemClass image{segs, 2, const_cast<char*>("wave")};
        ASMIDIINDEX where{0, 0};
        ASSPOBJECTPROPERTIES p{};
        p.objectType = ASSP_SAMPLE;
        p.sourceKind = ASSP_SOURCE_MEMORY;
        p.source = &image;
        p.location = &where;
        ULONG handle = 0;
        if (dp->DownloadPreset(&p, 0, &bank->space, &handle) != S_OK || handle == 0) std::abort();
        dp->Release();
    }
    return *bank;
}

void Walk(VMemClass* image)
{
    RIFFParser p;
    if (p.OpenRIFF(&OrvoVMemFileIO::Allocate, image) == 0) {
        for (int steps = 0; steps < 10000; ++steps) {
            UCHAR buf[64];
            if (p.StartDataStream() == 0)
                while (p.ReadDataStream(buf, sizeof buf) != 0) {}
            if (p.TraverseInOrder() != 0) break;
        }
    }
    p.CloseRIFF();
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    Bank& b = Shared();
    // Each segment alone on the heap, so a read past it is caught.
    const size_t first = IsDownload(data, size) ? kWrapper : size;
    auto* head = new UCHAR[first ? first : 1];
    auto* tail = new UCHAR[size - first + 1];
    if (first != 0) std::memcpy(head, data, first);
    if (size != first) std::memcpy(tail, data + first, size - first);
    VMemSegment segs[2] = {{ULONG_PTR(head), 0, ULONG(first)}, {ULONG_PTR(tail), ULONG(first), ULONG(size - first)}};
    VMemClass image{segs, first == size ? 1UL : 2UL, const_cast<char*>("fuzz")};
    const bool wave = first != size && size >= first + 4 && data[first] == DMUS_DOWNLOADINFO_WAVE &&
                      data[first + 1] == 0 && data[first + 2] == 0 && data[first + 3] == 0;
    Walk(&image);

    auto* dp = new CasWTDataParser(FuzzBootLayer("").root);
    if (dp->SetupParameters(&b.presets, b.samples, &b.factory, nullptr) != S_OK) std::abort();
    char name[64] = {};
    ASMIDIINDEX where{0, 0};
    ASSPOBJECTPROPERTIES p{};
    p.objectType = ASSP_PRESET;
    p.sourceKind = ASSP_SOURCE_MEMORY;
    p.source = &image;
    p.name = name;
    p.location = &where;
    dp->GetObjectProperties(&p, sizeof name);
    QFObjectInfoList* list = nullptr;
    if (dp->GetObjectList(&p, &list) == S_OK) {
        for (int n = 0; n < 64 && dp->GetObjectItem(list, &p, sizeof name) == S_OK; ++n) {}
        dp->ClearObjectList(list);
    }
    // A preset, then the whole bank; a download's wave is given back.
    for (ULONG type : {ULONG(ASSP_PRESET), ULONG(ASSP_BANK)}) {
        ULONG handle = 0;
        where = {0, 0};
        p.objectType = type;
        const HRESULT hr = type == ASSP_BANK ? dp->ParseAndDownloadObject(&p, &b.space, &handle)
                                             : dp->DownloadPreset(&p, 0, &b.space, &handle);
        if (wave && hr == S_OK && handle != 0)
            b.samples->DecrementSampleObject(reinterpret_cast<ASSAMPLEOBJECT*>(ULONG_PTR(handle)), 1);
        b.space.DetachAllPresets();
    }
    dp->Release();
    b.samples->Commit();
    // The doubles' records would otherwise grow over a run.
    b.factory.translator.zones.clear();
    b.factory.translator.models.clear();
    b.factory.translator.freed.clear();
    b.space.committed.clear();
    delete[] head;
    delete[] tail;
}
