// The AC-3 manager and the AC-3 API request handler over doubles of the
// audio devices, the product control and the two AC-3 devices: which device
// each creation reaches, how devices are counted and described, and that a
// client handle works only for the process that opened it, until it is
// closed, or until the process that opened it goes. Requests racing a
// commit or a process's cleanup are held at a gate in a double.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ac3apidouble.h"
#include "coreinternal.h"
#include "drivercore.h"
#include "fake_ossrv.h"
#include "iac3api.h"
#include "idrivercore.h"
#include "idrvproxy.h"
#include "iha.h"
#include "low32.h"
#include "ntkern.h"
#include "stubtvdevice.h"
#include "testgate.h"
#include "tvfeatures.h"
#include "wavereference.h"

namespace {

TV_DEFINE_GUID(kRenderer, 0x0E0E0E01, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);
TV_DEFINE_GUID(kPassThruId, 0x0C0C0C01, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);
TV_DEFINE_GUID(kSoftId, 0x0C0C0C02, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);
TV_DEFINE_GUID(kOtherId, 0x0C0C0C03, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);

// Every call a double receives, in order ("soft CreateAC3API", "api Start").
std::vector<std::string> gLog;

using tvtest::Gate;

// A counted double: deleted at its last release (tests hold one reference).
template <class I>
class Counted : public I {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }
    virtual ~Counted() = default;
    ULONG refs = 1;

protected:
    HRESULT Answer(REFIID iid, REFIID own, void** out)
    {
        *out = iid == IID_ITvUnknown || iid == own ? static_cast<I*>(this) : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
};

class FakeApi : public Ac3ApiDouble<Counted<IhaAC3Api>> {
public:
    explicit FakeApi(std::string name) : m_name(std::move(name)) {}
    ~FakeApi() override { gLog.push_back(m_name + " gone"); }

    Gate* gate = nullptr;  // DataFrames waits there

private:
    HRESULT Called(const std::string& what) override
    {
        if (gate != nullptr && what.rfind("DataFrames", 0) == 0) gate->Pass();
        gLog.push_back(m_name + " " + what);
        return S_OK;
    }
    std::string m_name;
};

// An AC-3 device: each creation is logged under its name; CreateAC3API
// makes a client double and keeps the callback and context it was given.
class FakeAc3Device : public Counted<IhaAC3Device> {
public:
    explicit FakeAc3Device(std::string name) : m_name(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IhaAC3Device, out);
    }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG, _HAWAVESTREAMCONFIG**, HAWAVEOUTSTREAMCALLBACK, ULONG,
                                            IhaWaveOutStream** stream) override
    {
        gLog.push_back(m_name + " CreateStreams");
        *stream = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG, _HAWAVEBUFFERCONFIG**, PVOID, ULONG,
                                            IhaWaveOutBuffer** buffer) override
    {
        gLog.push_back(m_name + " CreateBuffers");
        *buffer = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID routine, PVOID context, ITvUnknown** api) override
    {
        if (gate != nullptr) gate->Pass();
        gLog.push_back(m_name + " CreateAC3API");
        lastRoutine = routine;
        lastContext = context;
        *api = nullptr;
        if (FAILED(createResult)) return createResult;
        lastApi = new FakeApi(m_name + " client");
        *api = lastApi;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG) override { return S_OK; }

    HRESULT createResult = S_OK;
    PVOID lastRoutine = nullptr;
    PVOID lastContext = nullptr;
    Gate* gate = nullptr;        // CreateAC3API waits there
    FakeApi* lastApi = nullptr;  // the client it made last

private:
    std::string m_name;
};

// The product control: code 10 answers `choice`, or fails.
class FakeProduct : public Counted<IhaProductTHVivo> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IhaProductTHVivo, out);
    }
    HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG inputSize, PVOID input, PVOID output, ULONG outputSize) override
    {
        if (gate != nullptr) gate->Pass();
        if (code != HAPRODUCT_CTL_AC3DECODE || inputSize != 0 || input != nullptr || outputSize != 4 || fails)
            return E_FAIL;
        *static_cast<ULONG*>(output) = choice;
        return S_OK;
    }
    ULONG choice = 1;
    bool fails = false;
    Gate* gate = nullptr;  // Control waits there
};

// An audio device whose one renderer holds the given components in order;
// QueryObject finds them by component id.
class FakeAudio : public StubTvDeviceT<ITvAudioDevice> {
public:
    struct Entry {
        GUID id;
        ITvUnknown* object;
    };
    explicit FakeAudio(std::vector<Entry> entries, bool audio = true) : m_entries(std::move(entries)), m_audio(audio) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_ITvUnknown || iid == IID_ITvDevice || (m_audio && iid == IID_ITvAudioDevice)) {
            *out = static_cast<ITvAudioDevice*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override
    {
        *out = nullptr;
        if (removed || renderer != kRenderer || name == nullptr || std::u16string(name) != u"Wave") return E_FAIL;
        for (const Entry& e : m_entries)
            if (e.id == component && e.object != nullptr) {
                e.object->AddRef();
                *out = e.object;
                return S_OK;
            }
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override
    {
        return QueryObject(renderer, name, component, out);
    }
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID, ITvUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG index, GUID* id, WCHAR* name, void** handle) override
    {
        if (index != 0) return E_FAIL;
        *id = kRenderer;
        std::memset(name, 0, TV_RENDERER_NAME_CHARS * sizeof(WCHAR));
        std::memcpy(name, u"Wave", 8);
        *handle = &m_entries;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumComponents(void* handle, ULONG index, GUID* id, ITvUnknown** object) override
    {
        ++walked;
        if (handle != &m_entries || index >= m_entries.size()) return E_FAIL;
        *id = m_entries[index].id;
        *object = m_entries[index].object;
        (*object)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE, void*, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG) override { return E_NOTIMPL; }

    ULONG walked = 0;      // EnumComponents calls
    bool removed = false;  // QueryObject finds nothing any more

private:
    std::vector<Entry> m_entries;
    bool m_audio;
};

class FakeAdapterMgr : public IAdapterMgr {
public:
    std::vector<ITvDevice*> devices;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE QueryDevice(void*, ITvDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddDevice(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveDevice(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryRemoveDevice(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryRemoveDevice2(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockDevices() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockDevices() override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode) override {}
    HRESULT STDMETHODCALLTYPE Enum(ULONG index, ITvDevice** out) override
    {
        *out = index < devices.size() ? devices[index] : nullptr;
        return *out != nullptr ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE _GetDeviceType(GUID*, _stHardwareInfo*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
    long refs = 0;
};

// OS services that answer the adapter manager (with a reference).
class Ac3OsSrv : public tvfake::FakeOsSrv {
public:
    FakeAdapterMgr manager;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IAdapterMgr) {
            manager.AddRef();
            *out = &manager;
            return S_OK;
        }
        return FakeOsSrv::QueryInterface(iid, out);
    }
};

TvRendererReference ReferenceTo(REFGUID component) { return dctest::WaveReference(kRenderer, component); }

// An AC-3 manager of `audio` with its three references set and committed.
ITvFeatureSet* NewManager(tvfake::FakeOsSrv* os, ITvDevice* audio, bool commit = true)
{
    void* made = nullptr;
    EXPECT_EQ(CreateDevice_AC3Mgr(audio, os, nullptr, &made), S_OK);
    auto* manager = static_cast<ITvFeatureSet*>(static_cast<ITvUnknown*>(made));
    const struct {
        const GUID* feature;
        TvRendererReference reference;
    } rows[] = {{&FEATUREUID_ProductTHVivoRndr, ReferenceTo(IID_IhaProductTHVivo)},
                {&FEATUREUID_AC3PassThruRndr, ReferenceTo(kPassThruId)},
                {&FEATUREUID_AC3SoftDecodeRndr, ReferenceTo(kSoftId)}};
    for (auto row : rows) {
        Property_Value_Format value = {sizeof row.reference, 3, &row.reference, 1};
        EXPECT_EQ(manager->SetFeature(*row.feature, &value), S_OK);
    }
    if (commit) {
        EXPECT_EQ(manager->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    }
    return manager;
}

IhaAC3Device* Ac3Face(ITvFeatureSet* manager)
{
    IhaAC3Device* device = nullptr;
    EXPECT_EQ(manager->QueryInterface(IID_IhaAC3Device, reinterpret_cast<void**>(&device)), S_OK);
    return device;
}

TEST(Ac3Manager, EachCreationGoesToTheDeviceTheProductControlChooses)
{
    struct Case {
        const char* name;
        bool product;       // a product control is there
        bool productFails;  // its query fails
        ULONG choice;       // what it answers
        bool passThru, soft;
        const char* reached;  // "" none: E_FAIL
    } const cases[] = {
        {"software chosen", true, false, 1, true, true, "soft"},
        {"0 chooses pass-through", true, false, 0, true, true, "pass"},
        {"2 chooses pass-through", true, false, 2, true, true, "pass"},
        {"software chosen but missing", true, false, 1, true, false, "pass"},
        {"pass-through chosen but missing", true, false, 0, false, true, "soft"},
        {"a failing query prefers software", true, true, 0, true, true, "soft"},
        {"no product control prefers software", false, false, 0, true, true, "soft"},
        {"no product control, pass-through only", false, false, 0, true, false, "pass"},
        {"no AC-3 device", true, false, 1, false, false, ""},
    };
    for (const Case& c : cases) {
        Ac3OsSrv os;
        auto* product = new FakeProduct;
        product->choice = c.choice;
        product->fails = c.productFails;
        auto* pass = new FakeAc3Device("pass");
        auto* soft = new FakeAc3Device("soft");
        FakeAudio audio({{IID_IhaProductTHVivo, c.product ? product : nullptr},
                         {kPassThruId, c.passThru ? pass : nullptr},
                         {kSoftId, c.soft ? soft : nullptr}});
        ITvFeatureSet* manager = NewManager(&os, &audio);
        IhaAC3Device* face = Ac3Face(manager);
        gLog.clear();
        IhaWaveOutStream* stream = nullptr;
        IhaWaveOutBuffer* buffer = nullptr;
        ITvUnknown* api = nullptr;
        const HRESULT expected = *c.reached ? S_OK : E_FAIL;
        EXPECT_EQ(face->CreateStreams(1, nullptr, nullptr, 0, &stream), expected) << c.name;
        EXPECT_EQ(face->CreateBuffers(1, nullptr, nullptr, 0, &buffer), expected) << c.name;
        EXPECT_EQ(face->CreateAC3API(nullptr, nullptr, &api), expected) << c.name;
        if (api != nullptr) api->Release();
        const std::string r = c.reached;
        const std::vector<std::string> reached =
            r.empty() ? std::vector<std::string>{}
                      : std::vector<std::string>{r + " CreateStreams", r + " CreateBuffers", r + " CreateAC3API",
                                                 r + " client gone"};
        EXPECT_EQ(gLog, reached) << c.name;
        EXPECT_EQ(face->SetDestDevice(1), E_FAIL) << c.name;
        face->Release();
        EXPECT_EQ(manager->Release(), 0u) << c.name;
        EXPECT_EQ(product->refs + pass->refs + soft->refs, 3u) << c.name << ": every resolved device released";
        product->Release();
        pass->Release();
        soft->Release();
    }
}

// The feature table, a record too short for its row, a final commit before
// the first (nothing resolved), and a second commit that resolves afresh
// without keeping the first's references.
TEST(Ac3Manager, FeaturesAndCommits)
{
    Ac3OsSrv os;
    auto* soft = new FakeAc3Device("soft");
    FakeAudio audio({{kSoftId, soft}});
    ITvFeatureSet* manager = NewManager(&os, &audio, false);
    const GUID* rows[] = {&FEATUREUID_ProductTHVivoRndr, &FEATUREUID_AC3PassThruRndr, &FEATUREUID_AC3SoftDecodeRndr};
    for (ULONG i = 0; i < 3; ++i) {
        GUID feature = {};
        ULONG size = 0;
        EXPECT_EQ(manager->QuerySupport(i, feature, size), S_OK);
        EXPECT_EQ(feature, *rows[i]);
        EXPECT_EQ(size, sizeof(TvRendererReference));
    }
    GUID feature = {};
    ULONG size = 0;
    EXPECT_EQ(manager->QuerySupport(3, feature, size), E_FAIL);

    TvRendererReference shortRecord = ReferenceTo(kOtherId);
    Property_Value_Format value = {sizeof shortRecord - 1, 3, &shortRecord, 1};
    EXPECT_EQ(manager->SetFeature(FEATUREUID_AC3SoftDecodeRndr, &value), E_FAIL) << "a record short of its row";
    TvRendererReference kept = {};
    value = {sizeof kept, 3, &kept, 1};
    EXPECT_EQ(manager->GetFeature(FEATUREUID_AC3SoftDecodeRndr, &value), S_OK);
    EXPECT_EQ(kept.componentId, kSoftId) << "the refused record changed nothing";
    EXPECT_EQ(manager->SetFeature(kOtherId, &value), E_FAIL);

    IhaAC3Device* face = Ac3Face(manager);
    IhaWaveOutStream* stream = nullptr;
    EXPECT_EQ(manager->CommitFeature(FMGR_STATE_FINAL), S_OK);
    EXPECT_EQ(face->CreateStreams(1, nullptr, nullptr, 0, &stream), E_FAIL) << "a final commit resolves nothing";
    EXPECT_EQ(manager->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    EXPECT_EQ(soft->refs, 2u);
    EXPECT_EQ(manager->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    EXPECT_EQ(soft->refs, 2u) << "the second commit let go of what the first resolved";
    EXPECT_EQ(face->CreateStreams(1, nullptr, nullptr, 0, &stream), S_OK);
    face->Release();
    EXPECT_EQ(manager->Release(), 0u);
    EXPECT_EQ(soft->refs, 1u);
    soft->Release();
}

// A creation request keeps what it found while a commit on another thread
// resolves the devices again (to none: the renderer's components are gone):
// held at the product control's query, it holds the product control and
// both devices; held in the chosen device's creation, that device.
TEST(Ac3Manager, ACommitDuringACreationLeavesTheRequestItsDevices)
{
    for (bool atProduct : {true, false}) {
        SCOPED_TRACE(atProduct ? "held in the product control" : "held in the device");
        Ac3OsSrv os;
        auto* product = new FakeProduct;
        auto* pass = new FakeAc3Device("pass");
        auto* soft = new FakeAc3Device("soft");
        FakeAudio audio({{IID_IhaProductTHVivo, product}, {kPassThruId, pass}, {kSoftId, soft}});
        ITvFeatureSet* manager = NewManager(&os, &audio);
        IhaAC3Device* face = Ac3Face(manager);
        Gate gate;
        if (atProduct)
            product->gate = &gate;
        else
            soft->gate = &gate;
        gLog.clear();
        ITvUnknown* api = nullptr;
        HRESULT created = E_UNEXPECTED;
        std::thread request([&] { created = face->CreateAC3API(nullptr, nullptr, &api); });
        gate.WaitReached();
        audio.removed = true;
        EXPECT_EQ(manager->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        // The test holds one reference of each double.
        EXPECT_EQ(soft->refs, 2u) << "the request holds the device it uses";
        EXPECT_EQ(product->refs, atProduct ? 2u : 1u) << "the request holds the control it asks";
        EXPECT_EQ(pass->refs, atProduct ? 2u : 1u);
        gate.Open();
        request.join();
        EXPECT_EQ(created, S_OK);
        ASSERT_NE(api, nullptr);
        api->Release();
        EXPECT_EQ(gLog, (std::vector<std::string>{"soft CreateAC3API", "soft client gone"}));
        EXPECT_EQ(product->refs + pass->refs + soft->refs, 3u) << "the request let go of all it held";
        EXPECT_EQ(face->CreateAC3API(nullptr, nullptr, &api), E_FAIL) << "the commit resolved nothing";
        face->Release();
        EXPECT_EQ(manager->Release(), 0u);
        product->Release();
        pass->Release();
        soft->Release();
    }
}

// The handler's requests as the AC-3 control object sends them.
struct Request {
    ULONG words[8] = {};
    ULONG reply[32] = {};
    HRESULT Send(IasOSSrv* os)
    {
        for (ULONG& w : reply) w = 0xEEEEEEEE;
        return CAc3ApiDispatch::Dispatch(os, words, reply);
    }
};

HRESULT Command(IasOSSrv* os, ULONG command, ULONG handle, ULONG* reply = nullptr)
{
    Request r;
    r.words[0] = command;
    r.words[4] = handle;
    const HRESULT hr = r.Send(os);
    if (reply != nullptr) *reply = r.reply[0];
    return hr;
}

class Ac3Handler : public ::testing::Test {
protected:
    // Two cards: the first without an AC-3 manager, the second with one in
    // its third component; a game port between them.
    void SetUp() override
    {
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
        os_.manager.devices = {&plain_, &gamePort_, &withManager_};
        gLog.clear();
    }
    void TearDown() override
    {
        TvPsSetCurrentProcessId(nullptr);
        for (FakeAc3Device* d : {otherComponent_, manager_}) EXPECT_EQ(d->Release(), 0u);
        EXPECT_EQ(os_.manager.refs, 0) << "the adapter manager is released after each request";
    }
    // A dispatcher's cleanup face, which the proxy calls when a process's
    // last handle closes; the dispatcher goes with its release.
    IasDispatchCleanup* Cleanup()
    {
        TvDispatch* dispatch = NewTvDispatch(&os_);
        EXPECT_NE(dispatch, nullptr);
        IasDispatchCleanup* cleanup = nullptr;
        EXPECT_EQ(TvDispatchHead(dispatch)->NonDelegatingQueryInterface(IID_IasDispatchCleanup,
                                                                        reinterpret_cast<void**>(&cleanup)),
                  S_OK);
        TvDispatchUnlock(dispatch);
        return cleanup;
    }
    void CleanUp(ULONG process)
    {
        IasDispatchCleanup* cleanup = Cleanup();
        ASSERT_NE(cleanup, nullptr);
        cleanup->ReleaseOwner(process);
        cleanup->Release();
    }
    ULONG Open(HRESULT expected = S_OK)
    {
        // This fixture's own record: each test has a fixture of its own.
        const tvtest::Low32<Ac3EventCallback> callback(
            Ac3EventCallback{reinterpret_cast<AC3NOTIFYROUTINE>(0x1234), this});
        Request r;
        r.words[0] = AC3API_CMD_OPEN;
        r.words[4] = callback.Word();
        r.words[6] = 0;
        EXPECT_EQ(r.Send(&os_), expected);
        if (expected == S_OK) {
            EXPECT_EQ(manager_->lastRoutine, reinterpret_cast<PVOID>(0x1234));
            EXPECT_EQ(manager_->lastContext, this);
        }
        return r.reply[4];
    }

    Ac3OsSrv os_;
    FakeAc3Device* otherComponent_ = new FakeAc3Device("other");
    FakeAc3Device* manager_ = new FakeAc3Device("manager");
    FakeAudio plain_{{{kOtherId, otherComponent_}}};
    FakeAudio gamePort_{{{DEVICE_AC3Mgr, otherComponent_}}, false};
    FakeAudio withManager_{{{kOtherId, otherComponent_}, {kPassThruId, otherComponent_}, {DEVICE_AC3Mgr, manager_}}};
};

// Only the second card counts; index 0 opens on it and its description is
// the fixed record; index 1 is past the last.
TEST_F(Ac3Handler, DevicesAreCountedAndDescribed)
{
    ULONG count = 0;
    EXPECT_EQ(Command(&os_, AC3API_CMD_DEVICECOUNT, 0, &count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(withManager_.walked, 3u) << "the walk stops at the AC-3 manager";

    Request info;
    info.words[0] = AC3API_CMD_DEVICEINFO;
    info.words[5] = 0;
    ASSERT_EQ(info.Send(&os_), S_OK);
    ULONG expected[27] = {0, 2, 104, 0x401};
    expected[25] = 1;
    expected[26] = 32;
    for (ULONG i = 0; i < 27; ++i) EXPECT_EQ(info.reply[i], expected[i]) << "word " << i;
    EXPECT_EQ(info.reply[27], 0xEEEEEEEEu) << "nothing past the record";
    info.words[5] = 1;
    EXPECT_EQ(info.Send(&os_), E_FAIL);

    const ULONG handle = Open();
    EXPECT_EQ(gLog, std::vector<std::string>{"manager CreateAC3API"});
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, handle), S_OK);

    Request open;
    open.words[0] = AC3API_CMD_OPEN;
    open.words[6] = 1;
    EXPECT_EQ(open.Send(&os_), E_FAIL) << "no second AC-3 device";
    manager_->createResult = E_OUTOFMEMORY;
    EXPECT_EQ(Open(E_OUTOFMEMORY), 0xEEEEEEEEu) << "a failed open leaves word 4 alone";
}

// Every command reaches the client its handle names with its arguments and
// answers in its place of the reply.
TEST_F(Ac3Handler, CommandsReachTheClient)
{
    const ULONG handle = Open();
    gLog.clear();
    const tvtest::Low32<std::array<BYTE, 8>> frames(std::array<BYTE, 8>{0x0B});
    Request r;
    r.words[0] = AC3API_CMD_DATAFRAMES;
    r.words[1] = frames.Word();
    r.words[2] = 8;
    r.words[4] = handle;
    EXPECT_EQ(r.Send(&os_), S_OK);
    EXPECT_EQ(r.reply[3], 4u);
    r = {};
    r.words[0] = AC3API_CMD_NOTIFYEVENT;
    r.words[1] = 1;
    r.words[2] = 4;
    r.words[3] = 2;
    r.words[4] = handle;
    EXPECT_EQ(r.Send(&os_), S_OK);
    r = {};
    r.words[0] = AC3API_CMD_SETXFERMODE;
    r.words[4] = handle;
    r.words[7] = 1;
    EXPECT_EQ(r.Send(&os_), S_OK);
    ULONG value = 0;
    EXPECT_EQ(Command(&os_, AC3API_CMD_SAMPLECOUNT, handle, &value), S_OK);
    EXPECT_EQ(value, 0x5Au);
    EXPECT_EQ(Command(&os_, AC3API_CMD_BYTECOUNT, handle, &value), S_OK);
    EXPECT_EQ(value, 0x77u);
    for (ULONG c : {AC3API_CMD_RESET, AC3API_CMD_START, AC3API_CMD_STOP, AC3API_CMD_FLUSH})
        EXPECT_EQ(Command(&os_, c, handle), S_OK);
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, handle), S_OK);
    const std::vector<std::string> expected = {"manager client DataFrames 11 8", "manager client NotifyEvent 1 4 2",
                                               "manager client SetXferMode 1",   "manager client SampleCount",
                                               "manager client ByteCount",       "manager client Reset",
                                               "manager client Start",           "manager client StopA",
                                               "manager client Flush",           "manager client gone"};
    EXPECT_EQ(gLog, expected);
}

// A handle never given, one already closed, another process's, a forged
// one and an unknown command are refused without reaching any client.
TEST_F(Ac3Handler, OnlyLiveHandlesOfTheRequesterWork)
{
    const ULONG closed = Open();
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, closed), S_OK);
    const ULONG handle = Open();
    EXPECT_NE(handle, closed) << "a new open does not bring a closed handle back";
    gLog.clear();
    const struct {
        const char* name;
        ULONG command;
        ULONG handle;
        ULONG process;
    } cases[] = {
        {"no handle", AC3API_CMD_START, 0, 0x100},
        {"never given", AC3API_CMD_START, 0x00050007, 0x100},
        {"closed", AC3API_CMD_START, closed, 0x100},
        {"closed, closed again", AC3API_CMD_CLOSE, closed, 0x100},
        {"another process", AC3API_CMD_START, handle, 0x200},
        {"another process closes", AC3API_CMD_CLOSE, handle, 0x200},
        {"a kernel address", AC3API_CMD_START, ULONG(reinterpret_cast<ULONG_PTR>(&handle)), 0x100},
        {"command 13", 13, handle, 0x100},
    };
    for (const auto& c : cases) {
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(c.process)));
        EXPECT_EQ(Command(&os_, c.command, c.handle), E_FAIL) << c.name;
    }
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
    EXPECT_TRUE(gLog.empty()) << gLog.front();
    EXPECT_EQ(Command(&os_, AC3API_CMD_START, handle), S_OK) << "still open for its owner";
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, handle), S_OK);
}

// A process that opens its share of clients and goes without closing them:
// its last handle's cleanup closes its clients, not another process's, and
// its handles are dead afterwards.
TEST_F(Ac3Handler, AProcessesClientsCloseWhenItGoes)
{
    ULONG mine[kAc3ClientShare];
    for (ULONG& handle : mine) handle = Open();
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x200));
    const ULONG other = Open();
    gLog.clear();
    TvPsSetCurrentProcessId(nullptr);
    CleanUp(0x100);
    EXPECT_EQ(gLog, std::vector<std::string>(kAc3ClientShare, "manager client gone"));
    gLog.clear();
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
    for (ULONG handle : mine) EXPECT_EQ(Command(&os_, AC3API_CMD_START, handle), E_FAIL);
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x200));
    EXPECT_EQ(Command(&os_, AC3API_CMD_START, other), S_OK) << "another process's client stays";
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, other), S_OK);
    EXPECT_EQ(gLog, (std::vector<std::string>{"manager client Start", "manager client gone"}));
}

// The cleanup runs while a request of the process is in the client: the
// handle goes at once, the client when that request is done with it.
TEST_F(Ac3Handler, ACleanupWaitsForTheRequestInTheClient)
{
    const ULONG handle = Open();
    FakeApi* client = manager_->lastApi;
    Gate gate;
    client->gate = &gate;
    gLog.clear();
    const tvtest::Low32<std::array<BYTE, 4>> frames(std::array<BYTE, 4>{7});
    HRESULT sent = E_UNEXPECTED;
    std::thread request([&] {
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
        Request r;
        r.words[0] = AC3API_CMD_DATAFRAMES;
        r.words[1] = frames.Word();
        r.words[2] = 4;
        r.words[4] = handle;
        sent = r.Send(&os_);
    });
    gate.WaitReached();
    CleanUp(0x100);
    EXPECT_TRUE(gLog.empty()) << "the client is not freed under the request";
    EXPECT_EQ(Command(&os_, AC3API_CMD_START, handle), E_FAIL) << "the handle is already dead";
    gate.Open();
    request.join();
    EXPECT_EQ(sent, S_OK);
    EXPECT_EQ(gLog, (std::vector<std::string>{"manager client DataFrames 7 4", "manager client gone"}));
}

// An open that finds the device's streams in use answers AC3API_E_BUSY,
// which a program can tell from no device (E_FAIL): past the requester's
// share the device is not even asked; a refusal of the device is busy
// whether AC-3 clients hold the card's streams or other programs do (ASIO
// hosts, with no AC-3 client open); a lack of memory, or a device that does
// not serve the API, is passed on as it is.
TEST_F(Ac3Handler, AnOpenOfADeviceInUseIsBusyNotNoDevice)
{
    ULONG mine[kAc3ClientShare];
    for (ULONG& handle : mine) handle = Open();
    gLog.clear();
    Open(AC3API_E_BUSY);
    EXPECT_TRUE(gLog.empty()) << "past its share: the device was not asked";

    const struct {
        const char* what;
        HRESULT refusal;
        HRESULT answer;
    } cases[] = {
        {"no stream left", E_FAIL, AC3API_E_BUSY},
        {"no memory", E_OUTOFMEMORY, E_OUTOFMEMORY},
        {"the API not served", E_NOTIMPL, E_NOTIMPL},
    };
    for (bool clientsOpen : {true, false}) {
        SCOPED_TRACE(clientsOpen ? "AC-3 clients open" : "no AC-3 client open");
        if (!clientsOpen) {
            for (ULONG handle : mine) EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, handle), S_OK);
        }
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x200));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            manager_->createResult = c.refusal;
            Open(c.answer);
        }
        manager_->createResult = S_OK;
        const ULONG other = Open();
        EXPECT_NE(other, 0u) << "another process is served";
        EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, other), S_OK);
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
    }
    const ULONG again = Open();
    EXPECT_NE(again, 0u) << "served again once its clients are closed";
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, again), S_OK);
}

// Two opens of one process at once, one client short of its share: both
// find room in the share before the device makes their clients, and the
// one handed out second finds the share taken meanwhile: it answers busy
// and its client goes.
TEST_F(Ac3Handler, TwoOpensAtOnceStayWithinTheShare)
{
    ULONG held[kAc3ClientShare - 1];
    for (ULONG& handle : held) handle = Open();
    Gate gate;
    manager_->gate = &gate;
    HRESULT first = E_UNEXPECTED;
    std::thread racing([&] {
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
        Request r;
        r.words[0] = AC3API_CMD_OPEN;
        first = r.Send(&os_);
    });
    gate.WaitReached();
    manager_->gate = nullptr;
    gLog.clear();
    const ULONG second = Open();
    gate.Open();
    racing.join();
    EXPECT_EQ(first, AC3API_E_BUSY) << "past its share";
    EXPECT_EQ(gLog, (std::vector<std::string>{"manager CreateAC3API", "manager CreateAC3API", "manager client gone"}));
    ULONG mine = 0;
    EXPECT_EQ(Ac3ClientsLive(&mine), kAc3ClientShare);
    EXPECT_EQ(mine, kAc3ClientShare);
    for (ULONG handle : held) EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, handle), S_OK);
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, second), S_OK);
}

// A cleanup asked for above PASSIVE_LEVEL closes the process's clients in
// a work item, not never; a client the process opened after the ask stays.
TEST_F(Ac3Handler, ACleanupAbovePassiveLevelClosesTheClientsInAWorkItem)
{
    TvKeSetManualClock(TRUE);
    const ULONG before = Open();
    IasDispatchCleanup* cleanup = Cleanup();
    ASSERT_NE(cleanup, nullptr);
    gLog.clear();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    cleanup->ReleaseOwner(0x100);
    KeLowerIrql(old);
    EXPECT_TRUE(gLog.empty()) << "nothing is closed at DISPATCH_LEVEL";
    const ULONG after = Open();
    gLog.clear();
    EXPECT_EQ(TvExRunWorkItems(), 1u);
    EXPECT_EQ(gLog, std::vector<std::string>{"manager client gone"});
    EXPECT_EQ(Command(&os_, AC3API_CMD_START, before), E_FAIL) << "its handle is dead";
    gLog.clear();
    EXPECT_EQ(Command(&os_, AC3API_CMD_START, after), S_OK) << "the client opened since stays";
    EXPECT_EQ(Command(&os_, AC3API_CMD_CLOSE, after), S_OK);
    cleanup->Release();
    TvKeSetManualClock(FALSE);
}

}  // namespace
