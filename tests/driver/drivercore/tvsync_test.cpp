// The driver-wide sync-handler factory list and sync groups, with fake
// factories and handlers of the hardware abstraction.
#include "tvsync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntkern.h"
#include "tvnew.h"

namespace {

std::string g_log;  // what the handlers were asked, in order

// References are only counted and nothing is deleted at zero, so a handler can live as a member of
// its factory and a test can still read refs after the last release.
class FakeHandler final : public IhaSyncHandler {
public:
    explicit FakeHandler(char name) : name_(name) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE AddClient(ITvUnknown*) override
    {
        g_log += std::string(1, name_) + "+";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    // Clients are compared by address. With refused left null, every real client is accepted.
    BOOL STDMETHODCALLTYPE CanAddClient(ITvUnknown* client) override { return client != refused; }
    HRESULT STDMETHODCALLTYPE Start() override { return Note("start", S_OK); }
    HRESULT STDMETHODCALLTYPE Stop() override { return Note("stop", S_OK); }
    // S_FALSE differs from what Start and Stop return, so a group that replaced the handler's
    // result with S_OK would be noticed.
    HRESULT STDMETHODCALLTYPE FlushBuffers() override { return Note("flush", S_FALSE); }

    ULONG refs = 0;
    ITvUnknown* refused = nullptr;

private:
    HRESULT Note(const char* what, HRESULT hr)
    {
        g_log += std::string(1, name_) + what + " ";
        return hr;
    }
    char name_;
};

// An object of the hardware abstraction that answers the factory interface
// (or not), serving the clients it is told to.
class FakeFactory final : public IhaSyncHandlerFactory {
public:
    FakeFactory(char name, bool isFactory = true) : handler(name), isFactory_(isFactory) {}
    // A successful query adds a reference that the caller then owns. With isFactory_ false the
    // same object fails the query, which is how a test offers something that is not a factory.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (isFactory_ && IsEqualGUID(iid, IID_IhaSyncHandlerFactory)) {
            *out = static_cast<IhaSyncHandlerFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    BOOL STDMETHODCALLTYPE CanServeClient(ITvUnknown* client) override
    {
        for (ITvUnknown* c : serves)
            if (c == client) return TRUE;
        return FALSE;
    }
    // The handler goes out with one reference for the caller. It is the same member on each call,
    // so handler.refs tells how many holders there are.
    HRESULT STDMETHODCALLTYPE CreateSyncHandler(IhaSyncHandler** out) override
    {
        if (refuseHandler) return E_FAIL;
        *out = &handler;
        handler.AddRef();
        return S_OK;
    }

    ULONG refs = 0;
    std::vector<ITvUnknown*> serves;
    bool refuseHandler = false;
    FakeHandler handler;

private:
    bool isFactory_;
};

// Stands for the ASIO device's hardware buffers.
ITvUnknown* Client(int n) { return reinterpret_cast<ITvUnknown*>(0x1000 + 16 * n); }

class TvSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        pool_ = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    }
    // The factory list is shared by the whole process, so an entry left behind would change the
    // next test. The pool count also catches a list that was dropped without being freed.
    void TearDown() override
    {
        EXPECT_EQ(TvSync::Factories(), nullptr) << "every test unregisters what it registered";
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), pool_);
    }
    ULONG pool_ = 0;
};

TEST_F(TvSyncTest, RegistrationGrowsAndFreesTheList)
{
    std::vector<FakeFactory*> factories;
    for (char c : std::string("ABCDE")) factories.push_back(new FakeFactory(c));
    for (FakeFactory* f : factories) ASSERT_EQ(TvSync::Register(f), S_OK);
    ASSERT_NE(TvSync::Factories(), nullptr);
    EXPECT_EQ(TvSync::Factories()->Count(), 5u);
    // The fifth entry no longer fits in the first array of four, so the capacity has grown to 8.
    EXPECT_EQ(TvSync::Factories()->Capacity(), 8u);
    for (FakeFactory* f : factories) EXPECT_EQ(f->refs, 1u) << "the list holds one reference";

    // The same factory twice: two entries; one unregistration removes one.
    ASSERT_EQ(TvSync::Register(factories[0]), S_OK);
    EXPECT_EQ(factories[0]->refs, 2u);
    ASSERT_EQ(TvSync::Unregister(factories[0]), S_OK);
    EXPECT_EQ(factories[0]->refs, 1u);
    EXPECT_EQ(TvSync::Factories()->Count(), 5u);

    // Removal runs from the oldest entry on, so later entries have to stay findable while the ones
    // before them disappear.
    for (FakeFactory* f : factories) {
        EXPECT_EQ(TvSync::Unregister(f), S_OK);
        EXPECT_EQ(f->refs, 0u);
    }
    EXPECT_EQ(TvSync::Factories(), nullptr) << "the last unregistration frees the list";

    // The next registration makes a new list.
    ASSERT_EQ(TvSync::Register(factories[1]), S_OK);
    EXPECT_EQ(TvSync::Factories()->Count(), 1u);
    EXPECT_EQ(TvSync::Unregister(factories[1]), S_OK);
    for (FakeFactory* f : factories) delete f;
}

TEST_F(TvSyncTest, RegistrationFailures)
{
    FakeFactory notFactory('N', false), factory('F'), other('O');
    EXPECT_EQ(TvSync::Register(&notFactory), E_NOINTERFACE);
    EXPECT_EQ(TvSync::Factories(), nullptr);
    // The factory query comes before the search for a list, so this result is E_NOINTERFACE
    // although no list exists. The next call passes the query and fails on the missing list
    // instead, giving its reference back.
    EXPECT_EQ(TvSync::Unregister(&notFactory), E_NOINTERFACE);
    EXPECT_EQ(TvSync::Unregister(&factory), E_FAIL) << "no list";
    EXPECT_EQ(factory.refs, 0u);

    // Unregistering a factory that is not registered.
    ASSERT_EQ(TvSync::Register(&factory), S_OK);
    EXPECT_EQ(TvSync::Unregister(&other), E_FAIL);
    EXPECT_EQ(other.refs, 0u);
    EXPECT_EQ(TvSync::Factories()->Count(), 1u);

    // No memory to grow: the list and the references stay as they were.
    std::vector<FakeFactory*> more;
    // Three more factories join the one already registered and fill the four places, so the fifth
    // registration has to allocate.
    for (int i = 0; i < 3; ++i) {
        more.push_back(new FakeFactory('a'));
        ASSERT_EQ(TvSync::Register(more.back()), S_OK);
    }
    FakeFactory fifth('5');
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(TvSync::Register(&fifth), E_OUTOFMEMORY);
    TvPoolFailNextAllocations(0);
    EXPECT_EQ(fifth.refs, 0u) << "the reference from the query goes back";
    EXPECT_EQ(TvSync::Factories()->Count(), 4u);
    for (FakeFactory* f : more) {
        EXPECT_EQ(TvSync::Unregister(f), S_OK);
        delete f;
    }
    EXPECT_EQ(TvSync::Unregister(&factory), S_OK);

    // No memory for the list itself.
    TvPoolFailNextAllocations(1);
    // The first allocation of a registration without a list is the list itself, and its failure is
    // reported as E_FAIL, unlike the E_OUTOFMEMORY of a failed growth.
    EXPECT_EQ(TvSync::Register(&factory), E_FAIL);
    TvPoolFailNextAllocations(0);
    EXPECT_EQ(factory.refs, 0u);
}

TEST_F(TvSyncTest, GroupsTakeTheFirstServingFactorysHandler)
{
    FakeFactory first('A'), second('B');
    first.serves = {Client(1), Client(2)};
    second.serves = {Client(1), Client(3)};
    ASSERT_EQ(TvSync::Register(&first), S_OK);
    ASSERT_EQ(TvSync::Register(&second), S_OK);
    {
        // The inner scope destroys the group while both factories are alive, so the release of its
        // handler can be checked afterwards.
        TvSync group;
        EXPECT_EQ(group.Start(), E_FAIL) << "no clients, no handler";
        ASSERT_EQ(group.AddClient(Client(1)), S_OK);
        EXPECT_EQ(first.handler.refs, 1u) << "both serve client 1: the first registered makes the handler";
        EXPECT_EQ(second.handler.refs, 0u);

        // Later clients join that handler while it accepts them.
        first.handler.refused = Client(4);
        // Only the second factory serves client 3, yet the client joins the first factory's
        // handler: once a group has a handler, that handler's CanAddClient decides. Client 4 is
        // refused there and no other handler is made for it.
        EXPECT_EQ(group.AddClient(Client(3)), S_OK);
        EXPECT_EQ(group.AddClient(Client(4)), E_FAIL);
        EXPECT_EQ(group.Start(), S_OK);
        EXPECT_EQ(group.FlushBuffers(), S_FALSE) << "the handler's result";
        EXPECT_EQ(group.Stop(), S_OK);
        // Two plus signs stand for clients 1 and 3. The refused client 4 left no mark, so
        // AddClient was not called on the handler for it.
        EXPECT_EQ(g_log, "A+A+Astart Aflush Astop ");
    }
    EXPECT_EQ(first.handler.refs, 0u) << "the group releases its handler";

    // A client no factory serves, and a factory that cannot make a handler.
    TvSync lonely;
    EXPECT_EQ(lonely.AddClient(Client(9)), E_FAIL);
    // The second factory still says it serves client 3 but fails to create a handler. The group
    // stays without one, so Stop and FlushBuffers fail as they do on a new group.
    second.refuseHandler = true;
    EXPECT_EQ(lonely.AddClient(Client(3)), E_FAIL);
    EXPECT_EQ(lonely.Stop(), E_FAIL);
    EXPECT_EQ(lonely.FlushBuffers(), E_FAIL);

    EXPECT_EQ(TvSync::Unregister(&first), S_OK);
    EXPECT_EQ(TvSync::Unregister(&second), S_OK);
    TvSync none;
    EXPECT_EQ(none.AddClient(Client(1)), E_FAIL) << "no factory list";
}

}  // namespace
