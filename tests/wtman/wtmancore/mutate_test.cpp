// Seeded, bounded mutations of the committed fixtures through the RIFF
// walker and the SF2 and WAVE readers. Each mutant is an exact-size memory
// image: it is walked, every plain chunk's data is streamed, and the
// readers that take it read their directory, list their objects and (SF2)
// load the whole bank. The sanitizers catch a read outside the image; the
// test checks that every load either succeeds or reports a code, and that
// nothing stays behind in the sample manager or the driver's memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core_layer.h"
#include "dlsreader.h"
#include "doubles.h"
#include "sf2reader.h"
#include "smplmgr.h"
#include "wavreader.h"

namespace {

std::vector<UCHAR> ReadFixture(const std::string& name)
{
    const char* root = std::getenv("TV_SOURCE_DIR");
    std::ifstream in(std::string(root != nullptr ? root : ".") + "/tests/data/wtman/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return std::vector<UCHAR>(text.begin(), text.end());
}

// One to four changes: a random byte, a 32-bit word set to a value that
// stresses size arithmetic, or a cut.
std::vector<UCHAR> Mutate(const std::vector<UCHAR>& from, std::mt19937& rng)
{
    static const ULONG words[] = {0,  1,          2,          3,          4,          7,     8,
                                  12, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF8, 65535, 65536};
    std::vector<UCHAR> m = from;
    const int changes = 1 + int(rng() % 4);
    for (int c = 0; c < changes && !m.empty(); ++c) {
        const ULONG at = ULONG(rng() % m.size());
        switch (rng() % 3) {
        case 0:
            m[at] = UCHAR(rng());
            break;
        case 1: {
            const ULONG v =
                rng() % 2 ? words[rng() % (sizeof(words) / sizeof(words[0]))] : ULONG(m.size() + rng() % 9 - 4);
            for (ULONG i = 0; i < 4 && at + i < m.size(); ++i) m[at + i] = UCHAR(v >> (8 * i));
            break;
        }
        default:
            m.resize(at);
            break;
        }
    }
    return m;
}

class MutationTest : public CoreLayerTest {
protected:
    void SetUp() override
    {
        CoreLayerTest::SetUp();
        baseline = wtlayer::HeldBlocks();
        ASSERT_EQ(WTSampleManager::Create(root, &samples), S_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(samples->Commit(), S_OK);
        EXPECT_TRUE(g_pLoadedSampleList->IsEmpty());
        EXPECT_TRUE(g_pActionSampleList->IsEmpty());
        EXPECT_EQ(samples->Release(), 0u);
        WTSampleManager::DestroyShared();
        EXPECT_EQ(wtlayer::HeldBlocks(), baseline);
        CoreLayerTest::TearDown();
    }
    void Exercise(std::vector<UCHAR>& image)
    {
        // The image alone on the heap, so a read past it is caught.
        auto* bytes = new UCHAR[image.size() ? image.size() : 1];
        if (!image.empty()) std::memcpy(bytes, image.data(), image.size());
        VMemSegment seg{ULONG_PTR(bytes), 0, ULONG(image.size())};
        VMemClass descriptor{&seg, 1, const_cast<char*>("mutant")};
        RIFFParser p;
        if (p.OpenRIFF(&OrvoVMemFileIO::Allocate, &descriptor) == 0) {
            for (int steps = 0; steps < 10000; ++steps) {
                UCHAR buf[64];
                if (p.StartDataStream() == 0)
                    while (p.ReadDataStream(buf, sizeof buf) != 0) {}
                if (p.TraverseInOrder() != 0) break;
            }
            // A reader that took the mutant lists its objects and loads the bank.
            auto exerciseReader = [&](QFWTReaderBase* r) {
                if (r == nullptr) return;
                if (!QFFailed(r->m_error)) {
                    QFObjectInfoList list;
                    for (ULONG type : {1u, 2u, 3u}) r->GetObjectInfo(&list, type);
                    r->SetLoadContext(&factory, &presets, samples);
                    ASMIDIINDEX where{0, 0};
                    ASSPOBJECTPROPERTIES props{};
                    props.objectType = ASSP_BANK;
                    props.sourceKind = ASSP_SOURCE_MEMORY;
                    props.source = &descriptor;
                    props.location = &where;
                    ULONG handle = 0;
                    const ULONG code = r->LoadObject(&space, &props, 2, &handle);
                    EXPECT_EQ(code == 0, !QFFailed(r->m_error));
                    loads += code == 0;
                    space.DetachAllPresets();
                }
                delete r;
            };
            exerciseReader(QFSF2Reader::Alloc(&p, root));
            p.Reset();
            exerciseReader(QFDLSReader::Alloc(&p));
            p.Reset();
            if (QFWTReaderBase* r = QFWAVReader::Alloc(&p)) {
                QFObjectInfoList list;
                if (!QFFailed(r->m_error)) r->GetObjectInfo(&list, 1);
                delete r;
            }
        }
        p.CloseRIFF();
        samples->Commit();
        delete[] bytes;
    }
    ULONG baseline = 0;
    WTSampleManager* samples = nullptr;
    TranslatorFactory factory;
    RecordingSpace space;
    ASPRESETOBJECTLIST presets;
    int loads = 0;
};

TEST_F(MutationTest, MutantsAreReadInsideTheirImageOrRefused)
{
    const char* fixtures[] = {"made.sf2",      "made.dls",   "inform.dls", "nested.riff",
                              "badchild.riff", "mono16.wav", "stereo8.wav"};
    ULONG seed = 20261214;
    for (const char* name : fixtures) {
        const std::vector<UCHAR> original = ReadFixture(name);
        ASSERT_FALSE(original.empty()) << name;
        std::mt19937 rng(seed++);
        for (int i = 0; i < 300; ++i) {
            std::vector<UCHAR> mutant = Mutate(original, rng);
            Exercise(mutant);
        }
    }
    EXPECT_GT(loads, 0) << "some mutants still load";
    EXPECT_EQ(factory.translator.freed.size(), factory.translator.zones.size());
}

}  // namespace
