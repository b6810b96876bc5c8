// The in-kernel OpenAL 1.0: the context object (CALContext, the AL calls on
// the room-effects engine) and the request stubs of the proxy channel's
// kinds 15 (IDrvALDevice) and 14 (IDrvALContext). Private to the driver
// core; its tests reach it through drivercore_testaccess.
#pragma once

#include "handout.h"
#include "iasmath.h"
#include "idrvopenal.h"
#include "idrvproxy.h"
#include "roomfx.h"
#include "roomfxbuffer.h"
#include "roomfxemitter.h"
#include "roomfxstream.h"

// A word entry of the hand-out table: an OpenAL device handle (the engine
// of one IDrvALDevice; parent: that device's id).
#define HANDOUT_KIND_ALDEVICE 0x105UL

// Saves the floating-point state through a math facet for its lifetime, on
// every exit of the call it brackets.
class ALFpuBracket {
public:
    ALFpuBracket(IasMath* math, ULONG size);
    ~ALFpuBracket();
    ALFpuBracket(const ALFpuBracket&) = delete;
    ALFpuBracket& operator=(const ALFpuBracket&) = delete;

private:
    IasMath* m_math;
    bool m_saved = false;
    alignas(16) BYTE m_area[1024];
};

// One buffer: its wave format, its page mapping and how many queue
// entries name it; the record the sound sources read is built from the
// page run.
struct ALBuffer {
    HAWAVEFORMAT Format;     // rate, sample format code, channels, 0
    stHaMappingTag Mapping;  // size, 0, page run, 0
    ULONG SpeakerMask;
    ULONG RefCount;
    HAMAPPINGRECORD Record;  // what a buffer sound source plays from
    ULONGLONG FirstPage;     // bus address of the first page
    void* UserAddress;       // the view of the process that allocated it
};

// One source: a 3D emitter playing one static buffer or a queue.
struct ALSource {
    RFSTREAMBUFFER* Descriptors[ALDRV_QUEUE];
    CasRFStreamSoundSource* Stream;
    CasRFBufferSoundSource* Static;
    ULONG Queue[ALDRV_QUEUE];  // ALDRV_BUFFERS marks an empty entry
    CasRFEmitter* Emitter;
    ULONG QueueCount;
    ULONG Current;
    BYTE Relative;
    BYTE Looping;
    float Pitch;
    float Gain;
    float DirectFactor;
    float RoomFactor;
    ULONG State;
};

class CALContext;

// Makes a context on an initialized engine for `device` (which it keeps a
// reference on): the IDrvALContext view with one reference, or null.
IDrvALContext* NewALContext(CasEnvAudioDevice* engine, IDrvALDevice* device);
// The engine behind a device view of this library, or null.
CasEnvAudioDevice* ALDeviceEngine(IDrvALDevice* device);

// The stubs: request and reply records of kinds 15 and 14.
void CIDrvALDeviceProxy_Dispatch(HandOutTable* table, ULONG owner, const BYTE* in, ULONG inLength, BYTE* out,
                                 ULONG outLength);
void CIDrvALContextProxy_Dispatch(HandOutTable* table, ULONG owner, const BYTE* in, ULONG inLength, BYTE* out,
                                  ULONG outLength);
// A process is gone: the context it held lets go of its sources and of
// every page view mapped into that process.
void CALContext_CloseObject(ITvUnknown* object, ULONG kind);
