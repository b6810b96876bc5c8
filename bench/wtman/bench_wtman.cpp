// A load and unload of Debian's TimGM6mb.sf2 through the bank data parser
// (directory, whole-bank load through a recording translator, sample data
// committed into locked pages, then the presets detached and the pages
// given back) beside FluidSynth's sfload and sfunload of the same file, in
// alternating passes (bench/support/alternate.h). FluidSynth reads sample
// data on OpenMP worker threads, so the CPU time is the process's: the
// thread's would leave the workers' share out. Those workers must then
// sleep while they wait: libgomp's default wait spins, and the process's
// clock would count the spin as FluidSynth's load. libgomp reads its wait
// policy once, as it loads, so FluidSynth (and libgomp with it) is opened
// here only once OMP_WAIT_POLICY is set.
#include <dlfcn.h>
#include <fluidsynth.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "alternate.h"
#include "dataparser.h"
#include "doubles.h"
#include "hwreg.h"
#include "ossrv.h"
#include "registry.h"
#include "smplmgr.h"
#include "system.h"

namespace {

const char kBank[] = "/usr/share/sounds/sf2/TimGM6mb.sf2";

#if defined(WTMAN_BENCH_EMULATED)
const char kBuild[] = "i386 under emulation: absolute times and ratios are distorted";
#else
const char kBuild[] = "i386";
#endif

IasOSSrv* Boot(std::string* disk)
{
    static const char registry[] =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n";
    TvRegReset();
    std::string error;
    if (TvRegLoadText(registry, sizeof(registry) - 1, &error) != STATUS_SUCCESS) return nullptr;
    char pattern[] = "/tmp/tvbenchXXXXXX";
    if (mkdtemp(pattern) == nullptr) return nullptr;
    *disk = pattern;
    std::filesystem::copy_file(kBank, *disk + "/TimGM6mb.sf2");
    if (TvFileSetDiskRoot(disk->c_str()) != STATUS_SUCCESS) return nullptr;
    IasOSSrv* root = nullptr;
    if (OSSrvCreate(&root) != S_OK) return nullptr;
    OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
    OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
    if (OSSrvInit(root) != S_OK) return nullptr;
    return root;
}

// The FluidSynth calls the benchmark makes, from the library opened at run
// time.
struct Fluid {
    int (*ompMaxThreads)();  // libgomp's, through FluidSynth
    decltype(&new_fluid_settings) newSettings;
    decltype(&delete_fluid_settings) deleteSettings;
    decltype(&new_fluid_synth) newSynth;
    decltype(&delete_fluid_synth) deleteSynth;
    decltype(&fluid_synth_sfload) sfload;
    decltype(&fluid_synth_sfunload) sfunload;
};

template <typename F>
bool Bind(void* library, const char* name, F* to)
{
    *to = reinterpret_cast<F>(dlsym(library, name));
    return *to != nullptr;
}

bool OpenFluid(Fluid* f)
{
    void* library = dlopen(WTMAN_BENCH_FLUIDSYNTH_LIB, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    return Bind(library, "omp_get_max_threads", &f->ompMaxThreads) &&
           Bind(library, "new_fluid_settings", &f->newSettings) &&
           Bind(library, "delete_fluid_settings", &f->deleteSettings) &&
           Bind(library, "new_fluid_synth", &f->newSynth) && Bind(library, "delete_fluid_synth", &f->deleteSynth) &&
           Bind(library, "fluid_synth_sfload", &f->sfload) && Bind(library, "fluid_synth_sfunload", &f->sfunload);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::filesystem::exists(kBank)) {
        std::printf("%s is not installed: nothing to measure\n", kBank);
        return 0;
    }
    // FluidSynth's workers sleep while they wait (a policy set before the
    // run is kept, and named).
    setenv("OMP_WAIT_POLICY", "passive", 0);
    Fluid fluid;
    if (!OpenFluid(&fluid)) {
        std::printf("%s could not be opened: %s\n", WTMAN_BENCH_FLUIDSYNTH_LIB, dlerror());
        return 1;
    }
    std::string disk;
    IasOSSrv* root = Boot(&disk);
    WTSampleManager* samples = nullptr;
    if (root == nullptr || WTSampleManager::Create(root, &samples) != S_OK) {
        std::printf("the OS services did not start\n");
        return 1;
    }
    samples->EndDeferredState();
    TranslatorFactory factory;
    RecordingSpace space;
    ASPRESETOBJECTLIST presets;
    std::u16string path = u"C:\\TimGM6mb.sf2";
    ASMIDIINDEX where{0, 0};
    ASSPOBJECTPROPERTIES props{};
    props.objectType = ASSP_BANK;
    props.sourceKind = ASSP_SOURCE_FILE;
    props.source = path.data();
    props.location = &where;
    bool failed = false;
    auto parserPass = [&] {
        auto* dp = new CasWTDataParser(root);
        dp->SetupParameters(&presets, samples, &factory, nullptr);
        ULONG handle = 0;
        if (dp->ParseAndDownloadObject(&props, &space, &handle) != S_OK) failed = true;
        dp->Release();
        space.DetachAllPresets();
        samples->Commit();
        factory.translator.zones.clear();
        factory.translator.freed.clear();
    };

    fluid_settings_t* settings = fluid.newSettings();
    fluid_synth_t* synth = fluid.newSynth(settings);
    auto fluidPass = [&] {
        const int id = fluid.sfload(synth, kBank, 0);
        if (id == FLUID_FAILED)
            failed = true;
        else
            fluid.sfunload(synth, id, 0);
    };

    std::vector<tvbench::Side> sides = {
        {"bank data parser", "load, commit to locked pages, detach and free", parserPass},
        {"FluidSynth", "fluid_synth_sfload, fluid_synth_sfunload", fluidPass},
    };
    std::printf("FluidSynth's OpenMP team: %d thread(s), OMP_WAIT_POLICY=%s\n", fluid.ompMaxThreads(),
                std::getenv("OMP_WAIT_POLICY"));
    tvbench::Timing timing;
    timing.build = kBuild;
    timing.cpuClock = CLOCK_PROCESS_CPUTIME_ID;
    tvbench::Compare("Loading TimGM6mb.sf2", "one load and unload of the whole bank", 1, "load", sides,
                     tvbench::Rounds(argc, argv, 15), timing);

    fluid.deleteSynth(synth);
    fluid.deleteSettings(settings);
    samples->Release();
    WTSampleManager::DestroyShared();
    OSSrvExit(root);
    root->Release();
    TvFileSetDiskRoot("");
    std::filesystem::remove_all(disk);
    if (failed) {
        std::printf("a load failed: the figures above are not comparable\n");
        return 1;
    }
    return 0;
}
