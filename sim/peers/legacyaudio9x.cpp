// The Windows 9x audio driver's legacy-audio device: streams over guest or
// ring-0 memory played on the VMM clock into WAV recordings, MIDI words
// into a Standard MIDI File.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dospeers.h"
#include "iasossrv.h"
#include "ilegacyaudio.h"
#include "vmmmem.h"
#include "vmmtime.h"
#include "vxdldr.h"

namespace {

void PutLe(std::vector<unsigned char>& out, ULONG value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back((unsigned char)(value >> (8 * i)));
}

// The most data a WAV file's data chunk holds: the RIFF length (36 bytes of
// header and the data) is a 32-bit word.
constexpr ULONGLONG kWavDataLimit = 0xFFFFFFFFULL - 36;
// The most a recording takes (tests lower it).
ULONGLONG g_recordingLimit = kWavDataLimit;

// A file written as it grows, its header's length words filled in at the
// end: nothing of a recording stays in memory however long it runs.
class GrowingFile {
public:
    GrowingFile() = default;
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;
    ~GrowingFile()
    {
        if (file_) std::fclose(file_);
    }
    bool Opened() const { return file_ != nullptr; }
    // Makes the file with its header; false with the reason.
    bool Open(const std::string& path, const std::vector<unsigned char>& header, std::string* why)
    {
        // Large-file calls: a recording may pass 2 GiB in this 32-bit process.
        file_ = fopen64(path.c_str(), "wb");
        if (!file_ || std::fwrite(header.data(), 1, header.size(), file_) != header.size()) return Failed(why);
        return true;
    }
    bool Append(const unsigned char* data, size_t bytes, std::string* why)
    {
        if (bytes && std::fwrite(data, 1, bytes, file_) != bytes) return Failed(why);
        return true;
    }
    // Writes `word` (little- or big-endian) at `offset`, then closes the file.
    bool Close(const std::vector<std::pair<long, ULONG>>& words, bool bigEndian, std::string* why)
    {
        bool ok = std::fflush(file_) == 0;
        for (const auto& [offset, word] : words) {
            unsigned char b[4];
            for (int i = 0; i < 4; ++i) b[i] = (unsigned char)(word >> (8 * (bigEndian ? 3 - i : i)));
            ok = ok && fseeko64(file_, offset, SEEK_SET) == 0 && std::fwrite(b, 1, 4, file_) == 4;
        }
        const int error = errno;
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (!ok) *why = std::strerror(error ? error : errno);
        return ok;
    }

private:
    bool Failed(std::string* why)
    {
        *why = std::strerror(errno);
        if (file_) std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    FILE* file_ = nullptr;
};

// A WAV recording of one format, made at its first played byte (a stream
// that plays nothing leaves no file) and written as it plays.
struct Recording {
    // Its path in the run's output folder, named whole in a failure: a
    // file of that folder, not of the one the recordings are copied to.
    std::string file;
    ULONG rate, channels, bits;
    ULONGLONG bytes = 0;
    bool full = false;
    GrowingFile out;

    // Appends played bytes; past what a WAV file holds the rest is dropped.
    // False with the reason when the recording is cut short.
    bool Append(const unsigned char* data, ULONG n, std::string* why)
    {
        if (full) return true;  // said once already
        if (!out.Opened() && !out.Open(file, Header(0), why)) {
            full = true;
            *why = file + " cannot be written: " + *why;
            return false;
        }
        const ULONG align = channels * bits / 8;
        const ULONGLONG room = (g_recordingLimit - bytes) / align * align;
        const ULONG take = ULONG(std::min<ULONGLONG>(n, room));
        if (!out.Append(data, take, why)) {
            full = true;
            *why = file + " cannot be written: " + *why;
            return false;
        }
        bytes += take;
        if (take == n) return true;
        full = true;
        *why = Name() + " has reached " + std::to_string(bytes) + " bytes, the most a WAV file holds (" +
               std::to_string(bytes / (ULONGLONG(rate) * align)) + " s at its rate): the transfer ran too long";
        return false;
    }
    // Completes the file's header; false with the reason.
    bool Finish(std::string* why)
    {
        if (!out.Opened()) return true;
        if (out.Close({{4, ULONG(36 + bytes)}, {40, ULONG(bytes)}}, false, why)) return true;
        *why = file + " cannot be written: " + *why;
        return false;
    }
    std::string Name() const { return file.substr(file.find_last_of('/') + 1); }
    std::vector<unsigned char> Header(ULONG dataBytes) const
    {
        std::vector<unsigned char> h;
        const ULONG align = channels * bits / 8;
        h.insert(h.end(), {'R', 'I', 'F', 'F'});
        PutLe(h, ULONG(36 + dataBytes), 4);
        h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        PutLe(h, 16, 4);
        PutLe(h, 1, 2);
        PutLe(h, channels, 2);
        PutLe(h, rate, 4);
        PutLe(h, rate * align, 4);
        PutLe(h, align, 2);
        PutLe(h, bits, 2);
        h.insert(h.end(), {'d', 'a', 't', 'a'});
        PutLe(h, dataBytes, 4);
        return h;
    }
};

class Device;

class Stream final : public ILegacyAudioStream {
public:
    Stream(Device* device, const LEGACYSTREAMFORMAT& f, LEGACYSTREAMCALLBACK cb, PVOID ctx, ULONG notify, VMHANDLE vm,
           Recording* rec)
        : device_(device),
          format_(f),
          callback_(cb),
          context_(ctx),
          notify_(notify),
          vm_(vm),
          recording_(rec)
    {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Start(ULONG loop) override;
    HRESULT STDMETHODCALLTYPE Stop(ULONG atEnd) override;
    ULONG STDMETHODCALLTYPE GetPosition() override;
    HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetVolume(ULONG volume) override;

    // Plays what the clock has moved since the last tick; false once the
    // stream no longer plays.
    bool Tick(DWORD now);
    bool Playing();

private:
    bool ReadPlayed(ULONG offset, ULONG bytes, unsigned char* out);

    friend class Device;
    Device* device_;
    LEGACYSTREAMFORMAT format_;
    LEGACYSTREAMCALLBACK callback_;
    PVOID context_;
    ULONG notify_;
    VMHANDLE vm_;
    Recording* recording_;
    std::atomic<ULONG> refs_{1};
    // Guarded by the device's lock.
    bool playing_ = false, loop_ = false, stopAtEnd_ = false, released_ = false;
    ULONG position_ = 0, sinceNotify_ = 0;
    ULONG left_ = 255, right_ = 255;
    DWORD last_ = 0;
    ULONG remainder_ = 0;  // rate × milliseconds not yet a whole frame
};

class MidiOut final : public ILegacyMidiOut {
public:
    explicit MidiOut(Device* d) : device_(d) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG n = --refs_;
        if (!n) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SendShortMsg(ULONG message) override;
    HRESULT STDMETHODCALLTYPE Open(LONG) override { return S_OK; }

private:
    Device* device_;
    std::atomic<ULONG> refs_{1};
};

class Device final : public ILegacyAudioDevice {
public:
    explicit Device(std::string outDir) : outDir_(std::move(outDir)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        if (iid == IID_ITvUnknown || iid == IID_IUnknown || iid == IID_ILegacyAudioDevice) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG n = --refs_;
        if (!n) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Unused3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCdVolume(ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetCdOutput(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMidiOut(ILegacyMidiOut** out) override
    {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) MidiOut(this);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE OpenStream(const LEGACYSTREAMFORMAT* format, LEGACYSTREAMCALLBACK callback, PVOID context,
                                         ULONG notifyBytes, ILegacyAudioStream** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!format || !callback || notifyBytes == 0 || format->BufferBytes == 0 || format->SampleRate == 0 ||
            format->SampleRate > 192000)
            return E_INVALIDARG;
        const ULONG frame = (format->Bits16 ? 2 : 1) * (format->Stereo ? 2 : 1);
        if (format->BufferBytes % frame) return E_INVALIDARG;
        // Guest buffers are the current VM's V86 memory; others ring-0 pages.
        const bool guest = format->BufferLinear < TV9X_V86_SPACE;
        std::lock_guard<std::mutex> g(lock_);
        Recording* rec = RecordingFor(guest ? "pcm" : "fm", *format);
        auto* s = new (std::nothrow)
            Stream(this, *format, callback, context, notifyBytes, guest ? Get_Cur_VM_Handle() : nullptr, rec);
        if (!s) return E_OUTOFMEMORY;
        s->AddRef();  // the device's own, until the stream is released and stopped
        streams_.push_back(s);
        ++opened_;
        *out = s;
        return S_OK;
    }

    std::mutex& Lock() { return lock_; }
    // A MIDI word: its channel message goes into the track of midi.mid as
    // it comes, at its time from the first word in milliseconds.
    void Midi(ULONG word)
    {
        std::lock_guard<std::mutex> g(lock_);
        const DWORD now = Get_System_Time();
        if (!midiStarted_) {
            midiStarted_ = true;
            midiLast_ = now;
        }
        const unsigned char status = word & 0xFF;
        if (status < 0x80 || status >= 0xF0 || midiFull_) return;  // channel messages only
        std::vector<unsigned char> event;
        ULONG delta = now - midiLast_;
        unsigned char b[5];
        int n = 0;
        b[n++] = delta & 0x7F;
        while (delta >>= 7) b[n++] = (unsigned char)(0x80 | (delta & 0x7F));
        while (n) event.push_back(b[--n]);
        const int length = (status & 0xE0) == 0xC0 ? 2 : 3;
        for (int i = 0; i < length; ++i) event.push_back((unsigned char)(word >> (8 * i)) & (i ? 0x7F : 0xFF));
        std::string why;
        if (!midi_.Opened() && !midi_.Open(outDir_ + "/midi.mid", MidiHeader(), &why)) {
            midiFull_ = true;
            Fault(outDir_ + "/midi.mid cannot be written: " + why);
            return;
        }
        if (midiBytes_ + event.size() > g_recordingLimit - sizeof kEndOfTrack) {
            midiFull_ = true;
            Fault("midi.mid has reached " + std::to_string(midiBytes_) +
                  " bytes, the most a MIDI file's track holds: the program sent too much");
            return;
        }
        if (!midi_.Append(event.data(), event.size(), &why)) {
            midiFull_ = true;
            Fault(outDir_ + "/midi.mid cannot be written: " + why);
            return;
        }
        midiBytes_ += event.size();
        midiLast_ = now;
    }
    // A recording that was cut short, said once (the caller's lock held).
    void Fault(const std::string& why)
    {
        if (fault_.empty()) fault_ = why;
    }
    std::string TakeFault()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string why;
        why.swap(fault_);
        return why;
    }
    void BadRead() { ++badReads_; }
    // A stream started: the clock ticks while any stream plays.
    void Wake()
    {
        std::lock_guard<std::mutex> g(tickLock_);
        if (!timeout_ && !closing_) timeout_ = Set_Global_Time_Out(TickHandler, 1, this);
    }

    void Close(std::vector<std::string>* files, std::vector<std::string>* empty)
    {
        {
            std::lock_guard<std::mutex> g(tickLock_);
            closing_ = true;
        }
        HTIMEOUT t;
        {
            std::lock_guard<std::mutex> g(tickLock_);
            t = timeout_;
            timeout_ = 0;
        }
        if (t) Cancel_Time_Out(t);
        std::vector<Stream*> streams;
        {
            std::lock_guard<std::mutex> g(lock_);
            streams.swap(streams_);
        }
        for (Stream* s : streams) s->Release();
        std::lock_guard<std::mutex> g(lock_);
        std::string why;
        for (auto& [name, rec] : recordings_) {
            if (!rec.Finish(&why))
                Fault(why);
            else if (rec.bytes == 0 && empty)
                empty->push_back(rec.file);
            else if (rec.bytes != 0 && files)
                files->push_back(rec.file);
        }
        if (midi_.Opened()) {
            // The end of the track, then its length and the header's.
            if (!midi_.Append(kEndOfTrack, sizeof kEndOfTrack, &why) ||
                !midi_.Close({{18, ULONG(sizeof kTempo + midiBytes_ + sizeof kEndOfTrack)}}, true, &why))
                Fault(outDir_ + "/midi.mid cannot be written: " + why);
            else if (files)
                files->push_back(outDir_ + "/midi.mid");
        }
    }

    ULONG opened_ = 0;
    ULONG badReads_ = 0;

private:
    Recording* RecordingFor(const char* kind, const LEGACYSTREAMFORMAT& f)
    {
        const ULONG channels = f.Stereo ? 2 : 1, bits = f.Bits16 ? 16 : 8;
        char name[96];
        std::snprintf(name, sizeof name, "%s-%luHz-%lubit-%s.wav", kind, (unsigned long)f.SampleRate,
                      (unsigned long)bits, channels == 2 ? "stereo" : "mono");
        auto it = recordings_.find(name);
        if (it == recordings_.end())
            it = recordings_.try_emplace(name, outDir_ + "/" + name, f.SampleRate, channels, bits).first;
        return &it->second;
    }

    static VOID TickHandler(VMHANDLE, DWORD, PVOID ref) { static_cast<Device*>(ref)->Tick(); }

    void Tick()
    {
        {
            std::lock_guard<std::mutex> g(tickLock_);
            timeout_ = 0;
        }
        std::vector<Stream*> streams;
        {
            std::lock_guard<std::mutex> g(lock_);
            streams = streams_;
            for (Stream* s : streams) s->AddRef();
        }
        const DWORD now = Get_System_Time();
        bool any = false;
        for (Stream* s : streams) any = s->Tick(now) || any;
        std::vector<Stream*> done;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Streams that their owner released and that no longer play go.
            for (auto it = streams_.begin(); it != streams_.end();) {
                if ((*it)->Playing() == false && StreamReleased(*it)) {
                    done.push_back(*it);
                    it = streams_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Stream* s : streams) s->Release();
        for (Stream* s : done) s->Release();
        if (any) Wake();
    }

    // The header of a format 0 file of one track, 500 ticks a quarter note
    // at 500,000 µs: one tick is a millisecond. The track's length is
    // written when it ends.
    static std::vector<unsigned char> MidiHeader()
    {
        std::vector<unsigned char> h = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xF4};
        h.insert(h.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
        h.insert(h.end(), std::begin(kTempo), std::end(kTempo));
        return h;
    }
    static constexpr unsigned char kEndOfTrack[4] = {0x00, 0xFF, 0x2F, 0x00};
    // A constant array, not a vector: nothing is allocated before main.
    static constexpr unsigned char kTempo[7] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};

    static bool StreamReleased(Stream* s);

    std::string outDir_;
    std::atomic<ULONG> refs_{1};
    std::mutex lock_;
    std::vector<Stream*> streams_;
    std::map<std::string, Recording> recordings_;
    GrowingFile midi_;
    bool midiStarted_ = false, midiFull_ = false;
    DWORD midiLast_ = 0;
    ULONGLONG midiBytes_ = 0;
    std::string fault_;
    std::mutex tickLock_;
    HTIMEOUT timeout_ = 0;
    bool closing_ = false;

    friend class Stream;
};

ULONG Stream::Release()
{
    const ULONG n = --refs_;
    if (n == 1) {
        // Only the device's reference is left: the owner let go.
        std::lock_guard<std::mutex> g(device_->Lock());
        released_ = true;
        playing_ = false;
    }
    if (!n) delete this;
    return n;
}

bool Device::StreamReleased(Stream* s) { return s->released_; }

HRESULT Stream::Start(ULONG loop)
{
    {
        std::lock_guard<std::mutex> g(device_->Lock());
        if (released_) return E_FAIL;
        if (!playing_ && position_ >= format_.BufferBytes) position_ = 0;  // played out: from the start
        loop_ = loop != 0;
        stopAtEnd_ = false;
        playing_ = true;
        last_ = Get_System_Time();
        remainder_ = 0;
    }
    device_->Wake();
    return S_OK;
}

HRESULT Stream::Stop(ULONG atEnd)
{
    std::lock_guard<std::mutex> g(device_->Lock());
    if (atEnd)
        stopAtEnd_ = true;
    else
        playing_ = false;
    return S_OK;
}

ULONG Stream::GetPosition()
{
    std::lock_guard<std::mutex> g(device_->Lock());
    return position_;
}

HRESULT Stream::SetVolume(ULONG volume)
{
    std::lock_guard<std::mutex> g(device_->Lock());
    left_ = (volume >> 8) & 0xFF;
    right_ = (volume >> 24) & 0xFF;
    return S_OK;
}

bool Stream::Playing()
{
    return playing_;  // read under the device's lock by its caller
}

bool Stream::ReadPlayed(ULONG offset, ULONG bytes, unsigned char* out)
{
    const ULONG linear = format_.BufferLinear + offset;
    const void* from = nullptr;
    if (vm_) {
        from = Tv9xGuestPointer(vm_, linear, bytes);
    } else {
        // Ring-0 memory must lie in one allocated page run.
        const ULONG first = linear >> 12, pages = ((linear + bytes - 1) >> 12) - first + 1;
        if (PageCheckLinRange(first, pages, 0) >= pages) from = reinterpret_cast<const void*>(ULONG_PTR(linear));
    }
    if (!from) return false;
    std::memcpy(out, from, bytes);
    return true;
}

bool Stream::Tick(DWORD now)
{
    const ULONG frame = (format_.Bits16 ? 2 : 1) * (format_.Stereo ? 2 : 1);
    ULONG bytes;
    {
        std::lock_guard<std::mutex> g(device_->Lock());
        if (!playing_) return false;
        const ULONGLONG total = ULONGLONG(now - last_) * format_.SampleRate + remainder_;
        last_ = now;
        remainder_ = ULONG(total % 1000);
        bytes = ULONG(total / 1000) * frame;
    }
    std::vector<unsigned char> chunk;
    while (bytes) {
        bool notify = false;
        {
            std::lock_guard<std::mutex> g(device_->Lock());
            if (!playing_) return false;
            const ULONG size = format_.BufferBytes;
            ULONG n = std::min({bytes, notify_ - sinceNotify_, size - position_});
            chunk.resize(n);
            if (!ReadPlayed(position_, n, chunk.data())) {
                // Not the caller's memory: nothing is played from it.
                device_->BadRead();
                playing_ = false;
                return false;
            }
            // Volume 255 is unity.
            if (format_.Bits16) {
                for (ULONG i = 0; i + 1 < n; i += 2) {
                    const ULONG v = ((i / 2) % 2 == 1 && format_.Stereo) ? right_ : left_;
                    short s = short(chunk[i] | (chunk[i + 1] << 8));
                    s = short(LONG(s) * LONG(v) / 255);
                    chunk[i] = (unsigned char)(s & 0xFF);
                    chunk[i + 1] = (unsigned char)((s >> 8) & 0xFF);
                }
            } else {
                for (ULONG i = 0; i < n; ++i) {
                    const ULONG v = (i % 2 == 1 && format_.Stereo) ? right_ : left_;
                    chunk[i] = (unsigned char)(128 + (LONG(chunk[i]) - 128) * LONG(v) / 255);
                }
            }
            std::string why;
            if (!recording_->Append(chunk.data(), n, &why)) device_->Fault(why);
            position_ += n;
            sinceNotify_ += n;
            bytes -= n;
            if (position_ >= size) {
                if (loop_ && !stopAtEnd_) {
                    position_ = 0;
                } else {
                    playing_ = false;
                    bytes = 0;
                }
            }
            if (sinceNotify_ >= notify_ || !playing_) {
                sinceNotify_ = 0;
                notify = true;
            }
        }
        // Outside the lock: the callback calls back into the stream.
        if (notify) callback_(this, context_);
    }
    std::lock_guard<std::mutex> g(device_->Lock());
    return playing_;
}

HRESULT MidiOut::SendShortMsg(ULONG message)
{
    device_->Midi(message);
    return S_OK;
}

Device* g_device;
IasOSSrv* g_root;

}  // namespace

namespace tvdos {

bool LegacyAudio::Publish(const std::string& outDir, std::string* error)
{
    VXD_REGS regs{};
    if (!Tv9xVxDCall(0x3FF8, 1, &regs) || regs.EAX == 0) {
        *error = "the OS services are not there";
        return false;
    }
    g_root = reinterpret_cast<IasOSSrv*>(ULONG_PTR(regs.EAX));
    g_device = new (std::nothrow) Device(outDir);
    if (!g_device || g_root->RegisterExternalInterface(IID_ILegacyAudioDevice, g_device) < 0) {
        *error = "the legacy-audio device cannot be published";
        if (g_device) g_device->Release();
        g_device = nullptr;
        Tv9xVxDCall(0x3FF8, 2, &regs);
        g_root = nullptr;
        return false;
    }
    return true;
}

void LegacyAudio::Unpublish(Recordings* recordings)
{
    if (!g_device) return;
    g_root->UnregisterExternalInterface(IID_ILegacyAudioDevice);
    g_device->Close(recordings ? &recordings->Files : nullptr, recordings ? &recordings->Empty : nullptr);
    if (recordings) recordings->Fault = g_device->TakeFault();
    g_device->Release();
    g_device = nullptr;
    VXD_REGS regs{};
    Tv9xVxDCall(0x3FF8, 2, &regs);
    g_root = nullptr;
}

ULONG LegacyAudio::StreamsOpened() { return g_device ? g_device->opened_ : 0; }
ULONG LegacyAudio::BadReads() { return g_device ? g_device->badReads_ : 0; }
std::string LegacyAudio::TakeFault() { return g_device ? g_device->TakeFault() : std::string(); }
void LegacyAudio::LimitRecordings(ULONGLONG bytes) { g_recordingLimit = std::min(bytes, kWavDataLimit); }

}  // namespace tvdos
