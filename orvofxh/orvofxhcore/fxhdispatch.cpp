// FXHDispatch: user requests to the host's kernel objects. A user-mode
// proxy turns each method call into a request {interface code, method
// index, object id, arguments}; the stub of the interface code checks the
// request against the method's layout, looks every id up with the kind the
// method needs, calls the slot with kernel copies of the arguments and
// writes the results into the reply from offset 4, the method's result in
// word 0. Interfaces the objects return leave as ids.
//
// A request shorter than its method's layout, or carrying a size or count
// that its request or reply cannot hold, is refused: nothing is called or
// written. A well-formed request naming an id the owner does not hold as
// the kind needed gets E_FAIL and calls nothing. An interface code no stub
// serves gets FXH_UNSERVED; a method its stub does not serve gets no reply
// at all (nothing written, no bytes returned), so that a proxy's reply
// keeps what it held.
#include <string.h>
#include <new>

#include "cbkmgr.h"
#include "fxhcore.h"
#include "fxhshared.h"
#include "fxhwrap.h"
#include "ifxengine.h"
#include "pluginmgr.h"

namespace {

const ULONG kMaxRequest = 0x100000;  // largest request taken (images, saved state)
const ULONG kObject = 8;             // the object id
const ULONG kInstanceKind = 0x203;   // word: a plug-in's instance identity
FXHCOPYTOUSER g_copyToUser = nullptr;
LONG g_clientCounter = 0;

ULONG Read32(const BYTE* p)
{
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}
ULONG ReadBig32(const BYTE* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | ULONG(p[3]); }
ULONG Word(const void* p) { return ULONG(reinterpret_cast<ULONG_PTR>(p)); }

// The kind an interface leaves as when user mode queries for it.
ULONG KindOf(REFIID iid)
{
    static const struct {
        const GUID* iid;
        ULONG kind;
    } kinds[] = {
        {&IID_IPlugin, FXHK_PLUGIN},           {&IID_IPluginContainer, FXHK_CONTAINER},
        {&IID_IPluginPort, FXHK_PORT},         {&IID_IPluginParameterSet, FXHK_PARAMSET},
        {&IID_IPluginEngine, FXHK_ENGINE},     {&IID_IPluginManager, FXHK_MANAGER},
        {&IID_IFXEngine, FXHK_FXENGINE},       {&IID_IFXEngineProgram, FXHK_PROGRAM},
        {&IID_IPluginIOEngine, FXHK_IOENGINE}, {&IID_IPluginIOBackDoor, FXHK_BACKDOOR},
    };
    for (const auto& k : kinds)
        if (*k.iid == iid) return k.kind;
    return FXHK_UNKNOWN;
}

// One request in flight: the kernel copy of the request, the reply, the
// owner, the objects looked up (released at the end) and the kernel buffers
// made for it.
class Call {
public:
    Call(ULONG owner, const BYTE* in, ULONG inLength, BYTE* out, ULONG outLength)
        : m_owner(owner),
          m_in(in),
          m_inLength(inLength),
          m_out(out),
          m_outLength(outLength)
    {}
    ~Call()
    {
        for (ULONG i = 0; i < m_heldCount; ++i) m_held[i]->Release();
        for (ULONG i = 0; i < m_bufferCount; ++i) delete[] m_buffers[i];
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ULONG Method() const { return W(4); }
    ULONG InLength() const { return m_inLength; }
    ULONG OutLength() const { return m_outLength; }
    ULONG Owner() const { return m_owner; }
    // Request fields; the layout check came first.
    ULONG W(ULONG at) const { return Read32(m_in + at); }
    USHORT H(ULONG at) const { return USHORT(m_in[at] | m_in[at + 1] << 8); }
    GUID G(ULONG at) const
    {
        GUID g;
        memcpy(&g, m_in + at, sizeof(g));
        return g;
    }
    const BYTE* At(ULONG at) const { return m_in + at; }
    // The request copy itself, for a stub that reads words put back into it.
    BYTE* Own() { return const_cast<BYTE*>(m_in); }
    BYTE* Out() { return m_out; }
    // A stub that wrote the reply itself wrote n bytes of it.
    void Wrote(ULONG n)
    {
        if (n <= m_outLength && n > m_written) m_written = n;
    }
    // Forgets what was written: only the E_FAIL of a bad id goes back.
    void Reset() { m_written = 0; }

    // Whether the request holds `in` bytes and the reply `out`; the
    // request is refused otherwise.
    bool Fits(ULONG in, ULONG out)
    {
        if (m_inLength < in || m_outLength < out) m_refused = true;
        return !m_refused;
    }
    void Refuse() { m_refused = true; }
    bool Refused() const { return m_refused; }
    bool Stopped() const { return m_refused || m_badId || m_short; }
    bool BadId() const { return m_badId; }
    bool OutOfMemory() const { return m_short; }
    ULONG Written() const { return m_written; }

    void Bytes(ULONG at, const void* data, ULONG n)
    {
        if (at > m_outLength || n > m_outLength - at) return;
        if (n != 0) memcpy(m_out + at, data, n);
        if (at + n > m_written) m_written = at + n;
    }
    void Put(ULONG at, ULONG v) { Bytes(at, &v, 4); }
    void Put16(ULONG at, USHORT v) { Bytes(at, &v, 2); }
    void Result(HRESULT hr) { Put(0, ULONG(hr)); }

    // The object that the id at `at` names as kind, held to the end of the
    // call; id 0 gives null where nullable. Any other id stops the call.
    template <class T>
    T* Obj(ULONG at, ULONG kind, bool nullable = false)
    {
        const ULONG id = W(at);
        if (id == 0 && nullable) return nullptr;
        void* face = id != 0 ? g_fxhIds->Object(id, kind, m_owner) : nullptr;
        if (face == nullptr) {
            m_badId = true;
            return nullptr;
        }
        Hold(static_cast<ITvUnknown*>(face));
        return static_cast<T*>(face);
    }
    void Hold(ITvUnknown* object)
    {
        if (m_heldCount < kHeld)
            m_held[m_heldCount++] = object;
        else
            object->Release();  // never reached: a method names at most three
    }
    void Bad() { m_badId = true; }
    // A returned interface as kind: its id; the callee's reference becomes
    // user mode's.
    ULONG Give(void* face, ULONG kind)
    {
        ULONG id = 0;
        if (face != nullptr) g_fxhIds->Give(face, kind, m_owner, &id);
        return id;
    }
    ULONG GiveWord(ULONG word, ULONG kind)
    {
        ULONG id = 0;
        g_fxhIds->GiveWord(word, kind, m_owner, &id);
        return id;
    }

    // A kernel buffer of n bytes (at least 1) holding the request's bytes
    // from `from` (zero past them).
    BYTE* Buffer(ULONG n, ULONG from = 0, ULONG copy = 0)
    {
        if (m_bufferCount == kBuffers) {
            m_short = true;
            return nullptr;
        }
        BYTE* b = new (std::nothrow) BYTE[n != 0 ? n : 1];
        if (b == nullptr) {
            m_short = true;
            return nullptr;
        }
        memset(b, 0, n != 0 ? n : 1);
        if (copy != 0) memcpy(b, m_in + from, copy < n ? copy : n);
        m_buffers[m_bufferCount++] = b;
        return b;
    }
    // A record of the method's output, starting as the request's bytes at
    // `at`; copied into the reply at 4 after the call.
    template <class R, class F>
    void RecordOut(ULONG at, F call)
    {
        R record;
        memcpy(&record, m_in + at, sizeof(record));
        Result(call(&record));
        Bytes(4, &record, sizeof(record));
    }
    // A size s at `at` of a buffer at `from` that the method fills and the
    // reply carries at 4: s must fit both the request and the reply.
    BYTE* Sized(ULONG at, ULONG from)
    {
        const ULONG s = W(at);
        if (s > m_inLength - from || s > m_outLength - 4) {
            m_refused = true;
            return nullptr;
        }
        return Buffer(s, from, s);
    }

private:
    static const ULONG kHeld = 4;
    static const ULONG kBuffers = 4;
    ULONG m_owner;
    const BYTE* m_in;
    ULONG m_inLength;
    BYTE* m_out;
    ULONG m_outLength;
    ULONG m_written = 0;
    bool m_refused = false, m_badId = false, m_short = false;
    ITvUnknown* m_held[kHeld] = {};
    ULONG m_heldCount = 0;
    BYTE* m_buffers[kBuffers] = {};
    ULONG m_bufferCount = 0;
};

// A method of a stub: the bytes its request and reply need, and what it
// does. Null: not served.
struct Method {
    ULONG in, out;
    void (*serve)(Call& c);
};

template <ULONG N>
void Serve(Call& c, const Method (&table)[N])
{
    const ULONG m = c.Method();
    if (m >= N || table[m].serve == nullptr) return;  // not served: no reply
    if (c.Fits(table[m].in, table[m].out)) table[m].serve(c);
}

// ------------------------------------------------- code 192: host service

void HostManager(Call& c)
{
    PluginManager* manager = FxhManager();
    c.Put(0, manager != nullptr ? c.Give(static_cast<IPluginManager*>(manager), FXHK_MANAGER) : 0);
}

const Method kHostService[] = {
    {}, {}, {}, {}, {8, 4, HostManager}, {8, 0, [](Call&) { FXH_SyncWithLibrarian(); }},
};

// ----------------------------------------- code 195: references, queries

void ProxyQuery(Call& c)
{
    GUID iid = c.G(12);
    if (iid == IID_IRealUnknown) iid = IID_IUnknown;
    const ULONG value = c.W(kObject);
    ULONG produced = 0;
    HRESULT hr = E_FAIL;
    if (iid == IID_INotify) {
        hr = E_FAIL;
    } else if (iid == IID_ICallbackManager) {
        if ((value >> 16) == (FXH_NEW_CLIENT >> 16)) {
            // A new client number: 1, 2, ... (never 0 or 0xFFFF), carried by
            // E_FAIL; the number is the owner's from then on.
            ULONG number;
            do {
                number = ULONG(__atomic_add_fetch(&g_clientCounter, 1, __ATOMIC_SEQ_CST)) & 0xFFFF;
            } while (number == 0 || number == 0xFFFF);
            c.GiveWord(number, FXHK_CLIENT);
            produced = number;
        } else if (g_fxhIds->HoldsWord(value & 0xFFFF, FXHK_CLIENT, c.Owner())) {
            CCallbackManager* manager = CCallbackManager::CreateCallbackMgr(value & 0xFFFF);
            produced = c.Give(static_cast<ICallbackManager*>(manager), FXHK_CBKMGR);
            hr = produced != 0 ? S_OK : E_FAIL;
        } else {
            return c.Bad();
        }
    } else {
        // Kinds the proxies never ask for are refused without a call.
        const ULONG kind = c.W(32);
        if (kind == 9 || kind == 10 || kind == 11 || kind > 15) {
            hr = E_FAIL;
        } else {
            auto* object = c.Obj<ITvUnknown>(kObject, FXHK_ANY);
            if (object == nullptr) return;
            void* out = nullptr;
            hr = object->QueryInterface(iid, &out);
            produced = c.Give(out, KindOf(iid));
        }
    }
    c.Result(hr);
    c.Put(4, produced);
}

// AddRef and Release act on the references this owner holds.
void ProxyCount(Call& c, bool add)
{
    const ULONG id = c.W(kObject), kind = c.W(12);
    if (id == 0 || kind == 9 || kind == 11 || kind > 15) return c.Put(0, 1);
    ULONG count = 0;
    if (!(add ? g_fxhIds->AddUser(id, c.Owner(), &count) : g_fxhIds->ReleaseUser(id, c.Owner(), &count)))
        return c.Bad();
    c.Put(0, count);
}

const Method kProxyMgr[] = {
    {36, 8, ProxyQuery},
    {16, 4, [](Call& c) { ProxyCount(c, true); }},
    {16, 4, [](Call& c) { ProxyCount(c, false); }},
    {},
    {},
    {},
    {12, 4, [](Call& c) { c.Put(0, 0); }},
};

// ------------------------------------------------ code 203: the manager

IPluginManager* Manager(Call& c) { return c.Obj<IPluginManager>(kObject, FXHK_MANAGER); }

void ManagerSave(Call& c)
{
    IPluginManager* m = Manager(c);
    auto* plugin = c.Obj<IPlugin>(12, FXHK_PLUGIN);
    const ULONG s = c.W(16);
    if (s > c.InLength() - 28 || s > c.OutLength() - 12) return c.Refuse();
    BYTE* buffer = c.Buffer(s, 20, s);
    if (c.Stopped()) return;
    ULONG first = c.W(20 + s), second = c.W(24 + s);
    c.Result(m->SavePlugin(plugin, s, buffer, &first, &second));
    c.Bytes(4, buffer, s);
    c.Put(4 + s, first);
    c.Put(8 + s, second);
}

void ManagerRestore(Call& c)
{
    IPluginManager* m = Manager(c);
    const GUID clsid = c.G(12);
    auto* engine = c.Obj<IPluginEngine>(32, FXHK_ENGINE, true);
    const ULONG d = c.W(36);
    if (d > c.InLength() - 48) return c.Refuse();
    const ULONG n = c.W(44 + d);
    if (n > (c.OutLength() - 8) / 8) return c.Refuse();
    if (c.Stopped()) return;
    // The map is a host buffer of n entries, none for 0.
    if (n == 0) return c.Result(E_FAIL);
    BYTE* data = c.Buffer(d, 40, d);
    // Without a class the manager reads it from the image's "pinf" chunk:
    // an image that is a RIFX form or a list must lie inside the data.
    if (clsid == GUID_NULL && data != nullptr &&
        (d < 8 ||
         ((ReadBig32(data) == 0x52494658UL || ReadBig32(data) == 0x4C495354UL) && ReadBig32(data + 4) > d - 8)))
        return c.Refuse();
    auto* map = reinterpret_cast<_PLUGIN_INSTANCEMAP*>(c.Buffer(n * 8));
    if (c.Stopped()) return;
    IPlugin* plugin = nullptr;
    c.Result(m->RestorePlugin(clsid, PLUGIN_ATTRIB(c.W(28)), engine, data, &plugin, n, map));
    c.Put(4, c.Give(plugin, FXHK_PLUGIN));
    for (ULONG i = 0; i < n; ++i) {
        c.Put(8 + 8 * i, map[i].Value);
        c.Put(12 + 8 * i, c.Give(map[i].Plugin, FXHK_PLUGIN));
    }
}

void ManagerPresetInfo(Call& c, bool ordinal)
{
    IPluginManager* m = Manager(c);
    if (c.Stopped()) return;
    c.RecordOut<_PRESET_INFO>(32, [&](_PRESET_INFO* info) {
        return ordinal ? m->GetPresetOrdinal(c.G(12), c.W(28), info) : m->EnumSystemPresets(c.G(12), c.W(28), info);
    });
}

const Method kManager[] = {
    {2196, 2184,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         if (c.Stopped()) return;
         IPluginEngine* engine = nullptr;
         c.RecordOut<_ENGINE_INFO>(16,
                                   [&](_ENGINE_INFO* info) { return m->EnumPluginEngines(c.W(12), info, &engine); });
         c.Put(2180, c.Give(engine, FXHK_ENGINE));
     }},
    {20, 8,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         if (c.Stopped()) return;
         IPlugin* plugin = nullptr;
         c.Result(m->EnumLoadedPlugins(c.W(12), &plugin));
         c.Put(4, c.Give(plugin, FXHK_PLUGIN));
     }},
    {2504, 2492,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         if (c.Stopped()) return;
         GUID clsid = c.G(16);
         _PLUGIN_INFO info;
         memcpy(&info, c.At(32), sizeof(info));
         c.Result(m->EnumAvailablePlugins(c.W(12), &clsid, &info));
         c.Bytes(4, &clsid, sizeof(clsid));
         c.Bytes(20, &info, sizeof(info));
     }},
    {40, 8,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         auto* engine = c.Obj<IPluginEngine>(32, FXHK_ENGINE, true);
         if (c.Stopped()) return;
         IPlugin* plugin = nullptr;
         c.Result(m->LoadPlugin(c.G(12), PLUGIN_ATTRIB(c.W(28)), engine, &plugin));
         c.Put(4, c.Give(plugin, FXHK_PLUGIN));
     }},
    {16, 4,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         auto* plugin = c.Obj<IPlugin>(12, FXHK_PLUGIN);
         if (!c.Stopped()) c.Result(m->UnloadPlugin(plugin));
     }},
    {16, 4,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         auto* engine = c.Obj<IPluginEngine>(12, FXHK_ENGINE, true);
         if (!c.Stopped()) c.Result(m->UnloadAllPlugins(engine));
     }},
    {28, 12, ManagerSave},
    {48, 8, ManagerRestore},
    {212, 184, [](Call& c) { ManagerPresetInfo(c, false); }},
    {32, 4,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         BYTE* buffer = c.Sized(28, 32);
         if (c.Stopped()) return;
         c.Result(m->GetSystemPreset(c.G(12), c.W(28), buffer));
         c.Bytes(4, buffer, c.W(28));
     }},
    {48, 4,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         if (!c.Stopped()) c.Result(m->SetPresetOrdinal(c.G(12), c.W(28), c.G(32)));
     }},
    {212, 184, [](Call& c) { ManagerPresetInfo(c, true); }},
    {20, 8,
     [](Call& c) {
         IPluginManager* m = Manager(c);
         auto* plugin = c.Obj<IPlugin>(12, FXHK_PLUGIN);
         if (c.Stopped()) return;
         // The identity leaves as an id: equal for every wrapper of a plug-in.
         ULONG id = 0;
         c.Result(m->GetInstanceID(plugin, &id));
         c.Put(4, c.GiveWord(id, kInstanceKind));
     }},
};

// ---------------------------------- codes 197 and 201: plug-ins, containers

template <ULONG Kind>
IPlugin* Plugin(Call& c)
{
    return c.Obj<IPlugin>(kObject, Kind);
}

template <ULONG Kind>
void PluginInitialize(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    // The services are the host's own: user mode has no id for them.
    if (c.W(12) != 0) c.Bad();
    auto* manager = c.Obj<IPluginManager>(16, FXHK_MANAGER, true);
    if (c.Stopped()) return;
    PluginManager* host = FxhManager();
    IFXHOSSrv* services = host != nullptr ? host->Services() : nullptr;
    c.Result(p->Initialize(services, manager));
    if (host != nullptr) host->Release();
}

template <ULONG Kind>
void PluginInfo(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    if (!c.Stopped()) c.RecordOut<_PLUGIN_INFO>(12, [&](_PLUGIN_INFO* info) { return p->GetInfo(info); });
}

template <ULONG Kind>
void PluginExtraInfo(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    BYTE* buffer = c.Sized(28, 32);
    if (c.Stopped()) return;
    c.Result(p->GetExtraInfo(c.G(12), c.W(28), buffer));
    c.Bytes(4, buffer, c.W(28));
}

template <ULONG Kind>
void PluginStatus(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    if (!c.Stopped()) c.RecordOut<_PLUGIN_STATUS>(12, [&](_PLUGIN_STATUS* s) { return p->GetStatus(s); });
}

template <ULONG Kind>
void PluginEngineOf(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    if (c.Stopped()) return;
    IPluginEngine* engine = nullptr;
    c.Result(p->GetEngine(&engine));
    c.Put(4, c.Give(engine, FXHK_ENGINE));
}

template <ULONG Kind, bool Load>
void PluginOnEngine(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    auto* engine = c.Obj<IPluginEngine>(12, FXHK_ENGINE, true);
    if (!c.Stopped()) c.Result(Load ? p->Load(engine) : p->IsLoadable(engine));
}

template <ULONG Kind, HRESULT (STDMETHODCALLTYPE IPlugin::*Slot)()>
void PluginCall(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    if (!c.Stopped()) c.Result((p->*Slot)());
}

template <ULONG Kind, bool In>
void PluginPort(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    if (c.Stopped()) return;
    IPluginPort* port = nullptr;
    c.Result(In ? p->GetInport(c.W(12), &port) : p->GetOutport(c.W(12), &port));
    c.Put(4, c.Give(port, FXHK_PORT));
}

template <ULONG Kind>
void PluginClass(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    if (!c.Stopped()) c.RecordOut<GUID>(12, [&](GUID* clsid) { return p->GetClassID(clsid); });
}

// Restore: the instance map is a kernel buffer of c entries, written back
// from reply offset `mapAt`; the plug-ins it names leave as ids.
template <ULONG Kind, ULONG MapAt>
void PluginRestore(Call& c)
{
    IPlugin* p = Plugin<Kind>(c);
    const ULONG d = c.W(12);
    if (d > c.InLength() - 24) return c.Refuse();
    const ULONG count = c.W(16 + d), cursorWord = c.W(20 + d);
    if (d != 0 && (c.OutLength() < MapAt || count > (c.OutLength() - MapAt) / 8)) return c.Refuse();
    if (c.Stopped()) return;
    if (d == 0) return c.Result(p->Restore(nullptr, nullptr, nullptr));
    BYTE* data = c.Buffer(d, 16, d);
    auto* map = reinterpret_cast<_PLUGIN_INSTANCEMAP*>(c.Buffer(count * 8));
    if (c.Stopped()) return;
    ULONG left = count;
    _PLUGIN_INSTANCEMAP* cursor = map;
    c.Result(p->Restore(data, &left, &cursor));
    const ULONG written = cursor < map ? 0 : cursor > map + count ? count : ULONG(cursor - map);
    c.Put(4, left);
    c.Put(8, cursorWord + 8 * written);
    for (ULONG i = 0; i < written; ++i) {
        c.Put(MapAt + 8 * i, map[i].Value);
        c.Put(MapAt + 4 + 8 * i, c.Give(map[i].Plugin, FXHK_PLUGIN));
    }
}

// The slots a plug-in and a container share, by their method indexes.
#define FXH_PLUGIN_METHODS(K)                                                                                \
    {20, 4, PluginInitialize<K>}, {12 + 2472, 4 + 2472, PluginInfo<K>}, {16, 8, PluginStatus<K>},            \
        {16, 8, PluginEngineOf<K>}, {16, 4, PluginOnEngine<K, false>}, {16, 4, PluginOnEngine<K, true>},     \
        {12, 4, PluginCall<K, &IPlugin::Unload>}, {12, 4, PluginCall<K, &IPlugin::Start>},                   \
        {12, 4, PluginCall<K, &IPlugin::Stop>}, {20, 8, PluginPort<K, true>}, {20, 8, PluginPort<K, false>}, \
    {                                                                                                        \
        28, 20, PluginClass<K>                                                                               \
    }

// clang-format off
const Method kPlugin[] = {
    {20, 4, PluginInitialize<FXHK_PLUGIN>}, {12 + 2472, 4 + 2472, PluginInfo<FXHK_PLUGIN>},
    {32, 4, PluginExtraInfo<FXHK_PLUGIN>},  {16, 8, PluginStatus<FXHK_PLUGIN>},
    {16, 8, PluginEngineOf<FXHK_PLUGIN>},   {16, 4, PluginOnEngine<FXHK_PLUGIN, false>},
    {16, 4, PluginOnEngine<FXHK_PLUGIN, true>}, {12, 4, PluginCall<FXHK_PLUGIN, &IPlugin::Unload>},
    {12, 4, PluginCall<FXHK_PLUGIN, &IPlugin::Start>}, {12, 4, PluginCall<FXHK_PLUGIN, &IPlugin::Stop>},
    {20, 8, PluginPort<FXHK_PLUGIN, true>}, {20, 8, PluginPort<FXHK_PLUGIN, false>},
    {28, 20, PluginClass<FXHK_PLUGIN>},     {},
    {24, 12, PluginRestore<FXHK_PLUGIN, 12>},
};
// clang-format on

IPluginContainer* Container(Call& c) { return c.Obj<IPluginContainer>(kObject, FXHK_CONTAINER); }

template <bool Add>
void ContainerMember(Call& c)
{
    IPluginContainer* p = Container(c);
    auto* plugin = c.Obj<IPlugin>(12, FXHK_PLUGIN);
    if (!c.Stopped()) c.Result(Add ? p->AddPlugin(plugin) : p->RemovePlugin(plugin));
}

// Index 3: GetPlugins; 0, 1: the bridges; 2: GetBridgePort.
template <ULONG Which>
void ContainerPort(Call& c)
{
    IPluginContainer* p = Container(c);
    if (c.Stopped()) return;
    void* out = nullptr;
    HRESULT hr;
    if (Which == 3)
        hr = p->GetPlugins(c.W(12), reinterpret_cast<IPlugin**>(&out));
    else if (Which == 2)
        hr = p->GetBridgePort(c.W(12), reinterpret_cast<IPluginPort**>(&out));
    else if (Which == 0)
        hr = p->CreateInportBridge(c.G(12), reinterpret_cast<IPluginPort**>(&out));
    else
        hr = p->CreateOutportBridge(c.G(12), reinterpret_cast<IPluginPort**>(&out));
    c.Result(hr);
    c.Put(4, c.Give(out, Which == 3 ? FXHK_PLUGIN : FXHK_PORT));
}

// clang-format off
const Method kContainer[] = {
    FXH_PLUGIN_METHODS(FXHK_CONTAINER),
    {},
    {24, 68, PluginRestore<FXHK_CONTAINER, 68>},
    {}, {},
    {32, 4, PluginExtraInfo<FXHK_CONTAINER>},
    {16, 4, ContainerMember<true>}, {16, 4, ContainerMember<false>},
    {20, 8, ContainerPort<3>}, {32, 8, ContainerPort<0>}, {32, 8, ContainerPort<1>},
    {16, 4,
     [](Call& c) {
         IPluginContainer* p = Container(c);
         auto* port = c.Obj<IPluginPort>(12, FXHK_PORT);
         if (!c.Stopped()) c.Result(p->DestroyBridgePort(port));
     }},
    {20, 8, ContainerPort<2>},
};
// clang-format on
#undef FXH_PLUGIN_METHODS

// ---------------------------------------------------------- code 198: ports

IPluginPort* Port(Call& c) { return c.Obj<IPluginPort>(kObject, FXHK_PORT); }

template <HRESULT (STDMETHODCALLTYPE IPluginPort::*Slot)(IPluginPort*)>
void PortWith(Call& c)
{
    IPluginPort* p = Port(c);
    auto* other = c.Obj<IPluginPort>(12, FXHK_PORT);
    if (!c.Stopped()) c.Result((p->*Slot)(other));
}

const Method kPort[] = {
    {16, 8,
     [](Call& c) {
         IPluginPort* p = Port(c);
         if (c.Stopped()) return;
         IPlugin* plugin = nullptr;
         c.Result(p->GetPlugin(&plugin));
         c.Put(4, c.Give(plugin, FXHK_PLUGIN));
     }},
    {36, 28,
     [](Call& c) {
         IPluginPort* p = Port(c);
         if (!c.Stopped()) c.RecordOut<_PORT_INFO>(12, [&](_PORT_INFO* info) { return p->GetInfo(info); });
     }},
    {16, 8,
     [](Call& c) {
         IPluginPort* p = Port(c);
         if (!c.Stopped()) c.RecordOut<ULONG>(12, [&](ULONG* id) { return p->GetID(id); });
     }},
    {16, 4, PortWith<&IPluginPort::Connect>},
    {16, 4, PortWith<&IPluginPort::Receive>},
    {16, 4, PortWith<&IPluginPort::Disconnect>},
    {20, 8,
     [](Call& c) {
         IPluginPort* p = Port(c);
         if (c.Stopped()) return;
         IPluginPort* port = nullptr;
         c.Result(p->GetConnectedPort(c.W(12), &port));
         c.Put(4, c.Give(port, FXHK_PORT));
     }},
    {},
    {},
    {32, 4,
     [](Call& c) {
         IPluginPort* p = Port(c);
         BYTE* buffer = c.Sized(28, 32);
         if (c.Stopped()) return;
         c.Result(p->GetExtraInfo(c.G(12), c.W(28), buffer));
         c.Bytes(4, buffer, c.W(28));
     }},
};

// ---------------------------------------------- code 199: parameter sets

IPluginParameterSet* Params(Call& c) { return c.Obj<IPluginParameterSet>(kObject, FXHK_PARAMSET); }

// A method (index at 12) that fills a record R of the request's bytes at 16.
template <class R, HRESULT (STDMETHODCALLTYPE IPluginParameterSet::*Slot)(ULONG, R*)>
void ParamOut(Call& c)
{
    IPluginParameterSet* p = Params(c);
    if (!c.Stopped()) c.RecordOut<R>(16, [&](R* record) { return (p->*Slot)(c.W(12), record); });
}

const Method kParams[] = {
    {28, 20,
     [](Call& c) {
         IPluginParameterSet* p = Params(c);
         if (!c.Stopped())
             c.RecordOut<_PARAMSET_INFO>(12, [&](_PARAMSET_INFO* info) { return p->GetParameterSetInfo(info); });
     }},
    {24, 12, ParamOut<_PARAM_INFO, &IPluginParameterSet::GetInfo>},
    {40, 28, ParamOut<_PARAM_AUTOMATION, &IPluginParameterSet::GetAutomation>},
    {40, 4,
     [](Call& c) {
         IPluginParameterSet* p = Params(c);
         if (c.Stopped()) return;
         _PARAM_AUTOMATION automation;
         memcpy(&automation, c.At(16), sizeof(automation));
         c.Result(p->SetAutomation(c.W(12), &automation));
     }},
    {20, 8, ParamOut<_PARAM_STATUS, &IPluginParameterSet::GetStatus>},
    {32, 20, ParamOut<GUID, &IPluginParameterSet::GetName>},
    {32, 20, ParamOut<GUID, &IPluginParameterSet::GetHelp>},
    {32, 20, ParamOut<_PARAM_LIMITS, &IPluginParameterSet::GetLimits>},
    {20, 8, ParamOut<_PARAM_VALUE, &IPluginParameterSet::GetDefaultValue>},
    {20, 8, ParamOut<_PARAM_VALUE, &IPluginParameterSet::GetValue>},
    {20, 4,
     [](Call& c) {
         IPluginParameterSet* p = Params(c);
         if (c.Stopped()) return;
         _PARAM_VALUE value;
         memcpy(&value, c.At(16), sizeof(value));
         c.Result(p->SetValue(c.W(12), value));
     }},
    {68, 56, ParamOut<_tvlocdisp, &IPluginParameterSet::GetDisplay>},
    {72, 56,
     [](Call& c) {
         IPluginParameterSet* p = Params(c);
         if (c.Stopped()) return;
         _PARAM_VALUE value;
         memcpy(&value, c.At(16), sizeof(value));
         c.RecordOut<_tvlocdisp>(20, [&](_tvlocdisp* d) { return p->GetDisplayFromValue(c.W(12), value, d); });
     }},
    {},
    {},
    {36, 4,
     [](Call& c) {
         IPluginParameterSet* p = Params(c);
         BYTE* buffer = c.Sized(32, 36);
         if (c.Stopped()) return;
         c.Result(p->GetExtraInfo(c.W(12), c.G(16), c.W(32), buffer));
         c.Bytes(4, buffer, c.W(32));
     }},
    {32, 4,
     [](Call& c) {
         IPluginParameterSet* p = Params(c);
         BYTE* buffer = c.Sized(28, 32);
         if (c.Stopped()) return;
         c.Result(p->GetParameterSetExtraInfo(c.G(12), c.W(28), buffer));
         c.Bytes(4, buffer, c.W(28));
     }},
};

// -------------------------------------------------------- code 202: engines

IPluginEngine* Engine(Call& c) { return c.Obj<IPluginEngine>(kObject, FXHK_ENGINE); }

const Method kEngine[] = {
    {16, 4,
     [](Call& c) {
         IPluginEngine* e = Engine(c);
         if (c.Stopped()) return;
         // The record lives in the caller's memory: the engine fills a
         // kernel copy, which goes there only if all of it is the caller's
         // writable memory.
         _ENGINE_INFO info = {};
         HRESULT hr = g_copyToUser != nullptr ? e->GetInfo(&info) : E_FAIL;
         if (SUCCEEDED(hr) && !g_copyToUser(reinterpret_cast<void*>(ULONG_PTR(c.W(12))), &info, ULONG(sizeof(info))))
             hr = E_FAIL;
         c.Result(hr);
     }},
    {12, 4,
     [](Call& c) {
         IPluginEngine* e = Engine(c);
         if (!c.Stopped()) c.Result(e->Lock());
     }},
    {12, 4,
     [](Call& c) {
         IPluginEngine* e = Engine(c);
         if (!c.Stopped()) c.Result(e->Unlock());
     }},
    {32, 4,
     [](Call& c) {
         IPluginEngine* e = Engine(c);
         BYTE* buffer = c.Sized(28, 32);
         if (c.Stopped()) return;
         c.Result(e->GetExtraInfo(c.G(12), c.W(28), buffer));
         c.Bytes(4, buffer, c.W(28));
     }},
};

// ---------------------------------------------------- code 213: IO engines

IPluginIOEngine* IoEngine(Call& c) { return c.Obj<IPluginIOEngine>(kObject, FXHK_IOENGINE); }

template <bool Input>
void IoDevices(Call& c)
{
    IPluginIOEngine* e = IoEngine(c);
    if (c.Stopped()) return;
    GUID first = c.G(16), second = c.G(32);
    ULONG value = c.W(48);
    c.Result(Input ? e->EnumInputDevices(c.W(12), &first, &second, &value)
                   : e->EnumOutputDevices(c.W(12), &first, &second, &value));
    c.Bytes(4, &first, 16);
    c.Bytes(20, &second, 16);
    c.Put(36, value);
}

template <bool Register>
void IoPatch(Call& c)
{
    IPluginIOEngine* e = IoEngine(c);
    auto* master = c.Obj<IPluginPort>(12, FXHK_PORT);
    auto* other = c.Obj<IPluginPort>(16, FXHK_PORT);
    if (!c.Stopped())
        c.Result(Register ? e->RegisterMasterPatch(master, other) : e->UnregisterMasterPatch(master, other));
}

const Method kIoEngine[] = {
    {52, 40, IoDevices<true>},
    {52, 40, IoDevices<false>},
    {36, 8,
     [](Call& c) {
         IPluginIOEngine* e = IoEngine(c);
         if (c.Stopped()) return;
         const GUID device = c.G(12);
         IPluginPort* port = nullptr;
         c.Result(e->GetDevicePort(device, c.W(28), &port));
         c.Put(4, c.Give(port, FXHK_PORT));
     }},
    {180, 164,
     [](Call& c) {
         IPluginIOEngine* e = IoEngine(c);
         auto* port = c.Obj<IPluginPort>(12, FXHK_PORT);
         if (!c.Stopped())
             c.RecordOut<_ioparam_info>(20, [&](_ioparam_info* i) { return e->GetParamInfo(port, c.W(16), i); });
     }},
    {24, 4,
     [](Call& c) {
         IPluginIOEngine* e = IoEngine(c);
         auto* port = c.Obj<IPluginPort>(12, FXHK_PORT);
         if (c.Stopped()) return;
         _PARAM_VALUE value;
         memcpy(&value, c.At(20), sizeof(value));
         c.Result(e->SetParam(port, c.W(16), value));
     }},
    {20, 4, IoPatch<true>},
    {20, 4, IoPatch<false>},
    {40, 24,
     [](Call& c) {
         IPluginIOEngine* e = IoEngine(c);
         auto* port = c.Obj<IPluginPort>(12, FXHK_PORT);
         if (c.Stopped()) return;
         GUID id = c.G(20);
         ULONG value = c.W(36);
         c.Result(e->GetSystemParam(port, c.W(16), &id, &value));
         c.Bytes(4, &id, 16);
         c.Put(20, value);
     }},
    {24, 4,
     [](Call& c) {
         IPluginIOEngine* e = IoEngine(c);
         auto* port = c.Obj<IPluginPort>(12, FXHK_PORT);
         if (!c.Stopped()) c.Result(e->SetSystemParam(port, c.W(16), c.W(20)));
     }},
};

// ------------------------------------------------- code 214: the back door

IPluginIOBackDoor* BackDoor(Call& c) { return c.Obj<IPluginIOBackDoor>(kObject, FXHK_BACKDOOR); }

const Method kBackDoor[] = {
    {44, 4,
     [](Call& c) {
         IPluginIOBackDoor* b = BackDoor(c);
         if (!c.Stopped()) c.Result(b->PushDeviceInfo(c.G(12), c.W(28), c.W(32), c.W(36), c.W(40)));
     }},
    {24, 4,
     [](Call& c) {
         IPluginIOBackDoor* b = BackDoor(c);
         // The two values are passed as the words they are.
         if (!c.Stopped())
             c.Result(b->ForceEvent(c.W(12), reinterpret_cast<void*>(ULONG_PTR(c.W(16))),
                                    reinterpret_cast<void*>(ULONG_PTR(c.W(20)))));
     }},
};

// ---------------------------------------------- code 209: effects engines

IFXEngine* FxEngine(Call& c) { return c.Obj<IFXEngine>(kObject, FXHK_FXENGINE); }

template <HRESULT (STDMETHODCALLTYPE IFXEngine::*Slot)(IFXEngineProgram*)>
void FxProgramCall(Call& c)
{
    IFXEngine* e = FxEngine(c);
    auto* program = c.Obj<IFXEngineProgram>(12, FXHK_PROGRAM);
    if (!c.Stopped()) c.Result((e->*Slot)(program));
}

template <HRESULT (STDMETHODCALLTYPE IFXEngine::*Slot)(USHORT)>
void FxWord(Call& c)
{
    IFXEngine* e = FxEngine(c);
    if (!c.Stopped()) c.Result((e->*Slot)(c.H(12)));
}

template <HRESULT (STDMETHODCALLTYPE IFXEngine::*Slot)(ULONG, USHORT)>
void FxValueWord(Call& c)
{
    IFXEngine* e = FxEngine(c);
    if (!c.Stopped()) c.Result((e->*Slot)(c.W(12), c.H(16)));
}

template <HRESULT (STDMETHODCALLTYPE IFXEngine::*Slot)(ULONG*, ULONG*)>
void FxTwoValues(Call& c)
{
    IFXEngine* e = FxEngine(c);
    if (c.Stopped()) return;
    ULONG a = c.W(12), b = c.W(16);
    c.Result((e->*Slot)(&a, &b));
    c.Put(4, a);
    c.Put(8, b);
}

// An argument block of a size only the engine knows: the rest of the
// request, and at least 256 bytes.
const ULONG kBlockBytes = 256;

const Method kFxEngine[] = {
    {16, 4,
     [](Call& c) {
         IFXEngine* e = FxEngine(c);
         const ULONG rest = c.InLength() - 16;
         BYTE* block = c.Buffer(rest > kBlockBytes ? rest : kBlockBytes, 16, rest);
         if (!c.Stopped()) c.Result(e->Op3(block));
     }},
    {20, 8,
     [](Call& c) {
         IFXEngine* e = FxEngine(c);
         const ULONG d = c.W(12);
         if (d < 4 || d > c.InLength() - 20) return c.Refuse();
         BYTE* image = c.Buffer(d, 16, d);
         if (c.Stopped()) return;
         // An image holds its own length: it must lie inside what came.
         const ULONG size = Read32(image);
         if (size < 4 || size > d) return c.Refuse();
         IFXEngineProgram* program = nullptr;
         c.Result(e->Load(image, &program));
         c.Put(4, c.Give(program, FXHK_PROGRAM));
     }},
    {16, 4, FxProgramCall<&IFXEngine::Unload>},
    {20, 8,
     [](Call& c) {
         IFXEngine* e = FxEngine(c);
         if (c.Stopped()) return;
         ULONG value = c.W(16);
         c.Result(e->Op6(c.H(12), c.H(14), &value));
         c.Put(4, value);
     }},
    {16, 4, FxProgramCall<&IFXEngine::DestroyIOProgram>},
    {20, 12, FxTwoValues<&IFXEngine::Op8>},
    {20, 12, FxTwoValues<&IFXEngine::Op9>},
    {14, 4, FxWord<&IFXEngine::GroundPhysicalOutput>},
    {14, 4, FxWord<&IFXEngine::UngroundPhysicalOutput>},
    {24, 4,
     [](Call& c) {
         IFXEngine* e = FxEngine(c);
         auto* from = c.Obj<IFXEngineProgram>(12, FXHK_PROGRAM);
         auto* to = c.Obj<IFXEngineProgram>(18, FXHK_PROGRAM);
         if (!c.Stopped()) c.Result(e->PatchPort(from, c.H(16), to, c.H(22)));
     }},
    {18, 4, FxValueWord<&IFXEngine::Op13>},
    {18, 4, FxValueWord<&IFXEngine::Op14>},
    {18, 6,
     [](Call& c) {
         IFXEngine* e = FxEngine(c);
         if (c.Stopped()) return;
         USHORT word = c.H(16);
         c.Result(e->Op15(c.W(12), &word));
         c.Put16(4, word);
     }},
    {14, 4, FxWord<&IFXEngine::ReleaseConstant>},
    {28, 8,
     [](Call& c) {
         IFXEngine* e = FxEngine(c);
         auto* program = c.Obj<IFXEngineProgram>(12, FXHK_PROGRAM);
         // No sink is ever handed to user mode: only none can be named.
         if (c.W(20) != 0) c.Bad();
         if (c.Stopped()) return;
         void* handle = nullptr;
         c.Result(e->RegisterCallback(program, c.W(16), nullptr, &handle));
         c.Put(4, handle != nullptr ? c.GiveWord(Word(handle), FXHK_HANDLE) : 0);
     }},
    {16, 4,
     [](Call& c) {
         IFXEngine* e = FxEngine(c);
         ULONG handle = 0;
         if (!g_fxhIds->Word(c.W(12), FXHK_HANDLE, c.Owner(), &handle)) c.Bad();
         if (c.Stopped()) return;
         const HRESULT hr = e->UnregisterCallback(reinterpret_cast<void*>(ULONG_PTR(handle)));
         if (SUCCEEDED(hr)) g_fxhIds->Forget(c.W(12), c.Owner());
         c.Result(hr);
     }},
};

// ---------------------------------------- code 210: effects-engine programs

IFXEngineProgram* Program(Call& c) { return c.Obj<IFXEngineProgram>(kObject, FXHK_PROGRAM); }

template <HRESULT (STDMETHODCALLTYPE IFXEngineProgram::*Slot)()>
void PgmCall(Call& c)
{
    IFXEngineProgram* p = Program(c);
    if (!c.Stopped()) c.Result((p->*Slot)());
}

// A result block the engine fills through a pointer; the reply carries
// its first word.
template <HRESULT (STDMETHODCALLTYPE IFXEngineProgram::*Slot)(void*)>
void PgmBlock(Call& c)
{
    IFXEngineProgram* p = Program(c);
    BYTE* block = c.Buffer(kBlockBytes, 12, c.InLength() - 12);
    if (c.Stopped()) return;
    c.Result((p->*Slot)(block));
    c.Put(4, Read32(block));
}

template <HRESULT (STDMETHODCALLTYPE IFXEngineProgram::*Slot)(USHORT)>
void PgmWord(Call& c)
{
    IFXEngineProgram* p = Program(c);
    if (!c.Stopped()) c.Result((p->*Slot)(c.H(12)));
}

// (word at 12, value at 14) as two 32-bit arguments.
template <class A, HRESULT (STDMETHODCALLTYPE IFXEngineProgram::*Slot)(A, ULONG)>
void PgmWordValue(Call& c)
{
    IFXEngineProgram* p = Program(c);
    if (!c.Stopped()) c.Result((p->*Slot)(A(c.H(12)), c.W(14)));
}

// (word at 12, a value the slot writes at 14).
template <class V, HRESULT (STDMETHODCALLTYPE IFXEngineProgram::*Slot)(USHORT, V*)>
void PgmWordOut(Call& c)
{
    IFXEngineProgram* p = Program(c);
    if (c.Stopped()) return;
    V value;
    memcpy(&value, c.At(14), sizeof(value));
    c.Result((p->*Slot)(c.H(12), &value));
    c.Bytes(4, &value, sizeof(value));
}

template <bool Read>
void PgmGprs(Call& c)
{
    IFXEngineProgram* p = Program(c);
    const ULONG n = c.W(14);
    if (n > (c.InLength() - 18) / 4 || (Read && n > (c.OutLength() - 4) / 4)) return c.Refuse();
    auto* values = reinterpret_cast<ULONG*>(c.Buffer(n * 4, 18, n * 4));
    if (c.Stopped()) return;
    c.Result(Read ? p->ReadGPRArray(c.H(12), n, values) : p->WriteGPRArray(c.H(12), n, values));
    if (Read) c.Bytes(4, values, n * 4);
}

template <HRESULT (STDMETHODCALLTYPE IFXEngineProgram::*Slot)(USHORT, USHORT*, USHORT*)>
void PgmPhysical(Call& c)
{
    IFXEngineProgram* p = Program(c);
    if (c.Stopped()) return;
    USHORT first = c.H(14), second = c.H(16);
    c.Result((p->*Slot)(c.H(12), &first, &second));
    c.Put16(4, first);
    c.Put16(6, second);
}

template <HRESULT (STDMETHODCALLTYPE IFXEngineProgram::*Slot)(USHORT, USHORT)>
void PgmTwoWords(Call& c)
{
    IFXEngineProgram* p = Program(c);
    if (!c.Stopped()) c.Result((p->*Slot)(c.H(12), c.H(14)));
}

const Method kProgram[] = {
    {16, 8, PgmBlock<&IFXEngineProgram::Op3>},
    {16, 8, PgmBlock<&IFXEngineProgram::Op4>},
    {12, 4, PgmCall<&IFXEngineProgram::Start>},
    {12, 4, PgmCall<&IFXEngineProgram::Stop>},
    {12, 4, PgmCall<&IFXEngineProgram::Rampup>},
    {12, 4, PgmCall<&IFXEngineProgram::Rampdown>},
    {16, 4,
     [](Call& c) {
         IFXEngineProgram* p = Program(c);
         if (!c.Stopped()) c.Result(p->Op9(c.W(12)));
     }},
    {14, 4, PgmWord<&IFXEngineProgram::Op10>},
    {14, 4, PgmWord<&IFXEngineProgram::Op11>},
    {18, 8,
     [](Call& c) {
         IFXEngineProgram* p = Program(c);
         if (c.Stopped()) return;
         // The second argument is where the engine writes its value.
         ULONG value = c.W(14);
         c.Result(p->Op12(c.H(12), Word(&value)));
         c.Put(4, value);
     }},
    {18, 4, PgmGprs<true>},
    {18, 4, PgmWordValue<ULONG, &IFXEngineProgram::Op14>},
    {18, 4, PgmGprs<false>},
    {18, 4, PgmWordValue<ULONG, &IFXEngineProgram::Op16>},
    {14, 4, PgmWord<&IFXEngineProgram::StopInterpolator>},
    {12, 4, PgmCall<&IFXEngineProgram::StopAllInterpolators>},
    {24, 14, PgmWordOut<_FXINSTR, &IFXEngineProgram::ReadInstruction>},
    {20, 6,
     [](Call& c) {
         IFXEngineProgram* p = Program(c);
         if (c.Stopped()) return;
         USHORT value = c.H(18);
         c.Result(p->ReadInstructionField(c.H(12), _FXINSTRFIELD(c.W(14)), &value));
         c.Put16(4, value);
     }},
    {24, 4,
     [](Call& c) {
         IFXEngineProgram* p = Program(c);
         if (c.Stopped()) return;
         _FXINSTR instruction;
         memcpy(&instruction, c.At(14), sizeof(instruction));
         c.Result(p->WriteInstruction(c.H(12), &instruction));
     }},
    {20, 4,
     [](Call& c) {
         IFXEngineProgram* p = Program(c);
         if (!c.Stopped()) c.Result(p->WriteInstructionField(c.H(12), _FXINSTRFIELD(c.W(14)), c.H(18)));
     }},
    {18, 8, PgmWordOut<ULONG, &IFXEngineProgram::ReadTRAMAddress>},
    {18, 4,
     [](Call& c) {
         IFXEngineProgram* p = Program(c);
         if (!c.Stopped()) c.Result(p->WriteTRAMAddress(c.H(12), c.W(14)));
     }},
    {18, 8, PgmWordOut<_FXTRAMMODE, &IFXEngineProgram::ReadTRAMMode>},
    {18, 4,
     [](Call& c) {
         IFXEngineProgram* p = Program(c);
         if (!c.Stopped()) c.Result(p->WriteTRAMMode(c.H(12), _FXTRAMMODE(c.W(14))));
     }},
    {16, 4, PgmTwoWords<&IFXEngineProgram::IOPgmInitInputPort>},
    {16, 4, PgmTwoWords<&IFXEngineProgram::IOPgmInitOutputPort>},
    {18, 8, PgmPhysical<&IFXEngineProgram::GetPhysicalOutputGPR>},
    {18, 8, PgmPhysical<&IFXEngineProgram::GetPhysicalInputGPR>},
};

// ------------------------------------------- code 7: the callback manager

// The kind of the object a user client advises a kernel client on.
ULONG AdvisedKind(const GUID& client)
{
    if (client == IID_IPlugin) return FXHK_PLUGIN;
    if (client == IID_IPluginContainer) return FXHK_CONTAINER;
    if (client == IID_IPluginParameterSet) return FXHK_PARAMSET;
    if (client == IID_IPluginPort) return FXHK_PORT;
    if (client == IID_IPluginManager) return FXHK_MANAGER;
    if (client == IID_IPluginIOBackDoor) return FXHK_BACKDOOR;
    return 0;
}

// The callback manager's own stub reads the request with the words it
// dereferences put back to what the owner's ids name (the manager, the
// advised object, the cookie) and writes the reply itself; cookies leave as
// ids.
void CallbackManager(Call& c)
{
    const ULONG method = c.Method();
    // Advise: GUID +12, n +28, data +32, context +32+n, notify +36+n.
    const ULONG n = method == 0 ? c.W(28) : 0;
    if (n > c.InLength() - 40) return c.Refuse();
    auto* manager = c.Obj<ICallbackManager>(kObject, FXHK_CBKMGR);
    if (c.Stopped()) return;
    BYTE* request = c.Own();
    memcpy(request + kObject, &manager, 4);
    ULONG cookieId = 0;
    if (method == 0) {
        const ULONG kind = AdvisedKind(c.G(12));
        void* object = kind != 0 ? c.Obj<ITvUnknown>(32 + n, kind, true) : nullptr;
        if (kind == 0 && c.W(32 + n) != 0) c.Bad();
        if (c.Stopped()) return;
        memcpy(request + 32 + n, &object, 4);
    } else if (method == 1 || method == 2) {
        const ULONG at = method == 1 ? 12 : 28;
        cookieId = c.W(at);
        ULONG cookie = 0;
        if (!g_fxhIds->Word(cookieId, FXHK_COOKIE, c.Owner(), &cookie)) return c.Bad();
        memcpy(request + at, &cookie, 4);
    }
    CICallbackManagerProxy::Dispatch(request, c.InLength(), c.Out(), c.OutLength());
    const HRESULT hr = HRESULT(Read32(c.Out()));
    if (method == 0) {
        const ULONG cookie = Read32(c.Out() + 4);
        c.Put(4, SUCCEEDED(hr) && cookie != 0 ? c.GiveWord(cookie, FXHK_COOKIE) : 0);
    } else if (method == 3) {
        // Result, count, bytes, then the batch of that many bytes.
        const ULONG bytes = Read32(c.Out() + 8);
        c.Wrote(12 + (bytes < c.OutLength() - 12 ? bytes : c.OutLength() - 12));
    } else {
        if (method == 1 && SUCCEEDED(hr)) g_fxhIds->Forget(cookieId, c.Owner());
        c.Wrote(4);
    }
}

// Advise, UnAdvise, OnEvent, GetNextCallBack, Stop, Start.
const Method kCallbackManager[] = {
    {40, 8, CallbackManager},  {16, 4, CallbackManager}, {32, 4, CallbackManager},
    {12, 24, CallbackManager}, {12, 4, CallbackManager}, {12, 4, CallbackManager},
};

}  // namespace

void FXH_SetCopyToUser(FXHCOPYTOUSER copy) { g_copyToUser = copy; }

void FxhResetClients() { __atomic_store_n(&g_clientCounter, 0, __ATOMIC_SEQ_CST); }

HRESULT FXHDispatchFor(ULONG owner, FXHREQUEST* request)
{
    if (request == nullptr) return E_INVALIDARG;
    if (request->BytesReturned != nullptr) *request->BytesReturned = 0;
    const ULONG inLength = request->Input != nullptr ? request->InputLength : 0;
    const ULONG outLength = request->Output != nullptr ? request->OutputLength : 0;
    if (g_fxhIds == nullptr || inLength < 8 || inLength > kMaxRequest) return E_INVALIDARG;
    // The reply may share the request's memory: the request is read from a
    // copy of its own.
    BYTE* in = new (std::nothrow) BYTE[inLength];
    if (in == nullptr) return E_OUTOFMEMORY;
    memcpy(in, request->Input, inLength);
    HRESULT result = S_OK;
    {
        Call c(owner, in, inLength, static_cast<BYTE*>(request->Output), outLength);
        switch (c.W(0) & 0xFFFF) {
        case IFACE_CALLBACKMANAGER:
            Serve(c, kCallbackManager);
            break;
        case IFACE_FXHSERV:
            Serve(c, kHostService);
            break;
        case IFACE_FXHR0PROXYMGR:
            Serve(c, kProxyMgr);
            break;
        case IFACE_PLUGIN:
            Serve(c, kPlugin);
            break;
        case IFACE_PLUGINPORT:
            Serve(c, kPort);
            break;
        case IFACE_PLUGINPARAMETERSET:
            Serve(c, kParams);
            break;
        case IFACE_PLUGINCONTAINER:
            Serve(c, kContainer);
            break;
        case IFACE_PLUGINENGINE:
            Serve(c, kEngine);
            break;
        case IFACE_PLUGINMANAGER:
            Serve(c, kManager);
            break;
        case IFACE_FXENGINE:
            Serve(c, kFxEngine);
            break;
        case IFACE_FXENGINEPROGRAM:
            Serve(c, kProgram);
            break;
        case IFACE_PLUGINIOENGINE:
            Serve(c, kIoEngine);
            break;
        case IFACE_PLUGINIOBACKDOOR:
            Serve(c, kBackDoor);
            break;
        default:
            if (c.Fits(0, 4)) c.Put(0, FXH_UNSERVED);
            break;
        }
        if (c.OutOfMemory()) {
            result = E_OUTOFMEMORY;
        } else if (c.Refused()) {
            result = E_INVALIDARG;
        } else {
            // An id the owner does not hold: E_FAIL and nothing else.
            if (c.BadId()) {
                c.Reset();
                c.Result(E_FAIL);
            }
            if (request->BytesReturned != nullptr) *request->BytesReturned = c.Written();
        }
    }
    delete[] in;
    return result;
}

HRESULT FXHDispatch(FXHREQUEST* request)
{
    if (request == nullptr) return E_INVALIDARG;
    // The bytes written decide the answer, also for a caller that asks for
    // no count.
    ULONG written = 0;
    FXHREQUEST counted = *request;
    counted.BytesReturned = &written;
    const HRESULT hr = FXHDispatchFor(0, &counted);
    if (request->BytesReturned != nullptr) *request->BytesReturned = written;
    if (FAILED(hr)) return hr;
    ULONG word = FXH_UNSERVED;
    if (request->Output != nullptr && written >= 4) memcpy(&word, request->Output, 4);
    return HRESULT(word);
}
