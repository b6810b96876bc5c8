#include "booted.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "drvlinks.h"
#include "idrivercore.h"
#include "iha.h"
#include "ntkern.h"
#include "ntregistry.h"
#include "tvfeatures.h"

namespace booted {

namespace {

const char16_t kSettingsKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x";
// The topology miniport's saved states, one key per card below it.
const std::u16string kMixerKey = std::u16string(kSettingsKey) + u"\\MME\\Mixer";

tvsim::Machine* gMachine = nullptr;

std::string SourceDir() { return std::getenv("TV_SOURCE_DIR"); }

// The one card key below the mixer's key, or empty.
std::u16string CardKey()
{
    UNICODE_STRING name = tvtest::Counted(kMixerKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return {};
    alignas(8) UCHAR buffer[512];
    ULONG length = 0;
    std::u16string path;
    if (NT_SUCCESS(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &length))) {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        path = kMixerKey + u"\\" + std::u16string(info->Name, info->NameLength / sizeof(WCHAR));
    }
    ZwClose(key);
    return path;
}

}  // namespace

namespace {

// Removes the process's output folder once every test passed (a failed
// run's files stay for a look).
class RemoveOutputDir : public ::testing::Environment {
public:
    explicit RemoveOutputDir(std::string dir) : dir_(std::move(dir)) {}
    void TearDown() override
    {
        std::error_code ec;
        if (::testing::UnitTest::GetInstance()->Passed()) std::filesystem::remove_all(dir_, ec);
    }

private:
    const std::string dir_;
};

}  // namespace

// One fresh folder per process (mkdtemp), made when first asked for: ctest
// runs the booted programs side by side, and the shards of one program as
// processes of their own, and each machine writes its card's sink under the
// same file names; nor may a file an earlier run left decide a later one.
std::string OutputDir()
{
    static const std::string dir = [] {
        const std::filesystem::path base = std::filesystem::path(std::getenv("TV_BINARY_DIR")) / "tests/booted/out";
        std::filesystem::create_directories(base);
        std::string pattern = (base / program_invocation_short_name).string() + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << pattern << ": " << std::strerror(errno);
            return std::string("/nonexistent");
        }
        ::testing::AddGlobalTestEnvironment(new RemoveOutputDir(pattern));
        return pattern;
    }();
    return dir;
}

tvsim::Machine* BootMachine(const std::string& dir, const std::string& out)
{
    std::filesystem::create_directories(out);
    ::setenv("TVSIM_OUTPUT", out.c_str(), 1);
    auto* machine = new tvsim::Machine(dir, tvsim::Clock::DiscreteEvent);
    std::string error;
    if (!machine->Boot(&error) || !machine->StartAudioDriver(&error)) {
        ADD_FAILURE() << error;
        delete machine;
        return nullptr;
    }
    return machine;
}

void Pass(ULONGLONG time)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(time);
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

std::vector<UCHAR> SavedMixerState()
{
    ULONG type = 0;
    std::vector<UCHAR> data;
    const std::u16string key = CardKey();
    if (key.empty() || !tvtest::ReadValue(key, u"State", &type, &data) || type != REG_BINARY) data.clear();
    return data;
}

std::string SavedSettingsText() { return TvRegDumpText(kSettingsKey); }

std::string MixerNamesText()
{
    return TvRegDumpText(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\MixerName\\PCI");
}

namespace {

// What ask makes of the card's hardware manager, or null.
template <typename Ask>
void* FromCardManager(Ask ask)
{
    IhaAudioHwMgr* hw = tvsim::Machine::CardHwMgr();
    if (hw == nullptr) return nullptr;
    void* made = ask(hw);
    hw->Release();
    return made;
}

}  // namespace

void* CardComponent(REFGUID component, REFIID iid)
{
    return FromCardManager([&](IhaAudioHwMgr* hw) {
        void* made = nullptr;
        return SUCCEEDED(hw->CreateComponent(component, nullptr, iid, &made)) ? made : nullptr;
    });
}

void* CardManagerFace(REFIID iid)
{
    return FromCardManager([&](IhaAudioHwMgr* hw) {
        void* face = nullptr;
        return SUCCEEDED(hw->QueryInterface(iid, &face)) ? face : nullptr;
    });
}

namespace {

// The machine's one audio device (the first the adapter manager lists),
// with a reference; null when there is none.
ITvAudioDevice* AudioDevice()
{
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) return nullptr;
    IAdapterMgr* manager = nullptr;
    ITvDevice* device = nullptr;
    ITvAudioDevice* audio = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) &&
        SUCCEEDED(manager->Enum(0, &device)) && device != nullptr &&
        FAILED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio))))
        audio = nullptr;
    if (device != nullptr) device->Release();
    if (manager != nullptr) manager->Release();
    os->Release();
    OsSrv_SYS_Disconnect();
    return audio;
}

}  // namespace

void* DriverComponent(REFIID iid, REFIID mark)
{
    ITvAudioDevice* audio = AudioDevice();
    if (audio == nullptr) return nullptr;
    void* found = nullptr;
    GUID renderer, id;
    WCHAR name[TV_RENDERER_NAME_CHARS];
    void* handle = nullptr;
    for (ULONG r = 0; found == nullptr && SUCCEEDED(audio->EnumRenderers(r, &renderer, name, &handle)); ++r) {
        ITvUnknown* component = nullptr;
        for (ULONG c = 0; found == nullptr && SUCCEEDED(audio->EnumComponents(handle, c, &id, &component)); ++c) {
            void* marked = nullptr;
            if (SUCCEEDED(component->QueryInterface(mark, &marked))) {
                static_cast<ITvUnknown*>(marked)->Release();
                if (FAILED(component->QueryInterface(iid, &found))) found = nullptr;
            }
            component->Release();
        }
    }
    audio->Release();
    return found;
}

IhaBMixer* CardMixerClient() { return static_cast<IhaBMixer*>(CardComponent(IID_IhaBMixer, IID_IhaBMixer)); }

std::string Hex(const std::vector<UCHAR>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (UCHAR b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

int Python(const std::string& script, const std::string& args, std::string* out)
{
    return Run(std::string(BOOTED_PYTHON3) + " " + SourceDir() + "/" + script + " " + args, out);
}

std::string SelfCommand()
{
    // The program's own file, as the kernel (or the emulator) started it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return "sh " + SourceDir() + "/scripts/run32 " + self;
}

int Run(const std::string& command, std::string* out)
{
    out->clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) *out += line;
    return pclose(pipe);
}

std::string ReadStateWithPython(const std::vector<UCHAR>& state, const std::string& file)
{
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(state.data()), long(state.size()));
    std::string out;
    EXPECT_EQ(Python("tests/driver/miniport/topology/read_state.py", file, &out), 0) << out;
    return out;
}

namespace {

// The drivers a booted machine keeps loaded at its end, and why; every
// other driver it loaded is unloaded and must leave no pool its image
// allocated and no IRP pending. The audio driver never unloads (its unload
// routine is empty by design), and the objects it holds of the others stay
// with it.
struct KeptLoaded {
    const char16_t* Service;
    const char* Why;
};
const KeptLoaded kKeptLoaded[] = {
    {u"TVAUDNT", "never unloads: its unload routine is empty"},
    {u"TVOSSNT", "its root object is held by every driver that connected"},
    {u"TVHWSIM", "the hardware manager is held by the audio device; no unload routine"},
    {u"TVWTMNT", "its core object is held by the audio driver"},
    {u"ORVOFXHNT", "its core object is held by the audio driver"},
    {u"TVAC3NT", "its decoder is held by the audio driver"},
    {u"TVPRXYNT", "the proxy driver's stand-in has no unload routine"},
};

const KeptLoaded* Kept(const std::u16string& service)
{
    const UNICODE_STRING wanted = tvtest::Counted(service);
    for (const KeptLoaded& kept : kKeptLoaded) {
        const UNICODE_STRING name = tvtest::Counted(kept.Service);
        if (RtlEqualUnicodeString(&name, &wanted, TRUE)) return &kept;
    }
    return nullptr;
}

}  // namespace

void UnloadDrivers()
{
    std::vector<PDRIVER_OBJECT> drivers;
    TvIoEnumerateDrivers(
        [](PDRIVER_OBJECT driver, PVOID list) { static_cast<std::vector<PDRIVER_OBJECT>*>(list)->push_back(driver); },
        &drivers);
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
        PDRIVER_OBJECT driver = *it;
        if (driver->DriverStart == nullptr) continue;  // not an image: a test's own
        const UNICODE_STRING& key = driver->DriverExtension->ServiceKeyName;
        const std::u16string service(key.Buffer, key.Length / sizeof(WCHAR));
        const std::string name(service.begin(), service.end());
        if (const KeptLoaded* kept = Kept(service)) {
            std::fprintf(stderr, "%s kept loaded (%s)", name.c_str(), kept->Why);
            TvPoolOutstandingFrom(
                driver->DriverStart, driver->DriverSize,
                [](ULONG tag, ULONG blocks, SIZE_T bytes, PVOID) {
                    const char text[5] = {char(tag), char(tag >> 8), char(tag >> 16), char(tag >> 24), 0};
                    std::fprintf(stderr, "; '%s' %lu blocks, %lu bytes", text, static_cast<unsigned long>(blocks),
                                 static_cast<unsigned long>(bytes));
                },
                nullptr);
            std::fprintf(stderr, "\n");
            continue;
        }
        // The kernel stops the machine when the driver leaves pool or an IRP.
        const std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
        UNICODE_STRING counted = tvtest::Counted(path);
        EXPECT_EQ(ZwUnloadDriver(&counted), STATUS_SUCCESS) << name;
    }
}

void Booted::SetUpTestSuite() { gMachine = BootMachine(SourceDir() + "/machines/default", OutputDir()); }

void Booted::TearDownTestSuite()
{
    if (gMachine != nullptr) gMachine->Shutdown();
    UnloadDrivers();
    delete gMachine;
    gMachine = nullptr;
}

void Booted::SetUp() { ASSERT_NE(gMachine, nullptr) << "the machine did not boot"; }

}  // namespace booted
