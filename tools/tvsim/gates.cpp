// The tests' gates (TVSIM_HOLD_AT_PROGRESS).
#include "gates.h"

#include "machine.h"
#include "runrecord.h"
#include "shown.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace tvsim {

bool HoldsAt(const char* place)
{
    const char* at = std::getenv("TVSIM_HOLD_AT_PROGRESS");
    if (at == nullptr) return false;
    // A new gate's name must be added here as well: one left out counts as "any other value", and
    // the run would stop at its first progress line.
    static const char* const kNamed[] = {"end",    "shutdown", "exit",   "finish",  "commit", "removed",  "read",
                                         "making", "made",     "placed", "opening", "aside",  "detaching"};
    const bool named = std::any_of(std::begin(kNamed), std::end(kNamed),
                                   [at](const char* name) { return std::strcmp(at, name) == 0; });
    // With the variable at "commit", a null place gives false and "commit" gives true; with
    // "late", which is not in the list, a null place gives true.
    return place == nullptr ? !named : std::strcmp(at, place) == 0;
}

// Polls the flag because the caller holds the lock the watcher takes next: the watcher marks the
// signal first, this returns, and the caller's release of the lock lets the watcher end the run.
void HoldWhole(const char* place)
{
    std::fprintf(stderr, "tvsim: held at the %s\n", place);
    while (!g_signalled) std::this_thread::yield();
}

namespace {

// The flags only go from false to true, under `lock`: StartLateWriter sets `armed`,
// WaitForLateWriter `signalled`, and the thread `done`.
struct LateWriter {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false, signalled = false, done = false;
};
LateWriter& Late()
{
    // Never deleted, since the detached thread may still be waiting on it while static objects are
    // destroyed.
    static LateWriter* w = new LateWriter;
    return *w;
}

void StartLateWriter()
{
    const char* scratch = std::getenv("TVSIM_OUTPUT");
    // Without a scratch folder `armed` stays false, and WaitForLateWriter returns at once.
    if (scratch == nullptr) return;
    LateWriter& w = Late();
    {
        std::lock_guard<std::mutex> lock(w.lock);
        // Set before the thread exists, so that a signal arriving in between still makes the
        // watcher wait for it.
        w.armed = true;
    }
    std::thread([folder = fs::path(scratch)] {
        LateWriter& w = Late();
        std::unique_lock<std::mutex> lock(w.lock);
        // The condition is tested before sleeping, so a signal marked before the thread got here
        // is not missed.
        w.changed.wait(lock, [&w] { return w.signalled; });
        std::error_code ec;
        fs::create_directories(folder / "late", ec);
        std::FILE* f = std::fopen((folder / "late" / "made-after-the-signal").c_str(), "wb");
        if (f != nullptr) std::fclose(f);
        // Set even when the folder or file could not be made; otherwise the watcher would wait for
        // ever.
        w.done = true;
        w.changed.notify_all();
    }).detach();
}

}  // namespace

void HoldAtFirstProgress()
{
    if (!HoldsAt(nullptr)) return;
    // The variable cannot be null here: HoldsAt(nullptr) is true only when it is set.
    if (std::strcmp(std::getenv("TVSIM_HOLD_AT_PROGRESS"), "late") == 0) StartLateWriter();
    for (;;) ::pause();
}

void WaitForLateWriter()
{
    LateWriter& w = Late();
    std::unique_lock<std::mutex> lock(w.lock);
    if (!w.armed) return;
    w.signalled = true;
    w.changed.notify_all();
    // The wait lets go of the lock, which the thread needs to wake and write.
    w.changed.wait(lock, [&w] { return w.done; });
}

namespace {

// A handshake in the order held, removed, done: the commit sets the first and last, the watcher
// the middle one.
struct Removal {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, removed = false, done = false;
};
Removal& Removing()
{
    static Removal* r = new Removal;  // the watcher may outlive main's objects
    return *r;
}

}  // namespace

void HoldForRemoval()
{
    Removal& r = Removing();
    std::unique_lock<std::mutex> lock(r.lock);
    // The lock is kept from here into the wait, so a watcher roused by the message below finds
    // `held` set and the commit already waiting.
    r.held = true;
    std::fprintf(stderr, "tvsim: held at the commit\n");
    r.changed.wait(lock, [&r] { return r.removed; });
}

void WorkFilesRemoved()
{
    Removal& r = Removing();
    std::unique_lock<std::mutex> lock(r.lock);
    // No commit is held, so the watcher goes on without waiting.
    if (!r.held) return;
    r.removed = true;
    r.changed.notify_all();
    r.changed.wait(lock, [&r] { return r.done; });
}

void CommitDone()
{
    Removal& r = Removing();
    std::lock_guard<std::mutex> lock(r.lock);
    // Set whether or not the commit was held; without a hold, WorkFilesRemoved returns before it
    // looks at this flag.
    r.done = true;
    r.changed.notify_all();
}

void HoldUntilInputEnds(const char* place)
{
    std::fprintf(stderr, "tvsim: held at the %s\n", place);
    char buffer[256];
    // What is read is thrown away, newlines included. An interrupted read is tried again; any
    // other error ends the hold, so that a standard input that cannot be read does not spin.
    for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0;)
        if (n < 0 && errno != EINTR) break;
}

namespace {

// Says "tvsim: held WORDS", then holds until a line or the end of standard
// input.
void HoldForLine(const std::string& words)
{
    std::fprintf(stderr, "tvsim: held %s\n", words.c_str());
    // One byte is read at a time so that input after the newline is left for the next hold: two
    // newlines sent together release two holds.
    char c = 0;
    for (ssize_t n; (n = ::read(STDIN_FILENO, &c, 1)) != 0 && c != '\n';)
        if (n < 0 && errno != EINTR) break;
}

}  // namespace

void HoldAtMaking(const std::string& path)
{
    if (HoldsAt("making")) HoldForLine("making " + Shown(path));
}

void HoldAtMade(const std::string& path)
{
    if (HoldsAt("made")) HoldForLine("with " + Shown(path) + " made");
}

void HoldAtPlaced(const std::string& out)
{
    if (HoldsAt("placed")) HoldForLine("with " + Shown(out) + " in place");
}

void HoldAtDetaching()
{
    if (HoldsAt("detaching")) HoldForLine("detaching the remover");
}

namespace {

// The gates in a machine state's lock and changes (SetStateGate): "opening"
// holds as the lock file is about to be opened ("tvsim: held opening
// LOCK"); "aside" refuses the exchange, as a filesystem that cannot make one
// does, and holds between the two renames that stand for it ("tvsim: held
// with STATE aside").
bool AtStateStep(const char* place, const std::string& path)
{
    // This place is a question, not a hold: false refuses the exchange. The other places return
    // true, held or not.
    if (std::strcmp(place, "exchanging") == 0) return !HoldsAt("aside");
    if (HoldsAt(place))
        HoldForLine(std::strcmp(place, "opening") == 0 ? "opening " + Shown(path)
                                                       : "with " + Shown(path) + " " + place);
    return true;
}

// The hook is registered by this constant's initialiser, with no call from elsewhere; the comma
// expression gives the constant a value after the call.
const bool kStateGateSet = (SetStateGate(AtStateStep), true);

}  // namespace

void HoldForSignal(const sigset_t& set)
{
    std::fprintf(stderr, "tvsim: held at the exit\n");
    int signal = 0;
    // sigwait takes the signal off the pending set, so it is raised again afterwards; as the set
    // is blocked, it stays pending. An error from sigwait is tried again.
    while (::sigwait(&set, &signal) != 0) {}
    ::raise(signal);
}

}  // namespace tvsim
