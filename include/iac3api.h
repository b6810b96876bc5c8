// The AC-3 control object's faces as the proxy driver reaches them: the
// dispatch face that carries one user-mode AC-3 request (IID_IAc3Api, the
// value of IID_IasDispatch) and IEventControl, which keeps the event-wait
// requests (IRPs) until an AC-3 client's event completes one.
#pragma once

#include "tvstatus.h"
#include "tvunknown.h"

class IasOSSrv;
class IAdapterMgr;
struct _IRP;
typedef struct _IRP* PIRP;

class IAc3Api : public ITvAggregatable {
public:
    virtual HRESULT STDMETHODCALLTYPE Dispatch(void* request, void* reply, ULONG requestLength, ULONG replyLength,
                                               ULONG* returned) = 0;                 // 7
    virtual HRESULT STDMETHODCALLTYPE Init(IasOSSrv* os, IAdapterMgr* manager) = 0;  // 8
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;               // 9
};

// The sender stores this face in the request's file object (FsContext2)
// before QueueEvent, so that the cancel routine finds the queue.
class IEventControl : public ITvAggregatable {
public:
    virtual NTSTATUS STDMETHODCALLTYPE QueueEvent(PIRP irp) = 0;    // 7
    virtual NTSTATUS STDMETHODCALLTYPE DequeueEvent(PIRP irp) = 0;  // 8
};

// Commands of the request's first word that the object looks at.
#define AC3API_CMD_OPEN 0UL
#define AC3API_CMD_FRAMEDATA 2UL
#define AC3API_CMD_PING 3UL
#define AC3API_CMD_EVENTWAIT 0x0AC3FEEDUL
// Every request record the handler reads is this long; its longest reply
// (a device description) is 108 bytes.
#define AC3API_REQUEST_BYTES 32UL
#define AC3API_REPLY_BYTES 128UL

// Dispatch's answer to an event wait: the sender queues the request.
#define AC3API_E_PENDING ((HRESULT)0x8000000AL)
