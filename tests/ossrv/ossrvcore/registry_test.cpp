// The registry database engine, driven directly. Built for both text forms.
#include "registry.h"
#include "storage_fixture.h"

namespace {

// Value sizes cross the API in bytes while text is counted in platform characters, so expected
// sizes are written as a character count times this width.
const ULONG kW = sizeof(TVCHAR);

}  // namespace

// Make creates or opens the database, and the static helpers wrap the raw value calls so a test
// can state plain text or a number. Each test works on the file "db". Keys a test creates or opens
// are closed by the test; the root key is not.
class RegistryTest : public StorageTest {
protected:
    // A failed Init is recorded but does not stop the test, and the object is returned either way.
    // The default id is the one the reopening tests put in their own tags, which a protected
    // database insists on.
    std::unique_ptr<CRegistrySecure> Make(ULONG kind, ULONG protection, ULONG id = 0x10000)
    {
        auto r = NewReg();
        TavrelHeaderTag t = MakeTag(id, kind, protection);
        EXPECT_TRUE(r->Init(TPath("db").c_str(), &t));
        return r;
    }
    // The size covers the terminator: "Quartz" is passed as 7 * kW bytes. The status is returned
    // unchecked so that the read-only test can expect a refusal.
    static LONG SetString(CRegistry& r, DEVREG_HKEY k, const char* name, const std::string& text)
    {
        TvString v = T(text);
        return r.RegSetValueEx(k, T(name).c_str(), 0, DEVREG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               DWORD((v.size() + 1) * kW));
    }
    static LONG SetDword(CRegistry& r, DEVREG_HKEY k, const char* name, ULONG v)
    {
        return r.RegSetValueEx(k, T(name).c_str(), 0, DEVREG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    }
    // Any nonzero status becomes "<missing>", so an absent value cannot be mistaken for an empty
    // string.
    static std::string GetString(CRegistry& r, DEVREG_HKEY k, const char* name)
    {
        TVCHAR buf[128] = {};
        DWORD size = sizeof(buf), type = 0;
        if (r.RegQueryValueEx(k, T(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != 0)
            return "<missing>";
        EXPECT_EQ(type, DEVREG_SZ);
        return tvfake::HostPath(buf);
    }
    // The test body's locals are destroyed before this runs, so a file still open here was not
    // closed by the database object that opened it.
    void TearDown() override { EXPECT_EQ(os_.LiveFiles(), 0); }
};

TEST_F(RegistryTest, NewDatabaseHoldsTheRootBlock)
{
    // The database is shut down, and the temporary object destroyed, before the file's bytes are
    // read back.
    Make(TAVREL_KIND_CREATE, TAVREL_REQUEST_PLAIN)->Shutdown();
    auto b = FileBytes(Path("db"));
    // The parts are the file header, a 16-byte block header, a 32-byte key record and the root
    // name with its terminator, 1131 bytes in all. A mismatch has to end the test, because the
    // checks below read at fixed offsets.
    ASSERT_EQ(b.size(), 1064u + 16 + 32 + 19);
    EXPECT_EQ(Word(b, 32), 1064u);     // header size
    EXPECT_EQ(Word(b, 40), 0x10000u);  // stored id, kind, protection
    EXPECT_EQ(Word(b, 44), 1u);
    EXPECT_EQ(Word(b, 48), 4u);
    EXPECT_EQ(Word(b, 1064), 0xFEFEu);
    EXPECT_EQ(Word(b, 1080), 0u);   // not deleted
    EXPECT_NE(Word(b, 1084), 0u);   // signature
    EXPECT_EQ(Word(b, 1092), 19u);  // 8-bit name size
    // The name follows the key record: 1080 + 32 = 1112.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[1112])), "DEVELOPER REGISTRY");
    // Sum of the name's characters.
    ULONG hash = 0;
    for (char c : std::string("DEVELOPER REGISTRY")) hash += ULONG(c);
    EXPECT_EQ(Word(b, 1088), hash);

    auto r = NewReg();
    TavrelHeaderTag t = MakeTag(0x10000, TAVREL_KIND_OPEN, 0);
    ASSERT_TRUE(r->Init(TPath("db").c_str(), &t));
    // A key's offset addresses its record, not the block around it: 1064 + 16 = 1080.
    EXPECT_EQ(r->RootKey()->offset, 1080u);
    EXPECT_TRUE(r->ReadOnly());
}

TEST_F(RegistryTest, HeaderTagDecidesHowADatabaseOpens)
{
    const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Each row makes a file with one tag and opens it with another. The rows show that a plain
    // database opens under a foreign id while a protected one does not, and that kind 3 cannot
    // reopen a file made with kind 2 and protection 1, even with the right id.
    struct Case {
        const char* what;
        TavrelHeaderTag made;  // kind 0: no file
        TavrelHeaderTag asked;
        bool opens;
    } cases[] = {
        {"plain, kind 1, other id", MakeTag(0x10000, 2, 2), MakeTag(0x777, 1, 0), true},
        {"protected, kind 1, same id", MakeTag(0x10000, 2, 1), MakeTag(0x10000, 1, 0), true},
        {"protected, kind 1, other id", MakeTag(0x10000, 2, 1), MakeTag(0x777, 1, 0), false},
        {"written once, kind 3", MakeTag(0x10000, 2, 1), MakeTag(0x10000, 3, 3), false},
        {"read-write protected, kind 3", MakeTag(0x10000, 3, 3), MakeTag(0x10000, 3, 3), true},
        {"missing file, kind 1", MakeTag(0, 0, 0), MakeTag(0x10000, 1, 0), false},
        {"missing file, kind 3 plain", MakeTag(0, 0, 0), MakeTag(0x10000, 3, 4), true},
        {"missing file, kind 3 bad protection", MakeTag(0, 0, 0), MakeTag(0x10000, 3, 2), false},
        {"create with unknown encryptor", MakeTag(0, 0, 0), MakeTag(0x10000, 2, 1, unknown), false},
        {"create with bad protection", MakeTag(0, 0, 0), MakeTag(0x10000, 2, 3), false},
        {"unknown kind", MakeTag(0x10000, 2, 2), MakeTag(0x10000, 7, 4), false},
    };
    for (const Case& c : cases) {
        // Without this the file of the previous row would satisfy the "missing file" rows.
        // Removing a file that does not exist is not an error.
        std::filesystem::remove(Path("db"));
        if (c.made.kind != 0) {
            // The maker lives in this inner block, so it is destroyed before the second object
            // opens the same file.
            auto m = NewReg();
            ASSERT_TRUE(m->Init(TPath("db").c_str(), &c.made)) << c.what;
        }
        auto r = NewReg();
        EXPECT_EQ(r->Init(TPath("db").c_str(), &c.asked) != 0, c.opens) << c.what;
    }
}

TEST_F(RegistryTest, KeysAndValuesRoundTrip)
{
    auto r = Make(TAVREL_KIND_READWRITE, TAVREL_PLAIN);
    DEVREG_HKEY root = r->RootKey(), k = nullptr, again = nullptr;
    // One call creates all three levels of the path and returns the handle of the last.
    ASSERT_EQ(r->RegCreateKey(root, T("Product\\Board\\Q71").c_str(), &k), 0);
    EXPECT_EQ(SetString(*r, k, "Name", "Quartz"), 0);
    EXPECT_EQ(SetDword(*r, k, "Voices", 64), 0);
    // The zero in the middle shows that binary data is kept by its given length and not cut at a
    // terminator.
    const BYTE blob[5] = {1, 2, 0, 0xFE, 9};
    EXPECT_EQ(r->RegSetValueEx(k, T("Blob").c_str(), 0, 3, blob, 5), 0);
    // An empty name addresses the key's default value, which the null name below finds as well.
    EXPECT_EQ(SetString(*r, k, "", "default"), 0);
    r->RegCloseKey(k);
    r->Shutdown();

    // The new object is built before the assignment destroys the old one, so the old one had to be
    // shut down first.
    r = NewReg();
    TavrelHeaderTag t = MakeTag(0x10000, TAVREL_KIND_OPEN, 0);
    ASSERT_TRUE(r->Init(TPath("db").c_str(), &t));
    // The old root handle belonged to the previous object and must be fetched again.
    root = r->RootKey();
    ASSERT_EQ(r->RegOpenKey(root, T("PRODUCT\\board\\\\q71\\").c_str(), &k), 0);  // case, empty components
    EXPECT_EQ(GetString(*r, k, "name"), "Quartz");
    EXPECT_EQ(GetString(*r, k, ""), "default");
    DWORD needed = 0;
    // With no data buffer the call succeeds and reports the size needed: "default" is 7 characters
    // plus the terminator, so 8 * kW.
    EXPECT_EQ(r->RegQueryValueEx(k, nullptr, nullptr, nullptr, nullptr, &needed), 0);  // null name: default
    EXPECT_EQ(needed, 8 * kW);
    ULONG v = 0;
    DWORD size = 4, type = 0;
    EXPECT_EQ(r->RegQueryValueEx(k, T("VOICES").c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
    EXPECT_EQ(type, DEVREG_DWORD);
    EXPECT_EQ(v, 64u);
    BYTE got[8] = {};
    size = sizeof(got);
    EXPECT_EQ(r->RegQueryValueEx(k, T("Blob").c_str(), nullptr, &type, got, &size), 0);
    EXPECT_EQ(type, DEVREG_BINARY);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(got, blob, 5), 0);

    // String sizes are in platform characters with the terminator.
    size = DWORD(7 * kW - 1);
    EXPECT_EQ(r->RegQueryValueEx(k, T("Name").c_str(), nullptr, nullptr, got, &size), 234);
    EXPECT_EQ(size, 7 * kW);

    EXPECT_EQ(r->RegOpenKey(root, T("Product\\Nothing").c_str(), &again), 1);
    EXPECT_EQ(again, nullptr);
    // A path of REG_MAX_PATH characters, not counting its terminator, is refused with the same
    // status as a missing key.
    TvString tooLong(REG_MAX_PATH, TVCHAR('a'));
    EXPECT_EQ(r->RegOpenKey(root, tooLong.c_str(), &again), 1);

    // Kind 1 opens read-only: every changing operation fails.
    DEVREG_HKEY sub = nullptr;
    TVCHAR data[] = {'x', 0};
    EXPECT_EQ(r->RegCreateKey(root, T("New").c_str(), &sub), 1);
    EXPECT_EQ(SetDword(*r, k, "Voices", 1), 1);
    EXPECT_EQ(r->RegSetValue(root, T("Product").c_str(), DEVREG_SZ, data, 2 * kW), 1);
    EXPECT_EQ(r->RegDeleteValue(k, T("Name").c_str()), 1);
    EXPECT_EQ(r->RegDeleteKey(root, T("Product").c_str()), 1);
    EXPECT_EQ(GetString(*r, k, "name"), "Quartz");
    r->RegCloseKey(k);
    r->Shutdown();
    // Checked while r still exists, so closing the key and calling Shutdown must free the heap
    // blocks without help from the destructor.
    EXPECT_EQ(os_.LiveHeapBlocks(), 0);
}

TEST_F(RegistryTest, ReplacedValueKeepsOneEntryAndItsNeighbours)
{
    auto r = Make(TAVREL_KIND_READWRITE, TAVREL_PLAIN);
    DEVREG_HKEY k = nullptr;
    ASSERT_EQ(r->RegCreateKey(r->RootKey(), T("K").c_str(), &k), 0);
    ASSERT_EQ(SetString(*r, k, "A", "abcdefgh"), 0);
    // B is written after A so that a replacement of A that outgrew its block would show up as
    // damage to B.
    ASSERT_EQ(SetString(*r, k, "B", "neighbour"), 0);
    // Shorter data stays in place; longer data moves to a new block.
    EXPECT_EQ(SetString(*r, k, "a", "xy"), 0);
    EXPECT_EQ(GetString(*r, k, "A"), "xy");
    EXPECT_EQ(SetString(*r, k, "A", "a much longer text than before"), 0);
    // Binary data of the size the old string reported: it does not fit the
    // 8-bit string's block and must move as well.
    std::vector<BYTE> bin(60, 0xAB);
    // The text before was 30 characters, 31 bytes when stored at 8 bits each. A build with
    // two-byte characters would report 62 for it, so comparing 60 with the reported size would
    // wrongly keep the block.
    EXPECT_EQ(r->RegSetValueEx(k, T("A").c_str(), 0, DEVREG_BINARY, bin.data(), DWORD(bin.size())), 0);
    EXPECT_EQ(GetString(*r, k, "B"), "neighbour");
    DWORD values = 0;
    EXPECT_EQ(r->RegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                                 nullptr, nullptr),
              0);
    // Four writes to A, one of them under the name "a", still count as one entry beside B.
    EXPECT_EQ(values, 2u);
    std::vector<BYTE> got(60);
    DWORD size = 60;
    EXPECT_EQ(r->RegQueryValueEx(k, T("A").c_str(), nullptr, nullptr, got.data(), &size), 0);
    EXPECT_EQ(got, bin);
    EXPECT_EQ(r->RegDeleteValue(k, T("A").c_str()), 0);
    // The second delete must fail: if a move had left the older entry behind, it would be found
    // here.
    EXPECT_EQ(r->RegDeleteValue(k, T("A").c_str()), 1);
    EXPECT_EQ(GetString(*r, k, "B"), "neighbour");
    r->RegCloseKey(k);
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubtreeAndRefusesOldHandles)
{
    auto r = Make(TAVREL_KIND_READWRITE, TAVREL_PLAIN);
    DEVREG_HKEY root = r->RootKey(), a = nullptr, deep = nullptr, keep = nullptr;
    ASSERT_EQ(r->RegCreateKey(root, T("A").c_str(), &a), 0);
    ASSERT_EQ(r->RegCreateKey(root, T("A\\B\\C").c_str(), &deep), 0);
    ASSERT_EQ(r->RegCreateKey(root, T("Keep").c_str(), &keep), 0);
    ASSERT_EQ(SetDword(*r, deep, "v", 1), 0);
    ASSERT_EQ(SetDword(*r, a, "w", 2), 0);
    ULONG freeBefore = r->File()->VBDeleted();

    // An empty path would name the root itself and is refused.
    EXPECT_EQ(r->RegDeleteKey(root, T("").c_str()), 1);
    EXPECT_EQ(r->RegDeleteKey(root, T("A\\").c_str()), 0);
    EXPECT_EQ(r->File()->VBDeleted(), freeBefore + 5);  // A, B, C and two values
    // HotSynchronise tells whether a handle still refers to a live key: 1 for a deleted one, 0 for
    // a good one. The handle to C goes stale too, although the delete named only A.
    EXPECT_EQ(r->HotSynchronise(a), 1);
    EXPECT_EQ(r->HotSynchronise(deep), 1);
    EXPECT_EQ(SetDword(*r, deep, "v", 3), 1);
    EXPECT_EQ(r->HotSynchronise(keep), 0);
    DEVREG_HKEY gone = nullptr;
    EXPECT_EQ(r->RegOpenKey(root, T("A").c_str(), &gone), 1);
    EXPECT_EQ(r->RegDeleteKey(root, T("A").c_str()), 1);

    // A new key that reuses a released block, made at the same clock time,
    // still does not revive an old handle.
    os_.SetClock(0x12340000, 0);
    DEVREG_HKEY x = nullptr, y = nullptr;
    ASSERT_EQ(r->RegCreateKey(root, T("X").c_str(), &x), 0);
    ASSERT_EQ(r->RegDeleteKey(root, T("X").c_str()), 0);
    ASSERT_EQ(r->RegCreateKey(root, T("Y").c_str(), &y), 0);
    // This proves that the block really was reused; without it the stale handle check below would
    // show nothing.
    EXPECT_EQ(y->offset, x->offset);
    EXPECT_EQ(r->HotSynchronise(x), 1);
    EXPECT_EQ(r->HotSynchronise(y), 0);
    // Handles to deleted keys still have to be closed by their holder.
    for (DEVREG_HKEY h : {a, deep, keep, x, y}) r->RegCloseKey(h);
}

TEST_F(RegistryTest, EnumerationThroughTheCacheReadsEachChildOnce)
{
    auto r = Make(TAVREL_KIND_READWRITE, TAVREL_PLAIN);
    DEVREG_HKEY parent = nullptr, k = nullptr;
    ASSERT_EQ(r->RegCreateKey(r->RootKey(), T("P").c_str(), &parent), 0);
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        // Numbers from 100 to 139 keep the names at 8 characters each, so one length check covers
        // them all.
        std::string name = "child" + std::to_string(100 + i);
        ASSERT_EQ(r->RegCreateKey(parent, T(name).c_str(), &k), 0);
        r->RegCloseKey(k);
    }
    ASSERT_EQ(SetDword(*r, parent, "v0", 0), 0);
    ASSERT_EQ(SetDword(*r, parent, "v1", 1), 0);

    long before = os_.ReadCalls();
    for (int i = 0; i < n; ++i) {
        TVCHAR name[16];
        ASSERT_EQ(r->RegEnumKey(parent, DWORD(i), name, 16), 0);
        EXPECT_EQ(tvfake::HostPath(name), "child" + std::to_string(100 + i));
    }
    // The division rounds down, so up to 439 reads for the 40 children pass. Walking from the
    // first child each time would visit 820 children in total.
    long perChild = (os_.ReadCalls() - before) / n;
    EXPECT_LE(perChild, 10);  // a walk from the first child would grow with i
    TVCHAR name[16];
    // Indexes start at 0, so n is one past the last child and gives 259, the end of the
    // enumeration.
    EXPECT_EQ(r->RegEnumKey(parent, n, name, 16), 259);
    EXPECT_EQ(r->RegEnumKey(parent, 0, name, 8), 234);  // "child100" needs 9

    DWORD subKeys = 0, maxLen = 0, values = 0;
    ASSERT_EQ(r->RegQueryInfoKey(parent, nullptr, nullptr, nullptr, &subKeys, &maxLen, nullptr, &values, nullptr,
                                 nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, DWORD(n));
    // The longest name is reported without its terminator, unlike the room that RegEnumKey asks
    // for.
    EXPECT_EQ(maxLen, 8u);
    EXPECT_EQ(values, 2u);
    // nameSize goes in as the room in characters and comes back as the length without the
    // terminator, 2 for "v1".
    DWORD nameSize = 16, type = 0, data = 0, dataSize = 4;
    EXPECT_EQ(r->RegEnumValue(parent, 1, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(&data), &dataSize),
              0);
    EXPECT_EQ(tvfake::HostPath(name), "v1");
    EXPECT_EQ(nameSize, 2u);
    EXPECT_EQ(data, 1u);
    EXPECT_EQ(r->RegEnumValue(parent, 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), 259);
    r->RegCloseKey(parent);
}

TEST_F(RegistryTest, ProtectedDatabaseKeepsNoTextInTheClear)
{
    {
        auto r = Make(TAVREL_KIND_CREATE, TAVREL_REQUEST_PROTECTED);
        DEVREG_HKEY k = nullptr;
        ASSERT_EQ(r->RegCreateKey(r->RootKey(), T("SecretKeyName").c_str(), &k), 0);
        ASSERT_EQ(SetString(*r, k, "SecretValueName", "SecretData"), 0);
        r->RegCloseKey(k);
    }
    auto b = FileBytes(Path("db"));
    // The search is for 8-bit text, the form in which the first test finds the root name in a
    // plain database.
    std::string text(b.begin(), b.end());
    for (const char* word : {"DEVELOPER", "SecretKeyName", "SecretValueName", "SecretData"})
        EXPECT_EQ(text.find(word), std::string::npos) << word;
    auto r = NewReg();
    TavrelHeaderTag t = MakeTag(0x10000, TAVREL_KIND_OPEN, 0);
    ASSERT_TRUE(r->Init(TPath("db").c_str(), &t));
    DEVREG_HKEY k = nullptr;
    // Lookup still ignores case when the stored names are not readable in the file.
    ASSERT_EQ(r->RegOpenKey(r->RootKey(), T("secretkeyname").c_str(), &k), 0);
    EXPECT_EQ(GetString(*r, k, "SecretValueName"), "SecretData");
    r->RegCloseKey(k);
}
