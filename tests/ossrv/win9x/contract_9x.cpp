// The Windows 9x platform of the OS-services contract test.
#include <filesystem>

#include "configmg.h"
#include "contract_platform.h"
#include "hwreg.h"
#include "ossrv.h"
#include "sys9x.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmtime.h"

namespace contract {

const TVCHAR* const kDataDirectory = "C:\\WINDOWS\\SYSTEM";
const BOOL kWideCharFileSystem = FALSE;

namespace {
DWORD g_baseline;
}

void BootMachine(std::string* disk)
{
    Tv9xResetVM();
    Tv9xResetRegistry();
    HKEY key = 0;
    RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY, &key);
    RegCloseKey(key);
    Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
    char pattern[] = "/tmp/tvcontractXXXXXX";
    *disk = mkdtemp(pattern);
    std::filesystem::create_directories(*disk + "/WINDOWS/SYSTEM");
    Tv9xSetDiskRoot(disk->c_str());
    Tv9xSetManualClock(TRUE);
    g_baseline = Tv9xHeapBlocks();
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

void AtDispatchLevel(const std::function<void()>& f) { f(); }
void AdvanceClock(ULONG ms) { Tv9xAdvanceClock(ms); }
void RunDeferredCalls() { Tv9xRunEvents(); }
ULONG OutstandingBlocks() { return Tv9xHeapBlocks() - g_baseline; }

void ShutdownMachine(const std::string& disk)
{
    Tv9xSetManualClock(FALSE);
    Tv9xSetDiskRoot(nullptr);
    std::filesystem::remove_all(disk);
}

} // namespace contract
