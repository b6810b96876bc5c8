// CasSoftAC3Client: one AC-3 client of the software decoder device, with
// three faces on one object. Whatever the face, the client finds AC-3
// frames in what it is given, decodes them to six-channel 16-bit PCM at
// 48 kHz and plays the PCM on one stream of the card's wave-out device
// through its MultiChannelPlayStream:
//   IhaAC3Api         raw AC-3 frames from user mode (mode 0, DataFrames),
//   IhaWaveOutStream  IEC 61937 data buffers (mode 1, AddBuffer),
//   IhaWaveOutBuffer  a cyclic IEC 61937 buffer (mode 2, UpdateBuffer).
// Input buffers are held in descriptors that move from the input queue
// through the current descriptor to the consumed list, and go back to their
// owner once the PCM made of them has been played.
//
// Locks: the buffer lock guards the descriptor lists, the current
// descriptor and the counters; the frame lock guards the frame-node lists.
// The two are never held together; the output stream's lock may be taken
// under the buffer lock, never the other way round; no callback into an
// owner is made with a lock held. One decode loop runs at a time; a caller
// that finds one running leaves its work to it.
#pragma once

#include "ac3dec.h"
#include "bufferlist.h"
#include "iasmath.h"
#include "iasossrv.h"
#include "idrivercore.h"
#include "iha.h"
#include "ihwreg.h"
#include "iplugin.h"
#include "itvdevice.h"
#include "mcstream.h"

class CPrologicPatch;
class CasSoftAC3Device;

// Descriptor states (word 17).
#define AC3BUF_ACQUIRED 0xE1E10UL
#define AC3BUF_DONE 0xE1E11UL
#define AC3BUF_RELEASED 0xE1E12UL

#define AC3_FRAME_NODES 128UL
#define AC3_PAGE_BYTES 4096UL
// Bytes of IEC 61937 input per AC-3 frame period (1,536 frames × 4 bytes).
#define AC3_BURST_SPACING 6144UL
// The largest A/52 frame (frmsizecod 37 at 32 kHz).
#define AC3_MAX_FRAME_BYTES 3840UL

// A frame node of modes 0 and 2: one locked page holding a chunk of input.
struct tAC3Frame {
    PVOID hPages;
    BYTE* pData;
    ULONG cbData;
    tAC3Frame* pNext;
    tAC3Frame* pPrev;
};

typedef tvac3::CBufferList<HAWAVEOUTSTREAMBUFFER, &HAWAVEOUTSTREAMBUFFER::ListNext, &HAWAVEOUTSTREAMBUFFER::ListPrev>
    Ac3DescriptorList;
typedef tvac3::CBufferList<tAC3Frame> Ac3FrameList;

// A test hook (null in the product): called with the client and a step
// name at the moments a race test needs to hold.
typedef void (*AC3CLIENTHOOK)(class CasSoftAC3Client* client, const char* step);
extern AC3CLIENTHOOK g_ac3ClientHook;

class CasSoftAC3Client final : public IhaAC3Api, public IhaWaveOutStream, public IhaWaveOutBuffer {
public:
    // Takes references on the four (the last two may be null).
    CasSoftAC3Client(ITvDevice* device, IasOSSrv* os, IhaWaveOutDevice* waveOut, IPluginEngine* engine);
    // Creation, initialization and opening in one step, as the device does
    // it; the new client carries one reference.
    // An AC-3 API client made by a device (owner, referenced while the
    // client lives) hands its output to the device when it closes with PCM
    // still queued, so that the end of its stream plays.
    static HRESULT Create(ITvDevice* device, IasOSSrv* os, IhaWaveOutDevice* waveOut, IPluginEngine* engine,
                          AC3_MODE mode, CasSoftAC3Client** out, CasSoftAC3Device* owner = nullptr);
    HRESULT Init(AC3_MODE mode);

    // ITvUnknown (shared by the faces; each face's table reaches these).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IhaAC3Api
    HRESULT STDMETHODCALLTYPE Open(AC3_MODE mode) override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE DataFrames(BYTE* data, ULONG length, ULONG* taken) override;
    HRESULT STDMETHODCALLTYPE SampleCount(ULONG* count) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE StopA() override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    HRESULT STDMETHODCALLTYPE NotifyEvent(ULONG event, ULONG everyN, ULONG lowWater) override;
    HRESULT STDMETHODCALLTYPE ByteCount(ULONG* count) override;
    HRESULT STDMETHODCALLTYPE SetXferMode(ULONG mode) override;
    HRESULT STDMETHODCALLTYPE Reserved14(ULONG) override { return 0; }
    ULONG STDMETHODCALLTYPE GetState() override { return m_state; }
    HRESULT STDMETHODCALLTYPE RegisterEventCallback(HAAC3NOTIFYCALLBACK callback, void* context) override;
    HRESULT STDMETHODCALLTYPE RegisterStreamCallback(HAWAVEOUTSTREAMCALLBACK callback) override
    {
        m_streamCallback = callback;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterBufferCallback(HAWAVEOUTBUFFERCALLBACK callback) override
    {
        m_bufferCallback = callback;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetBuffer(stHaMappingTag* mapping) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    // Slots 3 to 20, shared by the stream and the buffer face.
    HRESULT STDMETHODCALLTYPE Play() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) override;
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) override;
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG rate) override
    {
        m_format[0] = rate;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return m_format[0]; }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG priority) override
    {
        m_priority = priority;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetPriority() override { return m_priority; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        m_userData = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return m_userData; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG send, ULONG left, ULONG right) override;
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG left, ULONG right) override;
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return 0xFFFFFFFF; }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID) override { return kUnsupported; }

    // IhaWaveOutStream, slots 21 to 31.
    ULONG STDMETHODCALLTYPE GetBufferState(PVOID) override { return 0; }
    PVOID STDMETHODCALLTYPE AcquireBuffer() override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID buffer) override;
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID buffer) override;
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) override;
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override;
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID) override { return kUnsupported; }
    void STDMETHODCALLTYPE SetLoopMode(ULONG) override {}
    PVOID STDMETHODCALLTYPE GetCurrentBuffer(ULONG* credited) override;
    ULONG STDMETHODCALLTYPE GetBufferState2(PVOID) override { return 0; }
    PVOID STDMETHODCALLTYPE DequeueCompletedBuffers() override;

    // IhaWaveOutBuffer, slots 21 to 38 (the sample-frame counter of slot 25
    // is GetSampleFrameCounter above).
    ULONG STDMETHODCALLTYPE GetChannelAtten() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlaybackPosition(ULONG) override { return kUnsupported; }
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override;
    HRESULT STDMETHODCALLTYPE SetSampleFrameCounter(ULONG) override { return kUnsupported; }
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG frames) override;
    HRESULT STDMETHODCALLTYPE Unsupported27() override { return kUnsupported; }
    HRESULT STDMETHODCALLTYPE Unsupported28() override { return kUnsupported; }
    HRESULT STDMETHODCALLTYPE SetRegionStart(ULONG) override { return kUnsupported; }
    ULONG STDMETHODCALLTYPE GetEndOffset() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopEnd(ULONG) override { return kUnsupported; }
    ULONG STDMETHODCALLTYPE Query32() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlayEnd(ULONG) override { return kUnsupported; }
    ULONG STDMETHODCALLTYPE Query34() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG state) override
    {
        m_loopState = state;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetLoopState() override { return m_loopState; }
    HRESULT STDMETHODCALLTYPE UpdateBuffer(ULONG offset, ULONG length) override;

    // The faces, for the device and the tests.
    IhaAC3Api* ApiFace() { return static_cast<IhaAC3Api*>(this); }
    IhaWaveOutStream* StreamFace() { return static_cast<IhaWaveOutStream*>(this); }
    IhaWaveOutBuffer* BufferFace() { return static_cast<IhaWaveOutBuffer*>(this); }

    // For the tests: the counters as they stand (read under the lock).
    struct Counters {
        ULONG inputBytes, lastSyncBytes, frameSize, fedTotal, playedEstimate, returnedCredit;
        ULONG estimatedBytes, lastReported, completedNodes, starvation;
        ULONG inQueue, consumed, ready, freeFrames, filledFrames;
    };
    Counters Snapshot();
    MultiChannelPlayStream* Output() const { return m_output; }
    // The decoder's parameters as Open set them.
    const AC3_USER_T& User() const { return m_user; }
    AC3_MODE Mode() const { return m_mode; }
    // The timeout routine, as the timer calls it.
    static void STDMETHODCALLTYPE TimeoutRoutine(void* context);

    static const HRESULT kUnsupported = HRESULT(0x8000A005L);

private:
    ~CasSoftAC3Client();

    // Transport.
    void _Start();
    void _Pause();
    void _Stop();

    // Data path.
    void _Update();
    bool _SyncFrame();
    bool _FindSync(const BYTE* bytes, ULONG count, ULONG* position);
    // Raw AC-3 without a sync in the current buffer: true when one begins
    // in its last bytes (found, at *position) or may begin there once the
    // next buffer comes (not found, *position where it would).
    bool _RawSyncAcross(const HAWAVEOUTSTREAMBUFFER* d, ULONG* position, bool* found);
    bool _IsFrameAvailable(ULONG frameSize, bool* returnAll);
    ULONG _GetFrame(BYTE* destination, ULONG frameSize);
    void _DecodeFrame(ULONG frameSize);
    // The output, waiting to start, has enough queued to play.
    bool _ReadyToPlay(ULONG queued) const;
    // The output's fault (S_OK: none), and the first one noted; the buffer
    // lock is held for _FaultLocked.
    HRESULT _Fault() const { return __atomic_load_n(&m_fault, __ATOMIC_ACQUIRE); }
    void _FaultLocked(HRESULT hr);
    void _QueueSilence(ULONG count);
    ULONG _GetEstByteCount();
    void _UpdateEstimateLocked();
    void _NotifyCompletedBuffers();
    HAWAVEOUTSTREAMBUFFER* _ReturnBuffers(HAWAVEOUTSTREAMBUFFER* first, HAWAVEOUTSTREAMBUFFER* last,
                                          HAWODMESSAGETYPE message);
    void _FlushOutput();
    void _PlayedOutput(ULONG bytes);
    bool _AddOwnChunk(const BYTE* bytes, ULONG length, ULONG flags);
    // Mode 0: up to length bytes added to the newest chunk of the input
    // queue, up to chunkSize and its node's page; the bytes added.
    ULONG _AppendToNewest(const BYTE* bytes, ULONG length, ULONG chunkSize);
    // A frame node back on the free list; the filled nodes left.
    ULONG _FreeNode(tAC3Frame* node);
    void _FreeFrames();
    void _ReplaceEvent(ULONG event, ULONG everyN, ULONG lowWater);
    ULONG _GetNumSpeakers();

    static void _MultiChannelCallback(MultiChannelPlayStream* stream, ULONG bytes);
    static void STDMETHODCALLTYPE _ApiRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                              HAWAVEOUTSTREAMBUFFER* chain);
    static void STDMETHODCALLTYPE _CyclicRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                 HAWAVEOUTSTREAMBUFFER* chain);

    void Lock(PVOID lock) { m_os->AcquireSpinLock(lock); }
    void Unlock(PVOID lock) { m_os->ReleaseSpinLock(lock); }
    bool IsOurs(const HAWAVEOUTSTREAMBUFFER* descriptor);
    void Hook(const char* step)
    {
        if (g_ac3ClientHook != nullptr) g_ac3ClientHook(this, step);
    }

    ITvDevice* m_device;
    IasOSSrv* m_os;
    IhaWaveOutDevice* m_waveOut;
    IPluginEngine* m_engine;
    MultiChannelPlayStream* m_output;
    IasMath* m_math;
    ULONG m_fpuSize;
    IhwReg* m_hwReg;
    IhaTimerMgr* m_timerMgr;
    PVOID m_bufferLock;
    PVOID m_frameLock;
    Ac3DescriptorList m_inQueue;
    Ac3DescriptorList m_consumed;
    HAWAVEOUTSTREAMBUFFER* m_readyFirst;
    HAWAVEOUTSTREAMBUFFER* m_readyLast;
    ULONG m_refs;
    ULONG m_state;
    ULONG m_xferMode;
    ULONG m_format[3];
    ULONG_PTR m_userData;
    ULONG m_priority;
    LONG m_loopGuard;
    AC3_MODE m_mode;
    HAAC3NOTIFYCALLBACK m_eventCallback;
    void* m_eventContext;
    HAWAVEOUTSTREAMCALLBACK m_streamCallback;
    HAWAVEOUTBUFFERCALLBACK m_bufferCallback;
    ULONG m_pendingEvent;
    ULONG m_eventSerial;  // moves on with every swap of the pending event
    ULONG m_everyN;
    ULONG m_lowWater;
    // Counters, under the buffer lock.
    HAWAVEOUTSTREAMBUFFER* m_current;
    ULONG m_inputBytes;
    ULONG m_completedNodes;
    ULONG m_frameSize;
    ULONG m_lastReported;
    ULONG m_estimatedBytes;
    ULONG m_returnedCredit;
    ULONG m_playedEstimate;
    ULONG m_fedTotal;
    ULONG m_starvation;
    // The cyclic buffer of mode 2.
    stHaMappingTag m_mapping;
    BYTE* m_cyclicBase;
    ULONG m_cyclicSize;
    ULONG m_loopState;
    ULONG m_notifyBytes;
    IAC3Dec* m_decoder;
    AC3_USER_T m_user;
    tAC3Frame m_frames[AC3_FRAME_NODES];
    Ac3FrameList m_freeFrames;
    Ac3FrameList m_filledFrames;
    ULONG m_accumulator;
    PVOID m_framePages;
    BYTE* m_framePage;
    IhaTimeout* m_timeout;
    ULONGLONG m_lastTimer;
    BYTE m_carry[8];
    ULONG m_carryCount;
    bool m_preambleSplit;
    bool m_payloadFollows;
    ULONG m_lastSyncBytes;
    // The size of a frame in the frame page that waits for the output's
    // queue to play before it changes the rate (0: none).
    ULONG m_heldFrame;
    // The first failure to queue decoded PCM on the output (S_OK: none):
    // a frame was lost, so nothing more is decoded and the caller's next
    // calls report it, until a stop starts the stream afresh.
    HRESULT m_fault;
    CPrologicPatch* m_patch;
    CasSoftAC3Device* m_owner;
};
