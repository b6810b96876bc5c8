// Loads whose memory is refused at each of their allocations in turn: the
// core's own (new (std::nothrow), refuse_new.h) and the pool (the page runs
// of the bank tables and of the samples, with their locks). Every such load
// either fails whole with E_OUTOFMEMORY, the space holding nothing of it,
// or succeeds whole, holding what a load with all its memory holds. A load
// that turned a refusal into another code ("not a bank", "bank does not
// load") or into a smaller bank (a chunk taken for absent, a preset or a
// stereo pair left out, presets left uncommitted) would be dropped for good
// by a restore of the settings, which keeps only banks memory stopped.
#include <set>
#include <sstream>

#include "core_fixture.h"
#include "expool.h"
#include "refuse_new.h"

namespace {

class LoadMemoryTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        for (const char* f : {"made.sf2", "sine.sf2", "made.dls", "mono16.wav"}) CopyFixture(f, f);
        device = Register();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
        // Samples are placed in pages at their commit, as once a synth is bound.
        g_pWTSmplMgr->EndDeferredState();
    }
    // What the space holds: each slot, newest first, with its presets in
    // order, each with its regions, their samples and their zone records.
    std::string Described()
    {
        std::ostringstream out;
        const RecordingTranslator& t = factory.translator;
        for (WTBankSlot* s = Node(space)->slots; s != nullptr; s = s->next) {
            out << "slot " << s->index << "\n";
            for (WTPresetGroup* g = s->groups; g != nullptr; g = g->next)
                for (WTAttachNode* a = g->records; a != nullptr; a = a->next) {
                    ASPRESETOBJECT* p = a->record->preset;
                    out << " preset " << a->record->bank << ":" << a->record->program << " "
                        << (p->properties.name != nullptr ? p->properties.name : "") << " from "
                        << (p->bankName != nullptr ? p->bankName : "") << " committed " << a->record->committed << "\n";
                    // Regions in a fixed order: a stereo pair's order word counts
                    // the instrument zones of every load the process made.
                    std::set<std::string> regions;
                    for (p->searchList.First();
                         auto* e = static_cast<ASPRESETREGIONSEARCH*>(p->searchList.GetCurItem()); p->searchList.Next())
                        for (e->regions.First(); auto* r = static_cast<ASPRESETREGIONLOC*>(e->regions.GetCurItem());
                             e->regions.Next()) {
                            std::ostringstream line;
                            line << "  region " << int(r->keyLow) << "-" << int(r->keyHigh) << " " << int(r->velLow)
                                 << "-" << int(r->velHigh) << " velocities " << int(e->rangeLow) << "-"
                                 << int(e->rangeHigh) << (r->order != 0 ? " paired" : "");
                            if (ASSAMPLEOBJECT* smp = r->sample)
                                line << " sample " << smp->dataSize << " placed " << smp->committedSize;
                            for (const auto& z : t.zones)
                                if (z.handle == r->zone.zoneParams) {
                                    line << " stereo " << z.stereo << " generators";
                                    for (const auto& g2 : z.generators) line << " " << g2[0] << "=" << g2[1];
                                    line << " modulators";
                                    for (const auto& m : z.modulators) line << " " << m[0] << "=" << m[1];
                                }
                            regions.insert(line.str());
                        }
                    for (const std::string& line : regions) out << line << "\n";
                }
        }
        return out.str();
    }
    HRESULT Load(const char16_t* path, ULONG* object) { return LoadBank(device, space, path, 0x0100, object); }

    WTPresetSampleMgmt* device = nullptr;
    ULONG space = 0;
};

struct Refusal {
    const char* what;
    void (*arm)(ULONG n);  // refuses the nth allocation (from 1)
    bool (*disarm)();      // ends the refusal: whether it was made
};

const Refusal kRefusals[] = {
    {"the core's memory", [](ULONG n) { g_refuseNew = long(n); }, [] { return g_refuseNew.exchange(0) == 0; }},
    {"the pool", [](ULONG n) { TvPoolFailAllocationAfter(0, n - 1); },
     [] {
         const bool refused = TvPoolPendingFailures() == 0;
         TvPoolFailNextAllocations(0);
         return refused;
     }},
};

TEST_F(LoadMemoryTest, EveryRefusalFailsALoadWholeWithOutOfMemoryOrNotAtAll)
{
    const char16_t* const banks[] = {u"\\SystemRoot\\system32\\made.sf2", u"\\SystemRoot\\system32\\sine.sf2",
                                     u"\\SystemRoot\\system32\\made.dls", u"\\SystemRoot\\system32\\mono16.wav"};
    for (const char16_t* bank : banks) {
        const std::string name(bank + 21, bank + std::char_traits<char16_t>::length(bank));
        const std::string empty = Described();
        const ULONG blocks = TvPoolTotalBlocks();
        ULONG object = 0;
        ASSERT_EQ(Load(bank, &object), S_OK) << name;
        const std::string whole = Described();
        ASSERT_NE(whole, empty) << name;
        ASSERT_EQ(device->UnloadObject(space, object), S_OK) << name;
        for (const Refusal& refusal : kRefusals) {
            ULONG failed = 0;
            for (ULONG n = 1;; ++n) {
                ASSERT_LT(n, 100000U);
                object = 0;
                refusal.arm(n);
                const HRESULT hr = Load(bank, &object);
                const bool refused = refusal.disarm();
                const std::string held = Described();
                if (hr >= 0) {
                    EXPECT_EQ(held, whole) << name << ", " << refusal.what << " refused at " << n;
                    EXPECT_EQ(device->UnloadObject(space, object), S_OK);
                } else {
                    ++failed;
                    EXPECT_EQ(hr, E_OUTOFMEMORY) << name << ", " << refusal.what << " refused at " << n;
                    EXPECT_EQ(object, 0U);
                    EXPECT_EQ(held, empty) << name << ", " << refusal.what << " refused at " << n;
                }
                EXPECT_EQ(TvPoolTotalBlocks(), blocks) << name << ", " << refusal.what << " refused at " << n;
                if (!refused) break;
            }
            EXPECT_GT(failed, 0U) << name << ", " << refusal.what;
        }
    }
}

}  // namespace
