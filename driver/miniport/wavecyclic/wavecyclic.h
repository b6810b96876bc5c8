// The wave-cyclic miniport's creation routine, a row of the miniport
// installer's table, and the interface of its streams.
#pragma once

#include "iport.h"
#include "wavedefs.h"

class IMiniportWaveCyclicStream : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT* format) = 0;                      // 3
    virtual ULONG STDMETHODCALLTYPE SetNotificationFreq(ULONG interval, PULONG framingSize) = 0;  // 4
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) = 0;                              // 5
    virtual NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG position) = 0;                         // 6
    virtual NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG* position) = 0;        // 7
    virtual void STDMETHODCALLTYPE Silence(PVOID buffer, ULONG byteCount) = 0;                   // 8
};

NTSTATUS CreateMiniportWaveCyclicQ7X(IUnknown** Unknown, REFCLSID ClassId, IUnknown* OuterUnknown,
                                     POOL_TYPE PoolType);
