// CPortMidiStream: one MIDI stream of a MIDI miniport. Output hands short
// messages and system-exclusive buffers to the miniport stream's Write;
// input reads bytes in the service group's DPC, parses them as MIDI 1.0
// wire bytes and posts short messages and filled buffers as MME events,
// stamped with the milliseconds since the stream last started.
//
// Rule: SetState and RequestService never run at once (the Busy flag). The
// DPC never waits for it: it skips the round, and the state change asks for
// service again when it is done (asking from the DPC itself would run the
// DPC over and over on a processor the state change then never gets back).
#include "notifyclient.h"
#include "portbase.h"

namespace {

// MME event messages of a MIDI stream.
constexpr ULONG MIM_DATA = 0x3C3;
constexpr ULONG MIM_LONGDATA = 0x3C4;
constexpr ULONG MIM_LONGERROR = 0x3C6;
constexpr ULONG MOM_DONE = 0x3C9;

// Bytes of a message that begins with status 0x8n..0xFn, by bits 4-6.
constexpr UCHAR kMessageLength[8] = {3, 3, 3, 3, 2, 2, 3, 1};

// A write that takes nothing is tried again this many times, a few
// microseconds apart, before the request gives up.
constexpr ULONG kIdleWriteRetries = 1000;
constexpr ULONG kIdleWriteStallMicroseconds = 10;

// Parser states.
enum : UCHAR {
    kParserIdle = 0,       // before the first run: bytes are dropped
    kParserStatus = 1,     // expecting a status byte
    kParserFirstData = 2,  // expecting the first data byte
    kParserSecondData = 3,
    kParserSysEx = 4,  // inside a system-exclusive message
};

constexpr UCHAR kSysExStart = 0xF0;
constexpr UCHAR kSysExEnd = 0xF7;
constexpr UCHAR kActiveSensing = 0xFE;

bool IsRealTime(UCHAR b) { return b >= 0xF8; }
bool IsChannelStatus(UCHAR b) { return b >= 0x80 && b < 0xF0; }

// One client buffer.
struct stBUFFERHDR {
    PUCHAR Current;  // next byte to write or fill
    PMDL Mdl;
    ULONG Remaining;
    PVOID Context;
    ULONG Length;
    stBUFFERHDR* Next;
};

class CPortMidiStream : public IPortMidiStreamExt, public IServiceSink, public CUnknown {
public:
    explicit CPortMidiStream(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CPortMidiStream)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return PcAnswerQuery(
            static_cast<IPortMidiStreamExt*>(this),
            IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortMidiStreamExt),
            out);
    }

    NTSTATUS Init(IMiniportMidi* miniport)
    {
        Miniport = miniport;
        Miniport->AddRef();
        State = MMEXLAT_STATE_STOP;
        Busy = 0;
        KeInitializeSpinLock(&ListLock);
        return STATUS_SUCCESS;
    }

    NTSTATUS STDMETHODCALLTYPE AcquireStream(BOOL capture, CNotifyClient* client) override;
    NTSTATUS STDMETHODCALLTYPE ReleaseStream() override;
    NTSTATUS STDMETHODCALLTYPE SetState(ULONG state) override;
    NTSTATUS STDMETHODCALLTYPE Data(ULONG message) override;
    NTSTATUS STDMETHODCALLTYPE AddBuffer(PVOID userAddress, ULONG length, PVOID context) override;
    NTSTATUS STDMETHODCALLTYPE SetProperty(ULONG id, PVOID, ULONG) override
    {
        return id == PCSTREAM_PROPERTY_MIDI_NONE ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    NTSTATUS STDMETHODCALLTYPE GetProperty(ULONG id, PVOID, ULONG) override
    {
        return id == PCSTREAM_PROPERTY_MIDI_NONE ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }

    void STDMETHODCALLTYPE RequestService() override;

private:
    ~CPortMidiStream()
    {
        // Buffers the pin did not take back are given back unfilled.
        while (stBUFFERHDR* h = PopHead()) FreeBuffer(h);
        if (ServiceGroup != nullptr) ServiceGroup->RemoveMember(static_cast<IServiceSink*>(this));
        PcReleaseAndClear(ServiceGroup);
        PcReleaseAndClear(MiniportStream);
        PcReleaseAndClear(Miniport);
        PcReleaseAndClear(Client);
    }

    ULONG TimeStamp() const;
    ULONGLONG Now() const;
    void Post(ULONG message, PVOID param1, ULONG param2, ULONG timeStamp)
    {
        if (Client != nullptr) Client->OnEvent(message, param1, param2, timeStamp);
    }
    stBUFFERHDR* PopHead();
    void PushHead(stBUFFERHDR* h);
    void FreeBuffer(stBUFFERHDR* h)
    {
        PcUnmapAddress(h->Mdl);
        ExFreePool(h);
    }
    // Posts the buffer with its filled bytes and frees it.
    void CompleteInput(stBUFFERHDR* h, ULONG message, ULONG timeStamp)
    {
        Post(message, h->Context, ByteCount, timeStamp);
        ByteCount = 0;
        FreeBuffer(h);
    }
    NTSTATUS WriteAll(PUCHAR bytes, ULONG count, PULONG written);
    void AcquireBusy();
    void ReleaseBusy() { InterlockedExchange(&Busy, 0); }
    NTSTATUS SetStateLocked(ULONG state);
    void ParseByte(UCHAR b);
    void ParseStatus(UCHAR b);
    void ParseSysEx(UCHAR b, bool opening);
    void EndShortMessage();

    IMiniportMidi* Miniport = nullptr;
    IMiniportMidiStream* MiniportStream = nullptr;
    ULONG State = 0;
    BOOL Capture = FALSE;
    KSDATAFORMAT DataFormat = {};
    IServiceGroup* ServiceGroup = nullptr;
    CNotifyClient* Client = nullptr;
    UCHAR OutputRunningStatus = 0;
    UCHAR ParserState = kParserIdle;
    UCHAR InputRunningStatus = 0;
    UCHAR BytesRemaining = 0;
    ULONG PackedMessage = 0;
    ULONGLONG StartTime = 0;
    stBUFFERHDR* BufferList = nullptr;
    ULONG ByteCount = 0;
    KSPIN_LOCK ListLock = 0;
    LONG volatile Busy = 0;
    LONG volatile ServiceMissed = 0;  // a service round skipped while Busy was held
};

ULONGLONG CPortMidiStream::Now() const
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement();
}

ULONG CPortMidiStream::TimeStamp() const { return static_cast<ULONG>((Now() - StartTime) / 10000); }

stBUFFERHDR* CPortMidiStream::PopHead()
{
    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    stBUFFERHDR* h = BufferList;
    if (h != nullptr) BufferList = h->Next;
    KeReleaseSpinLock(&ListLock, irql);
    if (h != nullptr) h->Next = nullptr;
    return h;
}

void CPortMidiStream::PushHead(stBUFFERHDR* h)
{
    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    h->Next = BufferList;
    BufferList = h;
    KeReleaseSpinLock(&ListLock, irql);
}

NTSTATUS CPortMidiStream::AcquireStream(BOOL capture, CNotifyClient* client)
{
    PC_ASSERT_PASSIVE();
    if (Miniport == nullptr || MiniportStream != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    Capture = capture;
    if (client != nullptr) client->AddRef();
    PcReleaseAndClear(Client);
    Client = client;
    NTSTATUS status = Miniport->NewStream(&MiniportStream, nullptr, NonPagedPool, 0, capture ? TRUE : FALSE,
                                          &DataFormat, &ServiceGroup);
    if (!NT_SUCCESS(status)) {
        MiniportStream = nullptr;
        ServiceGroup = nullptr;
        return status;
    }
    if (ServiceGroup != nullptr) ServiceGroup->AddMember(static_cast<IServiceSink*>(this));
    return STATUS_SUCCESS;
}

NTSTATUS CPortMidiStream::ReleaseStream()
{
    // Out of the service group first: leaving waits for a round that reads
    // through the miniport stream on another processor, and no round starts
    // after it.
    if (ServiceGroup != nullptr) ServiceGroup->RemoveMember(static_cast<IServiceSink*>(this));
    if (MiniportStream != nullptr) {
        if (State != MMEXLAT_STATE_STOP) SetState(MMEXLAT_STATE_RESET);
        PcReleaseAndClear(MiniportStream);
    }
    PcReleaseAndClear(ServiceGroup);
    return STATUS_SUCCESS;
}

void CPortMidiStream::AcquireBusy()
{
    // Only the DPC holds it otherwise, and only for one round of reads.
    while (InterlockedExchange(&Busy, 1) != 0) KeStallExecutionProcessor(1);
}

NTSTATUS CPortMidiStream::SetState(ULONG state)
{
    AcquireBusy();
    const NTSTATUS status = SetStateLocked(state);
    ReleaseBusy();
    if (InterlockedExchange(&ServiceMissed, 0) != 0) PcPortNotify(ServiceGroup);
    return status;
}

NTSTATUS CPortMidiStream::SetStateLocked(ULONG state)
{
    if (MiniportStream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (state == State) return STATUS_SUCCESS;
    if (state != MMEXLAT_STATE_RUN && state != MMEXLAT_STATE_STOP && state != MMEXLAT_STATE_RESET)
        return STATUS_INVALID_PARAMETER;

    static const KSSTATE kToRun[] = {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
    static const KSSTATE kToStop[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
    const KSSTATE* steps = nullptr;
    ULONG count = 0;
    if (state == MMEXLAT_STATE_RUN) {
        steps = kToRun;
        count = 3;
    } else if (State == MMEXLAT_STATE_RUN) {
        steps = kToStop;
        count = 3;
    }
    for (ULONG i = 0; i < count; ++i) {
        const NTSTATUS status = MiniportStream->SetState(steps[i]);
        if (!NT_SUCCESS(status)) return status;
    }

    if (state == MMEXLAT_STATE_RUN) {
        InputRunningStatus = 0;
        BytesRemaining = 0;
        PackedMessage = 0;
        ParserState = kParserStatus;
        State = MMEXLAT_STATE_RUN;
        StartTime = Now();
    } else if (state == MMEXLAT_STATE_STOP) {
        State = MMEXLAT_STATE_STOP;
        if (stBUFFERHDR* h = PopHead()) {
            if (ByteCount != 0)
                CompleteInput(h, MIM_LONGERROR, TimeStamp());
            else
                PushHead(h);
        }
    } else {
        const ULONG timeStamp = TimeStamp();
        State = MMEXLAT_STATE_STOP;
        StartTime = Now();
        while (stBUFFERHDR* h = PopHead()) CompleteInput(h, ByteCount != 0 ? MIM_LONGERROR : MIM_LONGDATA, timeStamp);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPortMidiStream::WriteAll(PUCHAR bytes, ULONG count, PULONG written)
{
    *written = 0;
    ULONG idle = 0;
    while (*written < count) {
        ULONG taken = 0;
        const NTSTATUS status = MiniportStream->Write(bytes + *written, count - *written, &taken);
        if (!NT_SUCCESS(status)) return status;
        if (taken > count - *written) taken = count - *written;
        *written += taken;
        if (taken != 0) {
            idle = 0;
            continue;
        }
        if (++idle > kIdleWriteRetries) return STATUS_IO_TIMEOUT;
        KeStallExecutionProcessor(kIdleWriteStallMicroseconds);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPortMidiStream::Data(ULONG message)
{
    if (MiniportStream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    UCHAR bytes[3] = {UCHAR(message), UCHAR(message >> 8), UCHAR(message >> 16)};
    const UCHAR first = bytes[0];
    ULONG count;
    if (first == 0xF1 || first == 0xF3) {
        count = 2;
    } else if (first == 0xF2) {
        count = 3;
    } else if (first >= 0xF0) {
        count = 1;
    } else if (first >= 0x80) {
        OutputRunningStatus = first;
        count = kMessageLength[(first >> 4) & 7];
    } else {
        // Running status: the caller's message starts with its first data byte.
        count = kMessageLength[(OutputRunningStatus >> 4) & 7] - 1;
    }
    ULONG written = 0;
    return WriteAll(bytes, count, &written);
}

NTSTATUS CPortMidiStream::AddBuffer(PVOID userAddress, ULONG length, PVOID context)
{
    PC_ASSERT_PASSIVE();
    if (length == 0) return STATUS_INVALID_PARAMETER;
    if (MiniportStream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PMDL mdl = nullptr;
    PUCHAR system = static_cast<PUCHAR>(PcMapAddress(userAddress, length, UserMode, &mdl));
    if (system == nullptr) return STATUS_NO_MEMORY;
    auto* h = static_cast<stBUFFERHDR*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(stBUFFERHDR), TV_TAG_DDK));
    if (h == nullptr) {
        PcUnmapAddress(mdl);
        return STATUS_NO_MEMORY;
    }
    h->Current = system;
    h->Mdl = mdl;
    h->Remaining = length;
    h->Context = context;
    h->Length = length;
    h->Next = nullptr;

    if (Capture) {
        KIRQL irql;
        KeAcquireSpinLock(&ListLock, &irql);
        stBUFFERHDR** tail = &BufferList;
        while (*tail != nullptr) tail = &(*tail)->Next;
        *tail = h;
        KeReleaseSpinLock(&ListLock, irql);
        return STATUS_SUCCESS;
    }

    // Output is written at once; the buffer never waits in the list.
    if (State != MMEXLAT_STATE_RUN) SetState(MMEXLAT_STATE_RUN);
    ULONG written = 0;
    const NTSTATUS status = WriteAll(h->Current, h->Remaining, &written);
    // A failed write is reported by the request itself, not by an event too.
    if (NT_SUCCESS(status)) Post(MOM_DONE, h->Context, h->Length, TimeStamp());
    FreeBuffer(h);
    return status;
}

void CPortMidiStream::RequestService()
{
    if (MiniportStream == nullptr) return;
    // Marked before trying, so that a state change ending meanwhile sees it.
    InterlockedExchange(&ServiceMissed, 1);
    if (InterlockedExchange(&Busy, 1) != 0) return;  // the bytes wait in the miniport
    InterlockedExchange(&ServiceMissed, 0);
    for (;;) {
        UCHAR b = 0;
        ULONG read = 0;
        if (!NT_SUCCESS(MiniportStream->Read(&b, 1, &read)) || read == 0) break;
        ParseByte(b);
    }
    ReleaseBusy();
}

void CPortMidiStream::EndShortMessage()
{
    if (BytesRemaining != 0) return;
    ParserState = kParserStatus;
    if (PackedMessage != kActiveSensing) Post(MIM_DATA, nullptr, PackedMessage, TimeStamp());
}

void CPortMidiStream::ParseByte(UCHAR b)
{
    switch (ParserState) {
    case kParserStatus:
        ParseStatus(b);
        break;
    case kParserFirstData:
    case kParserSecondData:
        if (IsRealTime(b)) {
            // Real-time bytes may come between any two bytes of a message.
            if (b != kActiveSensing) Post(MIM_DATA, nullptr, b, TimeStamp());
        } else if (b >= 0x80) {
            // A status byte ends an incomplete message and begins another.
            ParserState = kParserStatus;
            ParseStatus(b);
        } else {
            PackedMessage |= ULONG(b) << (ParserState == kParserFirstData ? 8 : 16);
            ParserState = kParserSecondData;
            --BytesRemaining;
            EndShortMessage();
        }
        break;
    case kParserSysEx:
        ParseSysEx(b, false);
        break;
    default:  // idle
        break;
    }
}

void CPortMidiStream::ParseStatus(UCHAR b)
{
    if (b == kSysExStart) {
        InputRunningStatus = kSysExStart;
        ParserState = kParserSysEx;
        ParseSysEx(b, true);
        return;
    }
    if (b > kSysExStart) {
        PackedMessage = b;
        BytesRemaining = (b == 0xF1 || b == 0xF3) ? 1 : (b == 0xF2 ? 2 : 0);
        // System common messages cancel running status; real-time ones do not.
        if (!IsRealTime(b)) InputRunningStatus = 0;
        ParserState = kParserFirstData;
        EndShortMessage();
        return;
    }
    if (b >= 0x80) {
        PackedMessage = b;
        InputRunningStatus = b;
        BytesRemaining = kMessageLength[(b >> 4) & 7] - 1;
        ParserState = kParserFirstData;
        EndShortMessage();
        return;
    }
    // A data byte: running status, or dropped when there is none.
    if (!IsChannelStatus(InputRunningStatus)) return;
    PackedMessage = InputRunningStatus | ULONG(b) << 8;
    BytesRemaining = kMessageLength[(InputRunningStatus >> 4) & 7] - 2;
    ParserState = kParserSecondData;
    EndShortMessage();
}

void CPortMidiStream::ParseSysEx(UCHAR b, bool opening)
{
    if (IsRealTime(b)) {
        Post(MIM_DATA, nullptr, b, TimeStamp());
        return;
    }
    const bool endsMessage = b >= 0x80 && !opening;
    if (stBUFFERHDR* h = PopHead()) {
        const bool store = opening || b == kSysExEnd || b < 0x80;
        if (store) {
            *h->Current++ = b;
            --h->Remaining;
            ++ByteCount;
        }
        // A status byte that is not stored ends the message but does not
        // return an empty buffer.
        const bool complete = b == kSysExEnd || h->Remaining == 0 || (endsMessage && ByteCount != 0);
        if (complete)
            CompleteInput(h, MIM_LONGDATA, TimeStamp());
        else
            PushHead(h);
    }
    if (!endsMessage) return;
    ParserState = kParserStatus;
    if (b != kSysExEnd) ParseStatus(b);
}

}  // namespace

NTSTATUS PcNewPortMidiStream(IUnknown** Out, IMiniportMidi* Miniport)
{
    *Out = nullptr;
    if (Miniport == nullptr) return STATUS_INVALID_PARAMETER;
    auto* stream = PcNewObject<CPortMidiStream>(NonPagedPool, nullptr);
    if (stream == nullptr) return STATUS_NO_MEMORY;
    IPortMidiStreamExt* face = nullptr;
    const NTSTATUS status = PcInitNewObject(stream, &face, Miniport);
    if (!NT_SUCCESS(status)) return status;
    *Out = face;
    return STATUS_SUCCESS;
}
