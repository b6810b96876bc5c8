// The card's wavetable synthesizer (configuration "Synth"), the least that
// plays a bank manager's instruments: its translator keeps each zone's
// playback parameters (sample bounds and loop, root key, tuning) in a table
// by handle, and a client's notes ask the bank manager's navigator for the
// zones of the channel's preset at note time and play each zone's sample
// at the note's pitch, without envelopes, at the level and pan the SF2
// text gives it, with the vibrato of channel pressure and the modulation
// wheel, mixed on the host into a looping buffer of the card's wave
// output.
#pragma once

#include "hwsim.h"

class IasWTPresetSampleMgmt;
class IasWTNavigate;
class ASPRESETOBJECT;
struct ASSAMPLEOBJECT;
class CWtClient;

// A zone's playback parameters as the translator keeps them.
struct WtZone {
    ULONG length;     // sample frames from the sample's start
    ULONG loopStart;  // frames from the start; the zone loops when loopEnd > loopStart
    ULONG loopEnd;
    ULONG rate;        // the sample's rate
    LONG rootKey;      // the key that plays the sample at its own rate
    LONG cents;        // tuning besides the key: coarse and fine tune, the sample's correction
    LONG scale;        // cents per key
    LONG attenuation;  // centibels, the instrument's and the preset's added (0 to 1440)
    LONG pan;          // tenths of a percent, -500 (left) to 500 (right)
};

// Zones by handle: written at load time (PASSIVE_LEVEL), read at note time
// (up to DISPATCH_LEVEL). A handle names one zone until it is freed; a
// freed or forged handle finds nothing.
class CZoneTable : public CRefCounted {
public:
    static const ULONG kChunk = 256;  // entries a chunk holds
    static const ULONG kChunks = 256;
    CZoneTable() = default;
    ~CZoneTable() override;
    HRESULT Add(const WtZone& zone, ULONG* handle);
    bool Find(ULONG handle, WtZone* zone);
    bool Remove(ULONG handle);

private:
    struct Entry {
        WtZone zone;
        USHORT generation;
        USHORT used;
        ULONG nextFree;  // index + 1 of the next free entry, 0 at the end
    };
    Entry* EntryLocked(ULONG handle);
    KSPIN_LOCK m_lock = 0;
    Entry* m_chunks[kChunks] = {};
    ULONG m_chunkCount = 0;  // chunks made, under m_lock
    ULONG m_free = 0;        // index + 1 of the first free entry
};

// The synthesizer engine of one synth device; the device's translator
// factory too (a reader's reference keeps it).
class CWavetable : public IhaInitTransSynthParamsFactory, public CRefCounted {
public:
    static const ULONG kVoices = 32;
    static const ULONG kHalfFrames = 1024;  // 48 kHz stereo 16-bit: one page
    static const ULONG kHalfBytes = kHalfFrames * 4;

    // Null when memory runs out.
    static CWavetable* Create(CHwMgr* mgr);
    ~CWavetable() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE CreateTransSynthParams(IhaInitTransSynthParams** translator) override;

    // The per-device interface (PASSIVE_LEVEL). Enabled, the engine makes a
    // MIDI space through it and binds a navigator to it for every client;
    // null or disabled, the clients' notes stop, their navigators are
    // unbound and the space is destroyed (which saves it).
    HRESULT SetManagement(ITvUnknown* management, bool enable);
    // A client of its own MIDI channels (PASSIVE_LEVEL); the first starts
    // the card's wave output, the last one gone stops it.
    HRESULT NewClient(IhaMidiOutClient** out);
    // For the clients.
    void Play(CWtClient* client, ULONG status, ULONG data1, ULONG data2);  // under the lock
    // Released (a note-off, all-notes-off), a note that has not sounded yet
    // sounds for one block first; else it ends at once.
    void StopClientVoicesLocked(CWtClient* client, LONG channel, LONG key, bool release = false);
    void ClientGone(CWtClient* client);
    void Lock(KIRQL* old) { KeAcquireSpinLock(&m_lock, old); }
    void Unlock(KIRQL old) { KeReleaseSpinLock(&m_lock, old); }

private:
    struct Voice {
        CWtClient* client;  // null: the voice is free
        ASPRESETOBJECT* preset;
        ULONG channel, key, serial;
        const BYTE* first;  // the sample's bytes: first part, then the rest
        ULONG firstBytes;
        const BYTE* second;
        ULONG bytes;
        ULONG frameBytes;
        bool eightBit;
        ULONG length, loopStart, loopEnd;
        bool loop;
        ULONGLONG position;  // frames, 24 fraction bits
        ULONGLONG step;      // this block's, vibrato applied
        ULONGLONG baseStep;  // the key's, without vibrato
        ULONGLONG rateStep;  // the sample's rate's, untransposed
        LONG cents;          // the key's transposition from the sample's rate
        ULONG blocks;        // vibrato blocks played
        bool sounded;        // rendered once
        bool released;       // its note-off came before it sounded
        ULONG velocity;
        LONG attenuation, pan;  // the zone's
        LONG left, right;       // gains, kGainBits fraction bits
    };

    explicit CWavetable(CHwMgr* mgr);
    void NoteOn(CWtClient* client, ULONG channel, ULONG key, ULONG velocity);
    bool StartVoice(CWtClient* client, ASPRESETOBJECT* preset, ULONG zoneParams, ASSAMPLEOBJECT* sample, ULONG channel,
                    ULONG key, ULONG velocity);
    void StopVoiceLocked(Voice& voice);
    void SetGainsLocked(Voice& voice);
    LONG Frame(const Voice& voice, ULONG frame) const;
    bool MixLocked(Voice& voice, LONG* mix, ULONG frames);
    void RenderLocked(ULONG half);
    static void STDMETHODCALLTYPE Tick(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);
    HRESULT StartOutput();
    void StopOutput();
    void BindClient(CWtClient* client);
    void UnbindClient(CWtClient* client);
    void DetachManagement();
    void DetachManagementLocked();
    // The bank editor's client channel: every navigator of the engine takes
    // its open, control data and close (the engine asks for presets at note
    // time, so it has no use for what they say); asked by the bank manager
    // to open one on its space while none is bound there, the engine binds
    // one, kept until the editor's close or until the management goes.
    static void STDMETHODCALLTYPE OnDevice(PVOID context, ULONG message, PVOID data);
    static void STDMETHODCALLTYPE OnNavigator(PVOID context, ULONG message, PVOID data);
    void SetupLock() { KeWaitForSingleObject(&m_setup, Executive, KernelMode, FALSE, nullptr); }
    void SetupUnlock() { KeReleaseMutex(&m_setup, FALSE); }

    CHwMgr* m_mgr;
    CZoneTable* m_table = nullptr;
    KSPIN_LOCK m_lock = 0;                    // voices, the clients' navigators and MIDI state, the output buffer
    KMUTEX m_setup;                           // the management, the space and the client list
    ITvUnknown* m_held = nullptr;             // the management reference kept
    IasWTPresetSampleMgmt* m_mgmt = nullptr;  // the same, when it is the per-device interface
    ULONG m_space = 0;
    bool m_hasSpace = false;
    // Bound when the bank manager asks for the editor's client and no
    // client navigator is there (set by interlocked exchange: the request
    // holds the bank manager's device lock, which the setup mutex comes
    // before).
    IasWTNavigate* volatile m_editorNav = nullptr;
    CWtClient* m_clients = nullptr;
    Voice m_voices[kVoices] = {};
    ULONG m_serial = 0;
    // The output: a looping buffer of two halves over contiguous pages.
    void* m_pages = nullptr;
    BYTE* m_output = nullptr;
    ULONGLONG m_bus = 0;
    HAMAPPINGRECORD m_mapping = {};
    IhaWaveOutBuffer* m_buffer = nullptr;  // under m_lock
    ULONG m_lastHalf = 1;                  // the half rendered last
    LONG m_mix[2 * kHalfFrames] = {};      // left and right, under m_lock
};
