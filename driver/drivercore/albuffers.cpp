// CALContext: buffers and their pages, static binding and queues, the play
// state machine, the context-wide state, the error word and the strings.
#include <string.h>

#include "alcontext.h"

namespace {

// The largest finite float. Its negative stands for the lowest level there can be in the emitter's
// dB fields that BindEmitter writes.
const float kFltMax = 3.4028235e38f;

// One row turns a format number of the interface into the engine's sample code, the channel count
// and the speaker mask. The mask has as many bits set as the row has channels: 0x33 has four bits
// for 4 channels, 0x3F six for 6.
struct FormatRow {
    ULONG format, code, channels, mask;
};
// clang-format off
const FormatRow kFormats[] = {
    {AL_FORMAT_MONO8, 4, 1, 0x1},         {AL_FORMAT_MONO16, 0x20, 1, 0x1},
    {AL_FORMAT_STEREO8, 4, 2, 0x3},       {AL_FORMAT_STEREO16, 0x20, 2, 0x3},
    {0x1200, 0x10020, 2, 0x3},            {0x1201, 0x20020, 2, 0x3},
    {0x1202, 4, 4, 0x33},                 {0x1203, 0x20, 4, 0x33},
    {0x1204, 4, 2, 0x30},                 {0x1205, 0x20, 2, 0x30},
    {0x1206, 4, 6, 0x3F},                 {0x1207, 0x20, 6, 0x3F},
};
// clang-format on

const FormatRow* FindFormat(ULONG format)
{
    // An unknown format falls out of the loop as null, which alAllocBuffer answers with
    // AL_INVALID_ENUM before it touches the buffer.
    for (const FormatRow& row : kFormats)
        if (row.format == format) return &row;
    return nullptr;
}

// Tells whether a buffer can be played. A freshly generated buffer is all zeros and fails here, as
// does one whose pages FreePages took away: that clears Pages but leaves the size and the format
// standing.
bool HasSamples(const ALBuffer* b)
{
    return b != nullptr && b->Format.SampleRate != 0 && b->Mapping.Size != 0 && b->Mapping.Pages != nullptr;
}

// The names are separated by line feeds, the last one included, and alGetString hands the list out
// as one string.
const char kExtensions[] = "RVB\nRVB1.0\nRVB2.0\nRVB3.0\nRVB-AC3\n";

}  // namespace

// ---------------------------------------------------------- buffers

HRESULT STDMETHODCALLTYPE CALContext::alGenBuffers(ULONG n, ULONG* names)
{
    // Names are indexes into m_buffers, and the lowest free ones are given out first: with 1 and 3
    // in use, a request for two gives 2 and 4. The new buffers have no samples until alAllocBuffer
    // is called for them.
    AL_ENTER;
    if (n == 0) return S_OK;
    if (names == nullptr) return Fail(AL_INVALID_OPERATION);
    // The free entries are counted before anything is made, so a request that cannot fit leaves
    // the table as it was. Both loops start at 1 because entry 0 is the context's own empty
    // buffer.
    ULONG free = 0;
    for (ULONG i = 1; i < ALDRV_BUFFERS; ++i) free += m_buffers[i] == nullptr;
    if (n > free) return Fail(AL_OUT_OF_MEMORY);
    // All or nothing: a failed allocation takes back what was made.
    ULONG count = 0;
    for (ULONG i = 1; i < ALDRV_BUFFERS && count < n; ++i) {
        if (m_buffers[i] != nullptr) continue;
        auto* b = static_cast<ALBuffer*>(TvDriverNew(sizeof(ALBuffer)));
        if (b == nullptr) {
            // The caller's array doubles as the undo list: its first count entries are the names
            // made in this call, and no older buffer is touched.
            for (ULONG k = 0; k < count; ++k) {
                TvDriverDelete(m_buffers[names[k]]);
                m_buffers[names[k]] = nullptr;
            }
            return Fail(AL_OUT_OF_MEMORY);
        }
        // Zeroing gives a reference count of 0 and no pages. FreePages, HasSamples and the delete
        // test rely on those two values.
        memset(b, 0, sizeof(*b));
        m_buffers[i] = b;
        names[count++] = i;
    }
    return S_OK;
}

// Gives back a buffer's pages in the reverse order of alAllocBuffer and clears what pointed into
// them: the record, the bus address and the user address. The caller must have checked that no
// source still uses the buffer, or have destroyed the sources first.
void CALContext::FreePages(ALBuffer* b)
{
    // A buffer that never had samples, or has lost them already, passes through unchanged, so
    // callers need not test for pages themselves.
    if (b->Mapping.Pages == nullptr) return;
    m_os->UnlockPages(b->Mapping.Pages);
    m_os->FreePages(b->Mapping.Pages);
    b->Mapping.Pages = nullptr;
    b->Record = {};
    b->FirstPage = 0;
    b->UserAddress = nullptr;
}

// Not all or nothing, unlike the generation: a name that cannot be deleted sets the error word and
// is passed over, the rest are deleted, and the call still returns S_OK. Of several such names the
// last one's error is what remains to be read.
HRESULT STDMETHODCALLTYPE CALContext::alDeleteBuffers(ULONG n, const ULONG* names)
{
    AL_ENTER;
    if (n != 0 && names == nullptr) return Fail(AL_INVALID_VALUE);
    for (ULONG i = 0; i < n; ++i) {
        ALBuffer* b = Gen(names[i]);
        if (b == nullptr) {
            m_error = AL_INVALID_NAME;
            continue;
        }
        // The count is the number of queue entries that hold this buffer, in whichever source.
        // BindStatic and alSourceQueueBuffers raise it; EmptyQueue and alSourceUnqueueBuffers
        // lower it. Freeing the pages earlier would take them from under a sound that may still be
        // playing.
        if (b->RefCount != 0) {
            m_error = AL_INVALID_OPERATION;
            continue;
        }
        FreePages(b);
        TvDriverDelete(b);
        m_buffers[names[i]] = nullptr;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alIsBuffer(ULONG name, BYTE* out)
{
    AL_LOCK;
    if (out != nullptr) *out = Gen(name) != nullptr ? 1 : 0;
    return S_OK;
}

// Gives a generated buffer its format and its memory, and returns the address at which the process
// can write the samples. Calling it again replaces the earlier memory, provided no source holds
// the buffer.
HRESULT STDMETHODCALLTYPE CALContext::alAllocBuffer(ULONG name, ULONG format, ULONG size, ULONG frequency,
                                                    void** address)
{
    AL_ENTER;
    // Cleared before the first check, so a caller sees null after a failure whichever step it came
    // from.
    if (address != nullptr) *address = nullptr;
    ALBuffer* b = Gen(name);
    if (b == nullptr) return Fail(AL_INVALID_NAME);
    // A bound source's mapping refers to the present pages and record, so they must not be
    // exchanged while the count is above zero.
    if (b->RefCount != 0) return Fail(AL_INVALID_OPERATION);
    const FormatRow* row = FindFormat(format);
    if (row == nullptr) return Fail(AL_INVALID_ENUM);
    if (size == 0 || frequency == 0) return E_FAIL;
    if (size > ALDRV_MAX_BUFFER_BYTES) return Fail(AL_INVALID_VALUE);
    // From here on the old samples are gone, even if a later step fails. The checks above come
    // first so that a bad argument does not cost the buffer its contents.
    FreePages(b);
    void* pages = m_os->AllocPages(size, 2);
    if (pages == nullptr) return Fail(AL_OUT_OF_MEMORY);
    // Each failure from here undoes exactly the steps that succeeded, last one first: pages that
    // could not be locked are only freed, later ones are unlocked and then freed.
    if (FAILED(m_os->LockPages(pages))) {
        m_os->FreePages(pages);
        return Fail(AL_OUT_OF_MEMORY);
    }
    // The view goes into the calling process only.
    void* user = m_os->GetPageUserModeVirtAddr(pages);
    // There are two views of the same pages: the driver clears and describes them through the
    // system address, while the process gets the user address.
    void* system = m_os->GetPageVirtAddr(pages);
    if (user == nullptr || system == nullptr) {
        m_os->UnlockPages(pages);
        m_os->FreePages(pages);
        return Fail(AL_OUT_OF_MEMORY);
    }
    // Cleared before the address is handed out, so the process does not find whatever the pages
    // held before.
    memset(system, 0, size);
    b->Mapping = {size, 0, pages, 0};
    b->FirstPage = m_os->GetPageBusAddr(pages, 0, m_engine->Device());
    // The record points at FirstPage inside this same ALBuffer, so the object must stay where it
    // is: a copied or moved one would still refer to the old place.
    b->Record = {system, 1, 1, size, 0, &b->FirstPage};
    b->UserAddress = user;
    // Format 0x1200 has a fixed rate. Asked for at 44100 it is stored as 48000 with code 0x10020
    // and 2 channels, while 0x1201 at 44100 keeps its 44100. The frequency must be nonzero in
    // either case.
    b->Format = {format == 0x1200 ? 48000UL : frequency, row->code, row->channels, 0};
    b->SpeakerMask = row->mask;
    if (address != nullptr) *address = user;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetBufferi(ULONG name, ULONG param, LONG* value)
{
    // A bad name makes the call fail, but a bad parameter merely sets the error word and returns
    // S_OK. The caller's value is written in neither case.
    AL_ENTER;
    const ALBuffer* b = Gen(name);
    if (b == nullptr) return Fail(AL_INVALID_NAME);
    LONG v = 0;
    switch (param) {
    case AL_FREQUENCY:
        v = LONG(b->Format.SampleRate);
        break;
    case AL_BITS:
        // A buffer that was generated but not yet allocated has no sample size; the caller's value
        // is left as it was and no error is set.
        if (b->Format.SampleFormat == 0) return S_OK;
        // Code 4 is the 8-bit one in the format table. The other codes in it, such as 0x20 and
        // 0x10020, are reported as 16.
        v = b->Format.SampleFormat == 4 ? 8 : 16;
        break;
    case AL_CHANNELS:
        v = LONG(b->Format.Channels);
        break;
    case AL_SIZE:
        v = LONG(b->Mapping.Size);
        break;
    default:
        m_error = AL_INVALID_ENUM;
        return S_OK;
    }
    if (value != nullptr) *value = v;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetBufferf(ULONG name, ULONG, float*)
{
    AL_ENTER;
    if (Gen(name) == nullptr) return Fail(AL_INVALID_NAME);
    // No parameter of a buffer is read as a float, so a valid name leads to AL_INVALID_ENUM
    // whatever the parameter is.
    m_error = AL_INVALID_ENUM;
    return S_OK;
}

// ---------------------------------------------------------- binding

// A queue entry's descriptor: the buffer's page run, and the card tells
// when it has played it (a stream's entries are processed by those
// notices).
static void QueueMapping(RFSTREAMBUFFER* d, const ALBuffer* b)
{
    // The mapping is copied by value, but its Pages still belong to the buffer. The reference
    // count raised at queueing keeps them alive for as long as the entry stands in the queue.
    d->Mapping = b->Mapping;
    d->Word4 = HAWOB_FLAG_NOTIFY;
}

// Fits the emitter to a newly made sound source. One channel is a point in space, heard through
// the listener and the environment; several channels are sent straight to the speakers of the
// buffer's mask. It is called again for each new source, so both branches set the full group of
// fields and nothing of the previous binding lingers.
void CALContext::BindEmitter(ALSource* s, CasRFSoundSource* source, const ALBuffer* b)
{
    CasRFEmitter* e = s->Emitter;
    e->m_source = source;
    e->m_channels = b->Format.Channels;
    e->m_select = b->SpeakerMask;
    // With both marks at the bottom of the range, no finite direct level lies below them.
    e->m_directOn = e->m_directOff = -kFltMax;
    // The same rule as for AL_REFERENCE_DISTANCE in alSourcef: the clamped model holds distances
    // at the reference distance or beyond, the other models have no lower bound. Keep the two
    // places in step.
    e->m_minDistance = m_model == AL_INVERSE_DISTANCE_CLAMPED ? e->m_referenceDistance : 0.0f;
    if (b->Format.Channels == 1) {
        // For one channel the marks lie at the bottom and the room level at 0 dB. The other branch
        // turns this round, which puts the room level far below its marks.
        e->m_roomOn = e->m_roomOff = -kFltMax;
        e->m_room = 0.0f;
        e->SetListener(m_listener);
        e->SetEnvironment(m_environment);
    } else {
        // Several channels play to their own speakers, nothing to the room.
        e->m_roomOn = e->m_roomOff = 0.0f;
        e->m_room = -kFltMax;
        e->SetListener(nullptr);
        e->SetEnvironment(nullptr);
    }
    // The fields were written directly, so the groups they belong to are flagged by hand for the
    // Commit that follows.
    e->m_changes |= CasRFEmitter::F_VOICES | CasRFEmitter::F_POSITION | CasRFEmitter::F_ROOM;
    e->Commit();
}

// Takes the sound source off the emitter and destroys it, whichever kind it is. The names in the
// queue and the buffers' counts are left for EmptyQueue. It does no harm on a source that has
// nothing attached.
void CALContext::DetachSoundSource(ALSource* s)
{
    CasRFEmitter* e = s->Emitter;
    if (s->Stream != nullptr) {
        s->Stream->Stop();
        // The loop runs over the whole array and not just QueueCount, since null slots are skipped
        // anyway. The descriptors belong to the stream and must go back before it is deleted.
        for (ULONG q = 0; q < ALDRV_QUEUE; ++q)
            if (s->Descriptors[q] != nullptr) {
                s->Stream->ReleaseBuffer(s->Descriptors[q]);
                s->Descriptors[q] = nullptr;
            }
        // The emitter has to let go, and commit that, before the delete; otherwise it would be
        // left with a pointer to a destroyed object.
        e->m_source = nullptr;
        e->m_changes |= CasRFEmitter::F_VOICES;
        e->Commit();
        delete s->Stream;
        s->Stream = nullptr;
    } else if (s->Static != nullptr) {
        s->Static->Stop();
        e->m_source = nullptr;
        e->m_changes |= CasRFEmitter::F_VOICES;
        e->Commit();
        delete s->Static;
        s->Static = nullptr;
    }
    s->State = AL_INITIAL;
}

// Binds one buffer for static play, replacing whatever the source had, a queue included. The old
// sound is torn down before the new one is made, so after a failed Init the source is empty and in
// AL_INITIAL.
HRESULT CALContext::BindStatic(ALSource* s, ULONG buffer)
{
    // Looked up in the table itself, so that name 0 is accepted. Its buffer has no samples, and
    // the call therefore ends after the teardown: binding 0 is the way to detach a source.
    ALBuffer* b = buffer < ALDRV_BUFFERS ? m_buffers[buffer] : nullptr;
    if (b == nullptr) return Fail(AL_INVALID_NAME);
    // A source whose state still says playing or paused may be bound anew once its sound has run
    // out, even if nobody has asked for its state since.
    if ((s->State == AL_PLAYING || s->State == AL_PAUSED) && !Ended(s)) return Fail(AL_INVALID_OPERATION);
    // The order matters. EmptyQueue forgets the descriptors, so the stream must have had them back
    // by then, and the buffers' counts should fall only once the sound has stopped.
    DetachSoundSource(s);
    EmptyQueue(s);
    if (!HasSamples(b)) return S_OK;
    auto* source = new CasRFBufferSoundSource;
    if (source == nullptr) return E_OUTOFMEMORY;
    HAWAVEFORMAT format = b->Format;
    // The mapping refers to the record inside the buffer, which must therefore outlive this
    // source. The count raised below sees to that.
    stHaMappingTag mapping = {b->Mapping.Size, 0, &b->Record, 0};
    if (FAILED(source->Init(m_engine, &format, &mapping, 0, TRUE, nullptr, nullptr))) {
        delete source;
        return Fail(AL_OUT_OF_MEMORY);
    }
    s->Static = source;
    // A static sound is kept as a queue of one entry. That lets Ended, ApplyPitch and the queries
    // for buffer and queue length treat both kinds alike. EmptyQueue has already set Current to 0.
    s->Queue[0] = buffer;
    s->QueueCount = 1;
    ++b->RefCount;
    BindEmitter(s, source, b);
    ULONG rate = 0;
    // Pitch and looping may have been set while no source existed; they were only stored then and
    // are applied now.
    if (RFEffectiveRate(b->Format.SampleRate, s->Pitch, &rate)) source->m_requestedRate = rate;
    source->SetLoopState(s->Looping != 0);
    source->UnlockBuffer(0, b->Mapping.Size);
    source->Commit();
    return CommitEmitter(s);
}

// ---------------------------------------------------------- queues

void CALContext::RefreshCurrent(ALSource* s)
{
    if (s->Stream == nullptr || (s->State != AL_PLAYING && s->State != AL_PAUSED)) return;
    RFSTREAMBUFFER* current = s->Stream->GetCurrentBuffer();
    // The index of the playing descriptor is also the number of entries played out. With three
    // queued and the second playing, q stops at 1; with nothing playing it runs to 3. The null
    // test is needed because a released slot is null too and would otherwise match.
    ULONG q = 0;
    while (q < s->QueueCount && (current == nullptr || s->Descriptors[q] != current)) ++q;
    s->Current = q;
}

// Asks the engine whether the sound has run out, without changing the state: alGetSourcei turns
// the answer into a stop.
bool CALContext::Ended(ALSource* s)
{
    if (s->QueueCount == 0) return true;
    // A stream without a current buffer has played everything it was given.
    if (s->Stream != nullptr) return s->Stream->GetCurrentBuffer() == nullptr;
    if (s->Static != nullptr) {
        // A static queue has one entry, so its last is its only one. The playback position is
        // compared with that buffer's size in bytes.
        const ALBuffer* last = m_buffers[s->Queue[s->QueueCount - 1]];
        // A looping sound never ends.
        return s->Looping == 0 && last != nullptr && s->Static->GetPlaybackPosition() >= last->Mapping.Size;
    }
    return true;
}

// Appends buffers to a source's queue and makes the stream on first use. A static sound has to be
// detached first, as a source holds one kind or the other. The names are checked before the first
// is queued, so a bad one leaves the queue unchanged.
HRESULT STDMETHODCALLTYPE CALContext::alSourceQueueBuffers(ULONG source, ULONG n, const ULONG* names)
{
    AL_ENTER;
    ALSource* s = Src(source);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    if (s->Static != nullptr) return Fail(AL_INVALID_OPERATION);
    if (n == 0) return S_OK;
    if (names == nullptr) return Fail(AL_INVALID_VALUE);
    // Nothing is queued past the queue's end.
    if (n > ALDRV_QUEUE - s->QueueCount) return Fail(AL_INVALID_VALUE);
    // The reference is the oldest buffer still queued, or the first new one when the queue is
    // empty. One stream plays in one format, so 16-bit stereo at 44100 cannot follow 16-bit stereo
    // at 48000.
    const ULONG first = s->QueueCount != 0 ? s->Queue[0] : names[0];
    // An unusable reference is not refused here; the null makes the first pass of the loop below
    // do it.
    const ALBuffer* ref = first < ALDRV_BUFFERS ? m_buffers[first] : nullptr;
    for (ULONG i = 0; i < n; ++i) {
        const ALBuffer* b = names[i] < ALDRV_BUFFERS ? m_buffers[names[i]] : nullptr;
        // Every buffer has samples of the reference's format.
        if (b == nullptr || ref == nullptr || !HasSamples(b) || b->Format.SampleFormat != ref->Format.SampleFormat ||
            b->Format.Channels != ref->Format.Channels || b->Format.SampleRate != ref->Format.SampleRate)
            return Fail(AL_INVALID_OPERATION);
    }
    // The stream is created once, in the reference's format, and stays for later calls, also when
    // the queue has been emptied by unqueueing.
    if (s->Stream == nullptr) {
        auto* stream = new CasRFStreamSoundSource;
        if (stream == nullptr) return E_OUTOFMEMORY;
        HAWAVEFORMAT format = ref->Format;
        if (FAILED(stream->Init(m_engine, &format, 0, nullptr, nullptr))) {
            delete stream;
            return Fail(AL_OUT_OF_MEMORY);
        }
        s->Stream = stream;
        BindEmitter(s, stream, ref);
        ULONG rate = 0;
        if (RFEffectiveRate(ref->Format.SampleRate, s->Pitch, &rate)) stream->m_requestedRate = rate;
        stream->Commit();
        if (ShortOfMemory(s)) return Fail(AL_OUT_OF_MEMORY);
    }
    for (ULONG i = 0; i < n; ++i) {
        RFSTREAMBUFFER* d = s->Stream->AcquireBuffer();
        // Running out of descriptors part way keeps the entries already added: they are queued,
        // counted and committed, and AL_BUFFERS_QUEUED shows how many there are.
        if (d == nullptr) return Fail(AL_OUT_OF_MEMORY);
        QueueMapping(d, m_buffers[names[i]]);
        s->Stream->AddBuffer(d);
        // Queue and Descriptors run in parallel: slot q of one belongs to slot q of the other. The
        // count and the buffer's reference go up with them, so each pass leaves a consistent
        // queue.
        s->Queue[s->QueueCount] = names[i];
        s->Descriptors[s->QueueCount] = d;
        ++s->QueueCount;
        ++m_buffers[names[i]]->RefCount;
        s->Stream->Commit();
    }
    return S_OK;
}

// Takes n entries off the front of the queue and returns their names, oldest first. Just those
// already played may go: with three queued and Current at 2, n may be 2, but 3 fails with
// AL_INVALID_OPERATION.
HRESULT STDMETHODCALLTYPE CALContext::alSourceUnqueueBuffers(ULONG source, ULONG n, ULONG* names)
{
    AL_ENTER;
    ALSource* s = Src(source);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    if (s->Static != nullptr) return Fail(AL_INVALID_OPERATION);
    // Must come before the test below, which would otherwise compare with an outdated Current and
    // refuse buffers that have finished since.
    RefreshCurrent(s);
    if ((n != 0 && names == nullptr) || n > s->Current) return Fail(AL_INVALID_OPERATION);
    for (ULONG q = 0; q < n; ++q) {
        const ULONG b = s->Queue[q];
        RFSTREAMBUFFER* d = s->Descriptors[q];
        // A stopped queue's descriptors were already given back.
        if (d != nullptr && s->Stream != nullptr) {
            ULONG count = 0;
            // The range from d to d is this one descriptor. It is withdrawn from the stream before
            // it is released for reuse.
            s->Stream->RevokeBuffers(d, d, &count);
            s->Stream->ReleaseBuffer(d);
        }
        // From here the buffer may be deleted or filled anew, unless another entry still holds it.
        if (b < ALDRV_BUFFERS && m_buffers[b] != nullptr) --m_buffers[b]->RefCount;
        names[q] = b;
    }
    // Closes the gap. For names 5, 6, 7 and n = 2, slot 0 gets 7 and slots 1 and 2 are cleared
    // below. Going upward is right because an entry moves to a lower slot that has already been
    // read.
    for (ULONG q = n; q < s->QueueCount; ++q) {
        s->Queue[q - n] = s->Queue[q];
        s->Descriptors[q - n] = s->Descriptors[q];
    }
    for (ULONG q = s->QueueCount - n; q < s->QueueCount; ++q) {
        // ALDRV_BUFFERS is one past the last valid name and marks an empty slot; name 0 would not
        // do, as it is a buffer.
        s->Queue[q] = ALDRV_BUFFERS;
        s->Descriptors[q] = nullptr;
    }
    s->QueueCount -= n;
    // Cannot wrap below zero, since n was checked against Current above.
    s->Current -= n;
    return S_OK;
}

// ---------------------------------------------------------- play state

void CALContext::StopSource(ALSource* s)
{
    SoundSource(s)->Stop();
    if (s->Stream != nullptr)
        for (ULONG q = 0; q < s->QueueCount; ++q)
            if (s->Descriptors[q] != nullptr) {
                s->Stream->ReleaseBuffer(s->Descriptors[q]);
                s->Descriptors[q] = nullptr;
            }
    s->Current = s->QueueCount;
}

// Puts a sound back to its beginning without starting it. A stream cannot be rewound, so its queue
// is fed to it again in the same order with new descriptors; a static sound just has its position
// set to 0.
void CALContext::Requeue(ALSource* s)
{
    CasRFSoundSource* source = SoundSource(s);
    source->Stop();
    if (s->Stream != nullptr) {
        for (ULONG q = 0; q < s->QueueCount; ++q) {
            // A released descriptor is never touched again.
            if (s->Descriptors[q] != nullptr) {
                ULONG count = 0;
                s->Stream->RevokeBuffers(s->Descriptors[q], s->Descriptors[q], &count);
                s->Stream->ReleaseBuffer(s->Descriptors[q]);
            }
            RFSTREAMBUFFER* d = s->Stream->AcquireBuffer();
            s->Descriptors[q] = d;
            // The slot then holds null, as after a stop, and the remaining entries are still
            // tried.
            if (d == nullptr) continue;
            const ULONG b = s->Queue[q];
            if (b < ALDRV_BUFFERS && m_buffers[b] != nullptr) QueueMapping(d, m_buffers[b]);
            s->Stream->AddBuffer(d);
        }
    } else if (s->Static != nullptr) {
        s->Static->SetPlaybackPosition(0);
    }
    source->Commit();
    s->Current = 0;
}

HRESULT STDMETHODCALLTYPE CALContext::alSourcePlay(ULONG name)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    CasRFSoundSource* source = SoundSource(s);
    if (source == nullptr) return Fail(AL_INVALID_OPERATION);
    // Playing and stopped sources start over from the beginning. A paused one goes on where it
    // was, and one in AL_INITIAL already stands at its start.
    if (s->State == AL_PLAYING || s->State == AL_STOPPED) Requeue(s);
    source->Play();
    s->State = AL_PLAYING;
    // A voice that could not be had for want of memory: the play fails
    // rather than go on without it.
    if (source->TakeNoMemory()) {
        // The plain Stop leaves a stream's descriptors in place. The next play sees AL_STOPPED and
        // goes through Requeue, which withdraws and replaces them.
        source->Stop();
        s->State = AL_STOPPED;
        return Fail(AL_OUT_OF_MEMORY);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alSourcePause(ULONG name)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    CasRFSoundSource* source = SoundSource(s);
    if (source == nullptr) return Fail(AL_INVALID_OPERATION);
    // Pausing a source that is not playing succeeds and changes nothing.
    if (s->State == AL_PLAYING) {
        source->Pause();
        s->State = AL_PAUSED;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alSourceStop(ULONG name)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    // Stopping a source that has nothing bound or was not started is no error, unlike play, pause
    // and rewind without a sound source.
    if (SoundSource(s) == nullptr || s->State == AL_INITIAL) return S_OK;
    StopSource(s);
    s->State = AL_STOPPED;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alSourceRewind(ULONG name)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    if (SoundSource(s) == nullptr) return Fail(AL_INVALID_OPERATION);
    if (s->State == AL_INITIAL) return S_OK;
    // Requeue leaves a stream fully fed again, which is why alSourcePlay can start from AL_INITIAL
    // without doing it itself.
    Requeue(s);
    s->State = AL_INITIAL;
    return S_OK;
}

// The array forms call the single one for each name through the interface,
// all under one hold of the lock, and answer with the first failure.
#define AL_ARRAY_CALL(Many, One)                                            \
    HRESULT STDMETHODCALLTYPE CALContext::Many(ULONG n, const ULONG* names) \
    {                                                                       \
        AL_LOCK;                                                            \
        if (n != 0 && names == nullptr) {                                   \
            ALFpuBracket fpu(m_math, m_fpuSize);                            \
            return Fail(AL_INVALID_VALUE);                                  \
        }                                                                   \
        HRESULT result = S_OK;                                              \
        IDrvALContext* self = this;                                         \
        for (ULONG i = 0; i < n; ++i) {                                     \
            HRESULT hr = self->One(names[i]);                               \
            if (SUCCEEDED(result) && FAILED(hr)) result = hr;               \
        }                                                                   \
        return result;                                                      \
    }
// A failure does not end the loop: for a good, a bad and another good name, both good sources are
// handled and the result is the bad one's. With n = 0 a null array is accepted.
AL_ARRAY_CALL(alSourcePlayv, alSourcePlay)
AL_ARRAY_CALL(alSourcePausev, alSourcePause)
AL_ARRAY_CALL(alSourceStopv, alSourceStop)
AL_ARRAY_CALL(alSourceRewindv, alSourceRewind)
#undef AL_ARRAY_CALL

// ---------------------------------------------------------- context state

HRESULT STDMETHODCALLTYPE CALContext::alDistanceModel(ULONG model)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    if (model == AL_NONE || model == AL_INVERSE_DISTANCE || model == AL_INVERSE_DISTANCE_CLAMPED) {
        m_model = model;
        // AL_NONE is done by a listener rolloff of 0, which takes the distance out of the level;
        // both inverse models use 1.
        m_listener->m_rolloffFactor = model == AL_NONE ? 0.0f : 1.0f;
    } else {
        m_error = AL_INVALID_ENUM;
    }
    // An unknown model changes nothing, but the commit runs all the same and its result is
    // returned.
    return CommitAll();
}

HRESULT STDMETHODCALLTYPE CALContext::alDopplerFactor(float value)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    m_listener->m_dopplerFactor = value;
    return CommitAll();
}

HRESULT STDMETHODCALLTYPE CALContext::alDopplerVelocity(float value)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    m_listener->m_dopplerVelocity = value;
    return CommitAll();
}

// Reading the error also clears it, even when code is null, so a second call in a row gives
// AL_NO_ERROR.
HRESULT STDMETHODCALLTYPE CALContext::alGetError(ULONG* code)
{
    AL_ENTER;
    if (code != nullptr) *code = m_error;
    m_error = AL_NO_ERROR;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alSetError(ULONG code)
{
    AL_ENTER;
    m_error = code;
    return S_OK;
}

// The value of a state parameter as a double; false for an unknown one.
#define AL_STATE_VALUE(param, out)                                         \
    switch (param) {                                                       \
    case AL_DOPPLER_FACTOR:                                                \
        out = m_listener != nullptr ? m_listener->m_dopplerFactor : 1.0;   \
        break;                                                             \
    case AL_DOPPLER_VELOCITY:                                              \
        out = m_listener != nullptr ? m_listener->m_dopplerVelocity : 1.0; \
        break;                                                             \
    case AL_DISTANCE_MODEL:                                                \
        out = double(m_model);                                             \
        break;                                                             \
    default:                                                               \
        m_error = AL_INVALID_ENUM;                                         \
        return S_OK;                                                       \
    }

// The four getters below share one path: the value is taken as a double and then narrowed to the
// wanted type. For an unknown parameter the macro itself returns from the getter, so the caller's
// value stays untouched.
HRESULT STDMETHODCALLTYPE CALContext::alGetBooleanv(ULONG param, BYTE* value)
{
    AL_ENTER;
    double v = 0;
    AL_STATE_VALUE(param, v)
    if (value != nullptr) *value = v != 0.0 ? 1 : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetIntegerv(ULONG param, LONG* value)
{
    AL_ENTER;
    // For example 1.9 gives 1 and -1.9 gives -1, while 3000000000.0 does not fit and gives 0.
    double v = 0;
    AL_STATE_VALUE(param, v)
    // Truncated; a value outside the integers' range (or NaN) gives 0.
    if (value != nullptr) *value = v > -2147483649.0 && v < 2147483648.0 ? LONG(v) : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetFloatv(ULONG param, float* value)
{
    AL_ENTER;
    double v = 0;
    AL_STATE_VALUE(param, v)
    if (value != nullptr) *value = float(v);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetDoublev(ULONG param, double* value)
{
    AL_ENTER;
    // The result is copied as bytes, so the caller's pointer need not be aligned for a double.
    double v = 0;
    AL_STATE_VALUE(param, v)
    if (value != nullptr) memcpy(value, &v, sizeof(v));
    return S_OK;
}
#undef AL_STATE_VALUE

// Error codes and string names share one parameter range, so a code read by alGetError can be
// passed straight in for its text. The copy includes the terminator: "No error." takes 10 bytes.
HRESULT STDMETHODCALLTYPE CALContext::alGetString(ULONG param, char* text)
{
    AL_ENTER;
    const char* found = nullptr;
    switch (param) {
    case AL_NO_ERROR:
        found = "No error.";
        break;
    case AL_INVALID_NAME:
        found = "Invalid name passed as an argument to an AL call.";
        break;
    case AL_INVALID_ENUM:
        found = "Invalid enum parameter passed as an argument to an AL call.";
        break;
    case AL_INVALID_VALUE:
        found = "Invalid parameter value passed as an argument to an AL call.";
        break;
    case AL_INVALID_OPERATION:
        found = "Invalid operation attempted.";
        break;
    case AL_OUT_OF_MEMORY:
        found = "Out of memory.";
        break;
    case AL_VENDOR:
        found = "Tavrel Labs Inc.";
        break;
    case AL_VERSION:
        found = "OpenAL version 1.0";
        break;
    case AL_RENDERER:
        found = "Tone Harbor Vantor";
        break;
    case AL_EXTENSIONS:
        found = kExtensions;
        break;
    default:
        m_error = AL_INVALID_ENUM;
        return S_OK;
    }
    if (text != nullptr) memcpy(text, found, strlen(found) + 1);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alIsEnabled(ULONG, BYTE* out)
{
    // There are no capabilities to switch: the answer is 0 for any, and alEnable and alDisable
    // refuse any with AL_INVALID_ENUM.
    AL_ENTER;
    if (out != nullptr) *out = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alEnable(ULONG)
{
    AL_ENTER;
    m_error = AL_INVALID_ENUM;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alDisable(ULONG)
{
    AL_ENTER;
    m_error = AL_INVALID_ENUM;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alIsExtensionPresent(const char* name, BYTE* out)
{
    AL_ENTER;
    if (name == nullptr || out == nullptr) return Fail(AL_INVALID_OPERATION);
    struct Level {
        const char* name;
        LONG level;
    };
    // Each name stands for the level asked of the environment; plain RVB asks for the same one as
    // RVB2.0. The comparison is exact, case included, and a name not in the table answers 0.
    static const Level kLevels[] = {{"RVB", 0x20}, {"RVB1.0", 0x10}, {"RVB2.0", 0x20}, {"RVB3.0", 0x30}};
    *out = 0;
    for (const Level& l : kLevels)
        if (strcmp(name, l.name) == 0) *out = m_environment != nullptr && m_environment->RVBSupport(l.level) ? 1 : 0;
    return S_OK;
}
