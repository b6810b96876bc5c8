// The bank manager's core: the singletons and their order, the core and
// service objects, the C entries of the shells, and what the user-facing
// handlers share.
#include <cstring>
#include <new>

#include "tvids.h"
#include "wtmsops.h"
#include "wttrace.h"

// Builds and tears down the bank manager's global objects and carries each request from the C
// entries to the core's Legacy or Proxy handler. A WtmsCaller travels with each request and
// decides how objects are named: with user set they pass as ids checked against an owner,
// otherwise as raw words. WtmsSpaceScope keeps a MIDI space's device referenced and locked while a
// load works on the space. The rest converts paths and turns the bank editor's presets and samples
// into in-memory sources for the ordinary parser. WtmsCore_InitDriver has to run first:
// WtmsCore_DispatchFor fails while one of the globals it tests is null.
WtmsCore* g_pWtmsCore = nullptr;
WtmsSrv* g_pWtmsSrv = nullptr;
WTManDeviceRegister* g_pWTManReg = nullptr;
CWtmsCBNotifyMgr* g_pCWtmsCBNotifyMgr = nullptr;
WTMSUSERCOPY g_pWtmsUserCopy = nullptr;

namespace {

// Samples leave the id table when they go.
void ForgetSample(ASSAMPLEOBJECT* sample)
{
    // The hook stays installed until the end of WtmsCore_ExitDriver, after the id table is
    // deleted, so a sample that goes in between finds a null table here.
    if (g_pWtmsIds != nullptr) g_pWtmsIds->Forget(reinterpret_cast<ULONG_PTR>(sample), WTID_SAMPLE);
}

}  // namespace

// ---- WtmsCore ---------------------------------------------------------------------------------

WtmsCore::WtmsCore(IasOSSrv* os) : WtmsComObject(os, 0)
{
    // A constructor cannot report failure, so WtmsCore_InitDriver tests System() afterwards and
    // gives up when this query failed.
    void* system = nullptr;
    if (m_os->QueryInterface(IID_IasSystem, &system) >= 0) m_system = static_cast<IasSystem*>(system);
}

WtmsCore::~WtmsCore()
{
    if (m_system != nullptr) m_system->Release();
}

void WtmsCore::DeletingDestructor(UINT flags) { Delete(this, flags); }

// Not the system's IID_IUnknown: the core answers IID_ITvUnknown.
HRESULT WtmsCore::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    // The device register is reached through the core. While there is none, the request falls
    // through to Answer, which does not list this id and returns null with E_NOINTERFACE.
    if (iid == IID_IosWTManDeviceRegister && g_pWTManReg != nullptr)
        return g_pWTManReg->QueryInterface(IID_IosWTManDeviceRegister, out);
    // Answer accepts IID_IUnknown for every object, so the core has to refuse it before calling
    // Answer.
    if (iid == IID_IUnknown) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    return Answer(iid, {&IID_ITvUnknown, &IID_IWtmsCore}, out);
}

HRESULT WtmsCore::Dispatch(ULONG code, void* input, void* output, ULONG inLength, ULONG outLength, ULONG* returned)
{
    if (code == WTMS_IOCTL_PROXY) return HLXDispatch(input, output, inLength, outLength, returned);
    return LegacyDispatch(code, input, output, inLength, outLength, returned);
}

HRESULT WtmsCore::LegacyDispatch(ULONG code, void* input, void* output, ULONG inLength, ULONG outLength,
                                 ULONG* returned)
{
    // Calls made through the interface carry user = false, so In and Out pass words unchanged. The
    // C entries go through WtmsCore_DispatchFor instead, which sets user to true.
    return Legacy(code, WtmsCaller{0, false}, input, output, inLength, outLength, returned);
}

HRESULT WtmsCore::HLXDispatch(void* input, void* output, ULONG inLength, ULONG outLength, ULONG* returned)
{
    return Proxy(WtmsCaller{0, false}, input, output, inLength, outLength, returned);
}

HRESULT WtmsCore::RegisterInterfaceAtOSSrv()
{
    return m_os != nullptr ? m_os->RegisterExternalInterface(CLSID_WtmsCore, static_cast<IWtmsCore*>(this)) : S_OK;
}

HRESULT WtmsCore::UnregisterInterfaceAtOSSrv()
{
    return m_os != nullptr ? m_os->UnregisterExternalInterface(CLSID_WtmsCore) : S_OK;
}

// ---- WtmsSrv ----------------------------------------------------------------------------------

HRESULT WtmsSrv::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IWtmsMgr || iid == IID_IWtmsMgrEx) {
        *out = nullptr;
        // Each query makes a new manager object rather than sharing one. A refused allocation and
        // an object that is not Ready() both come back as E_NOINTERFACE, with *out left null.
        auto* api = new (std::nothrow) CWtmsMgr(m_os);
        if (api == nullptr) return E_NOINTERFACE;
        api->AddRef();
        if (!api->Ready()) {
            api->Release();
            return E_NOINTERFACE;
        }
        *out = static_cast<IWtmsMgr*>(api);
        return S_OK;
    }
    return Answer(iid, {&IID_IWtmsSrv}, out);
}

WtmsSrv* GetWtmsSrv()
{
    // The pointer is returned with a reference the caller has to release. It is null before the
    // service object is made and after WtmsCore_ExitDriver.
    if (g_pWtmsSrv != nullptr) g_pWtmsSrv->AddRef();
    return g_pWtmsSrv;
}

// ---- C entries --------------------------------------------------------------------------------

BOOL WtmsCore_InitDriver(IasOSSrv* os)
{
    if (os == nullptr) return FALSE;
    // Each singleton is made only while its pointer is null. A failed step returns FALSE and
    // leaves the earlier ones standing. WtmsCore_ExitDriver takes them down, since its deletes and
    // releases allow for null pointers.
    if (g_pWTManReg == nullptr) {
        g_pWTManReg = new (std::nothrow) WTManDeviceRegister(os);
        if (g_pWTManReg == nullptr) return FALSE;
        g_pWTManReg->AddRef();
    }
    if (g_pWtmsCore == nullptr) {
        g_pWtmsCore = new (std::nothrow) WtmsCore(os);
        if (g_pWtmsCore == nullptr) return FALSE;
        // The core is constructed with a count of 0. This is the global pointer's own reference,
        // given back in WtmsCore_ExitDriver.
        g_pWtmsCore->AddRef();
        if (g_pWtmsCore->System() == nullptr) return FALSE;
        g_pWtmsCore->RegisterInterfaceAtOSSrv();
    }
    WtTrace("WtmsCore_InitDriver creating g_pWTMSClass\n");
    if (g_pWTMSClass == nullptr) {
        g_pWTMSClass = new (std::nothrow) WTMSClass(os);
        if (g_pWTMSClass == nullptr) return FALSE;
        if (!g_pWTMSClass->Ready()) return FALSE;
    }
    if (g_pWtmsSrv == nullptr) {
        g_pWtmsSrv = new (std::nothrow) WtmsSrv(os);
        if (g_pWtmsSrv == nullptr) return FALSE;
        g_pWtmsSrv->AddRef();
    }
    if (g_pCWtmsCBNotifyMgr == nullptr) {
        g_pCWtmsCBNotifyMgr = new (std::nothrow) CWtmsCBNotifyMgr(os);
        if (g_pCWtmsCBNotifyMgr == nullptr || !g_pCWtmsCBNotifyMgr->Init()) return FALSE;
    }
    if (g_pWtmsIds == nullptr) {
        g_pWtmsIds = new (std::nothrow) WtmsIds;
        if (g_pWtmsIds == nullptr || !g_pWtmsIds->Init(os)) return FALSE;
        // Installed only after Init succeeded, because ForgetSample tests for a missing table, not
        // for one that failed to initialise.
        WTSampleManager::OnSampleDeleted = &ForgetSample;
    }
    InitDriverCallbacks(os);
    return TRUE;
}

BOOL WtmsCore_ExitDriver()
{
    // Teardown runs in the reverse order of WtmsCore_InitDriver, so each object goes before those
    // that were made ahead of it. Only the sample hook is cleared out of turn, at the very end.
    ExitDriverCallbacks();
    if (g_pWtmsIds != nullptr) {
        g_pWtmsIds->Clear();
        delete g_pWtmsIds;
        g_pWtmsIds = nullptr;
    }
    delete g_pCWtmsCBNotifyMgr;
    g_pCWtmsCBNotifyMgr = nullptr;
    // This drops the global's reference only. A holder of a reference from GetWtmsSrv keeps the
    // object alive after the pointer is cleared.
    if (g_pWtmsSrv != nullptr) g_pWtmsSrv->Release();
    g_pWtmsSrv = nullptr;
    delete g_pWTMSClass;
    g_pWTMSClass = nullptr;
    if (g_pWtmsCore != nullptr) {
        // Unregistered before the release, so that the OS services do not keep a registration for
        // a core that may be deleted on the next line.
        g_pWtmsCore->UnregisterInterfaceAtOSSrv();
        g_pWtmsCore->Release();
    }
    g_pWtmsCore = nullptr;
    if (g_pWTManReg != nullptr) g_pWTManReg->Release();
    g_pWTManReg = nullptr;
    WTSampleManager::OnSampleDeleted = nullptr;
    return TRUE;
}

HRESULT WtmsCore_GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (clsid != CLSID_WtmsCore) return E_FAIL;
    if (g_pWtmsCore == nullptr) {
        if (out != nullptr) *out = nullptr;
        return E_FAIL;
    }
    // There is no class factory step: the interface is asked of the one existing core, and no new
    // object is made for the class id.
    return g_pWtmsCore->QueryInterface(iid, out);
}

HRESULT WtmsCore_DispatchFor(ULONG owner, WTMSREQUEST* r)
{
    if (r == nullptr || g_pWtmsCore == nullptr || g_pWtmsIds == nullptr || g_pWTMSClass == nullptr) return E_FAIL;
    ULONG ignored = 0;
    // Handlers can write the count without testing the pointer: a caller that passed none gets a
    // local that is thrown away.
    ULONG* returned = r->returned != nullptr ? r->returned : &ignored;
    *returned = 0;
    // A length without its buffer names nothing.
    const ULONG inLength = r->input != nullptr ? r->inLength : 0;
    const ULONG outLength = r->output != nullptr ? r->outLength : 0;
    // From here the request counts as a user's: ids in its buffers are looked up for this owner,
    // and objects handed out are recorded under it.
    const WtmsCaller caller{owner, true};
    if (r->code == WTMS_IOCTL_PROXY)
        return g_pWtmsCore->Proxy(caller, r->input, r->output, inLength, outLength, returned);
    return g_pWtmsCore->Legacy(r->code, caller, r->input, r->output, inLength, outLength, returned);
}

HRESULT WtmsCore_Dispatch(WTMSREQUEST* request) { return WtmsCore_DispatchFor(0, request); }

HRESULT WtmsCore_LegacyDispatch(WTMSREQUEST* request)
{
    // The proxy code is refused here because WtmsCore_DispatchFor would otherwise route it to
    // Proxy.
    if (request == nullptr || request->code == WTMS_IOCTL_PROXY) return E_FAIL;
    return WtmsCore_DispatchFor(0, request);
}

HRESULT WtmsCore_HLXDispatch(WTMSREQUEST* request)
{
    if (request == nullptr) return E_FAIL;
    // The code is changed in a copy, so the caller's request stays as it was. The copy shares the
    // buffers and the returned pointer, so results still reach the caller.
    WTMSREQUEST proxy = *request;
    proxy.code = WTMS_IOCTL_PROXY;
    return WtmsCore_DispatchFor(0, &proxy);
}

void WtmsCore_CloseOwner(ULONG owner)
{
    if (g_pWtmsIds != nullptr) g_pWtmsIds->CloseOwner(owner);
}

HRESULT WtmsCore_SaveSettings()
{
    if (g_pWTMSClass == nullptr) return S_OK;
    // The spaces are gathered under the registry mutex and saved outside it:
    // a save takes the device's own guard and then the mutex.
    struct Save {
        IasWTPresetSampleMgmt* device;
        ULONG handle;
    };
    ULONG count = 0;
    // ForEachSpace stops when its function returns false. The incremented count is not 0, so the
    // walk goes on to the last space.
    g_pWTMSClass->ForEachSpace([&count](_wtmidiinstancelist_tag*) { return ++count != 0; });
    if (count == 0) return S_OK;
    // A save that failed is said to the kernel debugger, with its cause:
    // the banks loaded since the last save are not kept.
    const auto failed = [](HRESULT hr) {
        WtWarn("WTMan: the settings could not be saved: %s\n",
               hr == E_OUTOFMEMORY ? "out of memory" : "settings.wtm or settingsbkup.wtm could not be written");
        return hr;
    };
    Save* saves = new (std::nothrow) Save[count];
    if (saves == nullptr) return failed(E_OUTOFMEMORY);
    ULONG taken = 0;
    // The list may have changed since it was counted, because the mutex was dropped in between.
    // Stopping at count keeps the walk inside the array, and spaces without a device are skipped:
    // of 3 counted with one lacking a device, taken ends at 2. The reference keeps each device
    // alive once the mutex is released.
    g_pWTMSClass->ForEachSpace([saves, count, &taken](_wtmidiinstancelist_tag* n) {
        if (n->device != nullptr && n->device->device != nullptr) {
            n->device->device->AddRef();
            saves[taken++] = {n->device->device, n->handle};
        }
        return taken < count;
    });
    HRESULT result = S_OK;
    for (ULONG i = 0; i < taken; ++i) {
        const HRESULT hr = saves[i].device->SaveMIDISpaceInstance(saves[i].handle);
        // The first failure is the one reported, but the loop goes on, so one space that cannot be
        // saved does not stop the others.
        if (hr < 0 && result >= 0) result = hr;
        saves[i].device->Release();
    }
    delete[] saves;
    return result < 0 ? failed(result) : S_OK;
}

void WtmsCore_SetUserCopy(WTMSUSERCOPY copy) { g_pWtmsUserCopy = copy; }

// ---- Shared parts of the handlers -------------------------------------------------------------

ULONG WtmsCaller::Out(ULONG_PTR word, ULONG kind, WTIDRELEASE release) const
{
    // Without user the word itself is the answer, cut to a ULONG. For a user the answer stays 0
    // when there is no id table or no id was given out.
    if (!user) return ULONG(word);
    ULONG id = 0;
    if (g_pWtmsIds != nullptr) g_pWtmsIds->HandOutWord(word, kind, owner, &id, release);
    return id;
}

bool WtmsCaller::In(ULONG id, ULONG kind, ULONG_PTR* word) const
{
    // A raw word is only tested for 0. A user's id has to match both the kind and the owner in the
    // table.
    if (!user) {
        *word = id;
        return id != 0;
    }
    return g_pWtmsIds != nullptr && g_pWtmsIds->Word(id, kind, owner, word);
}

WtmsSpaceScope::WtmsSpaceScope(ULONG handle)
{
    if (g_pWTMSClass == nullptr) return;
    g_pWTMSClass->Lock();
    _wtmidiinstancelist_tag* node = nullptr;
    g_pWTMSClass->QueryWTMidi(handle, &node);
    WTPresetSampleMgmt* device = node != nullptr ? WtmsDevice(node->device) : nullptr;
    // The device's mutex must come before the registry mutex, so it cannot be taken while the
    // lookup holds the latter. The reference keeps the device alive across the gap between the two
    // locks.
    if (device != nullptr) device->AddRef();
    g_pWTMSClass->Unlock();
    if (device == nullptr) return;
    m_device = device;
    device->Lock();
    // The space may have gone before the device's mutex was had.
    _wtmidiinstancelist_tag* again = nullptr;
    // When the second lookup does not agree, m_node is not set although the device is locked.
    // Callers therefore test the node, while the destructor goes by m_device.
    if (g_pWTMSClass->QueryWTMidi(handle, &again) && again == node && again->device != nullptr &&
        again->device->device == device)
        m_node = again;
}

WtmsSpaceScope::~WtmsSpaceScope()
{
    if (m_device == nullptr) return;
    // Unlocked first, because the release may drop the last reference to the device, and its mutex
    // with it.
    m_device->Unlock();
    m_device->Release();
}

bool WtmsPathIn(const char* text, ULONG max, TVCHAR* out, ULONG outChars)
{
    out[0] = 0;
    ULONG n = 0;
    while (n < max && text[n] != 0) ++n;
    // Reaching max means no terminator was found within the limit. The text also needs room for
    // its end: "abc" gives n = 3 and needs outChars of at least 4. An empty path is refused too.
    if (n == max || n == 0 || n >= outChars) return false;
    IasSystem* system = g_pWtmsCore != nullptr ? g_pWtmsCore->System() : nullptr;
    if (sizeof(TVCHAR) == 1 || system == nullptr || !system->IsFileSystemWideChar()) {
        // The cast through UCHAR stops bytes of 0x80 and above from being sign-extended when
        // TVCHAR is wider than a byte. The loop runs to n inclusive to copy the terminator.
        for (ULONG i = 0; i <= n; ++i) out[i] = TVCHAR(static_cast<UCHAR>(text[i]));
        return true;
    }
    // The converter is given the buffer size in bytes, not in characters.
    ULONG size = outChars * sizeof(TVCHAR);
    return system->ASCIIPathToTVPATH(out, text, &size, FALSE) >= 0;
}

bool WtmsPathOut(const TVCHAR* path, char* out, ULONG capacity)
{
    if (capacity == 0) return false;
    out[0] = 0;
    if (path == nullptr) return false;
    ULONG i = 0;
    for (; path[i] != 0; ++i) {
        // One place is kept for the terminator: with capacity 4, "abc" fits and "abcd" fails at i
        // = 3. A path that is too long or has a character above 0xFF is emptied rather than cut,
        // since a shortened path could name another file.
        if (i + 1 >= capacity || ULONG(path[i]) > 0xFF) {
            out[0] = 0;
            return false;
        }
        out[i] = char(path[i]);
    }
    out[i] = 0;
    return true;
}

// ---- The bank editor's memory objects ----------------------------------------------------------

void WtmsFreeEditorSample(ULONG_PTR word)
{
    auto* sample = reinterpret_cast<ASSAMPLEOBJECT*>(word);
    // The word may name a sample that is already gone, so it is only compared with the manager's
    // known samples before use.
    if (g_pWTSmplMgr == nullptr || !g_pWTSmplMgr->IsKnown(sample)) return;
    // The decrement only queues the change; the commit is what deletes a sample whose count
    // reached 0.
    if (g_pWTSmplMgr->DecrementSampleObject(sample, 1) >= 0) g_pWTSmplMgr->Commit();
}

const char kWtmsEmulationNames[5][32] = {"Standard", "General MIDI", "MT-32", "User Synth GM - On",
                                         "User Synth GM - Off"};

void WtmsSetupLindorChunk(UCHAR* h, ULONG chunkBytes)
{
    // Words are stored byte by byte, lowest first, as RIFF wants, so neither the host's byte order
    // nor alignment matters: 0x01020304 becomes 04 03 02 01.
    auto put = [&](ULONG at, ULONG word) {
        for (ULONG i = 0; i < 4; ++i) h[at + i] = UCHAR(word >> (8 * i));
    };
    auto id = [&](ULONG at, const char* text) { std::memcpy(h + at, text, 4); };
    std::memset(h, 0, WTMS_LINDOR_HEADER);
    id(0, "RIFF");
    // A RIFF size leaves out its own id and size field, hence the 8 taken off. It counts the
    // preset chunk, which is not in this buffer but follows it.
    put(4, WTMS_LINDOR_HEADER - 8 + chunkBytes);
    id(8, "sfbk");
    id(12, "LIST");
    // The sum is 48, the bytes from 20 to 67: 4 for "INFO", 12 for ifil, and 16 each for isng and
    // INAM. The next LIST therefore starts at 68. A change to either text has to be carried into
    // this sum and the fixed offsets.
    put(16, 7 + 7 + 34);  // the two INFO texts (without their ends) and 34
    id(20, "INFO");
    id(24, "ifil");
    put(28, 4);
    h[32] = 2;  // version 2.1
    h[34] = 1;
    id(36, "isng");
    put(40, 8);
    std::memcpy(h + 44, "ISNGSTR", 8);
    id(52, "INAM");
    put(56, 8);
    std::memcpy(h + 60, "INAMSTR", 8);
    id(68, "LIST");
    // 16 bytes are 4 for "sdta", 8 for the smpl id and size, and 4 of data. The data is silent
    // filler: the presets refer to samples that are already in memory.
    put(72, 16);
    id(76, "sdta");
    id(80, "smpl");
    put(84, 4);
    put(88, 0);
}

namespace {

ULONG LE32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

// The editor's sample headers name its samples by the ids it was handed:
// each is put back to the sample it names (0 for none) before the reader
// sees the chunk.
void NameEditorSamples(UCHAR* chunk, ULONG bytes, const WtmsCaller& caller)
{
    if (bytes < 12 || std::memcmp(chunk, "LIST", 4) != 0 || std::memcmp(chunk + 8, "pdta", 4) != 0) return;
    // The end is the declared one, capped to the buffer. With 100 bytes, a declared size of 60
    // ends at 68 and one of 5000 ends at 100. Comparing with bytes - 8 avoids adding 8 to a huge
    // size, which could wrap.
    const ULONG end = LE32(chunk + 4) < bytes - 8 ? LE32(chunk + 4) + 8 : bytes;
    for (ULONG at = 12; at + 8 <= end;) {
        const ULONG size = LE32(chunk + at + 4);
        // The loop condition guarantees at + 8 <= end, so this subtraction cannot go below 0. A
        // chunk that runs past the end stops the walk.
        if (size > end - at - 8) return;
        if (std::memcmp(chunk + at, "shdr", 4) == 0)
            for (ULONG r = at + 8; r + 46 <= at + 8 + size; r += 46) {
                ULONG_PTR sample = 0;
                // A sample header is 46 bytes, and its start field at offset 20 holds the id here.
                // The id has to belong to this caller and its sample still be known to the
                // manager, or the field becomes 0.
                if (!caller.In(LE32(chunk + r + 20), WTID_SAMPLE, &sample) || g_pWTSmplMgr == nullptr ||
                    !g_pWTSmplMgr->IsKnown(reinterpret_cast<ASSAMPLEOBJECT*>(sample)))
                    sample = 0;
                for (int i = 0; i < 4; ++i) chunk[r + 20 + i] = UCHAR(sample >> (8 * i));
            }
        // RIFF chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
}

}  // namespace

// Loads the editor's preset chunk into an existing bank slot by presenting it to the parser as a
// complete file. The chunk is changed in place as its sample ids are replaced, and the scope must
// hold a live space.
HRESULT WtmsLoadLindorPresets(WtmsSpaceScope& scope, ULONG handle, ULONG bankHandle, UCHAR* chunk, ULONG chunkBytes,
                              ULONG* object, const WtmsCaller& caller)
{
    *object = 0;
    NameEditorSamples(chunk, chunkBytes, caller);
    _wtmidiinstancelist_tag* node = scope.Node();
    if (!g_pWTMSClass->IsBankHandle(node, bankHandle)) return E_FAIL;
    UCHAR header[WTMS_LINDOR_HEADER];
    WtmsSetupLindorChunk(header, chunkBytes);
    // The two segments join without copying: the chunk begins at the offset where the header ends,
    // so the reader sees one run of bytes. The header and these descriptors are on the stack and
    // valid only during this call.
    VMemSegment segments[2] = {{reinterpret_cast<ULONG_PTR>(header), 0, WTMS_LINDOR_HEADER},
                               {reinterpret_cast<ULONG_PTR>(chunk), WTMS_LINDOR_HEADER, chunkBytes}};
    char name[] = WTMS_LINDOR_BANK;
    VMemClass source = {segments, 2, name};
    ASMIDIINDEX location = {0, 0};
    ASSPOBJECTPROPERTIES properties{};
    properties.objectType = ASSP_BANK;
    properties.sourceKind = ASSP_SOURCE_MEMORY;
    properties.source = &source;
    properties.location = &location;
    // The mode and the target slot are state of the space, read by the load that follows, so they
    // are set before the parse. The mode is cleared whether the load worked or not, so that it
    // does not affect the next one.
    g_pWTMSClass->SetBankMode(node, 2);
    g_pWTMSClass->SetLoadHandle(node, bankHandle);
    const HRESULT hr = scope.Device()->ParseAndDownloadObject(&properties, handle, object);
    g_pWTMSClass->ClearBankMode(node, 2);
    return hr;
}

HRESULT WtmsLindorSample(ULONG id, ULONG frames, ULONG rate, ULONG bits, UCHAR channel, ASSAMPLEOBJECT** sample,
                         bool* made)
{
    *sample = nullptr;
    *made = false;
    WTSampleManager* manager = g_pWTSmplMgr;
    if (manager == nullptr) return E_OUTOFMEMORY;
    // A nonzero id asks for an existing sample, returned with made left false. When none is found,
    // a new one is made under its own locator, not under this id.
    if (id != 0) {
        ASSPOBJECTPROPERTIES key{};
        key.objectType = ASSP_SAMPLE;
        key.sourceKind = ASSP_SOURCE_MEMORY;
        key.name = const_cast<char*>(WTMS_LINDOR_SAMPLE);
        key.source = const_cast<char*>(WTMS_LINDOR_BANK);
        key.locator = id;
        if (manager->GetSampleObject(&key, sample, 0) >= 0 && *sample != nullptr) return S_OK;
    }
    const ULONG bytes = bits == 8 ? frames : 2 * frames;
    // No device could hold a sample larger than the largest cache: such a
    // request takes no pages.
    if (frames == 0 || bytes < frames || g_pWTMSClass == nullptr || bytes > g_pWTMSClass->MemoryTestCeiling())
        return E_OUTOFMEMORY;
    auto* s = new (std::nothrow) ASSAMPLEOBJECT{};
    if (s == nullptr) return E_OUTOFMEMORY;
    // Memory samples keep their name and source texts unowned.
    s->properties.objectType = ASSP_SAMPLE;
    s->properties.sourceKind = ASSP_SOURCE_MEMORY;
    s->properties.name = const_cast<char*>(WTMS_LINDOR_SAMPLE);
    s->properties.source = const_cast<char*>(WTMS_LINDOR_BANK);
    // The sample's own address serves as its locator. It is unique while the sample exists, and it
    // is the value a later call passes as id to find it again.
    s->properties.locator = reinterpret_cast<ULONG_PTR>(s);
    s->dataSize = bytes;
    s->format = bits == 8 ? ASSAMPLE_FORMAT_8BIT : ASSAMPLE_FORMAT_16BIT;
    s->sampleRate = rate;
    s->channel = channel;
    // Until the manager accepts the sample it belongs to this function, which deletes it. After
    // that the manager owns it, so a failed commit is undone through the manager's count instead.
    if (manager->AddSampleObject(s, 1) < 0) {
        delete s;
        return E_OUTOFMEMORY;
    }
    if (manager->Commit() < 0) {
        // Back to the action list at count 0: the next commit deletes it.
        manager->DecrementSampleObject(s, 1);
        manager->Commit();
        return E_OUTOFMEMORY;
    }
    *sample = s;
    *made = true;
    return S_OK;
}
