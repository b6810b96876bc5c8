// Damaged database files: a generated set of truncated files and files with
// one word overwritten, and a few hand-made link faults. Every one must give
// the engine's errors, never a crash, a hang or a leak.
#include <set>

#include "registry.h"
#include "storage_fixture.h"

namespace {

const ULONG kW = sizeof(TVCHAR);

bool KnownResult(LONG r) { return r == 0 || r == 1 || r == 234 || r == 259; }

}  // namespace

class DamagedTest : public StorageTest {
protected:
    // A database with nested keys, values of each type and a released block
    // on the free list. Returns the file's bytes.
    std::vector<unsigned char> MakeBase(ULONG protection)
    {
        auto r = NewReg();
        TavrelHeaderTag t = MakeTag(0x10000, TAVREL_KIND_READWRITE, protection);
        EXPECT_TRUE(r->Init(TPath("base").c_str(), &t));
        DEVREG_HKEY root = r->RootKey(), k = nullptr;
        const char* keys[] = {"A", "A\\B", "A\\B\\C", "D", "Gone"};
        for (const char* path : keys) {
            EXPECT_EQ(r->RegCreateKey(root, T(path).c_str(), &k), 0);
            ULONG v = 7;
            TvString s = T("text");
            BYTE bin[3] = {1, 2, 3};
            r->RegSetValueEx(k, T("n").c_str(), 0, DEVREG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
            r->RegSetValueEx(k, T("s").c_str(), 0, DEVREG_SZ, reinterpret_cast<const BYTE*>(s.c_str()), 5 * kW);
            r->RegSetValueEx(k, T("b").c_str(), 0, DEVREG_BINARY, bin, 3);
            r->RegCloseKey(k);
        }
        EXPECT_EQ(r->RegDeleteKey(root, T("Gone").c_str()), 0);
        r->Shutdown();
        return FileBytes(Path("base"));
    }

    // Opens the file and walks and changes everything reachable. Results
    // must stay within the engine's vocabulary.
    void Exercise(const std::string& what, bool readOnlyToo = true)
    {
        for (ULONG kind : {TAVREL_KIND_READWRITE, TAVREL_KIND_OPEN}) {
            if (kind == TAVREL_KIND_OPEN && !readOnlyToo) break;
            auto r = NewReg();
            TavrelHeaderTag t = MakeTag(0x10000, kind, TAVREL_PROTECTED);
            if (!r->Init(TPath("damaged").c_str(), &t)) continue;
            DEVREG_HKEY root = r->RootKey();
            Walk(*r, root, 0, what);
            DEVREG_HKEY k = nullptr;
            std::vector<BYTE> big(300, 0x42);
            LONG results[] = {
                r->RegCreateKey(root, T("New\\Deep").c_str(), &k),
                r->RegSetValueEx(root, T("n").c_str(), 0, DEVREG_BINARY, big.data(), DWORD(big.size())),
                r->RegDeleteValue(root, T("s").c_str()),
                r->RegDeleteKey(root, T("A").c_str()),
                r->RegDeleteKey(root, T("D").c_str()),
            };
            for (LONG res : results) EXPECT_TRUE(KnownResult(res)) << what << " " << res;
            if (k != nullptr) r->RegCloseKey(k);
            r->File()->VBDeleted();
            r->Shutdown();
        }
        ASSERT_EQ(os_.LiveHeapBlocks(), 0) << what;
        ASSERT_EQ(os_.LiveFiles(), 0) << what;
    }

    void Walk(CRegistry& r, DEVREG_HKEY key, int depth, const std::string& what)
    {
        if (depth > 8) return;
        DWORD subKeys = 0, values = 0;
        EXPECT_TRUE(KnownResult(r.RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                                  nullptr, nullptr, nullptr, nullptr)))
            << what;
        TVCHAR name[REG_MAX_PATH];
        BYTE data[64];
        for (DWORD i = 0; i < 16; ++i) {
            DWORD nameSize = REG_MAX_PATH, dataSize = sizeof(data), type = 0;
            LONG res = r.RegEnumValue(key, i, name, &nameSize, nullptr, &type, data, &dataSize);
            EXPECT_TRUE(KnownResult(res)) << what;
            if (res != 0 && res != 234) break;
        }
        for (DWORD i = 0; i < 16; ++i) {
            LONG res = r.RegEnumKey(key, i, name, REG_MAX_PATH);
            EXPECT_TRUE(KnownResult(res)) << what;
            if (res != 0) break;
            DEVREG_HKEY sub = nullptr;
            if (r.RegOpenKey(key, name, &sub) == 0) {
                Walk(r, sub, depth + 1, what);
                r.RegCloseKey(sub);
            }
        }
    }
};

TEST_F(DamagedTest, TruncatedFilesDoNotOpen)
{
    auto base = MakeBase(TAVREL_PROTECTED);
    for (size_t len = 0; len < base.size(); len += len < 1100 ? 97 : 7) {
        WriteBytes(Path("damaged"), std::vector<unsigned char>(base.begin(), base.begin() + len));
        auto r = NewReg();
        TavrelHeaderTag t = MakeTag(0x10000, TAVREL_KIND_OPEN, 0);
        EXPECT_FALSE(r->Init(TPath("damaged").c_str(), &t)) << len;
        Exercise("truncated to " + std::to_string(len));
    }
}

TEST_F(DamagedTest, OverwrittenWordsGiveErrors)
{
    auto base = MakeBase(TAVREL_PROTECTED);
    // Each word gets one of these in turn, and its own offset: the shortest
    // cycle when it is a link.
    const ULONG patterns[] = {0, 0xFFFFFFFF, 1080, 0x4E, 0x7FFFFFFF};
    for (size_t at = 0, n = 0; at + 4 <= base.size(); at += 4, ++n) {
        if (at == 100) at = 1064;  // the rest of the extra header is unused zeros
        for (ULONG p : {patterns[n % 5], ULONG(at)}) {
            auto bytes = base;
            PutWord(bytes, at, p);
            WriteBytes(Path("damaged"), bytes);
            Exercise("word at " + std::to_string(at) + " = " + std::to_string(p), false);
        }
    }
}

// Damage to the tree of keys and values is found when the file is opened:
// the database is refused whole, rather than walks that loop, recurse
// without end or stop early at what a reader of the file would still see.
TEST_F(DamagedTest, DamagedTreesAreRefusedAtOpen)
{
    auto base = MakeBase(TAVREL_PLAIN);
    ULONG root = 1080;
    ULONG a = Word(base, root + 28);    // root's first child "A"
    ULONG d = Word(base, a + 24);       // its next sibling "D"
    ULONG b = Word(base, a + 28);       // "A\B"
    ULONG aValue = Word(base, a + 20);  // A's first value
    struct Patch {
        ULONG at;
        ULONG value;
        int bytes;  // 4: a word, 1: a byte
    };
    struct Case {
        const char* what;
        Patch patches[3];
    } cases[] = {
        {"sibling chain loops", {{d + 24, a, 4}}},
        {"key names itself as sibling", {{d + 24, d, 4}}},
        {"child links back to an ancestor", {{b + 28, a, 4}}},
        {"child links back to the root", {{b + 28, root, 4}}},
        {"two parents share a child", {{d + 28, b, 4}}},
        {"child outside the file", {{root + 28, 0x7FFFFFF0, 4}}},
        {"root value link out of range", {{root + 20, 0x7FFFFFFF, 4}}},
        {"value chain points at itself", {{aValue + 28, aValue, 4}}},
        {"value shared by two keys", {{d + 20, aValue, 4}}},
        {"key name size too large", {{a + 12, 100000, 4}}},
        {"one byte of a key name changed", {{a + 32, 'Q', 1}}},
        {"key name emptied", {{a + 12, 1, 4}, {a + 32, 0, 1}, {a + 8, 0, 4}}},
        {"key name with a backslash", {{a + 32, '\\', 1}, {a + 8, '\\', 4}}},
        {"two siblings of one name", {{d + 32, 'a', 1}, {d + 8, 'A', 4}}},
        {"key marked deleted", {{b, 1, 4}}},
        {"value not in use", {{aValue, 0, 4}}},
    };
    for (const Case& c : cases) {
        auto bytes = base;
        for (const Patch& p : c.patches) {
            if (p.bytes == 4) PutWord(bytes, p.at, p.value);
            if (p.bytes == 1) bytes[p.at] = (unsigned char)p.value;
        }
        WriteBytes(Path("damaged"), bytes);
        for (ULONG kind : {TAVREL_KIND_OPEN, TAVREL_KIND_READWRITE}) {
            auto r = NewReg();
            TavrelHeaderTag t = MakeTag(0x10000, kind, TAVREL_PLAIN);
            EXPECT_FALSE(r->Init(TPath("damaged").c_str(), &t)) << c.what;
        }
    }
    // The undamaged file opens, and a sound renaming (name and hash) is
    // no damage.
    auto bytes = base;
    bytes[d + 32] = 'E';
    PutWord(bytes, d + 8, 'E');
    WriteBytes(Path("damaged"), bytes);
    auto r = NewReg();
    TavrelHeaderTag t = MakeTag(0x10000, TAVREL_KIND_OPEN, TAVREL_PLAIN);
    ASSERT_TRUE(r->Init(TPath("damaged").c_str(), &t));
    DEVREG_HKEY k = nullptr;
    EXPECT_EQ(r->RegOpenKey(r->RootKey(), T("E").c_str(), &k), 0);
    if (k != nullptr) r->RegCloseKey(k);
    r->Shutdown();
    EXPECT_EQ(os_.LiveHeapBlocks(), 0);
}

// Damage outside the tree (the free list) lets the file open; the walks
// that meet it end with the engine's error.
TEST_F(DamagedTest, BrokenFreeListEndsWalks)
{
    auto base = MakeBase(TAVREL_PLAIN);
    ULONG freeHead = Word(base, 24);
    ASSERT_NE(freeHead, 0u);
    PutWord(base, freeHead + 12, freeHead);
    WriteBytes(Path("damaged"), base);
    auto r = NewReg();
    TavrelHeaderTag t = MakeTag(0x10000, TAVREL_KIND_READWRITE, TAVREL_PLAIN);
    ASSERT_TRUE(r->Init(TPath("damaged").c_str(), &t));
    DEVREG_HKEY rootKey = r->RootKey(), k = nullptr, missing = nullptr;
    TVCHAR name[REG_MAX_PATH];
    LONG enumLast = 0;
    for (DWORD i = 0; i < 100 && enumLast == 0; ++i) enumLast = r->RegEnumKey(rootKey, i, name, REG_MAX_PATH);
    EXPECT_EQ(enumLast, 259);
    EXPECT_EQ(r->RegOpenKey(rootKey, T("Missing").c_str(), &missing), 1);
    EXPECT_EQ(r->RegCreateKey(rootKey, T("Fresh").c_str(), &k), 1);
    if (k != nullptr) r->RegCloseKey(k);
    r->Shutdown();
    EXPECT_EQ(os_.LiveHeapBlocks(), 0);
}
