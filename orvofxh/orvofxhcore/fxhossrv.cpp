// The host's services for plug-ins: the timer service and the facades over
// the OS services.
#include "fxhossrv.h"

#include "iasrifx.h"

namespace {

// Where a node's deferred call stands.
enum : BYTE {
    kDpcIdle = 0,     // not queued, not running
    kDpcQueued = 1,   // queued by the tick routine, not started
    kDpcRunning = 2,  // the node routine runs
};

// One callback handle. The handle given to the plug-in is the node.
struct TimerNode {
    ITimerCallback* callback;  // held from scheduling until the tick that fires it
    TimerNode* next;           // link of the scheduled list
    void* handle;              // the node itself
    void* context;
    ULONG ticks;     // ticks left
    IasOSSrv* os;    // a reference held
    IasMath* math;   // a reference held
    void* dpc;       // the node's deferred call
    ULONG saveSize;  // bytes of one FPU save area
    // The call the last tick queued: the callback moves here, so that
    // scheduling the handle again cannot change a call already on its way.
    ITimerCallback* fireCallback;
    void* fireContext;
    TimerNode* nextLive;  // link of the list of every live node
    BYTE dpcState;
    bool scheduled;  // on the scheduled list
    bool deleted;    // deleted while its deferred call was pending
};

// Process-wide timer state. The spin lock lives while the services object
// or any node does (users counts them); the services it came from keep a
// reference for that time.
struct TimerState {
    TimerNode* scheduled;  // new nodes at the head
    bool armed;            // the interrupt timeout is scheduled
    void* lock;
    IasOSSrv* os;  // the services of the lock (a reference held)
    ULONG users;
    TimerNode* live;  // every node a handle may name
    void* timeout;    // the services object's timeout; null while none is alive
    ULONG period;
    bool instance;  // a services object is alive
};
TimerState g_timer;

void Lock() { g_timer.os->AcquireSpinLock(g_timer.lock); }
void Unlock() { g_timer.os->ReleaseSpinLock(g_timer.lock); }

// The lock, made by the first user.
HRESULT StateAcquire(IasOSSrv* os, ITvDevice* device)
{
    if (g_timer.users == 0) {
        void* lock = nullptr;
        HRESULT hr = os->CreateSpinLock(&lock, device);
        if (FAILED(hr)) return hr;
        if (lock == nullptr) return E_FAIL;
        os->AddRef();
        g_timer.os = os;
        g_timer.lock = lock;
        g_timer.scheduled = nullptr;
        g_timer.live = nullptr;
        g_timer.armed = false;
    }
    ++g_timer.users;
    return S_OK;
}

void StateRelease()
{
    Lock();
    bool last = --g_timer.users == 0;
    Unlock();
    if (!last) return;
    IasOSSrv* os = g_timer.os;
    os->DestroySpinLock(g_timer.lock);
    g_timer.lock = nullptr;
    g_timer.os = nullptr;
    os->Release();
}

// Under the lock: the live node a handle names, or null.
TimerNode* FindLive(void* handle)
{
    for (TimerNode* n = g_timer.live; n != nullptr; n = n->nextLive)
        if (n == handle && n->handle == handle) return n;
    return nullptr;
}

// Under the lock: takes a node off the scheduled list.
void Unschedule(TimerNode* node)
{
    if (!node->scheduled) return;
    for (TimerNode** at = &g_timer.scheduled; *at != nullptr; at = &(*at)->next) {
        if (*at == node) {
            *at = node->next;
            break;
        }
    }
    node->next = nullptr;
    node->scheduled = false;
}

// Under the lock: takes a node off the live list.
void Forget(TimerNode* node)
{
    for (TimerNode** at = &g_timer.live; *at != nullptr; at = &(*at)->nextLive) {
        if (*at == node) {
            *at = node->nextLive;
            break;
        }
    }
    node->nextLive = nullptr;
}

void STDMETHODCALLTYPE TickRoutine(void* context);

// Under the lock: claims the arming of the tick when it is not armed and
// gives the timeout to schedule, or null. The caller schedules it after
// releasing the lock, which may raise above the level at which timeouts
// can be scheduled.
void* ClaimArm()
{
    if (g_timer.armed || g_timer.timeout == nullptr) return nullptr;
    g_timer.armed = true;
    return g_timer.timeout;
}

// Without the lock: schedules a claimed tick.
void ScheduleTick(void* timeout)
{
    if (timeout == nullptr) return;
    if (SUCCEEDED(g_timer.os->ScheduleInterruptTimeout(timeout, TickRoutine, nullptr, g_timer.period))) return;
    Lock();
    g_timer.armed = false;
    Unlock();
}

// Without the lock: releases what the node holds and frees it.
void FreeNode(TimerNode* node)
{
    if (node->callback != nullptr) node->callback->Release();
    if (node->fireCallback != nullptr) node->fireCallback->Release();
    IasOSSrv* os = node->os;
    if (node->dpc != nullptr) os->DestroyDpc(node->dpc);
    if (node->math != nullptr) node->math->Release();
    delete node;
    os->Release();
    StateRelease();
}

// The node's deferred call: runs the callback the last tick handed it with
// the floating-point state saved around it, then releases it. A node
// deleted meanwhile runs nothing and is freed here.
void STDMETHODCALLTYPE NodeRoutine(void* context)
{
    TimerNode* node = static_cast<TimerNode*>(context);
    Lock();
    node->dpcState = kDpcRunning;
    ITimerCallback* callback = node->fireCallback;
    void* callbackContext = node->fireContext;
    node->fireCallback = nullptr;
    bool dead = node->deleted;
    Unlock();

    if (callback != nullptr) {
        if (!dead) {
            alignas(16) BYTE area[FXH_MAX_FPU_SAVE_AREA];
            bool saved = SUCCEEDED(node->math->SaveFPU(area));
            callback->OnTimer(callbackContext);
            // An area that was never filled is not loaded into the FPU.
            if (saved) node->math->RestoreFPU(area);
        }
        callback->Release();
    }

    Lock();
    // The callback may have scheduled the handle again and a tick may have
    // queued the call anew: that call still has to run.
    if (node->dpcState == kDpcRunning) node->dpcState = kDpcIdle;
    bool free = node->deleted && node->dpcState == kDpcIdle;
    Unlock();
    if (free) FreeNode(node);
}

// Under the lock: the node's time is up: its callback goes to its deferred
// call.
void Fire(TimerNode* node)
{
    Unschedule(node);
    BYTE state = node->dpcState;
    node->fireCallback = node->callback;
    node->fireContext = node->context;
    node->callback = nullptr;
    node->dpcState = kDpcQueued;
    if (FAILED(node->os->ScheduleDpc(node->dpc, NodeRoutine, node))) {
        // Not queued: the callback stays held, as for an unscheduled node.
        node->callback = node->fireCallback;
        node->fireCallback = nullptr;
        node->dpcState = state;
    }
}

// Runs on the interrupt timeout every tick while some node counts down.
// The walk holds the lock: plug-ins may unschedule or delete nodes at the
// same time.
void STDMETHODCALLTYPE TickRoutine(void*)
{
    if (g_timer.lock == nullptr) return;
    Lock();
    g_timer.armed = false;
    void* rearm = nullptr;
    TimerNode* next;
    for (TimerNode* node = g_timer.scheduled; node != nullptr; node = next) {
        next = node->next;
        if (node->ticks > 0) --node->ticks;
        // A call of the previous expiry that has not started yet keeps the
        // node waiting one tick more.
        if (node->ticks == 0 && node->dpcState != kDpcQueued) {
            Fire(node);
        } else if (rearm == nullptr) {
            rearm = ClaimArm();
        }
    }
    Unlock();
    ScheduleTick(rearm);
}

template <class T>
HRESULT QueryFacet(IasOSSrv* os, REFIID iid, T** out)
{
    void* p = nullptr;
    HRESULT hr = os->QueryInterface(iid, &p);
    if (FAILED(hr)) return hr;
    if (p == nullptr) return E_FAIL;
    *out = static_cast<T*>(p);
    return S_OK;
}

}  // namespace

namespace {

// Nodes on the list that starts at head and runs through link.
ULONG CountNodes(TimerNode* const& head, TimerNode* TimerNode::*link)
{
    if (g_timer.lock == nullptr) return 0;
    Lock();
    ULONG n = 0;
    for (TimerNode* node = head; node != nullptr; node = node->*link) ++n;
    Unlock();
    return n;
}

}  // namespace

ULONG FXHTimerLiveNodes() { return CountNodes(g_timer.live, &TimerNode::nextLive); }
ULONG FXHTimerScheduledNodes() { return CountNodes(g_timer.scheduled, &TimerNode::next); }

// ---------------------------------------------------------------------------
// Life

CFXHOSSrv::CFXHOSSrv(IasOSSrv* os, ITvDevice* device)
    : m_refs(0),
      m_os(os),
      m_math(nullptr),
      m_rifx(nullptr),
      m_period(FXH_TIMER_TICK_MS),
      m_timeout(nullptr),
      m_device(device),
      m_owner(false)
{
    m_os->AddRef();
}

HRESULT CFXHOSSrv::Init()
{
    // The timer state serves one services object at a time.
    if (g_timer.instance) return E_FAIL;
    HRESULT hr = StateAcquire(m_os, m_device);
    if (FAILED(hr)) return hr;
    m_owner = true;
    g_timer.instance = true;
    if (FAILED(hr = QueryFacet(m_os, IID_IasMath, &m_math))) return hr;
    if (FAILED(hr = QueryFacet(m_os, IID_IasRifx, &m_rifx))) return hr;
    if (FAILED(hr = m_os->CreateInterruptTimeout(&m_timeout))) {
        m_timeout = nullptr;
        return hr;
    }
    if (m_timeout == nullptr) return E_FAIL;
    Lock();
    g_timer.timeout = m_timeout;
    g_timer.period = m_period;
    g_timer.armed = false;
    Unlock();
    return S_OK;
}

CFXHOSSrv::~CFXHOSSrv()
{
    if (m_owner) {
        // Nodes still scheduled go with the services; one whose deferred
        // call is pending is freed by that call.
        TimerNode* doomed = nullptr;
        Lock();
        g_timer.timeout = nullptr;
        g_timer.armed = false;
        while (g_timer.scheduled != nullptr) {
            TimerNode* node = g_timer.scheduled;
            Unschedule(node);
            Forget(node);
            if (node->dpcState != kDpcIdle) {
                node->deleted = true;
            } else {
                node->next = doomed;
                doomed = node;
            }
        }
        Unlock();
        if (m_timeout != nullptr) m_os->DestroyInterruptTimeout(m_timeout);
        while (doomed != nullptr) {
            TimerNode* node = doomed;
            doomed = node->next;
            FreeNode(node);
        }
        g_timer.instance = false;
        StateRelease();
    }
    if (m_math != nullptr) m_math->Release();
    if (m_rifx != nullptr) m_rifx->Release();
    m_os->Release();
}

void CFXHOSSrv::DeletingDestructor(UINT flags)
{
    if (flags & TV_DELETE_MEMORY) {
        delete this;
    } else {
        this->~CFXHOSSrv();
    }
}

HRESULT NewFXHOSSrv(IasOSSrv* os, ITvDevice* device, IFXHOSSrv** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (os == nullptr) return E_POINTER;
    CFXHOSSrv* services = new CFXHOSSrv(os, device);
    if (services == nullptr) return E_OUTOFMEMORY;
    services->AddRef();
    HRESULT hr = services->Init();
    if (FAILED(hr)) {
        services->Release();
        return hr;
    }
    *out = services;
    return S_OK;
}

HRESULT CFXHOSSrv::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IFXHOSSrv) {
        *out = static_cast<IFXHOSSrv*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CFXHOSSrv::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG CFXHOSSrv::Release()
{
    if (m_refs == 0) return 0;
    ULONG n = m_os->InterlockedDecrement(&m_refs);
    if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
    return n;
}

// ---------------------------------------------------------------------------
// Timers

HRESULT CFXHOSSrv::osCreateCallback(void** handle)
{
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    TimerNode* node = new TimerNode{};
    if (node == nullptr) return E_OUTOFMEMORY;
    node->handle = node;
    node->os = m_os;
    m_os->AddRef();
    HRESULT hr = QueryFacet(m_os, IID_IasMath, &node->math);
    if (SUCCEEDED(hr)) hr = node->math->GetFPUBufSize(&node->saveSize);
    // The save area lives on the stack of the deferred call.
    if (SUCCEEDED(hr) && (node->saveSize == 0 || node->saveSize > FXH_MAX_FPU_SAVE_AREA)) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = m_os->CreateDpc(&node->dpc);
    if (SUCCEEDED(hr) && node->dpc == nullptr) hr = E_FAIL;
    if (FAILED(hr)) {
        if (node->dpc != nullptr) m_os->DestroyDpc(node->dpc);
        if (node->math != nullptr) node->math->Release();
        delete node;
        m_os->Release();
        return hr;
    }
    Lock();
    ++g_timer.users;
    node->nextLive = g_timer.live;
    g_timer.live = node;
    Unlock();
    *handle = node;
    return S_OK;
}

HRESULT CFXHOSSrv::osScheduleCallback(void* handle, ULONG ms, ITimerCallback* callback, void* context)
{
    // References of plug-in objects change outside the spin lock.
    if (callback != nullptr) callback->AddRef();
    ITimerCallback* drop = callback;
    HRESULT hr = S_OK;
    void* arm = nullptr;
    Lock();
    TimerNode* node = FindLive(handle);
    if (node == nullptr) {
        hr = E_HANDLE;
    } else if (!node->scheduled) {
        drop = node->callback;
        node->callback = callback;
        node->ticks = ms / m_period + 1;
        node->context = context;
        arm = ClaimArm();
        node->next = g_timer.scheduled;
        g_timer.scheduled = node;
        node->scheduled = true;
    }
    Unlock();
    ScheduleTick(arm);
    if (drop != nullptr) drop->Release();
    return hr;
}

HRESULT CFXHOSSrv::osUnscheduleCallback(void* handle)
{
    ITimerCallback* drop = nullptr;
    Lock();
    TimerNode* node = FindLive(handle);
    if (node != nullptr) {
        Unschedule(node);
        // A call that the last tick queued and that has not started yet is
        // called off too.
        drop = node->fireCallback;
        node->fireCallback = nullptr;
    }
    Unlock();
    if (drop != nullptr) drop->Release();
    return node != nullptr ? S_OK : E_HANDLE;
}

HRESULT CFXHOSSrv::osDeleteCallback(void* handle)
{
    Lock();
    TimerNode* node = FindLive(handle);
    bool now = false;
    if (node != nullptr) {
        Unschedule(node);
        Forget(node);
        // A pending deferred call still needs the node; it frees it.
        if (node->dpcState != kDpcIdle) {
            node->deleted = true;
        } else {
            now = true;
        }
    }
    Unlock();
    if (node == nullptr) return E_HANDLE;
    if (now) FreeNode(node);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Math

double CFXHOSSrv::acos(double x) { return m_math->acos(x); }
double CFXHOSSrv::asin(double x) { return m_math->asin(x); }
double CFXHOSSrv::atan(double x) { return m_math->atan(x); }
double CFXHOSSrv::atan2(double y, double x) { return m_math->atan2(y, x); }
double CFXHOSSrv::cos(double x) { return m_math->cos(x); }
double CFXHOSSrv::cosh(double x) { return m_math->cosh(x); }
double CFXHOSSrv::exp(double x) { return m_math->exp(x); }
double CFXHOSSrv::fabs(double x) { return m_math->fabs(x); }
double CFXHOSSrv::fmod(double x, double y) { return m_math->fmod(x, y); }
double CFXHOSSrv::log(double x) { return m_math->log(x); }
double CFXHOSSrv::log10(double x) { return m_math->log10(x); }
double CFXHOSSrv::pow(double x, double y) { return m_math->pow(x, y); }
double CFXHOSSrv::sin(double x) { return m_math->sin(x); }
double CFXHOSSrv::sinh(double x) { return m_math->sinh(x); }
double CFXHOSSrv::tan(double x) { return m_math->tan(x); }
double CFXHOSSrv::tanh(double x) { return m_math->tanh(x); }
double CFXHOSSrv::sqrt(double x) { return m_math->sqrt(x); }
double CFXHOSSrv::ceil(double x) { return m_math->ceil(x); }
double CFXHOSSrv::floor(double x) { return m_math->floor(x); }
double CFXHOSSrv::frexp(double x, int* exponent) { return m_math->frexp(x, exponent); }
double CFXHOSSrv::ldexp(double x, int exponent) { return m_math->ldexp(x, exponent); }
double CFXHOSSrv::modf(double x, double* whole) { return m_math->modf(x, whole); }
double CFXHOSSrv::GetHugeNum() { return m_math->GetHugeNum(); }
int CFXHOSSrv::finite(double x) { return m_math->finite(x); }

// ---------------------------------------------------------------------------
// Formatted print

#if defined(TV_TEXT_ANSI)
namespace {

// Characters a number conversion may take beyond its width and precision.
const ULONG kNumberChars = 400;
// Widths and precisions above this end the output.
const ULONG kMaxField = 1UL << 16;

int Engine(IasOSSrv* os, WCHAR* out, const WCHAR* spec, ...)
{
    va_list args;
    va_start(args, spec);
    int n = os->vsprintf(out, spec, args);
    va_end(args);
    return n;
}

// A decimal number of the format, saturated above kMaxField.
ULONG ReadCount(const char*& f)
{
    ULONG v = 0;
    while (*f >= '0' && *f <= '9') {
        if (v <= kMaxField) v = v * 10 + ULONG(*f - '0');
        ++f;
    }
    return v;
}

// One conversion rebuilt as UTF-16 text for the engine: '%', flags, width,
// precision, size letters, conversion.
struct Spec {
    WCHAR text[32];
    ULONG n = 0;
    void Put(char c) { text[n++] = WCHAR(BYTE(c)); }
    void Number(ULONG v)
    {
        char digits[12];
        int k = 0;
        do {
            digits[k++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0) Put(digits[--k]);
    }
};

// Formats with 8-bit text through the UTF-16 engine, one conversion at a
// time: the arguments are taken here as the engine takes them (32-bit words,
// two for a double), 8-bit strings are widened, and each piece is narrowed
// into the caller's buffer.
int NarrowPrintf(IasOSSrv* os, char* buffer, const char* format, va_list args)
{
    char* out = buffer;
    va_list ap;
    va_copy(ap, args);
    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            *out++ = *f++;
            continue;
        }
        ++f;
        bool left = false, plus = false, space = false, alternate = false, zero = false;
        bool widthSeen = false, hasPrecision = false;
        ULONG width = 0, precision = 0;
        char size[3] = {0, 0, 0};
        char c = 0;
        bool open = true;
        while (open && (c = *f) != 0) {
            ++f;
            switch (c) {
            case ' ':
                space = true;
                break;
            case '+':
                plus = true;
                break;
            case '-':
                left = true;
                break;
            case '#':
                alternate = true;
                break;
            case '*': {
                LONG w = va_arg(ap, LONG);
                if (w < 0) left = true;
                width = w < 0 ? ULONG(0) - ULONG(w) : ULONG(w);
                widthSeen = true;
                break;
            }
            case '.':
                if (*f == '*') {
                    ++f;
                    LONG p = va_arg(ap, LONG);
                    hasPrecision = p >= 0;
                    precision = p >= 0 ? ULONG(p) : 0;
                } else {
                    hasPrecision = true;
                    precision = ReadCount(f);
                }
                break;
            case 'h':
            case 'l':
            case 'L':
                if (size[1] == 0) size[size[0] == 0 ? 0 : 1] = c;
                break;
            default:
                if (c == '0' && !widthSeen) {
                    zero = true;
                } else if (c >= '0' && c <= '9') {
                    --f;
                    width = ReadCount(f);
                    widthSeen = true;
                } else {
                    open = false;
                }
                break;
            }
        }
        // A format that ends inside a conversion ends the output there.
        if (open) break;
        if (width > kMaxField || precision > kMaxField) break;

        Spec spec;
        spec.Put('%');
        if (left) spec.Put('-');
        if (plus) spec.Put('+');
        if (space) spec.Put(' ');
        if (alternate) spec.Put('#');
        if (zero) spec.Put('0');
        if (width != 0) spec.Number(width);
        if (hasPrecision) {
            spec.Put('.');
            spec.Number(precision);
        }
        for (char s : size)
            if (s != 0) spec.Put(s);
        spec.Put(c);
        spec.text[spec.n] = 0;

        ULONG room = width + precision + kNumberChars;
        WCHAR* text = nullptr;  // a widened string argument
        ULONG words = 0;
        ULONG word = 0;
        double real = 0;
        enum { kNone, kWord, kReal, kText } kind = kNone;
        switch (c) {
        case 'd':
        case 'i':
        case 'D':
        case 'o':
        case 'O':
        case 'u':
        case 'U':
        case 'x':
        case 'X':
        case 'p':
            word = va_arg(ap, ULONG);
            kind = kWord;
            break;
        case 'c':
            word = va_arg(ap, ULONG) & 0xFF;
            kind = kWord;
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            real = va_arg(ap, double);
            kind = kReal;
            break;
        case 'n':
            (void)va_arg(ap, void*);
            continue;
        case 's': {
            const char* s = va_arg(ap, const char*);
            kind = kText;
            if (s == nullptr) break;
            while ((!hasPrecision || words < precision) && s[words] != 0) ++words;
            text = static_cast<WCHAR*>(os->LockedHeapAlloc((words + 1) * sizeof(WCHAR)));
            if (text == nullptr) goto done;
            for (ULONG i = 0; i < words; ++i) text[i] = WCHAR(BYTE(s[i]));
            text[words] = 0;
            room += words;
            break;
        }
        default:
            break;
        }

        {
            WCHAR* piece = static_cast<WCHAR*>(os->LockedHeapAlloc((room + 1) * sizeof(WCHAR)));
            if (piece == nullptr) {
                if (text != nullptr) os->LockedHeapFree(text);
                break;
            }
            int n = 0;
            switch (kind) {
            case kWord:
                n = Engine(os, piece, spec.text, word);
                break;
            case kReal:
                n = Engine(os, piece, spec.text, real);
                break;
            case kText:
                n = Engine(os, piece, spec.text, static_cast<const WCHAR*>(text));
                break;
            default:
                n = Engine(os, piece, spec.text);
                break;
            }
            for (int i = 0; i < n; ++i) *out++ = piece[i] <= 0xFF ? char(piece[i]) : '?';
            os->LockedHeapFree(piece);
            if (text != nullptr) os->LockedHeapFree(text);
        }
    }
done:
    va_end(ap);
    *out = 0;
    return int(out - buffer);
}

}  // namespace
#endif

int CFXHOSSrv::vsprintf(TVCHAR* buffer, const TVCHAR* format, va_list args)
{
    if (buffer == nullptr) return 0;
    if (format == nullptr) {
        buffer[0] = 0;
        return 0;
    }
#if defined(TV_TEXT_ANSI)
    return NarrowPrintf(m_os, buffer, format, args);
#else
    return m_os->vsprintf(buffer, format, args);
#endif
}

// ---------------------------------------------------------------------------
// Heap

void* CFXHOSSrv::malloc(ULONG size) { return m_os->HeapAlloc(size); }

HRESULT CFXHOSSrv::free(void* block)
{
    if (block != nullptr) m_os->HeapFree(block);
    return S_OK;
}

// ---------------------------------------------------------------------------
// RIFF chunk helpers

HRESULT CFXHOSSrv::rifxFindList(BYTE* container, ULONG formType, ULONG index, BYTE** list)
{
    return m_rifx->rifxFindList(container, formType, index, list);
}
HRESULT CFXHOSSrv::rifxFindChunk(BYTE* container, ULONG code, ULONG index, BYTE** data, ULONG* size)
{
    return m_rifx->rifxFindChunk(container, code, index, data, size);
}
HRESULT CFXHOSSrv::rifxReadCLSID(BYTE* at, BYTE** next, ULONG* remaining, GUID* out)
{
    return m_rifx->rifxReadCLSID(at, next, remaining, out);
}
HRESULT CFXHOSSrv::rifxReadDWORD(BYTE* at, BYTE** next, ULONG* remaining, ULONG* out)
{
    return m_rifx->rifxReadDWORD(at, next, remaining, out);
}
HRESULT CFXHOSSrv::rifxOpenList(BYTE* at, ULONG formType, ULONG** sizeField, BYTE** next, ULONG* remaining)
{
    return m_rifx->rifxOpenList(at, formType, sizeField, next, remaining);
}
HRESULT CFXHOSSrv::rifxCloseList(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next, ULONG* remaining)
{
    return m_rifx->rifxCloseList(at, ownSize, parentSize, next, remaining);
}
HRESULT CFXHOSSrv::rifxOpenChunk(BYTE* at, ULONG code, ULONG** sizeField, BYTE** next, ULONG* remaining)
{
    return m_rifx->rifxOpenChunk(at, code, sizeField, next, remaining);
}
HRESULT CFXHOSSrv::rifxCloseChunk(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next, ULONG* remaining)
{
    return m_rifx->rifxCloseChunk(at, ownSize, parentSize, next, remaining);
}
HRESULT CFXHOSSrv::rifxWriteDWORD(BYTE* at, ULONG value, ULONG* sizeField, BYTE** next, ULONG* remaining)
{
    return m_rifx->rifxWriteDWORD(at, value, sizeField, next, remaining);
}
HRESULT CFXHOSSrv::rifxWriteCLSID(BYTE* at, GUID value, ULONG* sizeField, BYTE** next, ULONG* remaining)
{
    return m_rifx->rifxWriteCLSID(at, value, sizeField, next, remaining);
}
