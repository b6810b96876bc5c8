// The adapter's entry routine and its one load per test program.
#include "xlat_adapter.h"

#include "pnpentry.h"

// Brings up the driver that the tests open. LoadAdapter fills the gAdapter.Subdevices table and
// then creates the driver, whose entry routine hands AddAdapter to the port class. StartAdapter
// later walks that table to build and register the ports, so the table must be complete before the
// driver is created. The 10 ms timer is armed last, once the lock and the MIDI group that TickDpc
// uses are in place.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    return PcInitializeAdapterDriver(driver, path, xlattest::AddAdapter);
}

namespace xlattest {

namespace {

const char kSystemKeys[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n";

}  // namespace

void LoadAdapter()
{
    static bool loaded = false;
    if (loaded) return;
    // Set before the work: a failed ASSERT returns from here, and the next test's SetUp then does
    // not repeat a half-done load.
    loaded = true;
    TvKeSetManualClock(TRUE);
    TvRegReset();
    ASSERT_EQ(TvRegLoadText(kSystemKeys, sizeof kSystemKeys - 1, nullptr), STATUS_SUCCESS);
    // The card's function, declared once; each test brings its own card.
    tvcard::Card* card = nullptr;
    pctest::NewCard(tvcard::CardDescription{}, &card);
    ASSERT_NE(card, nullptr);
    tvcard::Card::Destroy(card);

    auto* midiGroup = static_cast<IServiceGroup*>(nullptr);
    ASSERT_EQ(PcNewServiceGroup(&midiGroup, nullptr), STATUS_SUCCESS);
    auto* midi = NewMidiMiniport(&kPortFilter);
    midi->group = midiGroup;
    gAdapter.Midi = midi;
    gTick.MidiGroup = midiGroup;
    // StartAdapter pushes one port per entry in this order, so Ports[i] belongs to Subdevices[i].
    // With a null class it registers the entry's own port, which for Idle is null.
    gAdapter.Subdevices = {
        {u"Wave", &CLSID_PortWavePci, new CardWaveMiniport, u"Card Wave"},
        {u"Topology", &CLSID_PortTopology, new pctest::TopologyMiniportDouble(&kMixerFilter), u"Card Mixer"},
        {u"MIDI", &CLSID_PortMidi, midi, u"Card MIDI"},
        {u"Synth", &CLSID_PortMidi, NewMidiMiniport(&kSynthFilter), u"Card Synth"},
        {u"Odd", &CLSID_PortMidi, NewMidiMiniport(&kOddFilter), u"Card Odd"},
        // Names of 31 characters, which fill a record's name field with its
        // terminator, and of 32, which do not fit it.
        {u"Wavetable", &CLSID_PortMidi, NewMidiMiniport(&kWavetableFilter), u"Card Wavetable MIDI Synthesizer"},
        {u"BareMixer", &CLSID_PortTopology, new pctest::TopologyMiniportDouble(&kBareMixerFilter),
         u"A mixer name of thirty-two chars"},
        {u"Cyclic", &CLSID_PortWaveCyclic, new CyclicMiniport, nullptr},
        {u"Idle", nullptr, nullptr, nullptr},
        {u"MidiHusk", nullptr, nullptr, nullptr, new PortHusk(&IID_IPortMidi)},
        {u"TopologyHusk", nullptr, nullptr, nullptr, new PortHusk(&IID_IPortTopology)},
    };
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\XlatAdapter", DriverEntry_,
                               u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAUDNT", &driver),
              STATUS_SUCCESS);
    ASSERT_NE(gAdapter.Fdo, nullptr);
    ASSERT_EQ(gAdapter.Ports.size(), gAdapter.Subdevices.size());
    // Names wait until now because SetFriendlyName reaches the registry key through the registered
    // port.
    for (size_t i = 0; i < gAdapter.Subdevices.size(); ++i)
        if (gAdapter.Subdevices[i].FriendlyName != nullptr)
            SetFriendlyName(gAdapter.Ports[i], gAdapter.Subdevices[i].FriendlyName);

    KeInitializeSpinLock(&gTick.Lock);
    KeInitializeDpc(&gTick.Dpc, TickDpc, nullptr);
    KeInitializeTimerEx(&gTick.Timer, NotificationTimer);
    LARGE_INTEGER due;
    // Negative means relative, in 100 ns units: 100000 of them are 10 ms, matching the period of
    // 10 ms below and each clock step of RunProgram.
    due.QuadPart = -100000;
    KeSetTimerEx(&gTick.Timer, due, 10, &gTick.Dpc);
}

}  // namespace xlattest
