// ASIO inside the driver core: what the device component, the client and
// the request dispatcher of kind 1 share (include/iasasio.h gives the
// interfaces and records).
#pragma once

#include "iasasio.h"
#include "iasossrv.h"
#include "iha.h"

// A new client of the device's bound wave devices, with one reference and
// its channels set up; E_FAIL when it cannot be made. The client takes its
// own references on everything it is given.
HRESULT NewAsioClient(IasOSSrv* os, IhaTimerMgr* timers, IhaAudioHwMgr* hw, const char* driverName,
                      const GUID* inputNameIds, const GUID* outputNameIds, ULONG highDpc, IhaWaveInDevice** inputs,
                      ULONG inputCount, IhaWaveOutDevice** outputs, ULONG outputCount, IasAsioClient** out);

// Kind 1 of the proxy channel: the request and reply records as the
// dispatcher has checked them for their least size, the requesting process
// and the table of handed-out objects (handout.h).
class HandOutTable;
void CAsioDispatch_Dispatch(IasOSSrv* os, HandOutTable* table, ULONG owner, const BYTE* in, ULONG inLength, BYTE* out,
                            ULONG outLength);
// The process closed its last proxy handle: its ASIO connections are closed
// as ASIO_CMD_CLOSE closes them (before the table lets go of them).
void CAsioDispatch_CloseObject(ITvUnknown* object, ULONG kind);

// Test hooks: a routine run inside every buffer switch, before the sink is
// told (null: none), and inside GETNEXTCALLBACK before it waits.
extern void (*g_asioSwitchHook)(IasAsioClient* client);
extern void (*g_asioWaitHook)(IasAsioClient* client);
