// Preset files through the plug-in librarian: the input is the preset file
// that the registry names for one preset class, listed and read.
#include "fuzzharness.h"
#include "fuzzlayer.h"
#include "fxhwrap.h"
#include "librarian.h"

namespace {

// {E0000003-0000-4000-8000-000000000003}, the preset the seeds carry.
TV_DEFINE_GUID(kPreset, 0xE0000003, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);

const char kRegistry[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoFXH\\Presets\\CLSID\\"
    "{E0000003-0000-4000-8000-000000000003}]\n"
    "\"Library\"=\"C:\\\\presets\\\\fuzz.fxh\"\n";

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    const FuzzLayer& layer = FuzzBootLayer(kRegistry);
    static bool wrapped = WrapperInitialize(layer.root) == S_OK;
    if (!wrapped) return;
    FuzzInstall(layer, "presets/fuzz.fxh", data, size);
    DPluginLibrarian lib(layer.root);
    GUID preset, plugin, extra;
    char name[FXH_PRESET_NAME_SIZE];
    ULONG length = 0;
    for (ULONG i = 0; i < 3; ++i) lib.EnumPresetCLSIDs(i, &preset, &plugin, &extra, name, &length);
    BYTE buffer[256];
    for (ULONG room : {ULONG(0), ULONG(1), ULONG(4), ULONG(sizeof(buffer))})
        lib.GetPreset(kPreset, room, room != 0 ? buffer : nullptr);
}
