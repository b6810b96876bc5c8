// The plug-in call guard around a real plug-in: a 32-bit PE module built by
// the i686 mingw compiler from modules/plugin.c, loaded by the OS services'
// loader and reached only through the guard's wrappers, with the real OS
// services saving the floating-point state. The module's tables come from
// another compiler, so every slot it records checks our interface headers.
#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "../stack_probe.h"
#include "fpuwrappers.h"
#include "iaskernelmodule.h"
#include "layer_fixture.h"
#include "modservices.h"
#include "testpaths.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

// The module's record of the last call (layout of PLUGIN_RECORD in plugin.c).
struct PluginRecord {
    // Face is 1, 2 or 3 as in the enum below. Slot is the index in that face's function table,
    // where 0 to 2 are the QueryInterface, AddRef and Release entries, so a face's first own
    // method is slot 3.
    ULONG face, slot;
    // The pointer the module's function received as its object. It is compared with RawFace, which
    // shows whether a wrapper passed itself by mistake.
    void* self;
    // The argument words after the object pointer, leaving out a GUID passed by value. Four
    // suffice because the longest checked call, Save, takes four. Initialize uses the last two for
    // what its callback to the manager produced.
    ULONG args[4];
    // A GUID argument is kept here and not in args, so GetExtraInfo(6, kExtra, 7, buffer) leaves
    // 6, 7 and the buffer address in args.
    GUID guid;
    // The x87 control word the module found when Start was entered, before it set its own.
    ULONG controlWord;
    // The module's count of live plug-in objects: 1 after CreatePlugin, 0 once the last reference
    // is gone.
    LONG objects;
    // Grows by one per recorded call. Comparing it before and after a call shows that the wrapper
    // forwarded exactly once.
    ULONG calls;
};
// Three words, one pointer of four bytes, four argument words, a 16-byte GUID and the last three:
// 8 + 4 + 16 + 16 + 12 = 56. An 8-byte pointer or a padding change breaks the build here instead
// of shifting the fields read at run time.
static_assert(sizeof(PluginRecord) == 56, "PLUGIN_RECORD crosses the module boundary");

// The values matter twice: Result shifts them into its code, and RawFace turns them into an index
// by subtracting one.
enum : ULONG { kPlugin = 1, kParams = 2, kPort = 3 };
// Builds a code that is different for each face and slot, so Result(kParams, 5) is 0x000A0205. The
// top bit is clear, which makes it a success code, yet it is not S_OK: a wrapper that flattened
// results to S_OK would be noticed.
constexpr HRESULT Result(ULONG face, ULONG slot) { return HRESULT(0x000A0000L | (face << 8) | slot); }
// The top bit is set, so this is a failure. It lets the GetOutport case check that the out pointer
// is cleared when the module fails.
constexpr HRESULT kOutportFailure = HRESULT(0x8004020EL);
// Used for the sink arguments, whose wrapper address is not known when the table is built.
constexpr ULONG kAny = 0xFFFFFFFFUL;  // an argument the table does not check
// This value, the one below and the 0x027F used by the control word test differ from one another,
// so a reading tells whose state is loaded.
constexpr unsigned short kPluginControlWord = 0x0C7F;
constexpr unsigned short kFnsaveControlWord = 0x037F;  // the state FNSAVE leaves
TV_DEFINE_GUID(CLSID_TestPlugin, 0x5EC0DE01, 0x7E57, 0x4A11, 0x9B, 0x1D, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55);
// No byte value occurs twice, so a swapped, shifted or dropped part of the GUID fails the
// comparison.
TV_DEFINE_GUID(kExtra, 0x11223344, 0x5566, 0x7788, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F);

// The calling convention has to match the module's exports: with stdcall the callee removes its
// arguments, and a mismatch would leave the stack pointer wrong after the call.
typedef HRESULT(STDMETHODCALLTYPE* CreatePluginCall)(void** out);
typedef PluginRecord*(STDMETHODCALLTYPE* RecordCall)();

// The volatile asm makes the compiler read the register at each call and not reuse an earlier
// value, which matters because the control word changes behind its back.
unsigned short ControlWord()
{
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
// The new word stays in force for all later x87 code on this thread, so a test that changes it has
// to put the old one back.
void SetControlWord(unsigned short cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

// Compiles only where a pointer fits in a ULONG, since reinterpret_cast refuses to narrow one. The
// tests therefore need a 32-bit build, as does loading the module.
ULONG Word(const void* p) { return reinterpret_cast<ULONG>(p); }

// Host objects handed to the plug-in.
class Engine : public IPluginEngine {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Only counts and never deletes, because the tests keep these objects on the stack. The count
    // can then still be read after the wrapper has let go.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Lock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    // Starts at 1 for the test's own reference. A value of 1 at the end means that whatever the
    // guard and the module took was given back.
    ULONG refs = 1;
};

// A client's sink, built for the i386 ABI: the module tells it at once
// when it is advised, on the module's 4-mod-16 stack.
class Sink : public IPluginNotifySink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG slot, void*) override
    {
        // Summed and not overwritten, so one misaligned call among several good ones still shows
        // at the end.
        misaligned += fxhtest::MisalignedFrame();
        // Keeps the slot numbers in order of arrival, so the list shows which Advise calls
        // notified the sink and in what sequence.
        if (event == FXHEVENT_PARAM_CHANGED) slots.push_back(slot);
        return S_OK;
    }
    ULONG refs = 1, misaligned = 0;
    std::vector<ULONG> slots;
};

// The Calltype part is needed because an override must have the same calling convention as the
// stdcall method it replaces. The argument list is passed in its own parentheses so that its
// commas do not split the macro's arguments.
#define FXH_MOCK(result, name, args) MOCK_METHOD(result, name, args, (override, Calltype(STDMETHODCALLTYPE)))
class Manager : public IPluginManager {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The reference methods are real and not mocked, so the guard may call them freely without an
    // expectation and the test can read the resulting count.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    FXH_MOCK(HRESULT, EnumPluginEngines, (ULONG, _ENGINE_INFO*, IPluginEngine**));
    FXH_MOCK(HRESULT, EnumLoadedPlugins, (ULONG, IPlugin**));
    FXH_MOCK(HRESULT, EnumAvailablePlugins, (ULONG, GUID*, _PLUGIN_INFO*));
    FXH_MOCK(HRESULT, LoadPlugin, (GUID, PLUGIN_ATTRIB, IPluginEngine*, IPlugin**));
    FXH_MOCK(HRESULT, UnloadPlugin, (IPlugin*));
    FXH_MOCK(HRESULT, UnloadAllPlugins, (IPluginEngine*));
    FXH_MOCK(HRESULT, SavePlugin, (IPlugin*, ULONG, BYTE*, ULONG*, ULONG*));
    FXH_MOCK(HRESULT, RestorePlugin,
             (GUID, PLUGIN_ATTRIB, IPluginEngine*, BYTE*, IPlugin**, ULONG, _PLUGIN_INSTANCEMAP*));
    FXH_MOCK(HRESULT, EnumSystemPresets, (GUID, ULONG, _PRESET_INFO*));
    FXH_MOCK(HRESULT, GetSystemPreset, (GUID, ULONG, BYTE*));
    FXH_MOCK(HRESULT, SetPresetOrdinal, (GUID, ULONG, GUID));
    FXH_MOCK(HRESULT, GetPresetOrdinal, (GUID, ULONG, _PRESET_INFO*));
    FXH_MOCK(HRESULT, GetInstanceID, (IPlugin*, ULONG*));
    FXH_MOCK(HRESULT, Advise, (IPluginNotifySink*, void*, void**));
    FXH_MOCK(HRESULT, Unadvise, (void*));
    ULONG refs = 1;
};
#undef FXH_MOCK

class PePluginTest : public ModuleLayerTest {
protected:
    void SetUp() override
    {
        BootForModules();
        ASSERT_EQ(root->QueryInterface(IID_IasKernelModule, reinterpret_cast<void**>(&modules)), S_OK);
        const std::string file = tvtest::BuildPath(FXH_PLUGIN_DLL);
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(bytes.empty()) << file;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the loader opens the copy under its C: path.
        std::ofstream(disk + "/plugin.dll", std::ios::binary).write(bytes.data(), bytes.size());
        std::u16string path = u"C:\\plugin.dll";
        ASSERT_EQ(modules->LoadModule(path.data(), &module), S_OK);
        auto create = reinterpret_cast<CreatePluginCall>(Proc("CreatePlugin"));
        // Fetched before the first object exists, so that the count check after CreatePlugin has
        // something to read.
        record = reinterpret_cast<RecordCall>(Proc("PluginRecord"))();
        ASSERT_NE(record, nullptr);
        // The wrapper layer has to be up before GetWrapperInterface is used below, and it gets the
        // same root the module loader came from.
        ASSERT_EQ(WrapperInitialize(root), S_OK);
        ASSERT_EQ(create(&raw), S_OK);
        ASSERT_EQ(record->objects, 1);
        // As the host does with a plug-in it created: the wrapper adopts
        // the creation reference.
        plugin = static_cast<IPlugin*>(GetWrapperInterface(IID_IPlugin, raw));
        ASSERT_NE(plugin, nullptr);
    }
    void TearDown() override
    {
        // Runs even when an assertion in SetUp stopped it early, hence the null checks. The record
        // came from the module, so it is read before the module is unloaded. A test must release
        // its own plug-in, as nothing here does it.
        if (record != nullptr) {
            EXPECT_EQ(record->objects, 0) << "every plug-in object released";
        }
        // Counted before WrapperExit, so that a wrapper left behind by the test is reported while
        // the table still stands.
        EXPECT_EQ(WrapperTableCount(), 0u);
        WrapperExit();
        if (module != nullptr) {
            EXPECT_EQ(modules->UnloadModule(module), S_OK);
        }
        // Given up before the base class takes down the services that this interface was obtained
        // from.
        if (modules != nullptr) modules->Release();
        ModuleLayerTest::TearDown();
    }
    void* Proc(const char* name)
    {
        void* f = nullptr;
        std::string n = name;
        // A plain EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns a pointer. The name is copied to n to get a writable buffer.
        EXPECT_EQ(modules->GetProcAddress(module, n.data(), &f), S_OK) << name;
        return f;
    }
    // The module's own faces, as C++ sees their tables.
    IPlugin* RawPlugin() const { return static_cast<IPlugin*>(raw); }
    // The object begins with one table pointer per face, four bytes each. Face 1 is therefore raw
    // itself, face 2 is raw plus 4 bytes and face 3 is raw plus 8.
    void* RawFace(ULONG face) const { return static_cast<void**>(raw) + (face - 1); }

    IasKernelModule* modules = nullptr;
    void* module = nullptr;
    PluginRecord* record = nullptr;
    void* raw = nullptr;
    IPlugin* plugin = nullptr;
};

// Every slot of the three faces, called through the wrappers: the module
// records which of its functions ran and with which words, and its result
// comes back unchanged.
TEST_F(PePluginTest, EverySlotLandsWithItsArgumentsAndResult)
{
    // Both extra faces are obtained through the plug-in's wrapper, so they are wrappers too, and
    // each holds a reference that is released at the end of the test.
    IPluginParameterSet* params = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&params)), S_OK);
    IPluginPort* port = nullptr;
    ASSERT_EQ(plugin->GetInport(2, &port), Result(kPlugin, 13));
    ASSERT_NE(params, nullptr);
    ASSERT_NE(port, nullptr);

    // Static storage starts out zeroed, so the marker bytes checked after the loop can only come
    // from the module. Finding the last one at the very end also shows that both sides agree on
    // the structure's size.
    static _PLUGIN_INFO info;
    BYTE buffer[8];
    _PLUGIN_STATUS status = 0;
    GUID clsid = GUID_NULL;
    BYTE* saved = nullptr;
    ULONG size = 0, third = 0, fourth = 0, id = 0;
    void* handle = nullptr;
    IPluginPort* none = port;  // cleared by the failing call
    PARAM_INFO paramInfo;
    PARAM_AUTOMATION automation;
    PARAM_LIMITS limits;
    PARAM_VALUE value{}, half{};
    // 1.5f has the bits 0x3FC00000, which is the word the table expects when the value is passed
    // in a single 32-bit argument.
    half.f = 1.5f;
    tvlocdisp display;
    GUID name;
    Sink sink;
    void* cookie = reinterpret_cast<void*>(0xC00C1E);
    Engine engine;

    // One row per call. The lambda captures by reference and runs later, but args is filled when
    // the table is built, before any call is made.
    struct Case {
        const char* what;
        ULONG face, slot;
        std::function<HRESULT()> call;
        std::vector<ULONG> args;
        HRESULT result;
        bool guid;
    };
    // Order matters for Advise and Unadvise: the plug-in's Advise stores 0x4A4D in handle, and the
    // next row passes it on. Its expected word is a literal because handle is still null while the
    // table is built. Slots absent here, such as Initialize, Load, Start and Restore, are called
    // elsewhere in these tests.
    const Case cases[] = {
        {"IPlugin::GetInfo",
         kPlugin,
         4,
         [&] { return plugin->GetInfo(&info); },
         {Word(&info)},
         Result(kPlugin, 4),
         false},
        {"IPlugin::GetExtraInfo",
         kPlugin,
         5,
         [&] { return plugin->GetExtraInfo(kExtra, 8, buffer); },
         {8, Word(buffer)},
         Result(kPlugin, 5),
         true},
        {"IPlugin::GetStatus",
         kPlugin,
         6,
         [&] { return plugin->GetStatus(&status); },
         {Word(&status)},
         Result(kPlugin, 6),
         false},
        {"IPlugin::IsLoadable",
         kPlugin,
         8,
         [&] { return plugin->IsLoadable(&engine); },
         {Word(&engine)},
         Result(kPlugin, 8),
         false},
        {"IPlugin::Unload", kPlugin, 10, [&] { return plugin->Unload(); }, {}, Result(kPlugin, 10), false},
        {"IPlugin::Stop", kPlugin, 12, [&] { return plugin->Stop(); }, {}, Result(kPlugin, 12), false},
        {"IPlugin::GetOutport",
         kPlugin,
         14,
         [&] { return plugin->GetOutport(9, &none); },
         {9, Word(&none)},
         kOutportFailure,
         false},
        {"IPlugin::GetClassID",
         kPlugin,
         15,
         [&] { return plugin->GetClassID(&clsid); },
         {Word(&clsid)},
         Result(kPlugin, 15),
         false},
        {"IPlugin::Save",
         kPlugin,
         16,
         [&] { return plugin->Save(&saved, &size, &third, &fourth); },
         {Word(&saved), Word(&size), Word(&third), Word(&fourth)},
         Result(kPlugin, 16),
         false},
        {"IPlugin::Advise",
         kPlugin,
         18,
         [&] { return plugin->Advise(&sink, cookie, &handle); },
         // The sink arrives as the guard's wrapper of it.
         {kAny, Word(cookie), Word(&handle)},
         Result(kPlugin, 18),
         false},
        {"IPlugin::Unadvise",
         kPlugin,
         19,
         [&] { return plugin->Unadvise(handle); },
         {0x4A4D},
         Result(kPlugin, 19),
         false},

        {"IPluginParameterSet::GetParameterSetInfo",
         kParams,
         3,
         [&] { return params->GetParameterSetInfo(nullptr); },
         {0},
         Result(kParams, 3),
         false},
        {"IPluginParameterSet::GetParameterSetExtraInfo",
         kParams,
         4,
         [&] { return params->GetParameterSetExtraInfo(kExtra, 3, buffer); },
         {3, Word(buffer)},
         Result(kParams, 4),
         true},
        {"IPluginParameterSet::GetInfo",
         kParams,
         5,
         [&] { return params->GetInfo(5, &paramInfo); },
         {5, Word(&paramInfo)},
         Result(kParams, 5),
         false},
        {"IPluginParameterSet::GetExtraInfo",
         kParams,
         6,
         [&] { return params->GetExtraInfo(6, kExtra, 7, buffer); },
         {6, 7, Word(buffer)},
         Result(kParams, 6),
         true},
        {"IPluginParameterSet::GetAutomation",
         kParams,
         7,
         [&] { return params->GetAutomation(7, &automation); },
         {7, Word(&automation)},
         Result(kParams, 7),
         false},
        {"IPluginParameterSet::SetAutomation",
         kParams,
         8,
         [&] { return params->SetAutomation(8, &automation); },
         {8, Word(&automation)},
         Result(kParams, 8),
         false},
        {"IPluginParameterSet::GetStatus",
         kParams,
         9,
         [&] { return params->GetStatus(9, &status); },
         {9, Word(&status)},
         Result(kParams, 9),
         false},
        {"IPluginParameterSet::GetName",
         kParams,
         10,
         [&] { return params->GetName(10, &name); },
         {10, Word(&name)},
         Result(kParams, 10),
         false},
        {"IPluginParameterSet::GetHelp",
         kParams,
         11,
         [&] { return params->GetHelp(11, &name); },
         {11, Word(&name)},
         Result(kParams, 11),
         false},
        {"IPluginParameterSet::GetLimits",
         kParams,
         12,
         [&] { return params->GetLimits(12, &limits); },
         {12, Word(&limits)},
         Result(kParams, 12),
         false},
        {"IPluginParameterSet::GetDefaultValue",
         kParams,
         13,
         [&] { return params->GetDefaultValue(13, &value); },
         {13, Word(&value)},
         Result(kParams, 13),
         false},
        {"IPluginParameterSet::GetValue",
         kParams,
         14,
         [&] { return params->GetValue(14, &value); },
         {14, Word(&value)},
         Result(kParams, 14),
         false},
        {"IPluginParameterSet::SetValue",
         kParams,
         15,
         [&] { return params->SetValue(15, half); },
         {15, 0x3FC00000},
         Result(kParams, 15),
         false},
        {"IPluginParameterSet::GetDisplay",
         kParams,
         16,
         [&] { return params->GetDisplay(16, &display); },
         {16, Word(&display)},
         Result(kParams, 16),
         false},
        {"IPluginParameterSet::GetDisplayFromValue",
         kParams,
         17,
         [&] { return params->GetDisplayFromValue(17, half, &display); },
         {17, 0x3FC00000, Word(&display)},
         Result(kParams, 17),
         false},
        {"IPluginParameterSet::Advise",
         kParams,
         18,
         [&] { return params->Advise(&sink, cookie, &handle); },
         {kAny, Word(cookie), Word(&handle)},
         Result(kParams, 18),
         false},
        {"IPluginParameterSet::Unadvise",
         kParams,
         19,
         [&] { return params->Unadvise(cookie); },
         {Word(cookie)},
         Result(kParams, 19),
         false},

        {"IPluginPort::GetInfo", kPort, 4, [&] { return port->GetInfo(nullptr); }, {0}, Result(kPort, 4), false},
        {"IPluginPort::GetExtraInfo",
         kPort,
         5,
         [&] { return port->GetExtraInfo(kExtra, 2, buffer); },
         {2, Word(buffer)},
         Result(kPort, 5),
         true},
        {"IPluginPort::GetID", kPort, 6, [&] { return port->GetID(&id); }, {Word(&id)}, Result(kPort, 6), false},
        {"IPluginPort::Receive", kPort, 8, [&] { return port->Receive(nullptr); }, {0}, Result(kPort, 8), false},
        {"IPluginPort::Disconnect", kPort, 9, [&] { return port->Disconnect(nullptr); }, {0}, Result(kPort, 9), false},
        {"IPluginPort::Advise",
         kPort,
         11,
         [&] { return port->Advise(&sink, cookie, &handle); },
         {kAny, Word(cookie), Word(&handle)},
         Result(kPort, 11),
         false},
        {"IPluginPort::Unadvise",
         kPort,
         12,
         [&] { return port->Unadvise(cookie); },
         {Word(cookie)},
         Result(kPort, 12),
         false},
    };
    for (const Case& c : cases) {
        const ULONG calls = record->calls;
        // Cleared each time, or the kExtra left by an earlier row would satisfy a later check even
        // if the GUID had got lost.
        record->guid = GUID_NULL;
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(record->calls, calls + 1) << c.what;
        EXPECT_EQ(record->face, c.face) << c.what;
        EXPECT_EQ(record->slot, c.slot) << c.what;
        EXPECT_EQ(record->self, RawFace(c.face)) << c.what << ": the module's own object, never a wrapper";
        for (size_t i = 0; i < c.args.size(); ++i) {
            if (c.args[i] != kAny) {
                EXPECT_EQ(record->args[i], c.args[i]) << c.what << " argument " << i;
            }
        }
        if (c.guid) {
            EXPECT_EQ(record->guid, kExtra) << c.what;
        }
    }
    // What the module wrote reached the caller's records.
    EXPECT_EQ(info.Data[0], 0xA5);
    // The last byte of the structure, reached only if the module's idea of its length matches the
    // header's.
    EXPECT_EQ(info.Data[sizeof(info) - 1], 0x5A);
    EXPECT_EQ(status, 0x57A7);
    EXPECT_EQ(clsid, CLSID_TestPlugin);
    // Save answers with the address and size of the module's own record, which gives known values
    // for its out parameters without allocating anything.
    EXPECT_EQ(saved, reinterpret_cast<BYTE*>(record));
    EXPECT_EQ(size, sizeof(PluginRecord));
    EXPECT_EQ(third, 0x33333333u);
    EXPECT_EQ(fourth, 0x44444444u);
    // It held the port's address before the call, so null here is the work of the failing
    // GetOutport.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(id, 0x1Du);
    EXPECT_EQ(value.f, 3.5f);  // 0.25 * 14, from the module's x87 code
    EXPECT_EQ(engine.refs, 1u);
    EXPECT_EQ(sink.refs, 1u) << "the sink's wrapper went with the call";
    // The entries are the Advise slots of the plug-in, the parameter set and the port, in table
    // order.
    EXPECT_EQ(sink.slots, (std::vector<ULONG>{18, 18, 11})) << "each Advise told the sink at once";
    EXPECT_EQ(sink.misaligned, 0u) << "the sink ran on a 16-byte frame";
    params->Release();
    port->Release();
    // A zero from a wrapper's last Release does not prove that the module's object is gone. The
    // object count checked in TearDown does.
    EXPECT_EQ(plugin->Release(), 0u);
}

// Interface arguments reach the module wrapped and results come back as
// wrappers, or as the host's own objects where the host handed them out.
TEST_F(PePluginTest, PointersCrossWrappedBothWays)
{
    // Initialize: the module gets a wrapper of the manager and calls it.
    ::testing::NiceMock<Manager> manager;
    // The module calls it on its 4-mod-16 stack; the manager's frame is
    // aligned.
    ULONG misaligned = 2;
    // The expectation must be in place before Initialize, which makes the call. It demands the
    // module's raw pointer and not the wrapper, and WillOnce makes the test fail if the call is
    // missing or repeated. The 0x77 it stores comes back through the record's third word.
    EXPECT_CALL(manager, GetInstanceID(RawPlugin(), _))
        .WillOnce(DoAll(::testing::InvokeWithoutArgs([&] { misaligned = fxhtest::MisalignedFrame(); }),
                        SetArgPointee<1>(0x77), Return(S_OK)));
    // Only a bit pattern to compare, with no object behind it. It works as long as the pointer is
    // forwarded without being used.
    auto* services = reinterpret_cast<IFXHOSSrv*>(0x5E5E0000);
    EXPECT_EQ(plugin->Initialize(services, &manager), Result(kPlugin, 3));
    EXPECT_EQ(record->slot, 3u);
    EXPECT_EQ(record->args[0], Word(services));
    EXPECT_NE(record->args[1], Word(&manager));
    EXPECT_EQ(record->args[2], 0x77u);
    EXPECT_EQ(record->args[3], ULONG(S_OK));
    EXPECT_EQ(misaligned, 0u);
    EXPECT_EQ(manager.refs, 1u);
    // Only the plug-in's own entry is left, so the manager's wrapper did not outlive the call.
    EXPECT_EQ(WrapperTableCount(), 1u);

    // Load gives the module a wrapper that it keeps; GetEngine hands the
    // host its own engine back, referenced.
    Engine engine;
    EXPECT_EQ(plugin->Load(&engine), Result(kPlugin, 9));
    EXPECT_NE(record->args[0], Word(&engine));
    EXPECT_EQ(UnwrapInterface(IID_IPluginEngine, reinterpret_cast<void*>(record->args[0])), &engine);
    // The engine's count goes from 1 to 2 here, to 3 with GetEngine, back to 2 when got is
    // released, and to 1 when Unload makes the module drop its wrapper.
    EXPECT_EQ(engine.refs, 2u);
    IPluginEngine* got = nullptr;
    EXPECT_EQ(plugin->GetEngine(&got), Result(kPlugin, 7));
    EXPECT_EQ(got, &engine);
    EXPECT_EQ(engine.refs, 3u);
    got->Release();
    EXPECT_EQ(plugin->Unload(), Result(kPlugin, 10));
    EXPECT_EQ(engine.refs, 1u);
    EXPECT_EQ(WrapperTableCount(), 1u);

    // Ports come out wrapped and lead back to the same plug-in wrapper.
    IPluginPort* port = nullptr;
    ASSERT_EQ(plugin->GetInport(2, &port), Result(kPlugin, 13));
    EXPECT_EQ(record->args[0], 2u);
    EXPECT_NE(static_cast<void*>(port), RawFace(kPort));
    EXPECT_EQ(UnwrapInterface(IID_IPluginPort, port), RawFace(kPort));
    IPlugin* back = nullptr;
    EXPECT_EQ(port->GetPlugin(&back), Result(kPort, 3));
    // The same pointer, not a second wrapper around the same object, so host code can compare
    // plug-in pointers for identity.
    EXPECT_EQ(back, plugin);
    back->Release();
    // A port given to the module is seen as its wrapper.
    EXPECT_EQ(port->Connect(port), Result(kPort, 7));
    EXPECT_EQ(record->args[0], Word(port));
    IPluginPort* connected = nullptr;
    EXPECT_EQ(port->GetConnectedPort(4, &connected), Result(kPort, 10));
    EXPECT_EQ(record->args[0], 4u);
    EXPECT_EQ(connected, port);
    connected->Release();

    // Restore: every map entry the module wrote holds the plug-in's wrapper.
    _PLUGIN_INSTANCEMAP map[4] = {};
    // The cursor is both input and output: it starts at the first entry and comes back just past
    // the last one written.
    _PLUGIN_INSTANCEMAP* cursor = map;
    ULONG count = 3;
    BYTE data[4] = {};
    EXPECT_EQ(plugin->Restore(data, &count, &cursor), Result(kPlugin, 17));
    EXPECT_EQ(record->args[0], Word(data));
    EXPECT_EQ(cursor, map + 3);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(map[i].Value, 0x100 + i);
        EXPECT_EQ(map[i].Plugin, plugin);
        // Each entry carries its own reference, so three of them have to be released or the
        // plug-in would never reach zero.
        map[i].Plugin->Release();
    }
    // The fourth entry was zeroed and is past the count of 3, so null shows that neither the
    // module nor the guard ran beyond the filled part.
    EXPECT_EQ(map[3].Plugin, nullptr);

    // Unwrapping and the instance identifier give the module's object.
    EXPECT_EQ(UnwrapInterface(IID_IPlugin, plugin), raw);
    IFXHInstance* instance = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IFXHInstance, reinterpret_cast<void**>(&instance)), S_OK);
    void* identity = nullptr;
    EXPECT_EQ(instance->GetInstanceID(&identity), S_OK);
    EXPECT_EQ(identity, raw);
    instance->Release();
    port->Release();
    EXPECT_EQ(plugin->Release(), 0u);
}

// AddRef and Release through a wrapper reach the module and answer its
// counts; the last Release frees the module's object and the wrapper.
TEST_F(PePluginTest, ReferenceCountsReachTheModule)
{
    EXPECT_EQ(plugin->AddRef(), 2u);
    IPluginParameterSet* params = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&params)), S_OK);
    EXPECT_EQ(UnwrapInterface(IID_IPluginParameterSet, params), RawFace(kParams));
    // Each face has its own table entry, although both belong to one module object.
    EXPECT_EQ(WrapperTableCount(), 2u);
    // Starts non-null so that the null after the refused query is known to have been written by
    // the call.
    void* none = raw;
    EXPECT_EQ(plugin->QueryInterface(IID_IasMath, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // The wrapper's last Release answers 0; the module keeps its own count.
    EXPECT_EQ(params->Release(), 0u);
    EXPECT_EQ(WrapperTableCount(), 1u);
    // The module's count was 1 at creation, 2 after AddRef, 3 with the parameter set and 2 again
    // after its release, so this leaves 1 and the object stays alive.
    EXPECT_EQ(plugin->Release(), 1u);
    EXPECT_EQ(record->objects, 1);
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(record->objects, 0);
    EXPECT_EQ(WrapperTableCount(), 0u);
}

// The module's Start leaves its own x87 control word behind: called
// directly it stays, called through the wrapper the caller's comes back.
TEST_F(PePluginTest, CallersControlWordIsRestored)
{
    // Kept so that the rest of the program does not run with the rounding and precision of this
    // test.
    const unsigned short before = ControlWord();
    const unsigned short callers = 0x027F;  // neither FNSAVE's state nor the module's
    SetControlWord(callers);
    EXPECT_EQ(plugin->Start(), Result(kPlugin, 11));
    EXPECT_EQ(ControlWord(), callers);
    // FNSAVE stores the caller's state and then resets the unit, so the module sees the reset
    // value and not 0x027F.
    EXPECT_EQ(record->controlWord, kFnsaveControlWord) << "the module ran on a freshly saved state";

    EXPECT_EQ(RawPlugin()->Start(), Result(kPlugin, 11));
    // Without the guard nothing resets the unit, and the module starts with the caller's own word.
    EXPECT_EQ(record->controlWord, callers);
    EXPECT_EQ(ControlWord(), kPluginControlWord) << "unguarded, the module's change stays";
    // Restored before the last Release, so that the remaining calls run under the state the test
    // began with.
    SetControlWord(before);
    EXPECT_EQ(plugin->Release(), 0u);
}

}  // namespace
