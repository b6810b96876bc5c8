// The driver core's root: start and stop of the audio driver's object model
// on the OS services. InitDriverCore registers the five class servers of
// the audio driver and aggregates the core, the adapter manager and the
// request dispatcher into the OS-services object, so that every driver of
// the set finds them with IasOSSrv::QueryInterface; ExitDriverCore takes
// all of it back.
#pragma once

#include "idrivercore.h"
#include "idrvproxy.h"

// Both at PASSIVE_LEVEL, from the audio driver's entry and unload routines.
// A second InitDriverCore does nothing. A registration or creation that
// fails undoes what was done and is returned.
HRESULT InitDriverCore(_stDriverCoreInit* init);
HRESULT ExitDriverCore();

// The adapter manager's IDrvAdapterMgr view with a reference (on the
// aggregating object), or null before start.
void* GetAdapterMgr();

// The class-object entry of CLSID_TvDriverSrv.
HRESULT STDMETHODCALLTYPE DriverCoreGetClassObject(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                                   ITvUnknown* owner, void** out);
// The class-object entry of CLSID_TvAudioDevice (the card's components).
HRESULT STDMETHODCALLTYPE CasAudioDeviceGetClassObject(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                                       ITvUnknown* owner, void** out);

// The device objects the core's class server creates for the adapter
// manager: the audio device and the game-port device, each with one
// reference, constructed on the OS services. Supplied by the audio driver.
HRESULT CreateTvAudioDevice(IasOSSrv* os, void** out);
HRESULT CreateTvJoystickDevice(IasOSSrv* os, void** out);

// The component creators of the audio-device factory: (device, OS
// services, outer, out), the component with one reference.
typedef HRESULT (*TVCOMPONENTCREATOR)(ITvDevice* device, IasOSSrv* os, ITvUnknown* outer, void** out);
HRESULT CreateDevice_AC3Mgr(ITvDevice* device, IasOSSrv* os, ITvUnknown* outer, void** out);
HRESULT CreateDevice_SpdifDecoder(ITvDevice* device, IasOSSrv* os, ITvUnknown* outer, void** out);
HRESULT CreateDevice_MIDISwSynth(ITvDevice* device, IasOSSrv* os, ITvUnknown* outer, void** out);

// The class-object entries of the class servers of other components.
HRESULT STDMETHODCALLTYPE CasMidiAutomationGetClassObject(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                                          ITvUnknown* owner, void** out);
HRESULT STDMETHODCALLTYPE CasAsioGetClassObject(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                                ITvUnknown* owner, void** out);
HRESULT STDMETHODCALLTYPE CALGetClassObject(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                            ITvUnknown* owner, void** out);
