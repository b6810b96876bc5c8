// Doubles of the hardware abstraction's MIDI devices and the MIDI port with
// a miniport under test, shared by the MIDI miniports' tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cardrig.h"
#include "iha.h"
#include "iminiport.h"
#include "installer_double.h"
#include "resources_fixture.h"
#include "testgate.h"
#include "tvfeatures.h"

namespace miditest {

using minitest::Installer;
using Bytes = std::vector<UCHAR>;

// ---- Doubles -----------------------------------------------------------------------------

template <typename I>
class Counted : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_ITvUnknown || Answers(iid) ? static_cast<I*>(this) : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = --refs;
        if (left == 0) delete this;
        return ULONG(left);
    }
    LONG refs = 1;

protected:
    virtual ~Counted() = default;
    virtual bool Answers(REFIID) const { return false; }
};

// A client that takes at most `accept` bytes a call and records them.
class Client : public Counted<IhaMidiOutClient> {
public:
    Bytes got;
    ULONG accept = 0xFFFFFFFF;
    ULONG sends = 0, resets = 0;
    std::function<void()> duringSend;  // runs inside the next send, once

    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendMsg(ULONG, ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE SendBuffer(const BYTE* bytes, ULONG count) override
    {
        ++sends;
        if (duringSend) {
            auto run = std::move(duringSend);
            duringSend = nullptr;
            run();
        }
        const ULONG n = count < accept ? count : accept;
        got.insert(got.end(), bytes, bytes + n);
        return n;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        ++resets;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE SetMasterVolume(ULONG) override {}
    ULONG STDMETHODCALLTYPE GetMasterVolume() override { return 0; }
    void STDMETHODCALLTYPE SetMasterBalance(LONG) override {}
    LONG STDMETHODCALLTYPE GetMasterBalance() override { return 0; }
    void STDMETHODCALLTYPE SetUserData(PVOID) override {}
    PVOID STDMETHODCALLTYPE GetUserData() override { return nullptr; }
};

class Device : public Counted<IhaMidiOutDevice> {
public:
    HAMIDIDEVCAPS caps = {};
    Client* client = nullptr;  // the last one made

    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* out) override
    {
        *out = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateClient(PVOID, IhaMidiOutClient** out) override
    {
        if (client != nullptr) client->Release();
        client = new Client;
        client->AddRef();
        *out = client;
        return S_OK;
    }
    ~Device() override
    {
        if (client != nullptr) client->Release();
    }

private:
    bool Answers(REFIID iid) const override { return iid == IID_IhaMidiOutDevice; }
};

// A raw input client whose reads fail.
class FailingInClient : public Counted<IhaMidiInRawClient> {
public:
    HRESULT STDMETHODCALLTYPE Start() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Read(BYTE*, ULONG, ULONG* count) override
    {
        *count = 7;
        return E_FAIL;
    }
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { user = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return user; }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return 0; }
    PVOID user = nullptr;
};

class InDevice : public Counted<IhaMidiInDevice> {
public:
    HAMIDIDEVCAPS caps = {};
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* out) override
    {
        *out = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateRawClient(HAMIDIINCALLBACK, IhaMidiInRawClient** out) override
    {
        *out = new FailingInClient;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateStructuredClient(HAMIDIINSTRUCTUREDCALLBACK,
                                                     IhaMidiInStructuredClient** out) override
    {
        *out = nullptr;
        return E_NOTIMPL;
    }

private:
    bool Answers(REFIID iid) const override { return iid == IID_IhaMidiInDevice; }
};

// Runs a body (a stream's last release, say) on a thread the kernel knows
// and returns once that thread has ended or blocks in a kernel wait, so
// that a test sees whether the body waits for a routine it holds.
class KernelWaiter {
public:
    explicit KernelWaiter(std::function<void()> body)
    {
        const ULONG others = TvKeRunningThreads();
        m_thread = std::thread([this, run = std::move(body)] {
            TvKeAttachThread("waiter");
            m_known = true;
            run();
            m_ended = true;
            TvKeDetachThread();
        });
        while (!m_ended && !(m_known && TvKeRunningThreads() == others)) std::this_thread::yield();
    }
    ~KernelWaiter() { Join(); }
    bool Ended() const { return m_ended; }
    void Join()
    {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_known{false}, m_ended{false};
    std::thread m_thread;
};

// The queued work items run on a thread of their own, held inside the
// client's next send until the test lets them go: what a stream does
// meanwhile races a run in flight.
class HeldWorkItems {
public:
    explicit HeldWorkItems(Client* client)
    {
        client->duringSend = [this] { m_inSend.Pass(); };
        m_worker = std::thread([this] { m_runs = TvExRunWorkItems(); });
        m_inSend.WaitReached();
    }
    ~HeldWorkItems() { Finish(); }
    // The stream's last release, which must wait for the held run.
    template <class Stream>
    void Release(Stream* stream)
    {
        KernelWaiter close([stream] { EXPECT_EQ(stream->Release(), 0u); });
        EXPECT_FALSE(close.Ended()) << "the stream went while its work item ran";
        m_inSend.Open();
    }
    // Lets the runs go; how many ran.
    ULONG Finish()
    {
        m_inSend.Open();
        if (m_worker.joinable()) m_worker.join();
        return m_runs;
    }

private:
    tvtest::Gate m_inSend;
    ULONG m_runs = 0;
    std::thread m_worker;
};

// ---- The filter --------------------------------------------------------------------------

enum class Resources { PortAndInterrupt, TwoPorts, NoInterrupt, PortOnly, TwoInterrupts, Dma, EmptyPort, NoPort };

IResourceList* NewResources(Resources kind)
{
    pctest::ResourceBuilder list;
    if (kind != Resources::NoPort) list.Port(0xD400, kind == Resources::EmptyPort ? 0 : 0x40);
    if (kind == Resources::TwoPorts) list.Port(0xD480, 0x40);
    if (kind != Resources::NoInterrupt && kind != Resources::PortOnly) list.Interrupt(11, 0x3B, 1);
    if (kind == Resources::TwoInterrupts) list.Interrupt(12, 0x3C, 1);
    if (kind == Resources::Dma) list.Dma(1, 0);
    return pctest::NewList(list, list);
}

struct Filter {
    typedef NTSTATUS (*Create)(IUnknown**, REFCLSID, IUnknown*, POOL_TYPE);
    explicit Filter(Create routine) : create(routine) {}
    Create create;
    Installer* installer = new Installer;
    IPort* port = nullptr;
    IUnknown* miniport = nullptr;

    NTSTATUS Start(Resources kind = Resources::PortAndInterrupt)
    {
        EXPECT_EQ(create(&miniport, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        EXPECT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
        IResourceList* resources = NewResources(kind);
        const NTSTATUS status = port->Init(nullptr, nullptr, miniport, installer, resources);
        resources->Release();
        return status;
    }
    void Deferred(ULONG on) { installer->SetFeature(FEATUREUID_DeferredMidiOutput, &on, sizeof on); }
    IMiniportMidi* Mini() const { return static_cast<IMiniportMidi*>(miniport); }
    // A render stream made by the miniport itself.
    IMiniportMidiStream* NewStream(NTSTATUS expect = STATUS_SUCCESS, BOOLEAN capture = FALSE)
    {
        IMiniportMidiStream* stream = nullptr;
        IServiceGroup* group = reinterpret_cast<IServiceGroup*>(1);
        EXPECT_EQ(Mini()->NewStream(&stream, nullptr, NonPagedPool, 0, capture, nullptr, &group), expect);
        EXPECT_EQ(group, nullptr);
        return stream;
    }
    const PCPIN_DESCRIPTOR& Pin(ULONG n) const
    {
        const PCFILTER_DESCRIPTOR* d = nullptr;
        Mini()->GetDescription(&d);
        return d->Pins[n];
    }
    ~Filter()
    {
        if (port != nullptr) {
            IPortExt* ext = nullptr;
            if (NT_SUCCESS(port->QueryInterface(IID_IPortMidiExt, reinterpret_cast<void**>(&ext)))) {
                ext->ReleaseChildren();
                ext->Release();
            }
        }
        if (miniport != nullptr) {
            EXPECT_EQ(miniport->Release(), 0u);
        }
        if (port != nullptr) {
            EXPECT_EQ(port->Release(), 0u);
        }
        installer->Release();
    }
};

inline ULONG Write(IMiniportMidiStream* stream, const Bytes& bytes)
{
    ULONG written = 0xFFFFFFFF;
    EXPECT_EQ(stream->Write(const_cast<UCHAR*>(bytes.data()), ULONG(bytes.size()), &written), STATUS_SUCCESS);
    return written;
}

// The card rig for a whole test program, its MIDI output recorded in
// `file`; each test checks that the pool got back what it gave.
class MidiCardTest : public pctest::PoolCheckedTest {
protected:
    static void StartCard(const char* file)
    {
        tvcard::CardDescription d;
        d.MidiOut = cardtest::Out(file);
        cardtest::Rig::Start(d);
    }
    static void TearDownTestSuite() { cardtest::Rig::Finish(); }
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        ASSERT_NE(cardtest::Rig::Current()->mgr, nullptr);
    }
};

// A stream of the filter's port as a client opens it, running.
inline IPortMidiStreamExt* OpenRunningStream(const Filter& f, BOOL capture, pctest::EventTap& tap)
{
    IPortMidiStreamExt* stream = nullptr;
    pctest::OpenMidiStream(f.port, &stream);
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) return nullptr;
    EXPECT_EQ(stream->AcquireStream(capture, tap.Client()), STATUS_SUCCESS);
    if (!capture) {
        EXPECT_EQ(stream->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    }
    return stream;
}

// The card's reset of a stopped client: all notes off on every channel,
// as bytes in hexadecimal.
inline std::string AllNotesOff()
{
    std::string text;
    for (int channel = 0; channel < 16; ++channel) {
        char message[8];
        std::snprintf(message, sizeof message, "b%x7b00", channel);
        text += message;
    }
    return text;
}

}  // namespace miditest
