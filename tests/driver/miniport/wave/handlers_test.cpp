// The wave filters' node property handlers, called as the port calls them
// (a PCPROPERTY_REQUEST naming the item of the node's automation table),
// over a miniport's sound model on the real room-effects engine: the
// request shapes and their statuses, the DirectSound 3D listener and
// buffer sets, the voice manager, the reverb-API ranges, presets, deferred
// ids and 1.0 conversions, and both real miniports' node tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_doubles.h"
#include "layer_fixture.h"
#include "soundemitter.h"
#include "wave_doubles.h"
#include "wavecyclic.h"
#include "wavehandlers.h"
#include "wavepci.h"

namespace {

const ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET, kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
// Index of the 3D node in the node table. Call also takes its items for requests aimed at the
// filter itself.
const ULONG kNode3d = 8;

// A sound source that records the levels and rate the 2D handlers set.
class LevelSource : public wavetest::Counted<ISoundSourceParameters> {
public:
    // Refuses each interface and clears the output. Handlers therefore reach this source only
    // through the pointer the tests bind.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override { return *o = nullptr, STATUS_NOT_SUPPORTED; }
    NTSTATUS STDMETHODCALLTYPE SetSampleRate(ULONG r) override { return rate = r, STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetSampleRate(ULONG* r) override { return *r = rate, STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetVolumeLevel(LONG c, LONG l) override { return Level(volume, c, l); }
    NTSTATUS STDMETHODCALLTYPE GetVolumeLevel(LONG c, LONG* l) override { return Read(volume, c, l); }
    NTSTATUS STDMETHODCALLTYPE SetPanLevel(LONG c, LONG l) override { return Level(pan, c, l); }
    NTSTATUS STDMETHODCALLTYPE GetPanLevel(LONG c, LONG* l) override { return Read(pan, c, l); }
    // Counts commits, so a test can tell that a set was followed by exactly one.
    NTSTATUS STDMETHODCALLTYPE Commit() override { return ++commits, STATUS_SUCCESS; }
    ULONG STDMETHODCALLTYPE NumChannels() override { return 2; }
    ULONG STDMETHODCALLTYPE ChannelMask() override { return 3; }
    BOOL STDMETHODCALLTYPE IsActive() override { return FALSE; }
    ULONGLONG STDMETHODCALLTYPE EstimatedTimeToCompletion() override { return ~0ULL; }
    CasRFSoundSource* STDMETHODCALLTYPE GetRFSoundSourceObject() override { return nullptr; }

    // Shared by volume and pan. Channels other than 0 and 1 are refused before the table is
    // touched; the test that sets channel 5 expects to get this very status back through the
    // handler.
    static NTSTATUS Level(LONG* table, LONG c, LONG l)
    {
        if (c < 0 || c > 1) return STATUS_INVALID_PARAMETER;
        table[c] = l;
        return STATUS_SUCCESS;
    }
    // On a refused channel the output is left as it was.
    static NTSTATUS Read(const LONG* table, LONG c, LONG* l)
    {
        if (c < 0 || c > 1) return STATUS_INVALID_PARAMETER;
        *l = table[c];
        return STATUS_SUCCESS;
    }
    LONG volume[2] = {}, pan[2] = {};
    ULONG rate = 44100;
    int commits = 0;
};

// The targets the handlers are bound to here: the fixture's miniport core,
// stream model and source, behind any non-null target word.
struct Bound {
    // Static because the lookup functions below receive nothing but the target pointer and have no
    // other way to reach a fixture. HandlerTest::SetUp fills all three before a request is made,
    // so only one fixture can be bound at a time.
    static CWaveMiniportCore* core;
    static CWaveStreamModel* model;
    static ISoundSourceParameters* source;
};
CWaveMiniportCore* Bound::core = nullptr;
CWaveStreamModel* Bound::model = nullptr;
ISoundSourceParameters* Bound::source = nullptr;
// A null target gives a null object, which is how the cases without targets reach
// STATUS_INVALID_DEVICE_REQUEST. The pointer's value is otherwise ignored.
CWaveMiniportCore* TestMiniport(IUnknown* major) { return major != nullptr ? Bound::core : nullptr; }
CWaveStreamModel* TestModel(IUnknown* minor) { return minor != nullptr ? Bound::model : nullptr; }
ISoundSourceParameters* TestSource(IUnknown* minor) { return minor != nullptr ? Bound::source : nullptr; }
// Must be a constant expression, since it is passed to WaveNodeTable as a template argument.
constexpr WaveTargets kTestTargets = {TestMiniport, TestModel, TestSource};

// The item of a node's automation table that answers set/id.
const PCPROPERTY_ITEM* ItemOf(const PCNODE_DESCRIPTOR* nodes, ULONG node, const GUID& set, ULONG id)
{
    // Searches the node's table in order and compares sets by GUID value, not by address. The
    // result points into the table, and it is null both for a node without a table and for an id
    // the table lacks.
    const PCAUTOMATION_TABLE* table = nodes[node].AutomationTable;
    if (table == nullptr) return nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i)
        if (*table->Properties[i].Set == set && table->Properties[i].Id == id) return &table->Properties[i];
    return nullptr;
}

// What a request came back with.
struct Answer {
    // The size is the request's ValueSize after the handler returned, so it shows the size a
    // handler asks for as well as the one it used.
    NTSTATUS status;
    ULONG size;
};

// A request as the port builds one, sent to the handler the node table names.
struct Caller {
    // The pointers are borrowed; a Caller neither adds nor releases references.
    const PCNODE_DESCRIPTOR* nodes;
    IUnknown* major;
    IUnknown* minor;

    // Builds a fresh request, sends it to the handler the table names and returns its status with
    // the size it left behind. Clearing targets drops the miniport and the stream; clearing stream
    // drops the stream alone.
    Answer Call(ULONG node, const GUID& set, ULONG id, ULONG verb, const void* instance, ULONG instanceSize,
                void* value, ULONG valueSize, bool targets = true, bool stream = true) const
    {
        // PCFILTER_NODE is a marker and no index, so the item is looked up in the 3D node's table.
        // The request itself still carries the marker, and the handler sees a filter request.
        const PCPROPERTY_ITEM* item = ItemOf(nodes, node == PCFILTER_NODE ? kNode3d : node, set, id);
        EXPECT_NE(item, nullptr) << "node " << node << " id " << id;
        // ASSERT macros need a void function, so a missing item is reported above and then
        // answered with a status instead of being dereferenced.
        if (item == nullptr) return {STATUS_NOT_FOUND, 0};
        PCPROPERTY_REQUEST r = {};
        r.MajorTarget = targets ? major : nullptr;
        r.MinorTarget = targets && stream ? minor : nullptr;
        r.Node = node;
        r.PropertyItem = item;
        r.Verb = verb;
        r.InstanceSize = instanceSize;
        r.Instance = const_cast<void*>(instance);
        r.ValueSize = valueSize;
        r.Value = value;
        NTSTATUS status = item->Handler(&r);
        // ValueSize is read after the call, because handlers rewrite it.
        return {status, r.ValueSize};
    }
    // A 3D-node request under a 4-byte identifier.
    template <typename T>
    NTSTATUS Set(const GUID& set, ULONG id, ULONG key, T value) const
    {
        // The size of T becomes the request's value size. Arguments therefore need the property's
        // exact type, which is why callers write ULONG(1), LONG(-500) or BOOL(TRUE): a plain
        // double, for instance, would be sent as 8 bytes.
        return Call(kNode3d, set, id, kSet, &key, sizeof key, &value, sizeof value).status;
    }
    template <typename T>
    NTSTATUS Get(const GUID& set, ULONG id, ULONG key, T* value) const
    {
        // The value's size is passed as its capacity, so T has to match the property here as well.
        return Call(kNode3d, set, id, kGet, &key, sizeof key, value, sizeof *value).status;
    }
};

// The scatter/gather stream's port side: no mappings to hand out.
class NoMappings : public pctest::Double<IPortWavePciStream> {
public:
    // Reports that no mapping is available, so a stream made over this double receives no buffer.
    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID, PPHYSICAL_ADDRESS, PVOID*, PULONG, PULONG) override
    {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override { return STATUS_SUCCESS; }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown}; }
};

// A card with 3D over the real engine, as the miniports' Init finds it.
class CardTest : public LayerTest {
protected:
    void SetUp() override
    {
        // The engine and its root have to exist first, since the audio device double is built over
        // the root.
        Boot();
        BootRoot();
        audio_ = std::make_unique<AudioDeviceDouble>(root);
        installer_.adapter.tvDevice = audio_.get();
        out_.caps.Voices = 32;
        // The cast fixes which interface of the double is stored in the slot.
        installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
        installer_.components[1] = &in_;
        installer_.mixer = &mixer_;
        installer_.plugins = &plugins_;
        // Bit 1 of this value asks for 3D, which is why the audio device above must already be in
        // place.
        installer_.flags = 3;
    }
    void TearDown() override
    {
        // The count is read before the double is destroyed. It must be back to one, which shows
        // that whatever was built over it has let go; the double in turn goes before the engine
        // that the base class takes down.
        EXPECT_EQ(audio_->refs, 1u);
        audio_.reset();
        LayerTest::TearDown();
    }

    // Held by pointer because it can be built only once SetUp has the root.
    std::unique_ptr<AudioDeviceDouble> audio_;
    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::NoLines mixer_;
    wavetest::NoPlugins plugins_;
    wavetest::FakeInstaller installer_;
};

// The handlers bound to a miniport core and stream model of the test's own.
class HandlerTest : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        core_ = std::make_unique<CWaveMiniportCore>();
        // The test's own reference on the list ends right after Init; anything the core needs
        // later has to be its own.
        IResourceList* resources = wavetest::WaveResources(0xD400, 11);
        ASSERT_EQ(core_->Init(&installer_, resources, port_, NewWavePciDevice, "test", core_.get()), STATUS_SUCCESS);
        resources->Release();
        // Only the address of stream_ is passed on, as the identity of the stream.
        model_.Init(core_.get(), &stream_, 3);
        // Binds the recording source and a state callback that accepts each state.
        model_.Bind(
            &source_, [](void*, KSSTATE) { return STATUS_SUCCESS; }, nullptr, true);
        Bound::core = core_.get();
        Bound::model = &model_;
        Bound::source = &source_;
        // The port and the source serve merely as non-null target words. TestMiniport and
        // TestModel turn them into the bound core and model.
        call_ = {WaveNodeTable<kTestTargets>(), port_, &source_};
    }
    void TearDown() override
    {
        // The order matters. The model's emitters point at environments and listeners of the core,
        // so they go first; then the core gives up the port, and only after that can the port's
        // count be 1.
        model_.Release();
        if (core_ != nullptr) core_->Release();
        // Release gives back what the core holds, and the reset then frees the object itself,
        // which the fixture owns.
        core_.reset();
        EXPECT_EQ(port_->Refs(), 1);
        port_->Release();
        EXPECT_EQ(source_.refs, 1);
        CardTest::TearDown();
    }
    // A listener, its controller and the shared mode 1 (voices are not
    // needed to keep an emitter), and 3D on for the stream.
    void Listener(ULONG key)
    {
        // Id 8 allocates the listener together with its controller. A failed ASSERT here ends this
        // helper alone and not the test that called it.
        ASSERT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, key, ULONG(1)), STATUS_SUCCESS);
        ASSERT_EQ(call_.Set(DSPROPSETID_VoiceManager, 0, key, ULONG(1)), STATUS_SUCCESS);
        ASSERT_EQ(call_.Set(PROPSETID_3dEnable, 1, key, BOOL(TRUE)), STATUS_SUCCESS);
    }
    // Returns null when no listener exists under the identifier.
    CasRFListener* EngineListener(ULONG key)
    {
        auto* l = static_cast<CSoundListener*>(core_->SoundListenerParameters(Key(key)));
        return l != nullptr ? l->GetRFListenerObject() : nullptr;
    }
    // Looks the emitter up without making one. It is null until some buffer or voice manager
    // request has named the identifier.
    CSoundEmitter* Emitter(ULONG key) { return static_cast<CSoundEmitter*>(model_.m_emitters.FindEmitter(Key(key))); }
    // Requests carry identifiers as 4-byte numbers, while the core and the model use pointer-sized
    // ones. Going through ULONG_PTR extends them with zeros.
    static void* Key(ULONG key) { return reinterpret_cast<void*>(ULONG_PTR(key)); }

    // Created with new because it is reference counted; TearDown gives back the last reference
    // instead of deleting it.
    wavetest::PciPortDouble* port_ = new wavetest::PciPortDouble;
    std::unique_ptr<CWaveMiniportCore> core_;
    LevelSource source_;
    int stream_ = 0;
    CWaveStreamModel model_;
    Caller call_ = {};
};

// ---------------------------------------------------------------------------
// Shapes: sizes, verbs, nodes, targets and instance data

TEST_F(HandlerTest, RequestShapesGiveTheirStatusAndSize)
{
    const ULONG key = 0x51;
    // The get cases need a listener and an emitter under the identifier, otherwise they would fail
    // for a missing object before their size is judged.
    Listener(key);
    struct Case {
        // The rows follow a pattern. A get that is too short reports the size it needs, 59
        // becoming 60, with STATUS_BUFFER_TOO_SMALL, while a short set is an invalid parameter and
        // leaves the size alone. The mix tables answer a zero-length get with
        // STATUS_BUFFER_OVERFLOW and their full size. The voice manager's mode is the exception: 2
        // bytes are enough, and the size still becomes 4.
        const char* what;
        ULONG node;
        const GUID* set;
        // These are the sizes announced for the instance data and the value, in bytes. Both may
        // differ from the buffers that are really passed.
        ULONG id, verb, instance, value;
        NTSTATUS status;
        ULONG size;  // written back (~0: the value's own size stays)
        bool targets;
    } cases[] = {
        // clang-format off
        {"listener all get, 59 bytes", 8, &DSPROPSETID_DirectSound3DListener, 0, kGet, 4, 59, STATUS_BUFFER_TOO_SMALL, 60, true},
        {"listener all get, 60 bytes", 8, &DSPROPSETID_DirectSound3DListener, 0, kGet, 4, 60, STATUS_SUCCESS, 60, true},
        {"listener all set, 59 bytes", 8, &DSPROPSETID_DirectSound3DListener, 0, kSet, 4, 59, STATUS_INVALID_PARAMETER, 59, true},
        {"listener orientation get", 8, &DSPROPSETID_DirectSound3DListener, 3, kGet, 4, 24, STATUS_SUCCESS, 24, true},
        {"listener basic support", 8, &DSPROPSETID_DirectSound3DListener, 1, kBasic, 4, 40, STATUS_NOT_FOUND, 40, true},
        {"listener with no verb", 8, &DSPROPSETID_DirectSound3DListener, 1, 0, 4, 12, STATUS_INVALID_PARAMETER, 12, true},
        {"listener on the filter", PCFILTER_NODE, &DSPROPSETID_DirectSound3DListener, 1, kGet, 4, 12, STATUS_INVALID_PARAMETER, 12, true},
        {"listener, 3 bytes of instance", 8, &DSPROPSETID_DirectSound3DListener, 1, kGet, 3, 12, STATUS_INVALID_PARAMETER, 12, true},
        {"listener, no miniport", 8, &DSPROPSETID_DirectSound3DListener, 1, kGet, 4, 12, STATUS_INVALID_DEVICE_REQUEST, 12, false},
        {"buffer cone angles get, 7 bytes", 8, &DSPROPSETID_DirectSound3DBuffer, 3, kGet, 4, 7, STATUS_BUFFER_TOO_SMALL, 8, true},
        {"buffer basic support", 8, &DSPROPSETID_DirectSound3DBuffer, 0, kBasic, 4, 40, STATUS_NOT_FOUND, 40, true},
        {"buffer, no stream", 8, &DSPROPSETID_DirectSound3DBuffer, 1, kGet, 4, 12, STATUS_INVALID_DEVICE_REQUEST, 12, false},
        {"speakers get, 3 bytes", 1, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGet, 0, 3, STATUS_BUFFER_TOO_SMALL, 4, true},
        {"speakers on the filter", PCFILTER_NODE, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGet, 0, 4, STATUS_SUCCESS, 4, true},
        {"speakers basic support", 1, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kBasic, 0, 40, STATUS_NOT_FOUND, 40, true},
        {"mix table get, 0 bytes", 5, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, kGet, 0, 0, STATUS_BUFFER_OVERFLOW, 32, true},
        {"mix table get, 8 bytes", 5, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, kGet, 0, 8, STATUS_INVALID_PARAMETER, 8, true},
        {"mix table set, 33 bytes", 5, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, kSet, 0, 33, STATUS_INVALID_PARAMETER, 33, true},
        {"mix table set, 32 bytes", 5, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, kSet, 0, 32, STATUS_SUCCESS, 32, true},
        {"mix caps get, 0 bytes", 5, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, kGet, 0, 0, STATUS_BUFFER_OVERFLOW, 72, true},
        {"mix caps get, 8 bytes", 5, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, kGet, 0, 8, STATUS_SUCCESS, 8, true},
        {"mix caps get, 40 bytes", 5, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, kGet, 0, 40, STATUS_INVALID_PARAMETER, 40, true},
        {"volume get, 3 bytes", 4, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, 4, 3, STATUS_BUFFER_TOO_SMALL, 4, true},
        {"volume set, 8 bytes", 4, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, 4, 8, STATUS_INVALID_PARAMETER, 8, true},
        {"volume, no channel", 4, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, 0, 4, STATUS_INVALID_PARAMETER, 4, true},
        {"volume, no stream", 4, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, 4, 4, STATUS_INVALID_DEVICE_REQUEST, 4, false},
        {"volume basic support, 40 bytes", 4, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, 4, 40, STATUS_SUCCESS, 40, true},
        {"pan basic support, 72 bytes", 6, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, 4, 72, STATUS_SUCCESS, 72, true},
        {"rate set, 2 bytes", 7, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kSet, 0, 2, STATUS_INVALID_PARAMETER, 2, true},
        {"processor load basic support, 4 bytes", PCFILTER_NODE, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kBasic, 0, 4, STATUS_SUCCESS, 4, true},
        {"processor load basic support, 3 bytes", PCFILTER_NODE, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kBasic, 0, 3, STATUS_INVALID_DEVICE_REQUEST, 3, true},
        {"processor load get of a node", 3, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGet, 0, 4, STATUS_SUCCESS, 4, true},
        {"voice manager mode get, 2 bytes", 8, &DSPROPSETID_VoiceManager, 0, kGet, 4, 2, STATUS_SUCCESS, 4, true},
        {"voice manager priority get, 2 bytes", 8, &DSPROPSETID_VoiceManager, 1, kGet, 4, 2, STATUS_BUFFER_TOO_SMALL, 4, true},
        {"voice manager state get, 0 bytes", 8, &DSPROPSETID_VoiceManager, 2, kGet, 4, 0, STATUS_BUFFER_TOO_SMALL, 4, true},
        {"voice manager mode set, 0 bytes", 8, &DSPROPSETID_VoiceManager, 0, kSet, 4, 0, STATUS_INVALID_PARAMETER, 0, true},
        {"voice manager state set", 8, &DSPROPSETID_VoiceManager, 2, kSet, 4, 4, STATUS_INVALID_PARAMETER, 4, true},
        {"voice manager, no stream", 8, &DSPROPSETID_VoiceManager, 0, kGet, 4, 4, STATUS_INVALID_DEVICE_REQUEST, 4, false},
        {"3D enable get, 3 bytes", 8, &PROPSETID_3dEnable, 1, kGet, 0, 3, STATUS_BUFFER_TOO_SMALL, 4, true},
        {"reverb 2.0 room get, 3 bytes", 8, &DSPROPSETID_RVB20_Listener, 2, kGet, 4, 3, STATUS_BUFFER_TOO_SMALL, 4, true},
        {"reverb 2.0 all set, 55 bytes", 8, &DSPROPSETID_RVB20_Listener, 1, kSet, 4, 55, STATUS_INVALID_PARAMETER, 55, true},
        {"reverb 3.0 all get, 111 bytes", 8, &DSPROPSETID_RVB30_Listener, 1, kGet, 4, 111, STATUS_BUFFER_TOO_SMALL, 112, true},
        {"reverb 2.0 buffer all get", 8, &DSPROPSETID_RVB20_Buffer, 1, kGet, 4, 52, STATUS_SUCCESS, 52, true},
        {"reverb 3.0 buffer all get, 71 bytes", 8, &DSPROPSETID_RVB30_Buffer, 1, kGet, 4, 71, STATUS_BUFFER_TOO_SMALL, 72, true},
        {"reverb 3.0 listener, no miniport", 8, &DSPROPSETID_RVB30_Listener, 2, kGet, 4, 4, STATUS_INVALID_DEVICE_REQUEST, 4, false},
        {"reverb basic support, no miniport", 8, &DSPROPSETID_RVB30_Listener, 2, kBasic, 4, 40, STATUS_INVALID_PARAMETER, 40, false},
        {"reverb basic support, no reverb", 8, &DSPROPSETID_RVB20_Buffer, 2, kBasic, 4, 40, STATUS_NOT_SUPPORTED, 40, true},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than the biggest value among the cases, the 112-byte record of the 3.0 listener,
        // and zeroed for each case so that sets start from known bytes.
        BYTE value[128] = {};
        const ULONG instance = key;
        const bool stream = c.set != &KSPROPSETID_Audio || c.id == KSPROPERTY_AUDIO_CPU_RESOURCES ||
                            c.id == KSPROPERTY_AUDIO_CHANNEL_CONFIG;
        const Answer a = call_.Call(c.node, *c.set, c.id, c.verb, &instance, c.instance, value, c.value, c.targets,
                                    c.targets || stream);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.size, c.size);
    }
}

TEST_F(HandlerTest, FixedAnswersAndDescriptions)
{
    Caller& c = call_;
    // The mix table and capabilities.
    KSAUDIO_MIXLEVEL table[4] = {};
    EXPECT_EQ(c.Call(5, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, kGet, nullptr, 0, table, 40).status,
              STATUS_SUCCESS);
    // Four entries for two inputs by two outputs; entries 1 and 3 are the muted ones.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(table[i].Mute, BOOL(i % 2)) << i;
    KSAUDIO_MIXCAP_TABLE caps = {};
    // 8 bytes hold the two channel counts. The full table adds four entries of 16 bytes: 8 + 4 *
    // 16 = 72.
    EXPECT_EQ(c.Call(5, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, kGet, nullptr, 0, &caps, 8).status,
              STATUS_SUCCESS);
    EXPECT_EQ(caps.InputChannels, 2u);
    EXPECT_EQ(caps.OutputChannels, 2u);
    EXPECT_EQ(caps.Capabilities[0].Mute, FALSE) << "8 bytes: the header alone";
    EXPECT_EQ(c.Call(5, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, kGet, nullptr, 0, &caps, 72).status,
              STATUS_SUCCESS);
    for (const KSAUDIO_MIX_CAPS& m : caps.Capabilities) EXPECT_EQ(m.Mute, TRUE);
    // Descriptions: access flags, size, type, members.
    struct Desc {
        // The access values are sums of the verb flags: 0x201 is get plus basic support, and 0x203
        // adds set. The volume's description takes 72 bytes because a 16-byte members header and a
        // 16-byte range follow the 40-byte description.
        const char* what;
        ULONG node, id, access, size, type, members;
    } descs[] = {
        {"processor load", PCFILTER_NODE, KSPROPERTY_AUDIO_CPU_RESOURCES, 0x201, 40, 3, 0},
        {"volume", 4, KSPROPERTY_AUDIO_VOLUMELEVEL, 0x203, 72, 3, 1},
        {"sample rate", 7, KSPROPERTY_AUDIO_SAMPLING_RATE, 0x203, 40, 3, 0},
        {"mix caps", 5, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, 0x201, 40, 0x2000, 0},
        {"mix table", 5, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, 0x203, 40, 0x2000, 0},
    };
    for (const Desc& d : descs) {
        SCOPED_TRACE(d.what);
        BYTE value[72] = {};
        const Answer a = c.Call(d.node, KSPROPSETID_Audio, d.id, kBasic, nullptr, 0, value, sizeof value);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        KSPROPERTY_DESCRIPTION desc;
        // Copied out of the byte buffer so that the structure is read at its own alignment.
        memcpy(&desc, value, sizeof desc);
        EXPECT_EQ(desc.AccessFlags, d.access);
        EXPECT_EQ(desc.DescriptionSize, d.size);
        EXPECT_EQ(desc.PropTypeId, d.type);
        EXPECT_EQ(desc.MembersListCount, d.members);
        EXPECT_TRUE(desc.PropTypeSet == KSPROPTYPESETID_General);
        ULONG access = 0;
        // A 4-byte request is the short form: it gets the access flags alone, and the returned
        // size stays at 4.
        EXPECT_EQ(c.Call(d.node, KSPROPSETID_Audio, d.id, kBasic, nullptr, 0, &access, 4).size, 4u);
        EXPECT_EQ(access, d.access) << "4 bytes: the access flags alone";
    }
    // The level's range: 0.5 dB steps from -32768 dB to 0.
    BYTE value[72] = {};
    c.Call(4, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, nullptr, 0, value, 72);
    KSPROPERTY_MEMBERSHEADER header;
    KSPROPERTY_STEPPING_LONG range;
    // The members header starts behind the 40-byte description and the range behind that header,
    // at 40 + 16 = 56.
    memcpy(&header, value + 40, sizeof header);
    memcpy(&range, value + 56, sizeof range);
    EXPECT_EQ(header.MembersFlags, 2u);
    EXPECT_EQ(header.MembersCount, 1u);
    // Levels are in 1/65536 dB, so 0x8000 is half a decibel, and the smallest LONG divided by
    // 65536 is -32768 dB.
    EXPECT_EQ(range.SteppingDelta, 0x8000u);
    EXPECT_EQ(range.SignedMinimum, LONG(0x80000000UL));
    EXPECT_EQ(range.SignedMaximum, 0);
}

// ---------------------------------------------------------------------------
// 2D nodes and speakers

TEST_F(HandlerTest, LevelsRateAndSpeakersReachTheSourceAndTheMiniport)
{
    // As the port's own volume request: no property item, the channel in
    // the instance.
    const PCPROPERTY_ITEM* volume = ItemOf(call_.nodes, 4, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL);
    ASSERT_NE(volume, nullptr);
    ULONG channel = 1;
    LONG level = -6 * 65536;
    PCPROPERTY_REQUEST r = {};
    r.MajorTarget = port_;
    r.MinorTarget = &source_;
    r.Node = 4;
    r.Verb = kSet;
    r.InstanceSize = sizeof channel;
    r.Instance = &channel;
    r.ValueSize = sizeof level;
    r.Value = &level;
    EXPECT_EQ(volume->Handler(&r), STATUS_SUCCESS);
    EXPECT_EQ(source_.volume[1], -6 * 65536);
    // Each set commits at once: one here, and three after the pan and the rate have followed.
    EXPECT_EQ(source_.commits, 1);
    LONG got = 0;
    EXPECT_EQ(call_.Call(4, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, &channel, 4, &got, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(got, -6 * 65536);
    // Pan, on its own node, and the sample rate.
    channel = 0;
    level = -3 * 65536;
    EXPECT_EQ(call_.Call(6, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, &channel, 4, &level, 4).status,
              STATUS_SUCCESS);
    // Volume and pan share one property id, and only the node number tells them apart. The volume
    // of channel 0 staying at 0 shows that the pan did not land there.
    EXPECT_EQ(source_.pan[0], -3 * 65536);
    EXPECT_EQ(source_.volume[0], 0);
    ULONG rate = 22050;
    EXPECT_EQ(call_.Call(7, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kSet, nullptr, 0, &rate, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(source_.rate, 22050u);
    EXPECT_EQ(source_.commits, 3);
    // A channel the source refuses is its status.
    channel = 5;
    EXPECT_EQ(call_.Call(4, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, &channel, 4, &level, 4).status,
              STATUS_INVALID_PARAMETER);
    // Speakers: the miniport's settings, on the DAC node and the 3D node alike.
    for (ULONG node : {1UL, kNode3d}) {
        // The node number makes the value differ, 0x34 and then 0x3B, so the second pass cannot
        // succeed on what the first one left.
        LONG speakers = 0x33 + LONG(node);
        EXPECT_EQ(
            call_.Call(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kSet, nullptr, 0, &speakers, 4).status,
            STATUS_SUCCESS);
        LONG config = 0;
        // Read from the core directly, without going through a handler, to show where the setting
        // is kept.
        EXPECT_EQ(core_->GetActiveSpeakerPositions(&config), STATUS_SUCCESS);
        EXPECT_EQ(config, speakers);
        LONG geometry = 5;
        EXPECT_EQ(
            call_
                .Call(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kSet, nullptr, 0, &geometry, 4)
                .status,
            STATUS_SUCCESS);
        // Cleared first, so a get that wrote nothing would be noticed.
        geometry = 0;
        EXPECT_EQ(
            call_
                .Call(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kGet, nullptr, 0, &geometry, 4)
                .status,
            STATUS_SUCCESS);
        EXPECT_EQ(geometry, 5);
    }
}

// ---------------------------------------------------------------------------
// DirectSound 3D listener

TEST_F(HandlerTest, ListenerAllocationMakesOneListenerAndControllerAndRemovesThem)
{
    const ULONG key = 0x1234;
    // Starts at neither 0 nor 1, so the answer has to be written. Asking about a listener that
    // does not exist succeeds with 0 here, unlike the other ids at the end of the test.
    ULONG allocated = 7;
    EXPECT_EQ(call_.Get(DSPROPSETID_DirectSound3DListener, 8, key, &allocated), STATUS_SUCCESS);
    EXPECT_EQ(allocated, 0u);
    // Counted relative to what is there, because the core may already hold entries of its own.
    const ULONG listeners = core_->m_listeners.Count(), controllers = core_->m_controllers.Count();
    // The second allocation under the same identifier must find the first one: the counts below
    // rise by one and not by two.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, key, ULONG(1)), STATUS_SUCCESS);
    EXPECT_EQ(core_->m_listeners.Count(), listeners + 1);
    EXPECT_EQ(core_->m_controllers.Count(), controllers + 1);
    EXPECT_EQ(call_.Get(DSPROPSETID_DirectSound3DListener, 8, key, &allocated), STATUS_SUCCESS);
    EXPECT_EQ(allocated, 1u);
    // An environment under the identifier goes with the listener.
    ASSERT_NE(core_->SoundEnvironmentParameters(Key(key), TRUE), nullptr);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, key, ULONG(0)), STATUS_SUCCESS);
    EXPECT_EQ(core_->SoundListenerParameters(Key(key)), nullptr);
    EXPECT_EQ(core_->SoundControllerParameters(Key(key)), nullptr);
    // With FALSE the lookup does not make a missing environment. TRUE here would create a new one
    // and hide that the old one was removed.
    EXPECT_EQ(core_->SoundEnvironmentParameters(Key(key), FALSE), nullptr);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, key, ULONG(0)), STATUS_INVALID_PARAMETER)
        << "nothing left to remove";
    // Gets and sets of a listener that is not there.
    DS3DVECTOR v = {};
    // A get and a set on a missing listener are both refused, and neither creates one.
    EXPECT_EQ(call_.Get(DSPROPSETID_DirectSound3DListener, 1, key, &v), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 1, key, v), STATUS_INVALID_PARAMETER);
}

// A listener allocation of 0 removes the controller, environment and
// listener of its identifier while a stream's emitter that no controller
// holds still points into them: the emitter a first buffer request made
// (attached to the environment it made, before the listener and its
// controller existed), or one its controller let go when the stream
// stopped (attached to both). What the emitter uses lives on until the
// emitter goes; the pool counts what went.
TEST_F(HandlerTest, RemovedListenerAndEnvironmentLiveOnInTheEmittersThatUseThem)
{
    struct Case {
        const char* what;
        ULONG key;
        bool listenerFirst;  // listener and controller first, then the stream stops
        // The controller goes in both cases. In the first the emitter uses the environment alone,
        // so 1 object stays; in the second it uses the environment and the listener, so 2 stay.
        ULONG kept;          // of the three objects removed, those the emitter uses
    } cases[] = {{"buffer request first", 0x60, false, 1}, {"stream stopped", 0x61, true, 2}};
    Listener(0x99);  // 3D on, and the shared mode 1: the emitters need no voice
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.listenerFirst) {
            ASSERT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, c.key, ULONG(1)), STATUS_SUCCESS);
        }
        // This get is what creates the emitter, together with an environment under the same
        // identifier. The value it returns does not matter.
        LONG direct = 0;
        ASSERT_EQ(call_.Get(DSPROPSETID_RVB30_Buffer, 5, c.key, &direct), STATUS_SUCCESS);
        CSoundEmitter* e = Emitter(c.key);
        ASSERT_NE(e, nullptr);
        ISoundEnvironmentParameters* environment = nullptr;
        e->GetSoundEnvironment(&environment);
        ASSERT_NE(environment, nullptr);
        ASSERT_EQ(environment, core_->SoundEnvironmentParameters(Key(c.key), FALSE));
        if (c.listenerFirst) {
            ISoundListenerParameters* listener = nullptr;
            e->GetSoundListener(&listener);
            ASSERT_EQ(listener, core_->SoundListenerParameters(Key(c.key)));
            // Stopping the stream makes the controller let the emitter go while the emitter keeps
            // its environment and its listener.
            ASSERT_EQ(model_.SetState(KSSTATE_ACQUIRE, KSSTATE_STOP), STATUS_SUCCESS);
        } else {
            // The listener comes after the emitter in this case, so the emitter is not attached to
            // it and cannot keep it alive.
            ASSERT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, c.key, ULONG(1)), STATUS_SUCCESS);
        }
        // Taken directly before the removal, so the difference counts the removed objects alone.
        // Three would go and some stay: before - 3 + 1 in the first case and before - 3 + 2 in the
        // second.
        const ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
        ASSERT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, c.key, ULONG(0)), STATUS_SUCCESS);
        EXPECT_EQ(core_->SoundEnvironmentParameters(Key(c.key), FALSE), nullptr);
        EXPECT_EQ(core_->SoundListenerParameters(Key(c.key)), nullptr);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), before - 3 + c.kept) << "the emitter's objects stay";
        // Its next commit reads them.
        EXPECT_EQ(e->GetRFEmitterObject()->m_environment,
                  static_cast<CSoundEnvironment*>(environment)->GetRFEnvironmentObject());
        // The commit reads the environment after the core has dropped it; had the emitter held no
        // share in it, this would touch freed memory.
        EXPECT_EQ(e->Commit(), STATUS_SUCCESS);
    }
    // They go with the emitters.
    const ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    model_.Release();
    // Two emitters go, and with them the three objects they kept, 1 + 2. TearDown calls
    // model_.Release again, so Release has to bear being called twice.
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), before - 2 - 3);
}

TEST_F(HandlerTest, ListenerSetsCommitUnlessBatchedAndRefuseWhatTheEngineCannotUse)
{
    const ULONG key = 0x77;
    ASSERT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, key, ULONG(1)), STATUS_SUCCESS);
    // The engine object holds two states: m_position takes a set at once, while m_c is the copy
    // that a commit updates. The checks below use the difference to tell pending from committed.
    CasRFListener* engine = EngineListener(key);
    ASSERT_NE(engine, nullptr);
    // The defaults as the engine builds them, and the published factors.
    DS3DLISTENER_ALL all = {};
    ASSERT_EQ(call_.Get(DSPROPSETID_DirectSound3DListener, 0, key, &all), STATUS_SUCCESS);
    EXPECT_EQ(all.vOrientFront.z, 1.0f);
    EXPECT_EQ(all.vOrientTop.y, 1.0f);
    EXPECT_EQ(all.flDistanceFactor, 1.0f);
    EXPECT_EQ(all.flRolloffFactor, 1.0f);
    EXPECT_EQ(all.flDopplerFactor, 1.0f);
    // Committed at once.
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 1, key, DS3DVECTOR{1.0f, 2.0f, 3.0f}), STATUS_SUCCESS);
    EXPECT_EQ(engine->m_c.position.z, 3.0f);
    // Batch: two sets stay pending; clearing the batch commits them once.
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 7, key, ULONG(1)), STATUS_SUCCESS);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 1, key, DS3DVECTOR{4.0f, 0.0f, 0.0f}), STATUS_SUCCESS);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 1, key, DS3DVECTOR{5.0f, 0.0f, 0.0f}), STATUS_SUCCESS);
    EXPECT_EQ(engine->m_c.position.x, 1.0f);
    // The counter rises with each commit. It is read while two sets are pending, so clearing the
    // batch has to add exactly one.
    const ULONG before = engine->m_changeCounter;
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 7, key, ULONG(0)), STATUS_SUCCESS);
    EXPECT_EQ(engine->m_c.position.x, 5.0f);
    EXPECT_EQ(engine->m_changeCounter, before + 1) << "one commit";
    ULONG batch = 1;
    EXPECT_EQ(call_.Get(DSPROPSETID_DirectSound3DListener, 7, key, &batch), STATUS_SUCCESS);
    EXPECT_EQ(batch, 0u);
    // Refused before any setter: nothing pending, nothing committed.
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // A valid record read earlier, with one field spoiled. It dates from before the position was
    // moved to 5, so applying part of it would show in the position.
    DS3DLISTENER_ALL bad = all;
    bad.vVelocity.y = nan;
    struct Bad {
        const char* what;
        ULONG id;
        std::vector<BYTE> value;
    };
    // Turns a value of any plain type into its bytes, so that records, vectors and single floats
    // fit into one table.
    auto bytes = [](const auto& v) {
        std::vector<BYTE> b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        return b;
    };
    DS3DLISTENER_ALL zeroFactor = all;
    zeroFactor.flDistanceFactor = 0.0f;
    const Bad bads[] = {
        {"NaN velocity in all", 0, bytes(bad)},
        {"distance factor 0 in all", 0, bytes(zeroFactor)},
        {"NaN position", 1, bytes(DS3DVECTOR{nan, 0.0f, 0.0f})},
        {"infinite velocity", 2, bytes(DS3DVECTOR{0.0f, inf, 0.0f})},
        {"negative distance factor", 4, bytes(-1.0f)},
        {"NaN rolloff", 5, bytes(nan)},
        {"infinite Doppler factor", 6, bytes(inf)},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.what);
        // Copied because a request takes a writable buffer, while the table is const.
        std::vector<BYTE> value = b.value;
        ULONG instance = key;
        EXPECT_EQ(call_
                      .Call(kNode3d, DSPROPSETID_DirectSound3DListener, b.id, kSet, &instance, 4, value.data(),
                            ULONG(value.size()))
                      .status,
                  STATUS_INVALID_PARAMETER);
        // After each refused set the pending values must be as before, not merely the committed
        // ones: the position stays at 5 and the distance factor at 1.
        EXPECT_EQ(engine->m_position.x, 5.0f);
        EXPECT_EQ(engine->m_distanceFactor, 1.0f);
        EXPECT_TRUE(std::isfinite(engine->m_velocity.y) && std::isfinite(engine->m_rolloffFactor));
    }
    // Seven refused sets have not added a single commit.
    EXPECT_EQ(engine->m_changeCounter, before + 1);
}

// ---------------------------------------------------------------------------
// DirectSound 3D buffer

TEST_F(HandlerTest, BufferSetsReachTheStreamsEmitter)
{
    const ULONG key = 0x99;
    Listener(key);
    // The published defaults (mingw-w64's dsound.h) as a whole record.
    std::map<std::string, std::string> published;
    {
        // The file is optional. If it cannot be opened the map stays empty, and def falls back to
        // the constant given at each call.
        std::ifstream file("ks_layout.txt");
        std::string name, value;
        while (file >> name >> value) published[name] = value;
    }
    const auto def = [&](const char* name, float fallback) {
        return published.count(name) ? std::stof(published[name]) : fallback;
    };
    DS3DBUFFER_ALL all = {};
    all.vPosition = {0.0f, 0.0f, 3.0f};
    all.dwInsideConeAngle = all.dwOutsideConeAngle = ULONG(def("DS3D_DEFAULTCONEANGLE", 360.0f));
    all.vConeOrientation = {0.0f, 0.0f, 1.0f};
    all.flMinDistance = def("DS3D_DEFAULTMINDISTANCE", 1.0f);
    all.flMaxDistance = def("DS3D_DEFAULTMAXDISTANCE", 1e9f);
    all.dwMode = ULONG(def("DS3DMODE_HEADRELATIVE", 1.0f));
    // The distance is compared only if the file supplied values; without it this check passes by
    // itself.
    EXPECT_EQ(published.size() == 0 || all.flMaxDistance == 1e9f, true);
    ASSERT_EQ(call_.Set(DSPROPSETID_DirectSound3DBuffer, 0, key, all), STATUS_SUCCESS);
    CSoundEmitter* e = Emitter(key);
    ASSERT_NE(e, nullptr);
    DS3DBUFFER_ALL back = {};
    ASSERT_EQ(call_.Get(DSPROPSETID_DirectSound3DBuffer, 0, key, &back), STATUS_SUCCESS);
    // Comparing raw bytes works because the record consists of 4-byte fields with no padding
    // between them.
    EXPECT_EQ(memcmp(&back, &all, sizeof all), 0);
    // The mode in the record was 1, head-relative, and the engine emitter keeps it as its
    // egocentric flag.
    EXPECT_EQ(e->GetRFEmitterObject()->m_egocentric, 1u);
    // The minimum distance is the reference distance as well.
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DBuffer, 6, key, 2.0f), STATUS_SUCCESS);
    float reference = 0.0f, minimum = 0.0f;
    e->GetReferenceDistance(&reference);
    e->GetMinDistance(&minimum);
    EXPECT_EQ(reference, 2.0f);
    EXPECT_EQ(minimum, 2.0f);
    // Refused values change nothing.
    const float nan = std::nanf("");
    // 3 and 4 are both refused, so the limit lies below 3; a check that merely masked the low bits
    // would let 3 through.
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DBuffer, 8, key, ULONG(4)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DBuffer, 8, key, ULONG(3)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DBuffer, 6, key, 0.0f), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DBuffer, 1, key, DS3DVECTOR{0.0f, nan, 0.0f}),
              STATUS_INVALID_PARAMETER);
    DS3DBUFFER_ALL bad = all;
    // The position in this record is valid and the mode is not. The position still reading 0 below
    // shows that the whole record is judged before its first field is applied.
    bad.dwMode = 4;
    bad.vPosition.x = 9.0f;
    EXPECT_EQ(call_.Set(DSPROPSETID_DirectSound3DBuffer, 0, key, bad), STATUS_INVALID_PARAMETER);
    // Set to a value that is no mode, so the 1 read below must come from the handler.
    ULONG mode = 7;
    EXPECT_EQ(call_.Get(DSPROPSETID_DirectSound3DBuffer, 8, key, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1u);
    DS3DVECTOR position = {};
    EXPECT_EQ(call_.Get(DSPROPSETID_DirectSound3DBuffer, 1, key, &position), STATUS_SUCCESS);
    EXPECT_EQ(position.x, 0.0f);
    e->GetReferenceDistance(&reference);
    EXPECT_EQ(reference, 2.0f);
}

// ---------------------------------------------------------------------------
// Voice manager

TEST_F(HandlerTest, VoiceManagerModesAndPriorities)
{
    const ULONG key = 0x42;
    Listener(key);
    ULONG mode = 0;
    EXPECT_EQ(call_.Get(DSPROPSETID_VoiceManager, 0, key, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1u);
    // A mode past 3 is refused and the shared mode stays.
    EXPECT_EQ(call_.Set(DSPROPSETID_VoiceManager, 0, key, ULONG(4)), STATUS_INVALID_PARAMETER);
    // Listener set the shared mode to 1, and the refused 4 must not replace it.
    EXPECT_EQ(core_->m_controllers.Mode(), 1u);
    // A 2-byte mode is widened; a 2-byte get gets the low bytes and size 4.
    USHORT shortMode = 3;
    ULONG instance = key;
    EXPECT_EQ(call_.Call(kNode3d, DSPROPSETID_VoiceManager, 0, kSet, &instance, 4, &shortMode, 2).status,
              STATUS_SUCCESS);
    EXPECT_EQ(core_->m_controllers.Mode(), 3u);
    shortMode = 0;
    // On this little-endian layout the two bytes that fit are the low half of the mode, so 3
    // arrives whole. The returned size is 4, the full width, although only 2 bytes were offered.
    const Answer a = call_.Call(kNode3d, DSPROPSETID_VoiceManager, 0, kGet, &instance, 4, &shortMode, 2);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.size, 4u);
    EXPECT_EQ(shortMode, 3);
    // The emitter a voice-manager request made, in mode 3: priority 5 when
    // allocated is 0xFFFFFFF8; 0xFFFFFFFE gives 0.
    CSoundEmitter* e = Emitter(key);
    // Exists because Listener sent a voice manager request under the same identifier.
    ASSERT_NE(e, nullptr);
    // Mode and state are set on the emitter directly, so the priority depends on nothing but the
    // level given in each case.
    e->SetDynamicAllocationMode(3);
    e->SetDynamicAllocationState(1);
    struct Case {
        // The priority falls as the level rises: 0xFFFFFFFD less 5 is 0xFFFFFFF8, and level 0
        // gives 0xFFFFFFFD itself. For 0xFFFFFFFE the subtraction would pass below zero and wrap,
        // and the expected result is 0 instead.
        ULONG level, priority;
    } cases[] = {{5, 0xFFFFFFF8}, {0xFFFFFFFE, 0}, {0, 0xFFFFFFFD}};
    for (const Case& c : cases) {
        EXPECT_EQ(call_.Set(DSPROPSETID_VoiceManager, 1, key, c.level), STATUS_SUCCESS);
        ULONG level = 0;
        EXPECT_EQ(call_.Get(DSPROPSETID_VoiceManager, 1, key, &level), STATUS_SUCCESS);
        // The level reads back as it was set; the derived priority stays inside the engine.
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(e->GetRFEmitterObject()->m_directPriority, c.priority) << c.level;
    }
    // Mode 1: released after one allocation, 0xF0000001.
    e->SetDynamicAllocationMode(1);
    // The states 0, 1 and 0 make one full round after the mode change: allocated once, then
    // released.
    e->SetDynamicAllocationState(0);
    e->SetDynamicAllocationState(1);
    e->SetDynamicAllocationState(0);
    EXPECT_EQ(e->GetRFEmitterObject()->m_directPriority, 0xF0000001u);
    // A new emitter is silent.
    ULONG state = 0;
    EXPECT_EQ(call_.Get(DSPROPSETID_VoiceManager, 2, key, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1u);
    // Basic support follows the miniport's voice management.
    BYTE description[40] = {};
    const NTSTATUS basic =
        call_.Call(kNode3d, DSPROPSETID_VoiceManager, 2, kBasic, &instance, 4, description, 40).status;
    // The expected status is taken from the core, because its voice management setting depends on
    // what its Init found.
    EXPECT_EQ(basic, core_->SupportVoiceManagement() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Reverb API

// A float n steps of one ulp from x toward y.
float Steps(float x, float y, int n)
{
    // Moves from one representable float to the next, which tests a tolerance more exactly than
    // adding a small decimal could.
    for (int i = 0; i < n; ++i) x = std::nextafterf(x, y);
    return x;
}

TEST(ReverbChecks, BoundsAndEqualityWithinOnePartIn2To23)
{
    // The strict status belongs to mode 0, and stored is the value left behind by that call. One
    // step below 0.1f is about 7.5e-9 and lies inside the tolerance of 0.1 / 2^23, about 1.2e-8,
    // so the value is moved onto the bound; two steps, about 1.5e-8, lie outside and leave the
    // value alone. At a bound of 0 a relative tolerance allows nothing, so 1e-30 is refused.
    struct Case {
        float minimum, maximum, value;
        NTSTATUS strict;
        float stored;
    } cases[] = {
        {0.1f, 20.0f, Steps(0.1f, 0.0f, 1), STATUS_SUCCESS, 0.1f},
        {0.1f, 20.0f, Steps(0.1f, 0.0f, 2), STATUS_INVALID_PARAMETER, Steps(0.1f, 0.0f, 2)},
        {0.1f, 20.0f, Steps(20.0f, 100.0f, 1), STATUS_SUCCESS, 20.0f},
        {0.1f, 20.0f, Steps(20.0f, 100.0f, 3), STATUS_INVALID_PARAMETER, Steps(20.0f, 100.0f, 3)},
        {-100.0f, 0.0f, Steps(-100.0f, -200.0f, 1), STATUS_SUCCESS, -100.0f},
        {-100.0f, 0.0f, Steps(-100.0f, -200.0f, 2), STATUS_INVALID_PARAMETER, Steps(-100.0f, -200.0f, 2)},
        {-100.0f, 0.0f, 1e-30f, STATUS_INVALID_PARAMETER, 1e-30f},
        {0.0f, 1.0f, -0.0f, STATUS_SUCCESS, -0.0f},
        {0.0f, 1.0f, std::nanf(""), STATUS_INVALID_PARAMETER, 0.0f},
        {0.0f, 1.0f, -INFINITY, STATUS_INVALID_PARAMETER, -INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The tolerance the helper takes, evaluated here in double.
        const double tolerance = 1.0 / 8388608.0;
        float v = c.value;
        EXPECT_EQ(BOUNDSCHECK(0, c.minimum, c.maximum, &v), c.strict);
        // A NaN compares unequal to everything, itself included, so what it leaves behind cannot
        // be checked this way.
        if (!std::isnan(c.value)) {
            EXPECT_EQ(v, c.stored);
            // The tolerance scales with the bound for a value that is too low, but with the value
            // itself for one that is too high.
            const bool near = c.value < c.minimum
                                  ? double(c.minimum) - c.value <= std::fabs(double(c.minimum)) * tolerance
                                  : double(c.value) - c.maximum <= std::fabs(double(c.value)) * tolerance;
            if (c.value < c.minimum || c.value > c.maximum) {
                EXPECT_EQ(c.strict == STATUS_SUCCESS, near);
            }
        }
        // Reloaded because the first call may have moved it. Mode 1 clamps any distance onto the
        // nearer bound and reports success; a NaN has no nearer bound and is refused in this mode
        // too.
        v = c.value;
        EXPECT_EQ(BOUNDSCHECK(1, c.minimum, c.maximum, &v), std::isnan(c.value) ? STATUS_INVALID_PARAMETER : 0);
        if (!std::isnan(c.value) && (c.value < c.minimum || c.value > c.maximum)) {
            EXPECT_EQ(v, c.value < c.minimum ? c.minimum : c.maximum);
        }
    }
    DS3DVECTOR pan = {0.0f, std::nanf(""), 0.0f};
    EXPECT_EQ(BOUNDSCHECK(0, &pan), STATUS_INVALID_PARAMETER);
    // The vector form refuses NaN but sets no limit on the size of a component, so 1e30 passes.
    pan.y = 1e30f;
    EXPECT_EQ(BOUNDSCHECK(0, &pan), STATUS_SUCCESS);
    // One step above 1.0 is 2^-23, exactly the tolerance, and still counts as equal; two steps do
    // not. The third check exchanges the order of the arguments and uses negative values.
    EXPECT_EQ(ISEQUAL(1.0f, Steps(1.0f, 2.0f, 1)), STATUS_SUCCESS);
    EXPECT_EQ(ISEQUAL(1.0f, Steps(1.0f, 2.0f, 2)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ISEQUAL(Steps(-3.0f, -9.0f, 1), -3.0f), STATUS_SUCCESS);
    EXPECT_EQ(ISEQUAL(std::nanf(""), std::nanf("")), STATUS_INVALID_PARAMETER);
    RVB_PRESET p;
    // Index 25 is the last preset, and 26 is refused by both tables.
    EXPECT_EQ(GetPresetRVB30(25, &p), STATUS_SUCCESS);
    EXPECT_EQ(GetPresetRVB30(26, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetPresetRVB10(26, &p), STATUS_INVALID_PARAMETER);
}

class ReverbTest : public HandlerTest {
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        Listener(kKey);
        // Makes the environment under the same identifier as the listener, loaded with preset 0 of
        // the table.
        environment_ = core_->SoundEnvironmentParameters(Key(kKey), TRUE, g_RvbPresets2, 0, 0);
        ASSERT_NE(environment_, nullptr);
        engine_ = static_cast<CSoundEnvironment*>(environment_)->GetRFEnvironmentObject();
        // The stream's emitter under the identifier, made by a first request.
        LONG direct = 0;
        ASSERT_EQ(call_.Get(DSPROPSETID_RVB30_Buffer, 5, kKey, &direct), STATUS_SUCCESS);
    }
    static constexpr ULONG kKey = 0x3D;
    ISoundEnvironmentParameters* environment_ = nullptr;
    CasRFEnvironment* engine_ = nullptr;
};

TEST_F(ReverbTest, ListenerRangesRefuseBeforeAnySetter)
{
    struct Case {
        const char* what;
        const GUID* set;
        ULONG id;
        std::vector<BYTE> value;
        NTSTATUS status;
    };
    auto bytes = [](const auto& v) {
        std::vector<BYTE> b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        return b;
    };
    // A valid 2.0 record but for its reverb (offset 28).
    std::vector<BYTE> all20(56);
    // These fields get ordinary values at their offsets. The others stay zero, and the case with a
    // reverb of 2000 shows that such a record is accepted.
    const float decay = 1.0f, ratio = 1.0f, size = 7.5f;
    memcpy(all20.data() + 12, &decay, 4);
    memcpy(all20.data() + 16, &ratio, 4);
    memcpy(all20.data() + 40, &size, 4);
    // Copied before the reverb is filled in, so the two records differ in that field alone, and
    // 2000 against 2001 marks the upper bound.
    std::vector<BYTE> all2000 = all20;
    const LONG reverb2001 = 2001, reverb2000 = 2000;
    memcpy(all20.data() + 28, &reverb2001, 4);
    memcpy(all2000.data() + 28, &reverb2000, 4);
    const Case cases[] = {
        {"2.0 room 1", &DSPROPSETID_RVB20_Listener, 2, bytes(LONG(1)), STATUS_INVALID_PARAMETER},
        {"2.0 room -10000", &DSPROPSETID_RVB20_Listener, 2, bytes(LONG(-10000)), STATUS_SUCCESS},
        {"2.0 reverb 2001 in all", &DSPROPSETID_RVB20_Listener, 1, all20, STATUS_INVALID_PARAMETER},
        {"2.0 reverb 2000 in all", &DSPROPSETID_RVB20_Listener, 1, all2000, STATUS_SUCCESS},
        {"2.0 environment 26", &DSPROPSETID_RVB20_Listener, 11, bytes(ULONG(26)), STATUS_INVALID_PARAMETER},
        {"2.0 flags 0x40", &DSPROPSETID_RVB20_Listener, 15, bytes(ULONG(0x40)), STATUS_INVALID_PARAMETER},
        {"2.5 flags 0x100", &DSPROPSETID_RVB25_Listener, 21, bytes(ULONG(0x100)), STATUS_INVALID_PARAMETER},
        {"2.5 NaN reverb pan", &DSPROPSETID_RVB25_Listener, 12, bytes(DS3DVECTOR{std::nanf(""), 0, 0}),
         STATUS_INVALID_PARAMETER},
        {"3.0 decay time one step below 0.1", &DSPROPSETID_RVB30_Listener, 8, bytes(Steps(0.1f, 0.0f, 1)),
         STATUS_SUCCESS},
        {"3.0 decay time two steps below 0.1", &DSPROPSETID_RVB30_Listener, 8, bytes(Steps(0.1f, 0.0f, 2)),
         STATUS_INVALID_PARAMETER},
        {"3.0 HF reference 20001", &DSPROPSETID_RVB30_Listener, 22, bytes(20001.0f), STATUS_INVALID_PARAMETER},
        {"3.0 reverb delay 0.1", &DSPROPSETID_RVB30_Listener, 15, bytes(0.1f), STATUS_SUCCESS},
        {"2.0 reverb delay 0.15", &DSPROPSETID_RVB20_Listener, 10, bytes(0.15f), STATUS_INVALID_PARAMETER},
        {"3.0 environment 26 (no preset)", &DSPROPSETID_RVB30_Listener, 2, bytes(ULONG(26)), STATUS_INVALID_PARAMETER},
        {"3.0 unknown id 26", &DSPROPSETID_RVB30_Listener, 26, bytes(ULONG(0)), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, because the accepted cases do change the engine's parameters.
        const RFENVREVERBPARAM before = engine_->m_params;
        const ULONG changes = engine_->m_changeCounter;
        std::vector<BYTE> value = c.value;
        ULONG instance = kKey;
        // Ids past the table have no item: ask the set's handler with id 0's item.
        const PCPROPERTY_ITEM* item = ItemOf(call_.nodes, kNode3d, *c.set, c.id < 26 ? c.id : 0);
        ASSERT_NE(item, nullptr);
        // A copy of the item, because the table is const and the id has to be changed. The handler
        // comes from the original item but reads the id through the request, so it meets an id the
        // table does not contain.
        PCPROPERTY_ITEM asked = *item;
        asked.Id = c.id;
        PCPROPERTY_REQUEST r = {port_,        &source_, kNode3d, &asked, kSet, 4, &instance, ULONG(value.size()),
                                value.data(), nullptr};
        EXPECT_EQ(item->Handler(&r), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(memcmp(&before, &engine_->m_params, sizeof before), 0) << "nothing written";
            EXPECT_EQ(engine_->m_changeCounter, changes) << "nothing committed";
        }
    }
    // The value one step below the bound was accepted earlier in the table, and the refused one
    // after it wrote nothing, so the bound itself must be stored.
    float stored = 0.0f;
    environment_->GetDecayTime(&stored);
    EXPECT_EQ(stored, 0.1f) << "stored on the bound";
    // A delay the engine holds past the range reads back on its bound.
    engine_->m_params.reverbDelay = 0.15f;
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB30_Listener, 15, kKey, &stored), STATUS_SUCCESS);
    EXPECT_EQ(stored, 0.1f);
}

// The engine's decibels read back in whole millibels: within 0.005 mB of
// the integer nearer zero they go there, else away from zero; then the
// parameter's range.
TEST_F(ReverbTest, LevelsReadBackInMillibelsWithinTheirRange)
{
    // -10.00004 dB is -1000.004 mB, 0.004 away from -1000, and goes there; -10.00006 dB is
    // -1000.006 mB and moves outward to -1001. -100.00006 dB would become -10001 and is cut to
    // -10000, just as 0.00006 dB would become 1 and is cut to 0.
    struct Case {
        float dB;
        LONG room;
    } cases[] = {
        {-10.00004f, -1000},   {-10.00006f, -1001}, {-10.004f, -1001}, {-99.99f, -9999},
        {-100.00006f, -10000}, {-120.0f, -10000},   {0.00004f, 0},     {0.00006f, 0},
    };
    for (const Case& c : cases) {
        engine_->m_params.room = c.dB;
        // Starts outside the parameter's range, so a get that left it alone would be noticed.
        LONG room = 7;
        EXPECT_EQ(call_.Get(DSPROPSETID_RVB30_Listener, 5, kKey, &room), STATUS_SUCCESS);
        EXPECT_EQ(room, c.room) << c.dB;
        // The same rule evaluated here in double from the stored float.
        const double v = double(c.dB * 100.0f);
        const double toward = std::trunc(v);
        // Near values are cut toward zero; others go up when positive and down when negative,
        // which is away from zero in both directions. The next line applies the range, and it has
        // to come last, because rounding can step past the bound.
        LONG reference = LONG(std::fabs(v - toward) <= 0.005 ? toward : v > 0 ? std::ceil(v) : std::floor(v));
        reference = std::min(0L, std::max(-10000L, long(reference)));
        EXPECT_EQ(room, reference) << c.dB;
    }
}

TEST_F(ReverbTest, DeferredSetsWaitForTheNextCommit)
{
    // A decay time tells the emitters at the environment's commit.
    const ULONG commits = engine_->m_changeCounter;
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB20_Listener, 5 | RVB_DEFERRED, kKey, 3.0f), STATUS_SUCCESS);
    // The flag is combined with the id, so the same property exists in a plain and a deferred
    // form.
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB20_Listener, 9 | RVB_DEFERRED, kKey, LONG(-500)), STATUS_SUCCESS);
    LONG reverb = 0;
    EXPECT_EQ(environment_->GetReverb(&reverb), STATUS_SUCCESS);
    // The model returns the new value at once; deferral holds back only the passing on to the
    // engine's emitters.
    EXPECT_EQ(reverb, -500);
    EXPECT_NE(engine_->m_changes & RFENV_TELL_EMITTERS, 0u) << "pending";
    EXPECT_EQ(engine_->m_changeCounter, commits);
    // Id 0 sets nothing and only commits, and in its deferred form it does not even do that: the
    // counter stays. The plain id 0 after it sends both pending sets with one commit.
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB20_Listener, 0 | RVB_DEFERRED, kKey, ULONG(0)), STATUS_SUCCESS);
    EXPECT_EQ(engine_->m_changeCounter, commits);
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB20_Listener, 0, kKey, ULONG(0)), STATUS_SUCCESS);
    EXPECT_EQ(engine_->m_changeCounter, commits + 1);
    EXPECT_EQ(engine_->m_changes & RFENV_TELL_EMITTERS, 0u);
    // The buffer side: a deferred 3.0 room stays pending until id 0.
    CSoundEmitter* e = Emitter(kKey);
    ASSERT_NE(e, nullptr) << "the voice-manager request of the fixture made it";
    CasRFEmitter* engine = e->GetRFEmitterObject();
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB30_Buffer, 7 | RVB_DEFERRED, kKey, LONG(-100)), STATUS_SUCCESS);
    EXPECT_NE(engine->m_changes & CasRFEmitter::F_ROOM, 0u) << "pending";
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB30_Buffer, 0, kKey, ULONG(0)), STATUS_SUCCESS);
    // Only the bits covered by the step mask have to be clear, as other change bits may remain set
    // after a commit.
    EXPECT_EQ(engine->m_changes & engine->m_stepMask, 0u) << "committed";
}

TEST_F(ReverbTest, PresetsMatchAndFlagsFollowEachGeneration)
{
    ULONG n = 0;
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB30_Listener, 2, kKey, ULONG(7)), STATUS_SUCCESS);
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB30_Listener, 2, kKey, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 7u);
    LONG room = 0;
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB30_Listener, 5, kKey, &room), STATUS_SUCCESS);
    EXPECT_EQ(room, g_RvbPresets2[7].room);
    // One parameter moved away from the preset is enough to break the match. 3.0 then answers 26,
    // one past the last preset, while 2.0 goes on reporting the number last loaded.
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB30_Listener, 5, kKey, LONG(-1100)), STATUS_SUCCESS);
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB30_Listener, 2, kKey, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 26u) << "no preset any more";
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB20_Listener, 11, kKey, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 7u) << "2.0 reports the number";
    // The decay HF limit: 0x80 in 2.5, 0x20 in 3.0 and 2.0.
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB25_Listener, 21, kKey, ULONG(0x80)), STATUS_SUCCESS);
    int limit = 0;
    environment_->GetDecayHFLimit(&limit);
    // The getter returns the bit as 2.5 sent it and not 1, so code that reads the limit should
    // test for nonzero. Each generation then translates it into its own bit when it reports flags.
    EXPECT_EQ(limit, 0x80) << "stored as the masked bit";
    ULONG flags = 0;
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB25_Listener, 21, kKey, &flags), STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x80u);
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB30_Listener, 25, kKey, &flags), STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x20u);
    // 2.0 "all" takes the preset it names and leaves high flag bits alone.
    std::vector<BYTE> all(56);
    const LONG values[] = {-2000, -300};
    memcpy(all.data(), values, sizeof values);
    const float decay = 2.5f, size = 10.0f;
    // The flags word has all its high bits set around the one valid bit. As a single property, 2.0
    // refuses flags such as 0x40, but within the whole record the high bits are ignored, and 0x01
    // reads back.
    const ULONG environment = 3, request = 0xFFFFFF01;
    memcpy(all.data() + 12, &decay, 4);
    memcpy(all.data() + 36, &environment, 4);
    memcpy(all.data() + 40, &size, 4);
    const float ratio = 0.5f;
    memcpy(all.data() + 16, &ratio, 4);
    memcpy(all.data() + 52, &request, 4);
    ULONG instance = kKey;
    EXPECT_EQ(call_.Call(kNode3d, DSPROPSETID_RVB20_Listener, 1, kSet, &instance, 4, all.data(), 56).status,
              STATUS_SUCCESS);
    float echo = 0.0f;
    environment_->GetEchoTime(&echo);
    // The echo time is not among the values put into the record, so finding preset 3's value shows
    // that the preset was loaded. The room of -2000 read below shows that the record's own fields
    // are applied on top of it.
    EXPECT_EQ(echo, g_RvbPresets2[3].echoTime);
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB20_Listener, 15, kKey, &flags), STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x01u);
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB20_Listener, 2, kKey, &room), STATUS_SUCCESS);
    EXPECT_EQ(room, -2000);
    // A preset index past the table makes an environment with none loaded.
    const ULONG other = 0x3E;
    // A second identifier with its own listener, since the environment of the first already exists
    // and would only be found again.
    ASSERT_EQ(call_.Set(DSPROPSETID_DirectSound3DListener, 8, other, ULONG(1)), STATUS_SUCCESS);
    ISoundEnvironmentParameters* fresh = core_->SoundEnvironmentParameters(Key(other), TRUE, g_RvbPresets2, 26, 0);
    ASSERT_NE(fresh, nullptr);
    // Starts at a number that is no preset, so the 0 has to be written by the getter.
    ULONG preset = 99;
    fresh->GetEnvironmentPreset(&preset);
    EXPECT_EQ(preset, 0u);
}

TEST_F(ReverbTest, Version10ConvertsAndAllWritesItsClampsBack)
{
    struct Case {
        // A volume becomes 2000 * log10(v) millibels: 0.5 gives -602.06, cut to -602. Zero has no
        // logarithm and takes the floor of -10000, and 2.0 is limited to 1.0 and gives 0.
        float volume;
        LONG room;
    } cases[] = {{0.0f, -10000}, {0.5f, -602}, {1.0f, 0}, {2.0f, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(call_.Set(DSPROPSETID_RVB10_Listener, 2, kKey, c.volume), STATUS_SUCCESS);
        LONG room = 1;
        environment_->GetRoom(&room);
        EXPECT_EQ(room, c.room) << c.volume;
        // The reference: 2000 log10 v, cut toward zero.
        if (c.volume > 0.0f && c.volume <= 1.0f) {
            EXPECT_EQ(room, LONG(std::trunc(2000.0 * std::log10(c.volume))));
        }
    }
    float volume = 0.0f;
    // The last case sent 2.0, which was stored as 0 mB, so the way back yields 1.0.
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB10_Listener, 2, kKey, &volume), STATUS_SUCCESS);
    EXPECT_NEAR(volume, 1.0f, 1e-6f);
    // "All" clamps its four fields in the request's own record.
    struct All {
        // Four 4-byte fields, 16 bytes in all, which is the size passed with the request.
        ULONG environment;
        float volume, decay, damping;
    };
    struct {
        // The second row clamps each field: environment 26 to 25, volume -1 to 0, decay 0.01 to
        // 0.1 and damping -1 to 0. The third meets the upper limits 1, 100 and 2. The set succeeds
        // in every row, since this generation clamps where the later ones refuse.
        All sent, back;
    } clamps[] = {
        {{3, 0.5f, 1.0f, 0.5f}, {3, 0.5f, 1.0f, 0.5f}},
        {{26, -1.0f, 0.01f, -1.0f}, {25, 0.0f, 0.1f, 0.0f}},
        {{7, 2.0f, 101.0f, 3.0f}, {7, 1.0f, 100.0f, 2.0f}},
        {{40, 0.5f, 200.0f, 1.0f}, {25, 0.5f, 100.0f, 1.0f}},  // the last stays applied
    };
    ULONG instance = kKey;
    for (const auto& c : clamps) {
        // A copy for each row, because the handler writes the clamped values back into the
        // request's buffer.
        All all = c.sent;
        EXPECT_EQ(call_.Call(kNode3d, DSPROPSETID_RVB10_Listener, 0, kSet, &instance, 4, &all, 16).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(all.environment, c.back.environment) << c.sent.environment;
        EXPECT_EQ(all.volume, c.back.volume) << c.sent.volume;
        EXPECT_EQ(all.decay, c.back.decay) << c.sent.decay;
        EXPECT_EQ(all.damping, c.back.damping) << c.sent.damping;
    }
    ULONG preset = 0;
    environment_->GetEnvironmentPreset(&preset);
    EXPECT_EQ(preset, 25u);
    float decay = 0.0f;
    environment_->GetDecayTime(&decay);
    EXPECT_EQ(decay, 100.0f) << "200 s clamped to the 1.0 range";
    LONG reverb = 0;
    environment_->GetReverb(&reverb);
    // Preset 25's reverb less the decay ratio in mB (the model's own
    // formula, evaluated in double).
    const double expected = 1400 - std::trunc(-434.29400634765625 * std::log(100.0 / 7.56));
    EXPECT_NEAR(double(reverb), expected, 1.0);
    int mode = 0;
    environment_->GetEmulationMode(&mode);
    EXPECT_EQ(mode, 1);
}

TEST_F(ReverbTest, BufferRangesFlagsAndMix)
{
    CSoundEmitter* e = Emitter(kKey);
    ASSERT_NE(e, nullptr);
    struct Case {
        // Each limit is met from both sides where the table allows: direct takes 1000 and refuses
        // 1001, and id 15 refuses -10001 but takes -5000.
        const GUID* set;
        ULONG id;
        LONG value;
        NTSTATUS status;
    } cases[] = {
        {&DSPROPSETID_RVB20_Buffer, 2, 1000, STATUS_SUCCESS},
        {&DSPROPSETID_RVB20_Buffer, 2, 1001, STATUS_INVALID_PARAMETER},
        {&DSPROPSETID_RVB20_Buffer, 3, 1, STATUS_INVALID_PARAMETER},
        {&DSPROPSETID_RVB20_Buffer, 14, 0x8, STATUS_INVALID_PARAMETER},
        {&DSPROPSETID_RVB30_Buffer, 15, -10001, STATUS_INVALID_PARAMETER},
        {&DSPROPSETID_RVB30_Buffer, 15, -5000, STATUS_SUCCESS},
    };
    for (const Case& c : cases) EXPECT_EQ(call_.Set(*c.set, c.id, kKey, c.value), c.status) << c.id << " " << c.value;
    LONG direct = 0;
    e->GetDirect(&direct);
    // The accepted 1000 is still there, so the refused 1001 after it did not replace it.
    EXPECT_EQ(direct, 1000);
    // Occlusion group with a room ratio of 11: nothing changes.
    const float group[4] = {0.0f, 0.5f, 11.0f, 1.0f};
    LONG occlusion[4];
    // The record is one LONG followed by three floats. The floats are copied as raw bits, and the
    // first word is then overwritten with an integer; converting them instead would change their
    // bit patterns.
    memcpy(occlusion, group, sizeof group);
    occlusion[0] = -2000;
    ULONG instance = kKey;
    EXPECT_EQ(call_.Call(kNode3d, DSPROPSETID_RVB30_Buffer, 3, kSet, &instance, 4, occlusion, 16).status,
              STATUS_INVALID_PARAMETER);
    LONG stored = 1;
    e->GetOcclusion(&stored);
    // The occlusion of -2000 was valid on its own, but the bad ratio in the same record keeps it
    // from being applied.
    EXPECT_EQ(stored, 0);
    // 2.0 flags 0x5: two autos on, room auto off and the five others off;
    // 3.0 leaves those five.
    for (auto set : {&ISoundEmitterParameters::SetReflectionsAuto, &ISoundEmitterParameters::SetDelayAuto})
        (e->*set)(1);
    // 0x5 has bits 0 and 2 set. Through 3.0 the reflections auto switched on above must survive;
    // the same value through 2.0 turns it off along with the others.
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB30_Buffer, 22, kKey, ULONG(0x5)), STATUS_SUCCESS);
    int on = 0;
    e->GetReflectionsAuto(&on);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(call_.Set(DSPROPSETID_RVB20_Buffer, 14, kKey, ULONG(0x5)), STATUS_SUCCESS);
    struct Auto {
        // A pointer to the getter, so that one loop can read six different switches.
        NTSTATUS (STDMETHODCALLTYPE ISoundEmitterParameters::*get)(int*);
        int on;
    } autos[] = {{&ISoundEmitterParameters::GetDirectHFAuto, 1}, {&ISoundEmitterParameters::GetRoomAuto, 0},
                 {&ISoundEmitterParameters::GetRoomHFAuto, 1},   {&ISoundEmitterParameters::GetReflectionsAuto, 0},
                 {&ISoundEmitterParameters::GetDelayAuto, 0},    {&ISoundEmitterParameters::GetVelocityAuto, 0}};
    for (const Auto& a : autos) {
        // Neither on nor off, so a getter that wrote nothing would fail the comparison.
        on = -1;
        (e->*a.get)(&on);
        EXPECT_EQ(on, a.on);
    }
    ULONG flags = 0;
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB20_Buffer, 14, kKey, &flags), STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x5u);
    // The get clamps what the emitter holds.
    e->SetDirect(-12000);
    EXPECT_EQ(call_.Get(DSPROPSETID_RVB20_Buffer, 2, kKey, &direct), STATUS_SUCCESS);
    EXPECT_EQ(direct, -10000);
    // 1.0 reverb mix: -1 passes, 1.5 becomes 1.
    for (float mix : {-1.0f, 1.5f}) {
        EXPECT_EQ(call_.Set(DSPROPSETID_RVB10_Buffer, 0, kKey, mix), STATUS_SUCCESS);
        float stored = 0.0f;
        e->GetReverbMix(&stored);
        EXPECT_EQ(stored, mix == -1.0f ? -1.0f : 1.0f);
    }
}

// ---------------------------------------------------------------------------
// The real miniports

class MiniportTest : public CardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MiniportTest, NodeTablesLeadToTheMiniportsOwnHandlers)
{
    const bool cyclic = GetParam();
    IUnknown* unknown = nullptr;
    IUnknown* major = nullptr;
    IUnknown* minor = nullptr;
    IDmaChannel* dma = nullptr;
    IServiceGroup* group = nullptr;
    IUnknown* port = nullptr;
    // Handed over in the scatter/gather branch alone, but made and released in both, so the
    // cleanup at the end is the same.
    NoMappings* mappings = new NoMappings;
    KSDATAFORMAT_WAVEFORMATEX format = wavetest::DataFormat(1, 2, 16, 44100);
    IResourceList* resources = wavetest::WaveResources(0xD400, 11);
    if (cyclic) {
        ASSERT_EQ(CreateMiniportWaveCyclicQ7X(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        IMiniportWaveCyclic* m = nullptr;
        // The query adds a reference of its own. The first one, in unknown, is released after the
        // two branches have joined.
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<void**>(&m)), STATUS_SUCCESS);
        auto* p = new wavetest::CyclicPortDouble;
        port = p;
        ASSERT_EQ(m->Init(&installer_, resources, p), STATUS_SUCCESS);
        IMiniportWaveCyclicStream* s = nullptr;
        ASSERT_EQ(m->NewStream(&s, nullptr, NonPagedPool, WAVE_PIN_RENDER, FALSE, &format.DataFormat, &dma, &group),
                  STATUS_SUCCESS);
        // The references held by m and s pass to major and minor without being counted again, and
        // each is released once at the end.
        major = m;
        minor = s;
    } else {
        ASSERT_EQ(CreateMiniportWavePciQ7X(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        IMiniportWavePci* m = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<void**>(&m)), STATUS_SUCCESS);
        auto* p = new wavetest::PciPortDouble;
        port = p;
        IServiceGroup* none = nullptr;
        ASSERT_EQ(m->Init(&installer_, resources, p, &none), STATUS_SUCCESS);
        IMiniportWavePciStream* s = nullptr;
        // Unlike the cyclic call, this one also takes the port's stream object, the source of the
        // buffer mappings.
        ASSERT_EQ(
            m->NewStream(&s, nullptr, NonPagedPool, mappings, WAVE_PIN_RENDER, FALSE, &format.DataFormat, &dma, &group),
            STATUS_SUCCESS);
        major = m;
        minor = s;
    }
    unknown->Release();
    resources->Release();
    const PCFILTER_DESCRIPTOR* filter = nullptr;
    // major is kept as IUnknown, so it has to be cast back to the very interface it was assigned
    // from; the other one would call through the wrong method table.
    if (cyclic)
        static_cast<IMiniportWaveCyclic*>(major)->GetDescription(&filter);
    else
        static_cast<IMiniportWavePci*>(major)->GetDescription(&filter);
    ASSERT_NE(filter, nullptr);
    const PCNODE_DESCRIPTOR* nodes = filter->Nodes;
    // Items per node: 1 DAC 3, 3 S/PDIF 1, 4 volume 2, 5 mix 3, 6 pan 2,
    // 7 rate 2, 8 3D 236 in the order of the sets.
    const ULONG counts[WAVE_NODE_COUNT] = {0, 3, 0, 1, 2, 3, 2, 2, 236};
    for (ULONG n = 0; n < WAVE_NODE_COUNT; ++n) {
        const PCAUTOMATION_TABLE* t = nodes[n].AutomationTable;
        EXPECT_EQ(t != nullptr ? t->PropertyCount : 0, counts[n]) << n;
    }
    const PCAUTOMATION_TABLE* t3d = nodes[kNode3d].AutomationTable;
    // The counts add up to the node's 236 items, and their order fixes the position of each set.
    // The first six runs take 9 + 9 + 2 + 3 + 5 + 2 = 30 items, so the 2.0 listener starts at
    // index 30, with id 0 in its two forms at 30 and 31 and id 1 at 32 and 33.
    struct Run {
        const GUID* set;
        ULONG count;
    } runs[] = {{&DSPROPSETID_DirectSound3DBuffer, 9},
                {&DSPROPSETID_DirectSound3DListener, 9},
                {&KSPROPSETID_Audio, 2},
                {&DSPROPSETID_VoiceManager, 3},
                {&DSPROPSETID_RVB10_Listener, 5},
                {&DSPROPSETID_RVB10_Buffer, 2},
                {&DSPROPSETID_RVB20_Listener, 32},
                {&DSPROPSETID_RVB20_Buffer, 30},
                {&DSPROPSETID_RVB25_Listener, 44},
                {&DSPROPSETID_RVB30_Listener, 52},
                {&DSPROPSETID_RVB30_Buffer, 46},
                {&PROPSETID_3dEnable, 1},
                {&KSPROPSETID_Audio, 1}};
    ULONG at = 0;
    for (const Run& r : runs) {
        // The index runs on across the sets and is not reset, so a set that is one item longer or
        // shorter shows up at the next boundary.
        for (ULONG i = 0; i < r.count; ++i, ++at) ASSERT_TRUE(*t3d->Properties[at].Set == *r.set) << at;
    }
    EXPECT_EQ(t3d->Properties[32].Id, 1u);
    EXPECT_EQ(t3d->Properties[33].Id, 1u | RVB_DEFERRED) << "each later reverb id twice, plain and deferred";
    // The voice manager's three items are 20 to 22, and the last of them cannot be set.
    EXPECT_EQ(t3d->Properties[22].Flags, kGet | kBasic) << "voice state";
    EXPECT_EQ(t3d->Properties[234].Flags, kGet | kSet) << "3D enable";
    EXPECT_EQ(t3d->Properties[235].Handler, &PropertyHandler_CpuResources);
    // Through this miniport's own handlers: a listener, 3D on, the speakers.
    Caller call = {nodes, major, minor};
    const ULONG key = 0x600D;
    EXPECT_EQ(call.Set(DSPROPSETID_DirectSound3DListener, 8, key, ULONG(1)), STATUS_SUCCESS);
    ULONG allocated = 0;
    EXPECT_EQ(call.Get(DSPROPSETID_DirectSound3DListener, 8, key, &allocated), STATUS_SUCCESS);
    EXPECT_EQ(allocated, 1u);
    EXPECT_EQ(call.Set(PROPSETID_3dEnable, 1, key, BOOL(TRUE)), STATUS_SUCCESS);
    BOOL on = FALSE;
    EXPECT_EQ(call.Get(PROPSETID_3dEnable, 1, key, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, TRUE);
    LONG speakers = 0;
    EXPECT_EQ(call.Call(1, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGet, nullptr, 0, &speakers, 4).status,
              STATUS_SUCCESS);
    // No test code has set the speakers on this miniport, so this is the configuration it starts
    // with.
    EXPECT_EQ(speakers, 3);
    LONG level = -65536;
    ULONG channel = 0;
    EXPECT_EQ(call.Call(4, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, &channel, 4, &level, 4).status,
              STATUS_SUCCESS);
    // Cleared so that the level read next has to come from the stream.
    level = 0;
    EXPECT_EQ(call.Call(4, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, &channel, 4, &level, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(level, -65536);
    EXPECT_EQ(call.Set(DSPROPSETID_DirectSound3DListener, 8, key, ULONG(0)), STATUS_SUCCESS);

    // The stream goes before the miniport, whose own Release is expected to return 0 below; any
    // reference still held on it would leave a higher count.
    minor->Release();
    // The cyclic stream hands over a reference on its channel; the
    // scatter/gather one leaves that to the port.
    if (cyclic) dma->Release();
    // A group may or may not have been handed out, so the pointer is checked before its reference
    // is given back.
    if (group != nullptr) group->Release();
    EXPECT_EQ(major->Release(), 0u);
    // The port and the mappings go last, after the miniport that was initialized with them has
    // been destroyed.
    port->Release();
    mappings->Release();
}

// Runs the test once per miniport: false is the scatter/gather one, named Pci, and true is the
// cyclic one. The names become part of the test's name, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(BothMiniports, MiniportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cyclic" : "Pci"; });

}  // namespace
