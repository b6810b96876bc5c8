// The MIDI synthesizer miniport through the real MIDI port: over the
// software card (its MIDI recorder compared with mido's splitting of the
// bytes sent, its wavetable device registered with a bank manager double),
// and over a MIDI-out device double where the deferred queue's order and
// its client's refusals are the point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cardrig.h"
#include "expool.h"
#include "iha.h"
#include "iminiport.h"
#include "installer_double.h"
#include "iwtmdevreg.h"
#include "midipins.h"
#include "midi_doubles.h"
#include "minisynth.h"
#include "resources_fixture.h"
#include "tvfeatures.h"

namespace {

using cardtest::Rig;
using namespace miditest;

// Only its identity matters here: the miniport hands it on, and the card's
// calls are refused, so the card makes no MIDI space.
class Management : public Counted<IasWTPresetSampleMgmt> {
    bool Answers(REFIID iid) const override { return iid == IID_IasWTPresetSampleMgmt; }
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTPSMCALLBACK, PVOID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCacheMode(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMIDISynthMode(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateMIDISpaceInstance(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroyMIDISpaceInstance(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SaveMIDISpaceInstance(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Bind(ULONG, IasWTNavigate**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReBind(IasWTNavigate*, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnBind(IasWTNavigate*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES*, ULONG, ULONG, PVOID, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES*, ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ParseAndDownloadObject(ASSPOBJECTPROPERTIES*, ULONG, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnloadObject(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnloadMIDISpaceLocation(ULONG, ASMIDIINDEX*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectProperties(ASSPOBJECTPROPERTIES*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendControlData(ULONG, ULONG, IasWTNavigate*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddWTPathInfo(ULONG, const TVCHAR*, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteWTPathInfo(ULONG, PVOID) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
};

// The bank manager's register: what it was given, and who still held the
// per-device interface when the device left.
class BankManager : public Counted<IosWTManDeviceRegister> {
public:
    Management* management = new Management;
    OSENGDEVHEADER header = {};
    OSENGDEVPAYLOAD payload = {};
    ULONG interfaceType = 0xFFFFFFFF;
    LONG refsAtUnRegister = -1;
    int registers = 0, unregisters = 0;

    HRESULT STDMETHODCALLTYPE Register(OSENGDEVCAPS* caps, IasWTPresetSampleMgmt** out) override
    {
        ++registers;
        header = *caps->Header;
        payload = *static_cast<OSENGDEVPAYLOAD*>(caps->Payload);
        interfaceType = caps->InterfaceType;
        management->AddRef();
        *out = management;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnRegister(IasWTPresetSampleMgmt* m) override
    {
        ++unregisters;
        EXPECT_EQ(m, management);
        refsAtUnRegister = management->refs;
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
    ~BankManager() override { management->Release(); }

private:
    bool Answers(REFIID iid) const override { return iid == IID_IosWTManDeviceRegister; }
};

// A running deferred stream of a filter over a port device double.
struct DeferredStream {
    DeferredStream()
    {
        device->caps.Technology = HAMIDI_TECH_PORT;
        f.installer->components[0] = device;
        f.Deferred(1);
        EXPECT_EQ(f.Start(), STATUS_SUCCESS);
        stream = f.NewStream();
        if (stream != nullptr) {
            EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        }
        client = device->client;
    }
    Device* device = new Device;  // the installer's
    Filter f{CreateMiniportMidiSynthQ7X};
    IMiniportMidiStream* stream = nullptr;
    Client* client = nullptr;
};

class SynthMiniportTest : public MidiCardTest {
protected:
    static void SetUpTestSuite() { StartCard("synth_miniport.mid"); }
};

// ---- Tests ---------------------------------------------------------------------------------

// Short and system-exclusive messages played through the port, direct and
// deferred, reach the card's recorder as mido splits them. (Real-time bytes
// are left out: the recorder stores them as escaped events, which this
// mido reads as malformed system-exclusive messages.)
TEST_F(SynthMiniportTest, PlaysOnTheCardAsTheReferenceSplits)
{
    std::string sent;
    for (ULONG deferred : {0UL, 1UL}) {
        Filter f(CreateMiniportMidiSynthQ7X);
        f.installer->BindCard(0, IID_IhaMidiOutDevice, u"MIDI");
        f.Deferred(deferred);
        ASSERT_EQ(f.Start(), STATUS_SUCCESS);
        pctest::EventTap tap;
        IPortMidiStreamExt* stream = OpenRunningStream(f, FALSE, tap);
        ASSERT_NE(stream, nullptr);
        for (ULONG message : {0x00403C90UL, 0x000012C5UL, 0x004000E3UL})
            ASSERT_EQ(stream->Data(message), STATUS_SUCCESS);
        const Bytes buffer = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xB0, 0x07, 0x64, 0x80, 0x3C, 0x00};
        auto* user = static_cast<UCHAR*>(TvUserAlloc(PAGE_SIZE));
        std::memcpy(user, buffer.data(), buffer.size());
        ASSERT_EQ(stream->AddBuffer(user, ULONG(buffer.size()), nullptr), STATUS_SUCCESS);
        sent += "903c40c512e30040f07e7f0901f7b00764803c00";
        EXPECT_EQ(TvExRunWorkItems(), deferred != 0 ? 1u : 0u) << "one work item carries every queued write";
        pctest::CloseMidiStream(&stream, tap);
        // Closing stops the stream: the card's client is reset once, which
        // it does with all notes off on every channel.
        sent += AllNotesOff();
        TvUserFree(user);
        Rig::Current()->card->Flush();
        const std::string check = std::string(CARD_PYTHON3) + " " + cardtest::SourceDir() +
                                  "/tests/driver/miniport/midi/midi_check.py " + cardtest::Out("synth_miniport.mid") +
                                  " " + sent;
        EXPECT_EQ(std::system(check.c_str()), 0) << (deferred != 0 ? "deferred" : "direct");
    }
}

// A deferred stream hands its writes over in order, one work item at a
// time; what the client does not take stays first for the next run, and
// only a stop drops it.
TEST_F(SynthMiniportTest, DeferredWritesKeepTheirOrder)
{
    DeferredStream d;
    IMiniportMidiStream* stream = d.stream;
    Client* client = d.client;
    ASSERT_NE(stream, nullptr);

    // Three writes (inline, inline, own buffer), one work item.
    EXPECT_EQ(Write(stream, {0xC0, 0x05}), 2u);
    EXPECT_EQ(Write(stream, {0x90, 0x3C, 0x40, 0xF8}), 4u);
    EXPECT_EQ(Write(stream, {0xF0, 0x01, 0x02, 0x03, 0xF7}), 5u);
    EXPECT_EQ(TvExQueuedWorkItems(), 1u);
    EXPECT_TRUE(client->got.empty());
    EXPECT_EQ(TvExRunWorkItems(), 1u);
    EXPECT_EQ(client->got, (Bytes{0xC0, 0x05, 0x90, 0x3C, 0x40, 0xF8, 0xF0, 0x01, 0x02, 0x03, 0xF7}));
    EXPECT_EQ(client->sends, 3u);

    // A write made while the routine passes data on runs it exactly once more.
    client->got.clear();
    client->duringSend = [&] { Write(stream, {0x80, 0x3C, 0x00}); };
    Write(stream, {0xFE});
    EXPECT_EQ(TvExRunWorkItems(), 2u);
    EXPECT_EQ(client->got, (Bytes{0xFE, 0x80, 0x3C, 0x00}));

    // A client that takes three bytes a call: the rest waits, first in line.
    client->got.clear();
    client->accept = 3;
    Write(stream, {0xF0, 0x11, 0x22, 0x33, 0x44, 0xF7});
    EXPECT_EQ(TvExRunWorkItems(), 1u);
    EXPECT_EQ(client->got, (Bytes{0xF0, 0x11, 0x22}));
    EXPECT_EQ(TvExQueuedWorkItems(), 0u) << "no run while nothing new came";
    Write(stream, {0xB0, 0x07});
    TvExRunWorkItems();
    EXPECT_EQ(client->got, (Bytes{0xF0, 0x11, 0x22, 0x33, 0x44, 0xF7, 0xB0, 0x07}));

    // Stop drops what was not taken and resets the client once.
    client->got.clear();
    client->accept = 0;
    Write(stream, {0x90, 0x40, 0x40});
    TvExRunWorkItems();
    const ULONG resets = client->resets;
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(client->resets, resets + 1);
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(client->resets, resets + 1) << "no change, no reset";
    client->accept = 0xFFFFFFFF;
    Write(stream, {0xC1, 0x02});
    TvExRunWorkItems();
    EXPECT_EQ(client->got, (Bytes{0xC1, 0x02}));

    // Out of pool: nothing is queued and the write says so.
    TvPoolFailNextAllocations(2);
    ULONG written = 0xABCD;
    const Bytes longWrite(40, 0x7F);
    EXPECT_EQ(stream->Write(const_cast<UCHAR*>(longWrite.data()), ULONG(longWrite.size()), &written), STATUS_NO_MEMORY);
    TvPoolFailNextAllocations(0);
    EXPECT_EQ(written, 0xABCDu);
    EXPECT_EQ(TvExQueuedWorkItems(), 0u);

    // Destroying the stream with a run queued waits for it.
    Write(stream, {0xF8});
    EXPECT_EQ(TvExQueuedWorkItems(), 1u);
    std::thread worker([] {
        for (;;) {
            if (TvExRunWorkItems() != 0) return;
        }
    });
    EXPECT_EQ(stream->Release(), 0u);
    worker.join();
}

// A deferred stream stopped and closed while its work item passes a write
// on: the write made meanwhile is queued for one more run, the stop drops
// it, and the close waits for both runs before the stream goes.
TEST_F(SynthMiniportTest, StopAndCloseWhileTheWorkItemPassesDataOn)
{
    DeferredStream d;
    IMiniportMidiStream* stream = d.stream;
    Client* client = d.client;
    ASSERT_NE(stream, nullptr);

    Write(stream, {0x90, 0x3C, 0x40});
    HeldWorkItems held(client);
    Write(stream, {0x80, 0x3C, 0x00});
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(client->resets, 1u);
    held.Release(stream);
    EXPECT_EQ(held.Finish(), 2u) << "the run in flight and the one the write queued";
    EXPECT_EQ(client->got, (Bytes{0x90, 0x3C, 0x40})) << "the stop dropped the later write";
}

// A wavetable device is registered with the bank manager, the card keeps
// the per-device interface, and at the end the card lets go of it before
// the device leaves the bank manager.
TEST_F(SynthMiniportTest, WavetableDeviceRegistersWithTheBankManager)
{
    BankManager* bank = new BankManager;
    {
        Filter f(CreateMiniportMidiSynthQ7X);
        f.installer->BindCard(0, IID_IhaMidiOutDevice, u"Synth");
        f.installer->adapter->bankManager = bank;
        const std::u16string device = u"Card Synthesizer";
        const std::u16string engine = u"Orvo Q71";
        f.installer->SetFeature(FEATUREUID_DeviceDescription, device.c_str(), (device.size() + 1) * 2);
        f.installer->SetFeature(FEATUREUID_SynthEngineDescription, engine.c_str(), (engine.size() + 1) * 2);
        ASSERT_EQ(f.Start(), STATUS_SUCCESS);
        EXPECT_EQ(bank->registers, 1);
        EXPECT_EQ(bank->interfaceType, OSSP_INTERFACE_WTMAN);
        EXPECT_NE(bank->header.TranslatorFactory, nullptr) << "the card's translator factory";
        EXPECT_EQ(bank->payload.VersionMajor, 2);
        EXPECT_EQ(bank->payload.SecondMajor, 3);
        EXPECT_STREQ(bank->payload.DeviceName, "Card Synthesizer");
        EXPECT_STREQ(bank->payload.ChipName, "Orvo Q71");
        EXPECT_EQ(bank->management->refs, 3) << "the bank manager's, the miniport's and the card's";
        const KSDATARANGE_MUSIC* range =
            reinterpret_cast<const KSDATARANGE_MUSIC*>(f.Pin(0).KsPinDescriptor.DataRanges[0]);
        EXPECT_EQ(range->Technology, KSMUSIC_TECHNOLOGY_WAVETABLE);
    }
    EXPECT_EQ(bank->unregisters, 1);
    EXPECT_EQ(bank->refsAtUnRegister, 2) << "the card had let go first";
    EXPECT_EQ(bank->management->refs, 1);
    bank->Release();
}

// The names handed to the bank manager are converted in place: cut to the
// field, and never lost when the pool refuses memory (the conversion took
// pool and gave an empty name then).
TEST(SynthNames, ConvertedIntoTheFieldWithoutPool)
{
    const struct {
        const char16_t* source;
        ULONG n;
        const char* text;
        bool poolRefused;
    } cases[] = {
        {u"Card Synthesizer", 35, "Card Synthesizer", false},
        {u"Card Synthesizer", 35, "Card Synthesizer", true},
        {u"Card Synthesizer", 5, "Card", true},
        {u"", 35, "", false},
        {nullptr, 35, "", false},
    };
    for (const auto& c : cases) {
        char field[40];
        std::memset(field, '!', sizeof field);
        if (c.poolRefused) TvPoolFailNextAllocations(1000);
        wcsncvtcpy(field, reinterpret_cast<const WCHAR*>(c.source), c.n);
        TvPoolFailNextAllocations(0);
        EXPECT_STREQ(field, c.text) << c.n << (c.poolRefused ? " refused" : "");
        EXPECT_EQ(field[c.n], '!') << "nothing past the field";
    }
}

// Init and the stream pin from the device's capabilities and the
// resources, one row each.
TEST_F(SynthMiniportTest, InitAndPinFromCapsAndResources)
{
    struct Row {
        const char* what;
        Resources resources;
        bool withDevice;
        ULONG technology, instances;
        NTSTATUS status;
        const GUID* advertised;
        ULONG maxInstances;
    };
    const Row rows[] = {
        {"software synthesizer", Resources::PortAndInterrupt, true, HAMIDI_TECH_SOFTSYNTH, 4, STATUS_SUCCESS,
         &KSMUSIC_TECHNOLOGY_SWSYNTH, 0xFFFFFFFF},
        {"port, one client", Resources::PortAndInterrupt, true, HAMIDI_TECH_PORT, 0, STATUS_SUCCESS,
         &KSMUSIC_TECHNOLOGY_PORT, 1},
        {"technology past the table", Resources::PortAndInterrupt, true, 7, 0, STATUS_SUCCESS, &KSMUSIC_TECHNOLOGY_PORT,
         1},
        {"wavetable without its extension", Resources::PortAndInterrupt, true, HAMIDI_TECH_WAVETABLE, 0,
         STATUS_INVALID_DEVICE_REQUEST, nullptr, 0},
        {"two port ranges", Resources::TwoPorts, true, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR, nullptr, 0},
        {"no interrupt", Resources::NoInterrupt, true, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR, nullptr, 0},
        {"no MIDI-out device", Resources::PortAndInterrupt, false, 0, 0, STATUS_INVALID_DEVICE_REQUEST, nullptr, 0},
    };
    for (const Row& row : rows) {
        Filter f(CreateMiniportMidiSynthQ7X);
        Device* device = nullptr;
        if (row.withDevice) {
            device = new Device;
            device->caps.Technology = row.technology;
            device->caps.Instances = row.instances;
            device->caps.Channels = 16;
            device->caps.Notes = 48;
            f.installer->components[0] = device;
        }
        const LONG adapterRefs = f.installer->adapter->Refs();
        ASSERT_EQ(f.Start(row.resources), row.status) << row.what;
        if (!NT_SUCCESS(row.status)) {
            EXPECT_EQ(f.installer->adapter->Refs(), adapterRefs) << row.what << ": nothing held";
            continue;
        }
        const PCPIN_DESCRIPTOR& pin = f.Pin(0);
        EXPECT_EQ(pin.MaxGlobalInstanceCount, row.maxInstances) << row.what;
        EXPECT_EQ(pin.MaxFilterInstanceCount, row.maxInstances) << row.what;
        ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u) << row.what;
        const auto* range = reinterpret_cast<const KSDATARANGE_MUSIC*>(pin.KsPinDescriptor.DataRanges[0]);
        EXPECT_EQ(range->Technology, *row.advertised) << row.what;
        EXPECT_EQ(range->Channels, 16u) << row.what;
        EXPECT_EQ(range->Notes, 48u) << row.what;
        EXPECT_EQ(range->DataRange.FormatSize, 96u) << row.what;
        f.NewStream(STATUS_INVALID_DEVICE_REQUEST, TRUE);
    }
}

// The device description is the configuration's text, or empty where it
// has none; one that could not be had for want of memory fails the start
// as that, holding nothing (it used to start with an empty name).
TEST_F(SynthMiniportTest, ADescriptionRefusedForMemoryFailsTheStart)
{
    const struct {
        HRESULT answer;
        NTSTATUS status;
    } rows[] = {{E_OUTOFMEMORY, STATUS_INSUFFICIENT_RESOURCES}, {E_FAIL, STATUS_SUCCESS}, {E_NOTIMPL, STATUS_SUCCESS}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << ULONG(row.answer));
        Filter f(CreateMiniportMidiSynthQ7X);
        auto* device = new Device;
        device->caps.Technology = HAMIDI_TECH_PORT;
        f.installer->components[0] = device;
        f.installer->failures[minitest::Installer::Text(FEATUREUID_DeviceDescription)] = row.answer;
        const LONG adapterRefs = f.installer->adapter->Refs();
        EXPECT_EQ(f.Start(), row.status);
        if (!NT_SUCCESS(row.status)) {
            EXPECT_EQ(f.installer->adapter->Refs(), adapterRefs) << "nothing held";
        }
    }
}

}  // namespace
