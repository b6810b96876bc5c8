/*
 * Runs CTvString against an in-memory registry and compares the text it returns, and often the
 * caller's buffer too, with what was stored. The fixture fills the registry before each test; the
 * test then builds the service over the same OS object and asks for strings, units or formatted
 * numbers. Caching is made visible by changing the registry behind the service: old text means a
 * cached answer, new text a fresh read. Sharing between instances is checked by installing through
 * one object and reading through another.
 */
#include "tvstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "strings_fixture.h"

namespace {

// The fixture gives kName a string and kDecibel and kBadUnit a unit. kMissing starts with neither,
// and the install test later gives it both.
TV_DEFINE_GUID(kName, 0x5E1A1001, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);
TV_DEFINE_GUID(kDecibel, 0x5E1A1002, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);
TV_DEFINE_GUID(kBadUnit, 0x5E1A1003, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);
TV_DEFINE_GUID(kMissing, 0x5E1A1004, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D);

// Turns a null result into visible text, since a string cannot be built from a null pointer. A
// failed lookup then shows as a readable mismatch.
std::u16string W(const WCHAR* s) { return s == nullptr ? u"(null)" : std::u16string(s); }

class TvStringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        os.SetRegistryString(StringsOs::IdKey("Strings", kName), "", u"Master volume");
        os.SetRegistryString(StringsOs::IdKey("Strings", TVSTRID_POSITIVE_INFINITY), "", u"plus infinity");
        os.SetRegistryString(StringsOs::IdKey("Strings", TVSTRID_NEGATIVE_INFINITY), "", u"minus infinity");
        os.SetRegistryString(StringsOs::IdKey("Strings", TVSTRID_NOT_A_NUMBER), "", u"no number");
        os.SetRegistryString(StringsOs::IdKey("Units", kDecibel), "", u"%s dB");
        // This unit asks for two arguments, while a display value has only its number text to
        // offer; DisplayValues expects such a unit to be refused.
        os.SetRegistryString(StringsOs::IdKey("Units", kBadUnit), "", u"%s %d");
    }
    StringsOs os;
};

TEST_F(TvStringTest, StringsComeFromTheRegistryWithinTheCapacity)
{
    CTvString s(&os);
    WCHAR w[64];
    EXPECT_EQ(W(s.TvGetLocalizedStringW(kName, sizeof(w), w)), u"Master volume");
    char a[20];
    EXPECT_STREQ(s.TvGetLocalizedStringA(kName, sizeof(a), a), "Master volume");
    // Capacities in bytes: nothing is written outside them.
    struct Case {
        // In bytes, two per WCHAR: 0 and 1 hold no whole character, so the buffer stays untouched;
        // 2 holds the terminator alone; 8 holds three letters and the terminator.
        ULONG capacity;
        std::u16string text;
    } cases[] = {{0, u"!!!!"}, {1, u"!!!!"}, {2, std::u16string(u"\0!!!", 4)}, {8, std::u16string(u"Mas\0", 4)}};
    for (const Case& c : cases) {
        // The filler shows which characters were written.
        WCHAR buf[4] = {'!', '!', '!', '!'};
        s.TvGetLocalizedStringW(kName, c.capacity, buf);
        // Compared by length, not up to the terminator, so that characters behind it count as
        // well.
        EXPECT_EQ(std::u16string(buf, 4), c.text) << c.capacity;
    }
    char narrow[21];
    std::memset(narrow, '!', sizeof(narrow));
    s.TvGetLocalizedStringA(kName, 8, narrow);
    // Capacity 8 gives seven letters and the terminator; the ninth byte must still be filler.
    EXPECT_EQ(std::string(narrow, 9), std::string("Master \0!", 9));
    // A failed lookup returns null and also leaves an empty string in the buffer. No registry key
    // may stay open afterwards, on this path or the successful ones.
    EXPECT_EQ(s.TvGetLocalizedStringW(kMissing, sizeof(w), w), nullptr);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(os.LiveKeys(), 0);
}

TEST_F(TvStringTest, DisplayValues)
{
    CTvString s(&os);
    // Numbers against the host's printf.
    struct Number {
        const char* format;
        // Floats travel as their raw 32 bits, so isFloat decides how the expected text is made.
        ULONG value;
        bool isFloat;
    } numbers[] = {{"%d", ULONG(-7), false},
                   {"%08X", 0xBEEF, false},
                   {"%x", 255, false},
                   {"%.3f", FloatBits(1.25f), true},
                   {"%5.1f", FloatBits(-2.5f), true},
                   {"%g", FloatBits(1234.5f), true},
                   {"%127d", 42, false},
                   {"%.86f", FloatBits(-0.25f), true}};
    // The longest number text accepted here is the 127 characters of "%127d". A precision of 86 is
    // the last that fits for each finite float: sign, 39 digits, point and 86 decimals make 127.
    for (const Number& n : numbers) {
        char expected[160];
        if (n.isFloat) {
            float f;
            // Copies the bits; a cast would convert the integer's value instead.
            std::memcpy(&f, &n.value, 4);
            std::snprintf(expected, sizeof(expected), n.format, double(f));
        } else {
            std::snprintf(expected, sizeof(expected), n.format, int(n.value));
        }
        char out[160];
        _tvlocdisp r = Record(n.format, GUID_NULL, n.value);
        EXPECT_STREQ(s.TvGetLocalizedDisplayValueA(r, sizeof(out), out), expected) << n.format;
    }
    struct Case {
        const char* format;
        // Names a unit for numeric formats, but a string for "%s".
        GUID id;
        // For floats, 0x7F800000 and 0xFF800000 are the infinities; the same exponent with a
        // non-zero fraction, as in 0x7FC00000 and 0xFF800001, is not a number.
        ULONG value;
        const char16_t* text;  // null: the lookup gives no text
    } cases[] = {
        {"%d", kDecibel, 3, u"3 dB"},
        {"%d", kMissing, 3, u"3"},  // no unit: the number alone
        {"%s", kName, 0, u"Master volume"},
        {"%s", kMissing, 0, nullptr},
        {"%lu", kDecibel, 3, u"%lu"},  // not numeric: the format itself
        {"%f", GUID_NULL, 0x7F800000, u"plus infinity"},
        {"%f", kDecibel, 0xFF800000, u"minus infinity dB"},
        {"%g", GUID_NULL, 0x7FC00000, u"no number"},
        {"%g", GUID_NULL, 0xFF800001, u"no number"},
        {"%200d", GUID_NULL, 3, nullptr},           // would overflow the number text
        {"%.87f", GUID_NULL, 0xFF7FFFFF, nullptr},  // -FLT_MAX would need 128 characters
        {"%1.2.3d", GUID_NULL, 3, nullptr},
        {"%d", kBadUnit, 3, nullptr},  // a unit that reads a second argument
    };
    for (const Case& c : cases) {
        WCHAR out[64] = {'!'};
        _tvlocdisp r = Record(c.format, c.id, c.value);
        WCHAR* got = s.TvGetLocalizedDisplayValueW(r, sizeof(out), out);
        if (c.text == nullptr) {
            EXPECT_EQ(got, nullptr) << c.format;
            EXPECT_EQ(out[0], 0) << c.format;
        } else {
            EXPECT_EQ(W(got), c.text) << c.format;
        }
    }
    // A long result is cut within the capacity.
    WCHAR small[3] = {'!', '!', '!'};
    // Four bytes hold one character and the terminator, so "3 dB" becomes "3" and the third
    // element keeps its filler.
    s.TvGetLocalizedDisplayValueW(Record("%d", kDecibel, 3), 4, small);
    EXPECT_EQ(std::u16string(small, 3), std::u16string(u"3\0!", 3));
}

TEST_F(TvStringTest, AKeyUnreadForWantOfMemoryIsNotAMissingOne)
{
    // A unit whose key could not be opened for want of memory gives no text,
    // not the number alone, which would pass for the whole of it; a key that
    // is not there gives the number. Nothing is cached from either.
    CTvString s(&os);
    struct Case {
        HRESULT open;
        const char16_t* display;
    } cases[] = {{E_OUTOFMEMORY, u"(null)"}, {E_FAIL, u"3"}, {S_OK, u"3 dB"}};
    // S_OK has to come last: once the unit has been read it is cached, and a later row would get
    // "3 dB" without opening a key.
    for (const Case& c : cases) {
        os.FailKeyOpens(c.open);
        WCHAR out[32] = {'!'};
        EXPECT_EQ(W(s.TvGetLocalizedDisplayValueW(Record("%d", kDecibel, 3), sizeof(out), out)), c.display)
            << std::hex << c.open;
        if (c.open == E_OUTOFMEMORY) {
            EXPECT_EQ(out[0], 0);
        }
    }
    os.FailKeyOpens(S_OK);
}

TEST_F(TvStringTest, DecimalSeparatorAndUnitCache)
{
    os.SetRegistryString("Tvstring\\Defaults", "Decimal", u",");
    CTvString s(&os);
    WCHAR out[32];
    // 0x40200000 is 2.5f; the configured comma replaces the point.
    EXPECT_EQ(W(s.TvGetLocalizedDisplayValueW(Record("%.1f", GUID_NULL, 0x40200000), sizeof(out), out)), u"2,5");
    EXPECT_EQ(W(s.TvGetLocalizedDisplayValueW(Record("%d", kDecibel, 3), sizeof(out), out)), u"3 dB");
    // The second request is answered from the unit cache.
    os.SetRegistryString(StringsOs::IdKey("Units", kDecibel), "", u"%s changed");
    // Only the unit's pattern is cached, not the finished text: the new number 4 appears with the
    // old " dB".
    EXPECT_EQ(W(s.TvGetLocalizedDisplayValueW(Record("%d", kDecibel, 4), sizeof(out), out)), u"4 dB");
}

TEST_F(TvStringTest, StringCacheEvictsTheLeastRecentlyUsed)
{
    CTvString s(&os);
    auto id = [](ULONG n) { return GUID{0x5E1A2000 + n, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D}}; };
    // Writes straight to the registry, past the service, so cached entries are not told of the
    // change.
    auto put = [&](ULONG n, const char16_t* prefix) {
        std::u16string text = prefix;
        text += char16_t('0' + n % 10);
        os.SetRegistryString(StringsOs::IdKey("Strings", id(n)), "", text);
    };
    WCHAR out[32];
    for (ULONG n = 0; n < TVSTRING_STRING_CACHE; ++n) {
        put(n, u"old");
        s.TvGetLocalizedStringW(id(n), sizeof(out), out);
    }
    s.TvGetLocalizedStringW(id(0), sizeof(out), out);  // id 0 moves to the front; id 1 is now the oldest
    put(TVSTRING_STRING_CACHE, u"old");
    s.TvGetLocalizedStringW(id(TVSTRING_STRING_CACHE), sizeof(out), out);  // the 129th evicts id 1
    // Rewritten only after the lookups above, so "old" can come from nowhere but the cache.
    for (ULONG n : {0UL, 1UL, 2UL}) put(n, u"new");
    // The evicted id is asked for last. Reading id 1 first would load it again and push out id 2,
    // by then the oldest.
    EXPECT_EQ(W(s.TvGetLocalizedStringW(id(0), sizeof(out), out)), u"old0");
    EXPECT_EQ(W(s.TvGetLocalizedStringW(id(2), sizeof(out), out)), u"old2");
    EXPECT_EQ(W(s.TvGetLocalizedStringW(id(1), sizeof(out), out)), u"new1");
}

TEST_F(TvStringTest, InstallsAndModuleStateShared)
{
    // Allocated with new because DeletingDestructor below is told to release the memory too, while
    // the second instance is still in use.
    CTvString* first = new CTvString(&os);
    CTvString second(&os);
    EXPECT_FALSE(second.TvStringDefined(kMissing));
    EXPECT_TRUE(first->TvInstallAsciiString(kMissing, "caf\xE9"));
    EXPECT_TRUE(second.TvStringDefined(kMissing));
    std::u16string stored;
    ASSERT_TRUE(os.RegistryString(StringsOs::IdKey("Strings", kMissing), "", &stored));
    // The char 0xE9 is widened with its sign, giving 0xFFE9; reading it back as narrow text below
    // gives 0xE9 again.
    EXPECT_EQ(stored, std::u16string(u"caf\xFFE9"));
    EXPECT_TRUE(first->TvInstallUnicodeUnit(kMissing, u"%s Hz"));
    EXPECT_TRUE(second.TvUnitDefined(kMissing));
    first->DeletingDestructor(TV_DELETE_MEMORY);
    // The module state lives on with the second instance.
    char a[16];
    EXPECT_STREQ(second.TvGetLocalizedStringA(kMissing, sizeof(a), a), "caf\xE9");
    WCHAR w[16];
    EXPECT_EQ(W(second.TvGetLocalizedDisplayValueW(Record("%d", kMissing, 50), sizeof(w), w)), u"50 Hz");
    // One mutex remains with one instance left.
    EXPECT_EQ(os.LiveMutexes(), 1);
}

TEST(TvStringNoSettings, LookupsGiveNoText)
{
    // Without the settings facet the service answers nothing.
    class NoSettings : public StringsOs {
    public:
        // Refuses just this one interface and passes other requests on, so the lookups below fail
        // for want of settings alone.
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
        {
            if (iid == IID_IasSettings) return E_NOINTERFACE;
            return StringsOs::QueryInterface(iid, out);
        }
    } os;
    CTvString s(&os);
    WCHAR w[8] = {'!'};
    EXPECT_EQ(s.TvGetLocalizedStringW(kName, sizeof(w), w), nullptr);
    EXPECT_EQ(w[0], 0);
    EXPECT_FALSE(s.TvInstallAsciiString(kName, "x"));
    // Even a plain number without a unit gives no text here.
    EXPECT_EQ(s.TvGetLocalizedDisplayValueW(Record("%d", GUID_NULL, 1), sizeof(w), w), nullptr);
}

}  // namespace
