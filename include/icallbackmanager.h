// The callback manager: carries event notifications from kernel objects to a
// user-mode client. The client's thread fetches every queued message in one
// batch (ICallbackManager::GetNextCallBack); kernel clients (IR0CbkClient)
// are told when a user client advises or un-advises for their GUID. The
// batch crosses the proxy channel and is byte-exact.
#pragma once

#include <stddef.h>

#include "tvids.h"
#include "tvstatus.h"
#include "tvtypes.h"
#include "tvunknown.h"

// Last word of every batch.
#define CALLBACK_TRAILER_MAGIC 0x5ACEFACEUL

#pragma pack(push, 4)
// One message of a batch; `Length` data bytes follow. The next record starts
// Length + CALLBACK_RECORD_OVERHEAD bytes after this one.
typedef struct CallbackRecord {
    ULONG Length;   // data bytes
    ULONG Context;  // the advising callback's notify value
} CALLBACKRECORD;
static_assert(sizeof(CALLBACKRECORD) == 8, "CallbackRecord is two words");

// Ends a batch, at the place where the next record would start.
typedef struct CallbackBatchTrailer {
    ULONG ClientNumber;
    ULONG Magic;  // CALLBACK_TRAILER_MAGIC
} CALLBACKBATCHTRAILER;
static_assert(sizeof(CALLBACKBATCHTRAILER) == 8, "CallbackBatchTrailer is two words");
#pragma pack(pop)

// Bytes a record of n data bytes occupies in a batch (its stride is n + 12),
// and bytes the trailer adds to the reported batch size.
#define CALLBACK_RECORD_OVERHEAD 12UL
#define CALLBACK_TRAILER_BYTES 12UL
// Advise data shorter than this reaches kernel clients zero-padded to it.
#define CALLBACK_ADVISE_DATA_MIN 16UL

// The manager of one user-mode client.
class ICallbackManager : public ITvUnknown {
public:
    // Slot 0 QueryInterface always fails (E_FAIL); 1 AddRef, 2 Release.
    // Advises `notify` (handed back with each message) for the kernel
    // client `client`; `data` (length bytes) goes to the kernel client.
    virtual HRESULT STDMETHODCALLTYPE Advise(const GUID* client, ULONG length, BYTE* data, void* context, void* notify,
                                             void** cookie) = 0;   // 3
    virtual HRESULT STDMETHODCALLTYPE UnAdvise(void* cookie) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG length, const void* data, ULONG word1, ULONG word2,
                                              void* cookie) = 0;  // 5
    // Blocks until something is queued or the manager stops, then writes
    // the batch (at most `capacity` bytes, trailer included) to `out`.
    virtual HRESULT STDMETHODCALLTYPE GetNextCallBack(ULONG* count, ULONG* bytes, BYTE* out,
                                                      ULONG capacity) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                           // 7
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                          // 8
    // Slots 9-12 do nothing and return 0.
    virtual HRESULT STDMETHODCALLTYPE RegisterCallBack(void*, void*, void*, void*, void*, void*, void*,
                                                       void*) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10(void*) = 0;        // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;             // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;             // 12
    // Slot 13: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 13
};

// A kernel client of the callback manager, registered under its GUID.
// `cookie` is the manager's record of one advise; `data` is the user
// client's advise data (at least CALLBACK_ADVISE_DATA_MIN bytes).
class IR0CbkClient : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Advise(void* cookie, BYTE* data) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE Unadvise(void* cookie) = 0;            // 4
};
