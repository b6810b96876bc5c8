// The proxy services of the bank manager (code WTMS_IOCTL_PROXY): the
// service object, the objects' references, the object API and the callback
// manager. The request is copied before the reply is written (the two
// share one buffer); every object word it names is an id of the caller's.
#include <cstring>
#include <new>

#include "cbkmgr.h"
#include "icallbackmanager.h"
#include "idrvproxy.h"
#include "tvids.h"
#include "wtmsops.h"
#include "wttrace.h"

namespace {

// Builds the word a byte at a time, lowest byte first, so an offset in the request need not be
// aligned: 34 12 00 00 reads as 0x1234. The caller checks that four bytes are there.
ULONG Rd32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
void Wr32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; ++i) p[i] = UCHAR(v >> (8 * i));
}

// The largest request taken: an API call's record with the room it asks.
const ULONG kMaxRequest = 0x10000;

// Sixteen bits wide, so the number after 0xFFFF is 0 again.
USHORT g_clientCounter = 0;

// Service 2: the objects' interfaces and references.
HRESULT ServeObjects(const WtmsCaller& caller, ULONG method, const UCHAR* in, ULONG inLength, UCHAR* out,
                     ULONG outLength, ULONG* returned)
{
    // Within bounds for each method: Proxy takes no request under 12 bytes to this service.
    const ULONG object = Rd32(in + 8);
    if (method == 0) {
        if (inLength < 36 || outLength < 8) return E_FAIL;
        GUID iid;
        std::memcpy(&iid, in + 12, sizeof(iid));
        HRESULT hr = E_FAIL;
        ULONG produced = 0;
        if (iid == IID_INotify) {
            // This interface is refused for every object: the reply carries E_FAIL and a zero id.
            hr = E_FAIL;
        } else if (iid == IID_ICallbackManager) {
            if ((object >> 16) == PROXY_NEW_CLIENT_TAG) {
                // A client number (never an address): the client's manager id.
                produced = g_clientCounter++;
                // The number travels in the second reply word beside a failing status, as no
                // object was handed out.
                hr = E_FAIL;
            } else if (CCallbackManager* manager = CCallbackManager::CreateCallbackMgr(object & 0xFFFF)) {
                hr = g_pWtmsIds->HandOutObject(static_cast<ICallbackManager*>(manager), WTID_CBKMGR, caller.owner,
                                               &produced);
            }
        } else if (ITvUnknown* source = g_pWtmsIds->Object(object, 0, caller.owner)) {
            void* face = nullptr;
            hr = source->QueryInterface(iid, &face);
            // The kind recorded with the id decides what it opens later: ServeApi looks up
            // WTID_API ids and casts them to CWtmsMgr. WTID_SERVICE is left for a face of the
            // service object that is not one of the two API interfaces.
            const bool api = iid == IID_IWtmsMgr || iid == IID_IWtmsMgrEx || source != g_pWtmsSrv;
            // Gives back the lookup's reference; the face got from QueryInterface is a separate
            // one.
            source->Release();
            if (hr >= 0 && face != nullptr)
                hr = g_pWtmsIds->HandOutObject(static_cast<ITvUnknown*>(face), api ? WTID_API : WTID_SERVICE,
                                               caller.owner, &produced);
        }
        // A failed query is told in this word. The call itself returns S_OK, so both words count
        // as the reply.
        Wr32(out, ULONG(hr));
        Wr32(out + 4, produced);
        *returned = 8;
        return S_OK;
    }
    if (method == 1 || method == 2) {
        if (inLength < 12 || outLength < 4) return E_FAIL;
        ULONG count = 1;
        bool ok = true;
        // Object 0 names nothing in the table: it is answered with a count of 1 and no reference
        // changes.
        if (object != 0)
            ok = method == 1 ? g_pWtmsIds->AddUserRef(object, caller.owner, &count)
                             : g_pWtmsIds->ReleaseUserRef(object, caller.owner, &count);
        Wr32(out, ok ? count : ULONG(E_FAIL));
        *returned = 4;
        return S_OK;
    }
    // Other methods succeed with an empty reply, as Proxy set *returned to 0 beforehand.
    return S_OK;
}

// Service 3: the object API.
HRESULT ServeApi(const WtmsCaller& caller, ULONG method, const UCHAR* in, ULONG inLength, UCHAR* out, ULONG outLength,
                 ULONG* returned)
{
    if (outLength < 4) return E_FAIL;
    ITvUnknown* object = inLength >= 12 ? g_pWtmsIds->Object(Rd32(in + 8), WTID_API, caller.owner) : nullptr;
    // Cast down to the class because Run, which takes the caller and explicit lengths, is not part
    // of the interface. The cast rests on the WTID_API kind asked for in the lookup.
    auto* api = static_cast<CWtmsMgr*>(static_cast<IWtmsMgr*>(object));
    HRESULT hr = E_FAIL;
    *returned = 4;
    // A 16-byte request holds the object id at +8 and the index or handle at +12. An open also
    // needs 8 bytes of reply, for the status and the new handle.
    if (api != nullptr && (method == WTMS_API_OPEN || method == WTMS_API_CLOSE) && inLength >= 16 && outLength >= 8) {
        if (method == WTMS_API_OPEN) {
            void* handle = nullptr;
            hr = api->WT_Open(Rd32(in + 12), &handle);
            Wr32(out + 4, ULONG(reinterpret_cast<ULONG_PTR>(handle)));
            *returned = 8;
        } else {
            hr = api->WT_Close(reinterpret_cast<void*>(ULONG_PTR(Rd32(in + 12))));
        }
    } else if (api != nullptr && method >= WTMS_API_LOAD && method <= WTMS_API_QUERY && inLength >= WTMS_API_DATA &&
               outLength >= WTMS_API_REPLY_DATA) {
        WTPROPERTIES properties;
        std::memcpy(&properties, in + WTMS_API_PROPERTIES, sizeof(properties));
        UCHAR* data = out + WTMS_API_REPLY_DATA;
        // On entry the size is the room behind the reply header: with outLength at
        // WTMS_API_REPLY_DATA + 100 Run is told 100. Afterwards the data word is tested for zero
        // and its address is not sent out.
        WTRESULT result = {0, outLength - WTMS_API_REPLY_DATA, ULONG(reinterpret_cast<ULONG_PTR>(data))};
        const CWtmsMgr::Op op = method == WTMS_API_LOAD     ? CWtmsMgr::kLoad
                                : method == WTMS_API_UNLOAD ? CWtmsMgr::kUnLoad
                                                            : CWtmsMgr::kQuery;
        hr = api->Run(op, Rd32(in + 12), properties, in + WTMS_API_DATA, inLength - WTMS_API_DATA, &result, caller);
        // The data word tells where the result data starts in the reply.
        Wr32(out + 4, result.status);
        Wr32(out + 8, result.data != 0 ? result.size : 0);
        Wr32(out + 12, result.data != 0 ? WTMS_API_REPLY_DATA : 0);
        *returned = WTMS_API_REPLY_DATA + (result.data != 0 ? result.size : 0);
    }
    if (object != nullptr) object->Release();
    Wr32(out, ULONG(hr));
    // A failure counts the status word alone, so nothing written behind it is reported as reply.
    // The exact code stays in that word while the return value becomes plain E_FAIL.
    if (hr < 0) *returned = 4;
    return hr < 0 ? E_FAIL : S_OK;
}

// Service 7: the callback manager's requests, with the words it reads put
// back to the objects the caller's ids name.
HRESULT ServeCallback(const WtmsCaller& caller, UCHAR* copy, ULONG inLength, UCHAR* out, ULONG outLength,
                      ULONG* returned)
{
    if (inLength < PROXYREQ_ARGS || outLength < 4) return E_FAIL;
    const ULONG method = Rd32(copy + PROXYREQ_METHOD);
    ITvUnknown* manager = g_pWtmsIds->Object(Rd32(copy + PROXYREQ_OBJECT), WTID_CBKMGR, caller.owner);
    ITvUnknown* advised = nullptr;
    ULONG_PTR cookie = 0;
    bool vetted = manager != nullptr;
    // From here the copy holds an address in place of the id. The reference taken by the lookup
    // keeps the object alive until Dispatch has used it.
    if (vetted) Wr32(copy + PROXYREQ_OBJECT, ULONG(reinterpret_cast<ULONG_PTR>(manager)));
    if (vetted && method == 0 && inLength >= 40) {
        // GUID +12, n +28, data +32, context +32+n: the API object advised.
        const ULONG n = Rd32(copy + 28);
        GUID client;
        std::memcpy(&client, copy + 12, sizeof(client));
        // Compared by subtraction, which cannot wrap after the test for 40 bytes. With n = 16 and
        // a request of 56 bytes the context lies at +48 and ends at +52.
        if (n <= inLength - 40) {
            ULONG context = 0;
            if (client == IID_IWtmsMgr) {
                advised = g_pWtmsIds->Object(Rd32(copy + 32 + n), WTID_API, caller.owner);
                vetted = advised != nullptr;
                context = ULONG(reinterpret_cast<ULONG_PTR>(advised));
            }
            // For any other client the word becomes 0, so a number chosen by the caller does not
            // arrive as an object pointer.
            Wr32(copy + 32 + n, context);
        }
    } else if (vetted && (method == 1 || method == 2)) {
        // The cookie lies at +12 for method 1 and at +28 for method 2, so they need at least 16
        // and 32 bytes.
        const ULONG at = method == 1 ? 12 : 28;
        vetted = inLength >= at + 4 && caller.In(Rd32(copy + at), WTID_COOKIE, &cookie);
        if (vetted) Wr32(copy + at, ULONG(cookie));
    }
    if (vetted) {
        CICallbackManagerProxy::Dispatch(copy, inLength, out, outLength);
    } else {
        Wr32(out, ULONG(E_FAIL));
    }
    *returned = 4;
    // The result is read back from the first reply word, which holds the E_FAIL written above when
    // the request was not vetted.
    const HRESULT hr = HRESULT(Rd32(out));
    if (vetted && method == 0 && outLength >= 8) {
        // The cookie leaves as an id.
        const ULONG word = Rd32(out + 4);
        Wr32(out + 4, hr >= 0 ? caller.Out(word, WTID_COOKIE) : 0);
        *returned = 8;
    } else if (vetted && method == 1 && hr >= 0) {
        // The id goes after a successful unadvise; when that fails it still names the cookie and
        // can be used again.
        g_pWtmsIds->Forget(cookie, WTID_COOKIE);
    } else if (vetted && method == 3 && outLength >= 12) {
        // The count is cut to the room behind the 12 header bytes: 100 bytes in a 64-byte reply
        // give 12 + 52 = 64.
        const ULONG bytes = Rd32(out + 8);
        *returned = 12 + (bytes < outLength - 12 ? bytes : outLength - 12);
    }
    // The notify sink's Advise takes a reference of its own, so the lookup's can go.
    if (advised != nullptr) advised->Release();
    if (manager != nullptr) manager->Release();
    return S_OK;
}

}  // namespace

HRESULT WtmsCore::Proxy(const WtmsCaller& from, void* input, void* output, ULONG inLength, ULONG outLength,
                        ULONG* returned)
{
    // Every caller of this channel names objects by ids.
    const WtmsCaller caller{from.owner, true};
    *returned = 0;
    // Eight bytes cover the service and method words read below; each service checks its further
    // fields itself.
    if (input == nullptr || inLength < 8 || inLength > kMaxRequest || output == nullptr || outLength < 4) return E_FAIL;
    auto* in = new (std::nothrow) UCHAR[inLength];
    if (in == nullptr) return E_OUTOFMEMORY;
    std::memcpy(in, input, inLength);
    auto* out = static_cast<UCHAR*>(output);
    const ULONG service = Rd32(in);
    const ULONG method = Rd32(in + 4);
    HRESULT hr = E_FAIL;
    switch (service) {
    case WTMS_SVC_SERVICE:
        hr = S_OK;
        if (method == 0) {
            ULONG id = 0;
            WtmsSrv* srv = GetWtmsSrv();
            // The id stays 0, and is sent as 0, when there is no service object.
            if (srv != nullptr) g_pWtmsIds->HandOutObject(srv, WTID_SERVICE, caller.owner, &id);
            Wr32(out, id);
            *returned = 4;
        }
        break;
    case WTMS_SVC_OBJECTS:
        hr = inLength >= 12 ? ServeObjects(caller, method, in, inLength, out, outLength, returned) : E_FAIL;
        break;
    case WTMS_SVC_API:
        hr = ServeApi(caller, method, in, inLength, out, outLength, returned);
        break;
    case WTMS_SVC_CALLBACK:
        hr = ServeCallback(caller, in, inLength, out, outLength, returned);
        break;
    default:
        WtTrace("WtmsCore::HLXDispatch() - Invalid HLX service %x", service);
        Wr32(out, 2);
        *returned = 4;
        break;
    }
    // Every service leaves the switch by break, so the copy is freed on each path after its
    // allocation.
    delete[] in;
    return hr;
}
