// tvsim fx list, tvsim fx play: the effects plug-in host of the booted
// default machine, driven from user mode by the effects peer. The plug-in
// libraries of the build (<build>/plugins) go on a disk of the run's own,
// in \SystemRoot\System32, where the machine's registry names them.
#include "buildpaths.h"
#include "fxpeer.h"
#include "harness.h"
#include "machine.h"
#include "play.h"
#include "verb.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "ntkern.h"  // TvFileSetDiskRoot
#include "tvguid.h"

namespace {

// The buffer has one place more than kTextLength, for the NUL at which the conversion to
// std::string stops.
std::string Text(const GUID& g)
{
    char text[tvguid::kTextLength + 1];
    tvguid::Format(g, text);
    return text;
}

// The machine's disk: the build's plug-in libraries in WINNT\System32. A
// copy that fails is named with the system's reason (a full TMPDIR).
bool MakeDisk(const std::string& scratch, std::string* error)
{
    namespace fs = std::filesystem;
    // One error code runs through all the file steps, and each step is taken only while it is
    // clear, so the first failure ends the work and its reason is the one reported.
    std::error_code ec;
    const fs::path disk = fs::path(scratch) / "disk", system = disk / "WINNT" / "System32";
    fs::create_directories(system, ec);
    // Both start as end iterators: when the folders cannot be made, `it` is never opened and the
    // loop does not run.
    fs::directory_iterator it, end;
    if (!ec) it = fs::directory_iterator(tvsim::kPluginsDir, ec);
    while (!ec && it != end) {
        // The match is exact and minds case: "echo.dll" is copied, "ECHO.DLL" is passed over.
        if (it->path().extension() == ".dll")
            fs::copy_file(it->path(), system / it->path().filename(), fs::copy_options::overwrite_existing, ec);
        // A step that succeeds clears ec, so moving on after a failed copy would lose the copy's
        // error and leave a plug-in out unnoticed.
        if (!ec) it.increment(ec);
    }
    if (ec) {
        *error = "cannot make the machine's disk of plug-ins in " + tvsim::Shown(system.string()) + ": " + ec.message();
        return false;
    }
    // The root stays set after the return; List and the after hook of Play reset it once they have
    // closed the client.
    if (!NT_SUCCESS(TvFileSetDiskRoot(disk.c_str()))) {
        *error = "cannot make the machine's disk of plug-ins";
        return false;
    }
    return true;
}

// The host's first engine (the card's).
bool FirstEngine(tvfx::EffectsClient& fx, tvfx::Engine* engine, std::string* error)
{
    // The client stays open on success and also when no engine is found; closing it is left to the
    // caller.
    if (!fx.Open()) {
        *error = "cannot open the plug-in host (" FXH_USER_NAME ")";
        return false;
    }
    const std::vector<tvfx::Engine> engines = fx.Engines();
    if (engines.empty()) {
        *error = "the plug-in host has no engine";
        return false;
    }
    *engine = engines[0];
    return true;
}

int List(const tvsim::Verb& verb, const tvsim::Args& args)
{
    if (!args.operands.empty()) return tvsim::UsageError(verb);
    tvsim::Scratch scratch;
    if (!scratch.Make("fx")) return 1;
    // Stays 1 on each failing path; only a finished listing sets it to 0.
    int rc = 1;
    {
        // The inner block destroys the client and then the machine before `scratch`, whose folder
        // holds the machine's disk.
        tvsim::Machine machine(std::string(tvsim::kMachinesDir) + "/default");
        std::string error;
        tvfx::EffectsClient fx;
        tvfx::Engine engine;
        // The steps run from left to right and stop at the first that fails, so `error` holds that
        // step's reason, and the host is opened only once the driver that loads it has started.
        if (!machine.Boot(&error) || !MakeDisk(scratch.Path().string(), &error) || !machine.StartAudioDriver(&error) ||
            !FirstEngine(fx, &engine, &error)) {
            tvsim::MachineFailed(machine.Name(), error);
        } else {
            // The engines are asked for again: FirstEngine hands back one of them, and is called
            // here to make a host without engines a failure.
            for (const tvfx::Engine& e : fx.Engines()) std::cout << "engine: " << e.name << "\n";
            for (const tvfx::PluginClass& c : fx.Available())
                std::cout << "plug-in " << Text(c.clsid) << ": " << c.name << "\n";
            rc = 0;
        }
        // Reached after a failure too: the client is closed while the machine still runs, then the
        // disk is given up, then the machine shut down.
        fx.Close();
        TvFileSetDiskRoot("");
        machine.Shutdown();
    }
    return rc;
}

// PlayFile does the play itself; this function gives it two hooks that share `fx` and `plugin` by
// reference, so both variables must live until PlayFile returns.
int Play(const tvsim::Verb& verb, const tvsim::Args& given)
{
    const std::vector<std::string>& args = given.operands;
    const bool realtime = given.Has("--realtime");
    if (args.size() != 3) return tvsim::UsageError(verb);
    GUID clsid;
    // A class id is plain ASCII, so each byte is widened to one UTF-16 unit without decoding; the
    // bytes of any other character become units that are no hex digit, brace or dash.
    std::u16string wide(args[0].begin(), args[0].end());
    if (!tvguid::Parse(wide.c_str(), &clsid)) {
        // The argument is shown cut short: it may be anything at all.
        const std::string shown = args[0].size() > 40 ? args[0].substr(0, 40) + "..." : args[0];
        std::cerr << "tvsim: " << tvsim::Shown(shown)
                  << " is not a class id ({8-4-4-4-12}; tvsim fx list lists them)\n";
        // Refused ahead of PlayFile, so that a mistyped id does not cost a boot.
        return 1;
    }
    tvfx::EffectsClient fx;
    // Set by the before hook and read by the after hook; 0 is what Load gives when nothing was
    // loaded.
    ULONG plugin = 0;
    tvsim::PlayHooks hooks;
    hooks.before = [&](const std::string& scratch, std::string* error) {
        tvfx::Engine engine;
        // Whichever of the two fails has already filled *error, so the hook just returns false.
        if (!MakeDisk(scratch, error) || !FirstEngine(fx, &engine, error)) return false;
        plugin = fx.Load(clsid, engine.id);
        if (plugin == 0) {
            *error = "the plug-in " + args[0] + " does not load on the " + engine.name;
            return false;
        }
        std::cout << "loaded " << args[0] << " on the " << engine.name << "\n";
        return true;
    };
    hooks.after = [&](std::string* error) {
        // The result is kept and judged last, so that the client is closed and the disk reset even
        // when the unload fails.
        const HRESULT hr = fx.Unload(plugin);
        fx.Close();
        TvFileSetDiskRoot("");
        if (hr != S_OK) *error = "the plug-in does not unload";
        return hr == S_OK;
    };
    const int rc = tvsim::PlayFile(args[1], args[2], hooks, realtime);
    // Covers an end of PlayFile at which the after hook did not run; when it did, this is a second
    // Close.
    fx.Close();
    return rc;
}

}  // namespace

namespace tvsim {
// A const object at namespace scope is private to its file by default; this extern declaration
// comes first so that main.cpp can link to both.
extern const Verb kFxList, kFxPlay;  // listed in main.cpp
// The values go by position: the verb's words, its operands, the summary, the long help and the
// function. The empty operand text agrees with List, which refuses any operand.
const Verb kFxList = {
    "fx list",
    "",
    "lists the effects plug-ins and engines of the plug-in host",
    "Boots the default machine with the audio driver, which loads the effects\n"
    "plug-in host, and prints through the host's user requests its engines and\n"
    "the plug-in classes the registry offers (class id and name); exits 1 when\n"
    "the host cannot be opened or has no engine.\n",
    List,
};
// The order of the operands here must stay that of Play's reading: args[0] is CLSID, args[1]
// IN.wav and args[2] OUT.wav.
const Verb kFxPlay = {
    "fx play",
    "[--realtime] CLSID IN.wav OUT.wav",
    "plays a WAV file through an effects plug-in on the card's engine",
    "As `tvsim play`, with the plug-in of class CLSID ({8-4-4-4-12}) loaded on\n"
    "the plug-in host's first engine (the card's) before the play and unloaded\n"
    "after it, at its default parameters; exits 1 with one line when CLSID is\n"
    "not a class id, the plug-in does not load or unload, or as `tvsim play`\n"
    "does (IN and OUT checked before the machine boots, OUT renamed into place\n"
    "only when the play is checked, progress, Ctrl-C). The machine runs on the\n"
    "discrete-event clock, or with --realtime on wall time, as `tvsim play`'s.\n",
    Play,
};
}  // namespace tvsim
