/*
 * Tests the string service that takes its texts from a database file named in the registry and
 * falls back to texts kept in the registry itself. Each test fills a fake OS with card data and
 * registry values, then creates the service on it. SetCurrentDevice picks the database location
 * and PrepareString opens it, so registry values must be set before the first and lookups that
 * need the database come after the second. The fake OS also counts open keys, mutexes and heap
 * blocks, which lets the tests check that releasing the service gives them back.
 */
#include "dbstring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "strings_fixture.h"

namespace {

TV_DEFINE_GUID(kCard, 0x5E1A0001, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);
TV_DEFINE_GUID(kDecibel, 0x5E1A0002, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);
TV_DEFINE_GUID(kMixer, 0x5E1A0003, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);
TV_DEFINE_GUID(kBadUnit, 0x5E1A0004, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);
TV_DEFINE_GUID(kRegistryOnly, 0x5E1A0005, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);

// The three spellings of the fixture's card, from most to least specific: each later form drops
// the last field of the one before.
const char kForm0[] = "PCI&VEN_7A51&DEV_0102&SUBSYS_00417A51&REV_03";
const char kForm1[] = "PCI&VEN_7A51&DEV_0102&SUBSYS_00417A51";
const char kForm2[] = "PCI&VEN_7A51&DEV_0102";
const char kProduct[] = "DATABASE\\PRODUCT\\LANG";
const char kCustom[] = "DATABASE\\CUSTOM\\LANG";

// Turns a null result into the text "(null)", so a failed lookup shows up as a mismatch instead of
// a read through null.
std::u16string W(const WCHAR* s) { return s == nullptr ? u"(null)" : std::u16string(s); }
std::string Tv(const TVCHAR* s) { return tvfake::HostPath(s); }

// Holds the fake OS that the service under test points to, so the service must be released before
// the fixture goes.
class DbStringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        os.dataDir = (std::filesystem::current_path() / STRINGS_DIR).string();
        // The database is built by another test, which has to run first. A failure here is fatal
        // and keeps the test body from running.
        ASSERT_TRUE(std::filesystem::exists(os.dataDir + "/product.db")) << "made by the strings_db test";
        _stHardwareInfo hw = {};
        hw.vendorID = 0x7A51;
        hw.deviceID = 0x0102;
        hw.subsys = 0x00417A51;
        hw.rev = 0x03;
        os.SetHardwareInfo(hw);
        os.SetRegistryString("DATABASE", "LANGTYPE", u"ENGLISH");
        os.SetRegistryString(StringsOs::IdKey("Strings", kRegistryOnly), "", u"from the registry");
        // kMixer has a different text in the database ("Mixer"), so the answer tells which source
        // was used. kRegistryOnly is found only here.
        os.SetRegistryString(StringsOs::IdKey("Strings", kMixer), "", u"registry mixer");
    }
    // A database string service as the OS services make it.
    CTvDbString* Make()
    {
        CTvDbString* s = new CTvDbString(&os);
        EXPECT_EQ(s->Init(&os), S_OK);
        return s;
    }
    // Drops the reference that Make's caller holds, then checks that no registry key or mutex is
    // left open. Use it last, as s is invalid afterwards.
    void Destroy(CTvDbString* s)
    {
        s->NondelegatingRelease();
        EXPECT_EQ(os.LiveKeys(), 0);
        EXPECT_EQ(os.LiveMutexes(), 0);
    }
    StringsOs os;
};

TEST_F(DbStringTest, CardIdForms)
{
    CTvDbString s(&os);
    os.SetHardwareInfo({0, 0, 0, 0xABCD, 0x1234, 0xFEDCBA98, 0x7F, {}, 1});
    s.SetCurrentDevice(nullptr);
    // The longest form has 44 characters, so 48 leaves room for it and its null.
    TVCHAR id[48];
    const char* expected[] = {"PCI&VEN_ABCD&DEV_1234&SUBSYS_FEDCBA98&REV_7F", "PCI&VEN_ABCD&DEV_1234&SUBSYS_FEDCBA98",
                              "PCI&VEN_ABCD&DEV_1234"};
    for (ULONG form = 0; form < 3; ++form) {
        EXPECT_EQ(s.CreateCardID(id, form), S_OK);
        EXPECT_EQ(Tv(id), expected[form]);
    }
}

// Every case names the same product.db, yet the text for kCard differs: the card id under which
// the database was found also selects the text inside it. The first case registers forms 0 and 2
// and expects form 0, the more specific one, to win.
TEST_F(DbStringTest, FindsTheDatabaseByCardIdForm)
{
    struct Case {
        std::vector<std::string> keys;  // card-id sub-keys naming the database; "" = the language key itself
        const char16_t* text;
        const char* cardId;
    } cases[] = {
        {{kForm0, kForm2}, u"Form 0 card", kForm0},
        {{kForm1}, u"Form 1 card", kForm1},
        {{kForm2}, u"Form 2 card", kForm2},
        {{""}, u"Any card", ""},
    };
    for (const Case& c : cases) {
        // A new OS for each case, so that keys registered for an earlier case can't match in a
        // later one.
        StringsOs fresh;
        fresh.dataDir = os.dataDir;
        _stHardwareInfo hw = {};
        hw.vendorID = 0x7A51, hw.deviceID = 0x0102, hw.subsys = 0x00417A51, hw.rev = 3;
        fresh.SetHardwareInfo(hw);
        for (const std::string& k : c.keys) {
            if (k.empty()) {
                fresh.SetRegistryString(kProduct, "", u"product.db");  // the default value
            } else {
                // Under a card id the value is named after the language; the language key itself,
                // which fits any card, uses its default value instead.
                fresh.SetRegistryString(std::string(kProduct) + "\\" + k, "ENGLISH", u"product.db");
            }
        }
        fresh.SetRegistryString("DATABASE", "LANGTYPE", u"ENGLISH");
        CTvDbString* s = new CTvDbString(&fresh);
        ASSERT_EQ(s->Init(&fresh), S_OK);
        EXPECT_EQ(s->SetCurrentDevice(nullptr), S_OK) << c.cardId;
        EXPECT_EQ(Tv(s->ProductLocation().cardId), c.cardId);
        EXPECT_EQ(Tv(s->ProductLocation().path), os.dataDir + "/product.db");
        EXPECT_EQ(s->PrepareString(), S_OK);
        WCHAR out[32];
        // The capacity is in bytes, not characters: sizeof(out) is 64 for 32 WCHARs.
        EXPECT_EQ(W(s->TvGetLocalizedStringW(kCard, sizeof(out), out)), c.text);
        s->NondelegatingRelease();
        EXPECT_EQ(fresh.LiveKeys(), 0);
        EXPECT_EQ(fresh.LiveHeapBlocks(), 0);
    }
}

TEST_F(DbStringTest, TextsAndDisplayValuesFromTheDatabase)
{
    os.SetRegistryString("Tvstring\\Defaults", "Decimal", u",");
    os.SetRegistryString(std::string(kProduct) + "\\" + kForm0, "ENGLISH", u"product.db");
    CTvDbString* s = Make();
    ASSERT_EQ(s->SetCurrentDevice(nullptr), S_OK);
    ASSERT_EQ(s->PrepareString(), S_OK);
    WCHAR w[32];
    char a[32];
    EXPECT_EQ(W(s->TvGetLocalizedStringW(kMixer, sizeof(w), w)), u"Mixer");
    EXPECT_STREQ(s->TvGetLocalizedStringA(kCard, sizeof(a), a), "Form 0 card");
    // Ids the database lacks come from the registry string service.
    EXPECT_EQ(W(s->TvGetLocalizedStringW(kRegistryOnly, sizeof(w), w)), u"from the registry");
    EXPECT_STREQ(s->TvGetLocalizedStringA(kRegistryOnly, sizeof(a), a), "from the registry");
    struct Case {
        const char* format;
        GUID id;
        ULONG value;
        const char16_t* text;
    } cases[] = {
        {"%d", kDecibel, 3, u"3 dB"},   {"%.1f", GUID_NULL, 0x40200000, u"2.5"},  // the database keeps the point
        {"%d", kMixer, 7, nullptr},      // a text without "%s" is no unit format
        {"%d", kRegistryOnly, 7, u"7"},  // no unit in the database: the number alone
        {"%s", kMixer, 0, u"Mixer"},    {"%s", kRegistryOnly, 0, u"from the registry"}, {"%d", kBadUnit, 7, nullptr},
    };
    for (const Case& c : cases) {
        // The '!' shows that a failed format still empties the buffer when there is room for a
        // null.
        WCHAR out[32] = {'!'};
        WCHAR* got = s->TvGetLocalizedDisplayValueW(Record(c.format, c.id, c.value), sizeof(out), out);
        if (c.text == nullptr) {
            EXPECT_EQ(got, nullptr) << c.format;
            EXPECT_EQ(out[0], 0);
        } else {
            EXPECT_EQ(W(got), c.text) << c.format;
        }
    }
    EXPECT_STREQ(s->TvGetLocalizedDisplayValueA(Record("%d", kDecibel, 3), sizeof(a), a), "3 dB");
    // Capacities without room for a character write nothing, from the
    // database and from the registry alike.
    for (GUID id : {kMixer, kRegistryOnly}) {
        // Both are too small for a two-byte WCHAR, so unlike the failures above not even a null
        // may be written.
        for (ULONG c : {0UL, 1UL}) {
            WCHAR one[1] = {'!'};
            char none[1] = {'!'};
            EXPECT_EQ(s->TvGetLocalizedStringW(id, c, one), nullptr);
            EXPECT_EQ(s->TvGetLocalizedDisplayValueW(Record("%s", id, 0), c, one), nullptr);
            EXPECT_EQ(s->TvGetLocalizedDisplayValueW(Record("%d", id, 5), c, one), nullptr);
            EXPECT_EQ(s->TvGetLocalizedStringA(id, 0, none), nullptr);
            EXPECT_EQ(one[0], u'!');
            EXPECT_EQ(none[0], '!');
        }
    }
    // The databases stay open until the object goes.
    EXPECT_EQ(s->UnprepareString(), S_OK);
    EXPECT_EQ(W(s->TvGetLocalizedStringW(kMixer, sizeof(w), w)), u"Mixer");
    Destroy(s);
}

// The custom entry wins although it matches only by form 2 and the product entry matches by form
// 0. The product location stays empty, so kMixer, which the custom database lacks, comes from the
// registry and not from product.db.
TEST_F(DbStringTest, CustomDatabaseHidesTheProductDatabase)
{
    os.SetRegistryString(std::string(kProduct) + "\\" + kForm0, "ENGLISH", u"product.db");
    os.SetRegistryString(std::string(kCustom) + "\\" + kForm2, "ENGLISH", u"custom.db");
    CTvDbString* s = Make();
    ASSERT_EQ(s->SetCurrentDevice(nullptr), S_OK);
    EXPECT_EQ(Tv(s->CustomLocation().cardId), kForm2);
    EXPECT_EQ(Tv(s->ProductLocation().path), "");
    ASSERT_EQ(s->PrepareString(), S_OK);
    WCHAR w[32];
    EXPECT_EQ(W(s->TvGetLocalizedStringW(kCard, sizeof(w), w)), u"Custom card");
    EXPECT_EQ(W(s->TvGetLocalizedStringW(kMixer, sizeof(w), w)), u"registry mixer");
    Destroy(s);
}

// Type 5 selects the FRENCH entries over the registry's LANGTYPE of ENGLISH. Form 0 has only an
// English entry, so the search goes on to form 2. An unknown type such as 9 is refused.
TEST_F(DbStringTest, LanguageChoice)
{
    os.SetRegistryString(std::string(kProduct) + "\\" + kForm0, "ENGLISH", u"missing.db");
    os.SetRegistryString(std::string(kProduct) + "\\" + kForm2, "FRENCH", u"product.db");
    CTvDbString* s = Make();
    EXPECT_EQ(s->SetLangType(9), E_INVALIDARG);
    EXPECT_EQ(s->SetLangType(5), S_OK);
    ASSERT_EQ(s->SetCurrentDevice(nullptr), S_OK);
    EXPECT_EQ(Tv(s->ProductLocation().cardId), kForm2);
    // Later choices change nothing.
    EXPECT_EQ(s->SetLangType(0), S_OK);
    EXPECT_EQ(s->SetCurrentDevice(nullptr), S_OK);
    EXPECT_EQ(Tv(s->ProductLocation().cardId), kForm2);
    Destroy(s);
}

TEST_F(DbStringTest, NoDatabaseFallsBackToTheRegistry)
{
    // The entry exists but its file doesn't, so finding the name in the registry isn't enough for
    // SetCurrentDevice to succeed.
    os.SetRegistryString(std::string(kProduct) + "\\" + kForm0, "ENGLISH", u"missing.db");
    CTvDbString* s = Make();
    EXPECT_EQ(s->SetCurrentDevice(nullptr), E_FAIL);
    EXPECT_EQ(s->PrepareString(), E_FAIL);
    // S_OK from a repeated call therefore doesn't mean that a database is open.
    EXPECT_EQ(s->PrepareString(), S_OK);  // a failed first preparation is not repeated
    WCHAR w[32];
    EXPECT_EQ(W(s->TvGetLocalizedStringW(kMixer, sizeof(w), w)), u"registry mixer");
    // kCard has no registry text in this fixture, so the later lookup can only find the installed
    // one, widened from ASCII.
    EXPECT_TRUE(s->TvInstallAsciiString(kCard, "installed"));
    EXPECT_TRUE(s->TvStringDefined(kCard));
    EXPECT_EQ(W(s->TvGetLocalizedStringW(kCard, sizeof(w), w)), u"installed");
    // Tiny capacities write nothing outside the buffer.
    WCHAR one[1] = {'!'};
    EXPECT_EQ(s->TvGetLocalizedStringW(kMixer, 1, one), nullptr);
    EXPECT_EQ(one[0], u'!');
    Destroy(s);
}

}  // namespace
