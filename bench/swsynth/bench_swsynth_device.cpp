// The software synthesizer device as the card plays it, beside FluidSynth on
// the same notes from the same SF2 bank. Ours: the device's client takes
// each block's MIDI bytes (parsed under the device's lock), and each of the
// card's notifications renders the next 256-frame block (lock, FPU save
// area, engine, 16-bit stereo at 22,050 Hz into the half of the device's
// buffer not being played), over stubs of the OS services, the audio device
// and the card's wave output. FluidSynth: the same events and 256 frames of
// 16-bit stereo at 22,050 Hz per block, from the SF2 bank the set was made
// from (linear interpolation as ours, reverb and chorus off, one thread, the
// same polyphony), with equal voices: the passage plays only programs and
// drum keys for which FluidSynth sounds one voice per note as ours does, and
// both sides' releases are cut to end at the note-off (ours by the set,
// make-kts gm-cut). Every pass
// starts silent: ours from a new client (the last one released, which stops
// the engine), FluidSynth silenced until no voice is left, both untimed.
// Before timing, the loudness of the two sides' blocks must rise and fall
// together and both must have sounded the same voices. Prints the alternating rounds' times, each side's real-time
// factor, the voices each sounded in every timed pass, and the ratios in
// total and per voice.
#include <fluidsynth.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agreement.h"
#include "alternate.h"
#include "drivercore.h"
#include "fluidpeer.h"
#include "stubs.h"
#include "stubwaveout.h"
#include "swsynthdevice.h"
#include "tvnew.h"

// ---- The driver's memory and module lock, natively ---------------------------------------------

// Records keep the device's address in a 32-bit word (the buffer's user
// data), as on the driver's own machine: its objects come from below 4 GB.
void* TvDriverNew(SIZE_T size)
{
    if (size == 0) return nullptr;
    const size_t total = size + 16;
    void* block = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    *static_cast<size_t*>(block) = total;
    return static_cast<char*>(block) + 16;
}

void TvDriverDelete(void* block)
{
    if (block == nullptr) return;
    void* start = static_cast<char*>(block) - 16;
    munmap(start, *static_cast<size_t*>(start));
}

KTS* gpKTS = nullptr;
ULONG g_GlobalMemRefCount = 0;
void SwModuleLock() {}
void SwModuleUnlock() {}
bool SwAddRefIfLive(volatile LONG* count)
{
    if (*count <= 0) return false;
    *count = *count + 1;
    return true;
}

namespace {

constexpr ULONG kRate = 22050, kFrames = 256, kVoices = 64;
constexpr ULONG kBlocks = 4 * kRate / kFrames;  // four seconds

// ---- Stubs ---------------------------------------------------------------------------------------

class Math final : public IasMathStub {
public:
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override { return *size = 108, S_OK; }
    HRESULT STDMETHODCALLTYPE SaveFPU(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RestoreFPU(void*) override { return S_OK; }
};

// Page runs in memory, files on the host, a lock that counts its takes.
class OsServices final : public IasOSSrvStub {
public:
    explicit OsServices(std::string set) : m_set(std::move(set)) {}
    Math math;
    ULONG lockTakes = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IasMath ? static_cast<IasMath*>(&math) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE InterlockedIncrement(ULONG* p) override { return ++*p; }
    ULONG STDMETHODCALLTYPE InterlockedDecrement(ULONG* p) override { return --*p; }
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override { return *lock = this, S_OK; }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void*) override { return ++lockTakes, S_OK; }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void*) override { return S_OK; }
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG) override
    {
        auto* run = new std::vector<BYTE>((size + 4095) / 4096 * 4096 + 4096);
        return run;
    }
    HRESULT STDMETHODCALLTYPE FreePages(void* run) override
    {
        delete static_cast<std::vector<BYTE>*>(run);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockPages(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnlockPages(void*) override { return S_OK; }
    void* STDMETHODCALLTYPE GetPageVirtAddr(void* run) override
    {
        auto* bytes = static_cast<std::vector<BYTE>*>(run)->data();
        return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(bytes) + 4095) & ~uintptr_t(4095));
    }
    ULONG STDMETHODCALLTYPE GetPageBusAddr(void*, ULONG, ITvDevice*) override { return 0x10000; }
    TVCHAR* STDMETHODCALLTYPE AddStringToDriverDataPath(TVCHAR* buffer, const char*, ULONG* length) override
    {
        ULONG i = 0;
        for (; i + 1 < *length / sizeof(TVCHAR) && i < m_set.size(); ++i) buffer[i] = TVCHAR(m_set[i]);
        buffer[i] = 0;
        return buffer;
    }
    HRESULT STDMETHODCALLTYPE OpenFile(TVCHAR* path, TVFILEIO_MODE, void** file) override
    {
        std::string narrow;
        for (; *path != 0; ++path) narrow += char(*path);
        *file = std::fopen(narrow.c_str(), "rb");
        return *file != nullptr ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE CloseFile(void* file) override { return std::fclose(static_cast<FILE*>(file)), S_OK; }
    LONG STDMETHODCALLTYPE ReadFile(void* file, void* buffer, LONG size, LONG count) override
    {
        return LONG(std::fread(buffer, size_t(size), size_t(count), static_cast<FILE*>(file)));
    }
    HRESULT STDMETHODCALLTYPE SeekFile(void* file, LONG offset, TVFILEIO_SEEK origin) override
    {
        return std::fseek(static_cast<FILE*>(file), offset, int(origin)) == 0 ? S_OK : E_FAIL;
    }
    LONG STDMETHODCALLTYPE TellFile(void* file) override { return LONG(std::ftell(static_cast<FILE*>(file))); }

private:
    std::string m_set;
};

// The card's looping buffer: the test plays it by calling its routine.
class Buffer final : public StubWaveOutBuffer {
public:
    PVOID callback = nullptr;
    ULONG position = 0;
    const BYTE* memory = nullptr;
    HRESULT STDMETHODCALLTYPE Play() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG) override { return S_OK; }
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override { return position; }
    void Tick()
    {
        position ^= SWSYNTH_HALF_BYTES;
        reinterpret_cast<void(STDMETHODCALLTYPE*)(IhaWaveOutBuffer*, HAWODMESSAGETYPE)>(callback)(this,
                                                                                                  HAWOD_TIMERTICK);
    }
};

class WaveOut final : public IhaWaveOutDeviceStub {
public:
    Buffer buffer;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IhaWaveOutDevice ? this : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                            IhaWaveOutBuffer** out) override
    {
        buffer.callback = callback;
        buffer.position = 0;
        buffer.memory =
            static_cast<const BYTE*>(static_cast<HAMAPPINGRECORD*>(configs[0]->Mapping.Pages)->SystemAddress);
        buffer.SetUserData(ULONG(ULONG_PTR(configs[0]->UserData)));
        *out = &buffer;
        return S_OK;
    }
};

class AudioDevice final : public StubTvDevice {
public:
    WaveOut waveOut;
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID, const WCHAR*, REFGUID, void** out) override
    {
        *out = static_cast<IhaWaveOutDevice*>(&waveOut);
        return S_OK;
    }
};

// ---- The passage -----------------------------------------------------------------------------------

// Chords of five notes on eight melodic channels, a new chord every quarter
// second held for half a second (so that releases overlap attacks), and a
// drum pattern on channel 10.
std::map<ULONG, std::vector<BYTE>> Passage()
{
    std::map<ULONG, std::vector<BYTE>> events;
    const BYTE programs[8] = {0, 5, 11, 24, 27, 35, 46, 105};  // from tvbench::kOneVoicePrograms
    for (BYTE c = 0; c < 8; ++c) events[0].insert(events[0].end(), {BYTE(0xC0 | c), programs[c]});
    const ULONG step = kRate / 4 / kFrames;
    for (ULONG s = 0; (s + 2) * step < kBlocks; ++s) {
        const BYTE root = BYTE(48 + (s * 5) % 12);
        for (BYTE c = 0; c < 8; ++c) {
            const BYTE key = BYTE(root + (c * 7) % 24);
            events[s * step].insert(events[s * step].end(), {BYTE(0x90 | c), key, 96});
            events[(s + 2) * step].insert(events[(s + 2) * step].end(), {BYTE(0x80 | c), key, 64});
        }
        events[s * step].insert(events[s * step].end(), {0x99, BYTE(s % 2 ? 38 : 36), 110, 42, 80});
    }
    return events;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto passage = Passage();

    // Ours: the device over the stubs.
    OsServices os(SWSYNTH_GM_SET);
    AudioDevice host;
    void* made = nullptr;
    if (FAILED(CreateDevice_MIDISwSynth(&host, &os, nullptr, &made))) return std::fprintf(stderr, "no device\n"), 1;
    auto* device = static_cast<CasMIDISwSynthDevice*>(static_cast<IhaMidiOutDevice*>(static_cast<ITvUnknown*>(made)));
    GUID connection = IID_IhaWaveOutDevice;
    WCHAR name[32] = u"SWSynth";
    ULONG voices = kVoices;
    Property_Value_Format value = {sizeof voices, 4, &voices, 1};
    device->SetRenderer(GUID_NULL, name);
    device->SetConnection(&connection, 1);
    device->SetFeature(FEATUREUID_MIDIMaxVoices, &value);
    if (FAILED(device->CommitFeature(FMGR_STATE_INITIAL_DEFAULT))) return std::fprintf(stderr, "no commit\n"), 1;
    Buffer& buffer = host.waveOut.buffer;
    std::vector<double>* listen = nullptr;  // each block's RMS, when set
    auto hear = [&](const int16_t* block) {
        if (listen != nullptr)
            listen->push_back(tvbench::BlockRms(std::vector<int16_t>(block, block + 2 * kFrames), 2 * kFrames)[0]);
    };
    tvbench::Census oursCensus(kBlocks), peerCensus(kBlocks);
    IhaMidiOutClient* client = nullptr;
    ULONG oursLocks = 0;
    auto ours = [&] {
        const ULONG before = os.lockTakes;
        for (ULONG block = 0; block < kBlocks; ++block) {
            auto e = passage.find(block);
            if (e != passage.end()) client->SendBuffer(e->second.data(), ULONG(e->second.size()));
            buffer.Tick();
            hear(reinterpret_cast<const int16_t*>(buffer.memory + (buffer.position == 0 ? SWSYNTH_HALF_BYTES : 0)));
            const SYNTH* engine = device->Engine();
            int active = 0;
            for (ULONG v = 0; v < engine->voiceCount; ++v)
                active += (engine->notto->oscillators[v].flags & OSC_ACTIVE) != 0;
            oursCensus.Block(active);
        }
        oursCensus.EndPass();
        oursLocks = os.lockTakes - before;
    };
    // Releasing the client stops the device and its engine; a new one
    // starts it again, silent.
    auto oursReset = [&] {
        if (client != nullptr) client->Release();
        client = nullptr;
        if (FAILED(device->CreateClient(nullptr, &client))) std::abort();
    };

    // FluidSynth on the bank the set was made from.
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.polyphony", int(kVoices));
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* fluid = new_fluid_synth(settings);
    if (fluid_synth_sfload(fluid, SWSYNTH_SF2, 1) < 0) return std::fprintf(stderr, "no SF2\n"), 1;
    std::vector<int16_t> out(2 * kFrames);
    auto peer = [&] {
        for (ULONG block = 0; block < kBlocks; ++block) {
            auto e = passage.find(block);
            if (e != passage.end()) tvbench::SendToFluid(fluid, e->second.data(), e->second.size());
            fluid_synth_write_s16(fluid, int(kFrames), out.data(), 0, 2, out.data(), 1, 2);
            hear(out.data());
            peerCensus.Block(fluid_synth_get_active_voice_count(fluid));
        }
        peerCensus.EndPass();
        tvbench::Keep(out.data());
    };
    bool silenced = true;
    auto peerReset = [&] {
        silenced = tvbench::SilenceFluid(fluid, out.data(), int(kFrames)) && silenced;
        tvbench::AsOurs(fluid);
    };

    // Before timing: both play the passage from silence; the loudness of
    // their blocks must rise and fall together, and they must have sounded
    // the same voices.
    std::vector<double> levels[2];
    oursReset();
    listen = &levels[0];
    ours();
    peerReset();
    listen = &levels[1];
    peer();
    listen = nullptr;
    const bool sameVoices = tvbench::SameVoices(oursCensus, peerCensus, 0.02);
    const std::string checkVoices = "device " + oursCensus.Text() + "; FluidSynth " + peerCensus.Text();
    oursCensus.Clear();
    peerCensus.Clear();
    if (!sameVoices) {
        std::fprintf(stderr, "bench_swsynth_device: the two sides sounded different voices (%s): not timed\n",
                     checkVoices.c_str());
        return 1;
    }
    const double agreement = tvbench::Correlation(levels[0], levels[1]);
    if (!(agreement >= 0.8)) {
        std::fprintf(stderr,
                     "bench_swsynth_device: the block loudness of the two sides correlates at %.2f only: not "
                     "timed\n",
                     agreement);
        return 1;
    }

    char counts[2][200];
    std::snprintf(counts[0], sizeof(counts[0]),
                  "client and parser, lock, engine and renderer into the device's buffer on the card's "
                  "notifications; at most %lu voices",
                  (unsigned long)kVoices);
    std::snprintf(counts[1], sizeof(counts[1]),
                  "note and program calls, fluid_synth_write_s16; polyphony %lu, linear interpolation, reverb "
                  "and chorus off, one thread",
                  (unsigned long)kVoices);
    std::vector<tvbench::Side> sides = {
        {"device", counts[0], ours, oursReset},
        {"FluidSynth", counts[1], peer, peerReset},
    };
    const double audio = double(kBlocks) * kFrames / kRate;
    char work[160];
    std::snprintf(work, sizeof(work),
                  "%lu blocks of 256 frames, 16-bit stereo at 22,050 Hz (%.2f s): 8 melodic channels and drums",
                  (unsigned long)kBlocks, audio);
    std::printf("The software synthesizer device beside FluidSynth: the device adds its client, parser and lock\n");
    std::printf("to the engine's work.\n");
    tvbench::PrintLikeness();
    tvbench::Compare("Software synthesizer device", work, double(kBlocks), "block", sides,
                     tvbench::Rounds(argc, argv, 9));
    oursCensus.DropFirstPass();
    peerCensus.DropFirstPass();
    if (!silenced) {
        std::fprintf(stderr, "bench_swsynth_device: FluidSynth kept sounding after all sounds off\n");
        return 1;
    }
    const double oursVoices = oursCensus.MeanVoices(), peerVoices = peerCensus.MeanVoices();
    const double total = tvbench::Median(tvbench::Ratios(sides[1].wall, sides[0].wall));
    const double totalCpu = tvbench::Median(tvbench::Ratios(sides[1].cpu, sides[0].cpu));
    std::printf("   checked before timing: block loudness of the two sides correlates at %.2f; the same voices\n",
                agreement);
    std::printf("   (%s)\n", checkVoices.c_str());
    std::printf(
        "   real-time factor (median pass): device %.1f, FluidSynth %.1f; the device took the lock %lu "
        "times a pass\n",
        audio / tvbench::Median(sides[0].wall), audio / tvbench::Median(sides[1].wall), (unsigned long)oursLocks);
    std::printf("   voices in each of the %zu timed passes: device %s; FluidSynth %s\n", oursCensus.Passes(),
                oursCensus.Text().c_str(), peerCensus.Text().c_str());
    const double perVoice = oursVoices > 0 && peerVoices > 0 ? oursVoices / peerVoices : 0.0;
    std::printf(
        "   FluidSynth voices / device %.3f; FluidSynth time / device in total %.2f (wall) %.2f (cpu), per\n"
        "   voice and block %.2f (wall) %.2f (cpu)\n",
        oursVoices > 0 ? peerVoices / oursVoices : 0.0, total, totalCpu, total * perVoice, totalCpu * perVoice);
    delete_fluid_synth(fluid);
    delete_fluid_settings(settings);
    client->Release();
    device->Release();
    return 0;
}
