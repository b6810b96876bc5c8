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
// the table is full); Lookup gives the requester's client named by `id`
// with a reference for the call, or with `take` the handle's own reference
// as the handle goes; ReleaseOwner closes the clients a process opened and
// did not close, ReleaseAll every client.
HRESULT Ac3ClientHandOut(IhaAC3Api* client, ULONG* id);
IhaAC3Api* Ac3ClientLookup(ULONG id, bool take);
void Ac3ClientsReleaseOwner(ULONG process);
void Ac3ClientsReleaseAll();
// A new adapter (count 1) on the OS services, or null.
ITvAdapter* NewTvAdapter(IasOSSrv* os);
