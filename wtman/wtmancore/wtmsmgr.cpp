// The object API (CWtmsMgr, IWtmsMgr) and the change-notification list.
// Every data record is read only within its length, and every result only
// within the room the caller gave; a record too short for its request, or
// a result that does not fit, gives status 108.
#include <cstring>
#include <new>

#include "wtmsops.h"
#include "wttrace.h"

namespace {

// Bytes are joined one at a time, lowest first, so a record may sit at any alignment: 78 56 34 12
// gives 0x12345678. The casts to ULONG come before the shifts; without them a top byte of 0x80 or
// more would be shifted into the sign bit of an int.
ULONG Rd32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
USHORT Rd16(const UCHAR* p) { return USHORT(p[0] | p[1] << 8); }
void Wr32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; ++i) p[i] = UCHAR(v >> (8 * i));
}

// The room of a result and what was written there.
class Result {
public:
    // The room is copied from r->size here because Done and Fail later overwrite that field with
    // the count of bytes written. A null data pointer gives room 0, so any Fits of one byte or
    // more fails and nothing is written through it.
    explicit Result(WTRESULT* r)
        : m_r(r),
          m_out(reinterpret_cast<UCHAR*>(ULONG_PTR(r->data))),
          m_room(m_out != nullptr ? r->size : 0)
    {}
    bool Fits(ULONG n) const { return n <= m_room; }
    UCHAR* Out() const { return m_out; }
    // Call this after the bytes are in place; it sets the status to OK, so a method that wants
    // another status with a filled result must set it afterwards, as Run does for bank and path
    // enumeration.
    HRESULT Done(ULONG bytes, HRESULT hr = S_OK)
    {
        m_r->status = WTMS_RS_OK;
        m_r->size = bytes;
        return hr;
    }
    HRESULT Word(ULONG value)
    {
        if (!Fits(4)) return Fail(WTMS_RS_RECORD, E_FAIL);
        Wr32(m_out, value);
        return Done(4);
    }
    // Status, nothing written, data null.
    HRESULT Fail(ULONG status, HRESULT hr = S_OK)
    {
        m_r->status = status;
        m_r->size = 0;
        // This clears the caller's own data pointer, so the same WTRESULT needs its data and size
        // set again before another request.
        m_r->data = 0;
        return hr;
    }
    // A NUL-terminated text; a text that does not fit fails with status.
    HRESULT Text(const char* text, ULONG status)
    {
        // The terminator counts towards the room: "abc" needs 4 bytes, and a room of 3 fails
        // without a partial copy.
        const ULONG n = ULONG(std::strlen(text)) + 1;
        if (!Fits(n)) return Fail(WTMS_RS_RECORD, E_FAIL);
        std::memcpy(m_out, text, n);
        return Done(n);
    }
    WTRESULT* m_r;

private:
    UCHAR* m_out;
    ULONG m_room;
};

}  // namespace

// ---- Notification list ------------------------------------------------------------------------

CWtmsCBNotifyMgr::~CWtmsCBNotifyMgr()
{
    // Drops the reference taken by WtmsCBAdvise for each sink still listed. No lock is taken, so
    // no other thread may be using the list by now.
    while (Node* n = m_head) {
        m_head = n->next;
        if (n->sink != nullptr) n->sink->Release();
        delete n;
    }
    if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
}

HRESULT CWtmsCBNotifyMgr::WtmsCBAdvise(IDrvWTMSNotifySink* sink, ULONG flags, void* context, void** cookie)
{
    if (cookie == nullptr || sink == nullptr) return E_POINTER;
    *cookie = nullptr;
    auto* n = new (std::nothrow) Node{nullptr, sink, flags, context, 0};
    if (n == nullptr) return E_OUTOFMEMORY;
    // The list owns one reference to each sink. It is taken before the node is linked, because a
    // notification may reach the sink as soon as the mutex is released.
    sink->AddRef();
    m_os->WaitMutex(m_mutex);
    // Counting up before use makes the first cookie 1, which keeps 0 free as the value that
    // WtmsCBUnadvise never matches. Numbering under the mutex keeps the cookies unique and in list
    // order.
    n->cookie = ++m_counter;
    if (m_tail != nullptr)
        m_tail->next = n;
    else
        m_head = n;
    // New nodes go to the tail, so sinks are called in the order in which they were advised.
    m_tail = n;
    m_os->ReleaseMutex(m_mutex);
    *cookie = reinterpret_cast<void*>(ULONG_PTR(n->cookie));
    return S_OK;
}

HRESULT CWtmsCBNotifyMgr::WtmsCBUnadvise(void* cookie)
{
    const ULONG value = ULONG(reinterpret_cast<ULONG_PTR>(cookie));
    m_os->WaitMutex(m_mutex);
    Node* found = nullptr;
    Node* previous = nullptr;
    // Previous stops moving once the node is found. With A, B, C and the cookie of B, previous
    // becomes A, B is found, the step leaves previous at A, and the loop ends; A is then linked to
    // C. For the first node previous stays null, which is why the head is changed instead.
    for (Node* n = m_head; n != nullptr && found == nullptr; previous = found == nullptr ? n : previous, n = n->next)
        if (n->cookie == value && value != 0) found = n;
    if (found != nullptr) {
        // Unadvised nodes leave the list.
        if (previous != nullptr)
            previous->next = found->next;
        else
            m_head = found->next;
        // When the last node goes, the tail steps back to its predecessor. If it was the only
        // node, head and tail both become null, which is the empty state WtmsCBAdvise expects.
        if (m_tail == found) m_tail = previous;
    }
    // Cookies are handed out in order: one not listed but handed out
    // before was unadvised already, and unadvising it again does nothing.
    const bool given = value != 0 && value <= m_counter;
    // The node is already unlinked, so the sink's Release and the delete can follow outside the
    // mutex, and code run by that Release does not hold up other users of the list.
    m_os->ReleaseMutex(m_mutex);
    if (found == nullptr) return given ? S_OK : E_FAIL;
    found->sink->Release();
    delete found;
    return S_OK;
}

HRESULT CWtmsCBNotifyMgr::WtmsCBNotify(ULONG kind, ULONG*)
{
    // Sinks are called with the mutex held, which keeps nodes from being unlinked during the walk.
    // A slow OnEvent therefore delays advising and unadvising on other threads.
    m_os->WaitMutex(m_mutex);
    // Bit 0 of the advise flags asks for these events; a sink advised with flags 0 stays listed
    // but is not called. The sink gets the kind and its own context, not the handle.
    for (Node* n = m_head; n != nullptr; n = n->next)
        if (n->sink != nullptr && (n->flags & 1)) n->sink->OnEvent(1, kind, n->context);
    m_os->ReleaseMutex(m_mutex);
    return S_OK;
}

HRESULT CBNotifyParamChange(ULONG kind, ULONG* handle)
{
    // With no list there is nobody to tell, and that counts as success.
    return g_pCWtmsCBNotifyMgr != nullptr ? g_pCWtmsCBNotifyMgr->WtmsCBNotify(kind, handle) : S_OK;
}

// ---- CWtmsMgr ---------------------------------------------------------------------------------

CWtmsMgr::CWtmsMgr(IasOSSrv* os) : WtmsComObject(os, 0)
{
    void* system = nullptr;
    // The reference gained from a successful QueryInterface is kept for the life of the object and
    // given back in the destructor.
    if (m_os->QueryInterface(IID_IasSystem, &system) >= 0) m_system = static_cast<IasSystem*>(system);
}

CWtmsMgr::~CWtmsMgr()
{
    if (m_system != nullptr) m_system->Release();
}

void CWtmsMgr::DeletingDestructor(UINT flags) { Delete(this, flags); }

HRESULT CWtmsMgr::QueryInterface(REFIID iid, void** out) { return Answer(iid, {&IID_IWtmsMgr, &IID_IWtmsMgrEx}, out); }

void CWtmsMgr::ParamChange(ULONG kind, ULONG handle)
{
    // Every kind is collected in m_changes, but sinks are told only about the five single values
    // tested below. A kind of 3, for example, is recorded and not announced, so two changes need
    // two calls.
    m_changes |= kind;
    if (kind == 1 || kind == 2 || kind == 4 || kind == 8 || kind == 16) {
        // The handle is stored in a member because the notification takes a pointer to it.
        m_lastHandle = handle;
        CBNotifyParamChange(kind, &m_lastHandle);
    }
}

// Turns a device index into the handle of a space on that device. The first listed space with a
// nonzero handle wins; an index without a device, or a device without such a space, gives E_FAIL.
HRESULT CWtmsMgr::WT_Open(ULONG index, void** handle)
{
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    if (g_pWTMSClass == nullptr) return E_FAIL;
    ULONG found = 0;
    // Device record and space list are read under one lock, so the comparison of n->device with
    // the record holds. Only the handle value is carried out of the lock, not the node.
    g_pWTMSClass->Lock();
    _wtdevlist_tag* record = g_pWTMSClass->DeviceAtLocked(index);
    for (_wtmidiinstancelist_tag* n = g_pWTMSClass->Spaces(); record != nullptr && n != nullptr && found == 0;
         n = n->next)
        if (n->device == record) found = n->handle;
    g_pWTMSClass->Unlock();
    if (found == 0) return E_FAIL;
    *handle = reinterpret_cast<void*>(ULONG_PTR(found));
    return S_OK;
}

// Checks that the handle is still known and changes nothing, so it may be called repeatedly with
// the same result.
HRESULT CWtmsMgr::WT_Close(void* handle)
{
    return g_pWTMSClass != nullptr && g_pWTMSClass->QueryMidiWTDev(ULONG(reinterpret_cast<ULONG_PTR>(handle)), nullptr)
               ? S_OK
               : E_FAIL;
}

// Callers inside the kernel pass whole records: the room of the largest.
#define WTMS_KERNEL_RECORD 0x8000UL

HRESULT CWtmsMgr::WT_Load(void* handle, WTPROPERTIES* p, WTRESULT* r)
{
    if (p == nullptr || r == nullptr) return E_POINTER;
    // The interface carries no record length, so the fixed maximum is passed instead. Has and Path
    // then check against 0x8000 bytes, not the real size, and a kernel caller must supply a record
    // that really holds what its type and subtype read.
    return Run(kLoad, ULONG(reinterpret_cast<ULONG_PTR>(handle)), *p,
               reinterpret_cast<const UCHAR*>(ULONG_PTR(p->data)), WTMS_KERNEL_RECORD, r, WtmsCaller{0, false});
}

HRESULT CWtmsMgr::WT_UnLoad(void* handle, WTPROPERTIES* p, WTRESULT* r)
{
    if (p == nullptr || r == nullptr) return E_POINTER;
    return Run(kUnLoad, ULONG(reinterpret_cast<ULONG_PTR>(handle)), *p,
               reinterpret_cast<const UCHAR*>(ULONG_PTR(p->data)), WTMS_KERNEL_RECORD, r, WtmsCaller{0, false});
}

HRESULT CWtmsMgr::WT_Query(void* handle, WTPROPERTIES* p, WTRESULT* r)
{
    if (p == nullptr || r == nullptr) return E_POINTER;
    return Run(kQuery, ULONG(reinterpret_cast<ULONG_PTR>(handle)), *p,
               reinterpret_cast<const UCHAR*>(ULONG_PTR(p->data)), WTMS_KERNEL_RECORD, r, WtmsCaller{0, false});
}

HRESULT CWtmsMgr::WT_Advise(IDrvWTMSNotifySink* sink, ULONG flags, void* context, void** cookie)
{
    return g_pCWtmsCBNotifyMgr != nullptr ? g_pCWtmsCBNotifyMgr->WtmsCBAdvise(sink, flags, context, cookie) : E_FAIL;
}

HRESULT CWtmsMgr::WT_Unadvise(void* cookie)
{
    return g_pCWtmsCBNotifyMgr != nullptr ? g_pCWtmsCBNotifyMgr->WtmsCBUnadvise(cookie) : E_FAIL;
}

namespace {

// The work of one request on a space, with the record and the result.
struct ApiCall {
    // The members refer to the arguments and locals of Run, so an ApiCall must not outlive that
    // call.
    const WTPROPERTIES& p;
    const UCHAR* data;
    ULONG length;
    Result& result;
    const WtmsCaller& caller;
    ULONG handle;

    // A null record fails for any size, even 0, so a passed check also proves that data may be
    // read.
    bool Has(ULONG bytes) const { return data != nullptr && length >= bytes; }
    // A path at offset, terminated inside the record.
    bool Path(ULONG at, TVCHAR* out) const
    {
        // Asking for at + 1 bytes first ensures that the subtraction cannot wrap and that at least
        // one character is there. A path at 16 in a record of 20 bytes has 4 bytes left,
        // terminator included.
        return Has(at + 1) && WtmsPathIn(reinterpret_cast<const char*>(data + at), length - at, out, WTMS_PATH_CHARS);
    }
};

// The bank file or file preset load of types 0 and 2.
HRESULT LoadFromFile(ApiCall& c, bool preset)
{
    // A preset record holds the bank and program inside the file at 0 and 4, the target pair at 8
    // and 12, and the path at 16. A bank record holds the target index at 0 and the path at 8. The
    // path check below thus also covers the fixed words before it.
    const ULONG pathAt = preset ? 16 : 8;
    TVCHAR path[WTMS_PATH_CHARS];
    if (!c.Path(pathAt, path)) return c.result.Fail(WTMS_RS_RECORD, E_FAIL);
    WtmsSpaceScope scope(c.handle);
    // The node and device may be used only after Ok; this order is kept wherever a scope is
    // opened.
    if (!scope.Ok()) return c.result.Fail(WTMS_RS_HANDLE, E_FAIL);
    _wtmidiinstancelist_tag* node = scope.Node();
    const ULONG index = preset ? Rd32(c.data + 8) : Rd32(c.data);
    ASMIDIINDEX location = preset ? ASMIDIINDEX{Rd32(c.data + 8), Rd32(c.data + 12)} : ASMIDIINDEX{index, 0};
    ASMIDIINDEX inFile = {Rd32(c.data), Rd32(c.data + 4)};
    ASSPOBJECTPROPERTIES properties{};
    properties.objectType = preset ? ASSP_PRESET : ASSP_BANK;
    properties.sourceKind = ASSP_SOURCE_FILE;
    properties.source = path;
    properties.location = &location;
    // A preset load names its place in the file through locator; a bank load leaves it 0. Source,
    // location and locator point at locals of this function, so they are valid only during the
    // download call.
    properties.locator = preset ? reinterpret_cast<ULONG_PTR>(&inFile) : 0;
    // The mode and index are set on the node before the download, and both ways out below clear
    // the mode with the same value. A new early return after this line has to do so too.
    g_pWTMSClass->SetBankMode(node, 0);
    g_pWTMSClass->SetBankIdx(node, USHORT(index));
    ULONG object = 0;
    const HRESULT hr = scope.Device()->ParseAndDownloadObject(&properties, c.handle, &object);
    if (hr < 0) {
        // The bank entry is withdrawn after a failed load. If the download gave no object, the
        // node's loadHandle0 names the entry instead.
        g_pWTMSClass->RemoveBankInfo(node, object != 0 ? object : node->loadHandle0);
        g_pWTMSClass->ClearBankMode(node, 0);
        return c.result.Fail(WTMS_RS_LOAD, E_FAIL);
    }
    // Loading a whole bank at index 0 while the space is in the GM-off user mode sets that mode
    // again. Preset loads and banks at other indexes leave it alone.
    if (!preset && node->synthMode == WTMS_SYNTH_USER_GM_OFF && index == 0) g_pWTMSClass->SetMidiGMOffSynthMode(node);
    g_pWTMSClass->ClearBankMode(node, 0);
    return c.result.Word(c.caller.Out(object, WTID_BANK));
}

}  // namespace

// Common path of load, unload and query. Each case checks the record length before reading it,
// turns caller ids into objects with caller.In and turns objects back with caller.Out. A break out
// of a case means that the type and subtype pair is not handled and ends in WTMS_RS_UNSERVED;
// handled requests return from inside their case.
HRESULT CWtmsMgr::Run(Op op, ULONG handle, const WTPROPERTIES& p, const UCHAR* data, ULONG length, WTRESULT* r,
                      const WtmsCaller& caller)
{
    Result result(r);
    if (g_pWTMSClass == nullptr) return result.Fail(WTMS_RS_HANDLE, E_FAIL);
    ApiCall c{p, data, length, result, caller, handle};
    const ULONG type = p.type, sub = p.subtype;
    HRESULT hr = S_OK;

    if (op == kLoad) {
        switch (type) {
        case WTMS_T_FILEBANK:
        case WTMS_T_FILEPRESET:
            hr = LoadFromFile(c, type == WTMS_T_FILEPRESET);
            // LoadFromFile has returned, so its scope is gone before the sinks are called.
            if (hr >= 0) ParamChange(type == WTMS_T_FILEBANK ? WTMS_CHANGE_BANKS : WTMS_CHANGE_PRESETS, handle);
            return hr;
        case WTMS_T_PATH: {
            TVCHAR path[WTMS_PATH_CHARS];
            if (!c.Path(0, path)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            PVOID pathHandle = nullptr;
            if (!g_pWTMSClass->AddPathInfo(handle, path, &pathHandle)) return result.Fail(WTMS_RS_LOAD, E_FAIL);
            hr = result.Word(caller.Out(reinterpret_cast<ULONG_PTR>(pathHandle), WTID_PATH));
            // The path is registered by now, so the change is announced even if the result had no
            // room for its id. The bank case below does the same.
            ParamChange(WTMS_CHANGE_PATHS, handle);
            return hr;
        }
        case WTMS_T_PROPERTY: {
            // Subtypes 2, 3 and 4 set the cache size, the cache mode and the synth mode. The query
            // side reads them back under the same numbers.
            if (sub < 2 || sub > 4) break;
            if (!c.Has(4)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            const ULONG value = Rd32(data);
            WtmsSpaceScope scope(handle);
            if (!scope.Ok()) return result.Fail(WTMS_RS_HANDLE, E_FAIL);
            if (sub == 2) {
                g_pWTMSClass->SetWTDevCacheSize(scope.Device(), value);
                ParamChange(WTMS_CHANGE_CACHE, handle);
            } else if (sub == 3) {
                // Anything other than S_OK is refused here, including success codes such as
                // S_FALSE, while the synth mode below fails only on a negative result.
                if (scope.Device()->SetCacheMode(value) != S_OK) return result.Fail(WTMS_RS_LOAD, E_FAIL);
                ParamChange(WTMS_CHANGE_CACHE, handle);
            } else {
                if (value > WTMS_SYNTH_USER_GM_OFF) return result.Fail(WTMS_RS_RECORD, E_FAIL);
                if (scope.Device()->SetMIDISynthMode(handle, value) < 0) return result.Fail(WTMS_RS_HANDLE, E_FAIL);
                ParamChange(WTMS_CHANGE_SYNTHMODE, handle);
            }
            return result.Done(0);
        }
        case WTMS_T_MEMBANK: {
            if (!c.Has(2)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            WtmsSpaceScope scope(handle);
            ULONG bank = 0;
            if (!scope.Ok() || !g_pWTMSClass->AddBankInfo(scope.Node(), Rd16(data), &bank))
                return result.Fail(WTMS_RS_LOAD);
            hr = result.Word(caller.Out(bank, WTID_BANK));
            ParamChange(WTMS_CHANGE_BANKS, handle);
            return hr;
        }
        case WTMS_T_MEMPRESET: {
            // The last field read is the word at 24, so 28 bytes are needed: bank id at 4, chunk
            // address at 20 and chunk size at 24.
            if (!c.Has(28)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            if (Rd32(data) != 0) return result.Fail(WTMS_RS_RECORD);
            ULONG_PTR bank = 0;
            if (!caller.In(Rd32(data + 4), WTID_BANK, &bank)) return result.Fail(WTMS_RS_HANDLE, E_FAIL);
            const ULONG chunkSize = Rd32(data + 24);
            const ULONG_PTR where = Rd32(data + 20);
            // The chunk (its 8-byte header and data) in user memory is
            // copied, after the probe, before anything reads it.
            if (chunkSize > 0x1000000 || where == 0) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            const ULONG bytes = chunkSize + 8;
            auto* chunk = new (std::nothrow) UCHAR[bytes];
            if (chunk == nullptr) return result.Fail(WTMS_RS_MEMORY, E_OUTOFMEMORY);
            bool copied = false;
            // A user address goes through the probing copy, and a missing copy routine counts as a
            // failed copy. A kernel address is copied directly, so the caller must guarantee that
            // the whole chunk is readable.
            if (caller.user)
                copied = g_pWtmsUserCopy != nullptr && g_pWtmsUserCopy(chunk, reinterpret_cast<void*>(where), bytes);
            else
                copied = (std::memcpy(chunk, reinterpret_cast<void*>(where), bytes), true);
            WtmsSpaceScope scope(handle);
            ULONG object = 0;
            HRESULT load = E_FAIL;
            if (copied && scope.Ok())
                load = WtmsLoadLindorPresets(scope, handle, ULONG(bank), chunk, bytes, &object, caller);
            // Freed once here, before the results are examined, so the returns below need no
            // cleanup. They test in order of cause: copy, handle, then the load itself.
            delete[] chunk;
            if (!copied) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            if (!scope.Ok()) return result.Fail(WTMS_RS_HANDLE, E_FAIL);
            if (load < 0) return result.Fail(WTMS_RS_LOAD);
            return result.Word(caller.Out(object, WTID_BANK));
        }
        case WTMS_T_MEMSAMPLE:
            if (sub == 18) {
                if (!c.Has(41)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
                if (Rd32(data) != 0) return result.Fail(WTMS_RS_RECORD, E_FAIL);
                ULONG_PTR known = 0;
                const ULONG id = Rd32(data + 12);
                // An id that still names a listed sample is answered with the same id, and no
                // second sample is made. An id of 0, or one that is no longer known, falls through
                // to creating one.
                if (id != 0 && caller.In(id, WTID_SAMPLE, &known) && g_pWTSmplMgr != nullptr &&
                    g_pWTSmplMgr->IsKnown(reinterpret_cast<ASSAMPLEOBJECT*>(known)))
                    return result.Word(id);
                ASSAMPLEOBJECT* sample = nullptr;
                bool made = false;
                if (WtmsLindorSample(0, Rd32(data + 28), Rd32(data + 32), Rd32(data + 36), data[40], &sample, &made) <
                    0)
                    return result.Fail(WTMS_RS_MEMORY, E_OUTOFMEMORY);
                return result.Word(caller.Out(reinterpret_cast<ULONG_PTR>(sample), WTID_SAMPLE, &WtmsFreeEditorSample));
            }
            if (sub == 19) {
                if (!c.Has(44)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
                const ULONG count = Rd32(data + 4);
                ULONG_PTR word = 0;
                // The sample bytes follow the 44-byte head. Has(44) has passed, so length - 44
                // cannot wrap: a record of 100 bytes allows a count of up to 56.
                if (count > length - 44 || !caller.In(Rd32(data + 12), WTID_SAMPLE, &word))
                    return result.Fail(WTMS_RS_RECORD, E_FAIL);
                auto* sample = reinterpret_cast<ASSAMPLEOBJECT*>(word);
                const ULONG frame = Rd32(data + 16);
                // The bound on frame keeps 2 * frame within 32 bits: 0x7FFFFFFF gives 0xFFFFFFFE,
                // and one more would wrap to 0. IsKnown comes before the streaming call so that a
                // stale pointer is not passed on.
                if (frame > 0x7FFFFFFF || g_pWTSmplMgr == nullptr || !g_pWTSmplMgr->IsKnown(sample) ||
                    !g_pWTMSClass->StreamLindorSmplData(sample, data + 44, count, 2 * frame))
                    return result.Fail(WTMS_RS_MEMORY, E_OUTOFMEMORY);
                return result.Done(0);
            }
            break;
        default:
            break;
        }
        return result.Fail(WTMS_RS_UNSERVED);
    }

    if (op == kUnLoad) {
        switch (type) {
        case WTMS_T_BANK:
        case WTMS_T_PRESET:
        case WTMS_T_MEMBANK:
        case WTMS_T_MEMPRESET: {
            // This form names the preset by its bank and program pair rather than by an id, so it
            // does not go through caller.In and removes no bank entry.
            if (type == WTMS_T_PRESET && sub == 13) {
                if (!c.Has(8)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
                WtmsSpaceScope scope(handle);
                ASMIDIINDEX location = {Rd32(data), Rd32(data + 4)};
                if (!scope.Ok()) return result.Fail(WTMS_RS_UNLOAD);
                g_pWTMSClass->SetBankMode(scope.Node(), 0);
                hr = scope.Device()->UnloadMIDISpaceLocation(handle, &location);
                g_pWTMSClass->ClearBankMode(scope.Node(), 0);
                if (hr < 0) return result.Fail(WTMS_RS_UNLOAD);
                ParamChange(WTMS_CHANGE_PRESETS, handle);
                return result.Done(0);
            }
            // Bank and preset requests continue with subtype 12, and bank requests also with 13.
            // The two memory types are not filtered by subtype.
            if ((type == WTMS_T_BANK || type == WTMS_T_PRESET) && sub != 12 && !(type == WTMS_T_BANK && sub == 13))
                break;
            WtmsSpaceScope scope(handle);
            if (!scope.Ok()) return result.Fail(WTMS_RS_UNLOAD);
            ULONG_PTR object = 0;
            // Bank subtype 13 gives a 16-bit bank index, and QueryBankUsed finds the object for
            // it. The other forms give the id itself in the first word.
            if (type == WTMS_T_BANK && sub == 13) {
                ULONG bank = 0;
                if (!c.Has(2) || !g_pWTMSClass->QueryBankUsed(scope.Node(), Rd16(data), &bank))
                    return result.Fail(WTMS_RS_UNLOAD);
                object = bank;
            } else if (!c.Has(4) || !caller.In(Rd32(data), WTID_BANK, &object)) {
                return result.Fail(WTMS_RS_UNLOAD);
            }
            // The mode is kept in a variable because ClearBankMode must get the same value as
            // SetBankMode: 2 for memory presets, 0 otherwise.
            const ULONG mode = type == WTMS_T_MEMPRESET ? 2 : 0;
            g_pWTMSClass->SetBankMode(scope.Node(), mode);
            hr = scope.Device()->UnloadObject(handle, ULONG(object));
            // The bank entry is removed only after the device has let go of the object, so a
            // failed unload leaves it listed. A missing entry turns a successful unload into a
            // failure.
            if (hr >= 0 && !g_pWTMSClass->RemoveBankInfo(scope.Node(), ULONG(object))) hr = E_FAIL;
            g_pWTMSClass->ClearBankMode(scope.Node(), mode);
            if (hr < 0) return result.Fail(WTMS_RS_UNLOAD);
            ParamChange(WTMS_CHANGE_BANKS, handle);
            return result.Done(0);
        }
        case WTMS_T_PATH: {
            ULONG_PTR path = 0;
            if (!c.Has(4) || !caller.In(Rd32(data), WTID_PATH, &path) ||
                !g_pWTMSClass->RemovePathInfo(handle, reinterpret_cast<PVOID>(path)))
                return result.Fail(WTMS_RS_UNLOAD, E_FAIL);
            ParamChange(WTMS_CHANGE_PATHS, handle);
            return result.Done(0);
        }
        case WTMS_T_MEMSAMPLE: {
            ULONG_PTR word = 0;
            if (!c.Has(4) || !caller.In(Rd32(data), WTID_SAMPLE, &word)) return result.Fail(WTMS_RS_UNLOAD, E_FAIL);
            auto* sample = reinterpret_cast<ASSAMPLEOBJECT*>(word);
            // The order matters: the pointer is looked up before its count is lowered, and Commit
            // runs only after a successful decrement.
            if (g_pWTSmplMgr == nullptr || !g_pWTSmplMgr->IsKnown(sample) ||
                g_pWTSmplMgr->DecrementSampleObject(sample, 1) < 0 || g_pWTSmplMgr->Commit() < 0)
                return result.Fail(WTMS_RS_UNLOAD, E_FAIL);
            // The id is dropped last, so after a failed unload a user caller still holds an id
            // that resolves and can try again.
            if (caller.user) g_pWtmsIds->Drop(Rd32(data), WTID_SAMPLE, caller.owner);
            return result.Done(0);
        }
        default:
            break;
        }
        return result.Fail(WTMS_RS_UNSERVED);
    }

    // Queries.
    char text[WTMS_NAME_BYTES];
    // Load and unload have returned above, so what arrives here is a query. The text buffer starts
    // without contents and must be filled before Result::Text measures it.
    switch (type) {
    case WTMS_T_BANK: {
        if (sub == 9 || sub == 10) {
            ULONG_PTR bank = 0;
            if (!c.Has(4) || !caller.In(Rd32(data), WTID_BANK, &bank)) return result.Fail(WTMS_RS_BANKQUERY);
            WtmsSpaceScope scope(handle);
            wtmanMIDIPresetObject first{};
            // Bank name and file are read from the first preset of the bank, so a bank without
            // presets cannot be answered.
            if (!scope.Ok() || !g_pWTMSClass->GetFirstPreset(scope.Node(), ULONG(bank), &first) ||
                first.preset == nullptr)
                return result.Fail(WTMS_RS_BANKQUERY);
            const ASPRESETOBJECT* preset = first.preset;
            const bool ok =
                sub == 10 ? WtmsCopyText(text, sizeof(text), preset->bankName)
                          : preset->properties.sourceKind != ASSP_SOURCE_MEMORY &&
                                WtmsPathOut(static_cast<const TVCHAR*>(preset->properties.source), text, sizeof(text));
            if (!ok) return result.Fail(WTMS_RS_BANKQUERY);
            return result.Text(text, WTMS_RS_BANKQUERY);
        }
        if (sub == 14 || sub == 15) {
            // Subtype 14 starts an enumeration from a 16-bit index. Subtype 15 continues it from a
            // bank id at 0 and an index at 4, hence 6 bytes.
            const ULONG need = sub == 14 ? 2 : 6;
            if (!c.Has(need) || !result.Fits(16)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            WtmsSpaceScope scope(handle);
            ULONG exact = 0, found = 0;
            USHORT index = 0;
            bool ok = false;
            if (scope.Ok()) {
                if (sub == 14) {
                    ok = g_pWTMSClass->GetFirstBank(scope.Node(), Rd16(data), &exact, &found, &index);
                } else {
                    ULONG_PTR current = 0;
                    ok =
                        caller.In(Rd32(data), WTID_BANK, &current) &&
                        g_pWTMSClass->GetNextBank(scope.Node(), ULONG(current), Rd16(data + 4), &found, &exact, &index);
                }
            }
            UCHAR* out = result.Out();
            // The 16 bytes are bank id, index, 0 and a match word: 0 for an exact match, 1 for
            // another bank found, 2 for none. With nothing found the caller still gets 0, 0, 0, 2.
            Wr32(out, ok ? caller.Out(found, WTID_BANK) : 0);
            Wr32(out + 4, ok ? index : 0);
            Wr32(out + 8, 0);
            Wr32(out + 12, ok ? (exact ? 0 : 1) : 2);
            result.Done(16);
            // Set after Done, which would otherwise replace it with OK. Fail is not used here
            // because it would drop the size and data of the filled record.
            if (!ok) r->status = WTMS_RS_BANKQUERY;
            return S_OK;
        }
        break;
    }
    case WTMS_T_FILEPRESET: {
        if (sub != 11) break;
        TVCHAR path[WTMS_PATH_CHARS];
        // A path at 16 proves that more than 16 bytes are present, so the bank and program words
        // at 0 and 4 can be read below without another check.
        if (!c.Path(16, path)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
        WtmsSpaceScope scope(handle);
        if (!scope.Ok()) return result.Fail(WTMS_RS_PRESETQUERY);
        // Zeroed, so strlen finds an end even if the device writes no name. Each return after this
        // point has to free it.
        auto* name = new (std::nothrow) char[WTMS_NAME_BYTES]{};
        if (name == nullptr) return result.Fail(WTMS_RS_MEMORY, E_OUTOFMEMORY);
        ASMIDIINDEX location = {Rd32(data), Rd32(data + 4)};
        ASSPOBJECTPROPERTIES properties{};
        properties.objectType = ASSP_PRESET;
        properties.sourceKind = ASSP_SOURCE_FILE;
        properties.source = path;
        properties.name = name;
        properties.location = &location;
        hr = scope.Device()->GetObjectProperties(&properties, handle);
        if (hr < 0) {
            delete[] name;
            return result.Fail(WTMS_RS_PRESETQUERY);
        }
        // As much of the name as the room holds, always terminated.
        const ULONG n = ULONG(std::strlen(name)) + 1;
        // One byte is the least that can hold the terminator.
        if (!result.Fits(1)) {
            delete[] name;
            return result.Fail(WTMS_RS_RECORD, E_FAIL);
        }
        // Room grows up to the full name or the caller's limit. For "Piano" n is 6; with a room of
        // 4 the copy takes "Pian", the last byte becomes the terminator, and the caller gets "Pia"
        // with size 4.
        ULONG room = 1;
        while (room < n && result.Fits(room + 1)) ++room;
        std::memcpy(result.Out(), name, room);
        result.Out()[room - 1] = 0;
        delete[] name;
        return result.Done(room);
    }
    case WTMS_T_PRESET: {
        // One device call fills both the path and the name; subtype 11 returns the name, and
        // subtype 9 overwrites text with the converted path.
        if (sub == 9 || sub == 11) {
            if (!c.Has(8)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            WtmsSpaceScope scope(handle);
            if (!scope.Ok()) return result.Fail(WTMS_RS_PRESETQUERY);
            TVCHAR path[WTMS_PATH_CHARS] = {};
            ASMIDIINDEX location = {Rd32(data), Rd32(data + 4)};
            ASMIDIINDEX own = {};
            ASSPOBJECTPROPERTIES properties{};
            properties.objectType = ASSP_PRESET;
            properties.sourceKind = ASSP_SOURCE_COMMITTED;
            properties.source = path;
            properties.name = text;
            properties.location = &location;
            properties.locator = reinterpret_cast<ULONG_PTR>(&own);
            // Keeps the answer an empty text if the device succeeds without writing a name.
            text[0] = 0;
            if (scope.Device()->GetObjectProperties(&properties, handle) < 0) return result.Fail(WTMS_RS_PRESETQUERY);
            if (sub == 9 && !WtmsPathOut(path, text, sizeof(text))) return result.Fail(WTMS_RS_PRESETQUERY);
            return result.Text(text, WTMS_RS_PRESETQUERY);
        }
        if (sub == 14 || sub == 15) {
            ULONG_PTR bank = 0;
            if (!c.Has(4) || !caller.In(Rd32(data), WTID_BANK, &bank)) return result.Fail(WTMS_RS_PRESETQUERY);
            WtmsSpaceScope scope(handle);
            wtmanMIDIPresetObject record{};
            // The scope is tested first, so neither lookup sees the node of a failed scope.
            // Subtype 14 asks for the first preset of the bank and 15 for the next one.
            const bool ok = scope.Ok() && (sub == 14 ? g_pWTMSClass->GetFirstPreset(scope.Node(), ULONG(bank), &record)
                                                     : g_pWTMSClass->GetNextPreset(scope.Node(), ULONG(bank), &record));
            if (!ok || record.preset == nullptr) return result.Fail(WTMS_RS_PRESETQUERY);
            WtmsCopyText(text, sizeof(text), record.preset->properties.name);
            const ULONG n = ULONG(std::strlen(text)) + 1;
            // The bank and program words take 8 bytes before the name. "Oboe" with its terminator
            // needs 13 in all, and a shorter room gets nothing rather than a cut name.
            if (!result.Fits(8 + n)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            Wr32(result.Out(), record.bank);
            Wr32(result.Out() + 4, record.program);
            std::memcpy(result.Out() + 8, text, n);
            return result.Done(8 + n);
        }
        break;
    }
    case WTMS_T_PATH: {
        if (sub == 12) {
            ULONG_PTR path = 0;
            TVCHAR buffer[WTMS_PATH_CHARS];
            if (!c.Has(4) || !caller.In(Rd32(data), WTID_PATH, &path) ||
                !g_pWTMSClass->QueryPathInfo(handle, reinterpret_cast<PVOID>(path), buffer, WTMS_PATH_CHARS) ||
                !WtmsPathOut(buffer, text, sizeof(text)))
                return result.Fail(WTMS_RS_HANDLE, E_FAIL);
            return result.Text(text, WTMS_RS_HANDLE);
        }
        if (sub == 14 || sub == 15) {
            PVOID next = nullptr;
            bool ok = false;
            // Starting the walk needs no record; continuing it needs the id of the current path in
            // the first word.
            if (sub == 14) {
                ok = g_pWTMSClass->QueryFirstPathInfo(handle, &next);
            } else {
                ULONG_PTR current = 0;
                ok = c.Has(4) && caller.In(Rd32(data), WTID_PATH, &current) &&
                     g_pWTMSClass->QueryNextPathInfo(handle, reinterpret_cast<PVOID>(current), &next);
            }
            if (!ok) return result.Fail(WTMS_RS_HANDLE);
            hr = result.Word(caller.Out(reinterpret_cast<ULONG_PTR>(next), WTID_PATH));
            // The end of the list is a successful lookup with a null next path. The word is still
            // written, and the status is changed afterwards because Done has set it to OK.
            if (hr >= 0 && next == nullptr) r->status = WTMS_RS_PATHEND;
            return hr;
        }
        break;
    }
    case WTMS_T_PROPERTY: {
        switch (sub) {
        case 0: {
            if (!result.Fits(12)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            Wr32(result.Out(), 1);
            Wr32(result.Out() + 4, 0);
            Wr32(result.Out() + 8, g_pWTMSClass->CountDevices());
            return result.Done(12);
        }
        case 1: {
            OSENGDEVHEADER header;
            OSENGDEVPAYLOAD payload;
            if (!c.Has(4)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            // Works on copies of the device's header and payload. The lookup comes before the room
            // check, so an unknown index is reported as such even when the room is too small.
            if (!g_pWTMSClass->CopyDevice(Rd32(data), &header, &payload)) return result.Fail(WTMS_RS_HANDLE);
            if (!result.Fits(104)) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            UCHAR* out = result.Out();
            // Clearing first supplies the name's terminator and leaves bytes that are not filled
            // below, such as 84 to 103, at zero instead of old buffer contents.
            std::memset(out, 0, 104);
            Wr32(out, 104);
            Wr32(out + 4, caller.Out(reinterpret_cast<ULONG_PTR>(header.DeviceHandle), WTID_DEVHANDLE));
            Wr32(out + 8, payload.DeviceValues[0]);
            Wr32(out + 12, payload.DeviceValues[1]);
            Wr32(out + 16, header.Values[0]);
            Wr32(out + 20, header.Values[1]);
            // The copy stops at a NUL or at the end of DeviceName, which need not be terminated.
            // The name has bytes 24 to 63, so DeviceName must not grow past 40 bytes, or it would
            // run into the data at 64.
            for (ULONG i = 0; i < sizeof(payload.DeviceName) && payload.DeviceName[i] != 0; ++i)
                out[24 + i] = UCHAR(payload.DeviceName[i]);
            std::memcpy(out + 64, payload.Further, 20);
            return result.Done(104);
        }
        case 2:
        case 3:
        case 4:
        case 5: {
            WtmsSpaceScope scope(handle);
            if (!scope.Ok()) return result.Fail(WTMS_RS_HANDLE, E_FAIL);
            const ULONG mode = scope.Node()->synthMode;
            if (sub == 2) return result.Word(scope.Record()->cacheSize);
            if (sub == 3) return result.Word(scope.Record()->cacheMode);
            if (sub == 4) return result.Word(mode);
            // Reached by subtype 5 alone, which reduces the synth mode to two answers: 0 for the
            // GM-off user mode and 0x200 for the modes below it.
            if (mode > WTMS_SYNTH_USER_GM_OFF) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            return result.Word(mode == WTMS_SYNTH_USER_GM_OFF ? 0 : 0x200);
        }
        case 6:
            return result.Word(5);
        case 7:
            // The index is checked against the highest mode before it selects a table entry, so
            // kWtmsEmulationNames needs an entry for each value from 0 to WTMS_SYNTH_USER_GM_OFF.
            if (!c.Has(4) || Rd32(data) > WTMS_SYNTH_USER_GM_OFF) return result.Fail(WTMS_RS_RECORD, E_FAIL);
            return result.Text(kWtmsEmulationNames[Rd32(data)], WTMS_RS_RECORD);
        case 8: {
            ULONG size = 0;
            g_pWTMSClass->QueryLoadedSmplSize(&size);
            return result.Word(size);
        }
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
    return result.Fail(WTMS_RS_UNSERVED);
}
