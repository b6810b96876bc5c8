// The simulated machine: brings up the stand-in platform from a machine
// description under machines/<name>/ and reports what it booted.
//
// A machine description is a folder:
//   *.reg   registry text (see registry.h), loaded in name order
//   *.pci   PCI functions (see hal.h), loaded in name order
//   disk/   the machine's disk (optional)
//   card.cfg  the software card's description (optional, see cardmodel.h)
// Boot then loads the services as NT 4.0 does: every key under
// "\Registry\Machine\System\CurrentControlSet\Services" whose "Type" is a
// kernel or file-system driver (1, 2) and whose "Start" is boot, system or
// automatic (0, 1, 2), in the order of their start type, then of their
// names, each with ZwLoadDriver. A driver that fails to load is reported
// and boot goes on.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "copyfolder.h"

class IhaAudioHwMgr;

namespace tvsim {

// The clock a machine runs on (see the kernel's ketimer.h): real time, to
// watch it live or listen at pace, or the discrete-event clock, which moves
// only when the machine waits and so is bound by the work to do and gives
// the same result on any host.
enum class Clock { RealTime, DiscreteEvent };

class Machine {
public:
    explicit Machine(std::string descriptionDir, Clock clock = Clock::RealTime);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Brings the machine up on its clock; the thread that boots it drives
    // it. Returns false and fills *error when it cannot.
    bool Boot(std::string* error);

    // A short account of the booted machine.
    void Describe(std::ostream& out) const;

    // The default scenario: a user-mode program opens the test driver's
    // device and sends it a device-control request. Returns false when the
    // request did not give the expected answer.
    bool RunScenario(std::ostream& out);

    // Connects to the OS services as a driver would, reports what they
    // answer and disconnects. Returns true when every answer is as expected.
    bool RunOsServicesScenario(std::ostream& out);

    // Loads the audio driver (service "TVAUDNT") as the system would at
    // boot: its entry connects to the OS services, scans the PCI bus and
    // starts the card. Returns false and fills *error when it fails to load.
    bool StartAudioDriver(std::string* error);

    // The audio driver's account: each audio device's feature scale and its
    // subdevices, with their interface links or waiting for a miniport.
    // Returns false when the machine has no started audio device.
    bool DescribeAudio(std::ostream& out);

    // The card's hardware manager of the first audio device that has one,
    // referenced (the way to the card's test faces); null when none.
    static IhaAudioHwMgr* CardHwMgr();

    // Sends the shutdown requests to the drivers that asked for them. False
    // when a driver could not be sent its request for want of memory (what
    // it saves at shutdown is not saved).
    bool Shutdown();
    // From here on no file of the machine's disk opens: a command that must
    // leave the disk as it was (a listing on a state's own disk) detaches it
    // before the shutdown, at which the drivers save their settings there.
    void DetachDisk();

    const std::string& Name() const { return name_; }

    // The host folder that is the machine's disk (a machine state's disk);
    // set before Boot. Without one the machine boots on a copy of the
    // description's disk/ folder (in $TVSIM_OUTPUT when set, else in the
    // temporary folder), removed at Shutdown, so that nothing it writes
    // lands in the description.
    void SetDisk(std::string hostDir) { disk_ = std::move(hostDir); }

    struct ServiceLoad {
        std::string Service;
        unsigned long Start;
        long Status;  // of ZwLoadDriver
    };
    const std::vector<ServiceLoad>& Services() const { return services_; }

private:
    bool LoadDescription(std::string* error);
    // The software card of card.cfg, when the description has one; its
    // files go below $TVSIM_OUTPUT (default: the current folder).
    bool LoadCard(std::string* error);
    void DescribeCard(std::ostream& out) const;
    void LoadServices();

    std::string dir_;
    std::string name_;
    Clock clock_;
    bool booted_ = false;
    std::vector<std::string> files_;  // description files loaded
    std::vector<ServiceLoad> services_;
    bool CopyDescriptionDisk(std::string* error);
    void RemoveScratchDisk();

    std::string disk_;
    std::string scratchDisk_;
};

// A machine description found by the name of a folder of the built
// machines or by a path to a folder of one's own.
struct MachineRef {
    std::string Dir;       // the description's folder, absolute
    std::string Name;      // its folder's name
    std::string StateKey;  // the name of its state folder
};

// The names of the machine folders of builtDir, sorted.
std::vector<std::string> BuiltMachines(const std::string& builtDir);

// Finds the machine `given` names: a path (it has a '/') or a folder of
// builtDir. False with *error when there is none (for a name, it lists the
// machines there are).
bool FindMachine(const std::string& given, const std::string& builtDir, MachineRef* machine, std::string* error);

// Where machines keep their state between commands: $TVSIM_STATE, else
// $XDG_STATE_HOME/tvsim, else ~/.local/state/tvsim, ~ the folder HOME names
// or, without HOME, the home folder of the user's account in the password
// database; "" when there is none of these. A built machine's state is the
// folder of its name; a machine given by path gets its name and a hash of
// its path, so that two folders of one name keep apart.
std::string StateRoot();

// Whoever removes what a command that ends leaves behind (tvsim's remover)
// is told of each path a change of a state makes beside it or inside it:
// before it is made (to be removed only under the state's lock file
// `lock`, should the command end first), once it is made, and once it is in
// place or removed. Set by the program before a state is opened; unset, no
// one is told.
using StatePathTeller = void (*)(const std::string& path, const std::string& lock, PathStep step);
void TellStatePaths(StatePathTeller teller);

// The tests' gates in a state's lock and changes (tools/tvsim's; unset, none),
// called at `place`: "opening", as the lock file `path`, checked to be a
// regular file, is about to be opened; "exchanging", as the folder `path` is
// about to be exchanged with its new one in one step, which false refuses
// as a filesystem that cannot (NFS) does, so that the change goes by two
// renames; "aside", once `path` is moved aside by the first of them. The
// answer counts at "exchanging" only.
using StateGate = bool (*)(const char* place, const std::string& path);
void SetStateGate(StateGate gate);

// The state of one machine: <root>/<key>/disk is its disk, made from the
// description's disk/ folder on first use and kept between commands (files
// the build installs later are added; none is overwritten). One command at
// a time holds it: Open takes a lock on <root>/<key>.lock (a regular file,
// never a link) and refuses, with a message naming the machine, while
// another command holds it. A change is made on a copy beside what it
// changes, under a name only tvsim gives (<key>.tvsim-new beside the state;
// disk.new inside it), put in place in one step where the filesystem can
// exchange two names (elsewhere the old moved aside first, to
// <key>.tvsim-old or disk.old); what is left of the old that cannot be
// removed goes under a name of its own (<key>.tvsim-left-XXXXXX,
// disk.tvsim-left-XXXXXX), in no later change's way.
class MachineState {
public:
    MachineState() = default;
    MachineState(const MachineState&) = delete;
    MachineState& operator=(const MachineState&) = delete;
    ~MachineState();

    bool Open(const MachineRef& machine, std::string* error);
    // Whether `folder` carries tvsim's mark, the file tvsim-state whole,
    // which every state folder tvsim makes holds first. False with *why
    // (when given): "it holds no tvsim-state file", "its tvsim-state file
    // is damaged (empty)", or the system's reason it cannot be read.
    static bool Marked(const std::string& folder, std::string* why = nullptr);
    // Lets the lock go (the destructor does too).
    void Close();
    const std::string& Folder() const { return folder_; }
    std::string Disk() const { return folder_ + "/disk"; }
    // Throws the state away and makes it again from the machine as built:
    // the new state is made beside the old and put in its place whole. What
    // it needs is checked first (the right to make the new state beside the
    // old, and to rename and remove the old and all it holds): false with
    // *error, nothing changed, when it lacks it. Once the new state is in
    // place, a part of the old that could not be removed after all is named
    // in *left (the reset is done). `whole`, when given, is handed the step
    // that puts the new state in place and runs it, giving that step's
    // result: the caller keeps off it what must not come between the step
    // and its own record of the change (a signal's line naming the reset).
    using WholeStep = std::function<bool(const std::function<bool()>& step)>;
    bool Reset(std::string* error, std::string* left, const WholeStep& whole = {});
    // Copies the disk to the folder `to` (which must not exist): a scratch
    // disk for a command that leaves the state as it was.
    bool CopyDisk(const std::string& to, std::string* error) const;
    // A change of the disk made whole or not at all: StageDisk copies the
    // disk to a folder beside it (its path in *staged), on which the machine
    // runs; CommitDisk puts that folder in place of the disk in one step
    // (it tells no path: it may be called while a signal waits); Unstage
    // then removes what is left beside the disk (the old one, or the copy
    // of a change not made), telling each path: "" or what of it could not
    // be removed, under a name of its own. A command that ends before or
    // during the commit is undone or finished by the next Open.
    bool StageDisk(std::string* staged, std::string* error);
    bool CommitDisk(std::string* error);
    std::string Unstage();

private:
    bool Fill(const std::string& folder, std::string* error);
    // The state made anew beside itself, marked, and put in place.
    bool Remake(std::string* error, std::string* left, const WholeStep& whole = {});
    std::string LockPath() const { return folder_ + ".lock"; }
    // Whether the state folder is missing or tvsim's; false with *error.
    bool Ours(const std::string& lockPath, std::string* error) const;
    // Whether the state folder lies outside every machine description, or
    // with `holding` holds none; false with *error.
    bool ApartFromDescriptions(bool holding, std::string* error) const;

    MachineRef machine_;
    std::string folder_;
    int lock_ = -1;
};

// FindMachine, then the machine's state opened (held); false with *error.
bool OpenMachineState(const std::string& given, const std::string& builtDir, MachineRef* machine, MachineState* state,
                      std::string* error);

}  // namespace tvsim
