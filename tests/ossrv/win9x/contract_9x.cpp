// The Windows 9x platform of the OS-services contract test.
#include <filesystem>

#include "configmg.h"
#include "contract_platform.h"
#include "hwreg.h"
#include "ossrv.h"
#include "sys9x.h"
#include "vmmfile.h"
#include "vmmmachine.h"
#include "vmmmem.h"
#include "vmmtime.h"

namespace contract {

const TVCHAR* const kDataDirectory = "C:\\WINDOWS\\SYSTEM";
const BOOL kWideCharFileSystem = FALSE;

namespace {
// Counts taken by BootMachine and subtracted in OutstandingBlocks, so blocks that existed before
// the test are not taken for leaks.
DWORD g_baseline, g_pageBaseline;
// The NT name of the machine root, HKEY_LOCAL_MACHINE here.
const char kMachine[] = "\\Registry\\Machine";
}  // namespace

void ResetRegistry()
{
    Tv9xResetRegistry();
    HKEY key = 0;
    // The reset is followed by creating the control key, so it exists before any text is loaded.
    RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY, &key);
    RegCloseKey(key);
}

// Rewrites only key headers under the NT root: "[\Registry\Machine\Software]" becomes
// "[HKEY_LOCAL_MACHINE\Software]". All other lines pass through unchanged.
bool LoadRegistry(const std::string& text, std::string* error)
{
    std::string converted;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline is still taken, and gets one in the converted text.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::string prefix = std::string("[") + kMachine;
        if (line.compare(0, prefix.size(), prefix) == 0) line = "[HKEY_LOCAL_MACHINE" + line.substr(prefix.size());
        converted += line + "\n";
    }
    return tv9x::LoadRegistryText(converted, error);
}

// Accepts only paths below the machine root and opens the rest of the path under
// HKEY_LOCAL_MACHINE. On failure neither output is written.
bool ReadRegistryString(const std::string& path, const std::string& name, ULONG* type, std::string* text)
{
    const std::string prefix = std::string(kMachine) + "\\";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    HKEY key = 0;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, path.substr(prefix.size()).c_str(), &key) != ERROR_SUCCESS) return false;
    DWORD valueType = 0, size = 0;
    // Asks for the size first, then reads into a buffer of that size.
    bool ok = RegQueryValueEx(key, name.c_str(), nullptr, &valueType, nullptr, &size) == ERROR_SUCCESS;
    std::string data(size, '\0');
    ok = ok && RegQueryValueEx(key, name.c_str(), nullptr, &valueType, reinterpret_cast<BYTE*>(data.data()), &size) ==
                   ERROR_SUCCESS;
    RegCloseKey(key);
    if (!ok) return false;
    *type = valueType;
    *text = data.substr(0, size);
    return true;
}

void BootMachine(std::string* disk)
{
    Tv9xResetVM();
    ResetRegistry();
    Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
    char pattern[] = "/tmp/tvcontractXXXXXX";
    *disk = mkdtemp(pattern);
    std::filesystem::create_directories(*disk + "/WINDOWS/SYSTEM");
    Tv9xSetDiskRoot(disk->c_str());
    Tv9xSetManualClock(TRUE);
    // Taken after the resets, so whatever those leave allocated belongs to the baseline.
    g_baseline = Tv9xHeapBlocks();
    g_pageBaseline = Tv9xPageRuns();
    // Points the shared factory at the 9x classes, so the contract test creates this platform's
    // objects.
    OSSrvFactory::pCreateSystem = &C9xSys::CreateSystemObject;
    OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
}

// The OS-services VxD switches files to ring 0 once the system is up.
void SystemUp(IasOSSrv* root)
{
    Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
    IasSystem* system = nullptr;
    if (root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) >= 0 && system) {
        system->PostBootInit();
        system->Release();
    }
}

namespace {
// The level is only simulated here, one number for each thread, and does not hold back events.
thread_local ULONG g_level = 0;
}

void AtDispatchLevel(const std::function<void()>& f)
{
    // Restoring the old value instead of zero lets calls nest.
    const ULONG old = g_level;
    g_level = kDispatchLevel;
    f();
    g_level = old;
}

ULONG CurrentLevel() { return g_level; }
void AdvanceClock(ULONG ms) { Tv9xAdvanceClock(ms); }
void RunDeferredCalls() { Tv9xRunEvents(); }
ULONG OutstandingBlocks()
{
    // Blocks, page runs, open keys and open files in one sum, so anything left open counts as a
    // leak. The arithmetic is unsigned, so a step that dips below zero evens out in the total.
    return Tv9xHeapBlocks() - g_baseline + Tv9xPageRuns() - g_pageBaseline + C9xSys::HeapBlocksInUse() +
           Tv9xOpenKeys() + Tv9xOpenFiles();
}

void ShutdownMachine(const std::string& disk)
{
    Tv9xSetManualClock(FALSE);
    // The disk root is unset before its directory is removed.
    Tv9xSetDiskRoot(nullptr);
    std::filesystem::remove_all(disk);
}

}  // namespace contract
