// The plug-in host brought up as its shells do (FXH_InitDriver,
// InitFXHCallbacks) on the real OS services of a fresh machine, with the
// gain/echo plug-in library (built by the i686 mingw compiler) on the
// machine's disk and listed in its registry, and an effects engine double
// registered through IFXHDriver. Requests go to the dispatcher as two
// owners would send them; the doubles record what reached them.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cbkmgr.h"
#include "fxhcore.h"
#include "ifxengine.h"
#include "peloader.h"
#include "services_fixture.h"
#include "stack_probe.h"
#include "testpaths.h"
#include "tvguid.h"

namespace fxhtest {

// {9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01}: the gain/echo plug-in.
TV_DEFINE_GUID(CLSID_GainEcho, 0x9E0A1F51, 0x3C2B, 0x4D7A, 0x8E, 0x61, 0x5A, 0x2F, 0x0C, 0x7D, 0x1B, 0x01);

// What the plug-in reports (tvgainfx.c).
struct GainEchoRecord {
    // Order and widths must stay those of GAINECHO_RECORD, since the test reads the library's
    // memory through this type. With 4-byte words, root lies at offset 8, whether the compiler
    // aligns a double to four or eight, printed runs from 16 to 80 and objects ends the record at
    // 120.
    ULONG calls, badStack;
    double root;
    char16_t printed[32];
    LONG printedLength;
    ULONG heap, timerFired, instanceId;
    HRESULT engineInfo;
    ULONG processed, events, unloadCalls, canUnloadCalls;
    LONG objects;
};

// One call as a double saw it: the method's name and the argument words it chose to note. Out
// pointers are mostly left out, because their addresses tell a test nothing.
struct Rec {
    std::string what;
    std::vector<ULONG> args;
};

// The plug-in calls the effects engine's and its programs' doubles
// directly, on its 4-mod-16 stack: they realign at entry, as the card's
// engine is built to. The engine's own face is reached through the host's
// wrapper and keeps the ABI's assumption, so that its probe can tell.
#define PLUGIN_CALLED __attribute__((force_align_arg_pointer))

// The shared base of the doubles: it logs calls, supplies the result they return and counts
// references. The count reaching zero deletes nothing, as the doubles are plain members of their
// owners, so a test can still inspect them after the last Release.
template <class Face>
class Recording : public Face {
public:
    // Logs the call and returns the preset answer. A method that ends in Note has its side effects
    // even when answer is a failure code: Start, for instance, sets running first.
    HRESULT Note(const char* what, std::vector<ULONG> args = {})
    {
        calls.push_back({what, args});
        return answer;
    }
    // Turns a pointer into the word form that args holds; the step through ULONG_PTR keeps the
    // cast legal whatever the pointer's width.
    static ULONG W(const void* p) { return ULONG(reinterpret_cast<ULONG_PTR>(p)); }
    PLUGIN_CALLED ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    PLUGIN_CALLED ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    std::vector<Rec> calls;
    // Set this to a failure code to make the methods that return Note's result fail.
    // QueryInterface and the reference counts do not look at it.
    HRESULT answer = S_OK;
    // The initial reference is the fixture's own, so a balanced run ends at 1 again, not at 0.
    ULONG refs = 1;
};

// A program double with sixteen registers and a running flag. Its other read methods hand back
// fixed marker values, so a test can tell that an out value made its way back to the requester and
// was not left at zero.
class FakeProgram : public Recording<IFXEngineProgram> {
public:
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IFXEngineProgram || iid == IID_ITvUnknown ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op3(void* r) override
    {
        *static_cast<ULONG*>(r) = 0x3333;
        return Note("Op3");
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op4(void* r) override
    {
        *static_cast<ULONG*>(r) = 0x4444;
        return Note("Op4");
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Start() override
    {
        running = true;
        return Note("Start");
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Stop() override
    {
        running = false;
        return Note("Stop");
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Rampup() override { return Note("Rampup"); }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Rampdown() override { return Note("Rampdown"); }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op9(ULONG v) override { return Note("Op9", {v}); }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op10(USHORT v) override { return Note("Op10", {v}); }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op11(USHORT v) override { return Note("Op11", {v}); }
    // The second word is really the address of the result, so it is written through and left out
    // of the log; only a is noted.
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op12(ULONG a, ULONG b) override
    {
        *reinterpret_cast<ULONG*>(ULONG_PTR(b)) = 0x1212;
        return Note("Op12", {a});
    }
    // Registers past the sixteenth read as 0: first 14 with count 4 gives gprs[14], gprs[15], 0,
    // 0. The caller's array must have room for count words.
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE ReadGPRArray(USHORT first, ULONG count, ULONG* values) override
    {
        for (ULONG i = 0; i < count; ++i) values[i] = first + i < 16 ? gprs[first + i] : 0;
        return Note("ReadGPRArray", {first, count});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op14(ULONG a, ULONG b) override { return Note("Op14", {a, b}); }
    // Writing stops at the sixteenth register, but the log keeps the count as asked: first 14 with
    // count 4 stores two values and notes {14, 4}. The gain/echo plug-in sends its parameters here
    // as float bits from register 0.
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE WriteGPRArray(USHORT first, ULONG count, ULONG* values) override
    {
        for (ULONG i = 0; i < count && first + i < 16; ++i) gprs[first + i] = values[i];
        return Note("WriteGPRArray", {first, count});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op16(ULONG a, ULONG b) override { return Note("Op16", {a, b}); }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE StopInterpolator(USHORT v) override
    {
        return Note("StopInterpolator", {v});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE StopAllInterpolators() override { return Note("StopAllInterpolators"); }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE ReadInstruction(USHORT a, _FXINSTR* i) override
    {
        // Ten distinct bytes, 0xA0 to 0xA9, so that a shifted or shortened copy of the instruction
        // shows.
        for (int k = 0; k < 10; ++k) i->Data[k] = BYTE(0xA0 + k);
        return Note("ReadInstruction", {a});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE ReadInstructionField(USHORT a, _FXINSTRFIELD f, USHORT* v) override
    {
        *v = 0xF1E1;
        return Note("ReadInstructionField", {a, ULONG(f)});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE WriteInstruction(USHORT a, _FXINSTR* i) override
    {
        // Only the first four bytes of the instruction are logged, as one word in the machine's
        // byte order: bytes A0 A1 A2 A3 are noted as 0xA3A2A1A0 on x86.
        ULONG first;
        std::memcpy(&first, i->Data, 4);
        return Note("WriteInstruction", {a, first});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE WriteInstructionField(USHORT a, _FXINSTRFIELD f, USHORT v) override
    {
        return Note("WriteInstructionField", {a, ULONG(f), v});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE ReadTRAMAddress(USHORT t, ULONG* a) override
    {
        *a = 0x7A7A;
        return Note("ReadTRAMAddress", {t});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE WriteTRAMAddress(USHORT t, ULONG a) override
    {
        return Note("WriteTRAMAddress", {t, a});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE ReadTRAMMode(USHORT t, _FXTRAMMODE* m) override
    {
        *m = 5;
        return Note("ReadTRAMMode", {t});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE WriteTRAMMode(USHORT t, _FXTRAMMODE m) override
    {
        return Note("WriteTRAMMode", {t, ULONG(m)});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE IOPgmInitInputPort(USHORT a, USHORT b) override
    {
        return Note("IOPgmInitInputPort", {a, b});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE IOPgmInitOutputPort(USHORT a, USHORT b) override
    {
        return Note("IOPgmInitOutputPort", {a, b});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE GetPhysicalOutputGPR(USHORT o, USHORT* a, USHORT* b) override
    {
        *a = 0x0A0A;
        *b = 0x0B0B;
        return Note("GetPhysicalOutputGPR", {o});
    }
    PLUGIN_CALLED HRESULT STDMETHODCALLTYPE GetPhysicalInputGPR(USHORT i, USHORT* a, USHORT* b) override
    {
        *a = 0x0C0C;
        *b = 0x0D0D;
        return Note("GetPhysicalInputGPR", {i});
    }
    // Zero at the start and kept across loads, since each Load of the engine double returns the
    // same program object.
    ULONG gprs[16] = {};
    bool running = false;
};

// The back-door double. Its own methods are not marked PLUGIN_CALLED, so unlike the program's they
// rely on the caller having aligned the stack.
class FakeBackDoor : public Recording<IPluginIOBackDoor> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IPluginIOBackDoor ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PushDeviceInfo(GUID id, ULONG a, ULONG b, ULONG c, ULONG d) override
    {
        return Note("PushDeviceInfo", {id.Data1, a, b, c, d});
    }
    HRESULT STDMETHODCALLTYPE ForceEvent(ULONG event, void* a, void* b) override
    {
        return Note("ForceEvent", {event, W(a), W(b)});
    }
    // Keeps the sink so that a test can raise events on it. No reference is taken, and there is
    // room for one sink: a second advise replaces the first, under the same handle.
    HRESULT STDMETHODCALLTYPE AdviseSink(GUID id, ULONG value, IBackDoorNotifySink* s, void* cookie,
                                         _BACKDOOR_ADVISE* record) override
    {
        sink = s;
        sinkCookie = cookie;
        record->Handle = reinterpret_cast<void*>(0xBD01);
        return Note("AdviseSink", {id.Data1, value});
    }
    // Forgets the kept sink whatever handle comes in; the handle is logged, so a test can check
    // that 0xBD01 came back.
    HRESULT STDMETHODCALLTYPE UnadviseSink(GUID id, ULONG value, void* handle) override
    {
        sink = nullptr;
        return Note("UnadviseSink", {id.Data1, value, W(handle)});
    }
    IBackDoorNotifySink* sink = nullptr;
    void* sinkCookie = nullptr;
};

// The engine: its plug-in face, its effects-engine face (programs, sinks
// kept), its back door; every call recorded.
class FakeEngine : public Recording<IPluginEngine> {
public:
    // The effects-engine face is an object of its own, with its own log, answer and reference
    // count. References taken through it therefore count in fx.refs and not in the engine's refs.
    class Fx : public Recording<IFXEngine> {
    public:
        explicit Fx(FakeEngine* e) : m_engine(e) {}
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
        {
            // Both faces answer queries from one place, so either can be reached from the other.
            // PLUGIN_CALLED on this method realigns the stack before the engine's probe runs.
            return m_engine->QueryInterface(iid, out);
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op3(void* a) override
        {
            ULONG first;
            std::memcpy(&first, a, 4);
            return Note("Op3", {first});
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Load(BYTE* image, IFXEngineProgram** program) override
        {
            // The image's first word is taken as its size and is all that is logged; for the
            // gain/echo image that is 16.
            ULONG size;
            std::memcpy(&size, image, 4);
            const HRESULT hr = Note("Load", {size});
            // With fx.answer set to a failure the caller gets a null program and no reference,
            // which drives the plug-in's Load into its undo path.
            if (FAILED(hr)) {
                *program = nullptr;
                return hr;
            }
            // The caller owns this reference and must release it itself: Unload below only logs.
            // The plug-in does both, Unload first and then Release.
            program_.AddRef();
            *program = &program_;
            return hr;
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Unload(IFXEngineProgram* p) override { return Note("Unload", {W(p)}); }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op6(USHORT a, USHORT b, ULONG* r) override
        {
            *r = 0x6666;
            return Note("Op6", {a, b});
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE DestroyIOProgram(IFXEngineProgram* p) override
        {
            return Note("DestroyIOProgram", {W(p)});
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op8(ULONG* a, ULONG* b) override
        {
            // Logged before the two values change, so the log holds what came in: 5 and 7 are
            // noted as {5, 7} and go back as 6 and 9.
            const HRESULT hr = Note("Op8", {*a, *b});
            *a += 1;
            *b += 2;
            return hr;
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op9(ULONG* a, ULONG* b) override { return Note("Op9", {*a, *b}); }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE GroundPhysicalOutput(USHORT o) override { return Note("Ground", {o}); }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE UngroundPhysicalOutput(USHORT o) override
        {
            return Note("Unground", {o});
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE PatchPort(IFXEngineProgram* a, USHORT p, IFXEngineProgram* b,
                                                          USHORT q) override
        {
            return Note("PatchPort", {W(a), p, W(b), q});
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op13(ULONG v, USHORT w) override { return Note("Op13", {v, w}); }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op14(ULONG v, USHORT w) override { return Note("Op14", {v, w}); }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE Op15(ULONG v, USHORT* r) override
        {
            *r = 0x1515;
            return Note("Op15", {v});
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE ReleaseConstant(USHORT c) override
        {
            return Note("ReleaseConstant", {c});
        }
        // Holds a reference on the sink until it is unregistered. For the gain/echo plug-in the
        // sink is a face of the plug-in object itself, so a registration left behind would keep
        // that object alive.
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE RegisterCallback(IFXEngineProgram* p, ULONG v, IFXEngineCallbackSink* s,
                                                                 void** handle) override
        {
            if (s != nullptr) s->AddRef();
            // The handle is formed after the push, so the first sink gets 0xCB01, the second
            // 0xCB02.
            sinks.push_back(s);
            *handle = reinterpret_cast<void*>(ULONG_PTR(0xCB00 + sinks.size()));
            return Note("RegisterCallback", {W(p), v, W(s)});
        }
        PLUGIN_CALLED HRESULT STDMETHODCALLTYPE UnregisterCallback(void* handle) override
        {
            // The inverse of the handle's making: 0xCB02 gives index 1. A handle below 0xCB01,
            // null included, wraps to a huge unsigned index and fails the size test.
            const ULONG index = W(handle) - 0xCB01;
            if (index < sinks.size() && sinks[index] != nullptr) {
                sinks[index]->Release();
                // The slot is emptied and not erased, since erasing would shift the later sinks
                // away from their handles. A second unregister of the same handle finds null and
                // releases nothing.
                sinks[index] = nullptr;
            }
            return Note("UnregisterCallback", {W(handle)});
        }
        FakeProgram program_;
        std::vector<IFXEngineCallbackSink*> sinks;  // by handle 0xCB01, ...

    private:
        // The enclosing engine, not owned; it contains this object and so outlives it.
        FakeEngine* m_engine;
    };

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // Counted before the id is looked at, so refused queries are probed as well.
        ++probes;
        misaligned += MisalignedFrame();
        lastIid = iid;
        *out = nullptr;
        if (iid == IID_IPluginEngine || iid == IID_IUnknown || iid == IID_ITvUnknown)
            *out = static_cast<IPluginEngine*>(this);
        else if (iid == IID_IFXEngine)
            *out = static_cast<IFXEngine*>(&fx);
        else if (iid == IID_IPluginIOBackDoor)
            *out = static_cast<IPluginIOBackDoor*>(&door);
        if (*out == nullptr) return E_NOINTERFACE;
        // The reference goes to the face handed out, because AddRef is virtual and each face
        // object counts for itself. The cast from void* needs ITvUnknown to sit at the start of
        // each of these interfaces.
        static_cast<ITvUnknown*>(*out)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO* info) override
    {
        ++probes;
        misaligned += MisalignedFrame();
        // A nonzero fill over the whole structure, so a reply that carries only part of it, or
        // none, can be told apart.
        std::memset(info, 0xE9, sizeof(*info));
        return Note("GetInfo");
    }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID id, ULONG size, BYTE* buffer) override
    {
        // Byte i holds i modulo 256, so the caller can check both the length and the position of
        // what was copied.
        for (ULONG i = 0; i < size; ++i) buffer[i] = BYTE(i);
        return Note("GetExtraInfo", {id.Data1, size});
    }
    HRESULT STDMETHODCALLTYPE Lock() override { return Note("Lock"); }
    HRESULT STDMETHODCALLTYPE Unlock() override { return Note("Unlock"); }
    Fx fx{this};
    FakeBackDoor door;
    GUID lastIid = GUID_NULL;
    // Calls that reached the engine, and those that came on a misaligned
    // frame (the plug-in reaches it through the host's wrapper).
    ULONG probes = 0, misaligned = 0;
};

// A file that cannot be opened gives an empty vector and no error, so the caller has to test for
// that, as SetUp does.
inline std::vector<char> ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A request record under construction, and a reply as it came back.
class Req {
public:
    // Each request begins with these twelve bytes: interface code, method number, object id. The
    // arguments follow at offset 12 in the order they are chained.
    Req(ULONG code, ULONG method, ULONG object) { U32(code).U32(method).U32(object); }
    Req& U32(ULONG v) { return Raw(&v, 4); }
    // Fields are packed with no padding: a word added after a single U16 starts two bytes later,
    // not at the next multiple of four. A layout that needs padding has to add it with Zero.
    Req& U16(USHORT v) { return Raw(&v, 2); }
    Req& Guid(const GUID& g) { return Raw(&g, 16); }
    Req& Zero(size_t n)
    {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    Req& Raw(const void* p, size_t n)
    {
        bytes.insert(bytes.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
        return *this;
    }
    std::vector<BYTE> bytes;
};

// What one request gave back. The dispatcher's own result and the called method's result are
// separate: the latter, where there is one, is read out of bytes.
struct Reply {
    HRESULT dispatched = E_FAIL;  // FXHDispatchFor's result
    ULONG returned = 0;
    std::vector<BYTE> bytes;  // the whole output buffer
    // Copies through memcpy, so any offset will do, aligned or not. A word that does not fit
    // wholly in the buffer reads as 0, which is also S_OK, so the output asked for must be long
    // enough.
    ULONG Word(size_t at) const
    {
        ULONG v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, &bytes[at], 4);
        return v;
    }
    USHORT Half(size_t at) const
    {
        USHORT v = 0;
        if (at + 2 <= bytes.size()) std::memcpy(&v, &bytes[at], 2);
        return v;
    }
};

// Bytes past every output buffer, which nothing may write.
const size_t kGuard = 64;
// Also fills the output itself before a request, so a word the host left unwritten reads as
// 0xCDCDCDCD and is not mistaken for S_OK.
const BYTE kGuardByte = 0xCD;

// Brings the host up for each test and checks on the way down that references and plug-in objects
// are balanced. The helpers build requests for an owner, 1 by default, and return ids, which are
// passed on in later requests of that same owner.
class HostTest : public OsServicesTest {
protected:
    void SetUp() override
    {
        const std::string control = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";
        char clsid[tvguid::kTextLength + 1];
        tvguid::Format(CLSID_GainEcho, clsid);
        // The registry text needs its backslashes doubled, and the C++ literal doubles them again;
        // the value read is C:\fx\tvgainfx.dll, the file written below under the disk's fx
        // directory.
        Boot("[" + control + "\\OrvoFXH\\Public\\CLSID\\" + clsid + "]\n\"Library\"=\"C:\\\\fx\\\\tvgainfx.dll\"\n");
        const std::vector<char> plugin = ReadHost(tvtest::BuildPath(FXH_GAINECHO_DLL));
        // A fatal failure here ends SetUp, but googletest still runs TearDown, which is why driver
        // is tested for null there.
        ASSERT_FALSE(plugin.empty());
        std::filesystem::create_directories(disk + "/fx");
        std::ofstream(disk + "/fx/tvgainfx.dll", std::ios::binary).write(plugin.data(), plugin.size());
        ASSERT_TRUE(FXH_InitDriver(root, nullptr, nullptr));
        InitFXHCallbacks(root);
        ASSERT_EQ(FXH_GetClassObject(CLSID_FXH, IID_IFXHDriver, reinterpret_cast<void**>(&driver)), S_OK);
        ASSERT_EQ(driver->AddPluginEngine(&engine), S_OK);
    }
    // The plug-in's timer (scheduled when it is initialized) fires: until
    // then it holds the plug-in.
    static void FireTimers()
    {
        // The clock moves first, so that the timer is already due when the deferred calls are run.
        contract::AdvanceClock(60);
        contract::RunDeferredCalls();
    }
    void TearDown() override
    {
        // A plug-in whose timer is still pending cannot go, so the timers fire before the engine
        // and the owners are taken away, and once more before the objects are counted.
        FireTimers();
        if (driver != nullptr) {
            driver->DeletePluginEngine(&engine);
            driver->Release();
        }
        FXH_CloseOwner(1);
        FXH_CloseOwner(2);
        FireTimers();
        // The record lies in the library's own data, so it has to be read before the unloading
        // below. It is null when the export is not found, and then there is no count to check.
        if (Record() != nullptr) {
            EXPECT_EQ(Record()->objects, 0) << "every plug-in object went";
        }
        ExitFXHCallbacks();
        FXH_ShutdownDriver();
        // Every reference the host took went back, and the library is
        // unloaded once its objects are gone.
        EXPECT_EQ(engine.refs, 1u);
        EXPECT_EQ(engine.fx.program_.refs, 1u);
        // Unloads until the library is no longer found. The bound of four keeps a module that will
        // not go from hanging the test.
        for (int i = 0; i < 4 && Library() != nullptr; ++i) sys->UnloadModule(Library());
        OsServicesTest::TearDown();
    }
    static tCPEMODULEDATABASE* Library() { return CPELDR_FindModule(u"TVGAINFX.DLL"); }
    static const GainEchoRecord* Record()
    {
        // The calling convention has to match the export's __stdcall. The pointer returned is good
        // only while the library stays loaded.
        typedef GainEchoRecord*(__attribute__((stdcall)) * RecordCall)();
        auto call = reinterpret_cast<RecordCall>(CPELDR_GetAddress(Library(), "GainEchoRecord"));
        return call != nullptr ? call() : nullptr;
    }

    // One request of owner with an output of outLength bytes, guard bytes
    // past it checked.
    Reply Send(const Req& r, ULONG outLength = 64, ULONG owner = 1) { return SendBytes(r.bytes, outLength, owner); }
    // Takes the bytes as they are, so a test can also send a request that is cut short or empty,
    // which Req with its fixed header cannot build.
    Reply SendBytes(const std::vector<BYTE>& in, ULONG outLength, ULONG owner = 1)
    {
        std::vector<BYTE> out(outLength + kGuard, kGuardByte);
        // A copy, because the record takes a writable pointer and the caller's bytes are const.
        std::vector<BYTE> request = in;
        Reply reply;
        FXHREQUEST record = {IOCTL_FXH_USER_REQUEST,
                             request.empty() ? nullptr : request.data(),
                             out.data(),
                             ULONG(request.size()),
                             outLength,
                             &reply.returned};
        reply.dispatched = FXHDispatchFor(owner, &record);
        for (size_t i = outLength; i < out.size(); ++i)
            if (out[i] != kGuardByte) ADD_FAILURE() << "byte " << i << " past the output written";
        EXPECT_LE(reply.returned, outLength);
        // The guard bytes are dropped, so Word and Half cannot read them as part of the reply.
        out.resize(outLength);
        reply.bytes = out;
        return reply;
    }
    // The manager's id for owner.
    ULONG Manager(ULONG owner = 1) { return Send(Req(IFACE_FXHSERV, FXHSERV_MANAGER, 0), 4, owner).Word(0); }
    // The id of an interface of object id.
    ULONG Query(ULONG id, REFIID iid, ULONG owner = 1)
    {
        // The eight reply bytes are the result at 0 and the new id at 4. A failed query returns 0
        // in place of an id.
        Reply r = Send(Req(IFACE_FXHR0PROXYMGR, 0, id).Guid(iid).Zero(4).U32(0), 8, owner);
        return r.Word(0) == S_OK ? r.Word(4) : 0;
    }
    ULONG EngineId(ULONG owner = 1)
    {
        // The reply is the result, 2176 bytes of engine info and the id: 4 + 2176 puts the id at
        // 2180, and the whole is 2184 bytes.
        Reply r = Send(Req(IFACE_PLUGINMANAGER, 0, Manager(owner)).U32(0).Zero(2176).Zero(4), 2184, owner);
        return r.Word(0) == S_OK ? r.Word(2180) : 0;
    }
    // The gain/echo plug-in loaded on the engine: its id.
    ULONG LoadGainEcho(ULONG owner = 1)
    {
        // EngineId sends requests of its own while the arguments are built, so those reach the
        // host before this load does.
        Reply r =
            Send(Req(IFACE_PLUGINMANAGER, 3, Manager(owner)).Guid(CLSID_GainEcho).U32(0).U32(EngineId(owner)).U32(0), 8,
                 owner);
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // After a failure the test goes on with whatever word 4 holds.
        EXPECT_EQ(r.Word(0), S_OK);
        return r.Word(4);
    }
    // Method numbers here follow the interface's slot order, as with 0 for QueryInterface in
    // Query, so 2 is Release.
    ULONG Release(ULONG id, ULONG owner = 1) { return Send(Req(IFACE_FXHR0PROXYMGR, 2, id).U32(0), 4, owner).Word(0); }

    // Owned by the fixture and lent to the driver by address, so it has to stay alive until
    // TearDown has deleted it there.
    FakeEngine engine;
    IFXHDriver* driver = nullptr;
};

}  // namespace fxhtest
