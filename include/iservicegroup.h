// IServiceSink and IServiceGroup: a miniport asks, from its interrupt or
// timer work, that its stream be serviced later in a DPC; the group calls
// its member sink's RequestService there.
#pragma once

#include "tvguid.h"
#include "tvunknown.h"

// {22C6AC65-851B-11D0-9A7F-00AA0038ACFE}
TV_DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

class IServiceSink : public IUnknown {
public:
    virtual void STDMETHODCALLTYPE RequestService() = 0;  // 3
};
typedef IServiceSink* PSERVICESINK;

class IServiceGroup : public IServiceSink {
public:
    virtual NTSTATUS STDMETHODCALLTYPE AddMember(IServiceSink* sink) = 0;       // 4
    virtual void STDMETHODCALLTYPE RemoveMember(IServiceSink* sink) = 0;        // 5
    virtual void STDMETHODCALLTYPE SupportDelayedService() = 0;                 // 6
    virtual void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG delay) = 0;  // 7
    virtual void STDMETHODCALLTYPE CancelDelayedService() = 0;                  // 8
};
typedef IServiceGroup* PSERVICEGROUP;
