// The engine providers' side of the effects plug-in system: the IO engine and
// its back door, the effects engine and its programs (implemented by the
// hardware abstraction), and IFXHDriver, the plug-in host's face through
// which providers register their engines. Tables of __stdcall methods in
// exactly this slot order; engine slots without a name are operations that
// the host only forwards from user requests.
#pragma once

#include "iplugin.h"

class IFXEngineProgram;
class IFXEngineCallbackSink;  // implemented by user-mode proxies; the host only passes it on

class IPluginIOEngine : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE EnumInputDevices(ULONG index, GUID* first, GUID* second, ULONG* value) = 0;   // 3
    virtual HRESULT STDMETHODCALLTYPE EnumOutputDevices(ULONG index, GUID* first, GUID* second, ULONG* value) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE GetDevicePort(const GUID& device, ULONG index, IPluginPort** port) = 0;       // 5
    virtual HRESULT STDMETHODCALLTYPE GetParamInfo(IPluginPort* port, ULONG index, _ioparam_info* info) = 0;        // 6
    virtual HRESULT STDMETHODCALLTYPE SetParam(IPluginPort* port, ULONG index, _PARAM_VALUE value) = 0;             // 7
    virtual HRESULT STDMETHODCALLTYPE GetSystemParam(IPluginPort* port, ULONG index, GUID* id, ULONG* value) = 0;   // 8
    virtual HRESULT STDMETHODCALLTYPE SetSystemParam(IPluginPort* port, ULONG index, ULONG value) = 0;              // 9
    virtual HRESULT STDMETHODCALLTYPE RegisterMasterPatch(IPluginPort* master, IPluginPort* other) = 0;    // 10
    virtual HRESULT STDMETHODCALLTYPE UnregisterMasterPatch(IPluginPort* master, IPluginPort* other) = 0;  // 11
};

class IBackDoorNotifySink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) = 0;  // 3
};

// The record that IPluginIOBackDoor::AdviseSink fills: the handle first.
#pragma pack(push, 1)
typedef struct _BACKDOOR_ADVISE {
    void* Handle;  // written by the back door
    GUID Id;
    ULONG Value;
} BACKDOOR_ADVISE;
#pragma pack(pop)
static_assert(sizeof(_BACKDOOR_ADVISE) == 24, "back-door advise record is 24 bytes");
static_assert(offsetof(_BACKDOOR_ADVISE, Id) == 4 && offsetof(_BACKDOOR_ADVISE, Value) == 20,
              "back-door advise record layout");

class IPluginIOBackDoor : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE PushDeviceInfo(GUID id, ULONG a, ULONG b, ULONG c, ULONG d) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE ForceEvent(ULONG event, void* first, void* second) = 0;           // 4
    // Registers a sink; the first word of the record receives the handle.
    virtual HRESULT STDMETHODCALLTYPE AdviseSink(GUID id, ULONG value, IBackDoorNotifySink* sink, void* cookie,
                                                 _BACKDOOR_ADVISE* record) = 0;              // 5
    virtual HRESULT STDMETHODCALLTYPE UnadviseSink(GUID id, ULONG value, void* handle) = 0;  // 6
};

class IFXEngine : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Op3(void* arguments) = 0;                             // 3
    virtual HRESULT STDMETHODCALLTYPE Load(BYTE* image, IFXEngineProgram** program) = 0;    // 4
    virtual HRESULT STDMETHODCALLTYPE Unload(IFXEngineProgram* program) = 0;                // 5
    virtual HRESULT STDMETHODCALLTYPE Op6(USHORT first, USHORT second, ULONG* result) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE DestroyIOProgram(IFXEngineProgram* program) = 0;      // 7
    virtual HRESULT STDMETHODCALLTYPE Op8(ULONG* first, ULONG* second) = 0;                 // 8
    virtual HRESULT STDMETHODCALLTYPE Op9(ULONG* first, ULONG* second) = 0;                 // 9
    virtual HRESULT STDMETHODCALLTYPE GroundPhysicalOutput(USHORT output) = 0;              // 10
    virtual HRESULT STDMETHODCALLTYPE UngroundPhysicalOutput(USHORT output) = 0;            // 11
    virtual HRESULT STDMETHODCALLTYPE PatchPort(IFXEngineProgram* from, USHORT fromPort, IFXEngineProgram* to,
                                                USHORT toPort) = 0;           // 12
    virtual HRESULT STDMETHODCALLTYPE Op13(ULONG value, USHORT word) = 0;     // 13
    virtual HRESULT STDMETHODCALLTYPE Op14(ULONG value, USHORT word) = 0;     // 14
    virtual HRESULT STDMETHODCALLTYPE Op15(ULONG value, USHORT* result) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE ReleaseConstant(USHORT constant) = 0;   // 16
    virtual HRESULT STDMETHODCALLTYPE RegisterCallback(IFXEngineProgram* program, ULONG value,
                                                       IFXEngineCallbackSink* sink, void** handle) = 0;  // 17
    virtual HRESULT STDMETHODCALLTYPE UnregisterCallback(void* handle) = 0;                              // 18
};

class IFXEngineProgram : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Op3(void* result) = 0;                                        // 3
    virtual HRESULT STDMETHODCALLTYPE Op4(void* result) = 0;                                        // 4
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                                                  // 5
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                   // 6
    virtual HRESULT STDMETHODCALLTYPE Rampup() = 0;                                                 // 7
    virtual HRESULT STDMETHODCALLTYPE Rampdown() = 0;                                               // 8
    virtual HRESULT STDMETHODCALLTYPE Op9(ULONG value) = 0;                                         // 9
    virtual HRESULT STDMETHODCALLTYPE Op10(USHORT word) = 0;                                        // 10
    virtual HRESULT STDMETHODCALLTYPE Op11(USHORT word) = 0;                                        // 11
    virtual HRESULT STDMETHODCALLTYPE Op12(ULONG first, ULONG second) = 0;                          // 12
    virtual HRESULT STDMETHODCALLTYPE ReadGPRArray(USHORT first, ULONG count, ULONG* values) = 0;   // 13
    virtual HRESULT STDMETHODCALLTYPE Op14(ULONG first, ULONG second) = 0;                          // 14
    virtual HRESULT STDMETHODCALLTYPE WriteGPRArray(USHORT first, ULONG count, ULONG* values) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE Op16(ULONG first, ULONG second) = 0;                          // 16
    virtual HRESULT STDMETHODCALLTYPE StopInterpolator(USHORT interpolator) = 0;                    // 17
    virtual HRESULT STDMETHODCALLTYPE StopAllInterpolators() = 0;                                   // 18
    virtual HRESULT STDMETHODCALLTYPE ReadInstruction(USHORT address, _FXINSTR* instruction) = 0;   // 19
    virtual HRESULT STDMETHODCALLTYPE ReadInstructionField(USHORT address, _FXINSTRFIELD field,
                                                           USHORT* value) = 0;                      // 20
    virtual HRESULT STDMETHODCALLTYPE WriteInstruction(USHORT address, _FXINSTR* instruction) = 0;  // 21
    virtual HRESULT STDMETHODCALLTYPE WriteInstructionField(USHORT address, _FXINSTRFIELD field,
                                                            USHORT value) = 0;                                 // 22
    virtual HRESULT STDMETHODCALLTYPE ReadTRAMAddress(USHORT tram, ULONG* address) = 0;                        // 23
    virtual HRESULT STDMETHODCALLTYPE WriteTRAMAddress(USHORT tram, ULONG address) = 0;                        // 24
    virtual HRESULT STDMETHODCALLTYPE ReadTRAMMode(USHORT tram, _FXTRAMMODE* mode) = 0;                        // 25
    virtual HRESULT STDMETHODCALLTYPE WriteTRAMMode(USHORT tram, _FXTRAMMODE mode) = 0;                        // 26
    virtual HRESULT STDMETHODCALLTYPE IOPgmInitInputPort(USHORT first, USHORT second) = 0;                     // 27
    virtual HRESULT STDMETHODCALLTYPE IOPgmInitOutputPort(USHORT first, USHORT second) = 0;                    // 28
    virtual HRESULT STDMETHODCALLTYPE GetPhysicalOutputGPR(USHORT output, USHORT* first, USHORT* second) = 0;  // 29
    virtual HRESULT STDMETHODCALLTYPE GetPhysicalInputGPR(USHORT input, USHORT* first, USHORT* second) = 0;    // 30
};

// The plug-in manager's face for engine providers.
class IFXHDriver : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE AddPluginEngine(IPluginEngine* engine) = 0;     // 3
    virtual HRESULT STDMETHODCALLTYPE DeletePluginEngine(IPluginEngine* engine) = 0;  // 4
    // Slot 5: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;                   // 5
    virtual HRESULT STDMETHODCALLTYPE AdvisePluginChange(ULONG event, ULONG param) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE SyncWithLibrarian() = 0;                           // 7
};
