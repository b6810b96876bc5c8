// The NT platform of the OS-services contract test.
#include <filesystem>

#include "contract_platform.h"
#include "hwreg.h"
#include "ntregistry.h"
#include "ossrv.h"
#include "system.h"
#include "tvnew.h"

namespace contract {

// The contract test compares this with the path that an empty file name yields, after dropping one
// trailing delimiter there, so it is written without one.
const TVCHAR* const kDataDirectory = u"\\SystemRoot\\system32";
const BOOL kWideCharFileSystem = TRUE;

void ResetRegistry()
{
    TvRegReset();
    // Both lines are keys without values; settings opened at the control root live under the
    // second.
    const std::string text =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n";
    std::string error;
    TvRegLoadText(text.data(), text.size(), &error);
}

bool LoadRegistry(const std::string& text, std::string* error)
{
    return TvRegLoadText(text.data(), text.size(), error) == STATUS_SUCCESS;
}

bool ReadRegistryString(const std::string& path, const std::string& name, ULONG* type, std::string* text)
{
    std::u16string value;
    if (!tvtest::ReadText(std::u16string(path.begin(), path.end()), std::u16string(name.begin(), name.end()), type,
                          &value))
        return false;
    text->clear();
    // Code units above 0xFF become '?', so a euro sign reads as '?'; a stored terminator stays in
    // the text as a zero character.
    for (char16_t c : value) *text += c > 0xFF ? '?' : char(c);
    return true;
}

void BootMachine(std::string* disk)
{
    ResetRegistry();
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tvcontractXXXXXX";
    *disk = mkdtemp(pattern);
    std::filesystem::create_directories(*disk + "/WINNT/system32");
    TvFileSetDiskRoot(disk->c_str());
    TvKeSetManualClock(TRUE);
    // The hooks must be in place before OSSrvCreate; through them the shared test gets the NT
    // layer without naming it.
    OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
    OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
}

void SystemUp(IasOSSrv*) {}

void AtDispatchLevel(const std::function<void()>& f)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    f();
    KeLowerIrql(old);
}

ULONG CurrentLevel() { return KeGetCurrentIrql(); }

// 1 ms is 10000 units of 100 ns; widening first matters, as 32 bits would wrap from 429497 ms on.
void AdvanceClock(ULONG ms) { TvKeAdvanceClock(ULONGLONG(ms) * 10000); }
void RunDeferredCalls() { TvKeRunDpcs(); }
ULONG OutstandingBlocks() { return ULONG(TvPoolOutstandingBlocks(TV_TAG_DDK)); }

void ShutdownMachine(const std::string& disk)
{
    // The file layer lets go of the disk root before the directory under it is deleted.
    TvKeSetManualClock(FALSE);
    TvFileSetDiskRoot("");
    std::filesystem::remove_all(disk);
}

}  // namespace contract
