// What the driver core's objects know of each other: the singletons the
// core's class server makes by aggregation and the device objects it makes
// for the adapter manager.
#pragma once

#include "drivercore.h"

class AdapterMgr;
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
// The AC-3 API clients a process opened and did not close, closed when it
// goes; all of them when the core exits.
void CAc3ApiDispatch_ReleaseOwner(ULONG process);
void CAc3ApiDispatch_ReleaseAll();
// A new adapter (count 1) on the OS services, or null.
ITvAdapter* NewTvAdapter(IasOSSrv* os);
