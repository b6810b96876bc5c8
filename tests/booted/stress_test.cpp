// User-mode programs at once on the same driver objects, each on a thread
// of its own with its own process id at the proxy: an OpenAL application
// that keeps a looping source playing while it creates, sets, plays and
// deletes sources and buffers; an ASIO host serving buffer switches; a
// bank editor loading and unloading a bank while a keyboard plays notes on
// the card's synthesizer; a second ASIO host that is killed while its
// GETNEXTCALLBACK is held in the driver, its proxy handle closed from
// outside as the end of a process closes it; then an AC-3 program, fed and
// started, killed the same way with its event wait pending in the driver.
// The ASIO request is held by the kernel's wait-end hook: the buffer switch
// has ended the driver's wait for it, and the request has yet to look at
// the connection. The programs run side by side for about half a second of
// machine time: the OpenAL rounds are a tick apart, the bank rounds two, so
// the host's switches, the notes and the bank loads come between them, and
// the counts of each made while the OpenAL rounds ran say they did.
// Nothing crashes, the killed programs' objects go with their handles, the
// survivors keep playing, and once every program is gone the pool's blocks
// and MDLs are back where they started. The shipped
// images on the booted six-channel default machine, on the discrete-event
// clock: every program's thread is known to it and waits only in stand-in
// waits, so time moves only when all of them wait, and the victim's wait
// has begun before the switch that ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "ac3apiclient.h"
#include "alpeer.h"
#include "asiopeer.h"
#include "bankpeer.h"
#include "booted.h"
#include "expool.h"
#include "files.h"
#include "kesync.h"
#include "ketimer.h"
#include "mm.h"
#include "mmepeer.h"
#include "panel.h"
#include "ps.h"

using namespace booted;
using tvasio::AsioPeer;
using tvasio::Reply;
using tvopenal::ALPeer;

namespace {

const ULONG kPlayer = 0x901;    // OpenAL
const ULONG kHost = 0x902;      // ASIO, survives
const ULONG kVictim = 0x903;    // ASIO, killed mid-request
const ULONG kDecoder = 0x904;   // AC-3, killed with its event wait pending
const ULONG kEditor = 0x905;    // bank loads and unloads
const ULONG kKeyboard = 0x906;  // notes on the card's synthesizer meanwhile
const ULONG kBankRounds = 16;
const ULONG kHalf = 480;         // one card tick
const ULONGLONG kTick = 100000;  // 10 ms in 100 ns units
const ULONG kAfterKill = 10;     // switches the host serves after the kill
const ULONG kRounds = 8;         // of OpenAL sources made and deleted, alone
const ULONG kSharedRounds = 40;  // the same beside the others, a tick apart
const ULONG kMdlTag = 'M' | 'd' << 8 | 'l' << 16 | ' ' << 24;

void EnterProcess(ULONG id) { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(id))); }
ULONG CurrentProcess() { return ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }

// One step of the run: an event the threads wait for in a stand-in wait.
class Step {
public:
    Step() { KeInitializeEvent(&m_event, NotificationEvent, FALSE); }
    void Set() { KeSetEvent(&m_event, IO_NO_INCREMENT, FALSE); }
    void Await() { KeWaitForSingleObject(&m_event, Executive, UserMode, FALSE, nullptr); }
    bool IsSet() { return KeReadStateEvent(&m_event) != 0; }

private:
    KEVENT m_event;
};

struct Steps {
    Step HostStarted, VictimStarted;  // their ASIO streams are taken (or failed)
    Step PlayerDone;                  // the OpenAL rounds are over
    Step KeysStarted;                 // the keyboard's stream is taken (or failed)
    Step BanksDone, KeysDone;         // the bank rounds, the notes over them
    Step HostPaused, HostResume;      // the host waits between two switches
    Step Arm;                         // the victim's next wait is to be held
    Step VictimHeld;                  // its GETNEXTCALLBACK is held at the gate
    Step GateOpen;
    Step Killed;      // its handle is closed
    Step Ac3Waiting;  // the AC-3 program's event wait pends in the driver
    Step Ac3Killed;   // its handle is closed
    Step HostServed;  // the host served kAfterKill switches after the kill
    Step Stop;        // the survivors may finish
};
Steps* g_steps = nullptr;

// Set by the victim's thread around each GETNEXTCALLBACK: the wait in it
// that a switch ends is the one held.
thread_local bool t_armed = false;

// The victim's armed wait, once ended, stops here until the test opens the
// gate; every other wait passes.
void VictimGate()
{
    if (!t_armed || g_steps == nullptr || CurrentProcess() != kVictim) return;
    t_armed = false;
    g_steps->VictimHeld.Set();
    g_steps->GateOpen.Await();
}

// A program: body on a thread the clock knows, as process `process`.
class Program {
public:
    Program(ULONG process, std::function<void()> body) : m_process(process), m_body(std::move(body))
    {
        m_thread = TvKeStartThread("program", Run, this);
    }
    void Join()
    {
        if (m_thread != nullptr) TvKeJoinThread(m_thread);
        m_thread = nullptr;
    }
    ~Program() { Join(); }

private:
    static void Run(PVOID self)
    {
        auto* program = static_cast<Program*>(self);
        EnterProcess(program->m_process);
        program->m_body();
    }
    ULONG m_process;
    std::function<void()> m_body;
    PVOID m_thread = nullptr;
};

// What a program did: its first failing step, or empty.
struct Run {
    std::string Failure;

    bool Fail(const std::string& step)
    {
        Failure = step;
        return false;
    }
};

// An ASIO host's connection: opened, a buffer for output `channel` (the
// card's streams are shared with the OpenAL voices), started. Its first failing step in Failure.
struct AsioRun : Run {
    AsioPeer Peer;
    ULONG Client = 0;
    void* Output = nullptr;

    bool Start(ULONG channel)
    {
        Reply reply;
        if (!Peer.Open()) return Fail("open the proxy", 0);
        LONG result = Peer.Command(ASIO_CMD_OPEN, 0, 0, 0, &reply);
        if (result != ASE_OK) return Fail("OPEN", result);
        Client = reply.Word(ASIOREPLY_VALUE1);
        const ASIOBufferInfo info = {0, LONG(channel), {0, 0}};
        if (!Peer.Call(ASIO_CMD_CREATEBUFFERS, Client, 1, kHalf, &info, sizeof info, &reply))
            return Fail("CREATEBUFFERS", 0);
        if (reply.Result() != ASE_OK) return Fail("CREATEBUFFERS", reply.Result());
        ASIOBufferInfo made;
        memcpy(&made, reply.Bytes_.data() + ASIOREPLY_DATA, sizeof made);
        Output = reinterpret_cast<void*>(ULONG_PTR(made.buffers[0]));
        result = Peer.Command(ASIO_CMD_START, Client);
        return result == ASE_OK || Fail("START", result);
    }
    // One switch waited for, then answered.
    LONG Serve()
    {
        const LONG result = Peer.Command(ASIO_CMD_GETNEXTCALLBACK, Client);
        if (result == ASE_OK) Peer.Command(ASIO_CMD_OUTPUTREADY, Client);
        return result;
    }
    void Finish()
    {
        Peer.Command(ASIO_CMD_STOP, Client);
        Peer.Command(ASIO_CMD_DISPOSEBUFFERS, Client);
        Peer.Command(ASIO_CMD_CLOSE, Client);
        Peer.Close();
    }
    bool Fail(const char* step, LONG result) { return Run::Fail(std::string(step) + " " + std::to_string(result)); }
};

// The OpenAL application's device, context and looping source.
struct OpenALRun : Run {
    ALPeer Al;
    ULONG Handle = 0, Context = 0;
    std::vector<ULONG> Looping, LoopBuffer;

    bool Start()
    {
        ULONG device = 0;
        void* at = nullptr;
        if (!Al.Open() || Al.FindDevice(&device) != S_OK) return Fail("find the device");
        if (Al.OpenDevice("ToneHarbor Vantor", &Handle) != S_OK || Al.CreateContext(Handle, &Context) != S_OK ||
            Al.MakeContextCurrent(Context) != S_OK)
            return Fail("open a context");
        if (Al.GenSources(1, &Looping) != S_OK || Al.GenBuffers(1, &LoopBuffer) != S_OK ||
            Al.AllocBuffer(LoopBuffer[0], AL_FORMAT_MONO16, 4096, 22050, &at) != S_OK ||
            Al.Sourcei(Looping[0], AL_BUFFER, LONG(LoopBuffer[0])) != S_OK ||
            Al.Sourcei(Looping[0], AL_LOOPING, 1) != S_OK || Al.SourcePlay(Looping[0]) != S_OK)
            return Fail("play the looping source");
        return true;
    }
    // Two sources and a buffer created, set and played; one stopped, both
    // deleted (the other playing), the buffer deleted.
    bool Round(ULONG round)
    {
        std::vector<ULONG> sources, buffers;
        void* at = nullptr;
        if (Al.GenSources(2, &sources) != S_OK || Al.GenBuffers(1, &buffers) != S_OK) return Fail("generate");
        if (Al.AllocBuffer(buffers[0], round % 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO8, 8192, 22050, &at) != S_OK)
            return Fail("alloc a buffer");
        for (ULONG s : sources)
            if (Al.Sourcei(s, AL_BUFFER, LONG(buffers[0])) != S_OK ||
                Al.Source3f(s, AL_POSITION, float(round), 0, -1) != S_OK || Al.Sourcef(s, AL_GAIN, 0.5f) != S_OK ||
                Al.SourcePlay(s) != S_OK)
                return Fail("set and play a source");
        if (Al.SourceStop(sources[0]) != S_OK) return Fail("stop a source");
        if (Al.DeleteSources(sources) != S_OK || Al.DeleteBuffers(buffers) != S_OK) return Fail("delete");
        return true;
    }
    LONG State()
    {
        LONG state = 0;
        return Al.GetSourcei(Looping[0], AL_SOURCE_STATE, &state) == S_OK ? state : 0;
    }
    void Finish()
    {
        Al.DeleteSources(Looping);
        Al.DeleteBuffers(LoopBuffer);
        Al.Release(Context);
        Al.CloseDevice(Handle);
        Al.Release(Handle);
        Al.Close();
    }
};

// The AC-3 program: a client opened on the first AC-3 device, fed a file's
// syncframes and started.
struct Ac3Run : Run {
    tvac3api::Ac3ApiClient Client;

    bool Start()
    {
        std::vector<BYTE> data;
        std::string error;
        const std::string file = std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/ac3/3f2r-lfe-48k-448k.ac3";
        if (!tvac3api::ReadAc3File(file, &data, &error)) return Fail(error.c_str());
        ULONG taken = 0;
        if (!Client.Connect() || Client.Open(0) != S_OK) return Fail("open a client");
        if (Client.DataFrames(data.data(), ULONG(data.size()), &taken) != S_OK || taken == 0) return Fail("feed it");
        if (Client.Start() != S_OK) return Fail("start it");
        return true;
    }
};

// A closed AC-3 client's decoded end plays out on the device, which deletes
// the played-out output when it next makes a client: the end is let play
// (the fixture is 224 ms), then a client is made and closed, so that the
// pool counts hold only what lives.
void SettleAc3()
{
    Pass(40 * kTick);
    tvac3api::Ac3ApiClient client;
    if (client.Connect() && client.Open(0) == S_OK) client.Close();
    client.Disconnect();
    Pass(4 * kTick);
}

// The bank editor: the synthesizer's MIDI space opened, a bank loaded and
// unloaded round after round.
struct BankRun : Run {
    tvbank::BankEditor Editor;

    bool Rounds(ULONG rounds, std::atomic<ULONG>* loads = nullptr)
    {
        std::string name;
        ULONG space = 0;
        if (!Editor.Open() || !Editor.Connect() || !Editor.Device(0, &name) || !Editor.OpenSpace(0, &space))
            return Fail("open the synthesizer's space");
        for (ULONG round = 0; round < rounds; ++round) {
            ULONG bank = 0;
            if (!Editor.LoadBank(space, "C:\\BANKS\\sine.sf2", 0, &bank)) return Fail("load the bank");
            if (loads != nullptr) ++*loads;
            Pass(2 * kTick);
            if (!Editor.UnloadBank(space, bank)) return Fail("unload the bank");
        }
        Editor.Close();
        return true;
    }
};

// A keyboard on the card's synthesizer: a note on and off each tick until
// `done` (once without it); the first step that fails, in Failure.
struct KeysRun : Run {
    tvmme::MidiDevice Midi;
    ULONG Notes = 0;

    bool Start()
    {
        const std::u16string path = tvmme::FindSubdevice(u"Synth");
        if (path.empty() || Midi.Open(path) != 0 || Midi.Start(false) != 0) Failure = "open the synthesizer";
        return Failure.empty();
    }
    void Play(Step* done, std::atomic<ULONG>* sent = nullptr)
    {
        do {
            if (Midi.Send(0x006E4590) != 0 || Midi.Send(0x00004580) != 0) {
                Failure = "send a note";
                break;
            }
            ++Notes;
            if (sent != nullptr) ++*sent;
            Pass(kTick);
        } while (done != nullptr && !done->IsSet());
        Midi.Stop();
        Midi.Close();
    }
};

// The six-channel default machine, whose card plays what the AC-3 decoder
// makes.
class Stress : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        machine_ = BootMachine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default-6ch", OutputDir());
        // The machine's disk, this program's own, with the bank the editor
        // loads.
        char pattern[] = "/tmp/tvstressdiskXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        disk_ = pattern;
        std::filesystem::create_directories(disk_ + "/WINNT/system32");
        std::filesystem::create_directories(disk_ + "/BANKS");
        std::filesystem::copy_file(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/wtman/sine.sf2",
                                   disk_ + "/BANKS/sine.sf2");
        ASSERT_EQ(TvFileSetDiskRoot(disk_.c_str()), STATUS_SUCCESS);
    }
    static void TearDownTestSuite()
    {
        if (machine_ != nullptr) machine_->Shutdown();
        delete machine_;
        machine_ = nullptr;
        TvFileSetDiskRoot("");
        if (!disk_.empty()) std::filesystem::remove_all(disk_);
    }
    void SetUp() override
    {
        ASSERT_NE(machine_, nullptr) << "the machine did not boot";
        g_steps = &steps_;
        TvKeSetWaitEndHook(VictimGate);
    }
    void TearDown() override
    {
        TvKeSetWaitEndHook(nullptr);
        g_steps = nullptr;
        EnterProcess(0);
    }

    static tvsim::Machine* machine_;
    static std::string disk_;
    Steps steps_;
};
tvsim::Machine* Stress::machine_ = nullptr;
std::string Stress::disk_;

TEST_F(Stress, ProgramsShareTheDriverAndAKilledOneLeavesNothingBehind)
{
    // Each kind of program once alone first: what the driver makes at its
    // first use and keeps is in the count the end is held to.
    {
        EnterProcess(kPlayer);
        OpenALRun al;
        bool ok = al.Start();
        for (ULONG round = 1; ok && round <= kRounds; ++round) ok = al.Round(round);
        ASSERT_TRUE(ok) << al.Failure;
        al.Finish();
        EnterProcess(kHost);
        AsioRun asio;
        ASSERT_TRUE(asio.Start(0)) << asio.Failure;
        EXPECT_EQ(asio.Serve(), ASE_OK);
        asio.Finish();
        EnterProcess(kDecoder);
        Ac3Run ac3;
        ASSERT_TRUE(ac3.Start()) << ac3.Failure;
        ac3.Client.Disconnect();
        EnterProcess(kEditor);
        BankRun bank;
        ASSERT_TRUE(bank.Rounds(1)) << bank.Failure;
        EnterProcess(kKeyboard);
        KeysRun keys;
        ASSERT_TRUE(keys.Start()) << keys.Failure;
        keys.Play(nullptr);
        ASSERT_EQ(keys.Failure, "");
        EnterProcess(kDecoder);
        SettleAc3();
        EnterProcess(0);
        Pass(4 * kTick);
    }
    const ULONG blocks = TvPoolTotalBlocks();
    const ULONG mdls = TvPoolOutstandingBlocks(kMdlTag);

    std::string playerFailure, hostFailure, victimFailure;
    // What the others did while the OpenAL rounds ran.
    std::atomic<ULONG> switches{0}, loads{0}, notesSent{0};
    ULONG switchesDuring = 0, loadsDuring = 0, keysDuring = 0;
    LONG stateAfterKill = 0;
    LONG victimLast = ASE_OK;
    void* victimOutput = nullptr;
    HANDLE victimHandle = INVALID_HANDLE_VALUE;
    AsioRun host;

    Program player(kPlayer, [&] {
        // The card's four streams: one for each ASIO host, one for the
        // synthesizer, the rest for the OpenAL voices.
        steps_.HostStarted.Await();
        steps_.VictimStarted.Await();
        steps_.KeysStarted.Await();
        OpenALRun al;
        bool ok = al.Start();
        const ULONG switches0 = switches, loads0 = loads, notes0 = notesSent;
        for (ULONG round = 1; ok && round <= kSharedRounds; ++round) {
            ok = al.Round(round);
            Pass(kTick);
        }
        switchesDuring = switches - switches0;
        loadsDuring = loads - loads0;
        keysDuring = notesSent - notes0;
        playerFailure = al.Failure;
        steps_.PlayerDone.Set();
        if (ok) {
            steps_.HostServed.Await();
            stateAfterKill = al.State();
        }
        steps_.Stop.Await();
        al.Finish();
    });
    Program hostProgram(kHost, [&] {
        const bool started = host.Start(0);
        steps_.HostStarted.Set();
        if (!started) {
            hostFailure = host.Failure;
            steps_.HostPaused.Set();
            steps_.HostServed.Set();
            return;
        }
        // Switches until told to stop (STOPCALLBACKS ends the last wait),
        // with a pause once the OpenAL rounds are over.
        ULONG afterKill = 0;
        while (!steps_.Stop.IsSet() && host.Serve() == ASE_OK) {
            ++switches;
            if (steps_.PlayerDone.IsSet() && steps_.KeysDone.IsSet() && !steps_.HostPaused.IsSet()) {
                steps_.HostPaused.Set();
                steps_.HostResume.Await();
            }
            if (steps_.Killed.IsSet() && ++afterKill == kAfterKill) steps_.HostServed.Set();
        }
        host.Finish();
    });
    std::string bankFailure, keysFailure;
    ULONG notes = 0;
    Program editor(kEditor, [&] {
        BankRun bank;
        bank.Rounds(kBankRounds, &loads);
        bankFailure = bank.Failure;
        steps_.BanksDone.Set();
    });
    Program keyboard(kKeyboard, [&] {
        KeysRun keys;
        const bool started = keys.Start();
        steps_.KeysStarted.Set();
        if (started) keys.Play(&steps_.BanksDone, &notesSent);
        keysFailure = keys.Failure;
        notes = keys.Notes;
        steps_.KeysDone.Set();
    });
    Program victim(kVictim, [&] {
        AsioRun asio;
        const bool started = asio.Start(1);
        steps_.VictimStarted.Set();
        if (!started) {
            victimFailure = asio.Failure;
            steps_.VictimHeld.Set();
            return;
        }
        victimHandle = asio.Peer.ProxyHandle();
        victimOutput = asio.Output;
        // Switches served until one is held at the gate; the program ends
        // with that request, whatever it answers.
        do {
            t_armed = steps_.Arm.IsSet();
            victimLast = asio.Peer.Command(ASIO_CMD_GETNEXTCALLBACK, asio.Client);
            t_armed = false;
            if (victimLast == ASE_OK && !steps_.VictimHeld.IsSet())
                asio.Peer.Command(ASIO_CMD_OUTPUTREADY, asio.Client);
        } while (victimLast == ASE_OK && !steps_.VictimHeld.IsSet());
    });

    // The wait to be held is the victim's wait for a switch: the other
    // programs send nothing meanwhile (the player, the editor and the
    // keyboard are done, the host pauses), so no other wait of its request
    // (the hand-out table's mutex) blocks.
    steps_.HostPaused.Await();
    steps_.Arm.Set();
    steps_.VictimHeld.Await();
    EXPECT_EQ(victimFailure, "");
    // The kill: the victim's handle closed from outside while its request
    // is in the driver; the proxy's cleanup closes its connection.
    if (victimHandle != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(victimHandle));
    }
    steps_.Killed.Set();
    steps_.GateOpen.Set();
    victim.Join();
    EXPECT_EQ(victimLast, ASE_NotPresent) << "the held wait answers that the connection is gone";
    EXPECT_FALSE(TvIsUserRange(victimOutput, 1, FALSE)) << "the victim's buffers are unmapped";
    steps_.HostResume.Set();

    // The AC-3 program goes the same way, with an event wait pending in the
    // driver (no notification asked for, it waits until cancelled): the
    // proxy's cleanup cancels the wait and the process's client goes.
    NTSTATUS ac3Wait = STATUS_PENDING;
    std::string ac3Failure;
    HANDLE ac3Handle = INVALID_HANDLE_VALUE;
    Program decoder(kDecoder, [&] {
        Ac3Run ac3;
        if (!ac3.Start() || !ac3.Client.PostWait()) {
            ac3Failure = ac3.Failure.empty() ? "post a wait" : ac3.Failure;
            steps_.Ac3Waiting.Set();
            return;
        }
        ac3Handle = ac3.Client.ProxyHandle();
        steps_.Ac3Waiting.Set();
        steps_.Ac3Killed.Await();
        if (!ac3.Client.WaitDone(&ac3Wait)) ac3Failure = "the wait is still pending";
    });
    steps_.Ac3Waiting.Await();
    if (ac3Handle != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(ac3Handle));
    }
    steps_.Ac3Killed.Set();
    decoder.Join();
    EXPECT_EQ(ac3Failure, "");
    EXPECT_EQ(ac3Wait, STATUS_CANCELLED) << "the pending event wait is cancelled";

    // The survivors keep playing.
    steps_.HostServed.Await();
    EXPECT_EQ(hostFailure, "");
    steps_.Stop.Set();
    // The host's last wait ends with STOPCALLBACKS, sent from another of
    // its threads.
    EnterProcess(kHost);
    host.Peer.Command(ASIO_CMD_STOPCALLBACKS, host.Client);
    EnterProcess(0);
    hostProgram.Join();
    player.Join();
    editor.Join();
    keyboard.Join();
    EXPECT_EQ(bankFailure, "");
    EXPECT_EQ(keysFailure, "");
    EXPECT_GE(notes, kBankRounds) << "notes sounded while the banks came and went";
    EXPECT_EQ(playerFailure, "");
    EXPECT_EQ(stateAfterKill, LONG(AL_PLAYING)) << "the OpenAL source plays on";
    // The programs' requests came between each other's: the host's switches
    // (one a tick) the whole of the OpenAL rounds long, the notes (one a
    // tick) and the bank loads (one every other tick) while the banks came
    // and went.
    EXPECT_GE(switchesDuring, kSharedRounds / 2) << "host switches during the OpenAL rounds";
    EXPECT_GE(keysDuring, kBankRounds) << "notes during the OpenAL rounds";
    EXPECT_GE(loadsDuring, kBankRounds / 2) << "bank loads during the OpenAL rounds";
    EnterProcess(kDecoder);
    SettleAc3();
    EnterProcess(0);
    Pass(4 * kTick);

    EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "pool blocks back to their start";
    EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls) << "MDLs (locked pages) back to their start";
}

// Programs that take the card's AC-3 streams: one process gets two clients
// (its share) and is told busy for a third; a second takes the card's last
// two streams; a third program is told busy too (the card has no stream
// left), not "no device". Once they close, a program opens again.
TEST_F(Stress, AnAc3OpenOnACardInUseIsBusyNotNoDevice)
{
    tvac3api::Ac3ApiClient first[2], second[2], third;
    EnterProcess(kDecoder);
    for (auto& client : first) {
        ASSERT_TRUE(client.Connect());
        ASSERT_EQ(client.Open(0), S_OK);
    }
    ASSERT_TRUE(third.Connect());
    EXPECT_EQ(third.Open(0), AC3API_E_BUSY) << "past its share";
    third.Disconnect();
    EnterProcess(kPlayer);
    for (auto& client : second) {
        ASSERT_TRUE(client.Connect());
        ASSERT_EQ(client.Open(0), S_OK);
    }
    EnterProcess(kHost);
    ASSERT_TRUE(third.Connect());
    const HRESULT busy = third.Open(0);
    EXPECT_EQ(busy, AC3API_E_BUSY) << "the card's four streams are taken";
    EXPECT_STREQ(tvac3api::Ac3ApiClient::OpenResultText(busy), "the device's AC-3 streams are in use");
    third.Disconnect();
    EnterProcess(kDecoder);
    for (auto& client : first) client.Disconnect();
    EnterProcess(kPlayer);
    for (auto& client : second) client.Disconnect();
    EnterProcess(kHost);
    ASSERT_TRUE(third.Connect());
    EXPECT_EQ(third.Open(0), S_OK) << "served once the others closed";
    third.Disconnect();
    EnterProcess(0);
    Pass(4 * kTick);
}

// ASIO hosts take the card's four playback streams, an output channel each:
// an AC-3 open, with no AC-3 client open anywhere, is told busy, not "no
// device". Once the hosts close, a program opens again.
TEST_F(Stress, AnAc3OpenWhileAsioHostsHoldTheCardIsBusy)
{
    const ULONG kHosts = 4;
    AsioRun hosts[kHosts];
    for (ULONG i = 0; i < kHosts; ++i) {
        EnterProcess(kHost + 0x100 + i);
        ASSERT_TRUE(hosts[i].Start(0)) << "host " << i << ": " << hosts[i].Failure;
    }
    EnterProcess(kDecoder);
    tvac3api::Ac3ApiClient client;
    ASSERT_TRUE(client.Connect());
    const HRESULT busy = client.Open(0);
    EXPECT_EQ(busy, AC3API_E_BUSY) << "the card's four streams are taken";
    EXPECT_STREQ(tvac3api::Ac3ApiClient::OpenResultText(busy), "the device's AC-3 streams are in use");
    client.Disconnect();
    for (ULONG i = 0; i < kHosts; ++i) {
        EnterProcess(kHost + 0x100 + i);
        hosts[i].Finish();
    }
    EnterProcess(kDecoder);
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.Open(0), S_OK) << "served once the hosts closed";
    client.Disconnect();
    SettleAc3();
    EnterProcess(0);
}

// Programs that keep asking the driver for callback-manager client numbers
// until refused, each in a process of its own: six get their share of the
// driver's table of handed-out objects (512 entries) and sixteen more a
// newcomer's allotment (64), and the table is full. A newcomer's device
// walk is then told "no room" (E_OUTOFMEMORY), not "no device" (E_FAIL);
// once one of the greedy programs ends, the newcomer finds the device.
TEST_F(Stress, AFullHandOutTableTellsANewcomerNoRoomNotNoDevice)
{
    const ULONG kGreedy = 22, kAtShare = 6;
    const ULONG kFirstGreedy = 0xA00, kNewcomer = 0xB00;
    std::vector<std::unique_ptr<tvpanel::ProxyChannel>> greedy;
    for (ULONG p = 0; p < kGreedy; ++p) {
        EnterProcess(kFirstGreedy + p);
        greedy.push_back(std::make_unique<tvpanel::ProxyChannel>());
        ASSERT_TRUE(greedy.back()->Open());
        const tvpanel::Request ask = tvpanel::Request(IFACE_R0PROXYMGR, 0, PROXY_NEW_CLIENT_TAG << 16)
                                         .Guid(IID_ICallbackManager)
                                         .Word(0)
                                         .Word(IFACE_CALLBACKMANAGER);
        ULONG numbers = 0;
        tvpanel::Reply reply;
        // A number comes with E_FAIL; a refusal is E_OUTOFMEMORY.
        while (greedy.back()->Call(ask, 8, &reply) && reply.Result() == E_FAIL) ++numbers;
        EXPECT_EQ(reply.Result(), E_OUTOFMEMORY) << "program " << p;
        EXPECT_EQ(numbers, p < kAtShare ? 512u : 64u) << "program " << p;
    }
    auto findDevice = [] {
        ALPeer al;
        ULONG device = 0;
        const HRESULT hr = al.Open() ? al.FindDevice(&device) : E_UNEXPECTED;
        al.Close();
        return hr;
    };
    EnterProcess(kNewcomer);
    EXPECT_EQ(findDevice(), E_OUTOFMEMORY) << "no room, not no device";
    EnterProcess(kFirstGreedy);
    greedy.front()->Close();
    EnterProcess(kNewcomer);
    EXPECT_EQ(findDevice(), S_OK) << "found once a greedy program ended";
    for (ULONG p = 1; p < kGreedy; ++p) {
        EnterProcess(kFirstGreedy + p);
        greedy[p]->Close();
    }
    EnterProcess(0);
}

// However far a newcomer's device walk gets before the driver's table of
// hand-outs has no room left for it (at its root, a device, a profile and
// its words, a renderer or a component), the walk says "no room"
// (E_OUTOFMEMORY), never "no device" (E_FAIL). Six programs fill the table
// but for the reserve, so each newcomer holds at most its allotment; the
// newcomer of room k holds all of it but k client numbers before it walks,
// and ends (its handle closed) after. The walk with room for all of it
// finds the device.
TEST_F(Stress, AWalkOutOfRoomAnywhereSaysNoRoom)
{
    const ULONG kAtShare = 6, kAllotment = 64;
    const ULONG kFirstGreedy = 0xC00, kFirstNewcomer = 0xD00;
    const tvpanel::Request ask = tvpanel::Request(IFACE_R0PROXYMGR, 0, PROXY_NEW_CLIENT_TAG << 16)
                                     .Guid(IID_ICallbackManager)
                                     .Word(0)
                                     .Word(IFACE_CALLBACKMANAGER);
    std::vector<std::unique_ptr<tvpanel::ProxyChannel>> greedy;
    for (ULONG p = 0; p < kAtShare; ++p) {
        EnterProcess(kFirstGreedy + p);
        greedy.push_back(std::make_unique<tvpanel::ProxyChannel>());
        ASSERT_TRUE(greedy.back()->Open());
        tvpanel::Reply reply;
        // A number comes with E_FAIL; a refusal is E_OUTOFMEMORY.
        while (greedy.back()->Call(ask, 8, &reply) && reply.Result() == E_FAIL) {}
        ASSERT_EQ(reply.Result(), E_OUTOFMEMORY) << "program " << p;
    }
    ULONG whole = 0;  // the room a whole walk takes
    for (ULONG room = 0; room <= kAllotment && whole == 0; ++room) {
        EnterProcess(kFirstNewcomer + room);
        tvpanel::ProxyChannel channel;
        ASSERT_TRUE(channel.Open());
        tvpanel::Reply reply;
        for (ULONG n = 0; n < kAllotment - room; ++n)
            ASSERT_TRUE(channel.Call(ask, 8, &reply) && reply.Result() == E_FAIL) << "room " << room << ", number " << n;
        tvpanel::ControlPanel panel(&channel);
        std::vector<tvpanel::DeviceInfo> devices;
        const HRESULT hr = panel.Walk(&devices);
        panel.ReleaseWalk(devices);
        channel.Close();
        if (hr == S_OK)
            whole = room;
        else
            EXPECT_EQ(hr, E_OUTOFMEMORY) << "a walk with room for " << room << " hand-outs";
    }
    EXPECT_GT(whole, 4u) << "the walk's requests each found the table full in turn";
    for (ULONG p = 0; p < kAtShare; ++p) {
        EnterProcess(kFirstGreedy + p);
        greedy[p]->Close();
    }
    EnterProcess(0);
}

}  // namespace
