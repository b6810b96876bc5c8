// The Windows 9x machine: a description folder booted on the VMM stand-in.
#include "vmmmachine.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "configmg.h"
#include "shell.h"
#include "vmm.h"
#include "vmmfile.h"
#include "vmmreg.h"
#include "vxdclass.h"
#include "vxdldr.h"

namespace tv9x {

namespace {

// Builds a machine from a description folder and takes it down again. BootMachine clears the state
// of the boot before, then reads the registry files, environment, devnodes and disk, and only then
// loads VxDs and starts devnodes, since drivers are found through registry values of the devnodes.
// A bad description line ends the boot at once; a driver that does not load is remembered while
// the boot runs on, so the account shows the other steps too. The names kept here pass from the
// boot to ShutdownMachine, which unloads them in reverse.
std::vector<std::string> g_loaded;  // VxD names in load order

// Strips blanks, tabs and the carriage return that getline leaves on lines ending in CR LF.
std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    const size_t b = s.find_last_not_of(" \t\r");
    // For a string of nothing but blanks, a is npos, and substr from there would throw.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A quoted string at s[*at] with \\ and \" escapes; false when unterminated.
bool Quoted(const std::string& s, size_t* at, std::string* out)
{
    if (*at >= s.size() || s[*at] != '"') return false;
    out->clear();
    // A backslash takes the next character as it stands, so \n gives the letter n and not a line
    // feed. *at moves past the closing quote only on success.
    for (size_t i = *at + 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out->push_back(s[++i]);
        } else if (s[i] == '"') {
            *at = i + 1;
            return true;
        } else {
            out->push_back(s[i]);
        }
    }
    return false;
}

// Reads registry text line by line: a bracketed line creates and opens a key, and the value lines
// below it go to that key until the next one. Values set before a bad line stay in the registry.
// *keys counts key lines, so a key listed twice counts twice.
bool LoadRegistryText(std::istream& in, const std::string& file, size_t* keys, std::string* error)
{
    std::string line;
    HKEY key = 0;
    int number = 0;
    // Each early return goes through here, so that the open key is closed and the message carries
    // file and line, as in "a.reg:12: an unterminated string".
    auto fail = [&](const std::string& why) {
        *error = file + ":" + std::to_string(number) + ": " + why;
        if (key) RegCloseKey(key);
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        // The REGEDIT4 signature is skipped wherever it stands and is not required.
        if (line.empty() || line[0] == ';' || line == "REGEDIT4") continue;
        if (line[0] == '[') {
            if (line.back() != ']') return fail("a key line ends with ']'");
            std::string path = line.substr(1, line.size() - 2);
            HKEY root = 0;
            for (auto [name, value] : {std::pair<const char*, HKEY>{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                       std::pair<const char*, HKEY>{"HKEY_DYN_DATA", HKEY_DYN_DATA}}) {
                const size_t n = std::strlen(name);
                // The name must be followed by the end or a backslash, so that a longer word
                // beginning with a root's name is not taken for it. [HKEY_LOCAL_MACHINE\System]
                // gives that root and the path System.
                if (path.compare(0, n, name) == 0 && (path.size() == n || path[n] == '\\')) {
                    root = value;
                    path = path.size() == n ? std::string() : path.substr(n + 1);
                }
            }
            if (!root) return fail("an unknown root key");
            if (key) RegCloseKey(key);
            // Cleared so that fail does not find the handle just closed and close it again.
            key = 0;
            if (RegCreateKey(root, path.c_str(), &key) != ERROR_SUCCESS) return fail("the key cannot be created");
            ++*keys;
            continue;
        }
        if (!key) return fail("a value outside a key");
        std::string name;
        size_t at = 0;
        // An @ line leaves name empty, which is how the registry addresses a key's default value.
        if (line[0] == '@') {
            at = 1;
        } else if (!Quoted(line, &at, &name)) {
            return fail("a value name in quotes");
        }
        if (at >= line.size() || line[at] != '=') return fail("'=' after the value name");
        ++at;
        const std::string rest = line.substr(at);
        LONG e;
        if (!rest.empty() && rest[0] == '"') {
            std::string text;
            size_t q = 0;
            if (!Quoted(rest, &q, &text)) return fail("an unterminated string");
            // The size takes in the terminator, as REG_SZ data carries it.
            e = RegSetValueEx(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
        } else if (rest.compare(0, 6, "dword:") == 0 && rest.size() == 14) {
            // The length test has fixed eight characters after the prefix (6 + 8 = 14), so dword:1
            // never gets here. If strtoul stops before the terminator, one of them is not a
            // hexadecimal digit.
            char* end = nullptr;
            const DWORD v = static_cast<DWORD>(std::strtoul(rest.c_str() + 6, &end, 16));
            if (*end) return fail("a dword of eight hexadecimal digits");
            e = RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        } else if (rest.compare(0, 4, "hex:") == 0) {
            std::vector<BYTE> bytes;
            // hex:01,ff gives the bytes 1 and 255, and a bare hex: gives none and sets an empty
            // value. The bytes must all be on one line: a backslash that continues the line fails
            // as a digit.
            std::stringstream ss(rest.substr(4));
            std::string byte;
            while (std::getline(ss, byte, ',')) {
                const std::string digits = Trim(byte);  // strtoul's end points into it
                char* end = nullptr;
                const unsigned long v = std::strtoul(digits.c_str(), &end, 16);
                // The empty test is needed because strtoul reads an empty string as 0 without
                // complaint, so 01,,02 would gain a zero byte.
                if (*end || v > 0xFF || digits.empty()) return fail("hex bytes separated by commas");
                bytes.push_back(static_cast<BYTE>(v));
            }
            e = RegSetValueEx(key, name.c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
        } else {
            return fail("a string, dword: or hex: value");
        }
        if (e != ERROR_SUCCESS) return fail("the value cannot be set");
    }
    if (key) RegCloseKey(key);
    return true;
}

// The trimmed lines of a text file without blank ones and ; comments. A file that cannot be opened
// gives no lines, which makes environment.txt, devnodes.txt and vxds.txt optional.
std::vector<std::string> Lines(const std::string& file)
{
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (!line.empty() && line[0] != ';') out.push_back(line);
    }
    return out;
}

// readdir gives names in no set order, so they are sorted: the files load in name order on each
// boot, and a later file can overwrite values of an earlier one.
std::vector<std::string> RegFiles(const std::string& dir)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".reg") == 0) files.push_back(n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A whole number of the base, at most max: digits only, none missing.
bool Number(const std::string& text, int base, unsigned long max, unsigned long* out)
{
    // strtoul would skip leading blanks and accept a sign, turning -1 into a huge number, so the
    // first character is checked here. A letter in a decimal number passes this test but stops
    // strtoul, and the end check refuses it.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    // An overflow shows only in errno, which strtoul does not clear on success.
    errno = 0;
    *out = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && *end == 0 && *out <= max;
}

}  // namespace

// Adds the text to the registry as it is, without a reset; messages name "registry text" where a
// file name would stand.
bool LoadRegistryText(const std::string& text, std::string* error)
{
    std::istringstream in(text);
    size_t keys = 0;
    return LoadRegistryText(in, "registry text", &keys, error);
}

// Returns true when no step failed; otherwise *error tells why, and account keeps what was written
// up to then. devices may be empty. It runs after the listed VxDs and before the devnodes'
// drivers.
bool BootMachine(const std::string& dir, const std::string& vxdDir, std::ostream& account, std::string* error,
                 const MachineDevices& devices)
{
    struct stat64 st;
    if (stat64(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no machine description at " + dir;
        return false;
    }
    Tv9xResetVM();
    Tv9xResetRegistry();
    Tv9xResetDevNodes();
    Tv9xSetAppyTime(FALSE);
    g_loaded.clear();

    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole string is the name.
    const std::string name = dir.substr(dir.find_last_of('/') + 1);
    account << "Windows 9x machine \"" << name << "\"\n";
    for (const std::string& file : RegFiles(dir)) {
        size_t keys = 0;
        std::ifstream in(dir + "/" + file);
        if (!LoadRegistryText(in, dir + "/" + file, &keys, error)) return false;
        account << "  registry: " << file << " (" << keys << " keys)\n";
    }
    for (const std::string& line : Lines(dir + "/environment.txt")) {
        // Only the first = divides the line, so A=B=C sets A to B=C. An empty value is accepted,
        // an empty name is not.
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = dir + "/environment.txt: NAME=VALUE lines";
            return false;
        }
        Tv9xSetEnvironmentString(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
        account << "  environment: " << line << "\n";
    }
    // Kept in file order, the order in which drivers are later told of them and started.
    std::vector<DEVNODE> devnodes;
    for (const std::string& line : Lines(dir + "/devnodes.txt")) {
        std::istringstream words(line);
        std::string id, word;
        words >> id;
        DEVNODE parent = 0;
        CMCONFIG config{};
        std::string resources;
        while (words >> word) {
            const size_t eq = word.find('=');
            // A word without = becomes the key as a whole with an empty value.
            const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
            bool numbers = true;
            // The parent is looked up among devnodes that exist by now, so it must stand on an
            // earlier line. An unknown parent falls through the chain to the error at its end, as
            // does an entry beyond the 20 ports, 7 IRQs or 7 DMA channels that config takes.
            if (key == "parent" && CONFIGMG_Locate_DevNode(&parent, value.c_str(), 0) == CR_SUCCESS) {
                continue;
            } else if (key == "io" && config.wNumIOPorts < 20) {
                // io=220:10 gives base 0x220 and 0x10 ports; io=220 alone gives a length of 1.
                // Both numbers are hexadecimal, while irq and dma are decimal.
                const size_t colon = value.find(':');
                unsigned long base = 0, length = 1;
                numbers = Number(value.substr(0, colon), 16, 0xFFFF, &base) &&
                          (colon == std::string::npos || Number(value.substr(colon + 1), 16, 0xFFFF, &length));
                // Stored even when a number was bad: the check below the chain returns before
                // config is used.
                config.wIOPort_Base[config.wNumIOPorts] = static_cast<WORD>(base);
                config.wIOPort_Length[config.wNumIOPorts++] = static_cast<WORD>(length);
            } else if (key == "irq" && config.wNumIRQs < 7) {
                unsigned long irq = 0;
                numbers = Number(value, 10, 0xFF, &irq);
                config.bIRQRegisters[config.wNumIRQs++] = static_cast<BYTE>(irq);
            } else if (key == "dma" && config.wNumDMAs < 7) {
                unsigned long dma = 0;
                numbers = Number(value, 10, 0xFF, &dma);
                config.bDMALst[config.wNumDMAs++] = static_cast<BYTE>(dma);
            } else {
                *error = dir + "/devnodes.txt: " + word + " (parent= of a devnode above, io=BASE:LENGTH, irq=, dma=)";
                return false;
            }
            if (!numbers) {
                *error = dir + "/devnodes.txt: a number in " + word;
                return false;
            }
            resources += " " + word;
        }
        const DEVNODE dn = Tv9xCreateDevNode(id.c_str(), parent);
        if (!dn || !Tv9xSetDevNodeConfig(dn, &config)) {
            *error = dir + "/devnodes.txt: devnode " + id + " cannot be created";
            return false;
        }
        devnodes.push_back(dn);
        char key[256];
        CONFIGMG_Get_DevNode_Key(dn, nullptr, key, sizeof key, CM_REGISTRY_HARDWARE);
        account << "  devnode " << dn << ": " << id << " (key " << key << ")" << resources << "\n";
    }
    const std::string disk = dir + "/disk";
    // A folder without a disk directory is a machine without C:, not a failure.
    if (stat64(disk.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Tv9xSetDiskRoot(disk.c_str()))
        account << "  disk: C: is " << disk << "\n";
    else
        account << "  disk: none\n";

    // The VxDs below load after this point, as dynamic devices, and learn of their start from
    // Sys_Dynamic_Device_Init instead of Init_Complete.
    Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
    VXD_REGS regs{};
    Tv9xSystemControl(Init_Complete, &regs);
    account << "  Init_Complete sent\n";

    // Must come before the first VXDLDR_LoadDevice, which looks for images in this directory.
    Tv9xSetVxdDirectory(vxdDir.c_str());
    std::string failed;  // the first step that failed
    // A devnode as a failure names it: its id, and what its driver is.
    auto named = [](DEVNODE dn) {
        char id[256] = {}, desc[128] = {};
        // One less than the zeroed buffer holds, so a description that fills it still ends in a
        // terminator.
        DWORD n = sizeof desc - 1;
        CONFIGMG_Get_Device_ID(dn, id, sizeof id, 0);
        const bool described = CONFIGMG_Read_Registry_Value(dn, nullptr, "DriverDesc", REG_SZ, desc, &n,
                                                            CM_REGISTRY_SOFTWARE) == CR_SUCCESS &&
                               desc[0] != 0;
        return "devnode " + std::string(id) + (described ? " (" + std::string(desc) + ")" : "");
    };
    // Each image is loaded once per boot, whether listed or named by
    // devnodes: the shutdown gives each load back once.
    std::map<std::string, const VXD_DDB*> images;  // by file name, upper case
    // The loader matches file names without regard to case, so the map's keys must do so too, or
    // SB.VXD and sb.vxd would count as two images.
    auto upper = [](std::string name) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    };
    for (const std::string& file : Lines(dir + "/vxds.txt")) {
        const VXD_DDB* ddb = nullptr;
        const DWORD e = VXDLDR_LoadDevice(file.c_str(), 1, &ddb);
        if (e != 0 || !ddb) {
            account << "  VxD " << file << ": not loaded (VXDLDR error " << e << ")\n";
            // Only the first failure is kept for *error; later ones show in the account.
            if (failed.empty()) failed = "a listed VxD did not load";
            continue;
        }
        char id[8];
        std::snprintf(id, sizeof id, "%04X", ddb->DDB_Req_Device_Number);
        // The block's name has no terminator, so its length is given, and the padding is trimmed
        // before the name is kept for the unload.
        const std::string device = Trim(std::string(ddb->DDB_Name, 8));
        g_loaded.push_back(device);
        images[upper(file)] = ddb;
        account << "  VxD " << file << ": loaded " << device << " (device id 0x" << id << ", version "
                << int(ddb->DDB_Dev_Major_Version) << "." << int(ddb->DDB_Dev_Minor_Version) << ", "
                << ddb->DDB_Service_Table_Size << " services)\n";
    }
    // A refusal ends the boot here. The names in g_loaded stay, so ShutdownMachine can still
    // unload those VxDs.
    if (devices && !devices(account, error)) return false;
    // Devnodes whose software key names MMDEVLDR as their loader: the
    // driver it names is loaded once and told of each devnode; its
    // configuration handler decides which devnodes it serves.
    for (DEVNODE dn : devnodes) {
        char loader[64] = {}, driver[64] = {};
        DWORD n = sizeof loader - 1, m = sizeof driver - 1;
        if (CONFIGMG_Read_Registry_Value(dn, nullptr, "DevLoader", REG_SZ, loader, &n, CM_REGISTRY_SOFTWARE) !=
                CR_SUCCESS ||
            strcasecmp(loader, "mmdevldr.vxd") != 0 ||
            CONFIGMG_Read_Registry_Value(dn, nullptr, "Driver", REG_SZ, driver, &m, CM_REGISTRY_SOFTWARE) != CR_SUCCESS)
            continue;
        // A reference to the map's slot, created null for a new name. The load writes the block
        // straight into it, so the next devnode with the same driver finds it loaded.
        const VXD_DDB*& ddb = images[upper(driver)];
        const bool loaded = ddb != nullptr;
        if (!loaded) {
            const DWORD e = VXDLDR_LoadDevice(driver, 1, &ddb);
            if (e != 0 || !ddb) {
                // A null slot lets a later devnode that names this driver try the load again.
                ddb = nullptr;
                account << "  devnode " << dn << ": driver " << driver << " not loaded (VXDLDR error " << e << ")\n";
                if (failed.empty()) failed = named(dn) + ": its driver " + driver + " did not load";
                continue;
            }
            // Added on the first load only, so that one load is matched by one unload however many
            // devnodes share the driver.
            g_loaded.push_back(Trim(std::string(ddb->DDB_Name, 8)));
        }
        VXD_REGS pnp{};
        pnp.EBX = dn;
        pnp.EDX = 1;  // loaded as a device loader's driver
        // Called directly, because Tv9xSystemControl would send the message to every loaded device
        // and not just this driver.
        ddb->DDB_Control_Proc(PNP_NEW_DEVNODE, &pnp);
        account << "  devnode " << dn << ": driver " << driver
                << (loaded ? " already loaded, told of the devnode\n" : " loaded by MMDEVLDR\n");
    }
    // Devnodes whose driver registered get started. A driver may refuse a
    // devnode that is not its to serve; one short of memory fails the boot.
    for (DEVNODE dn : devnodes) {
        // A loop of its own, so that each driver has been loaded and told of its devnodes before
        // any devnode starts.
        const CONFIGRET r = Tv9xSendConfigEventEx(dn, CONFIG_START, 0);
        // CR_NO_SUCH_DEVNODE is left out of the account; other answers are written down, refusals
        // included.
        if (r != CR_NO_SUCH_DEVNODE) account << "  devnode " << dn << ": CONFIG_START answered " << r << "\n";
        if (r == CR_OUT_OF_MEMORY && failed.empty()) failed = named(dn) + " did not start, out of memory";
    }
    // The shell runs: application time is available.
    Tv9xSetAppyTime(TRUE);
    account << "  application time available\n";
    // Even when this returns false the machine is up and its VxDs are loaded, so it still needs
    // ShutdownMachine.
    if (!failed.empty()) *error = failed;
    return failed.empty();
}

void ShutdownMachine(std::ostream& account)
{
    // The system exits before any load is given back: a VxD that cleans up
    // at System_Exit2 or System_Exit does so while its peers are still there.
    VXD_REGS regs{};
    Tv9xSystemControl(System_Exit2, &regs);
    Tv9xSystemControl(System_Exit, &regs);
    account << "  System_Exit2 and System_Exit sent\n";
    // Last loaded, first unloaded, so a VxD goes before those loaded ahead of it, which it may
    // rely on. The id 0xFFFFFFFF makes the loader go by name.
    for (auto it = g_loaded.rbegin(); it != g_loaded.rend(); ++it)
        if (VXDLDR_UnloadDevice(0xFFFFFFFFUL, it->c_str()) == 0) account << "  VxD " << *it << ": unloaded\n";
    g_loaded.clear();
    // Detached last, so that C: is still there while VxDs handle the exit messages.
    Tv9xSetDiskRoot(nullptr);
}

}  // namespace tv9x
