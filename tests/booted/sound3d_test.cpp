// 3D sound on the machine whose card renders it (machines/default-3d): the
// audio driver's code is linked here and started as its image's entry
// starts it. The NT4 user-mode wave driver plays a mono stream through the
// request translator while this program, as an in-kernel requester, sends
// the wave filter's 3D node property requests built as the port builds its
// own (CPortWavePciStream's volume request): the miniport and the stream as
// targets, the item from the filter's automation tables. The requests
// allocate a listener and place listener and sound; the card's voice of the
// stream's emitter then holds the inverse-distance level and the panner's
// sends in its channel record, a velocity moves its rate by the classical
// Doppler ratio, batch mode holds commits until it is cleared, and the sink
// holds the stream's PCM at the level and on the speakers the records give
// (the card applies them). Built twice: over the scatter/gather miniport and, with
// SOUND3D_CYCLIC, over the cyclic one (the machine's card.cfg with
// "wave_port = cyclic"). The translator's cyclic pin never opens (the
// cyclic port has no extension face for it), so there the stream is the
// cyclic port's own, driven in the kernel as the translator drives the
// scatter/gather port's.
//
// No NT4 request carries these property sets, so the port hands the node
// handlers nothing of its own here: the program takes the port-class
// library's port creation (linked with --wrap) and puts a tap between each
// wave port and its miniport that passes every call on and notes the
// streams the miniport makes, which are the requests' minor targets. (The
// port's own volume requests would name the tap as their miniport: this
// program sends none.)
//
// With SOUND3D_PLUGINS_DLL (the room-effects test library, built by the
// mingw compiler) the program puts that library on the machine's disk, loads
// the plug-in host before the audio driver starts and, as the card's effects
// engine registers with the host, loads the library's mixer and reverb on it,
// as a host restoring its saved plug-ins would: the wave miniport's
// room-effects engine then finds them, and a 3.0 reverb preset set through
// the 3D node reaches the reverb's parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "booted.h"
#include "cardregs.h"
#include "iminiport.h"
#include "iport.h"
#include "machine.h"
#include "mmepeer.h"
#include "pcdescriptors.h"
#include "pcdriver.h"
#include "pnpentry.h"
#include "port_doubles.h"
#include "tvhwsim.h"
#ifdef SOUND3D_PLUGINS_DLL
#include "alpeer.h"
#include "drvlinks.h"
#include "files.h"
#include "iassystem.h"
#include "iplugin.h"
#include "ps.h"
#include "rvbplugin_check.h"
#include "testpaths.h"
#include "tvids.h"
#endif

// ---- The port's creation, taken --------------------------------------------------------------

extern "C" NTSTATUS __real__Z9PcNewPortPP5IPortRK5_GUID(IPort** port, REFCLSID classId);
extern "C" NTSTATUS __wrap__Z9PcNewPortPP5IPortRK5_GUID(IPort** port, REFCLSID classId);

namespace {

// What the taps saw: the wave miniport the installer made (its face as the
// port holds it) and the last stream it made, as the port keeps it.
struct Seen {
    IUnknown* miniport = nullptr;
    IUnknown* stream = nullptr;
} g_seen;

// Reference counting of the taps.
class Counted {
protected:
    ULONG AddRefImpl() { return ++m_refs; }
    ULONG ReleaseImpl()
    {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    virtual ~Counted() = default;

private:
    ULONG m_refs = 1;
};

// The miniport as its port sees it: every call goes on to the real one,
// whose streams are noted.
template <typename IMini>
class MiniportTap : public IMini, public Counted {
public:
    MiniportTap(IMini* real, REFIID face) : m_real(real), m_face(face) {}
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IMiniport || iid == m_face) {
            AddRefImpl();
            *out = static_cast<IMini*>(this);
            return STATUS_SUCCESS;
        }
        return m_real->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** description) override
    {
        return m_real->GetDescription(description);
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching, ULONG length,
                                                     PVOID format, PULONG formatLength) override
    {
        return m_real->DataRangeIntersection(pin, range, matching, length, format, formatLength);
    }

protected:
    ~MiniportTap() override { m_real->Release(); }
    IMini* m_real;
    const GUID m_face;
};

class PciTap final : public MiniportTap<IMiniportWavePci> {
public:
    explicit PciTap(IMiniportWavePci* real) : MiniportTap(real, IID_IMiniportWavePci) {}
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* adapter, IResourceList* resources, IPortWavePci* port,
                                    IServiceGroup** group) override
    {
        return m_real->Init(adapter, resources, port, group);
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWavePciStream** stream, IUnknown* outer, POOL_TYPE pool,
                                         IPortWavePciStream* portStream, ULONG pin, BOOLEAN capture,
                                         KSDATAFORMAT* format, IDmaChannel** dma, IServiceGroup** group) override
    {
        NTSTATUS status = m_real->NewStream(stream, outer, pool, portStream, pin, capture, format, dma, group);
        if (NT_SUCCESS(status) && !capture) g_seen.stream = *stream;
        return status;
    }
    void STDMETHODCALLTYPE Service() override { m_real->Service(); }
};

class CyclicTap final : public MiniportTap<IMiniportWaveCyclic> {
public:
    explicit CyclicTap(IMiniportWaveCyclic* real) : MiniportTap(real, IID_IMiniportWaveCyclic) {}
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* adapter, IResourceList* resources, IPortWaveCyclic* port) override
    {
        return m_real->Init(adapter, resources, port);
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWaveCyclicStream** stream, IUnknown* outer, POOL_TYPE pool, ULONG pin,
                                         BOOLEAN capture, KSDATAFORMAT* format, IDmaChannel** dma,
                                         IServiceGroup** group) override
    {
        NTSTATUS status = m_real->NewStream(stream, outer, pool, pin, capture, format, dma, group);
        if (NT_SUCCESS(status) && !capture) g_seen.stream = *stream;
        return status;
    }
};

// A wave port whose Init puts the tap between it and its miniport; every
// other call and interface is the real port's.
class PortTap final : public IPort, public Counted {
public:
    PortTap(IPort* real, bool cyclic) : m_real(real), m_cyclic(cyclic) {}
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IPort) {
            AddRefImpl();
            *out = static_cast<IPort*>(this);
            return STATUS_SUCCESS;
        }
        return m_real->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT device, PIRP irp, IUnknown* miniport, IUnknown* adapter,
                                    IResourceList* resources) override
    {
        IUnknown* tap = nullptr;
        if (m_cyclic) {
            IMiniportWaveCyclic* real = nullptr;
            if (NT_SUCCESS(miniport->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<void**>(&real))))
                tap = new CyclicTap(real);
            g_seen.miniport = real;
        } else {
            IMiniportWavePci* real = nullptr;
            if (NT_SUCCESS(miniport->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<void**>(&real))))
                tap = new PciTap(real);
            g_seen.miniport = real;
        }
        if (tap == nullptr) return m_real->Init(device, irp, miniport, adapter, resources);
        NTSTATUS status = m_real->Init(device, irp, tap, adapter, resources);
        tap->Release();
        return status;
    }
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG property, ULONG length, PVOID buffer, PULONG result) override
    {
        return m_real->GetDeviceProperty(property, length, buffer, result);
    }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(IRegistryKey** key, IUnknown* outer, ULONG type, ACCESS_MASK access,
                                              POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition) override
    {
        return m_real->NewRegistryKey(key, outer, type, access, attributes, options, disposition);
    }

private:
    ~PortTap() override { m_real->Release(); }
    IPort* m_real;
    bool m_cyclic;
};

}  // namespace

extern "C" NTSTATUS __wrap__Z9PcNewPortPP5IPortRK5_GUID(IPort** port, REFCLSID classId)
{
    NTSTATUS status = __real__Z9PcNewPortPP5IPortRK5_GUID(port, classId);
    const bool pci = classId == CLSID_PortWavePci, cyclic = classId == CLSID_PortWaveCyclic;
    if (NT_SUCCESS(status) && (pci || cyclic)) *port = new PortTap(*port, cyclic);
    return status;
}

namespace {

// ---- Requests as the port builds them ---------------------------------------------------------

// Published ids (typed in): the 3D node's type, the DirectSound 3D buffer
// and listener sets, the private 3D-enable set.
const GUID kNode3d = {0x55515860, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
const GUID kBuffer3d = {0x437B3411, 0xD060, 0x11D0, {0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
const GUID kListener3d = {0x437B3414, 0xD060, 0x11D0, {0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
const GUID k3dEnable = {0x45FFAAA1, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
enum : ULONG { kBufferPosition = 1, kBufferVelocity = 2, kBufferMinDistance = 6 };
enum : ULONG { kListenerPosition = 1, kListenerBatch = 7, kListenerAllocation = 8 };
constexpr ULONG kGet = 1, kSet = 2;
// The panner's sends: the front-right and front-centre speakers', and
// the non-directional one.
constexpr ULONG kFrontRight = 1, kNonDirectional = 6, kFrontCentre = 7;
// The identifier of this client's listener and sound (a list key).
constexpr ULONG kClient = 0x5EED3D01;

struct Vector {
    float x, y, z;
};

// The 3D node's property handler of (set, id) called with the miniport and
// the stream as targets; STATUS_NOT_FOUND when the filter has no such item.
NTSTATUS Request(ULONG verb, const GUID& set, ULONG id, void* value, ULONG size)
{
    auto* miniport = static_cast<IMiniport*>(static_cast<void*>(g_seen.miniport));
    const PCFILTER_DESCRIPTOR* filter = nullptr;
    if (miniport == nullptr || !NT_SUCCESS(miniport->GetDescription(&filter)) || filter == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    const auto* nodes = reinterpret_cast<const UCHAR*>(filter->Nodes);
    const ULONG nodeSize = filter->NodeSize != 0 ? filter->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    for (ULONG n = 0; n < filter->NodeCount; ++n) {
        const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(nodes + n * nodeSize);
        if (node->Type == nullptr || *node->Type != kNode3d || node->AutomationTable == nullptr) continue;
        const PCAUTOMATION_TABLE* table = node->AutomationTable;
        const ULONG itemSize = table->PropertyItemSize != 0 ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
        const auto* items = reinterpret_cast<const UCHAR*>(table->Properties);
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            const auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(items + i * itemSize);
            if (*item->Set != set || item->Id != id || (item->Flags & verb) == 0 || item->Handler == nullptr) continue;
            ULONG instance = kClient;
            PCPROPERTY_REQUEST request = {};
            request.MajorTarget = g_seen.miniport;
            request.MinorTarget = g_seen.stream;
            request.Node = n;
            request.PropertyItem = item;
            request.Verb = verb;
            request.InstanceSize = sizeof instance;
            request.Instance = &instance;
            request.ValueSize = size;
            request.Value = value;
            return item->Handler(&request);
        }
    }
    return STATUS_NOT_FOUND;
}

template <typename T>
NTSTATUS Set(const GUID& set, ULONG id, T value)
{
    return Request(kSet, set, id, &value, sizeof value);
}

// ---- The card's voice -------------------------------------------------------------------------

#pragma pack(push, 4)
// The engine's channel record as the card keeps it (336 bytes): the
// direct amount (a linear level, 0xFFFFFFFF full) and the logical sends
// by the panner's numbering.
struct ChannelRecord {
    ULONG DirectAmount;
    ULONG Filter;
    ULONG HwTarget[8];
    ULONG HwLogical[8];
    float SourceGain;
    ULONG DesiredDirect;
    UCHAR Ramps[128];
    struct {
        ULONG HwSend;
        ULONG Level;
    } Logical[15];
    ULONG LogicalDirty;
    ULONG FreeHwSends;
};
#pragma pack(pop)
static_assert(sizeof(ChannelRecord) == TVHWSIM_CHANNEL_RECORD_BYTES, "the card's channel record");

struct Voice {
    ChannelRecord record = {};
    ULONG rate = 0;
};

// The card's voices that hold a channel record (the engine's), slot by
// slot, read through the hardware manager's test face.
std::vector<Voice> EngineVoices()
{
    std::vector<Voice> found;
    auto* voices = static_cast<ITvHwSimVoices*>(booted::CardManagerFace(IID_ITvHwSimVoices));
    if (voices == nullptr) return found;
    for (ULONG slot = 0; slot < TVC_STREAMS; ++slot) {
        ITvHwSimVoice* voice = nullptr;
        if (voices->GetVoice(slot, &voice) != S_OK) continue;
        IhaWaveOutStream* stream = nullptr;
        Voice v;
        if (voice->QueryInterface(IID_IhaWaveOutStream, reinterpret_cast<void**>(&stream)) == S_OK) {
            if (voice->GetChannelRecord(&v.record) == S_OK) {
                v.rate = stream->GetSampleRate();
                found.push_back(v);
            }
            stream->Release();
        }
        voice->Release();
    }
    voices->Release();
    return found;
}

// The emitter's direct voice: the one whose sends the panner placed (a
// room voice feeds the reverb send 8 alone).
Voice DirectVoice()
{
    for (const Voice& v : EngineVoices())
        if (v.record.Logical[8].Level == 0) return v;
    ADD_FAILURE() << "no direct voice";
    return {};
}

double Decibels(ULONG amount) { return 20.0 * std::log10(double(amount) / 4294967295.0); }

#ifdef SOUND3D_PLUGINS_DLL
// ---- The plug-in host ---------------------------------------------------------------------------

// The room-effects test library's mixer (its class as the library names it).
TV_DEFINE_GUID(kRoomFxMixer, 0xF3F3F3F3, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1);

// The plug-in host, loaded through the OS services before the audio driver
// starts; as the card's effects engine registers, the library's mixer and
// reverb are loaded on it (the host's event comes before the engine's
// first client looks for plug-ins).
class Host final : public IPluginNotifySink {
public:
    bool Load()
    {
        if (!NT_SUCCESS(OsSrv_SYS_Connect(&os_, {4, 0, 0})) || os_ == nullptr ||
            FAILED(os_->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system_))) || system_ == nullptr ||
            FAILED(system_->LoadDriver(CLSID_FXH, FEATURESCALE_TYPICAL)))
            return false;
        hostLoaded_ = true;
        ITvUnknown* found = nullptr;
        if (FAILED(os_->QueryExternalInterface(CLSID_FXH, &found)) || found == nullptr) return false;
        const HRESULT hr = found->QueryInterface(IID_IPluginManager, reinterpret_cast<void**>(&manager_));
        found->Release();
        return SUCCEEDED(hr) && manager_ != nullptr && SUCCEEDED(manager_->Advise(this, nullptr, &advise_));
    }
    // The reverb's parameters; null when it was not loaded.
    IPluginParameterSet* ReverbParameters() const { return reverbParameters_; }
    void Unload()
    {
        if (advise_ != nullptr) manager_->Unadvise(advise_);
        advise_ = nullptr;
        if (reverbParameters_ != nullptr) reverbParameters_->Release();
        reverbParameters_ = nullptr;
        for (IPlugin*& p : plugins_) {
            if (p != nullptr) p->Release();
            p = nullptr;
        }
        if (manager_ != nullptr) manager_->Release();
        manager_ = nullptr;
        if (hostLoaded_) system_->UnloadDriver(CLSID_FXH);
        hostLoaded_ = false;
        if (system_ != nullptr) system_->Release();
        system_ = nullptr;
        if (os_ != nullptr) {
            os_->Release();
            OsSrv_SYS_Disconnect();
        }
        os_ = nullptr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_ITvUnknown || iid == IID_IPluginNotifySink ? static_cast<IPluginNotifySink*>(this) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG, void*) override
    {
        if (event != FXHEVENT_ENGINES_CHANGED || plugins_[0] != nullptr) return S_OK;
        static const char16_t kCard[] = u"Software card effects engine";
        for (ULONG i = 0; plugins_[0] == nullptr; ++i) {
            _ENGINE_INFO info = {};
            IPluginEngine* engine = nullptr;
            if (FAILED(manager_->EnumPluginEngines(i, &info, &engine)) || engine == nullptr) break;
            if (std::memcmp(info.Data, kCard, sizeof kCard) == 0 &&
                SUCCEEDED(manager_->LoadPlugin(kRoomFxMixer, PLUGIN_ATTRIB_PUBLIC, engine, &plugins_[0])) &&
                SUCCEEDED(manager_->LoadPlugin(CLSID_ReverbRvb3, PLUGIN_ATTRIB_PUBLIC, engine, &plugins_[1])) &&
                FAILED(
                    plugins_[1]->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&reverbParameters_))))
                reverbParameters_ = nullptr;
            engine->Release();
        }
        return S_OK;
    }

private:
    IasOSSrv* os_ = nullptr;
    IasSystem* system_ = nullptr;
    bool hostLoaded_ = false;
    IPluginManager* manager_ = nullptr;
    void* advise_ = nullptr;
    IPlugin* plugins_[2] = {};  // the mixer, the reverb
    IPluginParameterSet* reverbParameters_ = nullptr;
} g_host;

// The machine's disk in the output folder, with the library where the
// machine's registry names it.
bool InstallPlugins()
{
    namespace fs = std::filesystem;
    const fs::path disk = fs::path(booted::OutputDir()) / "disk";
    const fs::path system32 = disk / "WINNT" / "System32";
    std::error_code error;
    fs::remove_all(disk, error);
    fs::create_directories(system32);
    return fs::copy_file(tvtest::BuildPath(SOUND3D_PLUGINS_DLL), system32 / "roomfxplugins.dll", error) &&
           NT_SUCCESS(TvFileSetDiskRoot(disk.c_str()));
}
#endif

// ---- The machine ------------------------------------------------------------------------------

std::string SourceDir() { return std::getenv("TV_SOURCE_DIR"); }

// The 3D machine, for the cyclic miniport a copy whose card.cfg says so.
std::string MachineDir()
{
#ifdef SOUND3D_CYCLIC
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(booted::OutputDir()) / "machine";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(SourceDir() + "/machines/default-3d", dir, fs::copy_options::recursive);
    std::ofstream(dir / "card.cfg", std::ios::app) << "wave_port = cyclic\n";
    return dir.string();
#else
    return SourceDir() + "/machines/default-3d";
#endif
}

constexpr ULONG kRate = 48000;
constexpr ULONG kBuffers = 4;
constexpr ULONG kBufferBytes = 9600;  // 100 ms of 48 kHz 16-bit mono

// The audio driver, as this program made it.
PDRIVER_OBJECT g_driver = nullptr;

// The render stream of the filter "Wave": acquired in a format, given
// buffers of user memory, run, and waited for.
class Player {
public:
    virtual ~Player() = default;
    virtual bool Acquire(const tvmme::WavData& wav) = 0;
    virtual bool Add(const tvmme::UserBuffer& memory, ULONG offset, ULONG bytes, ULONG context) = 0;
    virtual bool Run() = 0;
    // True once `count` buffers came back done.
    virtual bool WaitDone(ULONG count) = 0;
    virtual void Close() = 0;
};

// The NT4 user-mode wave driver through the translator.
class PeerPlayer final : public Player {
public:
    bool Acquire(const tvmme::WavData& wav) override
    {
        return wave_.Open(tvmme::FindSubdevice(u"Wave")) == 0 && wave_.Handle().OpenPin() == 0 &&
               wave_.Acquire(wav, false) == 0;
    }
    bool Add(const tvmme::UserBuffer& memory, ULONG offset, ULONG bytes, ULONG context) override
    {
        events_.push_back(std::make_unique<tvmme::EventRequest>());
        return wave_.AddBuffer(memory, offset, bytes, context) == 0 &&
               events_.back()->Send(wave_.Handle().Handle(), IOCTL_MMEXLAT_WAVE_EVENT) == 0;
    }
    bool Run() override { return wave_.SetState(MMEXLAT_STATE_RUN) == 0; }
    bool WaitDone(ULONG count) override
    {
        for (ULONG i = 0; i < count && i < events_.size(); ++i) {
            MMEXLAT_EVENT record{};
            if (events_[i]->Wait(wave_.Handle().Handle(), 20000, &record) != 0 ||
                record.Message != MMEXLAT_MSG_WAVE_BUFFER_DONE)
                return false;
        }
        return count <= events_.size();
    }
    void Close() override
    {
        wave_.SetState(MMEXLAT_STATE_RESET);
        events_.clear();
        wave_.Handle().ClosePin();
        wave_.Close();
    }

private:
    tvmme::WaveDevice wave_;
    std::vector<std::unique_ptr<tvmme::EventRequest>> events_;
};

// The port's own stream, as the translator's pin drives it, with a notify
// client that collects the buffers' event records.
class PortPlayer final : public Player {
public:
    bool Acquire(const tvmme::WavData& wav) override
    {
        IPortExt* ext = PortExt();
        if (ext == nullptr) return false;
        IUnknown* unknown = nullptr;
        NTSTATUS status = ext->NewIrpTarget(&unknown);
        ext->Release();
        if (!NT_SUCCESS(status)) return false;
        status = unknown->QueryInterface(IID_IPortWavePciStreamExt, reinterpret_cast<void**>(&stream_));
        unknown->Release();
        BYTE format[40];
        tvmme::WaveFormatOf(wav, format);
        return NT_SUCCESS(status) &&
               NT_SUCCESS(stream_->AcquireStream(reinterpret_cast<const WAVEFORMATEX*>(format), FALSE));
    }
    bool Add(const tvmme::UserBuffer& memory, ULONG offset, ULONG bytes, ULONG context) override
    {
        return NT_SUCCESS(stream_->AddBuffer(memory.Data() + offset, bytes, reinterpret_cast<PVOID>(ULONG_PTR(context)),
                                             tap_.Client()));
    }
    bool Run() override { return NT_SUCCESS(stream_->SetState(MMEXLAT_STATE_RUN)); }
    bool WaitDone(ULONG count) override
    {
        for (int i = 0; i < 2000 && done_ < count; ++i) {
            for (const MMEXLAT_EVENT& e : tap_.Take())
                if (e.Message == MMEXLAT_MSG_WAVE_BUFFER_DONE) ++done_;
            if (done_ < count) booted::Pass(100000);  // 10 ms of machine time
        }
        return done_ >= count;
    }
    void Close() override
    {
        if (stream_ == nullptr) return;
        stream_->SetState(MMEXLAT_STATE_RESET);
        stream_->ReleaseStream();
        stream_->Release();
        stream_ = nullptr;
    }

private:
    // The extension face of the port registered as "Wave".
    static IPortExt* PortExt()
    {
        for (PDEVICE_OBJECT d = g_driver != nullptr ? g_driver->DeviceObject : nullptr; d != nullptr;
             d = d->NextDevice) {
            PPC_SUBDEVICE_TABLE table = PcDeviceExtension(d)->SubdeviceTable;
            for (ULONG i = 0; table != nullptr && i < table->SubdeviceCount; ++i) {
                if (std::u16string(table->Entries[i].Name) != u"Wave") continue;
                IPortExt* ext = nullptr;
                if (NT_SUCCESS(table->Entries[i].Port->QueryInterface(IID_IPortExt, reinterpret_cast<void**>(&ext))))
                    return ext;
            }
        }
        return nullptr;
    }
    IPortWavePciStreamExt* stream_ = nullptr;
    pctest::EventTap tap_;
    ULONG done_ = 0;
};

class Sound3d : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string out = booted::OutputDir();
        std::filesystem::create_directories(out);
        ::setenv("TVSIM_OUTPUT", out.c_str(), 1);
        machine = new tvsim::Machine(MachineDir(), tvsim::Clock::DiscreteEvent);
        std::string error;
        ASSERT_TRUE(machine->Boot(&error)) << error;
#ifdef SOUND3D_PLUGINS_DLL
        ASSERT_TRUE(InstallPlugins());
        ASSERT_TRUE(g_host.Load()) << "the plug-in host loads";
#endif
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVAUDNT", DriverEntry_,
                                   u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAUDNT", &g_driver),
                  STATUS_SUCCESS);
        booted = true;
    }
    static void TearDownTestSuite()
    {
#ifdef SOUND3D_PLUGINS_DLL
        g_host.Unload();
#endif
        if (machine != nullptr) {
            machine->Shutdown();
            booted::UnloadDrivers();
        }
        delete machine;
        machine = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(booted) << "the machine did not boot"; }

    static tvsim::Machine* machine;
    static bool booted;
};
tvsim::Machine* Sound3d::machine = nullptr;
bool Sound3d::booted = false;

// A tone that tells its frames apart: a 16-bit ramp.
tvmme::WavData Mono48k()
{
    tvmme::WavData wav;
    wav.Channels = 1;
    wav.Rate = kRate;
    wav.Bits = 16;
    wav.Samples.resize(size_t(kBuffers) * kBufferBytes);
    for (size_t i = 0; i < wav.Samples.size() / 2; ++i) {
        const auto s = int16_t(int(i * 37 % 20000) - 10000);
        std::memcpy(&wav.Samples[2 * i], &s, 2);
    }
    return wav;
}

TEST_F(Sound3d, PlacedSoundReachesTheStreamsVoiceWhileItPlays)
{
    ASSERT_NE(g_seen.miniport, nullptr) << "the wave port was made through the tap";
#ifdef SOUND3D_CYCLIC
    PortPlayer player;
#else
    PeerPlayer player;
#endif
    const tvmme::WavData wav = Mono48k();
    ASSERT_TRUE(player.Acquire(wav));
    ASSERT_NE(g_seen.stream, nullptr) << "the render stream was made";

    // A listener and its controller for the client, 3D on the stream.
    ASSERT_EQ(Set(kListener3d, kListenerAllocation, ULONG(1)), STATUS_SUCCESS);
    ASSERT_EQ(Set(k3dEnable, 1, ULONG(1)), STATUS_SUCCESS);

    tvmme::UserBuffer memory(wav.Samples.size());
    std::memcpy(memory.Data(), wav.Samples.data(), wav.Samples.size());
    for (ULONG i = 0; i < kBuffers; ++i) ASSERT_TRUE(player.Add(memory, i * kBufferBytes, kBufferBytes, i));
    ASSERT_TRUE(player.Run());

    // No machine time passes until the buffers are waited for: every
    // request below acts before the card plays a frame.
    // The sound 3 units ahead of the listener at the origin, its reference
    // (minimum) distance 1: the inverse-distance level 1/3 (-9.54 dB), all
    // of it on the panner's front-centre send.
    ASSERT_EQ(Set(kBuffer3d, kBufferMinDistance, 1.0f), STATUS_SUCCESS);
    ASSERT_EQ(Set(kBuffer3d, kBufferPosition, Vector{0, 0, 3}), STATUS_SUCCESS);
    Voice v = DirectVoice();
    EXPECT_NEAR(Decibels(v.record.DesiredDirect), 20.0 * std::log10(1.0 / 3.0), 0.01);
    for (ULONG send = 0; send < 15; ++send)
        EXPECT_EQ(v.record.Logical[send].Level, send == kFrontCentre ? 0xFFFFFFFFUL : 0UL) << "send " << send;
    const ULONG at3 = v.record.DesiredDirect;
    // 3.1 is within the engine's hysteresis: the voice is not reprogrammed.
    ASSERT_EQ(Set(kBuffer3d, kBufferPosition, Vector{0, 0, 3.1f}), STATUS_SUCCESS);
    EXPECT_EQ(DirectVoice().record.DesiredDirect, at3);
    // A position that is not a number is refused and reaches no voice.
    const Voice before = DirectVoice();
    ASSERT_EQ(Set(kBuffer3d, kBufferPosition, Vector{std::nanf(""), 0, 3}), STATUS_INVALID_PARAMETER);
    const Voice after = DirectVoice();
    EXPECT_EQ(std::memcmp(&after.record, &before.record, sizeof before.record), 0);
    // 15 degrees to the right, between the front centre (0 degrees) and
    // the front-right speaker (30): vector-base amplitude panning gives
    // the pair gains g = L^-1 p, normalized.
    const double a = 15.0 * M_PI / 180.0, right = 30.0 * M_PI / 180.0;
    const double gRight = std::sin(a) / std::sin(right), gCentre = std::cos(a) - gRight * std::cos(right);
    const double norm = std::hypot(gRight, gCentre);
    ASSERT_EQ(Set(kBuffer3d, kBufferPosition, Vector{float(3 * std::sin(a)), 0, float(3 * std::cos(a))}),
              STATUS_SUCCESS);
    v = DirectVoice();
    EXPECT_NEAR(v.record.Logical[kFrontCentre].Level / 4294967295.0, gCentre / norm, 1e-4);
    EXPECT_NEAR(v.record.Logical[kFrontRight].Level / 4294967295.0, gRight / norm, 1e-4);
    EXPECT_EQ(v.record.Logical[kNonDirectional].Level, 0u);
    EXPECT_NEAR(Decibels(v.record.DesiredDirect), 20.0 * std::log10(1.0 / 3.0), 0.01);

    // Batch mode: the listener's moves wait for the batch to be cleared,
    // which commits the last of them (the sound 5 away: 1/5).
    ASSERT_EQ(Set(kBuffer3d, kBufferPosition, Vector{0, 0, 3}), STATUS_SUCCESS);
    ASSERT_EQ(Set(kListener3d, kListenerBatch, ULONG(1)), STATUS_SUCCESS);
    ASSERT_EQ(Set(kListener3d, kListenerPosition, Vector{0, 0, -0.9f}), STATUS_SUCCESS);
    ASSERT_EQ(Set(kListener3d, kListenerPosition, Vector{0, 0, -2}), STATUS_SUCCESS);
    EXPECT_EQ(DirectVoice().record.DesiredDirect, at3) << "nothing committed in batch mode";
    ASSERT_EQ(Set(kListener3d, kListenerBatch, ULONG(0)), STATUS_SUCCESS);
    EXPECT_NEAR(Decibels(DirectVoice().record.DesiredDirect), 20.0 * std::log10(1.0 / 5.0), 0.01);

    // A sound moving toward the listener at a tenth of the speed of sound
    // (343.3 m/s, one unit a metre): its rate rises by the classical ratio
    // c / (c - v); at rest again it is back at its own.
    const double c = 343.3, toward = 34.33;
    ASSERT_EQ(Set(kBuffer3d, kBufferVelocity, Vector{0, 0, float(-toward)}), STATUS_SUCCESS);
    EXPECT_NEAR(double(DirectVoice().rate), kRate * c / (c - toward), 1.0);
    ASSERT_EQ(Set(kBuffer3d, kBufferVelocity, Vector{0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(DirectVoice().rate, kRate);

    // Every buffer comes back, and the sink holds the stream's PCM at the
    // last records' level, 1/5, on the front centre, which this stereo
    // sink gives half the power on each side; the room voice feeds only
    // the reverb route, which the card runs through no program.
    EXPECT_GE(EngineVoices().size(), 1u);
    const double gain = 0.2 * std::sqrt(0.5);
    ASSERT_TRUE(player.WaitDone(kBuffers));
    tvcard::Card::Default()->Flush();
    const std::string stream = booted::OutputDir() + "/stream.wav";
    ASSERT_EQ(tvmme::WriteWav(stream, wav), 0u);
    std::string out;
    EXPECT_EQ(booted::Python("tests/booted/check_sound3d_sink.py",
                             booted::OutputDir() + "/card-sink.wav " + stream + " " + std::to_string(gain), &out),
              0)
        << out;

    player.Close();
}

#ifdef SOUND3D_PLUGINS_DLL
// The room-effects engine found the reverb the host loaded on the card's
// engine: a 3.0 environment preset set through the 3D node reaches its
// parameters.
TEST_F(Sound3d, AReverb30PresetReachesTheHostsReverb)
{
    ASSERT_NE(g_seen.miniport, nullptr) << "the wave port was made through the tap";
    IPluginParameterSet* reverb = g_host.ReverbParameters();
    ASSERT_NE(reverb, nullptr) << "the reverb was loaded on the card's engine";
    g_seen.stream = nullptr;  // listener requests name no stream
    constexpr ULONG kEnvironment = 2;
    ASSERT_EQ(Set(kListener3d, kListenerAllocation, ULONG(1)), STATUS_SUCCESS);
    for (ULONG preset : {7UL, 14UL}) {
        ASSERT_EQ(Set(DSPROPSETID_RVB30_Listener, kEnvironment, preset), STATUS_SUCCESS) << preset;
        ExpectReverbHoldsPreset(reverb, preset);
    }
    EXPECT_EQ(Set(kListener3d, kListenerAllocation, ULONG(0)), STATUS_SUCCESS);
}

// OpenAL on the same card: the OpenAL application, through the proxy, finds
// the reverb-API extensions on its context, whose engine found the same
// reverb; a 3.0 listener room and environment preset it sets read back as
// set, and the preset's decay time reaches the host's reverb.
TEST_F(Sound3d, OpenALApplicationSetsAndReadsReverbProperties)
{
    IPluginParameterSet* reverb = g_host.ReverbParameters();
    ASSERT_NE(reverb, nullptr) << "the reverb was loaded on the card's engine";
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(0x650)));
    tvopenal::ALPeer al;
    ULONG device = 0, handle = 0, context = 0;
    ASSERT_TRUE(al.Open());
    ASSERT_EQ(al.FindDevice(&device), S_OK);
    ASSERT_EQ(al.OpenDevice("ToneHarbor Vantor", &handle), S_OK);
    ASSERT_EQ(al.CreateContext(handle, &context), S_OK);
    ASSERT_EQ(al.MakeContextCurrent(context), S_OK);
    for (const char* name : {"RVB2.0", "RVB3.0"}) {
        BYTE present = 0;
        EXPECT_EQ(al.IsExtensionPresent(name, &present), S_OK);
        EXPECT_EQ(present, 1) << name;
    }
    constexpr ULONG kEnvironment = 2, kRoom = 5, kDecayTime = 8;
    const LONG room = -1000;
    EXPECT_EQ(al.RVBSet(TVDSPROPSETID_RVB30_Listener, kRoom, 0, &room, sizeof room), S_OK);
    LONG roomRead = 0;
    EXPECT_EQ(al.RVBGet(TVDSPROPSETID_RVB30_Listener, kRoom, 0, &roomRead, sizeof roomRead), S_OK);
    EXPECT_EQ(roomRead, room);
    const ULONG preset = 7;
    EXPECT_EQ(al.RVBSet(TVDSPROPSETID_RVB30_Listener, kEnvironment, 0, &preset, sizeof preset), S_OK);
    ULONG presetRead = 0;
    EXPECT_EQ(al.RVBGet(TVDSPROPSETID_RVB30_Listener, kEnvironment, 0, &presetRead, sizeof presetRead), S_OK);
    EXPECT_EQ(presetRead, preset);
    float decay = 0.0f;
    EXPECT_EQ(al.RVBGet(TVDSPROPSETID_RVB30_Listener, kDecayTime, 0, &decay, sizeof decay), S_OK);
    PARAM_VALUE v;
    ASSERT_EQ(reverb->GetValue(1, &v), S_OK);
    EXPECT_NEAR(v.f, decay, 1e-5) << "the host's reverb holds the preset's decay time";
    EXPECT_EQ(al.GetError(), ULONG(AL_NO_ERROR));
    al.Release(context);
    EXPECT_EQ(al.CloseDevice(handle), S_OK);
    al.Release(handle);
    al.Close();
    TvPsSetCurrentProcessId(nullptr);
}
#endif

}  // namespace
