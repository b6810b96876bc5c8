// MultiChannelPlayStream: the AC-3 client's PCM output. Twelve locked
// 18,432-byte buffers (1,536 frames of 6 interleaved 16-bit channels) are
// handed to the decode loop, wrapped in wave-out descriptors when filled and
// added to one stream of the hardware abstraction's wave-out device; played
// descriptors come back through the stream's notification routine, their
// buffers return to the free list and the owner is told how many PCM bytes
// were played.
#pragma once

#include "bufferlist.h"
#include "iasossrv.h"
#include "iha.h"

// One PCM buffer: a locked page run and its kernel address.
struct tMCBUFFER {
    PVOID hPages;
    BYTE* pData;
    ULONG cbData;  // PCM bytes queued in it
    ULONG dwReserved;
    tMCBUFFER* pNext;
    tMCBUFFER* pPrev;
};

#define MCSTREAM_BUFFERS 12UL
#define MCSTREAM_BUFFER_SIZE 18432UL  // 1,536 frames x 6 channels x 2 bytes
#define MCSTREAM_SAMPLE_RATE 48000UL
#define MCSTREAM_CHANNELS 6UL
#define MCSTREAM_CHANNEL_MASK 0x3FUL  // FL FR FC LFE BL BR

class MultiChannelPlayStream;
// A test hook (null in the product): called when Stop or the destructor
// finds a notification of another thread under way and is about to wait.
typedef void (*MCSTREAMWAITHOOK)(MultiChannelPlayStream* stream);
extern MCSTREAMWAITHOOK g_mcStreamWaitHook;
// Called after played buffers came back, with the PCM bytes they held.
typedef void (*MCPLAYCOMPLETION)(MultiChannelPlayStream* stream, ULONG playedBytes);

class MultiChannelPlayStream final {
public:
    // Takes a reference on both.
    MultiChannelPlayStream(IasOSSrv* os, IhaWaveOutDevice* device);
    ~MultiChannelPlayStream();
    MultiChannelPlayStream(const MultiChannelPlayStream&) = delete;
    MultiChannelPlayStream& operator=(const MultiChannelPlayStream&) = delete;

    // Creates the lock and the locked PCM buffers; E_FAIL when any of them
    // cannot be had (the caller then deletes the object).
    virtual HRESULT Init();  // 0
    virtual HRESULT Start(MCPLAYCOMPLETION completion, ULONG sampleRate, ULONG channels,
                          ULONG channelMask);  // 1
    virtual HRESULT Stop();                    // 2
    virtual HRESULT Play();                    // 3
    virtual HRESULT Pause();                   // 4
    // The oldest free buffer, its address and its size; E_FAIL when none.
    virtual HRESULT GetBuffer(tMCBUFFER** buffer, PVOID* address, ULONG* size);  // 5
    virtual HRESULT ReturnBuffer(tMCBUFFER* buffer);                             // 6
    // Queues a filled buffer and adds it to the wave-out stream.
    virtual HRESULT QueueBuffer(tMCBUFFER* buffer, ULONG length);       // 7
    virtual ULONG GetQueuedBufferCount();                               // 8
    virtual ULONG GetAvailableBufferCount();                            // 9
    virtual void SetUserData(PVOID data);                               // 10
    virtual PVOID GetUserData();                                        // 11
    virtual HRESULT SetSendLevel(ULONG send, ULONG left, ULONG right);  // 12
    virtual HRESULT SetChannelVolume(ULONG left, ULONG right);          // 13

    // Stops the wave-out stream, takes its buffers back and makes every
    // buffer free again. Buffers that come back played meanwhile only give
    // their descriptors back: the owner's completion routine is not called,
    // so an owner may call this with its own locks released but its state
    // in flux.
    HRESULT DequeueAllBuffers();
    // The owner goes while PCM is still queued: the owner's completion
    // routine and user data are cleared (a notification of another thread
    // under way ends first) and the stream plays its queue to the end on its
    // own. S_FALSE when nothing is queued. The caller keeps the object until
    // PlayedOut, then stops and deletes it.
    HRESULT PlayOut();
    // Nothing is queued any more: every buffer has been played or taken back.
    bool PlayedOut();
    // The link of a list of played-out streams their keeper holds.
    MultiChannelPlayStream* nextKept = nullptr;

    // The rate of the PCM queued from now on (Start's rate until then): the
    // wave-out stream is told when it changes, and takes it from its next
    // period. E_INVALIDARG when the stream refuses it (the rate stays).
    HRESULT SetSampleRate(ULONG rate);
    ULONG SampleRate() const { return m_sampleRate; }

private:
    static void STDMETHODCALLTYPE StreamNotify(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                               HAWAVEOUTSTREAMBUFFER* chain);
    void BuffersPlayed(IhaWaveOutStream* stream, HAWAVEOUTSTREAMBUFFER* chain);
    void BuffersRevoked(IhaWaveOutStream* stream, HAWAVEOUTSTREAMBUFFER* chain);
    bool IsOwnBuffer(const tMCBUFFER* buffer) const;
    // True when the buffer is handed out: ours and on neither list.
    bool IsHandedOut(const tMCBUFFER* buffer) const;
    // Under the lock: both lists emptied, every buffer free.
    void ResetListsLocked();
    // Pauses and stops the wave-out stream and has it hand back every
    // buffer it still holds.
    void TakeBackAll();
    // Returns once no notification of another thread is under way.
    void WaitForNotices();

    IasOSSrv* m_os;
    IhaWaveOutDevice* m_device;
    PVOID m_userData;
    ULONG m_bufferSize;
    ULONG m_channelMask;
    ULONG m_channels;
    ULONG m_sampleRate;
    MCPLAYCOMPLETION m_completion;
    tMCBUFFER m_buffers[MCSTREAM_BUFFERS];
    PVOID m_lock;
    tvac3::CBufferList<tMCBUFFER> m_free;
    tvac3::CBufferList<tMCBUFFER> m_queued;
    IhaWaveOutStream* m_stream;
    ULONG m_started;
    // Notifications under way (counted under the lock): Stop and the
    // destructor wait for them, so neither the stream nor its owner goes
    // while one runs on another thread.
    ULONG m_notices;
    // DequeueAllBuffers is taking the buffers back: played ones only give
    // their descriptors back.
    ULONG m_dequeuing;
};
