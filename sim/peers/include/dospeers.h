// The Windows 9x machine's side of the DOS road: the OS-services device
// that the emulation connects to, the Windows 9x audio driver's
// legacy-audio device with its WAV and MIDI recordings, and a DOS program
// that runs a script in a DOS session.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tvtypes.h"

typedef struct tagVM* VMHANDLE;

struct IasOSSrv;

namespace tvdos {

// The OS-services VxD (id 0x3FF8, "tvossrv.vxd"; services 0 version,
// 1 connect, 2 disconnect), loaded through VXDLDR from the VxD folder the
// machine set. Install counts one load of its own; Uninstall takes that load
// back (the services go with the last unload once no client is connected).
bool InstallOsServicesDevice(std::string* error);
void UninstallOsServicesDevice();

// What the legacy-audio device recorded, once it is taken back.
struct Recordings {
    std::vector<std::string> Files;  // the files written, whole
    std::vector<std::string> Empty;  // recordings of streams that played nothing: no file
    std::string Fault;               // why a recording was cut short or not written ("" none)
};

// The Windows 9x audio driver's legacy-audio device, published with the OS
// services under IID_ILegacyAudioDevice. Its streams play, paced by the
// VMM clock, into one WAV file per kind and format in outDir
// ("pcm-22050Hz-8bit-mono.wav", "fm-24861Hz-16bit-stereo.wav"); the MIDI
// words sent to its MIDI-out objects go to "midi.mid" (a Standard MIDI
// File, format 0, one tick a millisecond) when there are channel messages.
// Each file is made at its first data and written as it grows (nothing of
// it is held in memory); a WAV recording stops at what a WAV file holds
// (4 GiB), which is a fault.
class LegacyAudio {
public:
    // Publishes the device; false with a message when that fails.
    static bool Publish(const std::string& outDir, std::string* error);
    // Takes the device back, stops what plays and completes the files.
    static void Unpublish(Recordings* recordings);
    // Streams opened, and played bytes dropped because their memory was not
    // the caller's (tests).
    static ULONG StreamsOpened();
    static ULONG BadReads();
    // The first fault since the last call: a recording cut short at what its
    // file holds, or a file that cannot be written ("" none).
    static std::string TakeFault();
    // Tests: a recording holds at most `bytes` (at most what a WAV file holds).
    static void LimitRecordings(ULONGLONG bytes);
};

// Boots the Windows 9x machine with the devices above, on the manual clock
// (time moves only when a program waits).
bool BootDosMachine(const std::string& machineDir, const std::string& vxdDir, const std::string& outDir,
                    std::ostream& account, std::string* error);
// Shuts the machine down; what it recorded goes to *recordings (when given).
void ShutdownDosMachine(std::ostream& account, Recordings* recordings);

// A port access of a DOS program: the port, the value written or read, and
// the access's type (BYTE_INPUT, BYTE_OUTPUT, WORD_INPUT, WORD_OUTPUT).
struct PortAccess {
    DWORD Port, Value, Type;
};

// A DOS session: a DOS VM whose shell runs (one DOS application).
class DosSession {
public:
    DosSession();
    ~DosSession();  // closes the session (the VM goes)
    VMHANDLE Vm() const { return vm_; }
    void BeginProgram();
    void EndProgram();
    bool Running() const { return running_; }

    // Runs a script as a DOS program: starts the program, runs each line,
    // ends the program. False with the line and the reason when a line
    // fails ("line N: why", and N in *failedLine when given), a recording
    // cut short during a line failing it; the program ends either way. done, when given, is called after each line that ran.
    bool RunScript(const std::string& text, std::string* error, int* failedLine = nullptr,
                   const std::function<void(int line)>& done = {});
    // Tests and fuzzing: watch is called with each port access of the
    // scripts run from now on (an empty one stops watching).
    void WatchPorts(std::function<void(const PortAccess&)> watch) { watch_ = std::move(watch); }

    DosSession(const DosSession&) = delete;
    DosSession& operator=(const DosSession&) = delete;

private:
    VMHANDLE vm_;
    bool running_ = false;
    std::function<void(const PortAccess&)> watch_;
};

}  // namespace tvdos
