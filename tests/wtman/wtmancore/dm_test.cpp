// DirectMusic download images built by hand from the public download
// record layouts: a wave, then instruments of level 1 (the 20 connection
// blocks of its articulation parameters) and level 2 (a chained
// articulation that comes back to itself), through the bank data parser on
// the real OS services and sample manager. The 8-bit build's DirectMusic
// reader is a stub that takes no image: there every image is refused as a
// form no reader knows, and nothing is attached or kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core_layer.h"
#include "dataparser.h"
#include "dm_images.h"
#include "doubles.h"
#include "smplmgr.h"

namespace {

// What the data parser answers for a well-formed image and for a damaged one.
const HRESULT kTaken = tvtest::PerText<HRESULT>(S_OK, WT_E_UNKNOWNFORMAT);
// In the 8-bit build this equals kTaken, so there the code alone cannot tell a good image from a
// damaged one; the tests also check the handle and what was attached.
const HRESULT kRefused = tvtest::PerText<HRESULT>(E_FAIL, WT_E_UNKNOWNFORMAT);

// Wires a data parser to a real sample manager, with test doubles for the zone translator and the
// preset space so that what they recorded can be inspected. TearDown also checks that a test gave
// back what it took.
class DMTest : public CoreLayerTest {
protected:
    void SetUp() override
    {
        CoreLayerTest::SetUp();
        ASSERT_EQ(WTSampleManager::Create(root, &samples), S_OK);
        samples->EndDeferredState();
        dp = new CasWTDataParser(root);
        ASSERT_EQ(dp->SetupParameters(&presets, samples, &factory, nullptr), S_OK);
        wrapper = DownloadWrapper();
    }
    void TearDown() override
    {
        // Presets go before the waves they play, and Commit comes after both, since the sample
        // lists are expected to be empty only then. The parser is released before the sample
        // manager it was given, whose own release must then reach zero.
        space.DetachAllPresets();
        for (ASSAMPLEOBJECT* s : waves) samples->DecrementSampleObject(s, 1);
        EXPECT_EQ(samples->Commit(), S_OK);
        EXPECT_TRUE(g_pLoadedSampleList->IsEmpty());
        EXPECT_TRUE(g_pActionSampleList->IsEmpty());
        EXPECT_EQ(dp->Release(), 0u);
        EXPECT_EQ(samples->Release(), 0u);
        WTSampleManager::DestroyShared();
        EXPECT_EQ(factory.translator.freed.size(), factory.translator.zones.size());
        CoreLayerTest::TearDown();
    }
    HRESULT Send(const std::vector<UCHAR>& buffer, ULONG type, ULONG* handle)
    {
        // The parser sees one stream made of two pieces: the 36-byte wrapper at offset 0 and the
        // image right behind it at offset 36. The segments point into the vectors, whose memory
        // must stay put during the call.
        VMemSegment segs[2] = {{ULONG_PTR(wrapper.data()), 0, ULONG(wrapper.size())},
                               {ULONG_PTR(buffer.data()), ULONG(wrapper.size()), ULONG(buffer.size())}};
        VMemClass image{segs, 2, const_cast<char*>("download")};
        ASMIDIINDEX where{0, 0};
        ASSPOBJECTPROPERTIES p{};
        p.objectType = type;
        p.sourceKind = ASSP_SOURCE_MEMORY;
        p.source = &image;
        p.location = &where;
        *handle = 0;
        return dp->DownloadPreset(&p, 0, &space, handle);
    }
    // Loads 100 bytes, or 50 frames of 16-bit mono, under an id that a Region can then name. The
    // handle is the sample object's address; a nonzero one is kept in waves so that TearDown drops
    // its reference. The 8-bit build gives 0.
    ULONG SendWave(ULONG id)
    {
        Download d(DMUS_DOWNLOADINFO_WAVE, id);
        d.Add(WaveRecord(1));
        d.Add(WaveData(100));
        ULONG handle = 0;
        EXPECT_EQ(Send(d.Bytes(), ASSP_SAMPLE, &handle), kTaken);
        if (handle != 0) waves.push_back(reinterpret_cast<ASSAMPLEOBJECT*>(ULONG_PTR(handle)));
        return handle;
    }
    std::vector<UCHAR> wrapper;
    WTSampleManager* samples = nullptr;
    CasWTDataParser* dp = nullptr;
    TranslatorFactory factory;
    RecordingSpace space;
    ASPRESETOBJECTLIST presets;
    std::vector<ASSAMPLEOBJECT*> waves;
};

TEST_F(DMTest, WaveThenLevel1InstrumentGivesTheTwentyBlocks)
{
    const ULONG handle = SendWave(77);
    if (tvtest::kNarrowText) {
        EXPECT_EQ(handle, 0u);
        EXPECT_TRUE(g_pActionSampleList->IsEmpty()) << "no sample was registered";
    } else {
        ASSERT_NE(handle, 0u);
        auto* wave = reinterpret_cast<ASSAMPLEOBJECT*>(ULONG_PTR(handle));
        EXPECT_EQ(Copy(wave->dataSize), 100u);
        EXPECT_STREQ(wave->properties.name, DMUSIC_SAMPLE_NAME);
        auto* data = static_cast<UCHAR*>(root->GetPageVirtAddr(wave->firstRun)) + wave->pageOffset;
        EXPECT_EQ(data[99], UCHAR(99 * 3)) << "the wave's data was copied into host pages";
    }

    Download d(DMUS_DOWNLOADINFO_INSTRUMENT, 1);
    // The patch holds the drum flag in its top bit, bank bytes 3 and 2, and program 9. The
    // expected bank joins the two bytes as 7-bit halves: 3 * 128 + 2 = 386.
    d.Add(Instrument(0x80000000UL | (3 << 16) | (2 << 8) | 9, 1, 2));
    // Articulation 0 means the region has none of its own, so the instrument's global one at entry
    // 2 applies.
    d.Add(Region(77, 0, 0, 0, 6));
    d.Add({3, 0, 0, 0, 0, 0, 0, 0});  // level 1 articulation: parameters at entry 3
    std::vector<UCHAR> params;
    for (ULONG k = 0; k < 20; ++k) Download::Put(params, 1000 + k);
    d.Add(params);
    const std::vector<UCHAR> bytes = d.Bytes();
    const std::vector<UCHAR> copy = bytes;
    ULONG bank = 0;
    ASSERT_EQ(Send(bytes, ASSP_PRESET, &bank), kTaken);
    EXPECT_EQ(bytes, copy) << "the caller's buffer is only read";
    if (tvtest::kNarrowText) {
        EXPECT_EQ(bank, 0u);
        EXPECT_TRUE(space.attached.empty());
        EXPECT_TRUE(factory.translator.zones.empty());
        return;
    }
    ASSERT_EQ(space.attached.size(), 1u);
    EXPECT_EQ(space.attached[0].second.bank, ASMIDI_PERCUSSION | (3 * 128 + 2));
    EXPECT_EQ(space.attached[0].second.program, 9u);
    EXPECT_EQ(space.attached[0].first->lockCount, 1u) << "zones available without a separate lock";
    const auto& zone = factory.translator.zones.back();
    ASSERT_EQ(zone.modulators.size(), 20u);
    // Blocks do not follow parameter order: the first one carries 1019, the twentieth value.
    // Sorting lets the check show that each parameter arrives exactly once.
    std::vector<LONG> amounts;
    for (auto& m : zone.modulators) amounts.push_back(m[1]);
    std::sort(amounts.begin(), amounts.end());
    for (ULONG k = 0; k < 20; ++k) EXPECT_EQ(amounts[k], LONG(1000 + k));
    // The first blocks in order: source 0 with destinations 4, 0x104, 0x105.
    EXPECT_EQ(zone.modulators[0][0], 4);
    EXPECT_EQ(zone.modulators[0][1], 1019) << "default pan";
    EXPECT_EQ(zone.sample.startLoop, 0u);
    // The end is expected at 10, not at start plus length, 0 + 6, so the region's loop length is
    // not passed through unchanged.
    EXPECT_EQ(zone.sample.endLoop, 10u) << "a 6-frame loop at 0 in a 50-frame wave";
    EXPECT_EQ(zone.sample.end, 50u);
    EXPECT_EQ(zone.sample.originalPitch, 62);

    // The same buffer loads again alike.
    ASSERT_EQ(Send(bytes, ASSP_PRESET, &bank), S_OK);
    EXPECT_EQ(space.attached.size(), 2u);
    EXPECT_EQ(factory.translator.zones.back().modulators.size(), 20u);
}

TEST_F(DMTest, Level2ChainsEndAtARepeatAndBadImagesAreRefused)
{
    SendWave(5);
    Download d(DMUS_DOWNLOADINFO_INSTRUMENT2, 2);
    d.Add(Instrument(1, 1, 2));
    d.Add(Region(5, 1, 0, 10, 20));  // its next region is itself
    std::vector<UCHAR> art;
    for (ULONG x : {3UL, 0UL, 2UL}) Download::Put(art, x);  // comes back to itself
    d.Add(art);
    std::vector<UCHAR> conns;
    // The list has an 8-byte header with a count of 2, then two 12-byte connections with
    // destinations 0x206 and 0x207 and amounts 500 and 501. Following the self-referring
    // articulation a second time would give the zone four modulators instead of two.
    for (ULONG x : {8UL, 2UL}) Download::Put(conns, x);
    for (int c = 0; c < 2; ++c) {
        for (USHORT x : {USHORT(0), USHORT(0), USHORT(0x206 + c), USHORT(1)}) Download::Put16(conns, x);
        Download::Put(conns, 500 + c);
    }
    d.Add(conns);
    ULONG bank = 0;
    ASSERT_EQ(Send(d.Bytes(), ASSP_PRESET, &bank), kTaken);
    const size_t attached = tvtest::kNarrowText ? 0 : 1;
    ASSERT_EQ(factory.translator.zones.size(), attached) << "one region despite the loop";
    if (attached != 0) {
        EXPECT_EQ(factory.translator.zones[0].modulators.size(), 2u);
    }

    struct Case {
        const char* what;
        std::vector<UCHAR> bytes;
    };
    Download missing(DMUS_DOWNLOADINFO_INSTRUMENT, 3);
    missing.Add(Instrument(1, 1, 0));
    missing.Add(Region(99, 0, 0, 0, 0));
    Download offsets(DMUS_DOWNLOADINFO_INSTRUMENT, 4);
    offsets.Add(Instrument(1, 1, 0));
    offsets.Add(Region(5, 0, 0, 0, 0));
    Download counts(DMUS_DOWNLOADINFO_INSTRUMENT, 5);
    counts.Add(Instrument(1, 1, 0));
    counts.Add(Region(5, 0, 0, 0, 0));
    std::vector<UCHAR> tooMany = counts.Bytes();
    // Byte 8 is the low byte of the entry count, which goes from 2 to 255. An offset table for 255
    // entries would end at 16 + 4 * 255 = 1036, in an image of 120 bytes.
    tooMany[8] = 0xFF;  // more entries than the buffer holds
    Download conn(DMUS_DOWNLOADINFO_INSTRUMENT2, 6);
    conn.Add(Instrument(1, 0, 1));
    std::vector<UCHAR> art2;
    for (ULONG x : {2UL, 0UL, 0UL}) Download::Put(art2, x);
    conn.Add(art2);
    std::vector<UCHAR> bigList;
    // The list claims 1000 connections of 12 bytes, but the image ends right after this header.
    for (ULONG x : {8UL, 1000UL}) Download::Put(bigList, x);
    conn.Add(bigList);
    Case cases[] = {
        {"a wave not downloaded", missing.Bytes()},
        {"an offset past the buffer", offsets.Bytes(1)},
        {"an entry count past the buffer", tooMany},
        {"connections past the buffer", conn.Bytes()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(c.bytes, ASSP_PRESET, &bank), kRefused) << c.what;
        // Send clears the handle before the call, so a value from an earlier load cannot be
        // mistaken for this one's.
        EXPECT_EQ(bank, 0u) << c.what;
    }
    // The count is the same as after the first load: none of the refused images attached a preset.
    EXPECT_EQ(space.attached.size(), attached);
    Download stereo(DMUS_DOWNLOADINFO_WAVE, 8);
    stereo.Add(WaveRecord(1, 1, 2));
    stereo.Add(WaveData(8));
    EXPECT_EQ(Send(stereo.Bytes(), ASSP_SAMPLE, &bank), kRefused) << "two channels";
    EXPECT_EQ(bank, 0u);
}

// Seeded mutations of a level 2 instrument buffer: each one, copied to an
// exact-size block, loads or is refused without reading outside it.
TEST_F(DMTest, MutatedBuffersStayInside)
{
    SendWave(5);
    Download d(DMUS_DOWNLOADINFO_INSTRUMENT2, 2);
    d.Add(Instrument(1, 1, 2));
    d.Add(Region(5, 0, 2, 1, 3));
    std::vector<UCHAR> art;
    for (ULONG x : {3UL, 0UL, 0UL}) Download::Put(art, x);
    d.Add(art);
    std::vector<UCHAR> conns;
    for (ULONG x : {8UL, 1UL}) Download::Put(conns, x);
    for (USHORT x : {USHORT(0), USHORT(0), USHORT(0x206), USHORT(1)}) Download::Put16(conns, x);
    Download::Put(conns, 9);
    d.Add(conns);
    const std::vector<UCHAR> original = d.Bytes();
    // The fixed seed and the exactly defined sequence of mt19937 give the same mutations on each
    // run, so a failing round can be repeated.
    std::mt19937 rng(1214);
    int loaded = 0;
    for (int i = 0; i < 400; ++i) {
        std::vector<UCHAR> m = original;
        for (int c = 0; c < 3; ++c) {
            const size_t at = rng() % m.size();
            // About half the replacements are small values from 0 to 7, which can pass as entry
            // indices or counts and so reach deeper into the parser; the rest are any byte.
            m[at] = rng() % 2 ? UCHAR(rng()) : UCHAR(rng() % 8);
        }
        ULONG bank = 0;
        // Either answer is accepted for a mutated image; only loads that also gave a handle are
        // counted.
        loaded += Send(m, ASSP_PRESET, &bank) == S_OK && bank != 0;
        space.DetachAllPresets();
    }
    if (tvtest::kNarrowText) {
        EXPECT_EQ(loaded, 0);
    } else {
        // At least one mutated image must load, or the rounds would have exercised nothing but
        // refusals.
        EXPECT_GT(loaded, 0);
    }
}

}  // namespace
