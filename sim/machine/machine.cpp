/*
 * Boots a simulated machine from a description folder, reports on it, exercises it from user mode
 * and shuts it down. Boot loads the registry files, the PCI files, the card and the disk in that
 * order, and only then starts the driver services that the registry lists. What was loaded and
 * each service's status are kept in the object for Describe to print. The registry, the PCI bus,
 * the disk root and the default card are reached through calls outside the object, so the order of
 * the steps matters and Shutdown has to destroy the card explicitly.
 */
#include "machine.h"
#include "buildpaths.h"
#include "copyfolder.h"
#include "machinereg.h"
#include "shown.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "cardmodel.h"
#include "files.h"
#include "hal.h"
#include "ntkern.h"
#include "ntregistry.h"
#include "testdrv.h"
#include "usermode.h"

namespace tvsim {

namespace {

const char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

constexpr ULONG kKernelDriver = 1;
constexpr ULONG kFileSystemDriver = 2;
constexpr ULONG kAutoStart = 2;
// The software card's PCI identity.
constexpr USHORT kCardVendor = 0x7A1E;
constexpr USHORT kCardDevice = 0x0B72;

// The files of a folder whose names end in suffix, in name order.
std::vector<std::string> FilesWithSuffix(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened gives the same empty list as one without matches.
    if (!d) return names;
    while (dirent64* entry = readdir64(d)) {
        std::string name = entry->d_name;
        // The name must be longer than the suffix, so a file called just ".reg" is not taken.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    closedir(d);
    // readdir gives no useful order; sorting makes the load order repeatable. It compares
    // characters, so "10.reg" comes before "2.reg".
    std::sort(names.begin(), names.end());
    return names;
}

// A REG_DWORD value, or fallback when it is missing or of another type.
ULONG ReadDword(HANDLE key, const char16_t* valueName, ULONG fallback)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // An array of ULONG aligns the buffer for the structure's ULONG fields. A value too large for
    // it fails the query and so yields fallback.
    ULONG buffer[8];
    ULONG length = 0;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &length)) ||
        info->Type != REG_DWORD || info->DataLength != sizeof(ULONG))
        return fallback;
    ULONG value;
    std::memcpy(&value, info->Data, sizeof(value));
    return value;
}

// A driver service chosen to start at boot: Name is its key below kServicesKey, and Start is 0 to
// 2.
struct Service {
    std::u16string Name;
    ULONG Start;
};

// Lists the services in the order LoadServices must load them. Without a services key the list is
// empty, which is no error.
std::vector<Service> ServicesToStart()
{
    std::vector<Service> services;
    HANDLE root = OpenKey(nullptr, kServicesKey);
    if (!root) return services;
    for (ULONG index = 0;; ++index) {
        ULONG buffer[128];
        ULONG length = 0;
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        NTSTATUS status = ZwEnumerateKey(root, index, KeyBasicInformation, info, sizeof(buffer), &length);
        // This status is the one way out of the loop; other failures move on to the next index.
        if (status == STATUS_NO_MORE_ENTRIES) break;
        if (!NT_SUCCESS(status)) continue;  // a name too long for a service
        // The name is counted, not NUL-terminated, and NameLength is in bytes.
        std::u16string name(info->Name, info->NameLength / sizeof(WCHAR));
        HANDLE key = OpenKey(root, name);
        if (!key) continue;
        ULONG type = ReadDword(key, u"Type", 0);
        // A key without a usable Start reads as 4, above kAutoStart, and one without a Type as 0,
        // which is neither driver type: both are left out below.
        ULONG start = ReadDword(key, u"Start", 4);
        ZwClose(key);
        if ((type == kKernelDriver || type == kFileSystemDriver) && start <= kAutoStart)
            services.push_back({name, start});
    }
    ZwClose(root);
    // The stable sort keeps services of equal Start in enumeration order: A, B and C with starts
    // 2, 0 and 2 load as B, A, C.
    std::stable_sort(services.begin(), services.end(),
                     [](const Service& a, const Service& b) { return a.Start < b.Start; });
    return services;
}

// What DescribeDriver gets through the enumeration's context pointer: where to write, and a
// running count of the drivers seen.
struct DriverAccount {
    std::ostream* Out;
    int Count;
};

// Callback for TvIoEnumerateDrivers, called with a DriverAccount as context. It writes one line
// for a driver, following the NextDevice chain from the driver's first device.
void DescribeDriver(PDRIVER_OBJECT driver, PVOID context)
{
    auto* account = static_cast<DriverAccount*>(context);
    std::ostream& out = *account->Out;
    ++account->Count;
    out << "  driver " << Narrow(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / 2)) << ":";
    int devices = 0;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice, ++devices) {
        ULONG buffer[64];
        ULONG length;
        auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer);
        // A device without a name can still answer the query with success, so the length is
        // checked too.
        if (NT_SUCCESS(ObQueryNameString(device, info, sizeof(buffer), &length)) && info->Name.Length)
            out << " " << Narrow(std::u16string(info->Name.Buffer, info->Name.Length / 2));
        else
            out << " (unnamed device)";
    }
    if (!devices) out << " no devices";
    out << "\n";
}

}  // namespace

// Only stores the settings; nothing is loaded until Boot. The machine's name is the last part of
// the folder's path: "machines/default" gives "default".
Machine::Machine(std::string descriptionDir, Clock clock) : dir_(std::move(descriptionDir)), clock_(clock)
{
    size_t slash = dir_.find_last_of('/');
    name_ = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
}

// Loads the parts of the description and notes each in files_. The first failure stops it with
// *error set; what was loaded before is not undone.
bool Machine::LoadDescription(std::string* error)
{
    for (const std::string& file : FilesWithSuffix(dir_, ".reg")) {
        std::string why;
        if (!NT_SUCCESS(TvRegLoadFile((dir_ + "/" + file).c_str(), &why))) {
            *error = Shown(file) + ": " + why;
            return false;
        }
        files_.push_back(file);
    }
    for (const std::string& file : FilesWithSuffix(dir_, ".pci")) {
        std::string why;
        if (!NT_SUCCESS(TvHalPciLoadFile((dir_ + "/" + file).c_str(), &why))) {
            *error = Shown(file) + ": " + why;
            return false;
        }
        files_.push_back(file);
    }
    // Must follow the .pci files: LoadCard looks for its PCI function among those on the bus.
    if (!LoadCard(error)) return false;
    struct stat st;
    std::string disk = disk_;
    // A disk_ that is already set is used in place, without a copy. Only when it is empty does the
    // description's own disk folder serve, and having neither is no error.
    if (disk.empty() && stat((dir_ + "/disk").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The machine writes to its disk (the bank manager's settings files
        // at shutdown): it boots on a copy, never on the description's own.
        if (!CopyDescriptionDisk(error)) return false;
        disk = scratchDisk_;
    }
    if (!disk.empty() && stat(disk.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The machine opens its files as they come, and a FIFO's open waits
        // for a writer: the disk holds only regular files and folders.
        const std::string irregular = Irregular(disk);
        if (!irregular.empty()) {
            *error = irregular + "; remove it";
            return false;
        }
        if (!NT_SUCCESS(TvFileSetDiskRoot(disk.c_str()))) {
            *error = "cannot use the disk at " + Shown(disk);
            return false;
        }
        files_.push_back("disk/");
    }
    return true;
}

// Makes a fresh folder, copies the description's disk into it and leaves its path in scratchDisk_
// for LoadDescription to use as the disk root.
bool Machine::CopyDescriptionDisk(std::string* error)
{
    // Beside the card's files when the command has a folder for them (which
    // it removes, even when interrupted), else in the temporary folder.
    std::error_code ec;
    const char* output = std::getenv("TVSIM_OUTPUT");
    const std::filesystem::path base =
        output != nullptr && output[0] != 0 ? std::filesystem::path(output) : std::filesystem::temp_directory_path(ec);
    std::string folder = (base / "tvsim-disk-XXXXXX").string();
    // ec is set only when the temporary folder was asked for and not found. mkdtemp replaces the
    // X's in folder itself, so the string holds the real path afterwards.
    if (ec || mkdtemp(folder.data()) == nullptr) {
        *error = "no temporary folder for the machine's disk";
        return false;
    }
    // Set before copying, so that RemoveScratchDisk also clears away a copy that failed halfway.
    scratchDisk_ = folder;
    const std::string why = CopyFolder(dir_ + "/disk", scratchDisk_);
    if (!why.empty()) {
        *error = "cannot copy the machine's disk to " + Shown(scratchDisk_) + ": " + why;
        return false;
    }
    return true;
}

// Clearing the path makes a second call do nothing, which matters because both Shutdown and the
// destructor call this. Removal errors are ignored.
void Machine::RemoveScratchDisk()
{
    if (scratchDisk_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(scratchDisk_, ec);
    scratchDisk_.clear();
}

// Covers a machine whose boot failed or that was never shut down.
Machine::~Machine() { RemoveScratchDisk(); }

// Reads card.cfg, finds the card's function on PCI bus 0 and creates the card there as the
// process's default card. A missing card.cfg is success; a card.cfg without a matching function is
// an error.
bool Machine::LoadCard(std::string* error)
{
    std::string path = dir_ + "/card.cfg";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return true;  // a machine without the software card
    std::string text;
    char chunk[512];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, got);
    std::fclose(f);
    tvcard::CardDescription description;
    std::string why;
    const char* out = std::getenv("TVSIM_OUTPUT");
    if (!tvcard::ParseDescription(text, out != nullptr ? out : ".", &description, &why)) {
        *error = "card.cfg: " + why;
        return false;
    }
    // The card sits at the PCI function of its vendor and device ids.
    for (ULONG device = 0; device < 32; ++device) {
        PCI_SLOT_NUMBER slot;
        slot.u.AsULONG = 0;
        slot.u.bits.DeviceNumber = device;
        PCI_COMMON_CONFIG config;
        // A read shorter than the common header counts as no device. The length is tested first so
        // that the ids of an unfilled config are not looked at.
        if (HalGetBusData(PCIConfiguration, 0, slot.u.AsULONG, &config, PCI_COMMON_HDR_LENGTH) <
                PCI_COMMON_HDR_LENGTH ||
            config.VendorID != kCardVendor || config.DeviceID != kCardDevice)
            continue;
        // A default card may remain from an earlier machine in the same process; it goes before
        // the new one is created.
        if (tvcard::Card::Default() != nullptr) tvcard::Card::Destroy(tvcard::Card::Default());
        NTSTATUS status;
        tvcard::Card* card = tvcard::Card::Create(description, 0, slot.u.AsULONG, &status);
        if (card == nullptr) {
            char code[16];
            std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(status));
            *error = std::string("card.cfg: the card does not start, status ") + code;
            return false;
        }
        tvcard::Card::SetDefault(card);
        files_.push_back("card.cfg");
        return true;
    }
    // card.cfg describes the card; the .pci files place it on the bus.
    char ids[32];
    std::snprintf(ids, sizeof(ids), "VEN_%04X&DEV_%04X", kCardVendor, kCardDevice);
    // Tells two mistakes apart for the message: .pci files that lack the card's function, and no
    // .pci files at all. The ids read VEN_7A1E&DEV_0B72.
    const bool listed = !FilesWithSuffix(dir_, ".pci").empty();
    *error = std::string(listed ? "devices.pci: no PCI function with the card's ids " : "no devices.pci: ") + ids +
             (listed ? " (card.cfg describes the card; add its function to devices.pci)"
                     : " must be on the PCI bus for the card that card.cfg describes (copy devices.pci from "
                       "machines/default)");
    return false;
}

// Loads each service in start order and records its status. A failure neither stops the others nor
// fails the boot; it shows in Describe.
void Machine::LoadServices()
{
    for (const Service& service : ServicesToStart()) {
        std::u16string key = std::u16string(kServicesKey) + u"\\" + service.Name;
        UNICODE_STRING name;
        // The UNICODE_STRING points into key's buffer, so key must live until ZwLoadDriver
        // returns.
        RtlInitUnicodeString(&name, key.c_str());
        NTSTATUS status = ZwLoadDriver(&name);
        services_.push_back({Narrow(service.Name), service.Start, status});
    }
}

// Returns false only for a missing or unloadable description. error may be null, so
// LoadDescription, which writes through its pointer, gets the local why instead.
bool Machine::Boot(std::string* error)
{
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = "no machine description at " + Shown(dir_);
        return false;
    }
    std::string why;
    // The clock mode and the image directory are set before LoadServices loads the first driver.
    TvKeSetClockMode(clock_ == Clock::DiscreteEvent ? TvClockDiscrete : TvClockThreaded);
    TvIoSetImageDirectory(kImagesDir);
    if (!LoadDescription(&why)) {
        if (error) *error = why;
        return false;
    }
    LoadServices();
    booted_ = true;
    return true;
}

void Machine::Describe(std::ostream& out) const
{
    out << "machine " << name_ << ": " << (booted_ ? "booted" : "not booted") << "\n"
        << "  cpu: i386 (32-bit)\n"
        << "  description:";
    for (const std::string& file : files_) out << " " << file;
    out << (files_.empty() ? " none\n" : "\n");
    int loaded = 0;
    for (const ServiceLoad& s : services_) {
        out << "  service " << s.Service << " (start " << s.Start << "): ";
        if (NT_SUCCESS(s.Status)) {
            out << "loaded\n";
            ++loaded;
        } else {
            char status[16];
            std::snprintf(status, sizeof(status), "0x%08lX", static_cast<unsigned long>(s.Status));
            out << "failed, status " << status << "\n";
        }
    }
    // The services started at boot; the drivers they load in turn (by class
    // id) run too: the account counts both.
    std::ostringstream drivers;
    // The driver lines go to a separate stream because the total printed ahead of them is known
    // only after the enumeration.
    DriverAccount account{&drivers, 0};
    TvIoEnumerateDrivers(DescribeDriver, &account);
    out << "  services started at boot: " << loaded << " of " << services_.size()
        << "; drivers running: " << account.Count << "\n"
        << drivers.str();
    DescribeCard(out);
}

// Prints nothing when there is no default card. The card is flushed before its account is read, so
// keep that order.
void Machine::DescribeCard(std::ostream& out) const
{
    tvcard::Card* card = tvcard::Card::Default();
    if (card == nullptr) return;
    card->Flush();
    tvcard::Account a = card->GetAccount();
    const tvcard::CardDescription& d = card->Description();
    char base[16];
    std::snprintf(base, sizeof(base), "0x%04lX", static_cast<unsigned long>(card->BasePort()));
    out << "  card: ports " << base << ", irq " << card->Irq() << ", " << d.SinkChannels << "-channel sink "
        << (d.Sink.empty() ? "none" : d.Sink) << ", period " << d.PeriodFrames << " frames, " << d.MixerLines.size()
        << " mixer lines\n"
        << "  card account: " << a.Frames << " clock frames, " << a.SinkFrames << " played, " << a.UnderrunFrames
        << " underrun, " << a.CaptureFrames << " captured (" << a.CaptureSilenceFrames << " past the source), "
        << a.DmaFaults << " DMA faults, " << a.DroppedPeriods << " dropped periods, " << a.Interrupts << " interrupts, "
        << a.MidiOutBytes << " MIDI bytes out, " << a.MidiInBytes << " in\n";
}

// Sends a text through the test driver as a user-mode program would and returns true only if it
// comes back reversed: "simulated machine" as "enihcam detalumis", 17 bytes.
bool Machine::RunScenario(std::ostream& out)
{
    static const char kText[] = "simulated machine";
    HANDLE h = CreateFileA(TVTEST_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        out << "  user mode: cannot open " << TVTEST_USER_NAME << ", error " << GetLastError() << "\n";
        return false;
    }
    // One buffer serves as input and output. It holds 18 bytes, of which the 17 without the NUL
    // are sent.
    auto* buffer = static_cast<char*>(TvUserAlloc(sizeof(kText)));
    std::memcpy(buffer, kText, sizeof(kText) - 1);
    DWORD bytes = 0;
    BOOL ok =
        DeviceIoControl(h, IOCTL_TVTEST_REVERSE, buffer, sizeof(kText) - 1, buffer, sizeof(kText), &bytes, nullptr);
    // Read at once, since the calls that free the buffer and close the handle could change the
    // last error.
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // A byte count beyond the buffer gives an empty answer instead of a read past its end, and the
    // length test at the end then rejects it.
    std::string answer(buffer, bytes <= sizeof(kText) ? bytes : 0);
    TvUserFree(buffer);
    CloseHandle(h);
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(IOCTL_TVTEST_REVERSE));
    out << "  user mode: " << TVTEST_USER_NAME << " device control " << code << " \"" << kText << "\" -> ";
    if (!ok) {
        out << "failed, error " << error << "\n";
        return false;
    }
    out << "\"" << answer << "\", " << bytes << " bytes\n";
    // The length is compared first, so std::equal cannot run past kText.
    return answer.size() == sizeof(kText) - 1 && std::equal(answer.rbegin(), answer.rend(), kText);
}

void Machine::DetachDisk() { TvFileSetDiskRoot(""); }

// The system is shut down first, while the card and the disk copy still exist, because the machine
// may write settings files then. The copy is deleted afterwards with those changes. The result
// reflects the system shutdown alone.
bool Machine::Shutdown()
{
    const bool told = NT_SUCCESS(TvIoShutdownSystem());
    if (tvcard::Card::Default() != nullptr) tvcard::Card::Destroy(tvcard::Card::Default());
    RemoveScratchDisk();
    return told;
}

}  // namespace tvsim
