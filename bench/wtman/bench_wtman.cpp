// Time to load TimGM6mb.sf2 through the bank data parser (directory,
// whole-bank load through a recording translator, sample data committed
// into locked pages) beside FluidSynth's sfload of the same file; prints
// the ratio of the two mean times.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dataparser.h"
#include "doubles.h"
#include "hwreg.h"
#include "ossrv.h"
#include "registry.h"
#include "smplmgr.h"
#include "system.h"

namespace {

const char kBank[] = "/usr/share/sounds/sf2/TimGM6mb.sf2";
double g_ours = 0, g_theirs = 0;

#if defined(WTMAN_BENCH_EMULATED)
const char kLabel[] = "i386 under emulation";
#else
const char kLabel[] = "i386";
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

void BM_ParserLoadsTimGM6mb(benchmark::State& state)
{
    std::string disk;
    IasOSSrv* root = Boot(&disk);
    WTSampleManager* samples = nullptr;
    if (root == nullptr || WTSampleManager::Create(root, &samples) != S_OK) {
        state.SkipWithError("OS services did not start");
        return;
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
    for (auto _ : state) {
        auto* dp = new CasWTDataParser(root);
        dp->SetupParameters(&presets, samples, &factory, nullptr);
        ULONG handle = 0;
        if (dp->ParseAndDownloadObject(&props, &space, &handle) != S_OK) state.SkipWithError("load failed");
        dp->Release();
        state.PauseTiming();
        space.DetachAllPresets();
        samples->Commit();
        factory.translator.zones.clear();
        factory.translator.freed.clear();
        state.ResumeTiming();
    }
    state.SetLabel(kLabel);
    samples->Release();
    WTSampleManager::DestroyShared();
    OSSrvExit(root);
    root->Release();
    TvFileSetDiskRoot("");
    std::filesystem::remove_all(disk);
}

void BM_FluidSynthLoadsTimGM6mb(benchmark::State& state)
{
    fluid_settings_t* settings = new_fluid_settings();
    fluid_synth_t* synth = new_fluid_synth(settings);
    for (auto _ : state) {
        const int id = fluid_synth_sfload(synth, kBank, 0);
        if (id == FLUID_FAILED) state.SkipWithError("sfload failed");
        fluid_synth_sfunload(synth, id, 0);
    }
    state.SetLabel(kLabel);
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

class Ratio : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            const double t = r.GetAdjustedRealTime();
            if (r.benchmark_name().find("Parser") != std::string::npos)
                g_ours = t;
            else
                g_theirs = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_ParserLoadsTimGM6mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FluidSynthLoadsTimGM6mb)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!std::filesystem::exists(kBank)) {
        std::printf("%s is not installed: nothing to measure\n", kBank);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    Ratio reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_theirs > 0) std::printf("parser / FluidSynth load time: %.2f (%s)\n", g_ours / g_theirs, kLabel);
    benchmark::Shutdown();
    return 0;
}
