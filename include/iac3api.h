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

// Commands of the request's first word (word 0 of eight): the words each
// one reads are in Ac3ApiRequest.
#define AC3API_CMD_OPEN 0UL
#define AC3API_CMD_CLOSE 1UL
#define AC3API_CMD_DATAFRAMES 2UL
#define AC3API_CMD_FRAMEDATA AC3API_CMD_DATAFRAMES
#define AC3API_CMD_SAMPLECOUNT 3UL
#define AC3API_CMD_PING AC3API_CMD_SAMPLECOUNT  // a 4-byte request of this command only answers S_OK
#define AC3API_CMD_RESET 4UL
#define AC3API_CMD_START 5UL
#define AC3API_CMD_STOP 6UL
#define AC3API_CMD_FLUSH 7UL
#define AC3API_CMD_NOTIFYEVENT 8UL
#define AC3API_CMD_BYTECOUNT 9UL
#define AC3API_CMD_DEVICECOUNT 10UL
#define AC3API_CMD_DEVICEINFO 11UL
#define AC3API_CMD_SETXFERMODE 12UL
#define AC3API_CMD_EVENTWAIT 0x0AC3FEEDUL

// The request record: eight 32-bit words.
struct Ac3ApiRequest {
    ULONG Command;
    ULONG Data;    // DATAFRAMES: the frame data (a system address once locked); NOTIFYEVENT: first argument
    ULONG Length;  // DATAFRAMES: bytes; NOTIFYEVENT: second argument
    ULONG Third;   // NOTIFYEVENT: third argument
    ULONG Client;  // the client handle; OPEN: the event-callback record the control object puts here
    ULONG InfoIndex;
    ULONG OpenIndex;
    ULONG XferMode;
};
static_assert(sizeof(Ac3ApiRequest) == 32, "the AC-3 request record is eight words");

// The description of one AC-3 capable device (DEVICEINFO), 27 words.
struct AC3_DEVICEINFO {
    ULONG Index;
    ULONG Version;  // 2
    ULONG Size;     // 104
    ULONG Caps;     // 0x401
    BYTE Reserved[80];
    ULONG Reserved24;
    ULONG Outputs;   // 1
    ULONG Channels;  // 32
};
static_assert(sizeof(AC3_DEVICEINFO) == 108, "AC3_DEVICEINFO is 27 words");

// What an AC-3 client calls when its event is due (message 0) or given
// back (1): the routine and context an open hands over, as a record whose
// address the control object puts in the open's word 4.
typedef void(STDMETHODCALLTYPE* AC3NOTIFYROUTINE)(ULONG message, void* context, ULONG value);
struct Ac3EventCallback {
    AC3NOTIFYROUTINE Routine;
    void* Context;
};

// The AC-3 request handler of the driver core: it reads the 32-byte
// request and writes the reply (at most AC3API_REPLY_BYTES). Only the
// control object calls it, with its own copy of the request: an open's word
// 4 and frame data's word 1 are the object's, never the user's.
struct CAc3ApiDispatch {
    static HRESULT Dispatch(IasOSSrv* os, void* request, void* reply);
};
// Every request record the handler reads is this long; its longest reply
// (a device description) is 108 bytes.
#define AC3API_REQUEST_BYTES 32UL
#define AC3API_REPLY_BYTES 128UL

// Dispatch's answer to an event wait: the sender queues the request.
#define AC3API_E_PENDING ((HRESULT)0x8000000AL)
// An open refused because the device's AC-3 streams are in use (the
// requester's share of them, or the card's): HRESULT_FROM_WIN32(ERROR_BUSY),
// "the requested resource is in use"; E_FAIL stays "no such device".
#define AC3API_E_BUSY ((HRESULT)0x800700AAL)
