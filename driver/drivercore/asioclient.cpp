// AsioClient: one open ASIO connection (IasAsioClient). Each mono 16-bit
// channel has a double buffer in one page run, mapped into the calling
// process and handed to the card as a looping buffer; the channels start
// and stop together in one sync group. A one-shot timeout fires at every
// half-buffer boundary, re-armed from the measured position one sample past
// the next boundary, and tells the callback sink which half to fill. An
// optional insert path loops the card's insert input through the
// application, block by block.
//
// The timeout's callback and the insert's data routine run at DISPATCH_LEVEL
// on the card's threads. Stop, DisposeBuffers and the last release stop the
// timeout (which waits for a callback in flight) and clear the insert
// routine (which waits likewise) before anything they use is freed. The
// sink is held with a reference until the client goes.
#include <stdarg.h>
#include <string.h>

#include "asio.h"
#include "coreobject.h"
#include "iastvstring.h"
#include "tvsync.h"

// BufferSwitch calls it at DISPATCH_LEVEL, after the flip count, switch time and half index are
// updated, so the hook sees the client as the sink is about to see it.
void (*g_asioSwitchHook)(IasAsioClient* client) = nullptr;

namespace {

const ULONG kBytesPerSample = 2;
const ULONG kDefaultPreferred = 4096;
const ULONG kNameChars = 32;
const ULONG kNameBytes = 64;
const ULONG kSends = 8;
// Hardware buffer configuration words the card is given.
const ULONG kConfigTag = 0xA510;
const LONG kConfigSecond = 0xFFFF;
const ULONG kOutputCreateFlags = 0x802;

// One mono channel. Setup fills Selector, DeviceIndex, IsInput, Name and the Device reference,
// which last as long as the client; SetUpChannel fills Pages, Kernel, Active and Buffer, and
// TearDownChannel clears them again. Because the array starts zeroed, a channel not in use has
// null pointers and can be torn down without effect.
struct Channel {
    void* Pages;
    ULONG Selector;  // input: its bit in its device; output: its index there
    ULONG DeviceIndex;
    BYTE* Kernel;
    ULONG IsInput;
    ULONG Active;
    WCHAR Name[kNameChars];
    ITvUnknown* Device;  // IhaWaveInDevice or IhaWaveOutDevice, referenced
    ITvUnknown* Buffer;  // IhaWaveInBuffer or IhaWaveOutBuffer while active
};

// Calls follow a fixed order: Setup once, then CreateBuffers, an optional Future to add the insert
// path, Start, Stop and DisposeBuffers. CreateBuffers refuses a second set, Start needs buffers,
// and the insert can be added only between CreateBuffers and Start. While running, SwitchRoutine
// and InsertRoutine enter from outside the caller's thread; m_started tells them whether to work,
// and m_insertLock guards the insert's block index and write position.
class AsioClient : public OsCounted<IasAsioClient> {
public:
    AsioClient(IasOSSrv* os, IhaTimerMgr* timers, IhaAudioHwMgr* hw, const char* name, const GUID* inputIds,
               const GUID* outputIds, ULONG highDpc)
        : OsCounted(os, 0),
          m_timers(timers),
          m_hw(hw),
          m_inputIds(inputIds),
          m_outputIds(outputIds),
          m_highDpc(highDpc)
    {
        m_os->AddRef();
        m_timers->AddRef();
        m_hw->AddRef();
        memset(m_driverName, 0, sizeof m_driverName);
        // Copies a fixed 63 bytes rather than up to the terminator, so name must have that many
        // readable bytes. Byte 64 stays zero from the memset and ends the string.
        if (name != nullptr) memcpy(m_driverName, name, kNameBytes - 1);
    }

    HRESULT Setup(IhaWaveInDevice** inputs, ULONG inputCount, IhaWaveOutDevice** outputs, ULONG outputCount);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_IasAsioDevice) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<IasAsioClient*>(this);
        AddRef();
        return S_OK;
    }

    LONG STDMETHODCALLTYPE Init() override { return ASE_OK; }
    // The rate is cut to whole samples per millisecond first: at 44100 Hz, 10 ms gives 44 * 10 =
    // 440 samples before clamping. The 64-bit product keeps a huge millisecond value from wrapping
    // below the limits. Only the preferred size reported by GetBufferSize changes; existing
    // buffers keep theirs.
    LONG STDMETHODCALLTYPE SetLatency(ULONG milliseconds) override
    {
        // Clamped to the buffer limits, which are samples.
        ULONGLONG size = ULONGLONG(m_sampleRate / 1000) * milliseconds;
        if (size < TVASIO_MIN_BUFFER) size = TVASIO_MIN_BUFFER;
        if (size > TVASIO_MAX_BUFFER) size = TVASIO_MAX_BUFFER;
        m_preferred = ULONG(size);
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE GetDriverName(char* name) override
    {
        memcpy(name, m_driverName, kNameBytes);
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE GetDriverVersion() override { return 2; }
    LONG STDMETHODCALLTYPE Start() override;
    LONG STDMETHODCALLTYPE Stop() override;
    LONG STDMETHODCALLTYPE GetChannels(LONG* inputs, LONG* outputs) override
    {
        *inputs = LONG(m_inputCount);
        *outputs = LONG(m_outputCount);
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE GetLatencies(LONG* input, LONG* output) override
    {
        // With halves of 512 samples this reports 612 in and 512 out; before CreateBuffers it
        // reports 4196 and 4096.
        const ULONG half = m_buffersCreated ? m_halfSamples : kDefaultPreferred;
        *input = LONG(half + 100);
        *output = LONG(half);
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE GetBufferSize(LONG* minimum, LONG* maximum, LONG* preferred, LONG* granularity) override
    {
        *minimum = LONG(TVASIO_MIN_BUFFER);
        *maximum = LONG(TVASIO_MAX_BUFFER);
        *preferred = LONG(m_preferred);
        *granularity = LONG(TVASIO_GRANULARITY);
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE CanSampleRate(ULONG rate) override
    {
        return rate == TVASIO_SAMPLE_RATE ? ASE_OK : ASE_NoClock;
    }
    LONG STDMETHODCALLTYPE GetSampleRate(ULONG* rate) override
    {
        *rate = m_sampleRate;
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE SetSampleRate(ULONG rate) override
    {
        if (CanSampleRate(rate) != ASE_OK) return ASE_NoClock;
        m_sampleRate = rate;
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE GetClockSources(ASIOClockSource* sources, LONG* count) override
    {
        // On entry count is the room in the array, on return the number of sources there are. With
        // room for none, nothing is written to the array but the count still comes back as 1. The
        // 9 bytes copied are the eight letters and their zero.
        if (*count >= 1) {
            memset(&sources[0], 0, sizeof sources[0]);
            sources[0].isCurrentSource = 1;
            memcpy(sources[0].name, "Internal", 9);
        }
        *count = 1;
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE SetClockSource(LONG index) override { return index == 0 ? ASE_OK : ASE_InvalidParameter; }
    // The position moves in whole half buffers, not with the card: after 3 switches of 512 samples
    // it is 1536 until the next switch. The time stamp is the one taken at that same switch, or at
    // Start before the first one. The product is 32 bits wide and wraps.
    LONG STDMETHODCALLTYPE GetSamplePosition(ULONG* position, ULONG* timeStamp) override
    {
        if (!m_started) {
            *position = *timeStamp = 0;
            return ASE_OK;
        }
        *position = m_halfSamples * m_flips;
        *timeStamp = m_switchTime;
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE GetChannelInfo(ASIOChannelInfo* info) override
    {
        const bool input = info->isInput != 0;
        const ULONG count = input ? m_inputCount : m_outputCount;
        // The sign is tested before the cast, since a negative index would otherwise become a huge
        // unsigned one and the order makes the intent of both checks plain.
        if (info->channel < 0 || ULONG(info->channel) >= count) return ASE_NotPresent;
        const Channel& c = (input ? m_inputs : m_outputs)[info->channel];
        info->isActive = LONG(c.Active);
        info->channelGroup = LONG(c.DeviceIndex);
        info->type = ASIOSTInt16LSB;
        ULONG i = 0;
        // Keeps the low byte of each wide character and stops one short of the field, so the
        // memset that follows writes at least one zero and also clears whatever the caller had
        // there.
        for (; i + 1 < sizeof info->name && c.Name[i] != 0; ++i) info->name[i] = char(c.Name[i] & 0xFF);
        memset(info->name + i, 0, sizeof info->name - i);
        return ASE_OK;
    }
    LONG STDMETHODCALLTYPE CreateBuffers(ASIOBufferInfo* infos, ULONG count, ULONG samples) override;
    LONG STDMETHODCALLTYPE DisposeBuffers() override;
    LONG STDMETHODCALLTYPE Future(ULONG selector, void* parameters) override;
    LONG STDMETHODCALLTYPE OutputReady() override { return ASE_NotPresent; }
    // There is room for one sink, so the cookie is the constant 1 and a second Advise fails until
    // Unadvise. The context is stored before the sink because BufferSwitch tests m_sink and then
    // passes m_sinkContext along.
    HRESULT STDMETHODCALLTYPE Advise(IasAsioCallbackSink* sink, PVOID context, ULONG* cookie) override
    {
        if (sink == nullptr || cookie == nullptr || m_sink != nullptr) return E_FAIL;
        sink->AddRef();
        m_sinkContext = context;
        m_sink = sink;
        *cookie = 1;
        return S_OK;
    }
    // Not while the client runs: the sink may be told of a switch until
    // the timeout is stopped.
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) override
    {
        if (cookie != 1 || m_sink == nullptr || m_started) return E_FAIL;
        IasAsioCallbackSink* sink = m_sink;
        m_sink = nullptr;
        m_sinkContext = nullptr;
        sink->Release();
        return S_OK;
    }
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { m_userData = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return m_userData; }
    TV_DELETING_DESTRUCTOR(AsioClient)

private:
    ~AsioClient();

    // The name of a channel: the localized text of its id, else the
    // fallback formatted with its number.
    void GetString(WCHAR* out, const GUID* id, const WCHAR* fallback, ULONG number);
    LONG SetUpChannel(Channel& c, ULONG* buffers);
    void TearDownChannel(Channel& c);
    // The smaller of the first active output's and input's positions, in
    // samples of the double buffer (0xFFFFFFFF for a missing side).
    ULONG CurrentPosition();
    static void STDMETHODCALLTYPE SwitchRoutine(void* context);
    void BufferSwitch();
    // Insert path.
    LONG StartInsert(TVASIOInsertBufferInfo* info);
    void StopInsert();
    static void STDMETHODCALLTYPE InsertRoutine(PVOID client, SHORT* data, ULONG bytes);
    void InsertData(SHORT* data, ULONG bytes);
    void ResyncInsert(ULONG halfIndex);

    IhaTimerMgr* m_timers;
    IhaAudioHwMgr* m_hw;
    const GUID* m_inputIds;
    const GUID* m_outputIds;
    ULONG m_preferred = kDefaultPreferred;
    ULONG m_inputCount = 0, m_outputCount = 0;
    Channel* m_inputs = nullptr;
    Channel* m_outputs = nullptr;
    TvSync* m_sync = nullptr;
    IhaTimeout* m_timeout = nullptr;
    ULONG m_sampleRate = TVASIO_SAMPLE_RATE;
    ULONG m_halfBytes = 0, m_wholeBytes = 0;
    ULONG m_halfSamples = 0;
    // Switches since Start; GetSamplePosition multiplies it by the half size.
    volatile ULONG m_flips = 0;
    volatile ULONG m_switchTime = 0;
    PVOID m_userData = nullptr;
    volatile ULONG m_halfIndex = 1;
    // Set by Start and cleared by Stop. BufferSwitch and InsertData return at once while it is
    // zero, and Unadvise and StartInsert refuse while it is set.
    volatile ULONG m_started = 0;
    ULONG m_buffersCreated = 0;
    ULONG m_highDpc;
    char m_driverName[kNameBytes];
    IasAsioCallbackSink* m_sink = nullptr;
    PVOID m_sinkContext = nullptr;
    // Insert state: the source, its routine's lock, the block layout.
    IhaInsertSource* m_insert = nullptr;
    void* m_insertLock = nullptr;
    ULONG m_insertActive = 0;
    ULONG m_granularity = 0;  // samples
    ULONG m_blockBytes = 0;
    ULONG m_writePosition = 0;  // bytes into the current block
    // 1 while the routine works on input and output block 0, 0 while it works on the blocks 1;
    // this is the index last told to the sink, so the card side uses the opposite pair.
    ULONG m_blockIndex = 0;
    void* m_insertPages = nullptr;
    BYTE* m_blocks[4] = {};  // kernel addresses: input 0, input 1, output 0, output 1
};

// Also runs on a client whose Setup failed half way, hence the null checks. Buffers go first
// because tearing them down needs the channel arrays and m_os. The sink is released after the
// timeout, whose callback calls it, and m_os goes last because the spin lock is destroyed through
// it.
AsioClient::~AsioClient()
{
    DisposeBuffers();
    for (ULONG i = 0; i < m_inputCount; ++i)
        if (m_inputs[i].Device != nullptr) m_inputs[i].Device->Release();
    for (ULONG i = 0; i < m_outputCount; ++i)
        if (m_outputs[i].Device != nullptr) m_outputs[i].Device->Release();
    TvDriverDelete(m_inputs);
    TvDriverDelete(m_outputs);
    if (m_timeout != nullptr) m_timeout->Release();  // waits for a callback in flight
    if (m_sink != nullptr) m_sink->Release();
    if (m_insertLock != nullptr) m_os->DestroySpinLock(m_insertLock);
    m_hw->Release();
    m_timers->Release();
    m_os->Release();
}

// out must hold kNameChars characters. Success of the lookup is judged by the text alone: it
// starts zeroed, so a missing string interface or an id without text leaves it empty and the
// fallback is used. Both ways end in a zero, the fallback being cut to 31 characters.
void AsioClient::GetString(WCHAR* out, const GUID* id, const WCHAR* fallback, ULONG number)
{
    memset(out, 0, kNameChars * sizeof(WCHAR));
    IasTvString* strings = nullptr;
    if (SUCCEEDED(m_os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&strings))) && strings != nullptr) {
        strings->TvGetLocalizedStringW(*id, kNameChars, out);
        out[kNameChars - 1] = 0;
        strings->Release();
    }
    if (out[0] != 0) return;
    WCHAR text[128] = {};
    // vsprintf takes a va_list, which only a variadic function can build, so this local one wraps
    // the single number.
    struct Format {
        static void Run(IasOSSrv* os, WCHAR* buffer, const WCHAR* format, ...)
        {
            va_list args;
            va_start(args, format);
            os->vsprintf(buffer, format, args);
            va_end(args);
        }
    };
    Format::Run(m_os, text, fallback, number);
    for (ULONG i = 0; i + 1 < kNameChars && text[i] != 0; ++i) out[i] = text[i];
}

// A failure returns at once without undoing anything; NewAsioClient then drops the last reference
// and the destructor releases what was obtained. The channel counts stay zero until a side's array
// is filled, so the destructor does not walk entries that were not set up.
HRESULT AsioClient::Setup(IhaWaveInDevice** inputs, ULONG inputCount, IhaWaveOutDevice** outputs, ULONG outputCount)
{
    if (FAILED(m_os->CreateSpinLock(&m_insertLock, nullptr))) {
        m_insertLock = nullptr;
        return E_FAIL;
    }
    if (FAILED(m_timers->CreateTimeout(&m_timeout)) || m_timeout == nullptr) {
        m_timeout = nullptr;
        return E_FAIL;
    }
    // The timeout gets a plain pointer to the client with no reference; this holds because the
    // destructor releases the timeout before the object goes.
    if (FAILED(m_timeout->SetCallback(reinterpret_cast<PVOID>(SwitchRoutine), m_highDpc, this))) return E_FAIL;
    // Channels: the capability's channel count of every device.
    ULONG counts[2] = {0, 0};
    for (ULONG side = 0; side < 2; ++side) {
        const ULONG devices = side == 0 ? inputCount : outputCount;
        for (ULONG d = 0; d < devices; ++d) {
            HAWAVEDEVCAPS caps = {};
            HRESULT hr = side == 0 ? inputs[d]->GetDevCaps(&caps) : outputs[d]->GetDevCaps(&caps);
            if (SUCCEEDED(hr)) counts[side] += caps.MaxChannels;
        }
    }
    // One spare entry keeps the allocation from being empty when a side has no channels.
    m_inputs = static_cast<Channel*>(TvDriverNew((counts[0] + 1) * sizeof(Channel)));
    m_outputs = static_cast<Channel*>(TvDriverNew((counts[1] + 1) * sizeof(Channel)));
    if (m_inputs == nullptr || m_outputs == nullptr) return E_FAIL;
    memset(m_inputs, 0, (counts[0] + 1) * sizeof(Channel));
    memset(m_outputs, 0, (counts[1] + 1) * sizeof(Channel));
    for (ULONG side = 0; side < 2; ++side) {
        const ULONG devices = side == 0 ? inputCount : outputCount;
        ULONG g = 0;
        for (ULONG d = 0; d < devices; ++d) {
            ITvUnknown* device = side == 0 ? static_cast<ITvUnknown*>(inputs[d]) : outputs[d];
            HAWAVEDEVCAPS caps = {};
            HRESULT hr = side == 0 ? inputs[d]->GetDevCaps(&caps) : outputs[d]->GetDevCaps(&caps);
            if (FAILED(hr)) continue;
            // g numbers the channels across the side's devices, k within one device. With two
            // devices of two channels, the last has g = 3 and k = 1: its selector is the bit 2 as
            // an input or the index 1 as an output, its DeviceIndex is 1, and its fallback name
            // ends in 4. The bound on g protects the array should a device report more channels
            // than in the counting pass.
            for (ULONG k = 0; k < caps.MaxChannels && g < counts[side]; ++k, ++g) {
                Channel& c = side == 0 ? m_inputs[g] : m_outputs[g];
                device->AddRef();
                c.Device = device;
                c.IsInput = side == 0;
                c.Selector = side == 0 ? 1UL << k : k;
                c.DeviceIndex = d;
                // The id tables are read up to index 15; channels from the sixteenth on share the
                // last id, while the fallback number keeps counting.
                if (side == 0)
                    GetString(c.Name, &m_inputIds[g < 16 ? g : 15], u"ASIO In %d", g + 1);
                else
                    GetString(c.Name, &m_outputIds[g < 16 ? g : 15], u"ASIO Out %d", g + 1);
            }
        }
        (side == 0 ? m_inputCount : m_outputCount) = g;
    }
    return S_OK;
}

// All arguments are checked before anything changes, so a refused call leaves the client as it
// was. An odd size such as 257 samples makes halves of 514 bytes, not a multiple of 4, and is
// refused. Once channels are being set up, a failure of one undoes them all, so m_buffersCreated
// staying set means that each listed channel has its buffer and is in the sync group.
LONG AsioClient::CreateBuffers(ASIOBufferInfo* infos, ULONG count, ULONG samples)
{
    if (m_buffersCreated) return ASE_InvalidMode;
    // Every size GetBufferSize implies, in whole 4-byte halves.
    if (samples < TVASIO_MIN_BUFFER || samples > TVASIO_MAX_BUFFER || (samples * kBytesPerSample) % 4 != 0 ||
        count == 0)
        return ASE_InvalidParameter;
    // Each channel once, and only channels there are.
    for (ULONG i = 0; i < count; ++i) {
        const ULONG n = infos[i].isInput ? m_inputCount : m_outputCount;
        if (infos[i].channelNum < 0 || ULONG(infos[i].channelNum) >= n) return ASE_InvalidParameter;
        // A channel listed twice would be set up twice, and the second pass would overwrite the
        // pages and buffer of the first without freeing them. Input 0 and output 0 are different
        // channels, so the direction is compared too.
        for (ULONG j = 0; j < i; ++j)
            if ((infos[j].isInput != 0) == (infos[i].isInput != 0) && infos[j].channelNum == infos[i].channelNum)
                return ASE_InvalidParameter;
    }
    m_halfSamples = samples;
    m_halfBytes = samples * kBytesPerSample;
    m_wholeBytes = 2 * m_halfBytes;
    m_sync = new TvSync;
    if (m_sync == nullptr) return ASE_NoMemory;
    m_buffersCreated = 1;
    for (ULONG i = 0; i < count; ++i) {
        Channel& c = (infos[i].isInput ? m_inputs : m_outputs)[infos[i].channelNum];
        LONG result = SetUpChannel(c, infos[i].buffers);
        if (result != ASE_OK) {
            DisposeBuffers();
            return result;
        }
    }
    return ASE_OK;
}

// Writes the process's addresses of the two halves to buffers: with 512 samples, the second lies
// 1024 bytes after the first in a 2048-byte run. After the pages are locked, an error return
// leaves the channel half built, and the caller must run DisposeBuffers to take it down.
LONG AsioClient::SetUpChannel(Channel& c, ULONG* buffers)
{
    HAWAVEBUFFERCONFIG config = {};
    config.Owner = reinterpret_cast<PVOID>(ULONG_PTR(kConfigTag));
    config.Reserved1 = kConfigSecond;
    config.SampleRate = TVASIO_SAMPLE_RATE;
    config.SampleFormat = HAWAVE_FORMAT_PCM16;
    config.Channels = 1;
    config.Flags = HABUFFER_FLAG_PAGERUN;
    // An input picks its channel of the device by mask; an output passes 0 here and is placed by
    // its send routing below.
    config.ChannelMask = c.IsInput ? c.Selector : 0;
    config.UserData = this;
    c.Pages = m_os->AllocPages(m_wholeBytes, 2);
    if (c.Pages == nullptr) return ASE_NoMemory;
    if (FAILED(m_os->LockPages(c.Pages))) {
        // Freed here because TearDownChannel unlocks whatever Pages holds, and these pages were
        // not locked.
        m_os->FreePages(c.Pages);
        c.Pages = nullptr;
        return ASE_NoMemory;
    }
    c.Kernel = static_cast<BYTE*>(m_os->GetPageVirtAddr(c.Pages));
    c.Active = 1;
    void* user = m_os->GetPageUserModeVirtAddr(c.Pages);
    if (c.Kernel == nullptr || user == nullptr) return ASE_NoMemory;
    // Cleared before the card gets the pages, so the first pass plays silence rather than old
    // memory.
    memset(c.Kernel, 0, m_wholeBytes);
    buffers[0] = ULONG(ULONG_PTR(user));
    buffers[1] = buffers[0] + m_halfBytes;
    config.Mapping = {m_wholeBytes, 0, c.Pages, 0};
    if (c.IsInput) {
        auto* device = static_cast<IhaWaveInDevice*>(c.Device);
        IhaWaveInBuffer* buffer = nullptr;
        if (FAILED(HaCreateCaptureBuffer(device, &config, nullptr, &buffer)) || buffer == nullptr)
            return ASE_HWMalfunction;
        c.Buffer = buffer;
        if (FAILED(buffer->SelectChannels(0, c.Selector))) return ASE_HWMalfunction;
    } else {
        auto* device = static_cast<IhaWaveOutDevice*>(c.Device);
        _HAWAVEBUFFERCONFIG* configs[1] = {&config};
        IhaWaveOutBuffer* buffer = nullptr;
        if (FAILED(device->CreateBuffers(1, configs, nullptr, kOutputCreateFlags, &buffer)) || buffer == nullptr)
            return ASE_NoMemory;
        c.Buffer = buffer;
        buffer->SetLoopState(1);
        buffer->SetSendLevel(0, 0, 0xFFFFFFFF);
        // A channel the card cannot place on its own output would play
        // where it does not belong.
        if (FAILED(buffer->SetSendRouting(0, 0, c.Selector))) return ASE_HWMalfunction;
        // Send 0 alone carries the channel to its output; sends 1 to 7 are unrouted so that it is
        // not heard elsewhere.
        for (ULONG send = 1; send < kSends; ++send) buffer->SetSendRouting(0, send, HASEND_UNROUTED);
    }
    if (FAILED(m_sync->AddClient(c.Buffer))) return ASE_HWMalfunction;
    return ASE_OK;
}

// The buffer goes before the pages, since the card loops over them while the buffer lives. Each
// step checks or resets its own field, so it can run on a half-built channel or twice in a row.
void AsioClient::TearDownChannel(Channel& c)
{
    if (c.Buffer != nullptr) {
        c.Buffer->Release();
        c.Buffer = nullptr;
    }
    c.Active = 0;
    if (c.Pages != nullptr) {
        // The last unlock removes the process's view.
        m_os->UnlockPages(c.Pages);
        m_os->FreePages(c.Pages);
        c.Pages = nullptr;
    }
    c.Kernel = nullptr;
}

// Can be called at any stage, also without buffers; CreateBuffers uses it to undo a failure and
// the destructor to clean up. Stop and StopInsert come first because the switch and the insert
// routine use the channels, m_sync and the blocks freed afterwards. This is also what ends the
// insert path.
LONG AsioClient::DisposeBuffers()
{
    Stop();
    StopInsert();
    for (ULONG i = 0; i < m_inputCount; ++i) TearDownChannel(m_inputs[i]);
    for (ULONG i = 0; i < m_outputCount; ++i) TearDownChannel(m_outputs[i]);
    delete m_sync;
    m_sync = nullptr;
    m_buffersCreated = 0;
    return ASE_OK;
}

// One channel per side is enough, because all of them start and stop together. Byte positions are
// halved to samples: an output at byte 1200 and an input at byte 1160 give 600 and 580, so 580 is
// returned. A missing side holds the largest value and loses the comparison; with neither side the
// result is 0xFFFFFFFF.
ULONG AsioClient::CurrentPosition()
{
    ULONG output = 0xFFFFFFFF, input = 0xFFFFFFFF;
    for (ULONG i = 0; i < m_outputCount; ++i)
        if (m_outputs[i].Active && m_outputs[i].Buffer != nullptr) {
            output = static_cast<IhaWaveOutBuffer*>(m_outputs[i].Buffer)->GetPlaybackPosition() / kBytesPerSample;
            break;
        }
    for (ULONG i = 0; i < m_inputCount; ++i)
        if (m_inputs[i].Active && m_inputs[i].Buffer != nullptr) {
            input = static_cast<IhaWaveInBuffer*>(m_inputs[i].Buffer)->GetPosition() / kBytesPerSample;
            break;
        }
    return output < input ? output : input;
}

// Starting a running client stops it first and begins again from zero. Positions are rewound
// before the group starts, so that they count from the beginning of the double buffer. The Buffer
// pointers need no check here: once CreateBuffers has succeeded, an active channel has one.
LONG AsioClient::Start()
{
    if (!m_buffersCreated) return ASE_InvalidMode;
    if (m_started) Stop();
    for (ULONG i = 0; i < m_inputCount; ++i)
        if (m_inputs[i].Active) static_cast<IhaWaveInBuffer*>(m_inputs[i].Buffer)->SetPosition(0);
    for (ULONG i = 0; i < m_outputCount; ++i)
        if (m_outputs[i].Active) static_cast<IhaWaveOutBuffer*>(m_outputs[i].Buffer)->SetPlaybackPosition(0);
    m_flips = 0;
    m_halfIndex = 1;
    m_switchTime = m_os->GetSystemTime();
    if (m_insertActive) {
        m_insert->Resynchronize();
        // The insert begins two granules into block 0, the pair that belongs to index 1. With a
        // granularity of 32 samples that is byte 128, and StartInsert made sure that a block then
        // has at least 256 bytes.
        m_os->AcquireSpinLock(m_insertLock);
        m_blockIndex = 1;
        m_writePosition = 2 * m_granularity * kBytesPerSample;
        m_os->ReleaseSpinLock(m_insertLock);
    }
    if (FAILED(m_sync->Start())) return ASE_HWMalfunction;
    // Must be set before the timeout starts: a switch that finds it zero returns without
    // re-arming, and no further switch would follow.
    m_started = 1;
    m_timeout->SetPeriod(m_halfSamples, m_sampleRate, 0);
    m_timeout->Start();
    CurrentPosition();
    return ASE_OK;
}

// The flag is cleared first, so a callback that comes late does nothing and does not re-arm. The
// sync group is stopped only after the timeout, because BufferSwitch flushes through it. If the
// group fails to stop, the client still counts as stopped.
LONG AsioClient::Stop()
{
    if (!m_started) return ASE_OK;
    m_started = 0;
    // Waits for a switch in flight on another thread.
    m_timeout->Stop();
    if (FAILED(m_sync->Stop())) return ASE_HWMalfunction;
    return ASE_OK;
}

void STDMETHODCALLTYPE AsioClient::SwitchRoutine(void* context) { static_cast<AsioClient*>(context)->BufferSwitch(); }

void AsioClient::BufferSwitch()
{
    if (!m_started) return;
    const ULONG position = CurrentPosition();
    m_flips = m_flips + 1;
    m_switchTime = m_os->GetSystemTime();
    m_sync->FlushBuffers();
    // The half not being played is the one to fill. With halves of 512 samples, position 100 lies
    // in the first half and gives index 1; position 600 gives index 0.
    const ULONG index = position < m_halfSamples ? 1 : 0;
    m_halfIndex = index;
    // Done before the sink is called, so the insert routine has moved to the other pair of blocks
    // by the time the application works on this index.
    if (m_insertActive) ResyncInsert(index);
    if (g_asioSwitchHook != nullptr) g_asioSwitchHook(this);
    if (m_sink != nullptr) m_sink->OnBufferSwitch(index, m_sinkContext);
    // Measured again because the sink's work took time. With halves of 512 and a position of 520,
    // into is 8 and the period 505, which ends at 1025, one sample past the boundary at 1024. That
    // extra sample puts the next reading inside the new half. Without a position, a whole half
    // plus one is used.
    const ULONG now = CurrentPosition();
    const ULONG into = now == 0xFFFFFFFF ? 0 : now % m_halfSamples;
    m_timeout->SetPeriod(m_halfSamples - into + 1, m_sampleRate, 0);
    m_timeout->Start();
}

// One selector with command 0 is served, and parameters must point to a TVASIOFutureParams; its
// info part is both input and output of StartInsert.
LONG AsioClient::Future(ULONG selector, void* parameters)
{
    if (selector != TVASIO_FUTURE_INSERT) return ASE_NotPresent;
    auto* params = static_cast<TVASIOFutureParams*>(parameters);
    if (params->command != 0) return ASE_InvalidParameter;
    return StartInsert(&params->info);
}

// Builds four equal blocks in one page run: inputs 0 and 1, then outputs 0 and 1. Each lasts as
// long as one half buffer, at the insert's own rate. The caller gets their addresses in its
// process and the block length in samples; on failure info is left unwritten unless setting the
// data routine was what failed.
LONG AsioClient::StartInsert(TVASIOInsertBufferInfo* info)
{
    if (info->kind != 0) return ASE_InvalidParameter;
    if (m_insertActive || !m_buffersCreated || m_started || m_inputCount == 0) return ASE_InvalidMode;
    IhaInsertSource* source = nullptr;
    if (FAILED(m_hw->GetInsertSource(&source)) || source == nullptr) return ASE_InvalidMode;
    HAWAVEDEVCAPS caps = {};
    HAWAVEFORMAT format = {};
    bool fits = SUCCEEDED(static_cast<IhaWaveInDevice*>(m_inputs[0].Device)->GetDevCaps(&caps)) &&
                SUCCEEDED(source->GetFormat(&format));
    const ULONG rate = format.SampleRate;
    // The insert must be mono 16-bit at a rate that divides the client's. The test for zero stands
    // before the remainder to avoid dividing by it.
    fits = fits && (format.Channels & 0xFF) == 1 && format.SampleFormat == HAWAVE_FORMAT_PCM16 && rate != 0 &&
           m_sampleRate % rate == 0;
    const ULONG ratio = fits ? m_sampleRate / rate : 1;
    // A block must be whole samples and at least four granules long. At 48000 Hz with an insert at
    // 16000 the ratio is 3; halves of 480 samples give blocks of 160 samples, or 320 bytes, and
    // allow a granularity of up to 40.
    fits = fits && m_halfSamples % ratio == 0 && ULONGLONG(m_halfSamples) >= 4ULL * ratio * ULONGLONG(caps.Granularity);
    if (!fits) {
        source->Release();
        return ASE_InvalidMode;
    }
    m_blockBytes = m_halfBytes / ratio;
    m_insertPages = m_os->AllocPages(4 * m_blockBytes, 2);
    if (m_insertPages != nullptr && FAILED(m_os->LockPages(m_insertPages))) {
        m_os->FreePages(m_insertPages);
        m_insertPages = nullptr;
    }
    BYTE* kernel = m_insertPages != nullptr ? static_cast<BYTE*>(m_os->GetPageVirtAddr(m_insertPages)) : nullptr;
    void* user = kernel != nullptr ? m_os->GetPageUserModeVirtAddr(m_insertPages) : nullptr;
    // Stored before the memory check, so that StopInsert releases the source on that path too.
    m_insert = source;
    if (user == nullptr) {
        StopInsert();
        return ASE_NoMemory;
    }
    memset(kernel, 0, 4 * m_blockBytes);
    for (ULONG b = 0; b < 4; ++b) m_blocks[b] = kernel + b * m_blockBytes;
    const ULONG base = ULONG(ULONG_PTR(user));
    info->inputs[0] = base;
    info->inputs[1] = base + m_blockBytes;
    info->outputs[0] = base + 2 * m_blockBytes;
    info->outputs[1] = base + 3 * m_blockBytes;
    info->blockSamples = m_blockBytes / kBytesPerSample;
    m_granularity = caps.Granularity;
    m_blockIndex = 1;
    m_writePosition = 0;
    m_insertActive = 1;
    // Comes last, because the routine may be called from here on and needs the blocks and their
    // size in place.
    if (FAILED(m_insert->SetDataCallback(InsertRoutine, this))) {
        StopInsert();
        return ASE_InvalidMode;
    }
    return ASE_OK;
}

// Also serves StartInsert's failure paths, so each part is checked on its own. The routine must be
// cleared before the pages go, as it copies to and from them.
void AsioClient::StopInsert()
{
    if (m_insert != nullptr) {
        // Waits for a call of the routine in flight.
        m_insert->SetDataCallback(nullptr, nullptr);
        m_insert->Release();
        m_insert = nullptr;
    }
    m_insertActive = 0;
    if (m_insertPages != nullptr) {
        m_os->UnlockPages(m_insertPages);
        m_os->FreePages(m_insertPages);
        m_insertPages = nullptr;
    }
    for (BYTE*& block : m_blocks) block = nullptr;
}

void STDMETHODCALLTYPE AsioClient::InsertRoutine(PVOID client, SHORT* data, ULONG bytes)
{
    static_cast<AsioClient*>(client)->InsertData(data, bytes);
}

// Swaps data in place: the card's samples go to the input block and the application's output from
// the same offset takes their place. While the client is stopped, the data is left as it came.
void AsioClient::InsertData(SHORT* data, ULONG bytes)
{
    if (!m_started) return;
    auto* in = reinterpret_cast<BYTE*>(data);
    m_os->AcquireSpinLock(m_insertLock);
    while (bytes > 0 && m_blockBytes != 0) {
        if (m_writePosition >= m_blockBytes) {
            m_writePosition = 0;
            m_blockIndex ^= 1;
        }
        // Splits data that crosses a block's end. With 320-byte blocks, a position of 300 and 100
        // bytes, the first pass copies 20 and flips to the other pair, and the second copies the
        // remaining 80 from its start.
        ULONG chunk = m_blockBytes - m_writePosition;
        if (chunk > bytes) chunk = bytes;
        // Index 1 fills input block 0 and returns output block 0; index 0
        // the blocks 1.
        const ULONG block = m_blockIndex == 1 ? 0 : 1;
        // The input must be saved first, since the next copy overwrites the same bytes.
        memcpy(m_blocks[block] + m_writePosition, in, chunk);
        memcpy(in, m_blocks[2 + block] + m_writePosition, chunk);
        in += chunk;
        bytes -= chunk;
        m_writePosition += chunk;
        if (m_writePosition >= m_blockBytes) {
            m_writePosition = 0;
            m_blockIndex ^= 1;
        }
    }
    m_os->ReleaseSpinLock(m_insertLock);
}

// Brings the insert back in step at each switch. It is left alone while it is on the expected pair
// and at most four granules in; otherwise it is set two granules into that pair. With a
// granularity of 32 samples the limit is byte 256 and the new position byte 128. The lock keeps
// InsertData from seeing the index changed without the position.
void AsioClient::ResyncInsert(ULONG halfIndex)
{
    m_insert->Resynchronize();
    m_os->AcquireSpinLock(m_insertLock);
    if (m_blockIndex != halfIndex || m_writePosition > 4 * m_granularity * kBytesPerSample) {
        m_blockIndex = halfIndex;
        m_writePosition = 2 * m_granularity * kBytesPerSample;
    }
    m_os->ReleaseSpinLock(m_insertLock);
}

}  // namespace

HRESULT NewAsioClient(IasOSSrv* os, IhaTimerMgr* timers, IhaAudioHwMgr* hw, const char* driverName,
                      const GUID* inputNameIds, const GUID* outputNameIds, ULONG highDpc, IhaWaveInDevice** inputs,
                      ULONG inputCount, IhaWaveOutDevice** outputs, ULONG outputCount, IasAsioClient** out)
{
    *out = nullptr;
    auto* client = new AsioClient(os, timers, hw, driverName, inputNameIds, outputNameIds, highDpc);
    if (client == nullptr) return E_FAIL;
    // This is the reference the caller will own. If Setup fails, releasing it destroys the client
    // along with whatever Setup had obtained.
    client->AddRef();
    if (FAILED(client->Setup(inputs, inputCount, outputs, outputCount))) {
        client->Release();
        return E_FAIL;
    }
    *out = client;
    return S_OK;
}
