// Feature settings databases through the feature manager: the input is the
// database file the system registry names for the card's full id; the
// manager made for the card prepares on it, reads features at the profile
// key and at a component, and enumerates renderers and components.
#include <cstdlib>

#include "emulatedcard.h"
#include "featuremgr.h"
#include "fuzzharness.h"
#include "fuzzlayer.h"

namespace {

// A macro rather than a constant, so that the id joins the registry text below at compile time as
// the name of the value holding content.db.
#define FULL "PCI&VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01"

const char kRegistry[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\DATABASE\\PRODUCT\\FEATURE]\n"
    "\"" FULL "\"=\"content.db\"\n";

// These fields must spell the same card as FULL, or the registry value would not be for this card:
// SUBSYS_00217A1E is SubSystemID 0x0021 in the high half and SubVendorID 0x7A1E in the low half.
PCI_COMMON_CONFIG CardConfig()
{
    PCI_COMMON_CONFIG config{};
    config.VendorID = 0x7A1E;
    config.DeviceID = 0x0B72;
    config.u.type0.SubSystemID = 0x0021;
    config.u.type0.SubVendorID = 0x7A1E;
    config.RevisionID = 0x01;
    return config;
}

// Made at the first call and kept for all later inputs. The layer is booted before the card is
// made and its properties are written; a failure there aborts, since it does not come from the
// input.
tvtest::EmulatedCard& Card()
{
    static tvtest::EmulatedCard* card = nullptr;
    if (card == nullptr) {
        FuzzBootLayer(kRegistry);
        card = new tvtest::EmulatedCard(CardConfig(), 0, 10, 0);
        if (card->WriteProperties() != STATUS_SUCCESS) std::abort();
    }
    return *card;
}

// Features the seed holds, and one it does not.
const GUID kFeatures[] = {
    {0xF0000000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x08}},
    {0xF0000000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0A}},
    {0xF0000000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0B}},
    {0xF0000000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0F}},
};

// Every feature gets its own 16-byte buffer, described to the manager by size and pointer in the
// record. Results are ignored: the reads only have to survive whatever the file holds.
void ReadFeatures(SettingRetMgr* m, void* key)
{
    for (const GUID& feature : kFeatures) {
        BYTE data[16];
        Property_Value_Format record{sizeof(data), 0, data, 0};
        m->GetFeature(key, feature, &record);
    }
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    tvtest::EmulatedCard& card = Card();
    const FuzzLayer& layer = FuzzBootLayer(kRegistry);
    // The leaf name must stay the one kRegistry gives, and the file must be in place before the
    // manager is made and prepared. Each input replaces the last.
    FuzzInstall(layer, "WINNT/system32/content.db", data, size);
    SettingRetMgr* m = nullptr;
    if (NewSettingRetMgr(&m, layer.root, &card.fdo, 0) != S_OK || m == nullptr) return;
    m->GetInitCount();
    if (m->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL) == S_OK) {
        void* profile = nullptr;
        if (m->Open(nullptr, nullptr, &profile) == S_OK) {
            ReadFeatures(m, profile);
            // The result is not looked at, so indexes past the end of a short list are asked for
            // too.
            for (ULONG index = 0; index < 8; ++index) {
                WCHAR name[TVFMGR_KEY_NAME_CHARS];
                WCHAR config[TVFMGR_CONFIG_NAME_CHARS];
                GUID id;
                ULONG flags;
                m->EnumRenderer(profile, index, name, &id, config, &flags);
            }
            void* stereo = nullptr;
            if (m->Open(profile, u"Stereo", &stereo) == S_OK) {
                for (ULONG index = 0; index < 8; ++index) {
                    WCHAR name[TVFMGR_KEY_NAME_CHARS];
                    GUID component, cls, list[4];
                    ULONG count, reserved;
                    m->EnumComponent(stereo, index, name, &component, &cls, list, &count, &reserved);
                }
                void* wave = nullptr;
                if (m->Open(stereo, u"Wave", &wave) == S_OK) {
                    ReadFeatures(m, wave);
                    m->Close(wave);
                }
                m->Close(stereo);
            }
            m->Close(profile);
        }
        // Undone inside out: component keys close before the profile, the profile before this
        // call, and the manager is released last, even when Prepare failed.
        m->Unprepare();
    }
    m->Release();
}
