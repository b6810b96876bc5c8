// A rig for the MIDI automation devices: OS services that publish the
// plug-in host (or not), an owner device whose QueryObject finds the
// plug-in engine double, and the class server's factory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../cbkossrv.h"
#include "drivercore.h"
#include "hwdoubles.h"
#include "stubtvdevice.h"
#include "tvfeatures.h"

namespace autotest {

// The plug-in host as published: counts its references.
class Host : public ITvUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
};

class AutoOs : public cbktest::CbkOsSrv {
public:
    HRESULT STDMETHODCALLTYPE QueryExternalInterface(REFGUID id, ITvUnknown** out) override
    {
        *out = nullptr;
        if (id != CLSID_FXH || !published) return E_FAIL;
        host.AddRef();
        *out = &host;
        return S_OK;
    }
    // Runs before every spin lock is taken (a test sees a thread arrive).
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override
    {
        if (beforeAcquire != nullptr) beforeAcquire();
        return CbkOsSrv::AcquireSpinLock(lock);
    }
    // Runs when a reference is taken (a client being made takes one first).
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        if (onAddRef) {
            auto run = std::move(onAddRef);
            onAddRef = nullptr;
            run();
        }
        return CbkOsSrv::AddRef();
    }
    bool published = true;
    Host host;
    void (*beforeAcquire)() = nullptr;
    std::function<void()> onAddRef;
};

// An endpoint that the engine's thread and the miniport's may call at
// once: its count, record and cookies under a mutex. It counts the calls
// (and references taken) while nobody but the engine held it (a caller
// past its check whose reference went meanwhile), and the cookies advised
// and unadvised; the
// test's `during` runs inside a send or an advise, before it returns, on
// the caller's thread (with the sink advised, for an advise), as an event
// the engine raises on another thread at that moment would.
class Endpoint : public hwdoubles::MidiEndpoint {
public:
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        Check();  // a reference is taken from one its taker holds
        return ++refs;
    }
    // The engine hands it out.
    void Handed()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        ++refs;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return --refs;
    }
    HRESULT STDMETHODCALLTYPE SendMessage(ULONG channel, ULONG message) override
    {
        HRESULT hr;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            hr = MidiEndpoint::SendMessage(channel, message);
        }
        During(nullptr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE AdviseInput(ULONG zero, ITvUnknown* sink, PVOID context, ULONG* cookie) override
    {
        ULONG made = 0;
        HRESULT hr;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            hr = MidiEndpoint::AdviseInput(zero, sink, context, &made);
            ++open[made];
        }
        During(sink);
        if (cookie != nullptr) *cookie = made;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE AdviseOutput(ITvUnknown* sink, PVOID context, ULONG* cookie) override
    {
        ULONG made = 0;
        HRESULT hr;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            hr = MidiEndpoint::AdviseOutput(sink, context, &made);
            ++open[made];
        }
        During(sink);
        if (cookie != nullptr) *cookie = made;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        Check();
        auto it = open.find(cookie);
        if (it == open.end())
            ++strayUnadvises;
        else
            open.erase(it);
        return MidiEndpoint::Unadvise(cookie);
    }

    // Cookies advised and not yet unadvised; unadvises of cookies not
    // advised (or unadvised already); calls made unheld.
    std::map<ULONG, int> open;
    int strayUnadvises = 0;
    int unheldCalls = 0;
    std::function<void(ITvUnknown* sink)> during;

private:
    void Check()
    {
        if (refs < 2) ++unheldCalls;  // the engine's own reference only
    }
    void During(ITvUnknown* sink)
    {
        if (during) {
            auto run = std::move(during);
            during = nullptr;
            run(sink);
        }
        std::lock_guard<std::mutex> hold(m_mutex);
        Check();
    }
    std::mutex m_mutex;
};

// The engine double, whose endpoint creation can fail on its own, and
// whose endpoints are the ones above. The test's `during` runs once inside
// the call named `duringSlot` (the advise or an endpoint's creation),
// before it returns, as the engine's thread would at that moment.
class Engine : public hwdoubles::PluginEngine {
public:
    HRESULT STDMETHODCALLTYPE CreateOutputEndpoint(PVOID, PVOID, ULONG ports, PVOID record,
                                                   IhaMidiEndpoint** endpoint) override
    {
        return Hand("CreateOutputEndpoint", &output, ports, record, endpoint);
    }
    HRESULT STDMETHODCALLTYPE CreateInputEndpoint(PVOID, PVOID, ULONG ports, PVOID record,
                                                  IhaMidiEndpoint** endpoint) override
    {
        return Hand("CreateInputEndpoint", &input, ports, record, endpoint);
    }
    HRESULT STDMETHODCALLTYPE Advise(IhaPluginEngineNotifySink* s, PVOID context, ULONG* cookie) override
    {
        const HRESULT hr = PluginEngine::Advise(s, context, cookie);
        During("Advise");
        return hr;
    }
    HRESULT createAnswer = S_OK;
    Endpoint output, input;
    std::string duringSlot;
    std::function<void()> during;

private:
    HRESULT Hand(const char* slot, Endpoint* e, ULONG ports, PVOID record, IhaMidiEndpoint** out)
    {
        HRESULT hr = Record(slot, ports, Word(record));
        if (hr >= 0) hr = createAnswer;
        *out = hr >= 0 ? e : nullptr;
        if (hr >= 0) e->Handed();
        During(slot);
        return hr;
    }
    void During(const std::string& slot)
    {
        if (!during || slot != duringSlot) return;
        auto run = std::move(during);
        during = nullptr;
        run();
    }
};

// The owner: its OS services, and the engine by QueryObject.
class Owner : public StubTvDevice {
public:
    explicit Owner(AutoOs* os) : m_os(os) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid == IID_IasOSSrv) {
            m_os->AddRef();
            *out = static_cast<IasOSSrv*>(m_os);
        } else if (iid == IID_ITvDevice) {
            ++refs;
            *out = static_cast<ITvDevice*>(this);
        }
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override
    {
        asked = {renderer, component, name != nullptr ? std::u16string(name) : u""};
        *out = nullptr;
        if (!hasEngine) return E_FAIL;
        engine.AddRef();
        *out = static_cast<IhaPluginEngine*>(&engine);
        return S_OK;
    }

    struct Asked {
        GUID renderer, component;
        std::u16string name;
    } asked{};
    bool hasEngine = true;
    Engine engine;
    ULONG refs = 1;

private:
    AutoOs* m_os;
};

inline const GUID kRenderer = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline const GUID kConnection = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};

class AutoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        blocks_ = cbktest::DriverBlocks();
        void* made = nullptr;
        ASSERT_EQ(
            CasMidiAutomationGetClassObject(CLSID_TvMIDIAutomation, 0, nullptr, IID_ITvClassFactory, &owner_, &made),
            S_OK);
        factory_ = static_cast<ITvClassFactory*>(made);
    }
    void TearDown() override
    {
        if (factory_ != nullptr) {
            EXPECT_EQ(factory_->Release(), 0u);
        }
        EXPECT_EQ(cbktest::DriverBlocks(), blocks_) << "driver memory leaked";
        EXPECT_EQ(owner_.refs, 1u);
        EXPECT_EQ(os_.References(), 1u);
        EXPECT_EQ(owner_.engine.refs, 1u);
        EXPECT_EQ(owner_.engine.output.refs, 1u);
        EXPECT_EQ(owner_.engine.input.refs, 1u);
        EXPECT_EQ(os_.host.refs, 1u);
    }

    // A device of `id` with its feature face; the features that bind it set.
    template <class Face>
    Face* Make(const GUID& id, ITvFeatureSet** features)
    {
        void* made = nullptr;
        EXPECT_EQ(factory_->CreateInstance(nullptr, id, &made), S_OK);
        auto* face = static_cast<Face*>(made);
        void* set = nullptr;
        EXPECT_EQ(face->QueryInterface(IID_ITvFeatureSet, &set), S_OK);
        *features = static_cast<ITvFeatureSet*>(set);
        GUID value = kRenderer;
        Property_Value_Format v{16, 0, &value, 0};
        EXPECT_EQ((*features)->SetFeature(FEATUREUID_CrossRendererRID_1, &v), S_OK);
        char16_t tag[] = u"FxEngine";
        v = {sizeof tag, 0, tag, 0};
        EXPECT_EQ((*features)->SetFeature(FEATUREUID_CrossRendererTagname_1, &v), S_OK);
        GUID connection = kConnection;
        EXPECT_EQ((*features)->SetConnection(&connection, 1), S_OK);
        return face;
    }
    // Drops a device made by Make: its owner shuts it down first.
    template <class Face>
    void Drop(Face* face, ITvFeatureSet* features)
    {
        void* shut = nullptr;
        ASSERT_EQ(face->QueryInterface(IID_ITvExplicit, &shut), S_OK);
        static_cast<ITvExplicit*>(shut)->Shutdown();
        static_cast<ITvExplicit*>(shut)->Release();
        features->Release();
        EXPECT_EQ(face->Release(), 0u);
    }

    AutoOs os_;
    Owner owner_{&os_};
    ITvClassFactory* factory_ = nullptr;
    ULONG blocks_ = 0;
};

}  // namespace autotest
