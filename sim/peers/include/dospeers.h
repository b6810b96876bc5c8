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

// The Windows 9x audio driver's legacy-audio device, published with the OS
// services under IID_ILegacyAudioDevice. Its streams play, paced by the
// VMM clock, into one WAV file per kind and format in outDir
// ("pcm-22050Hz-8bit-mono.wav", "fm-24861Hz-16bit-stereo.wav"); the MIDI
// words sent to its MIDI-out objects go to "midi.mid" (a Standard MIDI
// File, format 0, one tick a millisecond) when there are any.
class LegacyAudio {
public:
    // Publishes the device; false with a message when that fails.
    static bool Publish(const std::string& outDir, std::string* error);
    // Takes the device back, stops what plays and writes the files. The
    // names of the files written are appended to *files.
    static void Unpublish(std::vector<std::string>* files);
    // Streams opened, and played bytes dropped because their memory was not
    // the caller's (tests).
    static ULONG StreamsOpened();
    static ULONG BadReads();
};

// Boots the Windows 9x machine with the devices above, on the manual clock
// (time moves only when a program waits).
bool BootDosMachine(const std::string& machineDir, const std::string& vxdDir, const std::string& outDir,
                    std::ostream& account, std::string* error);
// Shuts the machine down; the recordings' file names go to *files.
void ShutdownDosMachine(std::ostream& account, std::vector<std::string>* files);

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
    // fails ("line N: why", and N in *failedLine when given); the program
    // ends either way. done, when given, is called after each line that ran.
    bool RunScript(const std::string& text, std::string* error, int* failedLine = nullptr,
                   const std::function<void(int line)>& done = {});

    DosSession(const DosSession&) = delete;
    DosSession& operator=(const DosSession&) = delete;

private:
    VMHANDLE vm_;
    bool running_ = false;
};

}  // namespace tvdos
