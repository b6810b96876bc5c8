// The audio device's configuration walk over a scripted feature database:
// which renderers a mode creates, updates, skips or applies to existing
// components, how a feature larger than the value buffer is read again,
// where a stored size of 0 ends a component's walk, and how the board's
// own renderer ends the walk of its mode; the card's name from the custom
// profile's description; where the high-DPC mode serves the interrupt; the
// interrupt stopped and started again with the card's power. The
// device starts over a double of the OS services that hands out the
// hardware manager, the feature manager, the components and the strings.
#include "audiodevice.h"
#include "drivercore.h"
#include "itvfeaturemgr.h"
#include "startrecorder.h"
#include "stubhwmgr.h"
#include "stubtvstring.h"
#include "tvfeatures.h"
#include "tvids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

GUID G(ULONG n) { return GUID{0x6B3E0000 + n, 0x41C2, 0x4D7A, {0x9E, 0x10, 0x35, 0x0F, 0x22, 0x6A, 0x81, 0x4C}}; }

const GUID kCardClass = G(1000);
const GUID kComponentClass = G(1001);

struct FeatureRow {
    GUID id;
    ULONG size;  // stored size; 0 is a key with an empty value
    UCHAR fill;
};

struct ComponentRow {
    std::u16string key;
    GUID componentId;
    std::vector<FeatureRow> features;  // absent ones are not listed
};

struct RendererRow {
    std::u16string key;
    GUID id;
    std::u16string config;
    ULONG flags;
    std::vector<ComponentRow> components;
};

struct Asked {
    GUID component, feature;
    ULONG capacity;
};

// A feature database: one profile of renderers per mode; the custom
// profile (the card-name pass) holds nothing.
class FeatureDb final : public ITvFeatureMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    enFMgrInitialState STDMETHODCALLTYPE GetInitCount() override { return FMGR_STATE_INITIAL_DEFAULT; }
    HRESULT STDMETHODCALLTYPE Prepare(FEATUREMODE mode, FEATURESCALE scale) override
    {
        mode_ = mode;
        custom_ = scale == FEATURESCALE_CUSTOMPDT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unprepare() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Open(void* parent, const WCHAR* name, void** out) override
    {
        *out = nullptr;
        const size_t before = handles_.size();
        if (parent == nullptr) {
            if (custom_ ? customRoot : !profiles[mode_].empty())
                handles_.push_back({custom_ ? &customProfile : &profiles[mode_], nullptr, nullptr});
        } else {
            const Handle h = *static_cast<Handle*>(parent);
            const std::u16string key(name);
            if (h.renderer == nullptr) {
                for (const RendererRow& r : *h.profile)
                    if (r.key == key) handles_.push_back({h.profile, &r, nullptr});
            } else {
                for (const ComponentRow& c : h.renderer->components)
                    if (c.key == key) handles_.push_back({h.profile, h.renderer, &c});
            }
        }
        if (handles_.size() == before) return E_FAIL;
        *out = &handles_.back();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFeature(void* key, REFGUID feature, Property_Value_Format* value) override
    {
        const ComponentRow* c = key != nullptr ? static_cast<Handle*>(key)->component : nullptr;
        if (c == nullptr && custom_ && IsEqualGUID(feature, FEATUREUID_CardDescription) && !cardDescription.empty()) {
            value->found = 1;
            value->size = ULONG(cardDescription.size());
            std::memcpy(value->data, cardDescription.data(), cardDescription.size());
            return S_OK;
        }
        if (c == nullptr) {
            value->found = 0;
            return E_FAIL;
        }
        asked.push_back({c->componentId, feature, value->size});
        for (const FeatureRow& f : c->features) {
            if (!IsEqualGUID(f.id, feature)) continue;
            value->found = 1;
            const ULONG capacity = value->size;
            value->size = f.size;
            if (f.size == 0) return E_FAIL;
            if (f.size > capacity) return E_INVALIDARG;
            std::memset(value->data, f.fill, f.size);
            return S_OK;
        }
        value->found = 0;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE EnumRenderer(void* key, ULONG index, WCHAR* name, GUID* id, WCHAR* config,
                                           ULONG* flags) override
    {
        const auto& profile = *static_cast<Handle*>(key)->profile;
        if (index >= profile.size()) return E_FAIL;
        const RendererRow& r = profile[index];
        Copy(name, r.key, TVFMGR_KEY_NAME_CHARS);
        Copy(config, r.config, TVFMGR_CONFIG_NAME_CHARS);
        *id = r.id;
        *flags = r.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumComponent(void* key, ULONG index, WCHAR* name, GUID* component, GUID* classId, GUID*,
                                            ULONG* count, ULONG*) override
    {
        const RendererRow* r = static_cast<Handle*>(key)->renderer;
        if (r == nullptr || index >= r->components.size()) return E_FAIL;
        Copy(name, r->components[index].key, TVFMGR_KEY_NAME_CHARS);
        *component = r->components[index].componentId;
        *classId = kComponentClass;
        *count = 0;
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    std::vector<RendererRow> profiles[6];
    // The custom profile: its root opens when set, holds no renderer and
    // may hold the card description (a string id).
    bool customRoot = false;
    std::vector<UCHAR> cardDescription;
    std::vector<Asked> asked;
    long refs = 1;

private:
    struct Handle {
        const std::vector<RendererRow>* profile;
        const RendererRow* renderer;
        const ComponentRow* component;
    };
    static void Copy(WCHAR* out, const std::u16string& text, size_t capacity)
    {
        const size_t n = std::min(text.size(), capacity - 1);
        for (size_t i = 0; i < n; ++i) out[i] = text[i];
        out[n] = 0;
    }
    FEATUREMODE mode_ = FEATUREMODE_PRODUCT_FEATURE;
    bool custom_ = false;
    const std::vector<RendererRow> customProfile;
    std::deque<Handle> handles_;
};

struct Received {
    GUID feature;
    std::vector<UCHAR> bytes;
};

// A component made by class id: the features it supports, what it was
// given.
class Component final : public ITvFeatureSet {
public:
    Component(GUID id, std::vector<GUID> supported) : id(id), supported(std::move(supported)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (!IsEqualGUID(iid, IID_ITvFeatureSet) && !IsEqualGUID(iid, IID_ITvUnknown)) return E_NOINTERFACE;
        *out = static_cast<ITvFeatureSet*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override
    {
        if (index >= supported.size()) return E_FAIL;
        feature = supported[index];
        size = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override
    {
        const auto* p = static_cast<const UCHAR*>(value->data);
        received.push_back({feature, std::vector<UCHAR>(p, p + value->size)});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID, Property_Value_Format*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID*, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState) override { return ++commits, S_OK; }
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID, WCHAR*) override { return ++renderers, S_OK; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    GUID id;
    std::vector<GUID> supported;
    std::vector<Received> received;
    int commits = 0, renderers = 0;
    long refs = 1;
};

// A power change the card's power facet was asked for, with the interrupt
// starts and stops the OS services had seen by then.
struct PowerCall {
    HAPOWERSTATE state;
    long starts, stops;
    bool operator==(const PowerCall& o) const
    {
        return state == o.state && starts == o.starts && stops == o.stops;
    }
};

class HwMgr final : public StubAudioHwMgr, public IhaPowerMgmt {
public:
    // The power facet is answered once os is set.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (os == nullptr || !IsEqualGUID(iid, IID_IhaPowerMgmt)) return StubAudioHwMgr::QueryInterface(iid, out);
        *out = static_cast<IhaPowerMgmt*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return StubAudioHwMgr::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return StubAudioHwMgr::Release(); }
    HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE state) override
    {
        powerCalls.push_back({state, os->InterruptStarts(), os->InterruptStops()});
        return powerResult;
    }
    const tvfake::FakeOsSrv* os = nullptr;
    HRESULT powerResult = S_OK;
    std::vector<PowerCall> powerCalls;

    ULONG STDMETHODCALLTYPE IsInterruptPending() override { return pending; }
    HRESULT STDMETHODCALLTYPE ServiceInterrupt() override { return ++serviced, S_OK; }
    HRESULT STDMETHODCALLTYPE ProcessDeferred() override { return ++deferred, S_OK; }
    ULONG pending = 0;
    int serviced = 0, deferred = 0;
    // Run when the card is enabled or disabled: a test's interrupt then.
    HRESULT STDMETHODCALLTYPE Enable(ULONG) override
    {
        if (atEnable) atEnable();
        return S_OK;
    }
    std::function<void()> atEnable;
    // The host memory it asks for, and the page runs it was handed.
    HRESULT STDMETHODCALLTYPE GetMemoryRequirement(HAMEMREQUIREMENT* req, ULONG index) override
    {
        if (index >= requirements.size()) return E_FAIL;
        *req = requirements[index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMemory(HAMEMREQUIREMENT*, PVOID pages) override
    {
        given.push_back(pages);
        return S_OK;
    }
    std::vector<HAMEMREQUIREMENT> requirements;
    std::vector<PVOID> given;
    HRESULT STDMETHODCALLTYPE GetHwDependentRenderers(const HAHWDEPRENDERER** table) override
    {
        *table = this->table;
        return S_OK;
    }
    const HAHWDEPRENDERER* table = nullptr;
};

// The string service: a "%s" display record gives the text of its string
// id, when it knows that id.
class Strings final : public StubTvString {
public:
    WCHAR* STDMETHODCALLTYPE TvGetLocalizedDisplayValueW(const _tvlocdisp& record, ULONG capacity,
                                                         WCHAR* out) override
    {
        if (std::strcmp(record.format, "%s") != 0 || !IsEqualGUID(record.id, id) ||
            (text.size() + 1) * sizeof(WCHAR) > capacity)
            return nullptr;
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        return out;
    }

    GUID id = {};
    std::u16string text;
};

// The start's OS services handing out the card's hardware manager, the
// feature database and the components by class id.
class ConfigOs final : public adaptertest::StartRecorder {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (strings == nullptr || !IsEqualGUID(iid, IID_IasTvString)) return StartRecorder::QueryInterface(iid, out);
        *out = static_cast<IasTvString*>(strings);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateHardwareInstance(REFCLSID clsid, ITvUnknown*, REFIID iid, void** out) override
    {
        *out = nullptr;
        if (IsEqualGUID(clsid, kCardClass) && IsEqualGUID(iid, IID_IhaAudioHwMgr)) {
            hw.AddRef();
            *out = static_cast<IhaAudioHwMgr*>(&hw);
        } else if (IsEqualGUID(iid, IID_ITvFeatureMgr)) {
            db.AddRef();
            *out = static_cast<ITvFeatureMgr*>(&db);
        } else if (IsEqualGUID(clsid, kComponentClass)) {
            made.push_back(iid);
            for (Component& c : components)
                if (IsEqualGUID(c.id, iid)) {
                    c.AddRef();
                    *out = static_cast<ITvFeatureSet*>(&c);
                }
        }
        return *out != nullptr ? S_OK : E_FAIL;
    }
    // Page runs up to pageLimit bytes; every size asked is noted (contiguous
    // or not), and a run is the address of its size's note.
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG) override { return Pages(false, size); }
    void* STDMETHODCALLTYPE AllocContiguousPages(ULONG size, ITvDevice*) override { return Pages(true, size); }
    HRESULT STDMETHODCALLTYPE LockPages(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreePages(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ScheduleDpc(void*, TVDEFERREDROUTINE, void*) override { return ++dpcs, S_OK; }
    int dpcs = 0;
    void* Pages(bool contiguous, ULONG size)
    {
        asked.push_back({contiguous, size});
        return size <= pageLimit ? &asked.back() : nullptr;
    }
    Component* Find(const GUID& id)
    {
        for (Component& c : components)
            if (IsEqualGUID(c.id, id)) return &c;
        return nullptr;
    }

    HwMgr hw;
    FeatureDb db;
    Strings* strings = nullptr;  // none: the OS services do not answer the string service
    std::deque<Component> components;
    std::vector<GUID> made;  // component ids created
    ULONG pageLimit = 0;
    std::deque<std::pair<bool, ULONG>> asked;
};

std::vector<ULONG> Numbers(const std::vector<GUID>& ids)
{
    std::vector<ULONG> out;
    for (const GUID& g : ids) out.push_back(g.Data1 - 0x6B3E0000);
    return out;
}

TEST(AudioDeviceConfiguration, WalksTheDatabaseByModeFlagsAndFeatureSizes)
{
    ConfigOs os;
    // Features: 1 of 8 bytes, 2 of 100 (over the first buffer of 64),
    // 3 of 80, 4 absent, 5 a key of size 0, 6 never reached after it.
    const FeatureRow f1{G(101), 8, 0x11}, f2{G(102), 100, 0x22}, f3{G(103), 80, 0x33}, f5{G(105), 0, 0},
        f6{G(106), 4, 0x66}, f7{G(107), 4, 0x77}, f8{G(108), 4, 0x88};
    os.components.emplace_back(G(11), std::vector<GUID>{});
    os.components.emplace_back(G(12), std::vector<GUID>{});
    os.components.emplace_back(G(13), std::vector<GUID>{f7.id});
    os.components.emplace_back(G(14), std::vector<GUID>{f1.id, f2.id, f3.id, G(104), f5.id, f6.id, f8.id});
    os.components.emplace_back(G(19), std::vector<GUID>{});
    const ComponentRow full{u"C14", G(14), {f1, f2, f3, f5, f6}};
    // clang-format off
    os.db.profiles[FEATUREMODE_PRODUCT_FEATURE] = {
        {u"R1", G(1), u"skip", 0x05, {{u"C11", G(11), {}}}},       // create and destroy: skipped
        {u"R2", G(2), u"missing", 0x02, {{u"C12", G(12), {}}}},    // update, not yet made: skipped
        {u"R3", G(3), u"made", 0x03, {{u"C13", G(13), {}}}},       // update, not yet made, create: made
        {u"R4", G(4), u"main", 0x01, {full}},                      // create
    };
    os.db.profiles[FEATUREMODE_PRODUCT_SILICON] = {
        {u"R4", G(4), u"main", 0x02, {full}},                      // made already: updated only
        {u"R4", G(4), u"main", 0x05, {full}},                      // create and destroy of a made one: kept
    };
    // The hardware manager's own renderer, then two board renderers: only
    // the one named "vendor&subsystem" matches, and it ends the walk.
    os.db.profiles[FEATUREMODE_PRODUCT_DGBOARD] = {
        {u"H", G(5), u"hwdep", 0x08, {{u"C14", G(14), {f8}}}},
        {u"B1", G(6), u"7a1e&9999", 0x10, {{u"C13", G(13), {f7}}}},
        {u"B2", G(6), u"7a1e&1234", 0x10, {{u"C13", G(13), {f7}}}},
        {u"R9", G(9), u"after", 0x01, {{u"C19", G(19), {}}}},
    };
    // clang-format on
    const GUID hwdep = G(5);
    const HAHWDEPRENDERER table[] = {{&hwdep, u"hwdep"}, {nullptr, nullptr}};
    os.hw.table = table;

    _stHardwareInfo2 info2 = {};
    info2.busType = 3;  // no driver list: the card's own class
    info2.vendorID = 0x7A1E;
    info2.deviceID = 0x0B72;
    info2.HWClassID = kCardClass;
    os.SetHardwareInfo2(info2);
    ITvAudioDevice* audio = nullptr;
    ASSERT_EQ(CreateTvAudioDevice(&os, reinterpret_cast<void**>(&audio)), S_OK);
    _stHardwareInfo info = {};
    info.vendorID = 0x7A1E;
    info.subsys = 0x1234;
    audio->SetHandwareInfo(&info);
    ULONG sync = 0;  // stored; no interrupt reaches the device here
    audio->SetIOResource(0, 0xE000, 0x40);
    audio->SetIRQResource(0, reinterpret_cast<IInterruptSync*>(&sync));
    ASSERT_EQ(audio->Start(FEATURESCALE_TYPICAL), S_OK);

    EXPECT_EQ(Numbers(os.made), (std::vector<ULONG>{13, 14})) << "skipped renderers make nothing; the walk of "
                                                                 "the board's mode ends at its renderer";
    Component& made = *os.Find(G(13));
    Component& main = *os.Find(G(14));
    EXPECT_EQ(made.renderers, 1);
    EXPECT_EQ(main.renderers, 1) << "told its renderer only when created";

    // The first pass over the main component: the buffer grows to the
    // stored size once, later features use it, and the empty key ends the
    // walk before feature 6.
    std::vector<std::pair<ULONG, ULONG>> firstPass;
    for (const Asked& a : os.db.asked)
        if (IsEqualGUID(a.component, G(14)) && firstPass.size() < 7)
            firstPass.push_back({a.feature.Data1 - 0x6B3E0000, a.capacity});
    EXPECT_EQ(firstPass, (std::vector<std::pair<ULONG, ULONG>>{
                             {101, 64}, {102, 64}, {102, 100}, {103, 100}, {104, 100}, {105, 100}, {101, 100}}));
    // Feature 6 is asked for only where its component's key holds no
    // empty value (the hardware manager's renderer).
    EXPECT_EQ(std::count_if(os.db.asked.begin(), os.db.asked.end(),
                            [&](const Asked& a) { return IsEqualGUID(a.feature, f6.id); }),
              1);

    // Created, then updated: features 1-3 twice; then feature 8 from the
    // hardware manager's renderer; the board renderer gave feature 7.
    std::vector<ULONG> given;
    for (const Received& r : main.received) {
        given.push_back(r.feature.Data1 - 0x6B3E0000);
        const FeatureRow& row = r.feature.Data1 == f1.id.Data1   ? f1
                                : r.feature.Data1 == f2.id.Data1 ? f2
                                : r.feature.Data1 == f3.id.Data1 ? f3
                                                                 : f8;
        EXPECT_EQ(r.bytes, std::vector<UCHAR>(row.size, row.fill)) << given.back();
    }
    EXPECT_EQ(given, (std::vector<ULONG>{101, 102, 103, 101, 102, 103, 108}));
    ASSERT_EQ(made.received.size(), 1u);
    EXPECT_EQ(made.received[0].feature.Data1, f7.id.Data1);
    EXPECT_EQ(made.received[0].bytes, std::vector<UCHAR>(4, 0x77));
    EXPECT_EQ(made.commits, 2);
    EXPECT_EQ(main.commits, 2);

    EXPECT_EQ(audio->Stop(), S_OK);
    for (const Component& c : os.components) EXPECT_EQ(c.refs, 1) << Numbers({c.id})[0];
    audio->Release();
    EXPECT_EQ(os.hw.refs, 1);
    EXPECT_EQ(os.db.refs, 1);
}

// A started device of the card's class over os, its hardware record info.
// A device of the card given its resources, not started.
ITvAudioDevice* NewDevice(ConfigOs& os, _stHardwareInfo info)
{
    _stHardwareInfo2 info2 = {};
    info2.busType = 3;  // no driver list: the card's own class
    info2.HWClassID = kCardClass;
    os.SetHardwareInfo2(info2);
    os.SetHardwareInfo(info);
    ITvAudioDevice* audio = nullptr;
    EXPECT_EQ(CreateTvAudioDevice(&os, reinterpret_cast<void**>(&audio)), S_OK);
    if (audio == nullptr) return nullptr;
    audio->SetHandwareInfo(&info);
    static ULONG sync = 0;  // stored; the test calls the routines itself
    audio->SetIOResource(0, 0xE000, 0x40);
    audio->SetIRQResource(0, reinterpret_cast<IInterruptSync*>(&sync));
    return audio;
}

ITvAudioDevice* StartedDevice(ConfigOs& os, _stHardwareInfo info)
{
    ITvAudioDevice* audio = NewDevice(os, info);
    if (audio != nullptr) {
        EXPECT_EQ(audio->Start(FEATURESCALE_TYPICAL), S_OK);
    }
    return audio;
}

// The high-DPC mode says where the card's interrupt is served: not at all
// (0, only the deferred work runs), in the interrupt routine (1) or in the
// deferred routine (2). An interrupt the card does not claim is not ours.
TEST(AudioDeviceInterrupt, HighDpcModeChoosesWhereTheCardIsServed)
{
    const struct {
        enHighDpcMode mode;
        int inIsr, inDpc;
    } cases[] = {{0, 0, 0}, {TV_HIGHDPC_ISR, 1, 0}, {TV_HIGHDPC_DPC, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ConfigOs os;
        ITvAudioDevice* audio = StartedDevice(os, _stHardwareInfo{});
        ASSERT_NE(audio, nullptr);
        audio->SetHighDpcMode(c.mode);
        void* context = static_cast<TvAudioDevice*>(audio);
        EXPECT_FALSE(TvAudioDevice::Isr(context)) << "not pending";
        EXPECT_EQ(os.hw.serviced, 0);
        os.hw.pending = 1;
        EXPECT_TRUE(TvAudioDevice::Isr(context));
        EXPECT_EQ(os.hw.serviced, c.inIsr);
        TvAudioDevice::Dpc(context);
        EXPECT_EQ(os.hw.serviced, c.inIsr + c.inDpc);
        EXPECT_EQ(os.hw.deferred, 1);
        EXPECT_EQ(audio->Stop(), S_OK);
        audio->Release();
    }
}

// While the interrupt is connected but the device not started (the card
// enabled at the end of the start, disabled at the beginning of the stop),
// the card's pending interrupt is served at once and claimed, whatever the
// high-DPC mode, and no deferred work is queued for it.
TEST(AudioDeviceInterrupt, APendingInterruptIsServedWhileTheDeviceIsNotStarted)
{
    ConfigOs os;
    ITvAudioDevice* audio = NewDevice(os, _stHardwareInfo{});
    ASSERT_NE(audio, nullptr);
    audio->SetHighDpcMode(TV_HIGHDPC_DPC);
    void* context = static_cast<TvAudioDevice*>(audio);
    std::vector<BOOL> claimed;
    os.hw.atEnable = [&] {
        os.hw.pending = 1;
        claimed.push_back(TvAudioDevice::Isr(context));
        os.hw.pending = 0;
    };
    EXPECT_EQ(audio->Start(FEATURESCALE_TYPICAL), S_OK);
    EXPECT_EQ(audio->Stop(), S_OK);
    EXPECT_EQ(claimed, (std::vector<BOOL>{TRUE, TRUE}));
    EXPECT_EQ(os.hw.serviced, 2);
    EXPECT_EQ(os.dpcs, 0);
    audio->Release();
}

// Host memory the card asks for is taken at its size or, when that cannot
// be had, smaller: the delay memory (GUID_XTRAM) at half the size, then half
// again, while not below its minimum; any other kind once at its minimum.
// Each run obtained goes to the card; one that cannot be had fails the start.
TEST(AudioDeviceMemory, ARequirementThatDoesNotFitIsTriedSmaller)
{
    const GUID kOther = G(1001);
    const struct {
        const char* name;
        HAMEMREQUIREMENT requirement;
        ULONG limit;  // the largest run the OS services give
        bool started;
    } cases[] = {
        {"delay memory halved to fit", {GUID_XTRAM, 0x1000, 0x10000, 0, 1}, 0x3000, true},
        {"delay memory halved below its minimum", {GUID_XTRAM, 0x3800, 0x10000, 0, 1}, 0x3000, false},
        {"another kind once at its minimum", {kOther, 0x2000, 0x8000, 0, 0}, 0x3000, true},
        {"another kind whose minimum does not fit", {kOther, 0x4000, 0x8000, 0, 1}, 0x3000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HAMEMREQUIREMENT& r = c.requirement;
        // The sizes the rule gives, in order.
        std::vector<ULONG> sizes = {r.Size};
        if (IsEqualGUID(r.Kind, GUID_XTRAM)) {
            for (ULONG s = r.Size; s > c.limit && s / 2 >= r.MinimumSize;) sizes.push_back(s /= 2);
        } else if (r.Size > c.limit) {
            sizes.push_back(r.MinimumSize);
        }
        ConfigOs os;
        os.pageLimit = c.limit;
        os.hw.requirements = {r};
        _stHardwareInfo2 info2 = {};
        info2.busType = 3;
        info2.HWClassID = kCardClass;
        os.SetHardwareInfo2(info2);
        ITvAudioDevice* audio = nullptr;
        ASSERT_EQ(CreateTvAudioDevice(&os, reinterpret_cast<void**>(&audio)), S_OK);
        static ULONG sync = 0;
        audio->SetIOResource(0, 0xE000, 0x40);
        audio->SetIRQResource(0, reinterpret_cast<IInterruptSync*>(&sync));
        EXPECT_EQ(audio->Start(FEATURESCALE_TYPICAL), c.started ? S_OK : E_FAIL);
        std::vector<ULONG> asked;
        for (const auto& [contiguous, size] : os.asked) {
            EXPECT_EQ(contiguous, r.Contiguous != 0);
            asked.push_back(size);
        }
        EXPECT_EQ(asked, sizes);
        ASSERT_EQ(os.hw.given.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(os.hw.given[0], &os.asked.back()) << "the run obtained";
            EXPECT_EQ(audio->Stop(), S_OK);
        }
        audio->Release();
    }
}

// The device may shut down only while no client has it open.
TEST(AudioDeviceClients, ShutdownWaitsForTheLastClient)
{
    ConfigOs os;
    ITvAudioDevice* audio = StartedDevice(os, _stHardwareInfo{});
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->TestShutdownOK(), S_OK);
    EXPECT_EQ(audio->IncOpenClientCount(), S_OK);
    EXPECT_EQ(audio->IncOpenClientCount(), S_OK);
    EXPECT_EQ(audio->TestShutdownOK(), E_FAIL);
    EXPECT_EQ(audio->DecOpenClientCount(), S_OK);
    EXPECT_EQ(audio->TestShutdownOK(), E_FAIL) << "one client still has it open";
    EXPECT_EQ(audio->DecOpenClientCount(), S_OK);
    EXPECT_EQ(audio->TestShutdownOK(), S_OK);
    EXPECT_EQ(audio->Stop(), S_OK);
    audio->Release();
}

// The card's interrupt follows its power: a move into D3 stops it once the
// card took the state, leaving D3 for D0 starts it again before the card
// is told; D3 to D1 or D2 leaves it stopped, and a move the card refuses
// leaves it as it was. The started device has started it once.
TEST(AudioDevicePower, TheInterruptStopsInD3AndRestartsInD0)
{
    const struct {
        const char* name;
        std::vector<HAPOWERSTATE> path;  // from D0
        HRESULT cardAnswers;
        long starts, stops;  // in all, the start's included
        PowerCall last;      // what the card saw at the path's last step
    } cases[] = {
        {"D0 to D3: stopped after the card", {HAPOWER_D3}, S_OK, 1, 1, {HAPOWER_D3, 1, 0}},
        {"D3 to D0: started before the card", {HAPOWER_D3, HAPOWER_D0}, S_OK, 2, 1, {HAPOWER_D0, 2, 1}},
        {"D0 to D2 to D3", {HAPOWER_D2, HAPOWER_D3}, S_OK, 1, 1, {HAPOWER_D3, 1, 0}},
        {"D3 to D1 to D0: never restarted", {HAPOWER_D3, HAPOWER_D1, HAPOWER_D0}, S_OK, 1, 1, {HAPOWER_D0, 1, 1}},
        {"D3 refused by the card", {HAPOWER_D3}, E_FAIL, 1, 0, {HAPOWER_D3, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigOs os;
        os.hw.os = &os;
        ITvAudioDevice* audio = StartedDevice(os, _stHardwareInfo{});
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(os.InterruptStarts(), 1) << "the start";
        os.hw.powerResult = c.cardAnswers;
        for (HAPOWERSTATE state : c.path) audio->SetPowerState(state);
        EXPECT_EQ(os.InterruptStarts(), c.starts);
        EXPECT_EQ(os.InterruptStops(), c.stops);
        ASSERT_EQ(os.hw.powerCalls.size(), c.path.size());
        EXPECT_TRUE(os.hw.powerCalls.back() == c.last)
            << "the card saw " << os.hw.powerCalls.back().starts << " starts, " << os.hw.powerCalls.back().stops
            << " stops";
        EXPECT_EQ(audio->Stop(), S_OK);
        audio->Release();
    }
}

// The custom profile's card description names the card: its string id's
// text replaces the name of the hardware record, the rest of which is the
// OS services' own; without a description the name stays.
TEST(AudioDeviceConfiguration, TheCardIsNamedFromItsDescription)
{
    const GUID nameId = G(500);
    const struct {
        const char* what;
        bool described;
        std::u16string name;
    } cases[] = {{"a description names the card", true, u"Tavrel Q72 Studio"},
                 {"no description keeps the name", false, u"Board"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigOs os;
        Strings strings;
        strings.id = nameId;
        strings.text = u"Tavrel Q72 Studio";
        os.strings = &strings;
        os.db.customRoot = true;
        if (c.described) {
            os.db.cardDescription.resize(sizeof nameId);
            std::memcpy(os.db.cardDescription.data(), &nameId, sizeof nameId);
        }
        _stHardwareInfo info = {};
        info.vendorID = 0x7A1E;
        info.deviceID = 0x0B72;
        const std::u16string board = u"Board";
        std::copy(board.begin(), board.end(), info.szCardDesc);
        ITvAudioDevice* audio = StartedDevice(os, info);
        ASSERT_NE(audio, nullptr);
        const _stHardwareInfo* named = audio->GetHardwareInfo();
        EXPECT_EQ(std::u16string(named->szCardDesc), c.name);
        EXPECT_EQ(named->deviceID, 0x0B72u);
        EXPECT_EQ(audio->Stop(), S_OK);
        audio->Release();
    }
}

}  // namespace
