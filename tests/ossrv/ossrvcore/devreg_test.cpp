// The IasDevReg facet: several objects on one database file, its named
// mutex, and a database made by tools/regdb read back through it.
#include <thread>

#include "devreg.h"
#include "storage_fixture.h"

namespace {

const ULONG kW = sizeof(TVCHAR);

// A DevReg aggregated into the double, released through its head.
struct Facet {
    // Init gets the double as the outer object, so a test receives a facet that can already reach
    // the system layer. The reference that comes with the new object is the one the destructor
    // gives back.
    explicit Facet(tvfake::FakeOsSrv* os) : reg(new DevReg(os)) { EXPECT_EQ(reg->Init(os), S_OK); }
    ~Facet()
    {
        // A test may already have shut the object down, or may never have opened a database, so
        // this call has to work in both states. The 0 expected next shows that nobody else still
        // holds the facet.
        reg->Shutdown();
        EXPECT_EQ(reg->NondelegatingRelease(), 0u);
    }
    IasDevReg* operator->() { return reg; }
    DevReg* reg;
};

// Sizes are counted in bytes, so the 64-character buffer is offered as 64 * kW. A failed query and
// a value of another type both come back as "<missing>", so a comparison with the expected text
// fails in either case.
std::string QueryString(IasDevReg* r, DEVREG_HKEY k, const char* name)
{
    TVCHAR buf[64] = {};
    DWORD size = sizeof(buf), type = 0;
    TvString n = T(name);
    if (r->RegQueryValueEx(k, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != 0 || type != DEVREG_SZ)
        return "<missing>";
    return tvfake::HostPath(buf);
}

}  // namespace

class DevRegTest : public StorageTest {
protected:
    // Runs after the test body's locals are destroyed, so a Facet declared there has already been
    // shut down and released when the counts are read.
    void TearDown() override
    {
        EXPECT_EQ(os_.LiveMutexes(), 0);
        EXPECT_EQ(os_.LiveFiles(), 0);
        EXPECT_EQ(os_.LiveHeapBlocks(), 0);
    }
};

TEST_F(DevRegTest, AggregatableHead)
{
    DevReg* r = new DevReg(&os_);
    void* out = nullptr;
    EXPECT_EQ(r->NonDelegatingQueryInterface(IID_IasDevReg, &out), S_OK);
    EXPECT_EQ(out, static_cast<IasDevReg*>(r));
    EXPECT_EQ(r->NonDelegatingQueryInterface(IID_IasOSSrv, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(r->NonDelegatingQueryInterface(IID_IasDevReg, nullptr), E_POINTER);
    EXPECT_EQ(r->Init(nullptr), E_FAIL);  // alone, nobody answers the system layer
    // The one successful query took a second reference, so this release leaves 1. The refused
    // queries and the failed Init left no reference behind.
    EXPECT_EQ(r->NondelegatingRelease(), 1u);
    EXPECT_EQ(r->Init(&os_), S_OK);  // aggregated: questions go to the outer object
    EXPECT_EQ(r->QueryInterface(IID_IasSystem, &out), S_OK);
    EXPECT_EQ(out, os_.System());
    // Reaching 0 also shows that the delegated QueryInterface above did not touch this object's
    // own count.
    EXPECT_EQ(r->NondelegatingRelease(), 0u);
}

TEST_F(DevRegTest, ReadsTheDatabaseMadeByRegdb)
{
    // The path is relative to the working directory, so the test that makes the file has to run
    // first and in the same directory.
    TvString path = T((std::filesystem::current_path() / "regdb_sample.db").string());
    ASSERT_TRUE(std::filesystem::exists(tvfake::HostPath(path.c_str()))) << "made by the regdb_sample test";
    // DWORD rows list the low byte first: {0x40, 0, 0, 0} is 64. The row spelled "product\\q71"
    // must open although the enumeration below returns the stored name as "PRODUCT", so key lookup
    // ignores case.
    struct Expect {
        const char* key;
        const char* name;
        DWORD type;
        std::vector<BYTE> bytes;  // strings: 8-bit text without terminator
    } values[] = {
        {"", "Version", DEVREG_DWORD, {4, 0, 0, 0}},
        {"PRODUCT", "", DEVREG_SZ, {'P', 'r', 'o', 'd', 'u', 'c', 't', 's'}},
        {"PRODUCT\\Q71", "Name", DEVREG_SZ, {'Q', 'u', 'a', 'r', 't', 'z', ' ', 'Q', '7', '1'}},
        {"product\\q71", "VOICES", DEVREG_DWORD, {0x40, 0, 0, 0}},
        {"PRODUCT\\Q71", "Features", DEVREG_BINARY, {1, 0, 0xFE, 0x7F}},
        {"PRODUCT\\Q72",
         "Name",
         DEVREG_SZ,
         {'Q', 'u', 'a', 'r', 't', 'z', ' ', '"', 'Q', '7', '2', '"', ' ', 'c', 'a', 'f', 0xE9}},
        {"PRODUCT\\Q72\\Renderers\\Stereo",
         "RendererID",
         DEVREG_BINARY,
         {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"PRODUCT\\Q72\\Renderers\\Stereo", "ConfigName", DEVREG_SZ, {'s', 't', 'e', 'r', 'e', 'o'}},
    };
    // Both read modes must give identical results. FastRead is called before InitDevReg, while no
    // database is open yet.
    for (bool fast : {false, true}) {
        Facet db(&os_);
        if (fast) db->FastRead();
        TavrelHeaderTag tag = MakeTag(0x10000, TAVREL_KIND_OPEN, 0);
        ASSERT_TRUE(db->InitDevReg(path.c_str(), &tag));
        DEVREG_HKEY root = db->GetRootHKEY();
        for (const Expect& e : values) {
            DEVREG_HKEY k = nullptr;
            ASSERT_EQ(db->RegOpenKey(root, T(e.key).c_str(), &k), 0) << e.key;
            BYTE buf[64] = {};
            DWORD size = sizeof(buf), type = 0;
            ASSERT_EQ(db->RegQueryValueEx(k, T(e.name).c_str(), nullptr, &type, buf, &size), 0) << e.name;
            EXPECT_EQ(type, e.type) << e.name;
            std::vector<BYTE> got;
            if (type == DEVREG_SZ) {
                // The reported size is in bytes and includes the terminator: "stereo" has 6
                // characters, so 7 * kW is expected.
                EXPECT_EQ(size, (e.bytes.size() + 1) * kW) << e.name;
                const TVCHAR* s = reinterpret_cast<const TVCHAR*>(buf);
                // Each character is cut to one byte, so 0xE9 compares equal whether TVCHAR is a
                // narrow, possibly signed type or a wide one.
                for (ULONG i = 0; s[i] != 0; ++i) got.push_back(BYTE(s[i]));
            } else {
                got.assign(buf, buf + size);
            }
            EXPECT_EQ(got, e.bytes) << e.key << " " << e.name;
            db->RegCloseKey(k);
        }
        // The root's subkeys in stored order, then the end.
        TVCHAR name[32];
        std::vector<std::string> keys;
        for (DWORD i = 0; db->RegEnumKey(root, i, name, 32) == 0; ++i) keys.push_back(tvfake::HostPath(name));
        EXPECT_EQ(keys, (std::vector<std::string>{"PRODUCT", "LANGTYPE"}));
        // The loop above stops on any nonzero result, so it cannot tell the end from an error.
        // Index 2 is one past the two keys and must give 259, not the 1 that other failures return
        // here.
        EXPECT_EQ(db->RegEnumKey(root, 2, name, 32), 259);
        DEVREG_HKEY sub = nullptr;
        EXPECT_EQ(db->RegCreateKey(root, T("New").c_str(), &sub), 1);  // written once: read only
    }
}

TEST_F(DevRegTest, ObjectsOnOneFileShareTheMutexAndTheData)
{
    TvString path = TPath("shared.db");
    Facet a(&os_), b(&os_);
    TavrelHeaderTag tag = MakeTag(0x10000, TAVREL_KIND_READWRITE, TAVREL_PLAIN);
    ASSERT_TRUE(a->InitDevReg(path.c_str(), &tag));
    ASSERT_TRUE(b->InitDevReg(path.c_str(), &tag));
    // Two users are counted on the name but only one mutex exists, so the second object joined the
    // first one's mutex.
    EXPECT_EQ(DevReg::NamedMutexUses(path.c_str()), 2u);
    EXPECT_EQ(os_.LiveMutexes(), 1);

    DEVREG_HKEY ka = nullptr, kb = nullptr, other = nullptr;
    ASSERT_EQ(a->RegCreateKey(a->GetRootHKEY(), T("Settings\\Wave").c_str(), &ka), 0);
    TvString v = T("through a");
    ASSERT_EQ(a->RegSetValueEx(ka, T("Note").c_str(), 0, DEVREG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               DWORD((v.size() + 1) * kW)),
              0);
    // b opened the file before a created this key, so finding it shows that b does not work from a
    // private copy taken at open.
    ASSERT_EQ(b->RegOpenKey(b->GetRootHKEY(), T("Settings\\Wave").c_str(), &kb), 0);
    EXPECT_EQ(QueryString(b.operator->(), kb, "Note"), "through a");
    // Allocations through b land behind a's: both see one end of file.
    ASSERT_EQ(b->RegCreateKey(b->GetRootHKEY(), T("Other").c_str(), &other), 0);
    EXPECT_GT(other->offset, ka->offset);

    ASSERT_EQ(b->RegDeleteKey(b->GetRootHKEY(), T("Settings").c_str()), 0);
    DWORD size = 0;
    // Deleting Settings through b also removed Wave and its value. The handle ka still exists, but
    // the record behind it is gone, so the query fails with 1 instead of returning old data.
    EXPECT_EQ(a->RegQueryValueEx(ka, T("Note").c_str(), nullptr, nullptr, nullptr, &size), 1);  // stale
    EXPECT_EQ(b->RegEnumKey(ka, 0, nullptr, 0), 1);
    // Stale handles still have to be closed, and closing them succeeds. kb was opened through b
    // and is closed through a, so a handle is not tied to the object that made it.
    for (DEVREG_HKEY k : {ka, kb}) EXPECT_EQ(a->RegCloseKey(k), 0);
    b->RegCloseKey(other);

    // The first object to open the file leaves first. The mutex must outlive it, because b is
    // still using it; only the last Shutdown drops the count to 0.
    a->Shutdown();
    EXPECT_EQ(DevReg::NamedMutexUses(path.c_str()), 1u);
    EXPECT_EQ(os_.LiveMutexes(), 1);
    b->Shutdown();
    EXPECT_EQ(DevReg::NamedMutexUses(path.c_str()), 0u);

    // Reopened after the last close, the file holds what was left.
    ASSERT_TRUE(a->InitDevReg(path.c_str(), &tag));
    EXPECT_EQ(a->RegOpenKey(a->GetRootHKEY(), T("Settings").c_str(), &ka), 1);
    ASSERT_EQ(a->RegOpenKey(a->GetRootHKEY(), T("Other").c_str(), &ka), 0);
    a->RegCloseKey(ka);
    EXPECT_EQ(a->VBDeleted(), 3u);  // Settings, Wave and the value
}

TEST_F(DevRegTest, FailedOpenLeavesNoMutex)
{
    Facet db(&os_);
    TavrelHeaderTag tag = MakeTag(0x10000, TAVREL_KIND_OPEN, 0);
    EXPECT_FALSE(db->InitDevReg(TPath("missing.db").c_str(), &tag));
    EXPECT_EQ(DevReg::NamedMutexUses(TPath("missing.db").c_str()), 0u);
    // Checked while db is still alive, so the failed open itself must have cleaned up, not the
    // later Shutdown.
    EXPECT_EQ(os_.LiveMutexes(), 0);
    DEVREG_HKEY k = nullptr;
    EXPECT_EQ(db->GetRootHKEY(), nullptr);
    EXPECT_EQ(db->RegOpenKey(nullptr, T("x").c_str(), &k), 1);
}

TEST_F(DevRegTest, WritersOnTwoThreadsAreSerialised)
{
    TvString path = TPath("threads.db");
    TavrelHeaderTag tag = MakeTag(0x10000, TAVREL_KIND_READWRITE, TAVREL_PLAIN);
    Facet a(&os_), b(&os_);
    ASSERT_TRUE(a->InitDevReg(path.c_str(), &tag));
    ASSERT_TRUE(b->InitDevReg(path.c_str(), &tag));
    // Each thread works through its own object, so the two meet only at the file and its named
    // mutex.
    auto writer = [&](IasDevReg* r, char prefix) {
        for (int i = 0; i < 20; ++i) {
            DEVREG_HKEY k = nullptr;
            // The prefix keeps the names apart, a0 to a19 and b0 to b19, so no create can find the
            // other thread's key. That makes 20 + 20 = 40 subkeys, and an update lost between the
            // threads would lower the count.
            std::string name = std::string(1, prefix) + std::to_string(i);
            EXPECT_EQ(r->RegCreateKey(r->GetRootHKEY(), T(name).c_str(), &k), 0);
            ULONG v = ULONG(i);
            EXPECT_EQ(r->RegSetValueEx(k, T("v").c_str(), 0, DEVREG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
            r->RegCloseKey(k);
        }
    };
    std::thread ta(writer, a.reg, 'a'), tb(writer, b.reg, 'b');
    // Both joins must come before the count, which would otherwise race with the writers, and
    // before the thread objects are destroyed, since destroying a joinable std::thread ends the
    // program.
    ta.join();
    tb.join();
    DWORD subKeys = 0;
    ASSERT_EQ(a->RegQueryInfoKey(a->GetRootHKEY(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 40u);
}
