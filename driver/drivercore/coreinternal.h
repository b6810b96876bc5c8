// What the driver core's objects know of each other: the singletons the
// core's class server makes by aggregation and the device objects it makes
// for the adapter manager.
#pragma once

#include "drivercore.h"

class AdapterMgr;
class IhaAC3Api;
class TvDispatch;

// Constructs the adapter manager or the dispatcher (count 0, locked); null
// when memory is short or the object cannot start.
AdapterMgr* NewAdapterMgr(IasOSSrv* os);
TvDispatch* NewTvDispatch(IasOSSrv* os);
// The singletons' views and operations the core needs.
ITvAggregatable* AdapterMgrHead(AdapterMgr* manager);
void* AdapterMgrDrvView(AdapterMgr* manager);
void AdapterMgrUnlock(AdapterMgr* manager);
ITvAggregatable* TvDispatchHead(TvDispatch* dispatch);
void TvDispatchUnlock(TvDispatch* dispatch);
// Gives back everything user mode was handed.
void TvDispatchForgetHandOuts(TvDispatch* dispatch);
// Live hand-outs of one process (for tests of the cleanup).
ULONG TvDispatchOwnerEntries(TvDispatch* dispatch, ULONG process);
// The AC-3 API clients handed out to user mode (ac3clients.cpp). HandOut
// gives the caller's reference to the handle (dropped, E_OUTOFMEMORY, when
// the table is full, AC3API_E_BUSY when the requester holds its share);
// Live counts the clients open now (the requester's in *mine); Begin gives
// the requester's client named by `id` for one request, with a reference
// and the client's request lock held (so requests on one client are served
// one at a time), or with `take` the handle's own reference as the handle
// goes; End lets the lock and the reference go; ReleaseOwner closes the
// clients a process opened up to `mark` (HandOutTable::Mark) and did not
// close, ReleaseAll every client.
struct Ac3ClientEntry;
// A process's share of the AC-3 clients: half of a card's four playback
// streams, so that one process leaves the other half to the rest.
const ULONG kAc3ClientShare = 2;
HRESULT Ac3ClientHandOut(IhaAC3Api* client, ULONG* id);
ULONG Ac3ClientsLive(ULONG* mine);
Ac3ClientEntry* Ac3ClientBegin(ULONG id, bool take);
IhaAC3Api* Ac3ClientOf(Ac3ClientEntry* entry);
void Ac3ClientEnd(Ac3ClientEntry* entry);
void Ac3ClientsReleaseOwner(ULONG process, ULONGLONG mark = ~0ULL);
// A test hook (null in the product): run by a request that finds its client
// busy with another request, before it waits for it.
extern void (*g_ac3ClientBusyHook)(ULONG id);
void Ac3ClientsReleaseAll();
// A new adapter (count 1) on the OS services, or null.
ITvAdapter* NewTvAdapter(IasOSSrv* os);
