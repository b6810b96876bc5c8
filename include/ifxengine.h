// The engine providers' side of the effects plug-in system: the IO engine and
// its back door, the effects engine and its programs (implemented by the
// hardware abstraction), and IFXHDriver, the plug-in host's face through
// which providers register their engines. Tables of __stdcall methods in
// exactly this slot order; engine slots without a name are operations that
// the host only forwards from user requests.
#pragma once

#include "iplugin.h"

class IFXEngineProgram;

// Engine faces that the host reaches only through QueryInterface and user
// requests; their identifiers are the engine provider's (the card's).
// {7A1E0FE0-5C1D-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_IFXEngine, 0x7A1E0FE0, 0x5C1D, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
// {7A1E0FE1-5C1D-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_IFXEngineProgram, 0x7A1E0FE1, 0x5C1D, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
// {7A1E0FE2-5C1D-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_IFXEngineCallbackSink, 0x7A1E0FE2, 0x5C1D, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);

#pragma pack(push, 4)
// A program image as IFXEngine::Load takes it: every image starts with its
// own length in bytes, so that whoever carries one (the host copying it
// from a user request) can check it against the bytes it holds. What
// follows the length is the engine's.
typedef struct _FXPROGRAMIMAGE {
    ULONG Size;  // bytes of the whole image, this word included
} FXPROGRAMIMAGE;

// The card's program image: a header only. The card runs a program by
// calling the sinks registered on it (RegisterCallback with
// FXCALLBACK_PROCESS) once per block of every wave-out stream it plays.
#define FXPROGRAM_MAGIC 0x58465654UL  // "TVFX"
typedef struct _FXCARDPROGRAM {
    ULONG Size;        // sizeof(_FXCARDPROGRAM)
    ULONG Magic;       // FXPROGRAM_MAGIC
    ULONG Gprs;        // registers (32-bit), at most FXPROGRAM_MAX_GPRS
    ULONG TramFrames;  // delay memory per stream, in frames, at most FXPROGRAM_MAX_TRAM
} FXCARDPROGRAM;
#define FXPROGRAM_MAX_GPRS 256UL
#define FXPROGRAM_MAX_TRAM 65536UL

// The value of RegisterCallback that makes the sink the program's code.
#define FXCALLBACK_PROCESS 1UL

// One block of a stream, as the card hands it to a program's code: the
// samples as floats in [-1, 1), interleaved, processed in place; the
// program's registers; its delay memory for this stream (a ring of
// TramFrames frames of Channels floats, zero when the stream starts), the
// block starting at frame TramPosition of it.
typedef struct _FXBLOCK {
    float* Samples;
    ULONG Frames;
    ULONG Channels;
    ULONG Rate;
    const ULONG* Gprs;
    float* Tram;
    ULONG TramFrames;
    ULONG TramPosition;
} FXBLOCK;
#pragma pack(pop)
static_assert(sizeof(_FXCARDPROGRAM) == 16, "the card's program image is 16 bytes");
TV_I386_ASSERT(sizeof(_FXBLOCK) == 32, "a block record is eight words");

// Registered with an engine for one of its programs; the card calls it
// with the program, the value it was registered with and, for
// FXCALLBACK_PROCESS, the block to process. The card's thread may be at
// DISPATCH_LEVEL: the code neither waits nor touches pageable memory.
class IFXEngineCallbackSink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnCallback(IFXEngineProgram* program, ULONG value, _FXBLOCK* block) = 0;  // 3
};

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
TV_I386_ASSERT(sizeof(_BACKDOOR_ADVISE) == 24, "back-door advise record is 24 bytes");
TV_I386_ASSERT(offsetof(_BACKDOOR_ADVISE, Id) == 4 && offsetof(_BACKDOOR_ADVISE, Value) == 20,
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
