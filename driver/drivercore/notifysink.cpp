/*
 * Relays events of the driver's mixer line, THVivo and remote objects to the callbacks of user
 * clients. Each wrapper registers itself with the callback manager; Advise then ties one callback
 * to one object through a list entry, and that entry travels as the sink context, so OnEvent knows
 * from it which callback to signal. Unadvise or the wrapper's destructor ends the tie.
 * InitDriverCallbacks must run first, because the reference counts go through the OS interface it
 * stores.
 */
#include "notifysink.h"

#include <string.h>

#include "iasossrv.h"

CDrvBMixerNotifySinkWrap* gpCDrvBMixerNotify = nullptr;
CDrvTHVivoNotifySinkWrap* gpCDrvTHVivoNotify = nullptr;
CDrvRemoteNotifySinkWrap* gpCDrvRemoteNotify = nullptr;

namespace {
IasOSSrv* gpNotifyOsSrv = nullptr;

// Byte offset, in the user client's advise data, of the word handed to the
// object's advise.
const ULONG kAdviseValueOffset = 12;
}  // namespace

template <typename Object, typename SinkI, const GUID& ClientId>
CDrvNotifySinkWrap<Object, SinkI, ClientId>::CDrvNotifySinkWrap() : m_refCount(1),
                                                                    m_client(ClientId)
{
    CCallbackManager::RegisterClient(&m_client, ClientView(), DRV_NOTIFY_BUFFERS, sizeof(DrvEventMessage));
}

template <typename Object, typename SinkI, const GUID& ClientId>
CDrvNotifySinkWrap<Object, SinkI, ClientId>::~CDrvNotifySinkWrap()
{
    // The registration goes first, then the list is emptied; PopFront has unlinked an entry by the
    // time End deletes it.
    CCallbackManager::UnRegisterClient(&m_client);
    // Advises still open end here, so that no object keeps a sink that goes.
    while (DrvAdviseEntry* entry = m_advises.PopFront()) End(entry);
}

template <typename Object, typename SinkI, const GUID& ClientId>
void CDrvNotifySinkWrap<Object, SinkI, ClientId>::End(DrvAdviseEntry* entry)
{
    auto* object = static_cast<Object*>(entry->Object);
    // The sink is withdrawn while the entry's reference still holds the object, and the entry is
    // deleted last because the object has it as its event context.
    object->UnadviseSink(entry->ObjectCookie);
    object->Release();
    delete entry;
}

template <typename Object, typename SinkI, const GUID& ClientId>
void CDrvNotifySinkWrap<Object, SinkI, ClientId>::DeletingDestructor(UINT flags)
{
    this->~CDrvNotifySinkWrap();
    if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);
}

template <typename Object, typename SinkI, const GUID& ClientId>
HRESULT CDrvNotifySinkWrap<Object, SinkI, ClientId>::QueryInterface(REFIID, void** out)
{
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

template <typename Object, typename SinkI, const GUID& ClientId>
ULONG CDrvNotifySinkWrap<Object, SinkI, ClientId>::AddRef()
{
    return gpNotifyOsSrv->InterlockedIncrement(&m_refCount);
}

template <typename Object, typename SinkI, const GUID& ClientId>
ULONG CDrvNotifySinkWrap<Object, SinkI, ClientId>::Release()
{
    ULONG count = gpNotifyOsSrv->InterlockedDecrement(&m_refCount);
    // The count never ends below 1, so releasing does not delete the wrapper: from 1 it drops to
    // 0, is set back and 1 is returned. DeletingDestructor ends its life instead.
    if (LONG(count) < 1) {
        m_refCount = 1;
        count = 1;
    }
    return count;
}

template <typename Object, typename SinkI, const GUID& ClientId>
HRESULT CDrvNotifySinkWrap<Object, SinkI, ClientId>::OnEvent(ULONG event, ULONG value, void* context)
{
    // Built on the stack: events of one wrapper may arrive on several
    // processors at once.
    DrvEventMessage message = {event, value, {0, 0}};
    auto* entry = static_cast<DrvAdviseEntry*>(context);
    if (entry != nullptr) CCallbackManager::Event(sizeof(message), &message, 0, 1, entry->Cookie);
    return S_OK;
}

template <typename Object, typename SinkI, const GUID& ClientId>
HRESULT CDrvNotifySinkWrap<Object, SinkI, ClientId>::Advise(void* cookie, BYTE* data)
{
    auto* callback = static_cast<CCallback*>(cookie);
    if (callback == nullptr || data == nullptr) return E_FAIL;
    // No object named: nothing to advise with.
    void* object = callback->Context();
    if (object == nullptr) return E_FAIL;
    auto* entry = new DrvAdviseEntry{object, callback, 0, nullptr};
    if (entry == nullptr) return E_OUTOFMEMORY;
    ULONG value;
    // Copied bytewise, since a byte pointer promises no alignment. The data must hold at least 16
    // bytes: offset 12 plus the 4 of the word.
    memcpy(&value, data + kAdviseValueOffset, sizeof(value));
    // The entry holds the object until the unadvise: its client may let go
    // of it meanwhile. The object's own result is not looked at: the entry
    // is un-advised later like any other.
    static_cast<Object*>(object)->AddRef();
    // An event may arrive before the entry is on the list; OnEvent needs just its Cookie, which is
    // already set.
    static_cast<Object*>(object)->AdviseSink(SinkView(), value, entry, &entry->ObjectCookie);
    m_advises.Append(entry);
    return S_OK;
}

template <typename Object, typename SinkI, const GUID& ClientId>
HRESULT CDrvNotifySinkWrap<Object, SinkI, ClientId>::Unadvise(void* cookie)
{
    for (DrvAdviseEntry* entry = m_advises.Head(); entry != nullptr; entry = entry->pNext) {
        if (entry->Cookie != cookie) continue;
        // The loop must not go on after this: End deletes the entry, and its pNext with it.
        m_advises.Remove(entry);
        End(entry);
        return S_OK;
    }
    return E_FAIL;
}

// The member definitions are in a source file, so another wrapper type needs its own instantiation
// here to link.
template class CDrvNotifySinkWrap<IDrvBMixerLine, IDrvBMixerNotifySink, IID_IDrvBMixerLine>;
template class CDrvNotifySinkWrap<IDrvTHVivo, IDrvTHVivoNotifySink, IID_IDrvTHVivo>;
template class CDrvNotifySinkWrap<IDrvRemote, IDrvRemoteNotifySink, IID_IDrvRemote>;

void InitDriverCallbacks(IasOSSrv* os)
{
    if (os == nullptr) return;
    os->AddRef();
    gpNotifyOsSrv = os;
    // Must come before the wrappers are made, as their constructors register with the callback
    // manager.
    InitCallbacks(os);
    gpCDrvBMixerNotify = new CDrvBMixerNotifySinkWrap;
    gpCDrvTHVivoNotify = new CDrvTHVivoNotifySinkWrap;
    gpCDrvRemoteNotify = new CDrvRemoteNotifySinkWrap;
}

template <typename Wrap>
static void DeleteWrap(Wrap*& wrap)
{
    if (wrap != nullptr) wrap->DeletingDestructor(TV_DELETE_MEMORY);
    wrap = nullptr;
}

void ExitDriverCallbacks()
{
    if (gpNotifyOsSrv == nullptr) return;
    // The wrappers unregister in their destructors, so they go before ExitCallbacks. The OS
    // pointer is cleared after them, since an object letting go of its sink may still call Release
    // on it.
    DeleteWrap(gpCDrvBMixerNotify);
    DeleteWrap(gpCDrvTHVivoNotify);
    DeleteWrap(gpCDrvRemoteNotify);
    ExitCallbacks();
    IasOSSrv* os = gpNotifyOsSrv;
    gpNotifyOsSrv = nullptr;
    os->Release();
}
