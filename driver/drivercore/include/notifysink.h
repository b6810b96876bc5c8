// The kernel clients of the callback manager for the card's objects that
// report events to user mode: the mixer lines, the product control and the
// remote control. When a user client advises for one of their GUIDs, the
// wrapper advises itself as the event sink of the object the client named;
// each event the object reports is posted, as a 16-byte message, to that
// client's queue. The wrapper holds the object from the advise to the
// unadvise (the client's own unadvise, or the end of its manager when the
// client goes). InitDriverCallbacks and ExitDriverCallbacks start and end
// the callback manager and the three wrappers with the audio driver.
#pragma once

#include "cbkmgr.h"
#include "idrvnotify.h"

class IasOSSrv;

// One advise of a wrapper with an object.
struct DrvAdviseEntry {
    void* Object;        // the advised object (the cookie's context), referenced
    CCallback* Cookie;   // the callback manager's cookie
    ULONG ObjectCookie;  // what the object's advise returned
    DrvAdviseEntry* pNext;
    TV_DRIVER_MEMORY()
};

// The message each event becomes: event, value, eight bytes of zero.
struct DrvEventMessage {
    ULONG Event;
    ULONG Value;
    ULONG Reserved[2];
};
static_assert(sizeof(DrvEventMessage) == 16, "the event message is 16 bytes");

// Buffers each advise adds to the wrapper's pool.
#define DRV_NOTIFY_BUFFERS 16UL

// The wrapper of one sink interface: the client GUID it registers under,
// and the object interface whose AdviseSink and UnadviseSink slots it
// calls with the sink view.
template <typename Object, typename SinkI, const GUID& ClientId>
class CDrvNotifySinkWrap : public SinkI, public IR0CbkClient {
public:
    using Sink = SinkI;
    TV_DRIVER_MEMORY()
    CDrvNotifySinkWrap();

    // Both faces: QueryInterface always fails; the count never drops below
    // 1, so Release never deletes.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) override;  // 3
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags);                        // 4
    HRESULT STDMETHODCALLTYPE Advise(void* cookie, BYTE* data) override;
    HRESULT STDMETHODCALLTYPE Unadvise(void* cookie) override;

    Sink* SinkView() { return this; }
    IR0CbkClient* ClientView() { return this; }

protected:
    ~CDrvNotifySinkWrap();

private:
    // Unadvises the entry's object, lets go of it and frees the entry.
    void End(DrvAdviseEntry* entry);

    ULONG m_refCount;
    GUID m_client;
    TvChain<DrvAdviseEntry, &DrvAdviseEntry::pNext> m_advises;
};

class CDrvBMixerNotifySinkWrap : public CDrvNotifySinkWrap<IDrvBMixerLine, IDrvBMixerNotifySink, IID_IDrvBMixerLine> {};
class CDrvTHVivoNotifySinkWrap : public CDrvNotifySinkWrap<IDrvTHVivo, IDrvTHVivoNotifySink, IID_IDrvTHVivo> {};
class CDrvRemoteNotifySinkWrap : public CDrvNotifySinkWrap<IDrvRemote, IDrvRemoteNotifySink, IID_IDrvRemote> {};

extern CDrvBMixerNotifySinkWrap* gpCDrvBMixerNotify;
extern CDrvTHVivoNotifySinkWrap* gpCDrvTHVivoNotify;
extern CDrvRemoteNotifySinkWrap* gpCDrvRemoteNotify;

void InitDriverCallbacks(IasOSSrv* os);
void ExitDriverCallbacks();
