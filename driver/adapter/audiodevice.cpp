// TvAudioDevice: start, stop, interrupt, power, resources and the lookups
// of the card's audio function. The configuration is in audioconfig.cpp.
#include "audiodevice.h"

#include "featuremgr.h"
#include "ihwreg.h"
#include "iinterruptsync.h"
#include "tvsync.h"

namespace {

// An entry of m_drvDevices. It owns one reference on the object: RegisterDrvDevice takes it when
// the entry is in the list, and Stop gives it back.
struct DrvDeviceRecord {
    ITvUnknown* object;
    GUID iid;
};
// The sum holds for a 32-bit build: a 4-byte pointer followed by a 16-byte GUID with no padding.
TV_I386_ASSERT(sizeof(DrvDeviceRecord) == 20, "driver-device records are 20 bytes");

// An entry of m_standby. Its address doubles as the cookie that RegisterStandbyCallback hands to
// the caller.
struct StandbyRecord {
    TVSTANDBYROUTINE routine;
    void* context;
};

// The built-in hardware-manager class server: the card has no
// hardware-abstraction class id, so the start fails.
HRESULT STDMETHODCALLTYPE HAAudioHwMgrGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*, void** out)
{
    // The output is cleared before the failure is returned, so a caller that looks at it finds
    // null and no stale pointer.
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

// Writes exactly the given number of digits, highest first, and moves the caller's pointer past
// them; the caller adds the terminator. With value 0x1A and 4 digits the shifts 12, 8, 4 and 0
// give "001A". Bits above the requested digits are dropped, so 0x12345 gives "2345".
void AppendHex(WCHAR*& p, ULONG value, int digits)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = WCHAR(kHex[(value >> shift) & 0xF]);
}

// Parses exactly "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}" hex digits.
bool ParseBracedGuid(const WCHAR* text, GUID* guid)
{
    // Hex digits in each group: 32 in all, which fill the 16 bytes at two digits per byte.
    static const int kGroups[] = {8, 4, 4, 4, 12};
    UCHAR bytes[16];
    ULONG b = 0;
    ULONG pos = 0;
    // The text must be zero-terminated. A terminator met too early fails the comparison or digit
    // test at that position, so a short text is rejected before anything behind its end is read.
    if (text[pos++] != u'{') return false;
    for (int g = 0; g < 5; ++g) {
        if (g > 0 && text[pos++] != u'-') return false;
        for (int d = 0; d < kGroups[g]; d += 2) {
            int v = 0;
            for (int k = 0; k < 2; ++k) {
                WCHAR c = text[pos++];
                int n = c >= u'0' && c <= u'9'   ? c - u'0'
                        : c >= u'a' && c <= u'f' ? c - u'a' + 10
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                 : -1;
                if (n < 0) return false;
                // The first digit of a pair is the high half: "7F" gives 7, then 7 * 16 + 15 =
                // 127.
                v = v * 16 + n;
            }
            bytes[b++] = UCHAR(v);
        }
    }
    // The closing brace must be the last character; trailing blanks or other text make the parse
    // fail.
    if (text[pos++] != u'}' || text[pos] != 0) return false;
    // The bytes are in text order, highest first, while x86 stores integers lowest byte first. The
    // first three fields are therefore put together by shifts, and only Data4 is copied byte by
    // byte. The output is not touched until the whole text has been accepted.
    guid->Data1 = ULONG(bytes[0]) << 24 | ULONG(bytes[1]) << 16 | ULONG(bytes[2]) << 8 | bytes[3];
    guid->Data2 = USHORT(bytes[4] << 8 | bytes[5]);
    guid->Data3 = USHORT(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
    return true;
}

// Clearing the pointer makes a second call on the same member harmless, which lets both Stop and
// the destructor use it on the same members.
template <typename T>
void ReleaseAndClear(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

}  // namespace

// The object starts with one reference, which belongs to its creator, and in the stopped state, so
// Stop does nothing until a Start has run.
TvAudioDevice::TvAudioDevice(IasOSSrv* os)
    : m_refs(1),
      m_started(0),
      m_os(os),
      m_fmgrState(FMGR_STATE_INITIAL_DEFAULT),
      m_strings(nullptr),
      m_renderers(nullptr),
      m_windowCount(0),
      m_value(nullptr),
      m_valueCapacity(0),
      m_loadedDrivers(0),
      m_driversWalked(0),
      m_openClients(0),
      m_system(nullptr),
      m_hwMgr(nullptr),
      m_dpc(nullptr),
      m_spinLock(nullptr),
      m_dpcPending(0),
      m_sync(nullptr),
      m_interrupt(nullptr),
      m_registrations(nullptr),
      m_power(0),
      m_settings(nullptr),
      m_featureMgr(nullptr),
      m_hwDepRenderers(nullptr),
      m_deviceKey(),
      m_scale(FEATURESCALE_NONE),
      m_stopped(1),
      m_builtinServer(false)
{
    // All ones means that no I/O base has been assigned. Start refuses to go on while this value
    // is in place, and Stop puts it back.
    m_baseIo = 0xFFFFFFFF;
    // The device counts its own references through m_os, so this reference has to last for the
    // device's whole life.
    m_os->AddRef();
    // Neither interface is required here: a failed query leaves a null pointer, which the later
    // releases skip.
    if (FAILED(m_os->QueryInterface(IID_IhwReg, reinterpret_cast<void**>(&m_hwReg)))) m_hwReg = nullptr;
    if (FAILED(m_os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&m_system)))) m_system = nullptr;
}

TvAudioDevice::~TvAudioDevice()
{
    // Interrupt handles survive Stop and are unregistered only here. A record exists only if
    // InterruptFor had an m_system to register it with, so the pointer is valid whenever the loop
    // body runs; m_system must be released after this loop.
    while (InterruptRegistration* record = m_registrations) {
        m_registrations = record->next;
        m_system->UnregisterInterrupt(record->handle);
        TvDriverDelete(record);
    }
    ReleaseAndClear(m_system);
    ReleaseAndClear(m_hwReg);
    ReleaseAndClear(m_featureMgr);
    ReleaseAndClear(m_strings);
    // The data buffer is a separate allocation and has to go before the structure that points to
    // it.
    if (m_value != nullptr) {
        TvDriverDelete(m_value->data);
        TvDriverDelete(m_value);
        m_value = nullptr;
    }
    // The loop has no Next call: it relies on RemoveCurItem to move the list on to the following
    // entry.
    for (m_windows.Top(); !m_windows.End();) TvDriverDelete(m_windows.RemoveCurItem());
    for (m_standby.Top(); !m_standby.End();) TvDriverDelete(m_standby.RemoveCurItem());
    delete m_renderers;
    // The services object is released last, after the members obtained or used through it.
    m_os->Release();
}

// Destroys the object and frees its memory only if TV_DELETE_MEMORY is set. Without the flag the
// storage stays with the caller.
void STDMETHODCALLTYPE TvAudioDevice::DeletingDestructor(UINT flags)
{
    this->~TvAudioDevice();
    if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::QueryInterface(REFIID iid, void** out)
{
    // Each interface is a separate base with its own address inside the object, so the pointer
    // must be cast to the matching base before it is stored as void*. ITvUnknown, ITvDevice and
    // ITvAudioDevice share one face.
    if (IsEqualGUID(iid, IID_ITvUnknown) || IsEqualGUID(iid, IID_ITvAudioDevice) || IsEqualGUID(iid, IID_ITvDevice)) {
        *out = static_cast<ITvAudioDevice*>(this);
    } else if (IsEqualGUID(iid, IID_IDrvDevice)) {
        *out = static_cast<IDrvDevice*>(this);
    } else if (IsEqualGUID(iid, IID_IDrvProfile)) {
        *out = static_cast<IDrvProfile*>(this);
    } else if (IsEqualGUID(iid, IID_ITvDeviceProperty)) {
        *out = static_cast<ITvDeviceProperty*>(this);
    } else if (IsEqualGUID(iid, IID_IasOSSrv)) {
        // This interface belongs to another object, so the reference is taken on m_os, and the
        // early return skips the device's own AddRef below.
        m_os->AddRef();
        *out = m_os;
        return S_OK;
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE TvAudioDevice::AddRef()
{
    return m_os->InterlockedIncrement(reinterpret_cast<ULONG*>(&m_refs));
}

ULONG STDMETHODCALLTYPE TvAudioDevice::Release()
{
    // The new count is kept in a local variable because the members, m_refs among them, are gone
    // once the destructor has run.
    ULONG left = m_os->InterlockedDecrement(reinterpret_cast<ULONG*>(&m_refs));
    if (left == 0) {
        m_refs = 1;  // nothing in the destructor reaches 0 again
        DeletingDestructor(TV_DELETE_MEMORY);
    }
    return left;
}

// ---- Start and stop ----------------------------------------------------------------------

HRESULT TvAudioDevice::WalkDriverList(const _stHardwareInfo2& info, bool load)
{
    // Builds the key path from the bus and the ids, for example HardwareID\PCI&VEN_1234&DEV_5678,
    // then goes through its values CLSID_00, CLSID_01 and so on, loading or unloading the driver
    // class each one names. Without a settings interface the walk counts as successful and
    // m_loadedDrivers stays 0.
    IasSettings* settings = nullptr;
    if (FAILED(m_os->QueryInterface(IID_IasSettings, reinterpret_cast<void**>(&settings))) || settings == nullptr)
        return S_OK;
    // The longest path takes 19 + 4 + 5 + 4 = 32 characters and a terminator, so it fits.
    WCHAR path[64];
    WCHAR* p = path;
    const char16_t* head = info.busType == 1   ? u"HardwareID\\PCI&VEN_"
                           : info.busType == 2 ? u"HardwareID\\USB&VID_"
                                               : nullptr;
    if (head == nullptr) {
        // Another bus has no driver list: the walk succeeds without loading,
        // and the card's hardware class is created by its id as for any
        // card whose drivers were loaded.
        if (info.busType == 4) DbgPrint("TvAudioDevice::Start() - Unknown HWINFO_BUS_TYPE_1394\n");
        DbgPrint("TvAudioDevice::Start() - Unknown HWINFO_BUS_TYPE\n");
        if (load) m_loadedDrivers = 1;
        settings->Release();
        return S_OK;
    }
    for (; *head; ++head) *p++ = *head;
    AppendHex(p, info.vendorID, 4);
    for (const char16_t* s = info.busType == 1 ? u"&DEV_" : u"&PID_"; *s; ++s) *p++ = *s;
    AppendHex(p, info.deviceID, 4);
    *p = 0;
    HRESULT result = S_OK;
    void* key = nullptr;
    if (SUCCEEDED(settings->OpenKey(IASSET_ROOT_CONTROL, reinterpret_cast<TVCHAR*>(path), &key))) {
        // Two hex digits allow 256 names, CLSID_00 to CLSID_FF. Unloading goes only as far as the
        // load got, so it does not touch classes that the load never reached.
        const ULONG last = load ? 256 : m_driversWalked;
        ULONG n = 0;
        for (; n < last; ++n) {
            WCHAR name[16] = {u'C', u'L', u'S', u'I', u'D', u'_'};
            WCHAR* q = name + 6;
            // The number is hexadecimal: entry 10 is read from CLSID_0A.
            AppendHex(q, n, 2);
            *q = 0;
            WCHAR text[128] = {};
            IASSET_TYPE type = IASSET_SZ;
            ULONG size = sizeof(text) - sizeof(WCHAR);  // keeps a terminator
            GUID clsid;
            const HRESULT read = settings->QueryValue(key, reinterpret_cast<TVCHAR*>(name), &type, text, &size);
            if (read == E_OUTOFMEMORY && load) {
                // Not the list's end: a value that could not be read.
                result = E_OUTOFMEMORY;
                break;
            }
            // The first value that is missing or is not a braced GUID ends the list, so entries
            // have to be numbered without gaps.
            if (FAILED(read) || !ParseBracedGuid(text, &clsid)) break;
            if (!load) {
                m_system->UnloadDriver(clsid);
            } else if (m_system->LoadDriver(clsid, m_scale) == E_OUTOFMEMORY) {
                result = E_OUTOFMEMORY;
                break;
            }
        }
        settings->CloseKey(key);
        // The flag means that the card's key was found, even if it listed no class. Start then
        // creates the manager by the card's own class id, and Stop knows that there is a walk to
        // undo. A key that cannot be opened leaves the flag at 0.
        if (load) {
            m_loadedDrivers = 1;
            m_driversWalked = n;
        }
    }
    settings->Release();
    return result;
}

// Asks the hardware manager for its memory requirements one index after another until it reports
// no more. A requirement that cannot be met makes the result E_FAIL, but the remaining ones are
// still served, because Start accepts a partial result at FEATURESCALE_BASIC.
HRESULT TvAudioDevice::ProvideHostMemory()
{
    HRESULT result = S_OK;
    ITvDevice* self = static_cast<ITvAudioDevice*>(this);
    for (ULONG index = 0;; ++index) {
        HAMEMREQUIREMENT req;
        RtlZeroMemory(&req, sizeof req);
        if (FAILED(m_hwMgr->GetMemoryRequirement(&req, index))) break;
        const bool xtram = IsEqualGUID(req.Kind, GUID_XTRAM);
        void* pages = nullptr;
        ULONG size = req.Size;
        bool retriedOnce = false;
        // The two kinds shrink differently. XTRAM is halved down to its minimum: 64 KB with a 16
        // KB minimum tries 64, 32 and 16, then gives up at 8. Other memory is tried at full size
        // and once more at the minimum, if that is nonzero and different.
        for (;;) {
            if (req.Contiguous != 0) {
                pages = m_os->AllocContiguousPages(size, self);
            } else {
                pages = m_os->AllocPages(size, 2);
                // Pages from AllocPages count only once they are locked. If the lock fails they
                // are freed, and the attempt is treated like a failed allocation, so a smaller
                // size can still be tried.
                if (pages != nullptr && FAILED(m_os->LockPages(pages))) {
                    m_os->FreePages(pages);
                    pages = nullptr;
                }
            }
            if (pages != nullptr) break;
            if (xtram) {
                size /= 2;
                // The test for 0 ends the halving when the requirement has no minimum.
                if (size == 0 || size < req.MinimumSize) break;
            } else {
                if (retriedOnce || size == req.MinimumSize || req.MinimumSize == 0) break;
                size = req.MinimumSize;
                retriedOnce = true;
            }
        }
        if (pages == nullptr) {
            result = E_FAIL;
            continue;
        }
        // The manager must learn the size really obtained, which may be smaller than the one it
        // asked for.
        req.Size = size;
        // The hardware abstraction owns the run once it took it; a refused
        // run would otherwise be lost.
        if (FAILED(m_hwMgr->SetMemory(&req, pages))) {
            // Only the AllocPages path locked its pages, so only that path unlocks them before the
            // free.
            if (req.Contiguous == 0) m_os->UnlockPages(pages);
            m_os->FreePages(pages);
            result = E_FAIL;
        }
    }
    return result;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::Start(FEATURESCALE scale)
{
    // On a running device this is a successful no-op, and the new scale is not taken over.
    if (m_stopped == 0) return S_OK;
    // The scale must be stored before the driver walk, which passes m_scale to LoadDriver.
    m_scale = scale;
    _stHardwareInfo2 info;
    RtlZeroMemory(&info, sizeof info);
    info.cbSize = sizeof info;
    // A driver the card needs that could not be loaded for want of memory
    // fails the start.
    HRESULT hr = S_OK;
    // If the hardware information cannot be had, hr stays S_OK and no driver is loaded; the
    // manager is then requested from the built-in class server.
    if (m_system != nullptr && SUCCEEDED(m_system->GetHardwareInfo2(m_deviceHandle, &info)))
        hr = WalkDriverList(info, true);

    if (FAILED(m_os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&m_strings)))) m_strings = nullptr;
    m_openClients = 0;
    m_fmgrState = FMGR_STATE_INITIAL_DEFAULT;
    // The device registers its own profile interface and so holds a reference on itself until Stop
    // removes the record.
    RegisterDrvDevice(IID_IDrvProfile, static_cast<IDrvProfile*>(this));

    bool prepared = false;
    ITvDevice* self = static_cast<ITvAudioDevice*>(this);
    if (FAILED(hr)) {
        // Nothing more is built: the stop below takes the loads back.
    } else if ((m_renderers = RendererList::Create()) == nullptr) {
        hr = E_OUTOFMEMORY;
    } else if (m_sync == nullptr || m_baseIo == 0xFFFFFFFF) {
        hr = E_FAIL;
    } else if (FAILED(m_os->CreateSpinLock(&m_spinLock, self))) {
        m_spinLock = nullptr;  // a handle that was not made is never given back
        hr = E_OUTOFMEMORY;
    } else if (FAILED(m_os->CreateDpc(&m_dpc))) {
        m_dpc = nullptr;
        hr = E_OUTOFMEMORY;
    } else {
        HRESULT made;
        if (m_loadedDrivers) {
            made = m_os->CreateHardwareInstance(info.HWClassID, self, IID_IhaAudioHwMgr,
                                                reinterpret_cast<void**>(&m_hwMgr));
        } else {
            // The server has to be registered before the instance is requested. The flag makes
            // Stop remove it again, also when the creation fails.
            m_os->RegisterServer(CLSID_CQ7xAudioHwMgr, HAAudioHwMgrGetClassObject);
            m_builtinServer = true;
            made = m_os->CreateHardwareInstance(CLSID_CQ7xAudioHwMgr, self, IID_IhaAudioHwMgr,
                                                reinterpret_cast<void**>(&m_hwMgr));
        }
        // A success code without an object is treated as a failure, because the steps below use
        // m_hwMgr without a test.
        if (FAILED(made) || m_hwMgr == nullptr) {
            m_hwMgr = nullptr;
            hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr)) {
        TvSync::Register(m_hwMgr);
        // Missing host memory is tolerated only at the basic scale; at any other scale it fails
        // the start.
        if (FAILED(ProvideHostMemory()) && m_scale != FEATURESCALE_BASIC) hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        // The interrupt is started after the DPC, the spin lock and the manager exist, because Isr
        // and Dpc use them. Until m_started is set, Isr serves and acknowledges an interrupt but
        // queues no DPC.
        m_interrupt = InterruptFor(m_sync);
        // A card without its interrupt would never finish a buffer.
        hr = m_interrupt == nullptr ? E_FAIL : m_system->StartInterrupt(m_interrupt);
    }
    if (SUCCEEDED(hr)) {
        m_hwMgr->GetHwDependentRenderers(&m_hwDepRenderers);
        if (m_strings != nullptr) {
            m_strings->SetCurrentDevice(m_deviceHandle);
            m_strings->PrepareString();
            // Remembered so that UnprepareString follows each PrepareString, whether Configure
            // succeeds or not.
            prepared = true;
        }
        if (FAILED(NewSettingRetMgr(&m_settings, m_os, m_deviceHandle, 0))) m_settings = nullptr;
        hr = Configure(scale);
    }
    if (prepared) m_strings->UnprepareString();
    if (FAILED(hr)) {
        // Undo everything built so far, whatever the stopped flag says.
        m_stopped = 0;
        Stop();
        return hr;
    }
    // Reached only when everything is built. m_started comes last, and from then on Isr hands its
    // work to the DPC.
    m_power = HAPOWER_D0;
    m_hwMgr->Enable(1);
    m_stopped = 0;
    m_started = 1;
    return S_OK;
}

// Takes down what Start built and also serves as its cleanup, so each member is tested before use:
// a failed start may have left any of them unset. Resources, memory windows and the scale are
// reset too and must be supplied again before the next Start.
HRESULT STDMETHODCALLTYPE TvAudioDevice::Stop()
{
    if (m_stopped != 0) return S_OK;
    // Cleared first, so that an interrupt arriving during the teardown no longer queues a DPC.
    m_started = 0;
    if (m_hwMgr != nullptr) m_hwMgr->Enable(0);
    if (m_settings != nullptr) m_settings->Release();
    m_settings = nullptr;

    for (m_drvDevices.Top(); !m_drvDevices.End();) {
        auto* record = static_cast<DrvDeviceRecord*>(m_drvDevices.RemoveCurItem());
        // The profile face is this object's own reference: the record goes
        // first so that the count cannot reach 0 while it is taken back.
        ITvUnknown* object = record->object;
        TvDriverDelete(record);
        object->Release();
    }

    if (m_renderers != nullptr) {
        _rndInfo renderer;
        // The components are shut down while the hardware manager still exists, and before the
        // list that leads to them is deleted.
        for (ULONG r = 0; SUCCEEDED(m_renderers->Enum(r, &renderer)); ++r) ShutdownComponents(renderer.componentList);
        delete m_renderers;
        m_renderers = nullptr;
    }

    _stHardwareInfo2 info;
    RtlZeroMemory(&info, sizeof info);
    info.cbSize = sizeof info;
    // Start kept this information only in a local variable. The ids are needed again at the end to
    // find the same driver key for the unload.
    const bool haveInfo = m_system != nullptr && SUCCEEDED(m_system->GetHardwareInfo2(m_deviceHandle, &info));

    if (m_builtinServer) m_os->UnregisterServer(CLSID_CQ7xAudioHwMgr);
    m_builtinServer = false;
    if (m_interrupt != nullptr) {
        // Disconnected; the handle stays registered (see InterruptFor).
        m_system->StopInterrupt(m_interrupt);
        m_interrupt = nullptr;
    }
    // No interrupt queues the deferred call any more, and one the last
    // interrupt queued has run to its end once it is destroyed: only then
    // do the manager and the spin lock it uses go.
    if (m_dpc != nullptr) m_os->DestroyDpc(m_dpc);
    m_dpc = nullptr;
    if (m_hwMgr != nullptr) {
        // Reverses the order of Start: the manager leaves TvSync before this reference to it is
        // given up.
        TvSync::Unregister(m_hwMgr);
        m_hwMgr->Release();
        m_hwMgr = nullptr;
    }
    m_hwDepRenderers = nullptr;
    // The synchronizer pointer is borrowed, so it is dropped without a Release.
    m_sync = nullptr;
    m_baseIo = 0xFFFFFFFF;
    if (m_spinLock != nullptr) m_os->DestroySpinLock(m_spinLock);
    m_spinLock = nullptr;
    ReleaseAndClear(m_strings);
    if (m_value != nullptr) {
        TvDriverDelete(m_value->data);
        TvDriverDelete(m_value);
        m_value = nullptr;
        m_valueCapacity = 0;
    }
    ReleaseAndClear(m_featureMgr);

    m_stopped = 1;
    // The drivers are unloaded only after the device has released the manager and components,
    // whose code may live in them.
    if (haveInfo && m_loadedDrivers) WalkDriverList(info, false);
    m_loadedDrivers = 0;
    m_driversWalked = 0;
    for (m_windows.Top(); !m_windows.End();) TvDriverDelete(m_windows.RemoveCurItem());
    m_windowCount = 0;
    m_scale = FEATURESCALE_NONE;
    return S_OK;
}

// Shuts down and then releases every component of one renderer. The explicit Shutdown comes first
// because the release alone need not destroy a component that somebody else still references.
void TvAudioDevice::ShutdownComponents(ComponentList* list)
{
    if (list == nullptr) return;
    _cmpInfo component;
    for (ULONG c = 0; SUCCEEDED(list->Enum(c, &component)); ++c) {
        ITvExplicit* shutdown = nullptr;
        if (SUCCEEDED(component.object->QueryInterface(IID_ITvExplicit, reinterpret_cast<void**>(&shutdown))) &&
            shutdown != nullptr) {
            shutdown->Shutdown();
            shutdown->Release();
        }
        component.object->Release();
    }
}

// ---- Interrupt -------------------------------------------------------------------------------

// The device's interrupt handle on the synchronizer, registered at the
// first Start on it. A synchronizer never forgets a service routine, so
// registering again at each Start would leave it one more routine per
// restart, the older ones naming handles already freed.
void* TvAudioDevice::InterruptFor(IInterruptSync* sync)
{
    // A later Start on the same synchronizer gets the handle it had before; only a new
    // synchronizer leads to a registration.
    for (InterruptRegistration* record = m_registrations; record != nullptr; record = record->next)
        if (record->sync == sync) return record->handle;
    if (m_system == nullptr) return nullptr;
    auto* record = static_cast<InterruptRegistration*>(TvDriverNew(sizeof(InterruptRegistration)));
    if (record == nullptr) return nullptr;
    record->sync = sync;
    record->handle = nullptr;
    // A registration that succeeds without giving a handle counts as failed, since null is how
    // Start recognises a missing interrupt.
    if (FAILED(m_system->RegisterInterrupt(&record->handle, sync, Isr, this)) || record->handle == nullptr) {
        TvDriverDelete(record);
        return nullptr;
    }
    record->next = m_registrations;
    m_registrations = record;
    return record->handle;
}

// Returns FALSE if this card has nothing pending, so that other devices on a shared line get their
// turn, and TRUE once the interrupt has been acknowledged.
BOOL STDMETHODCALLTYPE TvAudioDevice::Isr(void* context)
{
    auto* d = static_cast<TvAudioDevice*>(context);
    if (d->m_hwMgr == nullptr || d->m_hwMgr->IsInterruptPending() == 0) return FALSE;
    if (!d->m_started) {
        // Served and acknowledged also before the start completes and once
        // the stop has begun: a level-triggered line left asserted would
        // interrupt again at once, for ever.
        d->m_hwMgr->ServiceInterrupt();
        d->m_system->AckInterrupt(d->m_interrupt);
        return TRUE;
    }
    // m_highDpc selects where the hardware is serviced: here at interrupt time, or at the start of
    // Dpc. The two tests exclude each other, so it is not done twice for one interrupt.
    if (d->m_highDpc == TV_HIGHDPC_ISR) d->m_hwMgr->ServiceInterrupt();
    // Set before the DPC is queued: if it were set afterwards, a DPC that had already finished
    // would have its clearing of the flag overwritten.
    d->m_dpcPending = 1;
    d->m_os->ScheduleDpc(d->m_dpc, Dpc, d);
    d->m_system->AckInterrupt(d->m_interrupt);
    return TRUE;
}

// The deferred half of Isr. It services the hardware if that was left to it, then lets the manager
// do its deferred work, and clears m_dpcPending under the spin lock only when that work is done.
void STDMETHODCALLTYPE TvAudioDevice::Dpc(void* context)
{
    auto* d = static_cast<TvAudioDevice*>(context);
    if (d->m_hwMgr != nullptr) {
        if (d->m_highDpc == TV_HIGHDPC_DPC) d->m_hwMgr->ServiceInterrupt();
        d->m_hwMgr->ProcessDeferred();
    }
    if (d->m_spinLock != nullptr) {
        d->m_os->AcquireSpinLock(d->m_spinLock);
        d->m_dpcPending = 0;
        d->m_os->ReleaseSpinLock(d->m_spinLock);
    }
}

// ---- Power -------------------------------------------------------------------------------------

IhaPowerMgmt* TvAudioDevice::PowerMgmt()
{
    // The interface comes back with a reference that the caller must release. Null means that the
    // device has no manager or that the manager offers no power management.
    IhaPowerMgmt* power = nullptr;
    if (m_hwMgr == nullptr || FAILED(m_hwMgr->QueryInterface(IID_IhaPowerMgmt, reinterpret_cast<void**>(&power))))
        return nullptr;
    return power;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::GetPowerInfo(HAPOWERINFO* info)
{
    IhaPowerMgmt* power = PowerMgmt();
    if (power == nullptr) return E_FAIL;
    HRESULT hr = power->GetPowerInfo(info);
    power->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::TestPowerChangeOk(HAPOWERSTATE state)
{
    IhaPowerMgmt* power = PowerMgmt();
    if (power == nullptr) return E_FAIL;
    HRESULT hr = power->TestPowerChangeOk(state);
    power->Release();
    return hr;
}

// Passes the new state to the components that implement IasPowerNotify; the others are skipped
// without an error.
void TvAudioDevice::NotifyComponentsPower(HAPOWERSTATE state)
{
    ForEachComponent([state](_cmpInfo& component) {
        IasPowerNotify* notify = nullptr;
        if (SUCCEEDED(component.object->QueryInterface(IID_IasPowerNotify, reinterpret_cast<void**>(&notify))) &&
            notify != nullptr) {
            notify->PowerChangeNotify(state);
            notify->Release();
        }
        return true;
    });
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::SetPowerState(HAPOWERSTATE n)
{
    const HAPOWERSTATE c = m_power;
    if (c < HAPOWER_D0 || c > HAPOWER_D3 || n < HAPOWER_D0 || n > HAPOWER_D3) return E_FAIL;
    if (n == c) return n;
    IhaPowerMgmt* power = PowerMgmt();
    HRESULT hr = S_OK;
    // A higher state means less power. On the way down, for example D0 to D3, the components are
    // told first, while the hardware still runs; the interrupt is stopped only after the hardware
    // has accepted D3.
    if (n > c) {
        NotifyComponentsPower(n);
        hr = power != nullptr ? power->SetPowerState(n) : E_FAIL;
        if (SUCCEEDED(hr) && n == HAPOWER_D3 && m_interrupt != nullptr) m_system->StopInterrupt(m_interrupt);
    } else {
        // On the way up the order is reversed: the interrupt is connected before the hardware
        // wakes, and the components hear of the new state only if the hardware reached it.
        if (c == HAPOWER_D3 && n == HAPOWER_D0 && m_interrupt != nullptr) m_system->StartInterrupt(m_interrupt);
        hr = power != nullptr ? power->SetPowerState(n) : E_FAIL;
        if (SUCCEEDED(hr)) NotifyComponentsPower(n);
    }
    if (power != nullptr) power->Release();
    m_power = n;
    return hr;
}

// ---- Resources ---------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE TvAudioDevice::SetIOResource(ULONG, ULONG base, ULONG)
{
    m_baseIo = base;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::SetIRQResource(ULONG, IInterruptSync* sync)
{
    // The pointer is stored without a reference, so the synchronizer must stay alive while the
    // device uses it. InterruptFor also compares this address to find an earlier registration.
    m_sync = sync;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::SetMemoryResource(ULONG, ULONG second, ULONG third, ULONG fourth, ULONG)
{
    auto* window = static_cast<DEVMEMORYWINDOW_VALUE*>(TvDriverNew(sizeof(DEVMEMORYWINDOW_VALUE)));
    if (window == nullptr) return E_OUTOFMEMORY;
    *window = {sizeof(DEVMEMORYWINDOW_VALUE), third, fourth, second};
    // Whether the insertion worked is read from the count: if it has not grown, the list did not
    // take the window and it is freed here. The other two registration methods use the same test.
    const ULONG before = m_windows.Count();
    m_windows.Insert(window);
    if (m_windows.Count() == before) {
        TvDriverDelete(window);
        return E_OUTOFMEMORY;
    }
    // Kept in step with the list; GetProperty checks its index against this count.
    ++m_windowCount;
    return S_OK;
}

// Builds the key at the first call and keeps it; a nonzero first character shows that it is ready.
// The caller gets a pointer into the device, so it must not free it or use it after the device is
// gone.
HRESULT STDMETHODCALLTYPE TvAudioDevice::GetDeviceKey(WCHAR** key)
{
    if (m_deviceKey[0] == 0) {
        _stHardwareInfo info;
        RtlZeroMemory(&info, sizeof info);
        if (m_system == nullptr || FAILED(m_system->GetHardwareInfo(m_deviceHandle, &info))) return E_FAIL;
        // Six words of 8 digits, 5 dashes and 2 braces make 55 characters plus the terminator. Bus
        // number 1 comes out as "{00000001-" at the front.
        const ULONG words[6] = {info.busNum, info.funcNum, info.instance, info.vendorID, info.deviceID, info.subsys};
        WCHAR* p = m_deviceKey;
        *p++ = u'{';
        for (int i = 0; i < 6; ++i) {
            if (i > 0) *p++ = u'-';
            AppendHex(p, words[i], 8);
        }
        *p++ = u'}';
        *p = 0;
    }
    *key = m_deviceKey;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::IncOpenClientCount()
{
    m_os->InterlockedIncrement(reinterpret_cast<ULONG*>(&m_openClients));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::DecOpenClientCount()
{
    m_os->InterlockedDecrement(reinterpret_cast<ULONG*>(&m_openClients));
    return S_OK;
}

// ---- Lookups ---------------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE TvAudioDevice::QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out)
{
    // The renderer list exists only between Start and Stop, so lookups fail outside that time.
    if (m_renderers == nullptr) return E_FAIL;
    _rndInfo r;
    // The structure is both the search key and the result: the id and name go in, and Find
    // supplies the component list.
    RtlZeroMemory(&r, sizeof r);
    r.rendererId = renderer;
    CopyRendererName(r.name, name);
    if (FAILED(m_renderers->Find(&r)) || r.componentList == nullptr) return E_FAIL;
    _cmpInfo c;
    c.object = nullptr;
    c.componentId = component;
    if (FAILED(r.componentList->Find(&c)) || c.object == nullptr) return E_FAIL;
    // The caller receives its own reference and has to release it.
    c.object->AddRef();
    *out = c.object;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::FindComponent(REFGUID renderer, const WCHAR* name, REFGUID component,
                                                       void** out)
{
    return QueryObject(renderer, name, component, out);
}

// Hands out a counted reference to the manager. While the device has none, the caller gets null
// together with E_FAIL.
HRESULT STDMETHODCALLTYPE TvAudioDevice::GetAudioHwMgr(IhaAudioHwMgr** out)
{
    *out = m_hwMgr;
    if (m_hwMgr == nullptr) return E_FAIL;
    m_hwMgr->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::RegisterDrvDevice(REFGUID iid, ITvUnknown* object)
{
    auto* record = static_cast<DrvDeviceRecord*>(TvDriverNew(sizeof(DrvDeviceRecord)));
    if (record == nullptr) return E_OUTOFMEMORY;
    record->object = object;
    record->iid = iid;
    const ULONG before = m_drvDevices.Count();
    m_drvDevices.Insert(record);
    if (m_drvDevices.Count() == before) {
        TvDriverDelete(record);
        return E_OUTOFMEMORY;
    }
    // Taken only when the record is in the list, so the failure paths above have no reference to
    // give back.
    object->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::QueryDeviceInterface(REFGUID iid, void** out)
{
    // If an interface id was registered twice, the first match in list order is returned. The
    // output is null when nothing matches.
    for (m_drvDevices.Top(); !m_drvDevices.End(); m_drvDevices.Next()) {
        auto* record = static_cast<DrvDeviceRecord*>(m_drvDevices.GetCurItem());
        if (IsEqualGUID(record->iid, iid)) {
            record->object->AddRef();
            *out = record->object;
            return S_OK;
        }
    }
    *out = nullptr;
    return E_FAIL;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::EnumRenderers(ULONG index, GUID* id, WCHAR* name, void** handle)
{
    if (m_renderers == nullptr) return E_FAIL;
    _rndInfo r;
    HRESULT hr = m_renderers->Enum(index, &r);
    if (FAILED(hr)) return hr;
    *id = r.rendererId;
    // Copies the whole fixed-size name array, so the caller's buffer must have room for all of it,
    // however short the name is. The handle given out is the bare component list, without a
    // reference, for use with EnumComponents.
    RtlCopyMemory(name, r.name, sizeof r.name);
    *handle = r.componentList;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::EnumComponents(void* handle, ULONG index, GUID* id, ITvUnknown** object)
{
    if (handle == nullptr) return E_FAIL;
    _cmpInfo c;
    if (FAILED(static_cast<ComponentList*>(handle)->Enum(index, &c))) {
        *object = nullptr;
        return E_FAIL;
    }
    *id = c.componentId;
    c.object->AddRef();
    *object = c.object;
    return S_OK;
}

// Works like EnumComponents but returns the component's IUnknown interface. The reference from the
// inner call is released again, so the caller ends up with just the one from QueryInterface.
HRESULT STDMETHODCALLTYPE TvAudioDevice::EnumDrvComponents(void* handle, ULONG index, GUID* id, ITvUnknown** object)
{
    ITvUnknown* component = nullptr;
    HRESULT hr = EnumComponents(handle, index, id, &component);
    *object = nullptr;
    if (FAILED(hr)) return hr;
    hr = component->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
    component->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::RegisterStandbyCallback(TVSTANDBYROUTINE routine, void* context, void** cookie)
{
    auto* record = static_cast<StandbyRecord*>(TvDriverNew(sizeof(StandbyRecord)));
    if (record == nullptr) return E_OUTOFMEMORY;
    *record = {routine, context};
    const ULONG before = m_standby.Count();
    m_standby.Insert(record);
    if (m_standby.Count() == before) {
        TvDriverDelete(record);
        return E_OUTOFMEMORY;
    }
    *cookie = record;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::UnregisterStandbyCallback(void* cookie)
{
    // The cookie is only compared with the entries and never followed as a pointer, so an unknown
    // or already removed one simply gives E_FAIL.
    for (m_standby.Top(); !m_standby.End(); m_standby.Next()) {
        if (m_standby.GetCurItem() == cookie) {
            TvDriverDelete(m_standby.RemoveCurItem());
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::StandbyModeChange(ULONG mode)
{
    HRESULT result = S_OK;
    // Each routine is called even if an earlier one failed, and a single failure makes the result
    // E_FAIL. The walk uses the list's own position, so a routine must not register or unregister
    // callbacks from inside the call.
    for (m_standby.Top(); !m_standby.End(); m_standby.Next()) {
        auto* record = static_cast<StandbyRecord*>(m_standby.GetCurItem());
        if (FAILED(record->routine(mode, record->context))) result = E_FAIL;
    }
    return result;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::GetDeviceProfile(_stDrvProfile* profile)
{
    // Clearing the whole structure also supplies the terminator of DeviceKey, which the copy loop
    // below never writes.
    RtlZeroMemory(profile, sizeof *profile);
    profile->DeviceHandle = ULONG(ULONG_PTR(m_deviceHandle));
    profile->RefCount = ULONG(m_refs);
    profile->Reserved = 0;
    profile->BaseIOAddress = m_baseIo;
    // All ones stands for a missing synchronizer, as it does for a missing I/O base.
    profile->InterruptSync = m_sync != nullptr ? ULONG(ULONG_PTR(m_sync)) : 0xFFFFFFFF;
    profile->VendorId = m_hwInfo.vendorID;
    profile->DeviceId = m_hwInfo.deviceID;
    profile->SubsystemId = m_hwInfo.subsys;
    profile->Revision = m_hwInfo.rev;
    profile->One = 1;
    WCHAR* key = nullptr;
    // The key is narrowed to one byte per character, which loses nothing because it holds only hex
    // digits, dashes and braces. The limit i + 1 leaves the last byte zero; if there is no key the
    // field stays empty.
    if (SUCCEEDED(GetDeviceKey(&key)))
        for (ULONG i = 0; i + 1 < sizeof profile->DeviceKey && key[i] != 0; ++i) profile->DeviceKey[i] = char(key[i]);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::EnumDrvFeature(ULONG rendererIndex, ULONG componentIndex, ULONG feature,
                                                        ULONG size, ULONG* featureSize, void* buffer)
{
    // The work buffer never exceeds the request's reply area.
    const ULONG kReplyArea = 1024;
    // A request for 4000 bytes is served as one for 1024, and the smaller size is also the limit
    // for the copy at the end.
    if (size > kReplyArea) size = kReplyArea;
    void* work = TvDriverNew(size);
    if (work == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = E_FAIL;
    GUID rendererId;
    WCHAR name[TV_RENDERER_NAME_CHARS];
    void* handle = nullptr;
    GUID componentId;
    ITvUnknown* component = nullptr;
    if (SUCCEEDED(EnumRenderers(rendererIndex, &rendererId, name, &handle)) &&
        SUCCEEDED(EnumComponents(handle, componentIndex, &componentId, &component))) {
        ITvFeatureSet* features = nullptr;
        if (SUCCEEDED(component->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&features))) &&
            features != nullptr) {
            GUID id;
            ULONG idSize = 0;
            // Translates the feature number into the GUID under which GetFeature knows it.
            if (SUCCEEDED(features->QuerySupport(feature, id, idSize))) {
                Property_Value_Format value = {size, 0, work, 0};
                if (SUCCEEDED(features->GetFeature(id, &value))) {
                    *featureSize = value.size;
                    // The reported size is the full one even if less is copied: with room for 16
                    // bytes and a value of 40, the caller gets 16 bytes and the size 40. A failed
                    // GetFeature also reports its size but copies nothing.
                    ULONG copy = value.size < size ? value.size : size;
                    RtlCopyMemory(buffer, work, copy);
                    hr = S_OK;
                } else {
                    *featureSize = value.size;
                }
            }
            features->Release();
        }
        component->Release();
    }
    TvDriverDelete(work);
    return hr;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::GetProperty(REFGUID property, ULONG index, void* buffer, ULONG size,
                                                     ULONG* outSize)
{
    ULONG word = 0;
    // Single-word properties are copied from word; the memory window case redirects source to the
    // list entry, so one copy at the end serves both.
    const void* source = &word;
    ULONG needed = sizeof(ULONG);
    if (IsEqualGUID(property, GUID_DevPropVendorID))
        word = m_hwInfo.vendorID;
    else if (IsEqualGUID(property, GUID_DevPropDeviceID))
        word = m_hwInfo.deviceID;
    else if (IsEqualGUID(property, GUID_DevPropSubsystemID))
        word = m_hwInfo.subsys;
    else if (IsEqualGUID(property, GUID_DevPropRevision))
        word = m_hwInfo.rev;
    else if (IsEqualGUID(property, GUID_DevPropIOBaseAddress))
        word = m_baseIo;
    else if (IsEqualGUID(property, GUID_DevPropMemoryWindowInfo)) {
        // The size is reported before the index is checked, so a caller can learn the structure
        // size even with an index past the last window.
        needed = sizeof(DEVMEMORYWINDOW_VALUE);
        *outSize = needed;
        if (index >= m_windowCount) return E_FAIL;
        ULONG i = 0;
        source = nullptr;
        // Counts along the list, as it offers no access by index; index 1 picks the second window.
        for (m_windows.Top(); !m_windows.End(); m_windows.Next(), ++i)
            if (i == index) source = m_windows.GetCurItem();
        if (source == nullptr) return E_FAIL;
    } else {
        return E_FAIL;
    }
    *outSize = needed;
    // The needed size is already stored at this point, so a caller may pass size 0 first and then
    // repeat the call with a large enough buffer.
    if (size < needed) return E_FAIL;
    RtlCopyMemory(buffer, source, needed);
    return S_OK;
}

// ---- Creation for the driver core ------------------------------------------------------------------------

HRESULT CreateTvAudioDevice(IasOSSrv* os, void** out)
{
    // The reference count of 1 set by the constructor passes to the caller, so no AddRef follows.
    // The device is returned stopped and still needs its resources and a Start.
    auto* device = new TvAudioDevice(os);
    if (device == nullptr) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    *out = static_cast<ITvAudioDevice*>(device);
    return S_OK;
}
