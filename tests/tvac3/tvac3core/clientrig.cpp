/*
 * Runs the AC-3 device and its clients against real OS services and test doubles, and checks at
 * the end that what they took went back. PCM flows from a client to the fake stream's AddBuffer,
 * whose hook copies it into pcm. PlayAll then completes the queued buffers, which calls the client
 * back and lets it queue more. The client's own callbacks land in static routines that record them
 * in static members. Boot must come before everything else, and a device must exist before the
 * clients made on it.
 */
#include "clientrig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ac3play.h"
#include "hwreg.h"
#include "ntkern.h"
#include "ntregistry.h"
#include "ossrv.h"
#include "system.h"

namespace ac3rig {

// Static because the callbacks that fill them are static and have no rig object to write to. They
// outlive a test, so Boot empties them.
std::vector<Rig::Handed> Rig::handed;
std::vector<Rig::Event> Rig::events;
ULONG Rig::bufferTicks = 0;

// The routine was stored as a plain pointer by SetCallback and is cast back to its calling type
// here, so a callback must have been set first. The running flag is not consulted: a test that
// cares whether the timeout was started looks at it itself.
void Timeout::Fire()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    reinterpret_cast<void(STDMETHODCALLTYPE*)(void*)>(routine)(context);
    KeLowerIrql(old);
}

void Rig::Boot(const std::string& extraRegistry)
{
    TvRegReset();
    const std::string text =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n" +
        extraRegistry;
    std::string error;
    ASSERT_EQ(TvRegLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
    // mkdtemp replaces the X characters in place, so this must be a writable array, and disk takes
    // its value only after the call.
    char pattern[] = "/tmp/tvac3rigXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    disk = pattern;
    std::filesystem::create_directories(disk + "/WINNT/system32");
    ASSERT_EQ(TvFileSetDiskRoot(disk.c_str()), STATUS_SUCCESS);
    OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
    OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
    ASSERT_EQ(OSSrvCreate(&root), S_OK);
    ASSERT_EQ(OSSrvInit(root), S_OK);
    // Filed under the same id text that QueryObject looks up, so that the reference NewDevice sets
    // resolves to the fake wave-out device.
    device.components[Key(IID_IhaWaveOutDevice)] = &waveOut;
    handed.clear();
    events.clear();
    bufferTicks = 0;
    // The OS services' locked heap keeps blocks given back in lookaside
    // lists, up to their depth: filled first, so that only what the clients
    // keep counts.
    std::vector<void*> warm;
    for (int i = 0; i < 256; ++i) warm.push_back(root->LockedHeapAlloc(sizeof(HAWAVEOUTSTREAMBUFFER)));
    for (void* block : warm) root->LockedHeapFree(block);
    // Taken once the root object exists and the lists are warm, so both are part of the baseline.
    blocksAtBoot = TvPoolTotalBlocks();
}

// The order matters: devices and page runs go first, then the counts are compared while the root
// object still lives, as its blocks are in the baseline too. Clients are not listed by the rig, so
// each test releases those it made before this runs.
void Rig::TearDown()
{
    // Gives back the reference NewDevice added for the list.
    for (CasSoftAC3Device* d : devices) d->Release();
    devices.clear();
    for (void* run : runs) {
        root->UnlockPages(run);
        root->FreePages(run);
    }
    runs.clear();
    // Every reference, page run, lock, descriptor and block went back.
    EXPECT_EQ(TvPoolTotalBlocks(), blocksAtBoot);
    // These doubles start at one reference and are not deleted by Release, so one left means that
    // each AddRef was matched.
    EXPECT_EQ(device.refs, 1);
    EXPECT_EQ(hwMgr.refs, 1);
    EXPECT_EQ(timerMgr.refs, 1);
    // A timeout's first reference belongs to whoever created it, so zero is expected here, unlike
    // the managers above. The objects stay readable until TimerMgr is destroyed.
    for (Timeout* t : timerMgr.timeouts) EXPECT_EQ(t->refs, 0);
    EXPECT_EQ(waveOut.Refs(), 0);
    for (tvtest::FakeWaveOutStream* s : waveOut.streams) {
        EXPECT_EQ(s->Refs(), 0);
        EXPECT_EQ(s->LiveDescriptors(), 0);
    }
    // A failed assertion in Boot skips the test body but not TearDown, so root can still be null.
    if (root != nullptr) {
        EXPECT_EQ(OSSrvExit(root), S_OK);
        root->Release();
    }
    TvFileSetDiskRoot("");
    if (!disk.empty()) std::filesystem::remove_all(disk);
}

// The caller gets no reference of its own: the one added here belongs to devices and is dropped in
// TearDown. The hooks reach only streams created after this call.
CasSoftAC3Device* Rig::NewDevice(bool withWaveOut)
{
    CasSoftAC3Device* d = nullptr;
    EXPECT_EQ(NewSoftAC3Device(&device, root, &d), S_OK);
    d->AddRef();
    devices.push_back(d);
    if (withWaveOut) {
        TvRendererReference r = ReferenceTo(IID_IhaWaveOutDevice);
        Property_Value_Format value = {sizeof r, 3, &r, 1};
        EXPECT_EQ(d->SetFeature(FEATUREUID_SWAC3WaveOutRndr, &value), S_OK);
    }
    EXPECT_EQ(d->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    // Every buffer the output adds is read as it is added.
    waveOut.onCreate = [this](tvtest::FakeWaveOutStream* stream) {
        stream->onAdd = [this, stream](const HAWAVEOUTSTREAMBUFFER* b) {
            // Offset counts bytes from the start of the page run, so it is added before the cast
            // to samples.
            const auto* bytes = static_cast<const BYTE*>(root->GetPageVirtAddr(b->Pages)) + b->Offset;
            const auto* samples = reinterpret_cast<const SHORT*>(bytes);
            pcm.insert(pcm.end(), samples, samples + b->Length / 2);
            // AddBuffer queues the buffer before it calls this hook, so the new one is subtracted:
            // with four pending at a change, three are of the old rate. The very first buffer has
            // no earlier rate to differ from.
            if (!rates.empty() && rates.back() != stream->rate)
                queuedAtRateChange.push_back(ULONG(stream->pending.size() - 1));
            rates.push_back(stream->rate);
        };
    };
    return d;
}

CasSoftAC3Client* Rig::NewApiClient()
{
    CasSoftAC3Device* d = devices.empty() ? NewDevice() : devices.back();
    ITvUnknown* api = nullptr;
    EXPECT_EQ(d->CreateAC3API(reinterpret_cast<PVOID>(&EventRoutine), this, &api), S_OK);
    // The two casts go down through the interface that was returned, so the pointer is adjusted
    // correctly if the client has several bases.
    return static_cast<CasSoftAC3Client*>(static_cast<IhaAC3Api*>(api));
}

CasSoftAC3Client* Rig::NewStreamClient()
{
    CasSoftAC3Device* d = devices.empty() ? NewDevice() : devices.back();
    HAWAVESTREAMCONFIG config = {this, -1, 48000, 0x20, 2, 0, 3, this, 1};
    HAWAVESTREAMCONFIG* configs[1] = {&config};
    IhaWaveOutStream* stream = nullptr;
    EXPECT_EQ(d->CreateStreams(1, configs, &OwnerRoutine, 0, &stream), S_OK);
    return static_cast<CasSoftAC3Client*>(stream);
}

// The client is given the address of the vector's bytes, not a copy, so the vector must not be
// resized or destroyed while the client may read them.
CasSoftAC3Client* Rig::NewBufferClient(std::vector<BYTE>* cyclic)
{
    CasSoftAC3Device* d = devices.empty() ? NewDevice() : devices.back();
    // Static so that the record the mapping points to outlives this call. Each call rewrites the
    // same record.
    static HAMAPPINGRECORD record;
    record = {cyclic->data(), 1, 1, ULONG(cyclic->size()), 0, nullptr};
    HAWAVEBUFFERCONFIG config = {};
    config.Owner = this;
    config.Reserved1 = -1;
    config.SampleRate = 48000;
    config.SampleFormat = 0x20;
    config.Channels = 2;
    config.UserData = this;
    config.Mapping = {ULONG(cyclic->size()), 0, &record, 0};
    config.Ac3 = 1;
    HAWAVEBUFFERCONFIG* configs[1] = {&config};
    IhaWaveOutBuffer* buffer = nullptr;
    EXPECT_EQ(d->CreateBuffers(1, configs, reinterpret_cast<PVOID>(&BufferRoutine), 0, &buffer), S_OK);
    return static_cast<CasSoftAC3Client*>(buffer);
}

// The queue is looked at afresh each turn, because a completion can make the client add more. The
// limit ends the loop for a client that keeps refilling.
ULONG Rig::PlayAll(ULONG limit)
{
    ULONG played = 0;
    while (played < limit && !waveOut.streams.empty() && !Out().pending.empty()) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The card's clock moves on by the frames of the buffer played.
        timerMgr.counter = timerMgr.counter + Out().pending.front()->Length / 12;
        Out().Complete(1);
        KeLowerIrql(old);
        ++played;
    }
    return played;
}

// The run is allocated and locked once, and TearDown undoes both, so a test must not free it.
void* Rig::NewRun(const std::vector<BYTE>& bytes)
{
    void* run = root->AllocPages(ULONG(bytes.size()), 0);
    EXPECT_NE(run, nullptr);
    EXPECT_EQ(root->LockPages(run), S_OK);
    std::memcpy(root->GetPageVirtAddr(run), bytes.data(), bytes.size());
    runs.push_back(run);
    return run;
}

// The piece is not checked against the run's size. The descriptor goes back through ReleaseBuffer,
// which OwnerRoutine calls when the client hands it over.
HAWAVEOUTSTREAMBUFFER* Rig::Describe(CasSoftAC3Client* client, void* run, ULONG offset, ULONG length)
{
    auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(client->StreamFace()->AcquireBuffer());
    EXPECT_NE(d, nullptr);
    d->Length = length;
    d->Offset = offset;
    d->Pages = run;
    d->Reserved3 = 0;
    d->Flags = HAWOB_FLAG_NOTIFY;
    d->Owner = this;
    d->Context = nullptr;
    d->Next = nullptr;
    return d;
}

// TV_SOURCE_DIR must be set. A file that cannot be opened gives an empty vector, not a failure.
std::vector<BYTE> Rig::Fixture(const std::string& name)
{
    std::ifstream in(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/ac3/" + name, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

std::vector<SHORT> Rig::Reference(const std::string& ac3File, unsigned* channels)
{
    tvpeers::Ac3PlayResult result;
    std::string error;
    // A name such as a.ac3 is looked up among the fixtures, while /tmp/a.ac3 is used as it stands.
    const std::string in =
        ac3File[0] == '/' ? ac3File : std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/ac3/" + ac3File;
    std::ifstream file(in, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), {});
    // Every frame's PCM in turn, whatever its rate, as the client plays it.
    std::vector<SHORT> samples;
    const auto keep = [&samples](const int16_t* pcm, size_t count) {
        samples.insert(samples.end(), pcm, pcm + count);
        return true;
    };
    EXPECT_TRUE(tvpeers::DecodeAc3Data(data, in, &result, &error, keep)) << error;
    *channels = result.channels;
    return samples;
}

void STDMETHODCALLTYPE Rig::OwnerRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                         HAWAVEOUTSTREAMBUFFER* chain)
{
    Handed h{message, {}};
    for (HAWAVEOUTSTREAMBUFFER* d = chain; d != nullptr;) {
        // Read before ReleaseBuffer, after which the descriptor may be gone. The copies keep their
        // old Next values, so walk the vector and not those pointers.
        HAWAVEOUTSTREAMBUFFER* next = d->Next;
        h.chain.push_back(*d);
        stream->ReleaseBuffer(d);
        d = next;
    }
    // A message with a null chain is recorded too, with an empty list.
    handed.push_back(h);
}

void STDMETHODCALLTYPE Rig::EventRoutine(NOTIFY_MSG message, void*, ULONG event) { events.push_back({message, event}); }

void STDMETHODCALLTYPE Rig::BufferRoutine(IhaWaveOutBuffer*, HAWODMESSAGETYPE message)
{
    if (message == HAWOD_TIMERTICK) ++bufferTicks;
}

}  // namespace ac3rig
