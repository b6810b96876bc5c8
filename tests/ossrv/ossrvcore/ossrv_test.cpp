// The root object over the test double's platform layer: registries, object
// creation through class servers and the static server, aggregation, the
// locked life cycle, checked file handles and path joins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "fake_ossrv.h"
#include "ossrv.h"
#include "tvtext_test.h"

// Allocations that may fail (the nothrow form, which the root object's
// handles use) refused while this is set.
bool g_refuseNothrowNew = false;

// Replaces the nothrow form for the whole test program. Normal requests go to the ordinary
// operator new, so the usual operator delete still matches, and its exception is turned into null
// because none may leave a noexcept function.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_refuseNothrowNew) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The two ids differ only in their last byte, so a comparison that stopped early would mix them
// up.
TV_DEFINE_GUID(CLSID_TestA, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01);
TV_DEFINE_GUID(IID_ITestThing, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02);

// A counted object the test class servers hand out; `tag` tells which server made it.
struct Thing : ITvUnknown {
    int tag;
    // Release only counts down and never deletes, because these objects are globals or live on a
    // test's stack. Starting at 1 makes a single reference held by the root show up as 2.
    LONG refs = 1;
    explicit Thing(int t) : tag(t) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = this;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// Indexed by Tag - 1, so the address a test gets back tells which server made the object.
Thing g_made[2] = {Thing(1), Thing(2)};
ITvUnknown* g_lastOwner = nullptr;
// One count shared by both factory types. Entry raises it for each factory handed out, and
// TearDown expects it back at 0.
LONG g_factoryRefs = 0;

template <int Tag>
struct Factory : ITvClassFactory {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++g_factoryRefs; }
    ULONG STDMETHODCALLTYPE Release() override { return --g_factoryRefs; }
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID iid, void** out) override
    {
        // The factory refuses aggregation and any other interface, so a creation succeeds only if
        // the root passes both arguments on unchanged.
        if (outer != nullptr || iid != IID_ITestThing) return E_NOINTERFACE;
        *out = &g_made[Tag - 1];
        // No reference is added for the caller; the tests compare only the address of these
        // objects.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// The class id is ignored, so one entry could serve several ids and only Tag tells the servers
// apart. The other arguments are checked strictly, which pins down what the root passes to a
// server.
template <int Tag>
HRESULT STDMETHODCALLTYPE Entry(REFCLSID, ULONG context, ULONG* reserved, REFIID iid, ITvUnknown* owner, void** out)
{
    // Each Tag has its own static factory, which outlives the call, so a pointer to it can be
    // returned without allocation.
    static Factory<Tag> factory;
    if (context != 1 || reserved != nullptr || iid != IID_ITvClassFactory) return E_INVALIDARG;
    g_lastOwner = owner;
    ++g_factoryRefs;
    *out = &factory;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FailingEntry(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*, void**) { return E_ACCESSDENIED; }

// An aggregate that answers one IID, or fails with its own code.
struct Aggregate : ITvAggregatable {
    GUID answers;
    HRESULT failure;
    Aggregate(const GUID& g, HRESULT f) : answers(g), failure(f) {}
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // out is left untouched on failure, so a null seen by the test after a failed query was
        // written by the root.
        if (iid != answers) return failure;
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    // Fails with its own code, so a root that asked through this method instead of
    // NonDelegatingQueryInterface would not get the expected answers.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_FAIL; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// The cast leaves the address unadjusted, so the same pointer value serves to register an
// aggregate, to unregister it and to compare it with the answer.
ITvUnknown* AsUnknown(ITvAggregatable* head) { return reinterpret_cast<ITvUnknown*>(head); }

class RootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        ASSERT_EQ(root->RegisterSystemInterface(fake.System()), S_OK);
        // These globals outlive the fixture, so they are reset here to keep one test's leftovers
        // out of the next.
        g_factoryRefs = 0;
        g_made[0].refs = g_made[1].refs = 1;
    }
    void TearDown() override
    {
        // A locked root survives a count of 0, so it must be unlocked before the last Release.
        // Expecting 0 from that Release obliges every test to leave the count at 1.
        root->Unlock();
        EXPECT_EQ(root->Release(), 0u);
        EXPECT_EQ(g_factoryRefs, 0) << "every factory obtained is released";
    }
    // Destroyed with the fixture, after TearDown, so the platform layer is still there while the
    // root shuts down.
    tvfake::FakeOsSrv fake;
    IasOSSrv* root = nullptr;
};

TEST_F(RootTest, FirstRegisteredServerWinsAndUnregisterRevealsTheNext)
{
    ASSERT_EQ(root->RegisterServer(CLSID_TestA, &Entry<1>), S_OK);
    ASSERT_EQ(root->RegisterServer(CLSID_TestA, &Entry<2>), S_OK);
    void* out = nullptr;
    ASSERT_EQ(root->TvCreateInstance(CLSID_TestA, nullptr, 1, IID_ITestThing, &out), S_OK);
    EXPECT_EQ(out, &g_made[0]);
    EXPECT_EQ(g_lastOwner, root) << "without a hardware object the root object owns the factory";

    // Removes only the first matching record. The second server then answers for the same id,
    // which the tag of the next object shows.
    ASSERT_EQ(root->UnregisterServer(CLSID_TestA), S_OK);
    Thing hardware(9);
    ASSERT_EQ(root->CreateHardwareInstance(CLSID_TestA, &hardware, IID_ITestThing, &out), S_OK);
    EXPECT_EQ(out, &g_made[1]);
    EXPECT_EQ(g_lastOwner, &hardware);

    ASSERT_EQ(root->UnregisterServer(CLSID_TestA), S_OK);
    EXPECT_EQ(root->UnregisterServer(CLSID_TestA), E_FAIL);
    EXPECT_EQ(root->TvCreateInstance(CLSID_TestA, nullptr, 1, IID_ITestThing, &out), E_FAIL);
}

TEST_F(RootTest, CreationFailures)
{
    // The interface ids below serve only as distinct class ids. One gets a record with a null
    // entry, another a server that refuses.
    root->RegisterServer(CLSID_TestA, &Entry<1>);
    root->RegisterServer(IID_ITestThing, nullptr);
    root->RegisterServer(IID_IasMath, &FailingEntry);
    struct {
        const GUID* clsid;
        ULONG context;
        HRESULT expected;
    } const cases[] = {
        {&CLSID_TestA, 0, E_FAIL},                                     // context other than 1
        {&CLSID_TestA, 2, E_FAIL},         {&IID_IasRifx, 1, E_FAIL},  // nothing registered
        {&IID_ITestThing, 1, E_FAIL},                                  // record without an entry
        {&IID_IasMath, 1, E_ACCESSDENIED},                             // the entry's error passes through
    };
    for (const auto& c : cases) {
        void* out = nullptr;
        // For contexts 0 and 2, Entry itself would answer E_INVALIDARG. Getting E_FAIL shows that
        // the root turns them down before it calls the server.
        EXPECT_EQ(root->TvCreateInstance(*c.clsid, nullptr, c.context, IID_ITestThing, &out), c.expected);
    }
    // The root frees no record its owner left registered.
    for (const GUID* clsid : {&CLSID_TestA, &IID_ITestThing, &IID_IasMath})
        EXPECT_EQ(root->UnregisterServer(*clsid), S_OK);
}

TEST_F(RootTest, StaticServerAnswersTheRootAndAggregatesNewFacets)
{
    ASSERT_EQ(root->RegisterStaticServer(CLSID_TvOSSrv, &OSSrv::GetClassObject), S_OK);
    void* out = nullptr;
    ASSERT_EQ(root->TvCreateInstance(CLSID_TvOSSrv, nullptr, 1, IID_IasOSSrv, &out), S_OK);
    // Without an outer object the static server hands back the existing root instead of making a
    // second one.
    EXPECT_EQ(out, root);
    EXPECT_EQ(root->Release(), 1u) << "a reference was added for the caller";

    // With an outer object: a new registry-database facet each time.
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(root->TvCreateInstance(CLSID_TvOSSrv, root, 1, IID_IasDevReg, &first), S_OK);
    ASSERT_EQ(root->TvCreateInstance(CLSID_TvOSSrv, root, 1, IID_IasDevReg, &second), S_OK);
    EXPECT_NE(first, second);
    // The caller holds the only reference to each facet, so one release ends it. The cast from
    // void* is valid because a facet is returned as its aggregatable head.
    EXPECT_EQ(static_cast<ITvAggregatable*>(first)->NondelegatingRelease(), 0u);
    EXPECT_EQ(static_cast<ITvAggregatable*>(second)->NondelegatingRelease(), 0u);
    // The platform layer without a creation function is not answered.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(root->TvCreateInstance(CLSID_TvOSSrv, root, 1, IID_IasSystem, &out), E_NOINTERFACE);

    ASSERT_EQ(root->UnregisterStaticServer(IID_ITestThing), S_OK) << "the class id given is not compared";
    EXPECT_EQ(root->TvCreateInstance(CLSID_TvOSSrv, nullptr, 1, IID_IasOSSrv, &out), E_FAIL);
}

TEST_F(RootTest, QueryInterfaceAsksAggregatesInOrderAndReturnsTheLastError)
{
    void* out = nullptr;
    EXPECT_EQ(root->QueryInterface(IID_IasMath, &out), E_FAIL) << "no aggregates";
    ASSERT_EQ(root->QueryInterface(IID_ITvUnknown, &out), S_OK);
    EXPECT_EQ(out, root);
    root->Release();

    // a and b answer the same id but fail with different codes, so a result shows both who
    // answered and whose error was kept.
    Aggregate a(IID_IasMath, E_NOINTERFACE), b(IID_IasMath, E_ACCESSDENIED), c(IID_IasRifx, E_UNEXPECTED);
    for (Aggregate* x : {&a, &b, &c}) ASSERT_EQ(root->RegisterAggregate(AsUnknown(x)), S_OK);
    ASSERT_EQ(root->QueryInterface(IID_IasMath, &out), S_OK);
    EXPECT_EQ(out, &a) << "the first aggregate that answers";
    // a and b refuse this id before c answers it, so an earlier error must not survive a later
    // success.
    ASSERT_EQ(root->QueryInterface(IID_IasRifx, &out), S_OK);
    EXPECT_EQ(out, &c);
    // All three refuse: E_NOINTERFACE, then E_ACCESSDENIED, then E_UNEXPECTED from c, which was
    // asked last and decides the result.
    EXPECT_EQ(root->QueryInterface(IID_IasDevReg, &out), E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(root->UnregisterAggregate(AsUnknown(&a)), S_OK);
    EXPECT_EQ(root->UnregisterAggregate(AsUnknown(&a)), E_FAIL);
    ASSERT_EQ(root->QueryInterface(IID_IasMath, &out), S_OK);
    EXPECT_EQ(out, &b);
}

TEST_F(RootTest, ExternalInterfacesHoldOneReferenceAndTheFirstMatchWins)
{
    Thing one(1), two(2);
    ASSERT_EQ(root->RegisterExternalInterface(IID_ITestThing, &one), S_OK);
    ASSERT_EQ(root->RegisterExternalInterface(IID_ITestThing, &two), S_OK);
    // 1 from construction plus 1 held by the registration.
    EXPECT_EQ(one.refs, 2);
    ITvUnknown* found = nullptr;
    ASSERT_EQ(root->QueryExternalInterface(IID_ITestThing, &found), S_OK);
    EXPECT_EQ(found, &one);
    // The query adds a reference for the caller. Unregistering then drops only the registration's
    // own, so the count goes 1, 2, 3, 2 and the caller's pointer stays valid.
    EXPECT_EQ(one.refs, 3);
    ASSERT_EQ(root->UnregisterExternalInterface(IID_ITestThing), S_OK);
    EXPECT_EQ(one.refs, 2);
    ASSERT_EQ(root->QueryExternalInterface(IID_ITestThing, &found), S_OK);
    EXPECT_EQ(found, &two);
    ASSERT_EQ(root->UnregisterExternalInterface(IID_ITestThing), S_OK);
    EXPECT_EQ(two.refs, 2);
    EXPECT_EQ(root->UnregisterExternalInterface(IID_ITestThing), E_FAIL);
    EXPECT_EQ(root->QueryExternalInterface(IID_ITestThing, &found), E_FAIL);
    EXPECT_EQ(found, nullptr);
}

TEST_F(RootTest, LockedRootSurvivesReleases)
{
    EXPECT_EQ(root->Release(), 0u);
    // Release reports 0 again, yet the count has gone on below it: it takes two AddRefs to get
    // back to 1, so the steps are 1, 0, -1, 0, 1.
    EXPECT_EQ(root->Release(), 0u);
    Thing one(1);
    EXPECT_EQ(root->RegisterExternalInterface(IID_ITestThing, &one), S_OK) << "still usable";
    EXPECT_EQ(root->UnregisterExternalInterface(IID_ITestThing), S_OK);
    root->AddRef();
    root->AddRef();  // back to 1 for TearDown's Release
}

TEST_F(RootTest, FileHandlesAreCheckedBeforeUse)
{
    void* file = nullptr;
    TVCHAR path[] = {'x', 0};
    EXPECT_EQ(root->OpenFile(path, TVFILEIO_MODE(8), &file), E_FAIL);
    // A handle that cannot be allocated is out of memory.
    g_refuseNothrowNew = true;
    // EXPECT does not leave the function, so the flag is cleared on the next line. An early return
    // here would leave later nothrow allocations failing in other tests.
    EXPECT_EQ(root->OpenFile(path, TVFILEIO_READBINARY, &file), E_OUTOFMEMORY);
    g_refuseNothrowNew = false;
    EXPECT_EQ(file, nullptr);
    // A word that was never handed out is refused without being read.
    _FILEHANDLE_OBJECT forged = {TVFILEHANDLE_MAGIC, nullptr, TVFILEIO_READWRITEBINARY, 7};
    char buffer[4];
    // The object carries the right magic and a valid mode, so its contents alone would not give it
    // away. Calls that return an HRESULT fail with E_FAIL, and those that return a position or
    // count give 0.
    EXPECT_EQ(root->CloseFile(&forged), E_FAIL);
    EXPECT_EQ(root->SeekFile(&forged, 0, TVFILEIO_SEEKSET), E_FAIL);
    EXPECT_EQ(root->TellFile(&forged), 0);
    EXPECT_EQ(root->ReadFile(&forged, buffer, 1, 4), 0);
    EXPECT_EQ(root->WriteFile(&forged, buffer, 1, 4), 0);
    EXPECT_EQ(root->CloseFile(nullptr), E_FAIL);
}

// vsprintf takes a va_list, so this wrapper builds one from its own arguments. No size is passed,
// so the caller's buffer must hold the whole text and its terminator.
int Format(IasOSSrv* root, WCHAR* buffer, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = root->vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

TEST_F(RootTest, VsprintfUsesTheFormattingEngine)
{
    WCHAR buffer[32];
    EXPECT_EQ(Format(root, buffer, u"%d-%04x %.2f", -7, 0xBEEFu, 2.5), 12);
    EXPECT_EQ(std::u16string(buffer), u"-7-beef 2.50");
}

std::basic_string<TVCHAR> Text(const char* s) { return tvfake::PlatformText(s); }

// The call needs room for the start, a delimiter if one is missing, the path and the terminator.
// "/dir" and "file" need 4 + 1 + 4 + 1 = 10, so a capacity of 10 succeeds, while 9 returns null
// and reports 10.
TEST_F(RootTest, AddPathToPathJoinsWithOneDelimiterOrReportsTheNeed)
{
    struct {
        const char* buffer;
        const char* path;
        ULONG capacity;        // in characters; the call takes bytes
        const char* expected;  // null: does not fit
        ULONG length;          // *length afterwards, in characters
    } const cases[] = {
        {"", "abcdefghi", 10, "abcdefghi", 10}, {"", "abcdefghij", 10, nullptr, 11},
        {"", "abcdefghi", 9, nullptr, 10},  // the terminator must fit too
        {"/dir", "f", 20, "/dir/f", 20},        {"/dir/", "f", 20, "/dir/f", 20},
        {"/dir", "file", 10, "/dir/file", 10},  // exactly fits with its terminator
        {"/dir", "file", 9, nullptr, 10},
    };
    for (const auto& c : cases) {
        TVCHAR buffer[32] = {};
        std::basic_string<TVCHAR> start = Text(c.buffer), path = Text(c.path);
        // Copies no terminator; the zeroed buffer supplies it.
        std::copy(start.begin(), start.end(), buffer);
        ULONG length = tvtest::TextBytes(c.capacity);
        TVCHAR* result = root->AddPathToPath(buffer, path.c_str(), &length);
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr) << c.buffer << " + " << c.path;
        } else {
            ASSERT_EQ(result, buffer) << c.buffer << " + " << c.path;
            EXPECT_EQ(std::basic_string<TVCHAR>(buffer), Text(c.expected));
        }
        // On success the length keeps the capacity passed in, not the length used: "/dir/f" needs
        // 7 but 20 stays 20.
        EXPECT_EQ(length, tvtest::TextBytes(c.length)) << c.buffer << " + " << c.path;
    }
}

TEST_F(RootTest, StripAndPartialPaths)
{
    struct {
        const char* path;
        const char* stripped;
        BOOL partial;
    } const cases[] = {
        {"a/b/c", "c", TRUE},
        {"/abc", "/abc", FALSE},  // a delimiter at index 0 is not seen; full paths are not partial
        {"abc", "abc", FALSE},
        {"x/", "", TRUE},
    };
    for (const auto& c : cases) {
        std::basic_string<TVCHAR> path = Text(c.path);
        // The result starts after the last delimiter: in "a/b/c" that is index 3, so "c" at index
        // 4 is returned, and "x/" leaves an empty text. IsPartialPath then gets the same buffer,
        // so stripping must not have altered it.
        EXPECT_EQ(std::basic_string<TVCHAR>(root->StripPath(path.data())), Text(c.stripped)) << c.path;
        EXPECT_EQ(root->IsPartialPath(path.data()), c.partial) << c.path;
    }
}

}  // namespace
