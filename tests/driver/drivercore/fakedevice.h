// Test doubles of the device objects the driver core's class server makes
// (the audio device with its user-mode views, the game-port device) and of
// the card objects user mode reaches through them. Every answer follows a
// simple rule of its arguments, so that a reply shows where each argument
// and result travelled; make_dispatch_records.py applies the same rules.
#pragma once

#include <atomic>
#include <cstring>
#include <vector>

#include "iasasio.h"
#include "iasossrv.h"
#include "idrivercore.h"
#include "idrvnotify.h"
#include "idrvproxy.h"
#include "ihamixer.h"
#include "ntkern.h"
#include "tvnew.h"

namespace dctest {

// Objects of the doubles alive now, to find leaks.
inline std::atomic<int> gLiveObjects{0};

// A counted object with one interface.
template <typename I>
class Counted : public I {
public:
    // The count moves in the constructor and destructor, so a double built on this template is
    // counted however it is made or destroyed. FakeDevice does not derive from it and moves the
    // same counter itself.
    Counted() { ++gLiveObjects; }
    virtual ~Counted() { --gLiveObjects; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is copied to a local because `delete this` ends the life of m_refs before
        // the return. The destructor is virtual, so the delete also runs the derived double's
        // clean-up.
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    ULONG Refs() const { return m_refs; }

protected:
    // The common body of the doubles' QueryInterface: each passes its one interface id as `own`.
    // Both unknown ids give the same pointer as `own`, so the object has one identity whichever id
    // was asked for. A refused id leaves null in *out.
    HRESULT Answer(REFIID iid, const GUID& own, void** out)
    {
        if (iid == own || iid == IID_ITvUnknown || iid == IID_IUnknown) {
            *out = static_cast<I*>(this);
            // This reference belongs to the caller, who has to release it.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Starts at one: whoever writes `new` holds the first reference and needs no AddRef, only a
    // Release at the end.
    std::atomic<ULONG> m_refs{1};
};

// Mixer line n: its info bytes are n*16 + i; GetParam(p) gives words p*100 + i;
// SetParam keeps the last value; GetParamDesc(p) gives bytes p + i.
class FakeLine : public Counted<IhaBMixerLine> {
public:
    explicit FakeLine(ULONG n) : m_n(n) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IDrvBMixerLine, out);
    }
    HRESULT STDMETHODCALLTYPE GetLineInfo(BMIXLINEINFO* info) override
    {
        auto* b = reinterpret_cast<BYTE*>(info);
        for (ULONG i = 0; i < sizeof(*info); ++i) b[i] = BYTE(m_n * 16 + i);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetParam(ULONG param, BMIXPARAMVALUE* value) override
    {
        // Parameter 3 gives 300 to 311. The words depend on `param` alone: a value stored by
        // SetParam is not read back here, it is found only in lastValue.
        for (ULONG i = 0; i < 12; ++i) value->Value[i] = LONG(param * 100 + i);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetParam(ULONG param, BMIXPARAMVALUE value) override
    {
        // Both values are recorded before the sink is called, so a sink that looks at the line
        // during OnEvent already sees the new parameter.
        lastParam = param;
        lastValue = value;
        // The card reports every change to the advised sink.
        if (sink != nullptr) sink->OnEvent(BMIXEVENT_PARAM_CHANGED, param, sinkContext);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetParamDesc(ULONG param, BMIXPARAMDESC* desc) override
    {
        auto* b = reinterpret_cast<BYTE*>(desc);
        // Only the low byte of the sum stays: parameter 250 gives 250 to 255 and then goes on from
        // 0.
        for (ULONG i = 0; i < sizeof(*desc); ++i) b[i] = BYTE(param + i);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AdviseSink(IDrvBMixerNotifySink* s, ULONG, void* context, ULONG* cookie) override
    {
        // There is room for one sink, and a second advise replaces the first. No reference is
        // taken, so the sink has to stay alive until UnadviseSink or until the line is no longer
        // used. The context is handed back unchanged in each OnEvent.
        sink = s;
        sinkContext = context;
        *cookie = 0x5151;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG) override
    {
        // The cookie is not compared; any value ends the notification. sinkContext keeps its old
        // value, which does no harm because it is read only while a sink is set.
        sink = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SelectLine() override
    {
        ++selected;
        return HRESULT(0x00000100 + m_n);
    }

    ULONG m_n;
    // Zero is also the value before any SetParam, so a set of parameter 0 shows only in lastValue
    // or through the sink.
    ULONG lastParam = 0;
    BMIXPARAMVALUE lastValue{};
    IDrvBMixerNotifySink* sink = nullptr;
    void* sinkContext = nullptr;
    int selected = 0;
};

// The mixer: lines 0..2; GetInfo fills bytes i + 1; RecordLine records its
// lines; GetRecordLine gives the recorded source.
class FakeMixer : public Counted<IhaBMixer> {
public:
    FakeMixer()
    {
        // Each line is born with one reference, which the mixer keeps for its whole life. The
        // index in the vector equals the line's own number, and the replies rely on that.
        for (ULONG i = 0; i < 3; ++i) lines.push_back(new FakeLine(i));
    }
    ~FakeMixer() override
    {
        // Only the mixer's reference is dropped. A line that a caller got from GetLine and still
        // holds outlives the mixer.
        for (FakeLine* line : lines) line->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IhaBMixer, out);
    }
    HRESULT STDMETHODCALLTYPE GetInfo(void* info) override
    {
        // The values run from 1 to 52 and none is zero, so a byte that was lost on the way stands
        // out in a cleared buffer. The caller's buffer must hold at least 52 bytes.
        for (ULONG i = 0; i < 52; ++i) static_cast<BYTE*>(info)[i] = BYTE(i + 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLine(ULONG index, IhaBMixerLine** line) override
    {
        // The index is unsigned, so this one test covers every bad value. With three lines, index
        // 3 is the first to fail, and it leaves null in *line.
        if (index >= lines.size()) {
            *line = nullptr;
            return E_FAIL;
        }
        // A second reference, for the caller; the mixer's own stays in the vector.
        lines[index]->AddRef();
        *line = lines[index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordLine(IhaBMixerLine* source, IhaBMixerLine* destination) override
    {
        // The two pointers are stored without a reference. Lines of this mixer stay valid as long
        // as the mixer does; any other object must be kept alive by whoever passed it.
        recordSource = source;
        recordDestination = destination;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRecordLine(IhaBMixerLine*, IhaBMixerLine** source) override
    {
        *source = recordSource;
        // Before anything has been recorded the source is null and the call still succeeds, so a
        // caller must test the pointer and not only the result. The destination argument plays no
        // part in the answer.
        if (recordSource != nullptr) recordSource->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordLineAndSetParam(IhaBMixerLine* source, IhaBMixerLine* destination, ULONG param,
                                                    BMIXPARAMVALUE* value) override
    {
        recordSource = source;
        recordDestination = destination;
        // The parameter goes to the mixer's own lastParam and lastValue. The line's SetParam is
        // not called, so the line's record stays as it was and no sink hears of it.
        lastParam = param;
        lastValue = *value;
        return S_OK;
    }

    // Holds one reference for each line, given back in the destructor.
    std::vector<FakeLine*> lines;
    IhaBMixerLine* recordSource = nullptr;
    IhaBMixerLine* recordDestination = nullptr;
    ULONG lastParam = 0;
    BMIXPARAMVALUE lastValue{};
};

// Control(code, n, in, m, out): out[i] = in[i % n] ^ code (0x5A without in).
class FakeVivo : public Counted<IDrvTHVivo> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IDrvTHVivo, out);
    }
    HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG n, void* in, ULONG m, void* out) override
    {
        // The input repeats when the output is longer. With code 1, input 0x10 0x20 and m = 3 the
        // output is 0x11 0x21 0x11. With n = 0 the input pointer is not touched and may be null,
        // the modulo by zero is avoided, and each byte is 0x5A ^ 1 = 0x5B. Only the low byte of
        // the code has an effect.
        for (ULONG i = 0; i < m; ++i)
            static_cast<BYTE*>(out)[i] = BYTE((n != 0 ? static_cast<BYTE*>(in)[i % n] : 0x5A) ^ code);
        // The shift binds tighter than the or: n = 2 and m = 3 give 0x203. Both lengths can be
        // read from the result while m is below 256.
        return HRESULT(n << 8 | m);
    }
    // The sink is dropped and only a cookie is given, so this double sends no events.
    HRESULT STDMETHODCALLTYPE AdviseSink(IDrvTHVivoNotifySink*, ULONG, void*, ULONG* cookie) override
    {
        *cookie = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG) override { return S_OK; }
};

// Query gives 0xC0DE0001; Exchange reverses the bytes.
class FakeRemote : public Counted<IDrvRemote> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IDrvRemote, out);
    }
    HRESULT STDMETHODCALLTYPE Query(ULONG* value) override
    {
        *value = 0xC0DE0001;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Exchange(ULONG n, BYTE* data) override
    {
        // The swap is done in the caller's buffer: 1 2 3 becomes 3 2 1, with the middle byte of an
        // odd length left in place. For n of 0 or 1 the loop does not run.
        for (ULONG i = 0; i < n / 2; ++i) std::swap(data[i], data[n - 1 - i]);
        // The length comes back as the result, so a length of zero reads as S_OK.
        return HRESULT(n);
    }
    HRESULT STDMETHODCALLTYPE AdviseSink(IDrvRemoteNotifySink*, ULONG, void*, ULONG* cookie) override
    {
        *cookie = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG) override { return S_OK; }
};

// A component: answers IDrvFeatureSet; GetDrvFeature(id, size) writes
// min(size, 40) bytes id.Data1 + i and reports 40.
class FakeComponent : public Counted<IDrvFeatureSet> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IDrvFeatureSet, out);
    }
    HRESULT STDMETHODCALLTYPE GetDrvFeature(const GUID* id, ULONG* size, void* buffer) override
    {
        // `size` is the room on entry and the full length on return. With 16 on entry, 16 bytes
        // are written and 40 is reported, so a caller sees that the data was cut. With 0 nothing
        // is written and the buffer may be null, which serves to ask for the length.
        ULONG n = *size < 40 ? *size : 40;
        // Only the low byte of Data1 shows: an id whose Data1 ends in 0x05 gives 5, 6, 7 and so
        // on.
        for (ULONG i = 0; i < n; ++i) static_cast<BYTE*>(buffer)[i] = BYTE(id->Data1 + i);
        *size = 40;
        return S_OK;
    }
};

// An ASIO connection: Init answers initAnswer and is counted; the other
// commands answer ASE_InvalidMode (none is sent here).
class FakeAsioClient : public Counted<IasAsioClient> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // No id of its own is passed, so this object answers the two unknown ids and refuses the
        // rest.
        return Answer(iid, IID_ITvUnknown, out);
    }
    LONG STDMETHODCALLTYPE Init() override
    {
        // Counted before the answer is given, so an Init that is told to fail is counted too.
        ++inits;
        return initAnswer;
    }
    LONG STDMETHODCALLTYPE SetLatency(ULONG) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetDriverName(char*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetDriverVersion() override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE Start() override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE Stop() override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetChannels(LONG*, LONG*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetLatencies(LONG*, LONG*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetBufferSize(LONG*, LONG*, LONG*, LONG*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE CanSampleRate(ULONG) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetSampleRate(ULONG*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE SetSampleRate(ULONG) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetClockSources(ASIOClockSource*, LONG*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE SetClockSource(LONG) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetSamplePosition(ULONG*, ULONG*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE GetChannelInfo(ASIOChannelInfo*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE CreateBuffers(ASIOBufferInfo*, ULONG, ULONG) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE DisposeBuffers() override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE Future(ULONG, void*) override { return ASE_InvalidMode; }
    LONG STDMETHODCALLTYPE OutputReady() override { return ASE_InvalidMode; }
    HRESULT STDMETHODCALLTYPE Advise(IasAsioCallbackSink*, PVOID, ULONG* cookie) override
    {
        *cookie = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { return S_OK; }
    // The pointer is only stored and given back by GetUserData; the client does not own what it
    // points to.
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { userData = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return userData; }
    // Destroys the object at once whatever its reference count, so no holder may use or release it
    // afterwards. The argument is ignored.
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override { delete this; }

    LONG initAnswer = ASE_OK;
    int inits = 0;
    PVOID userData = nullptr;
};

// The ASIO device component: each CreateClient makes a FakeAsioClient,
// kept (with a reference of the double's) as `client`.
class FakeAsioDevice : public Counted<IasAsioDevice> {
public:
    ~FakeAsioDevice() override
    {
        // Drops the double's own reference. If the caller of CreateClient still holds one, the
        // client lives on.
        if (client != nullptr) client->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_IasAsioDevice, out);
    }
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG, GUID&, ULONG&) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID, Property_Value_Format*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID, Property_Value_Format*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID*, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID, WCHAR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateClient(IasAsioClient** out) override
    {
        // Only the newest client is kept. The one before loses the double's reference here and is
        // destroyed if nobody else holds it.
        if (client != nullptr) client->Release();
        client = new FakeAsioClient;
        // The answer is copied at this moment. It must be set on the device before CreateClient;
        // later changes reach only later clients, while an existing one is changed through its own
        // initAnswer.
        client->initAnswer = initAnswer;
        // The client now has two references: the first from its construction, held by `client`,
        // and this one for the caller. A test can therefore still look at `inits` after the caller
        // has let go.
        client->AddRef();
        *out = client;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeviceInfo(char* name, ULONG*) override
    {
        // Writes ten bytes with the terminator. A null name is accepted and skipped.
        if (name != nullptr) strcpy(name, "fake ASIO");
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override { delete this; }

    LONG initAnswer = ASE_OK;  // the first Init's answer of the next client
    FakeAsioClient* client = nullptr;
};

}  // namespace dctest

namespace dctest {

// Data1 of both ids ends in a zero byte, so the small numbers that Renderer() and Component() add
// show up directly in the last hex digits and do not carry.
TV_DEFINE_GUID(kRendererId, 0x0E0E0E00, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);
TV_DEFINE_GUID(kComponentId, 0x0C0C0C00, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);
// A fixed number shown in the profile in place of the real count, so the reply does not depend on
// how many references are held at the time.
const ULONG kRefCountShown = 7;
const ULONG kBaseIo = 0x220;

// Devices made so far, in order.
class FakeDevice;
// Holds no references. A destroyed device leaves null in its slot and is not removed, so the
// positions of the others stay the same; a reader must expect null entries.
inline std::vector<FakeDevice*> gDevices;

// The audio device (audio = true: ITvAudioDevice, IDrvDevice, IDrvProfile)
// or the game-port device (ITvJoystickDevice only). Renderer r (0, 1) has
// the name "R<r>" and id kRendererId + r; its component c is kComponentId +
// 16 r + c (with `asio` set, renderer 0 has a third, the ASIO device).
// EnumDrvFeature(r, c, f, size) fills size bytes 64 r + 16 c + f + i.
class FakeDevice : public ITvAudioDevice, public IDrvDevice, public IDrvProfile {
public:
    // The mixer, the remote and the vivo object already exist here, made by their member
    // initialisers. With the mixer's three lines and the four components a new device adds 11 to
    // gLiveObjects, and all 11 must go again when it and its parts are released.
    explicit FakeDevice(bool audio) : m_audio(audio)
    {
        ++gLiveObjects;
        gDevices.push_back(this);
        for (auto& list : m_components)
            for (auto*& component : list) component = new FakeComponent;
    }
    virtual ~FakeDevice()
    {
        --gLiveObjects;
        // Each part loses the device's reference only; one that was handed out and is still held
        // outlives the device. `asio` and `os` are not released because no reference to them was
        // taken.
        for (auto& list : m_components)
            for (auto* component : list) component->Release();
        mixer->Release();
        vivo->Release();
        remote->Release();
        // Blanks the slot so that the list does not keep a pointer to freed memory.
        for (auto*& d : gDevices)
            if (d == this) d = nullptr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // The casts matter because each base has its own part of the object, and a void pointer
        // carries no type to correct a wrong one later. The game-port device refuses the audio,
        // IDrvDevice and IDrvProfile ids. IID_IUnknown is refused by both kinds, unlike in
        // Counted::Answer. A request for the OS services goes to `os` and counts the reference
        // there, returning before the device's own AddRef.
        if (iid == IID_ITvUnknown || iid == IID_ITvDevice ||
            iid == (m_audio ? IID_ITvAudioDevice : IID_ITvJoystickDevice))
            *out = static_cast<ITvAudioDevice*>(this);
        else if (m_audio && iid == IID_IDrvDevice)
            *out = static_cast<IDrvDevice*>(this);
        else if (m_audio && iid == IID_IDrvProfile)
            *out = static_cast<IDrvProfile*>(this);
        else if (iid == IID_IasOSSrv && os != nullptr)
            return os->AddRef(), *out = os, S_OK;
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The same pattern as Counted::Release: the local survives the delete.
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

    // ITvDevice
    HRESULT STDMETHODCALLTYPE Start(FEATURESCALE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Configure(FEATURESCALE) override { return S_OK; }
    FEATURESCALE STDMETHODCALLTYPE GetFeatureScale() override { return FEATURESCALE_NONE; }
    HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIOResource(ULONG, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetIRQResource(ULONG, IInterruptSync*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetDMAResource(ULONG, ULONG, ULONG) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetMemoryResource(ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_FAIL; }
    void* STDMETHODCALLTYPE GetDeviceHandle() override { return handle; }
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR** key) override
    {
        // Static, so the pointer stays valid after the call and is the same for all devices; the
        // caller must not free it.
        static WCHAR text[] = u"{FAKE-KEY}";
        *key = text;
        return S_OK;
    }
    // Refuses while the count is not zero. The increments and decrements must pair exactly: one
    // decrement too many gives -1, which refuses as well.
    HRESULT STDMETHODCALLTYPE TestShutdownOK() override { return openClients != 0 ? E_FAIL : S_OK; }
    HRESULT STDMETHODCALLTYPE IncOpenClientCount() override
    {
        ++openClients;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DecOpenClientCount() override
    {
        --openClients;
        return S_OK;
    }
    UCHAR STDMETHODCALLTYPE ReadPortByte(ULONG) override { return 0; }
    USHORT STDMETHODCALLTYPE ReadPortWord(ULONG) override { return 0; }
    ULONG STDMETHODCALLTYPE ReadPortDword(ULONG) override { return 0; }
    void STDMETHODCALLTYPE WritePortByte(ULONG, UCHAR) override {}
    void STDMETHODCALLTYPE WritePortWord(ULONG, USHORT) override {}
    void STDMETHODCALLTYPE WritePortDword(ULONG, ULONG) override {}
    ULONG STDMETHODCALLTYPE GetBaseIOAddr() override { return kBaseIo; }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR*, REFGUID component, void** out) override
    {
        return FindComponent(renderer, nullptr, component, out);
    }
    // Gives the device's own record and not a copy, so a change made through the pointer shows in
    // the next GetDeviceProfile. It is valid only while the device lives.
    _stHardwareInfo* STDMETHODCALLTYPE GetHardwareInfo() override { return &info; }
    void* STDMETHODCALLTYPE GetOsPrivateDeviceContext() override { return nullptr; }
    HRESULT STDMETHODCALLTYPE SetOsPrivateDeviceContext(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetHandwareInfo(_stHardwareInfo* record) override
    {
        info = *record;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDeviceHandle(void* h) override
    {
        handle = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode mode) override
    {
        highDpcMode = mode;
        // Arms a failure of one pool allocation with this tag, placed so that it strikes only
        // after the caller has got as far as setting the mode. The flag is cleared next, so a
        // later call does not arm it again.
        if (failAfterSetup) TvPoolFailNextAllocationsWithTag(TV_POOL_TAG('P', 'c', 'N', 'w'), 1);
        failAfterSetup = false;
        return S_OK;
    }
    enHighDpcMode STDMETHODCALLTYPE GetHighDpcMode() override { return highDpcMode; }
    HRESULT STDMETHODCALLTYPE CheckEnabled() override { return enabled ? S_OK : E_FAIL; }

    // ITvAudioDevice
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID renderer, const WCHAR*, REFGUID component, void** out) override
    {
        // Both ids must belong together: Renderer(1) with Component(1, 1), whose Data1 is
        // 0x0C0C0C11, is found, while Renderer(0) with the same component is not. The search
        // covers the two fixed components of each renderer; the ASIO device is reached only by
        // EnumComponents. QueryInterface adds the caller's reference.
        for (ULONG r = 0; r < 2; ++r)
            for (ULONG c = 0; c < 2; ++c)
                if (renderer == Renderer(r) && component == Component(r, c))
                    return m_components[r][c]->QueryInterface(IID_ITvUnknown, out);
        *out = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override
    {
        *out = reinterpret_cast<IhaAudioHwMgr*>(mixer);  // any referenced object will do here
        // The caller's reference. The object behind the pointer is really the mixer, so a caller
        // may hold and release it but must not call the manager's own methods.
        mixer->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID, ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG index, GUID* id, WCHAR* name, void** h) override
    {
        // Index 2 ends the enumeration. The outputs are not touched then, so a caller has to go by
        // the result.
        if (index >= 2) return E_FAIL;
        *id = Renderer(index);
        // The 64 counts bytes, and the caller's buffer must be that large. Clearing all of it ends
        // the two-character name and makes the whole buffer the same on every call.
        memset(name, 0, 64);
        name[0] = u'R';
        name[1] = char16_t(u'0' + index);
        *h = &m_lists[m_generation][index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumComponents(void* h, ULONG index, GUID* id, ITvUnknown** object) override
    {
        for (ULONG r = 0; r < 2; ++r) {
            // A handle is known by its address alone and must belong to the current generation.
            // One taken before RebuildRenderers matches neither renderer, and the call ends with
            // null and E_FAIL.
            if (h != &m_lists[m_generation][r]) continue;
            // This test has to stand before the limit of two below, or index 2 would be turned
            // away before the ASIO device is looked at. Renderer 1 stops at two even with `asio`
            // set.
            if (r == 0 && index == 2 && asio != nullptr) {
                *id = IID_IasAsioDevice;
                asio->AddRef();
                *object = asio;
                return S_OK;
            }
            if (index >= 2) break;
            *id = Component(r, index);
            // The reference for the caller; the table keeps its own.
            m_components[r][index]->AddRef();
            *object = m_components[r][index];
            return S_OK;
        }
        *object = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE, void*, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG) override { return E_NOTIMPL; }

    // IDrvDevice
    HRESULT STDMETHODCALLTYPE QueryDeviceInterface(REFGUID iid, void** out) override
    {
        // The found object is passed on as its ITvUnknown base. An unknown id stores null before
        // the failure is returned. The kind of device is not tested here, since QueryInterface
        // already withholds IDrvDevice from the game-port device.
        ITvUnknown* found = nullptr;
        if (iid == IID_IhaBMixer)
            found = mixer;
        else if (iid == IID_IDrvTHVivo)
            found = vivo;
        else if (iid == IID_IDrvRemote)
            found = remote;
        *out = found;
        if (found == nullptr) return E_FAIL;
        found->AddRef();
        return S_OK;
    }

    // IDrvProfile
    HRESULT STDMETHODCALLTYPE GetDeviceProfile(_stDrvProfile* p) override
    {
        // Clears the whole record first, so fields and padding not set below are zero and two
        // replies can be compared byte by byte.
        memset(p, 0, sizeof(*p));
        // The field is a ULONG, so only the low 32 bits of a wider handle are shown: 0x112345678
        // appears as 0x12345678.
        p->DeviceHandle = ULONG(reinterpret_cast<ULONG_PTR>(handle));
        p->RefCount = kRefCountShown;
        p->BaseIOAddress = kBaseIo;
        p->InterruptSync = interruptSync;
        p->VendorId = info.vendorID;
        p->DeviceId = info.deviceID;
        p->SubsystemId = info.subsys;
        p->Revision = info.rev;
        p->One = 1;
        // The narrow form of the text that GetDeviceKey gives; the two must be changed together.
        strcpy(p->DeviceKey, "{FAKE-KEY}");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumDrvRenderers(ULONG index, GUID* id, WCHAR* name, void** h) override
    {
        return EnumRenderers(index, id, name, h);
    }
    HRESULT STDMETHODCALLTYPE EnumDrvComponents(void* h, ULONG index, GUID* id, ITvUnknown** object) override
    {
        ITvUnknown* component = nullptr;
        // The object is received in a local first, with one reference. The query for IUnknown adds
        // a second and the Release drops the first, which leaves exactly one for the caller. When
        // the enumeration fails, *object is not written.
        HRESULT hr = EnumComponents(h, index, id, &component);
        if (FAILED(hr)) return hr;
        hr = component->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
        component->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE EnumDrvFeature(ULONG r, ULONG c, ULONG f, ULONG size, ULONG* featureSize,
                                             void* buffer) override
    {
        // Renderer 1, component 1, feature 2 starts at 64 + 16 + 2 = 82 and counts up, wrapping at
        // a byte. No index is checked and the call does not fail, so the end of an enumeration
        // cannot be tested with it.
        for (ULONG i = 0; i < size; ++i) static_cast<BYTE*>(buffer)[i] = BYTE(64 * r + 16 * c + f + i);
        *featureSize = size;
        return S_OK;
    }

    // The renderer lists are made anew (as by a stop and a start).
    void RebuildRenderers() { m_generation ^= 1; }
    static GUID Renderer(ULONG r)
    {
        GUID g = kRendererId;
        g.Data1 += r;
        return g;
    }
    static GUID Component(ULONG r, ULONG c)
    {
        GUID g = kComponentId;
        // The renderer takes the second-last hex digit and the component the last, so the four ids
        // end in 00, 01, 10 and 11.
        g.Data1 += 16 * r + c;
        return g;
    }
    ULONG Refs() const { return m_refs; }

    IasOSSrv* os = nullptr;  // not referenced: the OS services outlive the doubles
    void* handle = nullptr;
    _stHardwareInfo info{};
    enHighDpcMode highDpcMode = 0;
    bool enabled = true;
    bool failAfterSetup = false;
    int openClients = 0;
    ULONG interruptSync = 0xFFFFFFFF;
    // Each of these three is created with one reference that the device owns and its destructor
    // drops.
    FakeMixer* mixer = new FakeMixer;
    FakeVivo* vivo = new FakeVivo;
    FakeRemote* remote = new FakeRemote;
    // Set: renderer 0's third component (not referenced here).
    FakeAsioDevice* asio = nullptr;

private:
    // Read only by QueryInterface; the rest of the device behaves alike for both kinds.
    bool m_audio;
    std::atomic<ULONG> m_refs{1};
    // The values are not used. The address of element [generation][renderer] is the renderer's
    // handle, which makes handles distinct for each device, generation and renderer.
    int m_lists[2][2]{};
    // Flips between 0 and 1, so one rebuild makes the old handles stale but a second makes them
    // valid again. A test of stale handles must rebuild an odd number of times.
    int m_generation = 0;
    // Filled completely by the constructor, so the destructor can release all four without a null
    // test.
    FakeComponent* m_components[2][2];
};

}  // namespace dctest
