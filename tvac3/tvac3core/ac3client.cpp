// CasSoftAC3Client: creation, opening and closing, the faces' small
// operations and the speaker configuration. The data path is in
// ac3datapath.cpp.
#include "ac3client.h"

#include <cstdarg>

#include "ac3device.h"
#include "ac3trace.h"
#include "fpubracket.h"
#include "iassettings.h"
#include "prologic.h"

AC3CLIENTHOOK g_ac3ClientHook = nullptr;

namespace {

// Output slots of the decoder channels L, C, R, Ls, Rs, LFE: the
// interleaved frame reads L, R, C, LFE, Ls, Rs.
const LONG kChannelMap[6] = {0, 2, 1, 4, 5, 3};
// The timeout's period: one IEC 61937 burst spacing of 48 kHz frames.
const ULONG kTimerFrames = 1536 * 4;
const ULONG kTimerRate = 48000;
const ULONG kTimerThird = 100000;

const WCHAR kSpeakerKeyFormat[] = u"OrvoQ7x\\DevCon\\%s\\CurrentSpeakerInfo";
// Counts characters, not bytes, and includes the terminator. It sizes both the wide path and its
// copy in the platform's text in _GetNumSpeakers.
const ULONG kSpeakerKeyChars = 100;

// No buffer size reaches the service's vsprintf, so the caller must make sure beforehand that the
// result and its terminator fit, as _GetNumSpeakers does with its length check.
int FormatWide(IasOSSrv* os, WCHAR* buffer, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = os->vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

}  // namespace

// Leaves every lock, page and timer null for Init to make, and the reference count at 0, so Create
// must take the first reference itself. The device and the OS services must not be null; the
// wave-out device and the engine may be, though Init then refuses a client without a wave-out
// device.
CasSoftAC3Client::CasSoftAC3Client(ITvDevice* device, IasOSSrv* os, IhaWaveOutDevice* waveOut, IPluginEngine* engine)
    : m_device(device),
      m_os(os),
      m_waveOut(waveOut),
      m_engine(engine),
      m_output(nullptr),
      m_math(nullptr),
      m_fpuSize(0),
      m_hwReg(nullptr),
      m_timerMgr(nullptr),
      m_bufferLock(nullptr),
      m_frameLock(nullptr),
      m_readyFirst(nullptr),
      m_readyLast(nullptr),
      m_refs(0),
      m_state(0),
      m_xferMode(0),
      m_format{0, 0, 0},
      m_userData(0),
      m_priority(0),
      m_loopGuard(0),
      m_mode(AC3_MODE_AC3API),
      m_eventCallback(nullptr),
      m_eventContext(nullptr),
      m_streamCallback(nullptr),
      m_bufferCallback(nullptr),
      m_pendingEvent(0),
      m_eventSerial(0),
      m_everyN(0),
      m_lowWater(0),
      m_current(nullptr),
      m_inputBytes(0),
      m_completedNodes(0),
      m_frameSize(0),
      m_lastReported(0),
      m_estimatedBytes(0),
      m_returnedCredit(0),
      m_playedEstimate(0),
      m_fedTotal(0),
      m_starvation(0),
      m_mapping{},
      m_cyclicBase(nullptr),
      m_cyclicSize(0),
      m_loopState(0),
      m_notifyBytes(0),
      m_decoder(nullptr),
      m_user{},
      m_frames{},
      m_accumulator(0),
      m_framePages(nullptr),
      m_framePage(nullptr),
      m_timeout(nullptr),
      m_lastTimer(0),
      m_carry{},
      m_carryCount(0),
      m_preambleSplit(false),
      m_payloadFollows(false),
      m_lastSyncBytes(0),
      m_heldFrame(0),
      m_fault(S_OK),
      m_patch(nullptr),
      m_owner(nullptr)
{
    m_device->AddRef();
    m_os->AddRef();
    if (m_waveOut != nullptr) m_waveOut->AddRef();
    if (m_engine != nullptr) m_engine->AddRef();
}

// Also runs on a client whose Init failed halfway, hence the null check on each thing that Init
// makes. Close comes first because it still needs the locks, the owner and the output. The timeout
// is stopped before its release because its callback carries a bare pointer to this client. The OS
// services go last: the pages and locks are given back through them.
CasSoftAC3Client::~CasSoftAC3Client()
{
    Close();
    if (m_framePages != nullptr) {
        m_os->UnlockPages(m_framePages);
        m_os->FreePages(m_framePages);
    }
    if (m_timeout != nullptr) {
        m_timeout->Stop();
        m_timeout->Release();
    }
    delete m_output;
    if (m_bufferLock != nullptr) m_os->DestroySpinLock(m_bufferLock);
    if (m_frameLock != nullptr) m_os->DestroySpinLock(m_frameLock);
    if (m_math != nullptr) m_math->Release();
    if (m_waveOut != nullptr) m_waveOut->Release();
    if (m_engine != nullptr) m_engine->Release();
    m_device->Release();
    if (m_hwReg != nullptr) m_hwReg->Release();
    if (m_timerMgr != nullptr) m_timerMgr->Release();
    if (m_owner != nullptr) m_owner->Release();
    m_os->Release();
}

// Gives the caller an opened client holding one reference, or null in *out and the error.
HRESULT CasSoftAC3Client::Create(ITvDevice* device, IasOSSrv* os, IhaWaveOutDevice* waveOut, IPluginEngine* engine,
                                 AC3_MODE mode, CasSoftAC3Client** out, CasSoftAC3Device* owner)
{
    *out = nullptr;
    auto* client = new CasSoftAC3Client(device, os, waveOut, engine);
    if (client == nullptr) return E_OUTOFMEMORY;
    client->AddRef();
    // Only an API client keeps its owner, and the owner is what lets Close hand over an output
    // that still has PCM queued. It is set before Init so that the destructor gives the reference
    // back if Init fails.
    if (owner != nullptr && mode == AC3_MODE_AC3API) {
        owner->AddRef();
        client->m_owner = owner;
    }
    HRESULT hr = client->Init(mode);
    if (FAILED(hr)) {
        // Drops the only reference, so the destructor takes down whatever part Init had made.
        client->Release();
        return hr;
    }
    *out = client;
    return S_OK;
}

// Makes what lasts for the client's whole life (math service, locks, the frame page, the timeout),
// then opens it. An error returns at once without undoing the earlier steps, because Create
// releases the client and the destructor undoes them.
HRESULT CasSoftAC3Client::Init(AC3_MODE mode)
{
    if (m_waveOut == nullptr) return E_FAIL;
    if (FAILED(m_os->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&m_math))) || m_math == nullptr) {
        // A pointer left by a failed call must not stay in the member, or the destructor would
        // release it. The same reset follows the other calls below that fill a member.
        m_math = nullptr;
        return E_FAIL;
    }
    // Open hands this size to the FpuBracket around the decoder's setup, so a save area larger
    // than AC3_FPU_AREA_BYTES is refused here, before any bracket is made.
    if (FAILED(m_math->GetFPUBufSize(&m_fpuSize)) || m_fpuSize > AC3_FPU_AREA_BYTES) return E_FAIL;
    if (FAILED(m_os->CreateSpinLock(&m_bufferLock, nullptr)) || m_bufferLock == nullptr) {
        m_bufferLock = nullptr;
        return E_FAIL;
    }
    if (FAILED(m_os->CreateSpinLock(&m_frameLock, nullptr)) || m_frameLock == nullptr) {
        m_frameLock = nullptr;
        return E_FAIL;
    }
    if (FAILED(m_os->QueryInterface(IID_IhwReg, reinterpret_cast<void**>(&m_hwReg))) || m_hwReg == nullptr) {
        m_hwReg = nullptr;
        return E_FAIL;
    }

    m_framePages = m_os->AllocPages(AC3_PAGE_BYTES, 0);
    if (m_framePages == nullptr) return E_OUTOFMEMORY;
    if (FAILED(m_os->LockPages(m_framePages))) {
        // Pages that were never locked are freed here and forgotten, because the destructor
        // unlocks whatever m_framePages still holds. Once the lock has succeeded, a failure can
        // leave them to the destructor.
        m_os->FreePages(m_framePages);
        m_framePages = nullptr;
        return E_OUTOFMEMORY;
    }
    m_framePage = static_cast<BYTE*>(m_os->GetPageVirtAddr(m_framePages));
    if (m_framePage == nullptr) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < AC3_PAGE_BYTES; ++i) m_framePage[i] = 0;

    // The card's timer: the sample counter and a timeout.
    ITvAudioDevice* audio = nullptr;
    // The timer manager is reached in three steps: the device's audio interface, its hardware
    // manager, then the timer interface. The first two references are dropped as soon as the next
    // is obtained. A call that succeeds but yields null is turned into E_FAIL, so that Create
    // never takes it for success.
    HRESULT hr = m_device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio));
    if (FAILED(hr) || audio == nullptr) return FAILED(hr) ? hr : E_FAIL;
    IhaAudioHwMgr* hw = nullptr;
    hr = audio->GetAudioHwMgr(&hw);
    audio->Release();
    if (FAILED(hr) || hw == nullptr) return FAILED(hr) ? hr : E_FAIL;
    hr = hw->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&m_timerMgr));
    hw->Release();
    if (FAILED(hr) || m_timerMgr == nullptr) {
        m_timerMgr = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = m_timerMgr->CreateTimeout(&m_timeout);
    if (FAILED(hr) || m_timeout == nullptr) {
        m_timeout = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The callback gets this client without a reference being taken for it, so the timeout must
    // not outlive the client. Here it is only set up, not started.
    hr = m_timeout->SetCallback(reinterpret_cast<PVOID>(&TimeoutRoutine), 0, this);
    if (SUCCEEDED(hr)) hr = m_timeout->SetPeriod(kTimerFrames, kTimerRate, kTimerThird);
    if (FAILED(hr)) return hr;

    Ac3Trace("CasSoftAC3Cliieint::Init()\n");
    return Open(mode);
}

// The three faces belong to one object and share its reference count. ITvUnknown gives the API
// face, so a caller comparing identities gets the same pointer each time.
HRESULT CasSoftAC3Client::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_ITvUnknown || iid == IID_IhaAC3Api) {
        *out = ApiFace();
    } else if (iid == IID_IhaWaveOutStream) {
        *out = StreamFace();
    } else if (iid == IID_IhaWaveOutBuffer) {
        *out = BufferFace();
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CasSoftAC3Client::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG CasSoftAC3Client::Release()
{
    // The count is kept in a local because the object, m_refs included, is gone once
    // DeletingDestructor returns.
    ULONG left = m_os->InterlockedDecrement(&m_refs);
    if (left == 0) DeletingDestructor(1);
    return left;
}

// Bit 0 of flags says whether the memory is freed too; without it the object is only destroyed and
// its storage stays with the caller.
void CasSoftAC3Client::DeletingDestructor(UINT flags)
{
    this->~CasSoftAC3Client();
    if (flags & 1) operator delete(this);
}

// ---------------------------------------------------------------------------
// Opening and closing.

HRESULT CasSoftAC3Client::Open(AC3_MODE mode)
{
    Ac3Trace("CasSoftAC3Device::Open()\n");
    // A second Open would overwrite the decoder, the output and the frame pages of the first, so
    // the client must be closed in between.
    if (m_state & AC3STATE_OPEN) {
        Ac3Trace("AC3 device already open!\n");
        return E_FAIL;
    }
    if (m_waveOut == nullptr || m_bufferLock == nullptr || m_frameLock == nullptr) return E_FAIL;
    if (mode != AC3_MODE_AC3API && mode != AC3_MODE_WAVESTREAM && mode != AC3_MODE_WAVEBUFFER) return E_INVALIDARG;

    m_mode = mode;
    m_state = 0;
    // The queues and the counters that go with them are cleared under one hold of the lock, so
    // nobody who takes it sees an empty queue beside old byte counts.
    Lock(m_bufferLock);
    m_inQueue.Clear();
    m_consumed.Clear();
    m_readyFirst = m_readyLast = nullptr;
    m_current = nullptr;
    m_inputBytes = m_completedNodes = m_frameSize = m_lastReported = 0;
    m_estimatedBytes = m_returnedCredit = m_playedEstimate = m_fedTotal = m_starvation = 0;
    m_accumulator = 0;
    m_carryCount = 0;
    m_preambleSplit = m_payloadFollows = false;
    m_lastSyncBytes = 0;
    Unlock(m_bufferLock);
    m_xferMode = 1;

    // A wave-stream client gets no frame nodes and no routine of the class's own. The other two
    // modes get both, and start out paused.
    if (mode != AC3_MODE_WAVESTREAM) {
        Lock(m_frameLock);
        m_freeFrames.Clear();
        m_filledFrames.Clear();
        Unlock(m_frameLock);
        for (tAC3Frame& node : m_frames) {
            node.hPages = m_os->AllocPages(AC3_PAGE_BYTES, 0);
            // A failure only leaves the loop; the count of free nodes after it tells that the set
            // is incomplete, and _FreeFrames then gives back the nodes already made.
            if (node.hPages == nullptr) break;
            if (FAILED(m_os->LockPages(node.hPages))) {
                // _FreeFrames unlocks any node that still has pages, so pages that could not be
                // locked must be freed and cleared here.
                m_os->FreePages(node.hPages);
                node.hPages = nullptr;
                break;
            }
            node.pData = static_cast<BYTE*>(m_os->GetPageVirtAddr(node.hPages));
            // The node keeps its locked pages but is not put on the free list, so the count falls
            // short and _FreeFrames unlocks and frees them.
            if (node.pData == nullptr) break;
            for (ULONG i = 0; i < AC3_PAGE_BYTES; ++i) node.pData[i] = 0;
            node.cbData = 0;
            Lock(m_frameLock);
            m_freeFrames.InsertFirst(&node);
            Unlock(m_frameLock);
        }
        if (m_freeFrames.Count() != AC3_FRAME_NODES) {
            _FreeFrames();
            return E_FAIL;
        }
        m_state |= AC3STATE_PAUSED;
        m_userData = ULONG_PTR(this);
        m_streamCallback = mode == AC3_MODE_AC3API ? &_ApiRoutine : &_CyclicRoutine;
    }

    HRESULT hr = IAC3Dec::CreateObj(&m_decoder);
    if (FAILED(hr) || m_decoder == nullptr) {
        m_decoder = nullptr;
        _FreeFrames();
        return FAILED(hr) ? hr : E_FAIL;
    }

    {
        // The braces bound the bracket: the decoder's setup and the making of the patch run inside
        // it, and it ends before the output is started.
        FpuBracket fpu(m_math, m_fpuSize);
        // Must come before the assignments below, which override single fields of m_user;
        // ac3_set_property then hands the finished record to the decoder.
        m_decoder->init_ac3(&m_user);
        m_user.out_chans = 6;
        // Selects only the decoder's modes; the output below is started with six channels whatever
        // the answer. 2 turns the LFE and pl_enable off, 4 turns only the LFE off, and any other
        // number, 0 and 6 included, takes the default with the LFE on.
        switch (_GetNumSpeakers()) {
        case 2:
            m_user.out_mode = 0;
            m_user.lfe_out = 0;
            m_user.pl_enable = 0;
            break;
        case 4:
            m_user.out_mode = 6;
            m_user.lfe_out = 0;
            m_user.comp_mode = 2;
            m_user.pl_enable = 2;
            m_user.pl_out_mode = 6;
            break;
        default:
            m_user.out_mode = 7;
            m_user.lfe_out = 1;
            m_user.comp_mode = 2;
            m_user.pl_enable = 2;
            m_user.pl_out_mode = 7;
            break;
        }
        m_user.out_chans = 6;
        for (ULONG i = 0; i < 6; ++i) {
            m_user.chan_map[i] = kChannelMap[i];
            m_user.pl_chan_map[i] = kChannelMap[i];
        }
        m_decoder->ac3_set_property(&m_user);

        // A patch that cannot be made or hooked stays inert.
        m_patch = new CPrologicPatch(m_device, m_os, m_engine);
        if (m_patch != nullptr) m_patch->Init();
    }

    m_output = new MultiChannelPlayStream(m_os, m_waveOut);
    if (m_output == nullptr) {
        hr = E_OUTOFMEMORY;
    } else if (FAILED(m_output->Init())) {
        hr = E_FAIL;
    } else {
        // The user data is set before Start, because the callback may come as soon as the output
        // runs and has to find its client.
        m_output->SetUserData(this);
        hr = SUCCEEDED(m_output->Start(&_MultiChannelCallback, 48000, 6, 0x3F)) ? S_OK : E_FAIL;
    }
    // The open flag is not set yet, so Close would return at once; everything this call made is
    // therefore undone here. The state goes back to 0, which also clears the paused flag set
    // above.
    if (FAILED(hr)) {
        delete m_output;
        m_output = nullptr;
        IAC3Dec::DestroyObj(m_decoder);
        m_decoder = nullptr;
        if (m_patch != nullptr) m_patch->Destroy();
        m_patch = nullptr;
        _FreeFrames();
        m_state = 0;
        return hr;
    }
    m_state |= AC3STATE_OPEN;
    Ac3Trace("   ac3 open successful\n");
    return S_OK;
}

HRESULT CasSoftAC3Client::Close()
{
    Ac3Trace("CasSoftAC3Device::Close()\n");
    // Makes Close harmless on a client that never opened or is already closed, which the
    // destructor relies on.
    if (!(m_state & AC3STATE_OPEN)) return S_OK;
    // The end of a stream: a started client (stopped or not after its last
    // frame) that closes with PCM still queued leaves its output to the
    // device, which lets it play out. Nothing waits here for it to play:
    // the caller may be the thread that moves the clock.
    if (m_owner != nullptr && (m_state & AC3STATE_RUNNING) && m_output != nullptr &&
        m_output->GetQueuedBufferCount() != 0) {
        MultiChannelPlayStream* output = m_output;
        output->PlayOut();
        // Cleared so that the steps below neither stop nor delete the output, which is the owner's
        // from here on.
        m_output = nullptr;
        m_owner->KeepPlaying(output);
    }
    // Every descriptor goes back to its owner, also those of a client that
    // was never started: their frame nodes go below.
    _Stop();
    if (m_output != nullptr) {
        m_output->Stop();
        delete m_output;
        m_output = nullptr;
    }
    IAC3Dec::DestroyObj(m_decoder);
    m_decoder = nullptr;
    if (m_patch != nullptr) m_patch->Destroy();
    m_patch = nullptr;
    m_state &= ~AC3STATE_OPEN;
    // Comes after _Stop, which has taken the descriptors back from the nodes whose pages are freed
    // here.
    if (m_mode != AC3_MODE_WAVESTREAM) _FreeFrames();
    if (m_mode == AC3_MODE_AC3API) {
        // Must come before the callback is cleared: a pending event is given back through that
        // callback, and would otherwise never be returned.
        _ReplaceEvent(0, 0, 0);
        Lock(m_bufferLock);
        m_eventCallback = nullptr;
        m_eventContext = nullptr;
        Unlock(m_bufferLock);
    }
    Ac3Trace("   ac3 closed successful\n");
    return S_OK;
}

// The nodes are members of the client, so only their pages are freed. Clearing each node makes a
// second call harmless, and a set that Open filled only in part is handled too.
void CasSoftAC3Client::_FreeFrames()
{
    Lock(m_frameLock);
    m_freeFrames.Clear();
    m_filledFrames.Clear();
    Unlock(m_frameLock);
    for (tAC3Frame& node : m_frames) {
        if (node.hPages != nullptr) {
            m_os->UnlockPages(node.hPages);
            m_os->FreePages(node.hPages);
        }
        node.hPages = nullptr;
        node.pData = nullptr;
        node.cbData = 0;
    }
}

// The pending event is swapped under the buffer lock, where the completion
// routine signals it: the old one is signalled before the swap or not at
// all, and goes back unsignalled exactly once.
void CasSoftAC3Client::_ReplaceEvent(ULONG event, ULONG everyN, ULONG lowWater)
{
    Lock(m_bufferLock);
    const ULONG old = m_pendingEvent;
    m_pendingEvent = event;
    m_everyN = everyN;
    m_lowWater = lowWater;
    ++m_eventSerial;
    const HAAC3NOTIFYCALLBACK callback = m_eventCallback;
    void* const context = m_eventContext;
    Unlock(m_bufferLock);
    // Called from the copies taken under the lock but after it is released, so that a callback
    // which calls back into the client does not wait for a lock its own thread holds. Event 0
    // means none: with 7 pending, a change to 9 releases 7, and a change to 0 then releases 9.
    if (old != 0 && callback != nullptr) callback(NOTIFY_MSG_RELEASE, context, old);
}

// Any failure on the way (no settings service, no device key, no such key, a value of the wrong
// size) leaves the default of 6. Open reads the setting, so a change shows at the next Open.
ULONG CasSoftAC3Client::_GetNumSpeakers()
{
    ULONG speakers = 6;
    IasSettings* settings = nullptr;
    if (FAILED(m_os->QueryInterface(IID_IasSettings, reinterpret_cast<void**>(&settings))) || settings == nullptr)
        return speakers;
    WCHAR* deviceKey = nullptr;
    WCHAR wide[kSpeakerKeyChars];
    // The key path is formatted into a buffer of its own size: a device key
    // too long for it leaves the default.
    const ULONG fixed = ULONG(sizeof(kSpeakerKeyFormat) / sizeof(WCHAR)) - 3;
    // The format has 36 characters and a terminator; less the terminator and the two of "%s",
    // fixed is 34. A device key of 65 characters makes 99, which with its terminator just fills
    // the 100; one of 66 is refused before anything is written.
    if (SUCCEEDED(m_device->GetDeviceKey(&deviceKey)) && deviceKey != nullptr &&
        tvtext::Length(deviceKey) + fixed < kSpeakerKeyChars &&
        FormatWide(m_os, wide, kSpeakerKeyFormat, deviceKey) > 0) {
        // The settings service takes the platform's text: the Windows 9x
        // build's is 8-bit (a character beyond it cannot name a key there).
        TVCHAR path[kSpeakerKeyChars];
        for (ULONG i = 0; i < kSpeakerKeyChars; ++i) {
            path[i] = sizeof(TVCHAR) == 1 && wide[i] > 0xFF ? TVCHAR('?') : TVCHAR(wide[i]);
            // Tested after the copy, so the terminator is carried over before the loop ends.
            if (wide[i] == 0) break;
        }
        void* key = nullptr;
        if (SUCCEEDED(settings->OpenKey(IASSET_ROOT_CONTROL, path, &key)) && key != nullptr) {
            ULONG count = 0, satellites = 0, size = sizeof count;
            IASSET_TYPE type = IASSET_DWORD;
            TVCHAR speakersName[] = TVTEXT("Num Speakers");
            TVCHAR satellitesName[] = TVTEXT("Num Satellite");
            // The size goes in as the room available and comes back as the size of the value; a
            // value that is not exactly one ULONG long is ignored.
            if (SUCCEEDED(settings->QueryValue(key, speakersName, &type, &count, &size)) && size == sizeof count) {
                speakers = count;
                // The first query may have changed the size and the type, so both are set again
                // for the second.
                size = sizeof satellites;
                type = IASSET_DWORD;
                // The satellite count matters only for two speakers: 2 with 0 satellites answers
                // 0, while 2 with any other number, or with no such value, stays 2.
                if (SUCCEEDED(settings->QueryValue(key, satellitesName, &type, &satellites, &size)) &&
                    size == sizeof satellites && count == 2 && satellites == 0)
                    speakers = 0;
            }
            settings->CloseKey(key);
        }
    }
    settings->Release();
    return speakers;
}

// ---------------------------------------------------------------------------
// The API face.

HRESULT CasSoftAC3Client::SampleCount(ULONG* count)
{
    if (count == nullptr) return E_POINTER;
    // Starts at 0 so that a ByteCount that fails without writing gives a count of 0. Four bytes
    // make one sample: 6144 bytes count as 1536.
    ULONG bytes = 0;
    HRESULT hr = ByteCount(&bytes);
    *count = bytes / 4;
    return hr;
}

HRESULT CasSoftAC3Client::Reset()
{
    // Must come first: it brings the descriptors back, so that the nodes moved to the free list
    // below no longer belong to any.
    _Stop();
    // Every descriptor is back; what is left on the filled list has none.
    Lock(m_frameLock);
    while (tAC3Frame* node = m_filledFrames.RemoveLast()) m_freeFrames.InsertFirst(node);
    Unlock(m_frameLock);
    // The two locks are taken one after the other, never one inside the other, so no lock order
    // arises here.
    Lock(m_bufferLock);
    m_inputBytes = 0;
    m_completedNodes = 0;
    m_frameSize = 0;
    m_lastReported = 0;
    Unlock(m_bufferLock);
    return S_OK;
}

HRESULT CasSoftAC3Client::Start()
{
    _Start();
    return S_OK;
}

// Pauses in spite of its name: the descriptors are not called back as they are by Stop, which runs
// _Stop.
HRESULT CasSoftAC3Client::StopA()
{
    _Pause();
    return S_OK;
}

HRESULT CasSoftAC3Client::Flush() { return Reset(); }

// Replaces any event still pending, which goes back to its owner through the callback; an event of
// 0 just withdraws it.
HRESULT CasSoftAC3Client::NotifyEvent(ULONG event, ULONG everyN, ULONG lowWater)
{
    _ReplaceEvent(event, everyN, lowWater);
    return S_OK;
}

HRESULT CasSoftAC3Client::SetXferMode(ULONG mode)
{
    // A change while the client runs is ignored, and the caller still gets S_OK. Open sets the
    // mode back to 1.
    if (!(m_state & AC3STATE_RUNNING)) m_xferMode = mode;
    return S_OK;
}

// Register before the first NotifyEvent: a replaced event is given back through the callback
// registered at that moment, and without one nobody is told.
HRESULT CasSoftAC3Client::RegisterEventCallback(HAAC3NOTIFYCALLBACK callback, void* context)
{
    m_eventCallback = callback;
    m_eventContext = context;
    return S_OK;
}

HRESULT CasSoftAC3Client::SetBuffer(stHaMappingTag* mapping)
{
    if (mapping == nullptr) return E_INVALIDARG;
    // The cyclic sources describe their buffer with a mapping record whose
    // first word is the buffer's system address; a mapping that does not
    // lie inside that record's memory is refused.
    const auto* record = static_cast<const HAMAPPINGRECORD*>(mapping->Pages);
    // The offset is checked first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. With a length of 4096 and an offset of 4000, a size of 96 passes and 97 is
    // refused.
    if (record == nullptr || record->SystemAddress == nullptr || mapping->Offset > record->Length ||
        mapping->Size > record->Length - mapping->Offset)
        return E_INVALIDARG;
    m_mapping = *mapping;
    // Points into the caller's memory, on which no hold is taken here, so the buffer must stay
    // mapped for as long as the client uses it.
    m_cyclicBase = static_cast<BYTE*>(record->SystemAddress) + mapping->Offset;
    m_cyclicSize = mapping->Size;
    return S_OK;
}

// ---------------------------------------------------------------------------
// The stream and buffer faces.

HRESULT CasSoftAC3Client::Play() { return Start(); }

HRESULT CasSoftAC3Client::Pause() { return StopA(); }

HRESULT CasSoftAC3Client::Stop()
{
    _Stop();
    return S_OK;
}

// Keeps the first three ULONGs of the format as they are, without checking them, for GetFormat to
// return; until the first call those are zeros. The output's rate and channels do not follow them:
// Open fixes both.
HRESULT CasSoftAC3Client::SetFormat(_HAWAVEFORMAT* format)
{
    if (format == nullptr) return E_INVALIDARG;
    const ULONG* words = reinterpret_cast<const ULONG*>(format);
    for (ULONG i = 0; i < 3; ++i) m_format[i] = words[i];
    return S_OK;
}

HRESULT CasSoftAC3Client::GetFormat(_HAWAVEFORMAT* format)
{
    if (format == nullptr) return E_INVALIDARG;
    ULONG* words = reinterpret_cast<ULONG*>(format);
    for (ULONG i = 0; i < 3; ++i) words[i] = m_format[i];
    return S_OK;
}

HRESULT CasSoftAC3Client::SetSendLevel(ULONG send, ULONG left, ULONG right)
{
    // There is no output before Open, after Close, or once Close has handed it to the owner; the
    // level is then refused rather than remembered for later.
    return m_output != nullptr ? m_output->SetSendLevel(send, left, right) : E_FAIL;
}

HRESULT CasSoftAC3Client::SetChannelVolume(ULONG left, ULONG right)
{
    return m_output != nullptr ? m_output->SetChannelVolume(left, right) : E_FAIL;
}

// Gives the caller a descriptor of its own, zeroed and marked acquired, or null when memory is
// short. It is the caller's to give back through ReleaseBuffer.
PVOID CasSoftAC3Client::AcquireBuffer()
{
    auto* descriptor = static_cast<HAWAVEOUTSTREAMBUFFER*>(m_os->LockedHeapAlloc(sizeof(HAWAVEOUTSTREAMBUFFER)));
    if (descriptor == nullptr) return nullptr;
    BYTE* bytes = reinterpret_cast<BYTE*>(descriptor);
    for (ULONG i = 0; i < sizeof(HAWAVEOUTSTREAMBUFFER); ++i) bytes[i] = 0;
    descriptor->State = AC3BUF_ACQUIRED;
    return descriptor;
}

// Frees the descriptor at once, without looking for it in the queues, so it must have come from
// AcquireBuffer and be off every queue by now.
HRESULT CasSoftAC3Client::ReleaseBuffer(PVOID buffer)
{
    if (buffer == nullptr) return E_INVALIDARG;
    auto* descriptor = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
    descriptor->State = AC3BUF_RELEASED;
    m_os->LockedHeapFree(descriptor);
    return S_OK;
}

// Each group of counters is consistent in itself, being read under its own lock, but the frame
// counts may be a moment later than the rest: do not expect the two to add up exactly while the
// client runs.
CasSoftAC3Client::Counters CasSoftAC3Client::Snapshot()
{
    Counters c = {};
    Lock(m_bufferLock);
    c.inputBytes = m_inputBytes;
    c.lastSyncBytes = m_lastSyncBytes;
    c.frameSize = m_frameSize;
    c.fedTotal = m_fedTotal;
    c.playedEstimate = m_playedEstimate;
    c.returnedCredit = m_returnedCredit;
    c.estimatedBytes = m_estimatedBytes;
    c.lastReported = m_lastReported;
    c.completedNodes = m_completedNodes;
    c.starvation = m_starvation;
    c.inQueue = m_inQueue.Count();
    c.consumed = m_consumed.Count();
    // The ready list is a bare chain without a count, so it is walked, and the buffer lock must be
    // held until the end is reached.
    for (const HAWAVEOUTSTREAMBUFFER* d = m_readyFirst; d != nullptr; d = d->Next) ++c.ready;
    Unlock(m_bufferLock);
    Lock(m_frameLock);
    c.freeFrames = m_freeFrames.Count();
    c.filledFrames = m_filledFrames.Count();
    Unlock(m_frameLock);
    return c;
}
