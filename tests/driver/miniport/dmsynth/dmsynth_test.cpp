// The DirectMusic synthesizer miniport over doubles of the DirectMusic port,
// its event allocator and master clock, a wavetable MIDI-out device with its
// extension, and the bank manager's register and per-device interface, on
// the kernel's manual clock (the work item runs when the test says). DLS
// download buffers lie in user memory of the stand-in kernel; the image
// handed to the bank manager is read back by Python's chunk module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dmsynthobj.h"
#include "dmus_doubles.h"
#include "fileio.h"
#include "hwdoubles.h"
#include "midi_doubles.h"
#include "stubwtmgmt.h"

namespace {

using namespace miditest;

constexpr ULONG kSpace = 0x5A5A0001;  // the card's space handle for downloads

// ---- Doubles ------------------------------------------------------------------------------

// A client that also keeps the master volumes it was given.
class VolumeClient : public Client {
public:
    // Appends, never overwrites, so back() is the volume set last; the volume test sets volume and
    // boost in turn and looks only at the value after both.
    std::vector<ULONG> volumes;
    void STDMETHODCALLTYPE SetMasterVolume(ULONG volume) override { volumes.push_back(volume); }
};

// The card's wavetable engine: technology 1 and its extension.
class WavetableDevice : public Counted<IhaMidiOutDevice> {
public:
    HAMIDIDEVCAPS caps = {};
    // A member of the device, so it lives exactly as long as the device does; the bank manager
    // double holds only a plain pointer to it.
    hwdoubles::WtExtensions extension;
    VolumeClient* client = nullptr;  // the last one made
    WavetableDevice()
    {
        caps.Technology = HAMIDI_TECH_WAVETABLE;
        caps.Channels = caps.Notes = 48;
        // What the card answers as its download context; the download tests expect this same value
        // back as the space of each download and unload.
        extension.downloadContext = kSpace;
    }
    ~WavetableDevice() override
    {
        // Gives up only the device's own reference to the last client; whoever called CreateClient
        // has a separate one to release.
        if (client != nullptr) client->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // The extension is an object of its own, not a base of this class, so its interface has to
        // be asked of the member; other identifiers go to the counted base.
        if (iid == IID_IhaMidiOutDeviceWTExtensions) return extension.QueryInterface(iid, out);
        return Counted<IhaMidiOutDevice>::QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* out) override
    {
        *out = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateClient(PVOID, IhaMidiOutClient** out) override
    {
        // Drops the device's hold on the previous client before the pointer is replaced; that
        // client lives on while its creator still holds it.
        if (client != nullptr) client->Release();
        client = new VolumeClient;
        // The object needs two references: one for the caller through the out pointer, and one
        // kept here so that tests can read the client whatever the stream does with its own.
        client->AddRef();
        *out = client;
        return S_OK;
    }

private:
    bool Answers(REFIID iid) const override { return iid == IID_IhaMidiOutDevice; }
};

// The per-device interface: each download's request and the memory image
// its descriptor names, read out at the call; the unloads.
class Management : public StubPresetSampleMgmt {
public:
    // One accepted download, held by value: strings, segments and image are copies, so they can be
    // checked after the caller has freed or unmapped its own.
    struct Download {
        ULONG type, kind, space;
        std::string name, bank;
        std::vector<VMemSegment> segments;
        std::vector<BYTE> image;
        // DownloadPreset has no such parameter and records true, so one expectation serves both
        // kinds of download.
        bool parameterNull;
    };
    std::vector<Download> downloads;
    std::vector<std::pair<ULONG, ULONG>> unloads;  // (space, handle)
    // A failing value here makes Take return it at once, with nothing recorded and no handle
    // written; unloads are not affected.
    HRESULT refuse = S_OK;
    // Raised before use, so the first handle is 0x70000001 and this field equals the handle given
    // last; after two downloads, next - 1 is the first one's.
    ULONG next = 0x70000000;  // the handles given out

    // Common path of both download calls: checks the size passed, honours a refusal, rebuilds the
    // memory image from the descriptor's segments, records it all and answers with a fresh handle.
    HRESULT Take(ASSPOBJECTPROPERTIES* p, ULONG size, ULONG space, bool parameterNull, ULONG* out)
    {
        EXPECT_EQ(size, 40u);
        if (FAILED(refuse)) return refuse;
        auto* d = static_cast<VMemClass*>(p->source);
        // The two empty lists are the segments and the image, which the loop below fills; the
        // names turn into strings here and so no longer depend on the caller's memory.
        Download got{p->objectType, p->sourceKind, space, p->name, d->name, {}, {}, parameterNull};
        for (ULONG i = 0; i < d->count; ++i) {
            const VMemSegment& s = d->segments[i];
            got.segments.push_back(s);
            // The image grows to the furthest segment end seen, so the order of segments does not
            // matter and a gap would read as zeros. A 36-byte segment at 0 and a 124-byte one at
            // 36 give 36 and then 160 bytes.
            if (got.image.size() < s.position + s.length) got.image.resize(s.position + s.length);
            // The bytes have to be taken during the call, as the addresses are only known to be
            // good while the caller is waiting for the answer.
            std::memcpy(got.image.data() + s.position, reinterpret_cast<const void*>(s.address), s.length);
        }
        downloads.push_back(got);
        *out = ++next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES* p, ULONG size, ULONG space, ULONG* out) override
    {
        return Take(p, size, space, true, out);
    }
    HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES* p, ULONG size, ULONG space, PVOID parameter,
                                               ULONG* out) override
    {
        return Take(p, size, space, parameter == nullptr, out);
    }
    HRESULT STDMETHODCALLTYPE UnloadObject(ULONG space, ULONG handle) override
    {
        unloads.push_back({space, handle});
        return S_OK;
    }
};

// Plays the bank manager's register: it hands out its own management member under a counted
// reference and notes what the miniport registered with. After a miniport is gone, the member's
// count must be back at 1.
class BankManager : public Counted<IosWTManDeviceRegister> {
public:
    Management management;
    OSENGDEVPAYLOAD payload = {};
    // Keeps this value until Register is called, so a missing registration cannot pass for an
    // interface type.
    ULONG interfaceType = 0xFFFFFFFF;
    int unregisters = 0;
    hwdoubles::WtExtensions* extension = nullptr;
    // Starts at 1 so that the later check for 0 can only hold if UnRegister really ran and found
    // the card without the interface.
    ULONG keptAtUnRegister = 1;  // whether the card still held the interface then

    HRESULT STDMETHODCALLTYPE Register(OSENGDEVCAPS* caps, IasWTPresetSampleMgmt** out) override
    {
        // Copied whole, since the test compares the fields long after the caller's capabilities
        // structure may have gone.
        payload = *static_cast<OSENGDEVPAYLOAD*>(caps->Payload);
        interfaceType = caps->InterfaceType;
        management.AddRef();
        *out = &management;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnRegister(IasWTPresetSampleMgmt*) override
    {
        ++unregisters;
        keptAtUnRegister = extension != nullptr && extension->kept != nullptr;
        return S_OK;
    }
    // Left empty because this object ends through Release, which TearDown calls on the fixture's
    // reference.
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

private:
    bool Answers(REFIID iid) const override { return iid == IID_IosWTManDeviceRegister; }
};

// A DLS download in user memory: the download-info head {type, id, one
// offset entry, size} and `size` bytes of body, in a buffer of `buffer`
// bytes (0: just the download and the 8 bytes after it).
struct UserDownload {
    // Builds the buffer a caller would pass. With size 100 and no buffer given it is 16 head + 100
    // body + 8 = 124 bytes; a given buffer length may be larger or smaller than the size word
    // calls for, which is how the bad cases are made.
    UserDownload(ULONG type, ULONG size, ULONG buffer = 0)
    {
        bytes = buffer != 0 ? buffer : size + 24;
        data = static_cast<BYTE*>(TvUserAlloc(bytes));
        const ULONG head[4] = {type, 7, 1, size};
        // The lesser of the two lengths keeps a buffer shorter than the head, such as the 15-byte
        // one, from being written past its end.
        std::memcpy(data, head, std::min<size_t>(sizeof head, bytes));
        // The value depends on both position and type, so bytes that are shifted or come from the
        // other download do not compare equal. The fill runs to the end of the buffer, beyond the
        // download itself; for a buffer of 16 bytes or fewer it does nothing.
        for (ULONG i = 16; i < bytes; ++i) data[i] = BYTE(i * 7 + type);
    }
    // The struct owns its user memory and frees it here, so pass it by reference or pointer: a
    // copy would free the same block a second time.
    ~UserDownload() { TvUserFree(data); }
    // The part that should reach the bank manager, size word + 24 but no more than the buffer: 124
    // bytes for a wave of 100, and 84 for an instrument of 60 in a buffer of 200.
    std::vector<BYTE> Sent() const { return std::vector<BYTE>(data, data + std::min<ULONG>(bytes, Size() + 24)); }
    // Reads the fourth word of the head, so the buffer must hold at least 16 bytes.
    ULONG Size() const { return reinterpret_cast<const ULONG*>(data)[3]; }
    BYTE* data;
    ULONG bytes;
};

// ---- Fixture --------------------------------------------------------------------------------

class DmSynthTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        // The earlier mode is kept and put back in TearDown, so the manual clock does not leak
        // into other tests in the process.
        wasManual_ = TvKeSetManualClock(TRUE);
        // The installer takes over the only reference to the device, which is why TearDown
        // releases the installer and not the device.
        installer_->components[0] = device_;
        installer_->adapter->bankManager = bank_;
        // Lets UnRegister look at whether the card still holds the management interface at that
        // moment.
        bank_->extension = &device_->extension;
        const std::u16string description = u"Wavetable";
        // The length is in bytes and includes the terminator: nine characters and the zero make 10
        // x 2 = 20.
        installer_->SetFeature(FEATUREUID_DeviceDescription, description.c_str(), (description.size() + 1) * 2);
    }
    void TearDown() override
    {
        // Streams go before the miniport, because the miniport's own release below must bring its
        // count to zero. A test that releases a stream itself has to empty this list first.
        for (IMXF* s : streams_) s->Release();
        // Null when a test never started a miniport, or released it and cleared the pointer.
        if (miniport_ != nullptr) {
            EXPECT_EQ(miniport_->Release(), 0u);
        }
        port_->Release();
        installer_->Release();
        allocator_->Release();
        clock_->Release();
        bank_->Release();
        // Whatever the releases left queued has to run now, while the clock is still manual and
        // before the base class finishes the test.
        TvExRunWorkItems();
        TvKeSetManualClock(wasManual_);
        PoolCheckedTest::TearDown();
    }
    // Creates a miniport and initializes it against the doubles, checking the service group
    // contract on both outcomes. The miniport stays in the fixture even when Init fails, so the
    // caller or TearDown releases it.
    NTSTATUS Start(Resources kind = Resources::PortAndInterrupt)
    {
        EXPECT_EQ(CreateMiniportDmSynthQ7X(&miniport_, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        IResourceList* resources = NewResources(kind);
        // A value that is neither null nor a real group, so that a failing Init is seen to write
        // null rather than to leave the pointer alone.
        IServiceGroup* group = reinterpret_cast<IServiceGroup*>(1);
        const NTSTATUS status = Mini()->Init(installer_, resources, port_, &group);
        // Released straight after Init: a miniport that needs the resource list later must have
        // taken its own reference.
        resources->Release();
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(group, port_->registered);
            // A successful Init hands the caller a reference to the group, and it would keep the
            // group alive if not given back here.
            group->Release();
        } else {
            EXPECT_EQ(group, nullptr);
        }
        return status;
    }
    IMiniportDMus* Mini() const { return static_cast<IMiniportDMus*>(miniport_); }
    // Opens a render stream and queues it for release in TearDown. The start values of group and
    // preroll differ from the expected results, so the checks prove that NewStream wrote both: no
    // group of the stream's own, and the preroll below.
    IMXF* NewStream()
    {
        IMXF* stream = nullptr;
        IServiceGroup* group = reinterpret_cast<IServiceGroup*>(1);
        ULONGLONG preroll = 0;
        EXPECT_EQ(Mini()->NewStream(&stream, nullptr, NonPagedPool, 0, DMUS_STREAM_MIDI_RENDER, nullptr, &group,
                                    allocator_, clock_, &preroll),
                  STATUS_SUCCESS);
        EXPECT_EQ(group, nullptr);
        EXPECT_EQ(preroll, 0x8000000000000000ULL);
        if (stream != nullptr) streams_.push_back(stream);
        return stream;
    }
    static void Put(IMXF* stream, PDMUS_KERNEL_EVENT chain) { PutAtDispatch(stream, chain); }
    PDMUS_KERNEL_EVENT Event(const Bytes& bytes, PDMUS_KERNEL_EVENT next = nullptr)
    {
        return allocator_->Make(bytes, next);
    }
    // The package holds a chain of events by pointer instead of bytes, and is itself taken from
    // the allocator, so it counts among the events that have to come back.
    PDMUS_KERNEL_EVENT Package(PDMUS_KERNEL_EVENT inner, PDMUS_KERNEL_EVENT next = nullptr)
    {
        PDMUS_KERNEL_EVENT e = Event({}, next);
        e->usFlags = DMUS_KEF_PACKAGE_EVENT;
        e->cbEvent = sizeof(DMUS_KERNEL_EVENT);
        e->uData.peMsg = inner;
        return e;
    }

    // A property request of the synthesizer node, as the port makes it.
    struct Request {
        PCPROPERTY_ITEM item;
        PCPROPERTY_REQUEST r;
    };
    // Finds the handler in the table the miniport publishes and calls it as a port would, so the
    // tests cover the table as well as the handlers. The value size goes in and comes back through
    // valueSize, also on failure.
    NTSTATUS Property(const GUID& set, ULONG id, ULONG verb, IMXF* stream, void* instance, ULONG instanceSize,
                      void* value, ULONG* valueSize, ULONG node = 0)
    {
        const PCFILTER_DESCRIPTOR* filter = nullptr;
        EXPECT_EQ(Mini()->GetDescription(&filter), STATUS_SUCCESS);
        const PCAUTOMATION_TABLE* table = filter->Nodes[0].AutomationTable;
        // An item the table lacks still reaches the handler of its set, as
        // the port would route a set it knows.
        const PCPROPERTY_ITEM* item = nullptr;
        // The first item of the set is taken, and replaced if a later one also has the right id.
        // Asking for id 9 of a set without it therefore ends on the set's first item, and a set
        // not in the table leaves null.
        for (ULONG i = 0; i < table->PropertyCount; ++i)
            if (*table->Properties[i].Set == set && (item == nullptr || table->Properties[i].Id == id))
                item = &table->Properties[i];
        // Only the handler comes from the table. The item passed on carries the id asked for and
        // zero flags, so the handler has to decide by set, id and verb what it allows.
        PCPROPERTY_ITEM asked = {&set, id, 0, item != nullptr ? item->Handler : table->Properties[0].Handler};
        PCPROPERTY_REQUEST r = {miniport_,    stream,   node,       &asked, verb,
                                instanceSize, instance, *valueSize, value,  nullptr};
        const NTSTATUS status = asked.Handler(&r);
        *valueSize = r.ValueSize;
        return status;
    }
    template <typename T>
    NTSTATUS Get(const GUID& set, ULONG id, IMXF* stream, T* value, void* instance = nullptr, ULONG instanceSize = 0)
    {
        // The size follows from the type of the value, so a test asks with too small a value just
        // by passing a USHORT, and all seven words of an array by passing the array.
        ULONG size = sizeof(T);
        return Property(set, id, KSPROPERTY_TYPE_GET, stream, instance, instanceSize, value, &size);
    }
    // Takes the value by copy and points the request at that copy, so anything a handler writes
    // into it is lost to the caller.
    template <typename T>
    NTSTATUS Set(const GUID& set, ULONG id, IMXF* stream, T value, void* instance = nullptr, ULONG instanceSize = 0)
    {
        ULONG size = sizeof(T);
        return Property(set, id, KSPROPERTY_TYPE_SET, stream, instance, instanceSize, &value, &size);
    }
    // A download of the buffer: its status and the {id, free flag} answer.
    NTSTATUS Download(IMXF* stream, const UserDownload& d, ULONG answer[2])
    {
        // The instance is the length of the buffer and its 32-bit address. The length is that of
        // the whole buffer, not of the download inside it, and the two may disagree.
        ULONG instance[2] = {d.bytes, ULONG(ULONG_PTR(d.data))};
        ULONG size = 8;
        return Property(KSPROPSETID_Synth_Dls, 0, KSPROPERTY_TYPE_GET, stream, instance, sizeof instance, answer,
                        &size);
    }

    Installer* installer_ = new Installer;
    WavetableDevice* device_ = new WavetableDevice;  // the installer's reference
    BankManager* bank_ = new BankManager;
    PortDMus* port_ = new PortDMus;
    // Sixteen events in all; a test that finds 16 free again knows that none was lost or is still
    // held.
    Allocator* allocator_ = new Allocator(16);
    Clock* clock_ = new Clock;
    IUnknown* miniport_ = nullptr;
    std::vector<IMXF*> streams_;
    BOOLEAN wasManual_ = FALSE;
};

// ---- Init -------------------------------------------------------------------------------------

TEST_F(DmSynthTest, InitRegistersTheDeviceAndEachMiniportHasItsOwnGuid)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(bank_->interfaceType, OSSP_INTERFACE_DMUS);
    EXPECT_EQ(bank_->payload.DeviceWords[0], 5);
    EXPECT_EQ(bank_->payload.VersionMajor, 2);
    EXPECT_EQ(bank_->payload.SecondMajor, 3);
    EXPECT_STREQ(bank_->payload.DeviceName, "Wavetable");
    // Calls in the order made: the card must be given the management interface before it is asked
    // for its download context. The size check comes first because the entries are then indexed.
    const auto& calls = device_->extension.calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1].slot, "SetPresetSampleMgmt");
    EXPECT_EQ(calls[1].args[0], ULONG(ULONG_PTR(static_cast<IasWTPresetSampleMgmt*>(&bank_->management))));
    EXPECT_EQ(calls[1].args[1], 1u);
    EXPECT_EQ(calls[1].args[2], 0u);
    EXPECT_EQ(calls[2].slot, "GetDownloadContext");

    const PCFILTER_DESCRIPTOR* filter = nullptr;
    ASSERT_EQ(Mini()->GetDescription(&filter), STATUS_SUCCESS);
    ASSERT_EQ(filter->PinCount, 2u);
    const auto* range = reinterpret_cast<const KSDATARANGE_MUSIC*>(filter->Pins[0].KsPinDescriptor.DataRanges[0]);
    EXPECT_TRUE(range->DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
    EXPECT_TRUE(range->Technology == KSMUSIC_TECHNOLOGY_WAVETABLE);
    EXPECT_EQ(range->Channels, 48u);
    EXPECT_EQ(filter->NodeCount, 1u);
    EXPECT_EQ(filter->Nodes[0].AutomationTable->PropertyCount, 22u);

    // A second miniport on the same device reports another synthesizer.
    IUnknown* other = nullptr;
    ASSERT_EQ(CreateMiniportDmSynthQ7X(&other, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
    IResourceList* resources = NewResources(Resources::PortAndInterrupt);
    IServiceGroup* group = nullptr;
    ASSERT_EQ(static_cast<IMiniportDMus*>(other)->Init(installer_, resources, port_, &group), STATUS_SUCCESS);
    resources->Release();
    group->Release();
    SYNTHCAPS mine = {}, theirs = {};
    ASSERT_EQ(Get(KSPROPSETID_Synth, 2, nullptr, &mine), STATUS_SUCCESS);
    // Get works on the fixture's miniport, so the second one is swapped in for one question and
    // swapped back; otherwise TearDown would release the wrong object.
    std::swap(miniport_, other);
    ASSERT_EQ(Get(KSPROPSETID_Synth, 2, nullptr, &theirs), STATUS_SUCCESS);
    std::swap(miniport_, other);
    EXPECT_FALSE(mine.Guid == theirs.Guid);
    // Only the first word of the identifier differs, by one for each miniport made; the remaining
    // 2 + 2 + 8 = 12 bytes are those of the DirectMusic synthesizer class.
    EXPECT_EQ(theirs.Guid.Data1, mine.Guid.Data1 + 1);
    EXPECT_EQ(std::memcmp(&mine.Guid.Data2, &CLSID_DirectMusicSynthesizer.Data2, 12), 0);
    EXPECT_EQ(mine.Flags, 0x81u);
    EXPECT_EQ(mine.MemorySize, 0x7FFFFFFFu);
    EXPECT_EQ(mine.MaxChannelGroups, 64u);
    EXPECT_EQ(mine.MaxVoices, 64u);
    EXPECT_EQ(mine.MaxAudioChannels, 64u);
    EXPECT_EQ(mine.EffectFlags, 2u);
    EXPECT_EQ(std::u16string(mine.Description), u"Wavetable");
    EXPECT_EQ(other->Release(), 0u);
    EXPECT_EQ(bank_->keptAtUnRegister, 0u) << "the card let go of the interface first";
}

TEST_F(DmSynthTest, InitRefusesWhatItCannotDrive)
{
    struct Case {
        const char* what;
        Resources resources;
        ULONG technology;
        bool bank, device;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"one interrupt", Resources::PortAndInterrupt, HAMIDI_TECH_WAVETABLE, true, true, STATUS_SUCCESS},
        {"no interrupt", Resources::PortOnly, HAMIDI_TECH_WAVETABLE, true, true, STATUS_SUCCESS},
        {"two interrupts", Resources::TwoInterrupts, HAMIDI_TECH_WAVETABLE, true, true,
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"two port ranges", Resources::TwoPorts, HAMIDI_TECH_WAVETABLE, true, true, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"no MIDI-out device", Resources::PortAndInterrupt, HAMIDI_TECH_WAVETABLE, true, false,
         STATUS_INVALID_DEVICE_REQUEST},
        {"a software synthesizer", Resources::PortAndInterrupt, HAMIDI_TECH_SOFTSYNTH, true, true,
         STATUS_INVALID_DEVICE_REQUEST},
        {"no bank manager", Resources::PortAndInterrupt, HAMIDI_TECH_WAVETABLE, false, true, STATUS_UNSUCCESSFUL},
    };
    // Each row sets up the doubles anew and uses a fresh miniport, so no row depends on the one
    // before. The rows that succeed go through the same reference checks as those that fail.
    for (const Case& c : cases) {
        device_->caps.Technology = c.technology;
        installer_->adapter->bankManager = c.bank ? bank_ : nullptr;
        installer_->components[0] = c.device ? device_ : nullptr;
        EXPECT_EQ(Start(c.resources), c.status) << c.what;
        EXPECT_EQ(miniport_->Release(), 0u) << c.what;
        // Cleared because the row has released it already; TearDown would otherwise do so again.
        miniport_ = nullptr;
        // One reference is the fixture's own. A failure late in Init must undo what the earlier
        // steps took, from the port, the device and the management interface alike.
        EXPECT_EQ(port_->Refs(), 1) << c.what << ": the port released";
        EXPECT_EQ(device_->refs, 1) << c.what;
        EXPECT_EQ(bank_->management.refs, 1) << c.what;
    }
    // The installer owns the fixture's device through this slot, so the slot has to hold it again
    // by TearDown, whichever row ran last.
    installer_->components[0] = device_;
}

// ---- Events ---------------------------------------------------------------------------------

// Events reach the client in the order put, by one work item: an event put
// while the work item passes others on comes after them, with no second
// item queued, and a package's events after all that is pending when the
// package is unpacked.
TEST_F(DmSynthTest, EventsReachTheClientInOrderViaTheWorkItem)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IMXF* stream = NewStream();
    VolumeClient* client = device_->client;
    const Bytes sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    // A chain of three: a note, a package of two events, and an exclusive message. The package
    // stands second but its contents come out last, after the exclusive message and both events
    // put separately.
    Put(stream, Event({0x90, 60, 100}, Package(Event({0xB0, 7, 90}, Event({0xC0, 5})), Event(sysex))));
    Put(stream, Event({0x80, 60, 0}));
    EXPECT_EQ(TvExQueuedWorkItems(), 1u) << "one work item for both";
    EXPECT_TRUE(client->got.empty()) << "nothing before the work item runs";
    // This put happens inside the client's send, while the work item is running, so note 64 is
    // already pending when the package is unpacked and precedes the package's events.
    client->duringSend = [&] { Put(stream, Event({0x90, 64, 100})); };
    TvExRunWorkItems();
    Bytes expected = {0x90, 60, 100};
    expected.insert(expected.end(), sysex.begin(), sysex.end());
    for (const Bytes& b : {Bytes{0x80, 60, 0}, Bytes{0x90, 64, 100}, Bytes{0xB0, 7, 90}, Bytes{0xC0, 5}})
        expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(client->got, expected);
    EXPECT_EQ(allocator_->free.size(), 16u) << "every event went back to the allocator";
    EXPECT_EQ(TvExQueuedWorkItems(), 0u);

    EXPECT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(client->resets, 0u);
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(client->resets, 1u) << "a stop resets the client";
}

// A stream stopped and closed while its work item passes events on: an
// event put meanwhile is passed on by the same run (a stop resets the
// client and keeps what is pending), and the close waits for the run
// before the stream goes; every event goes back to the allocator.
TEST_F(DmSynthTest, StopAndCloseWhileTheWorkItemPassesEventsOn)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IMXF* stream = NewStream();
    // The stream is released through the held run, and leaving it in the list would have TearDown
    // release it once more.
    streams_.clear();  // released below
    VolumeClient* client = device_->client;
    Put(stream, Event({0x90, 60, 100}));
    // The work item is held inside the client's send of the first note, so the puts and state
    // changes that follow meet a run in progress.
    HeldWorkItems held(client);
    Put(stream, Event({0x80, 60, 0}));
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(client->resets, 1u);
    held.Release(stream);
    EXPECT_EQ(held.Finish(), 1u) << "one run passes on what came while it ran";
    EXPECT_EQ(client->got, (Bytes{0x90, 60, 100, 0x80, 60, 0}));
    EXPECT_EQ(allocator_->free.size(), 16u) << "every event went back to the allocator";
}

// ---- Downloads ------------------------------------------------------------------------------

TEST_F(DmSynthTest, DownloadsAreWrappedAndHandedOnUnderIds)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IMXF* stream = NewStream();
    // A reference to the live double, not a snapshot: the lists seen through it grow with each
    // call below.
    const Management& m = bank_->management;
    // The wave fills its buffer exactly, at 124 bytes. The instrument needs 84 of its 200, so the
    // check also shows that the 116 bytes behind it are not passed on.
    UserDownload wave(DMUS_DOWNLOADINFO_WAVE, 100), instrument(DMUS_DOWNLOADINFO_INSTRUMENT2, 60, 200);
    ULONG waveAnswer[2] = {}, instrumentAnswer[2] = {};
    ASSERT_EQ(Download(stream, wave, waveAnswer), STATUS_SUCCESS);
    ASSERT_EQ(Download(stream, instrument, instrumentAnswer), STATUS_SUCCESS);
    EXPECT_EQ(waveAnswer[0], 1u) << "ids of the stream's table, not addresses";
    EXPECT_EQ(waveAnswer[1], 0u) << "a wave";
    EXPECT_EQ(instrumentAnswer[0], 2u);
    EXPECT_EQ(instrumentAnswer[1], 1u) << "an instrument";
    ASSERT_EQ(m.downloads.size(), 2u);
    struct Expect {
        const UserDownload* d;
        ULONG type;
        const char* name;
    };
    const Expect expects[] = {{&wave, ASSP_SAMPLE, "DMUSIC SAMPLE NAME"},
                              {&instrument, ASSP_PRESET, "DMUSIC PRESET NAME"}};
    for (size_t i = 0; i < 2; ++i) {
        const Management::Download& got = m.downloads[i];
        EXPECT_EQ(got.type, expects[i].type);
        EXPECT_EQ(got.kind, ASSP_SOURCE_MEMORY);
        EXPECT_EQ(got.space, kSpace);
        EXPECT_EQ(got.name, expects[i].name);
        EXPECT_EQ(got.bank, "DMUSIC INTERNAL BANK");
        EXPECT_TRUE(got.parameterNull);
        // The download is not copied behind its wrapper: the first segment is the 36-byte wrapper
        // and the second the download, and together they form one image.
        ASSERT_EQ(got.segments.size(), 2u);
        EXPECT_EQ(got.segments[0].position, 0u);
        EXPECT_EQ(got.segments[0].length, 36u);
        EXPECT_EQ(got.segments[1].position, 36u);
        const std::vector<BYTE> sent = expects[i].d->Sent();
        EXPECT_EQ(std::vector<BYTE>(got.image.begin() + 36, got.image.end()), sent) << "the download follows";
        // Python's own RIFF reader on the image.
        const std::string file = i == 0 ? "dmsynth_wave.bin" : "dmsynth_instrument.bin";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the script opens it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(got.image.data()), got.image.size());
        std::string command = CARD_PYTHON3;
        command += " ";
        // The variable has to be set in the environment, since the path of the script is built
        // from it.
        command += std::getenv("TV_SOURCE_DIR");
        command += "/tests/driver/miniport/dmsynth/check_wrapper.py " + file + " " + std::to_string(sent.size());
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Unloads by id, in either list; an id the stream does not know is
    // ignored; the stream's end unloads the rest.
    EXPECT_EQ(Set(KSPROPSETID_Synth_Dls, 1, stream, ULONG(2)), STATUS_SUCCESS);
    // Three requests succeed but only one unload reaches the bank manager: id 77 was never given
    // out, and id 2 leaves the list the first time.
    EXPECT_EQ(Set(KSPROPSETID_Synth_Dls, 1, stream, ULONG(77)), STATUS_SUCCESS);
    EXPECT_EQ(Set(KSPROPSETID_Synth_Dls, 1, stream, ULONG(2)), STATUS_SUCCESS) << "already gone";
    ASSERT_EQ(m.unloads.size(), 1u);
    // The instrument was downloaded last, so its handle is the current value of next.
    EXPECT_EQ(m.unloads[0], std::make_pair(kSpace, m.next));
    streams_.clear();
    EXPECT_EQ(stream->Release(), 0u);
    ASSERT_EQ(m.unloads.size(), 2u);
    EXPECT_EQ(m.unloads[1], std::make_pair(kSpace, m.next - 1)) << "the wave went with the stream";
}

TEST_F(DmSynthTest, BadDownloadsAreRefusedBeforeTheBankManagerSeesThem)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IMXF* stream = NewStream();
    UserDownload fits(DMUS_DOWNLOADINFO_WAVE, 64);
    // The size word asks for 64 + 24 = 88 bytes and the buffer has 87, one short of the smallest
    // that is accepted.
    UserDownload sizeWordTooLarge(DMUS_DOWNLOADINFO_WAVE, 64, 64 + 23);
    UserDownload headOnly(DMUS_DOWNLOADINFO_WAVE, 0, 15);
    UserDownload unknownType(9, 64);
    struct Case {
        const char* what;
        const UserDownload* d;
        ULONG instanceSize, valueSize;
        ULONG address;  // 0: the buffer's
        NTSTATUS status;
    };
    const Case cases[] = {
        {"size word + 24 past the buffer", &sizeWordTooLarge, 8, 8, 0, STATUS_INVALID_PARAMETER},
        {"a buffer shorter than the head", &headOnly, 8, 8, 0, STATUS_INVALID_PARAMETER},
        {"an instance too small", &fits, 4, 8, 0, STATUS_BUFFER_TOO_SMALL},
        {"a value too small", &fits, 8, 4, 0, STATUS_BUFFER_TOO_SMALL},
        {"a download of no known kind", &unknownType, 8, 8, 0, STATUS_UNSUCCESSFUL},
        {"a buffer outside the caller's memory", &fits, 8, 8, 0x7FFF0000, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        ULONG instance[2] = {c.d->bytes, c.address != 0 ? c.address : ULONG(ULONG_PTR(c.d->data))};
        // Marker values: a refused download must leave the answer alone, so that the caller does
        // not take a leftover for an id.
        ULONG answer[2] = {0xEEEE, 0xEEEE};
        ULONG size = c.valueSize;
        EXPECT_EQ(
            Property(KSPROPSETID_Synth_Dls, 0, KSPROPERTY_TYPE_GET, stream, instance, c.instanceSize, answer, &size),
            c.status)
            << c.what;
        EXPECT_EQ(answer[0], 0xEEEEu) << c.what;
    }
    EXPECT_TRUE(bank_->management.downloads.empty());
    // A download the bank manager refuses gets no id.
    bank_->management.refuse = E_FAIL;
    ULONG answer[2] = {};
    EXPECT_EQ(Download(stream, fits, answer), STATUS_UNSUCCESSFUL);
    // One that cannot be listed is unloaded again.
    bank_->management.refuse = S_OK;
    // The failure is timed to strike after the bank manager has accepted the download. With no id
    // to give out, nobody could unload it later, so the stream must do so before it returns.
    TvPoolFailAllocationAfter(TV_TAG_OBJECT, 1);
    EXPECT_EQ(Download(stream, fits, answer), STATUS_INSUFFICIENT_RESOURCES);
    // One entry, not two: the download refused above was turned away before it was recorded.
    ASSERT_EQ(bank_->management.downloads.size(), 1u);
    ASSERT_EQ(bank_->management.unloads.size(), 1u);
    EXPECT_EQ(bank_->management.unloads[0].second, bank_->management.next);
}

// ---- Properties -----------------------------------------------------------------------------

TEST_F(DmSynthTest, PortParametersAreClamped)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IMXF* stream = NewStream();
    const ULONG V = SYNTH_PORTPARAMS_VOICES, G = SYNTH_PORTPARAMS_CHANNELGROUPS, A = SYNTH_PORTPARAMS_AUDIOCHANNELS;
    struct Case {
        const char* what;
        // The first member says which of the next three are valid. One not marked is granted as
        // 64; one marked is held to its range, so 0 voices become 1, 65 become 64, and 1 audio
        // channel becomes 2. The rate is granted as 48000 and the effects as 2 whatever was asked,
        // and the last member comes back unchanged.
        SYNTH_PORTPARAMS asked, granted;
    };
    const Case cases[] = {
        {"nothing valid", {0, 5, 5, 5, 22050, 0, 9}, {0, 64, 64, 64, 48000, 2, 9}},
        {"no voices", {V | G | A, 0, 1, 2, 44100, 0, 0}, {V | G | A, 1, 1, 2, 48000, 2, 0}},
        {"200 channel groups", {V | G, 32, 200, 0, 0, 0, 1}, {V | G, 32, 64, 64, 48000, 2, 1}},
        {"too many voices, no groups", {V | G | A, 65, 0, 1, 0, 0, 0}, {V | G | A, 64, 1, 2, 48000, 2, 0}},
        {"audio channels as stored", {A, 0, 0, 2, 0, 0, 0}, {A, 64, 64, 2, 48000, 2, 0}},
        {"too many audio channels", {A, 0, 0, 100, 0, 0, 0}, {A, 64, 64, 64, 48000, 2, 0}},
    };
    for (const Case& c : cases) {
        SYNTH_PORTPARAMS asked = c.asked, granted = {};
        // What is asked for travels as the instance and what is granted as the value, in separate
        // buffers, so the comparison cannot pass on bytes the handler never wrote.
        EXPECT_EQ(Get(KSPROPSETID_Synth, 3, stream, &granted, &asked, sizeof asked), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(std::memcmp(&granted, &c.granted, sizeof granted), 0)
            << c.what << ": voices " << granted.Voices << " groups " << granted.ChannelGroups << " audio "
            << granted.AudioChannels;
    }
    SYNTH_PORTPARAMS small = {};
    EXPECT_EQ(Get(KSPROPSETID_Synth, 3, stream, &small, &small, 27), STATUS_INVALID_PARAMETER) << "a short instance";
}

TEST_F(DmSynthTest, PropertiesAnswerAsTheirSetsSay)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IMXF* stream = NewStream();
    // Support: get only, per identifier.
    struct Support {
        const GUID* id;
        BOOL value;
    };
    for (const Support& s : {Support{&GUID_DMUS_PROP_GM_Hardware, FALSE}, Support{&GUID_DMUS_PROP_GS_Hardware, FALSE},
                             Support{&GUID_DMUS_PROP_XG_Hardware, FALSE}, Support{&GUID_DMUS_PROP_XG_Capable, FALSE},
                             Support{&GUID_DMUS_PROP_GS_Capable, TRUE}, Support{&GUID_DMUS_PROP_DLS1, TRUE},
                             Support{&GUID_DMUS_PROP_DLS2, TRUE}, Support{&GUID_DMUS_PROP_INSTRUMENT2, TRUE}}) {
        // Neither TRUE nor FALSE, so a handler that succeeds without writing is caught.
        BOOL value = 7;
        EXPECT_EQ(Get(*s.id, 0, nullptr, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, s.value);
        EXPECT_EQ(Set(*s.id, 0, nullptr, TRUE), STATUS_INVALID_DEVICE_REQUEST);
    }
    BOOL any = 0;
    EXPECT_EQ(Get(GUID_DMUS_PROP_Effects, 0, nullptr, &any), STATUS_INVALID_PARAMETER) << "no stream";

    // Basic support and the dispatch rules.
    struct Rule {
        const char* what;
        const GUID* set;
        ULONG id, verb;
        IMXF* stream;
        ULONG node;
        NTSTATUS status;
        ULONG flags;  // answered by basic support
    };
    // Basic support answers 0x200 plus the verbs the item takes, 1 for get and 2 for set, so an
    // item with both gives 0x203. Rows with zero flags have only their status checked.
    const Rule rules[] = {
        {"basic support of a get and set item", &KSPROPSETID_Synth, 0, KSPROPERTY_TYPE_BASICSUPPORT, stream, 0,
         STATUS_SUCCESS, 0x203},
        {"basic support of a get item", &KSPROPSETID_Synth, 7, KSPROPERTY_TYPE_BASICSUPPORT, nullptr, 0, STATUS_SUCCESS,
         0x201},
        {"basic support of a set item", &KSPROPSETID_Synth_Dls, 1, KSPROPERTY_TYPE_BASICSUPPORT, nullptr, 0,
         STATUS_SUCCESS, 0x202},
        {"basic support of no item", &KSPROPSETID_Synth, 9, KSPROPERTY_TYPE_BASICSUPPORT, stream, 0,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"the filter instead of the node", &KSPROPSETID_Synth, 0, KSPROPERTY_TYPE_GET, stream, PCFILTER_NODE,
         STATUS_INVALID_PARAMETER, 0},
        {"a set of a get item", &KSPROPSETID_Synth, 2, KSPROPERTY_TYPE_SET, stream, 0, STATUS_INVALID_DEVICE_REQUEST,
         0},
        {"a get of a set item", &KSPROPSETID_Synth_Dls, 1, KSPROPERTY_TYPE_GET, stream, 0,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"the volume without a stream", &KSPROPSETID_Synth, 0, KSPROPERTY_TYPE_GET, nullptr, 0,
         STATUS_INVALID_PARAMETER, 0},
        {"a download without a stream", &KSPROPSETID_Synth_Dls, 0, KSPROPERTY_TYPE_GET, nullptr, 0,
         STATUS_INVALID_PARAMETER, 0},
    };
    for (const Rule& r : rules) {
        ULONG value[2] = {0xEEEE, 0xEEEE};
        ULONG size = sizeof value;
        EXPECT_EQ(Property(*r.set, r.id, r.verb, r.stream, value, sizeof value, value, &size, r.node), r.status)
            << r.what;
        if (r.flags != 0) {
            EXPECT_EQ(value[0], r.flags) << r.what;
        }
    }

    // Stream values: the running statistics whole, the clock's time, the
    // voice priorities by channel 1 to 16, the effects.
    ULONG stats[7];
    // Filled with a pattern because six of the seven words are expected to be zero, and a handler
    // that wrote only the first would otherwise pass.
    std::fill(std::begin(stats), std::end(stats), 0xAAAAAAAA);
    ASSERT_EQ(Get(KSPROPSETID_Synth, 7, stream, &stats), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(std::begin(stats), std::end(stats)), (std::vector<ULONG>{6, 0, 0, 0, 0, 0, 0}));
    clock_->now = 123456789;
    REFERENCE_TIME now = 0;
    ASSERT_EQ(Get(KSPROPSETID_Synth, 6, stream, &now), STATUS_SUCCESS);
    EXPECT_EQ(now, 123456789);
    // The instance is a channel group and a channel counted from 1, so the loop below tries 0 and
    // 17, the values just outside the range.
    ULONG channel[2] = {0, 10}, priority = 0;
    ASSERT_EQ(Get(KSPROPSETID_Synth, 5, stream, &priority, channel, sizeof channel), STATUS_SUCCESS);
    EXPECT_EQ(priority, 0x8000000Fu) << "channel 10 highest";
    EXPECT_EQ(Set(KSPROPSETID_Synth, 5, stream, ULONG(0x1234), channel, sizeof channel), STATUS_SUCCESS);
    ASSERT_EQ(Get(KSPROPSETID_Synth, 5, stream, &priority, channel, sizeof channel), STATUS_SUCCESS);
    EXPECT_EQ(priority, 0x1234u);
    for (ULONG bad : {0UL, 17UL}) {
        channel[1] = bad;
        EXPECT_EQ(Get(KSPROPSETID_Synth, 5, stream, &priority, channel, sizeof channel), STATUS_INVALID_PARAMETER);
    }
    ULONG effects = 0;
    ASSERT_EQ(Get(GUID_DMUS_PROP_Effects, 0, stream, &effects), STATUS_SUCCESS);
    EXPECT_EQ(effects, 2u);
    EXPECT_EQ(Set(GUID_DMUS_PROP_Effects, 0, stream, ULONG(1)), STATUS_SUCCESS);
    ASSERT_EQ(Get(GUID_DMUS_PROP_Effects, 0, stream, &effects), STATUS_SUCCESS);
    EXPECT_EQ(effects, 1u);
    USHORT shortEffects = 0;
    EXPECT_EQ(Get(GUID_DMUS_PROP_Effects, 0, stream, &shortEffects), STATUS_INVALID_PARAMETER);

    // The DLS set's fixed answers.
    ULONG append = 0;
    ASSERT_EQ(Get(KSPROPSETID_Synth_Dls, 3, nullptr, &append), STATUS_SUCCESS);
    EXPECT_EQ(append, 1u);
    WAVEFORMATEX format = {};
    ASSERT_EQ(Get(KSPROPSETID_Synth_Dls, 4, nullptr, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.wFormatTag, 1);
    EXPECT_EQ(format.nChannels, 2);
    EXPECT_EQ(format.nSamplesPerSec, 48000u);
    // The format must agree with itself: 2 channels x 16 bits make 4 bytes a frame, and 48000
    // frames make 192000 bytes a second.
    EXPECT_EQ(format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(format.nBlockAlign, 4);
    EXPECT_EQ(format.wBitsPerSample, 16);
    ULONG small = 0, size = sizeof small;
    EXPECT_EQ(Property(KSPROPSETID_Synth_Dls, 4, KSPROPERTY_TYPE_GET, nullptr, nullptr, 0, &small, &size),
              STATUS_BUFFER_TOO_SMALL);
    // The refusal still reports the size needed, so a caller can ask again with a large enough
    // buffer.
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(Set(KSPROPSETID_Synth_Dls, 2, nullptr, ULONG(0)), STATUS_SUCCESS) << "compact";
}

// Volume and boost sum (at most 0) to the client's master volume,
// 65535 x 10^(sum / 2000).
TEST_F(DmSynthTest, VolumeAndBoostSetTheClientsMasterVolume)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IMXF* stream = NewStream();
    struct Case {
        LONG volume, boost;
    };
    // The sums are 0, -600, -600, -9600 and 500. The second and third reach the same -600 by
    // different ways and must give the same volume, about 32845; the last is held to 0 and gives
    // the full 65535.
    for (const Case& c : {Case{0, 0}, Case{-600, 0}, Case{-1000, 400}, Case{-9600, 0}, Case{300, 200}}) {
        ASSERT_EQ(Set(KSPROPSETID_Synth, 0, stream, c.volume), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPSETID_Synth, 1, stream, c.boost), STATUS_SUCCESS);
        // Started at 1, which no case uses, so both reads must really write. Volume and boost are
        // read back as set, even when their sum is cut off at 0.
        LONG volume = 1, boost = 1;
        ASSERT_EQ(Get(KSPROPSETID_Synth, 0, stream, &volume), STATUS_SUCCESS);
        ASSERT_EQ(Get(KSPROPSETID_Synth, 1, stream, &boost), STATUS_SUCCESS);
        EXPECT_EQ(volume, c.volume);
        EXPECT_EQ(boost, c.boost);
        const double sum = std::min(0.0, double(c.volume) + c.boost);
        ASSERT_FALSE(device_->client->volumes.empty());
        // The client receives a whole number, so a difference of up to one step is allowed for
        // rounding.
        EXPECT_NEAR(double(device_->client->volumes.back()), 65535.0 * std::pow(10.0, sum / 2000.0), 1.0)
            << c.volume << " + " << c.boost;
    }
    EXPECT_EQ(Set(KSPROPSETID_Synth, 0, stream, USHORT(0)), STATUS_INVALID_PARAMETER) << "a set short of data";
}

}  // namespace
