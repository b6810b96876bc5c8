// The plug-in librarian on the real OS services (root object, platform
// layer, settings and module facets) over the registry and disk of the
// platform the program is built for (NT kernel or VMM stand-in):
// classes listed from registry text, plug-in libraries built by the i686
// mingw compiler from libmodules/fxlibrary.c, loaded, instantiated and
// unloaded through the PE loader, preset files written byte by byte here,
// and preset ordinals stored in the registry.
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "counted_port.h"
#include "fxhwrap.h"
#include "librarian.h"
#include "modservices.h"
#include "peloader.h"
#include "services_fixture.h"
#include "testpaths.h"

namespace {

const std::string kControl = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";

// Classes the library fxlibrary.dll lists: A1 and A2 it makes, A3 it refuses.
TV_DEFINE_GUID(kA1, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1);
TV_DEFINE_GUID(kA2, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA2);
TV_DEFINE_GUID(kA3, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3);
// Registered for fxlibrary.dll, which does not list it.
TV_DEFINE_GUID(kA4, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4);
// Registered for noenum.dll, which lacks DllEnumCLSIDs.
TV_DEFINE_GUID(kA5, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5);
// Registered for a library that is not on the disk.
TV_DEFINE_GUID(kA6, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA6);
// Its subkey name is lower case and it has no "Library" value.
TV_DEFINE_GUID(kB7, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB7);
// The private class.
TV_DEFINE_GUID(kC1, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC1);
TV_DEFINE_GUID(kUnknown, 0xF1F1F1F1, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE);

// System presets, in the order of their subkey names.
TV_DEFINE_GUID(kP1, 0xE0000001, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
TV_DEFINE_GUID(kP2, 0xE0000002, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);
TV_DEFINE_GUID(kPBad, 0xE0000003, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);
TV_DEFINE_GUID(kP4, 0xE0000004, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04);
// Only in preset files, never in the registry.
TV_DEFINE_GUID(kP9, 0xE0000009, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09);
TV_DEFINE_GUID(kExtra, 0xD0D0D0D0, 0x1234, 0x5678, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44);
// A preset class id with bytes of 0x80 and above in every group.
TV_DEFINE_GUID(kHigh, 0x8ABCDEF0, 0x9ABC, 0xFEDC, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF);

std::string Text(REFGUID g, bool lower = false)
{
    char text[tvguid::kTextLength + 1];
    tvguid::Format(g, text);
    std::string s = text;
    if (lower)
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Registry text: a key below the maker's control key and its string values.
std::string Key(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values = {})
{
    std::string text = "[" + kControl + "\\" + path + "]\n";
    for (const auto& [name, value] : values) {
        std::string quoted;
        for (char c : value) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
        text += "\"" + name + "\"=\"" + quoted + "\"\n";
    }
    return text;
}
std::string Public(const std::string& name) { return "OrvoFXH\\Public\\CLSID\\" + name; }

const std::string kRegistry =
    Key(Public(Text(kA1)), {{"Library", "C:\\fx\\fxlibrary.dll"}}) +
    Key(Public(Text(kA2)), {{"Library", "C:\\fx\\fxlibrary.dll"}, {"Preset0001", Text(kP2)}}) +
    Key(Public(Text(kA3)), {{"Library", "C:\\fx\\fxlibrary.dll"}}) +
    Key(Public(Text(kA4)), {{"Library", "C:\\fx\\fxlibrary.dll"}}) +
    Key(Public(Text(kA5)), {{"Library", "C:\\fx\\noenum.dll"}}) +
    Key(Public(Text(kA6)), {{"Library", "C:\\fx\\missing.dll"}, {"Preset0002", "not a class id"}}) +
    Key(Public(Text(kB7, true))) +
    // Names that are not complete class ids, sorted among the others.
    Key(Public("{F1F1F1F1-0001-4000-8000-0000000000A}")) + Key(Public("{F1F1F1F1-0001-4000-8000-0000000000A1}x")) +
    Key(Public("{F1F1F1F1-0001-4000-8000-0000000000AG}")) + Key(Public("{F1F1F1F1-0001-4000-8000+0000000000A7}")) +
    Key(Public("{F1F1F1F1-0001-4000-8000-0000000000A8")) +
    Key(Public("{F1F1F1F1-0001-4000-8000-0000000000A9} and a name well past forty characters")) +
    Key("OrvoFXH\\Private\\CLSID\\" + Text(kC1), {{"Library", "C:\\fx\\fxlibrary.dll"}}) +
    Key("OrvoFXH\\Private\\CLSID\\{C}") +
    Key("OrvoFXH\\Presets\\CLSID\\" + Text(kP1), {{"Library", "C:\\presets\\good.fxh"}}) +
    Key("OrvoFXH\\Presets\\CLSID\\" + Text(kP2), {{"Library", "C:\\presets\\good.fxh"}}) +
    Key("OrvoFXH\\Presets\\CLSID\\{E0000002-not-a-class}", {{"Library", "C:\\presets\\good.fxh"}}) +
    Key("OrvoFXH\\Presets\\CLSID\\" + Text(kPBad), {{"Library", "C:\\presets\\bad.fxh"}}) +
    Key("OrvoFXH\\Presets\\CLSID\\" + Text(kP4), {{"Library", "C:\\presets\\good.fxh"}});

// ---------------------------------------------------------------------------
// Preset files, little-endian, written byte by byte.

using Bytes = std::vector<BYTE>;

void Put32(Bytes* b, ULONG v)
{
    for (int i = 0; i < 4; ++i) b->push_back(BYTE(v >> (8 * i)));
}
void PutId(Bytes* b, const char* id)
{
    for (int i = 0; i < 4; ++i) b->push_back(BYTE(id[i]));
}
void PutGuid(Bytes* b, REFGUID g)
{
    Put32(b, g.Data1);
    b->push_back(BYTE(g.Data2));
    b->push_back(BYTE(g.Data2 >> 8));
    b->push_back(BYTE(g.Data3));
    b->push_back(BYTE(g.Data3 >> 8));
    b->insert(b->end(), g.Data4, g.Data4 + 8);
}
Bytes Chunk(const char* id, const Bytes& data, ULONG size)
{
    Bytes b;
    PutId(&b, id);
    Put32(&b, size);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
Bytes Chunk(const char* id, const Bytes& data) { return Chunk(id, data, ULONG(data.size())); }
// The data of a "pset" chunk.
Bytes Pset(REFGUID preset, REFGUID plugin, const std::string& name, const Bytes& data)
{
    Bytes b;
    PutGuid(&b, preset);
    PutGuid(&b, plugin);
    PutGuid(&b, kExtra);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    Put32(&b, ULONG(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
Bytes Riff(const std::vector<Bytes>& chunks, const char* form = "FXH ")
{
    Bytes body;
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    PutId(&b, "RIFF");
    Put32(&b, ULONG(body.size() + 4));
    PutId(&b, form);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kWarmData = {1, 2, 3, 4, 5, 6};
const std::string kLongName(200, 'n');

// P1 and P4 behind an odd-sized other chunk and a preset of another class;
// P2 with a name longer than the name field and no data.
Bytes GoodFile()
{
    return Riff({Chunk("LIST", {9, 9, 9, 9, 9}), Chunk("pset", Pset(kP9, kA2, "Other", {7, 7})),
                 Chunk("pset", Pset(kP1, kA1, "Warm Hall", kWarmData)), Chunk("pset", Pset(kP2, kA2, kLongName, {})),
                 Chunk("pset", Pset(kP4, kC1, "Plate", {42}))});
}

std::vector<char> ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

typedef void(__attribute__((stdcall)) * VoidCall)();
typedef LONG(__attribute__((stdcall)) * CountCall)();

}  // namespace

class LibrarianTest : public OsServicesTest {
protected:
    void SetUp() override
    {
        Boot(kRegistry);
        ASSERT_EQ(WrapperInitialize(root), S_OK);
        Install("fx/fxlibrary.dll", ReadHost(tvtest::BuildPath(FXH_MODULE_DIR "/fxlibrary.dll")));
        Install("fx/noenum.dll", ReadHost(tvtest::BuildPath(FXH_MODULE_DIR "/noenum.dll")));
        Install("presets/good.fxh", GoodFile());
        lib = new DPluginLibrarian(root);
    }
    void TearDown() override
    {
        delete lib;
        // Libraries a test leaves loaded on purpose.
        for (const char16_t* name : {u"FXLIBRARY.DLL", u"NOENUM.DLL"})
            for (int i = 0; i < 4 && CPELDR_FindModule(name) != nullptr; ++i)
                sys->UnloadModule(CPELDR_FindModule(name));
        WrapperExit();
        OsServicesTest::TearDown();
    }
    template <class Data>
    void Install(const std::string& path, const Data& bytes)
    {
        std::filesystem::path host = disk + "/" + path;
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    static tCPEMODULEDATABASE* Plugin() { return CPELDR_FindModule(u"FXLIBRARY.DLL"); }
    template <class F>
    static F Export(const char* name)
    {
        return reinterpret_cast<F>(CPELDR_GetAddress(Plugin(), name));
    }
    static GUID ClassOf(IPlugin* plugin)
    {
        GUID clsid = GUID_NULL;
        EXPECT_EQ(plugin->GetClassID(&clsid), S_OK);
        return clsid;
    }

    DPluginLibrarian* lib = nullptr;
};

// ---------------------------------------------------------------------------
// Classes from the registry

TEST_F(LibrarianTest, ListsPublicThenPrivateClassesSkippingBadNames)
{
    // Subkeys come in the order of their upper-cased names; the names that
    // are not complete class ids do not count, lower-case digits do.
    const ULONG blocks = contract::OutstandingBlocks();
    const struct {
        GUID clsid;
        PLUGIN_ATTRIB attribute;
    } expected[] = {
        {kA1, PLUGIN_ATTRIB_PUBLIC}, {kA2, PLUGIN_ATTRIB_PUBLIC},  {kA3, PLUGIN_ATTRIB_PUBLIC},
        {kA4, PLUGIN_ATTRIB_PUBLIC}, {kA5, PLUGIN_ATTRIB_PUBLIC},  {kA6, PLUGIN_ATTRIB_PUBLIC},
        {kB7, PLUGIN_ATTRIB_PUBLIC}, {kC1, PLUGIN_ATTRIB_PRIVATE},
    };
    ULONG index = 0;
    for (const auto& e : expected) {
        GUID clsid = GUID_NULL;
        PLUGIN_ATTRIB attribute = PLUGIN_ATTRIB(7);
        ASSERT_TRUE(lib->EnumPluginCLSIDs(index, &clsid, &attribute)) << index;
        EXPECT_EQ(Text(clsid), Text(e.clsid)) << index;
        EXPECT_EQ(attribute, e.attribute) << index;
        ++index;
    }
    GUID clsid;
    PLUGIN_ATTRIB attribute;
    EXPECT_FALSE(lib->EnumPluginCLSIDs(index, &clsid, &attribute));
    EXPECT_EQ(contract::OutstandingBlocks(), blocks) << "every key closed";
}

TEST_F(LibrarianTest, WithoutTheListsNothingIsFound)
{
    contract::ResetRegistry();
    GUID clsid, plugin, extra;
    PLUGIN_ATTRIB attribute;
    char name[FXH_PRESET_NAME_SIZE];
    ULONG size;
    EXPECT_FALSE(lib->EnumPluginCLSIDs(0, &clsid, &attribute));
    EXPECT_FALSE(lib->EnumPresetCLSIDs(0, &clsid, &plugin, &extra, name, &size));
    BYTE buffer[8];
    EXPECT_FALSE(lib->GetPreset(kP1, sizeof(buffer), buffer));
    IPlugin* instance = reinterpret_cast<IPlugin*>(1);
    EXPECT_FALSE(lib->InstantiatePlugin(kA1, &instance));
    EXPECT_EQ(instance, nullptr);
    EXPECT_FALSE(lib->SetPresetOrdinal(kA1, 1, kP1));
    EXPECT_FALSE(lib->GetPresetOrdinal(kA1, 1, &clsid));
}

// ---------------------------------------------------------------------------
// Plug-in libraries

TEST_F(LibrarianTest, InstantiatesFromTheLibraryAndHandsOutWrappers)
{
    IPlugin* first = nullptr;
    ASSERT_TRUE(lib->InstantiatePlugin(kA1, &first));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(Plugin(), nullptr);
    EXPECT_EQ(Plugin()->dwCounter, 1u);
    EXPECT_EQ(Text(ClassOf(first)), Text(kA1));

    // A wrapper of the call guard around an object in the library's image.
    IFXHInstance* instance = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IFXHInstance, reinterpret_cast<void**>(&instance)), S_OK);
    void* inner = nullptr;
    ASSERT_EQ(instance->GetInstanceID(&inner), S_OK);
    instance->Release();
    EXPECT_NE(inner, static_cast<void*>(first));
    EXPECT_EQ(UnwrapInterface(IID_IPlugin, first), inner);
    const BYTE* base = Plugin()->pBase;
    EXPECT_TRUE(static_cast<BYTE*>(inner) >= base && static_cast<BYTE*>(inner) < base + Plugin()->dwSizeOfImage);

    // The library listed A2 too: no second load.
    IPlugin* second = nullptr;
    ASSERT_TRUE(lib->InstantiatePlugin(kA2, &second));
    EXPECT_EQ(Text(ClassOf(second)), Text(kA2));
    EXPECT_EQ(Plugin()->dwCounter, 1u);
    EXPECT_EQ(Export<CountCall>("LiveObjects")(), 2);

    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(Export<CountCall>("LiveObjects")(), 0);
}

TEST_F(LibrarianTest, ClassesThatCannotBeInstantiated)
{
    const struct {
        const char* what;
        GUID clsid;
        const char16_t* module;  // loaded afterwards, or null
        ULONG counter;
    } cases[] = {
        {"listed by the library, refused by DllGetClassObject", kA3, u"FXLIBRARY.DLL", 1},
        {"not listed by its library: the library stays recorded", kA4, u"FXLIBRARY.DLL", 2},
        {"library without DllEnumCLSIDs: unloaded again", kA5, u"NOENUM.DLL", 0},
        {"library not on the disk", kA6, nullptr, 0},
        {"no Library value", kB7, nullptr, 0},
        {"in no list", kUnknown, nullptr, 0},
    };
    for (const auto& c : cases) {
        IPlugin* plugin = reinterpret_cast<IPlugin*>(1);
        EXPECT_FALSE(lib->InstantiatePlugin(c.clsid, &plugin)) << c.what;
        EXPECT_EQ(plugin, nullptr) << c.what;
        if (c.module != nullptr) {
            const tCPEMODULEDATABASE* m = CPELDR_FindModule(c.module);
            EXPECT_EQ(m != nullptr ? m->dwCounter : 0u, c.counter) << c.what;
        }
    }
    EXPECT_EQ(Export<CountCall>("LiveObjects")(), 0);
    // The class list that fxlibrary.dll gave still serves A1 without a load.
    IPlugin* plugin = nullptr;
    ASSERT_TRUE(lib->InstantiatePlugin(kA1, &plugin));
    EXPECT_EQ(Plugin()->dwCounter, 2u);
    plugin->Release();
}

TEST_F(LibrarianTest, AnObjectThatCannotBeWrappedGoesBackToItsLibrary)
{
    ASSERT_EQ(WrapperTableCount(), 0u);
    std::vector<CountedPort> ports(FXH_WRAPPER_TABLE_SIZE);
    std::vector<IPluginPort*> wrappers;
    for (CountedPort& port : ports)
        wrappers.push_back(static_cast<IPluginPort*>(GetWrapperInterface(IID_IPluginPort, &port)));
    ASSERT_EQ(WrapperTableCount(), FXH_WRAPPER_TABLE_SIZE);

    IPlugin* plugin = reinterpret_cast<IPlugin*>(1);
    EXPECT_FALSE(lib->InstantiatePlugin(kA1, &plugin));
    EXPECT_EQ(plugin, nullptr);
    ASSERT_NE(Plugin(), nullptr);
    EXPECT_EQ(Export<CountCall>("LiveObjects")(), 0);
    // Given back, the library said it may go: the next listing unloads it.
    GUID clsid;
    PLUGIN_ATTRIB attribute;
    EXPECT_TRUE(lib->EnumPluginCLSIDs(0, &clsid, &attribute));
    EXPECT_EQ(Plugin(), nullptr);

    for (IPluginPort* wrapper : wrappers) EXPECT_EQ(wrapper->Release(), 0u);
    EXPECT_EQ(WrapperTableCount(), 0u);
}

TEST_F(LibrarianTest, UnloadsALibraryOnlyAfterItSaysItMayGo)
{
    IPlugin* plugin = nullptr;
    ASSERT_TRUE(lib->InstantiatePlugin(kA1, &plugin));
    GUID clsid;
    PLUGIN_ATTRIB attribute;

    // Not marked: never asked.
    ASSERT_TRUE(lib->EnumPluginCLSIDs(0, &clsid, &attribute));
    EXPECT_EQ(Export<CountCall>("CanUnloadCalls")(), 0);

    // Marked while an object lives: asked once, answers S_FALSE, stays, and
    // loses its mark.
    Export<VoidCall>("NotifyUnloadable")();
    ASSERT_TRUE(lib->EnumPluginCLSIDs(0, &clsid, &attribute));
    EXPECT_EQ(Export<CountCall>("CanUnloadCalls")(), 1);
    ASSERT_TRUE(lib->EnumPluginCLSIDs(0, &clsid, &attribute));
    EXPECT_EQ(Export<CountCall>("CanUnloadCalls")(), 1);
    ASSERT_NE(Plugin(), nullptr);

    // The last release makes the library call back; the next listing
    // unloads it, and with it its classes.
    EXPECT_EQ(plugin->Release(), 0u);
    ASSERT_NE(Plugin(), nullptr);
    EXPECT_TRUE(lib->EnumPluginCLSIDs(0, &clsid, &attribute));
    EXPECT_EQ(Plugin(), nullptr);

    // A new instantiation loads it afresh from the registry's path.
    ASSERT_TRUE(lib->InstantiatePlugin(kA2, &plugin));
    ASSERT_NE(Plugin(), nullptr);
    EXPECT_EQ(Export<CountCall>("CanUnloadCalls")(), 0);
    EXPECT_EQ(plugin->Release(), 0u);
    // An instantiation unloads too.
    EXPECT_FALSE(lib->InstantiatePlugin(kUnknown, &plugin));
    EXPECT_EQ(Plugin(), nullptr);
}

TEST_F(LibrarianTest, ALibraryCallingBackAfterTheLibrarianIsGoneIsIgnored)
{
    IPlugin* plugin = nullptr;
    ASSERT_TRUE(lib->InstantiatePlugin(kA1, &plugin));
    delete lib;
    lib = nullptr;
    ASSERT_NE(Plugin(), nullptr) << "a library that may not go stays loaded";
    EXPECT_EQ(plugin->Release(), 0u);  // calls back with the old librarian as context
    EXPECT_NE(Plugin(), nullptr);
    lib = new DPluginLibrarian(root);
}

// ---------------------------------------------------------------------------
// System presets and preset files

TEST_F(LibrarianTest, ListsPresetsAndReadsTheirData)
{
    GUID preset, plugin, extra;
    char name[FXH_PRESET_NAME_SIZE + 8];
    ULONG size = 0;

    std::memset(name, 'x', sizeof(name));
    ASSERT_TRUE(lib->EnumPresetCLSIDs(0, &preset, &plugin, &extra, name, &size));
    EXPECT_EQ(Text(preset), Text(kP1));
    EXPECT_EQ(Text(plugin), Text(kA1));
    EXPECT_EQ(Text(extra), Text(kExtra));
    EXPECT_STREQ(name, "Warm Hall");
    EXPECT_EQ(size, kWarmData.size());

    // A name longer than the field is cut to it, terminator included.
    std::memset(name, 'x', sizeof(name));
    ASSERT_TRUE(lib->EnumPresetCLSIDs(1, &preset, &plugin, &extra, name, &size));
    EXPECT_EQ(Text(preset), Text(kP2));
    EXPECT_EQ(std::string(name), kLongName.substr(0, FXH_PRESET_NAME_SIZE - 1));
    EXPECT_EQ(name[FXH_PRESET_NAME_SIZE], 'x');
    EXPECT_EQ(size, 0u);

    // The subkey with a bad name does not count; an unreadable preset gives
    // 0 for its index, and no later one takes its place.
    EXPECT_FALSE(lib->EnumPresetCLSIDs(2, &preset, &plugin, &extra, name, &size));
    ASSERT_TRUE(lib->EnumPresetCLSIDs(3, &preset, &plugin, &extra, name, &size));
    EXPECT_EQ(Text(preset), Text(kP4));
    EXPECT_STREQ(name, "Plate");
    EXPECT_FALSE(lib->EnumPresetCLSIDs(4, &preset, &plugin, &extra, name, &size));

    // The data, into a buffer that holds it; never past a smaller one.
    BYTE buffer[16];
    std::memset(buffer, 0xCC, sizeof(buffer));
    ASSERT_TRUE(lib->GetPreset(kP1, ULONG(kWarmData.size()), buffer));
    EXPECT_EQ(Bytes(buffer, buffer + kWarmData.size()), kWarmData);
    EXPECT_EQ(buffer[kWarmData.size()], 0xCC);
    std::memset(buffer, 0xCC, sizeof(buffer));
    EXPECT_FALSE(lib->GetPreset(kP1, ULONG(kWarmData.size() - 1), buffer));
    EXPECT_EQ(buffer[0], 0xCC);
    EXPECT_TRUE(lib->GetPreset(kP2, 0, nullptr));
    ASSERT_TRUE(lib->GetPreset(kP4, 1, buffer));
    EXPECT_EQ(buffer[0], 42);
    EXPECT_FALSE(lib->GetPreset(kP9, sizeof(buffer), buffer)) << "in a file, not in the registry";
}

TEST_F(LibrarianTest, RefusesTruncatedAndInconsistentPresetFiles)
{
    const ULONG blocks = contract::OutstandingBlocks();
    const Bytes wanted = Chunk("pset", Pset(kPBad, kA1, "Bad", {1, 2, 3, 4}));
    const Bytes other = Chunk("pset", Pset(kP9, kA1, "Other", {5}));
    const Bytes good = Riff({other, wanted});
    // A pset whose fields run past its chunk, with bytes after the chunk
    // that a reader not held to the chunk would take.
    Bytes dataTooLong = Pset(kPBad, kA1, "Bad", {1, 2, 3, 4});
    dataTooLong[dataTooLong.size() - 8] = 9;  // data size 9 in a chunk that holds 4
    Bytes nameOpen = Pset(kPBad, kA1, "", {});
    nameOpen.resize(48);
    nameOpen.insert(nameOpen.end(), 20, 'n');  // no terminator in the chunk
    Bytes notRiff = good;
    notRiff[3] = 'X';
    Bytes shortRiff = good;
    shortRiff[4] = 2;
    shortRiff[5] = shortRiff[6] = shortRiff[7] = 0;
    Bytes riffCoversOther = Riff({other}) + wanted;  // the wanted chunk lies past the form's end
    Bytes chunkPastRiff = Riff({Chunk("pset", Pset(kPBad, kA1, "Bad", {1, 2, 3, 4}), 200)}) + Bytes(300, 0);
    const struct {
        const char* what;
        Bytes file;
        bool readable;
    } cases[] = {
        {"well formed", good, true},
        {"no file", {}, false},
        {"not RIFF", notRiff, false},
        {"another form", Riff({wanted}, "WAVE"), false},
        {"truncated in the header", Bytes(good.begin(), good.begin() + 10), false},
        {"truncated in the data", Bytes(good.begin(), good.end() - 1), false},
        {"form size below 4", shortRiff, false},
        {"chunk past the form's end", riffCoversOther, false},
        {"chunk size past the form's size", chunkPastRiff, false},
        {"pset shorter than a class id", Riff({Chunk("pset", Bytes(8, 0)), wanted}), false},
        {"data size past the chunk", Riff({Chunk("pset", dataTooLong)}) + Bytes(16, 0), false},
        {"name without terminator in the chunk", Riff({Chunk("pset", nameOpen)}) + Bytes(64, 0), false},
        {"no pset for the preset", Riff({other}), false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(disk + "/presets/bad.fxh");
        if (!c.file.empty()) Install("presets/bad.fxh", c.file);
        GUID preset, plugin, extra;
        char name[FXH_PRESET_NAME_SIZE];
        ULONG size = 0;
        EXPECT_EQ(bool(lib->EnumPresetCLSIDs(2, &preset, &plugin, &extra, name, &size)), c.readable) << c.what;
        BYTE buffer[8] = {};
        EXPECT_EQ(bool(lib->GetPreset(kPBad, sizeof(buffer), buffer)), c.readable) << c.what;
        if (c.readable) {
            EXPECT_EQ(size, 4u) << c.what;
            EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes({1, 2, 3, 4})) << c.what;
        }
    }
    EXPECT_EQ(contract::OutstandingBlocks(), blocks) << "every file and key closed";
}

// ---------------------------------------------------------------------------
// Preset ordinals

TEST_F(LibrarianTest, StoresAndReadsPresetOrdinals)
{
    // Written as an upper-case string with its terminator, where the
    // settings facet puts strings: the default value of a subkey named so.
    ASSERT_TRUE(lib->SetPresetOrdinal(kA1, 0x12, kHigh));
    ULONG type = 0;
    std::string text;
    const std::string path = kControl + "\\" + Public(Text(kA1)) + "\\Preset0012";
    ASSERT_TRUE(contract::ReadRegistryString(path, "", &type, &text));
    EXPECT_EQ(type, 1u) << "a string";
    EXPECT_EQ(text, "{8ABCDEF0-9ABC-FEDC-8899-AABBCCDDEEFF}" + std::string(1, '\0'));
    GUID preset = kA4;
    ASSERT_TRUE(lib->GetPresetOrdinal(kA1, 0x12, &preset));
    EXPECT_EQ(Text(preset), Text(kHigh));

    const struct {
        const char* what;
        GUID clsid;
        ULONG ordinal;
        BOOL set;     // SetPresetOrdinal's result
        BOOL get;     // GetPresetOrdinal's result afterwards
        GUID expect;  // and what it gives
    } cases[] = {
        {"highest ordinal", kA1, 0x4000, TRUE, TRUE, kP1},
        {"past the highest ordinal", kA1, 0x4001, FALSE, FALSE, kA4},
        {"private class", kC1, 7, TRUE, TRUE, kP1},
        {"lower-case subkey name", kB7, 0, TRUE, TRUE, kP1},
        {"class in no list", kUnknown, 1, FALSE, FALSE, kA4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lib->SetPresetOrdinal(c.clsid, c.ordinal, kP1), c.set) << c.what;
        preset = kA4;
        EXPECT_EQ(lib->GetPresetOrdinal(c.clsid, c.ordinal, &preset), c.get) << c.what;
        EXPECT_EQ(Text(preset), Text(c.expect)) << c.what;
    }
    EXPECT_FALSE(contract::ReadRegistryString(kControl + "\\" + Public(Text(kA1)) + "\\Preset4001", "", &type, &text));

    // An ordinal with nothing stored: 1 and GUID_NULL.
    preset = kA4;
    ASSERT_TRUE(lib->GetPresetOrdinal(kA1, 0x13, &preset));
    EXPECT_EQ(preset, GUID_NULL);
    // A plain value written by an installer reads too; a value that is not a
    // class id does not.
    ASSERT_TRUE(lib->GetPresetOrdinal(kA2, 1, &preset));
    EXPECT_EQ(Text(preset), Text(kP2));
    EXPECT_FALSE(lib->GetPresetOrdinal(kA6, 2, &preset));
}

TEST_F(LibrarianTest, AdviseKeepsOneCallback)
{
    auto first = [](void*) {};
    auto second = [](void*) {};
    int a = 0, b = 0;
    lib->Advise(first, &a);
    lib->Advise(second, &b);
    EXPECT_EQ(lib->ChangeRoutine(), static_cast<FXHLIBRARYCHANGE>(second));
    EXPECT_EQ(lib->ChangeContext(), &b);
    lib->Unadvise();
    EXPECT_EQ(lib->ChangeRoutine(), nullptr);
    EXPECT_EQ(lib->ChangeContext(), nullptr);
}
