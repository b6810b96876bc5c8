// The services the host gives every plug-in (IFXHOSSrv): one-shot timer
// callbacks counted in 20 ms ticks, the C math functions, formatted print,
// heap memory and the big-endian RIFF chunk helpers. All but the timers
// pass straight to the OS services and their IasMath and IasRifx facets.
//
// Timers: every callback handle is a node; scheduled nodes sit on one
// process-wide list walked by a tick routine that runs on one OS-services
// interrupt timeout, armed only while some node is counting down. A node
// whose ticks run out leaves the list and runs its callback in its own
// deferred call, with the floating-point state saved around it.
//
// One services object is alive at a time (the plug-in manager's); the
// timer list, its armed flag and its spin lock are process-wide.
#pragma once

#include "iasmath.h"
#include "iasossrv.h"
#include "iplugin.h"

class IasRifx;

// Length of one timer tick, in milliseconds.
#define FXH_TIMER_TICK_MS 20UL
// Save areas larger than this are refused: the area lives on the stack of
// the deferred call.
#define FXH_MAX_FPU_SAVE_AREA 1024UL

class CFXHOSSrv final : public IFXHOSSrv {
public:
    // Keeps the OS services; the timer lock raises to the device's level
    // when a device is given, to the dispatch level otherwise. Init gets
    // the lock, the facets and the interrupt timeout.
    CFXHOSSrv(IasOSSrv* os, ITvDevice* device);
    HRESULT Init();

    // ITvUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Timers. Handles are checked against the live nodes: an unknown handle
    // gives E_HANDLE and nothing is touched.
    HRESULT STDMETHODCALLTYPE osCreateCallback(void** handle) override;
    HRESULT STDMETHODCALLTYPE osScheduleCallback(void* handle, ULONG ms, ITimerCallback* callback,
                                                 void* context) override;
    HRESULT STDMETHODCALLTYPE osUnscheduleCallback(void* handle) override;
    HRESULT STDMETHODCALLTYPE osDeleteCallback(void* handle) override;

    // Math.
    double STDMETHODCALLTYPE acos(double x) override;
    double STDMETHODCALLTYPE asin(double x) override;
    double STDMETHODCALLTYPE atan(double x) override;
    double STDMETHODCALLTYPE atan2(double y, double x) override;
    double STDMETHODCALLTYPE cos(double x) override;
    double STDMETHODCALLTYPE cosh(double x) override;
    double STDMETHODCALLTYPE exp(double x) override;
    double STDMETHODCALLTYPE fabs(double x) override;
    double STDMETHODCALLTYPE fmod(double x, double y) override;
    double STDMETHODCALLTYPE log(double x) override;
    double STDMETHODCALLTYPE log10(double x) override;
    double STDMETHODCALLTYPE pow(double x, double y) override;
    double STDMETHODCALLTYPE sin(double x) override;
    double STDMETHODCALLTYPE sinh(double x) override;
    double STDMETHODCALLTYPE tan(double x) override;
    double STDMETHODCALLTYPE tanh(double x) override;
    double STDMETHODCALLTYPE sqrt(double x) override;
    double STDMETHODCALLTYPE ceil(double x) override;
    double STDMETHODCALLTYPE floor(double x) override;
    double STDMETHODCALLTYPE frexp(double x, int* exponent) override;
    double STDMETHODCALLTYPE ldexp(double x, int exponent) override;
    double STDMETHODCALLTYPE modf(double x, double* whole) override;
    double STDMETHODCALLTYPE GetHugeNum() override;
    int STDMETHODCALLTYPE finite(double x) override;

    // Formatted print: the OS services' engine. The 8-bit build widens the
    // format and string arguments for the (UTF-16) engine and narrows the
    // result; characters above 0xFF come out as '?'.
    int STDMETHODCALLTYPE vsprintf(TVCHAR* buffer, const TVCHAR* format, va_list args) override;

    // Pageable heap.
    void* STDMETHODCALLTYPE malloc(ULONG size) override;
    HRESULT STDMETHODCALLTYPE free(void* block) override;

    // RIFF chunk helpers.
    HRESULT STDMETHODCALLTYPE rifxFindList(BYTE* container, ULONG formType, ULONG index, BYTE** list) override;
    HRESULT STDMETHODCALLTYPE rifxFindChunk(BYTE* container, ULONG code, ULONG index, BYTE** data,
                                            ULONG* size) override;
    HRESULT STDMETHODCALLTYPE rifxReadCLSID(BYTE* at, BYTE** next, ULONG* remaining, GUID* out) override;
    HRESULT STDMETHODCALLTYPE rifxReadDWORD(BYTE* at, BYTE** next, ULONG* remaining, ULONG* out) override;
    HRESULT STDMETHODCALLTYPE rifxOpenList(BYTE* at, ULONG formType, ULONG** sizeField, BYTE** next,
                                           ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxCloseList(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                            ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxOpenChunk(BYTE* at, ULONG code, ULONG** sizeField, BYTE** next,
                                            ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxCloseChunk(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                             ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxWriteDWORD(BYTE* at, ULONG value, ULONG* sizeField, BYTE** next,
                                             ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxWriteCLSID(BYTE* at, GUID value, ULONG* sizeField, BYTE** next,
                                             ULONG* remaining) override;

    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

private:
    ~CFXHOSSrv();

    ULONG m_refs;    // 0 after construction
    IasOSSrv* m_os;  // a reference held
    IasMath* m_math;
    IasRifx* m_rifx;
    ULONG m_period;       // tick length in milliseconds
    void* m_timeout;      // the interrupt timeout of the tick routine
    ITvDevice* m_device;  // borrowed for the creation of the timer lock
    bool m_owner;         // this object holds the process-wide timer state
};
TV_I386_ASSERT(sizeof(CFXHOSSrv) == 36, "table, count, services, facets, period, timeout, device, owner");

// Creates the host's services object on the OS services (the device may be
// null). *out receives its IFXHOSSrv face with one reference. Fails (null)
// when memory, the timer lock, a facet or the timeout cannot be had, and
// while another services object is alive.
HRESULT NewFXHOSSrv(IasOSSrv* os, ITvDevice* device, IFXHOSSrv** out);

// Nodes that the timer service knows (created and not yet freed) and
// nodes on the scheduled list; for tests.
ULONG FXHTimerLiveNodes();
ULONG FXHTimerScheduledNodes();
