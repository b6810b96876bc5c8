// The FM ports and the FM output stream: a looping 2,048-byte, 16-bit stereo
// stream at the synthesizer's rate whose idle half is rendered at every
// notification. It stops, through a global event, after 400 notifications
// without an FM data write.
#include <string.h>

#include "th16card.h"

void FmReadStatus(TH16Card* card, UCHAR* data) { *data = OplStatus(&card->opl); }

void FmWriteAddress(TH16Card* card, ULONG bank, UCHAR* data)
{
    card->fmRegister = *data;
    card->fmBank = UCHAR(bank);
}

void FmWriteData(TH16Card* card, UCHAR* data)
{
    card->fmIdle = kTH16FmIdleNotifications;
    if (!card->fmRunning) {
        card->fmRunning = 1;
        memset(card->fmBufferPtr, 0, kTH16FmBufferBytes);
        // A stream that cannot be opened is tried again at the next write.
        if (FmStreamStart(card) != 0) card->fmRunning = 0;
    }
    OplWriteRegister(&card->opl, card->fmBank, card->fmRegister, *data);
}

static void FmCloseStream(TH16Card* card)
{
    TH16Stream* s = &card->fm;
    if (s->stream) {
        s->stream->Stop(0);
        s->stream->Release();
        s->stream = nullptr;
    }
    s->flags &= ~kTH16Running;
}

HRESULT FmStreamStart(TH16Card* card)
{
    TH16Stream* s = &card->fm;
    if (s->flags & kTH16Running) FmCloseStream(card);
    s->buffer = card->fmBufferLinear;
    s->bufferSize = kTH16FmBufferBytes;
    card->fmGuard = 0;
    if (!card->device || !card->fmBufferPtr) return E_FAIL;

    LEGACYSTREAMFORMAT format = {s->buffer, kTH16FmBufferBytes, kOplSampleRate, 1, 1};
    ILegacyAudioStream* stream = nullptr;
    HRESULT hr = card->device->OpenStream(&format, FmStreamCallback, s, kTH16FmNotifyBytes, &stream);
    if (hr != 0) return hr;
    if (!stream) return E_FAIL;
    s->stream = stream;
    s->flags |= kTH16Running;
    MixerApplyFmVolume(card);
    s->position = 0;
    s->positionOffset = 0;
    stream->Start(1);
    return 0;
}

void FmStreamStop(TH16Card* card)
{
    if (!(card->fm.flags & kTH16Running)) return;
    card->fmIdle = 0;
    card->fmRunning = 0;
    FmCloseStream(card);
}

ULONG STDMETHODCALLTYPE FmStreamCallback(ILegacyAudioStream* stream, PVOID context)
{
    TH16Stream* s = static_cast<TH16Stream*>(context);
    TH16Card* card = s->card;
    TH16Locked lock(card->platform);
    if (!(s->flags & kTH16Running) || s->stream != stream) return 1;
    ULONG pos = stream->GetPosition() + s->positionOffset;
    if (pos > s->bufferSize) pos = s->bufferSize;
    if (card->fmGuard) return 0;
    card->fmGuard = 1;
    if (card->fmIdle) {
        card->fmIdle--;
        // Render the half that has just finished playing.
        SHORT* half = card->fmBufferPtr + (pos < kTH16FmNotifyBytes ? kTH16FmNotifyBytes / sizeof(SHORT) : 0);
        OplRender(&card->opl, half);
    } else if (!card->fmStopScheduled) {
        // Stopped later, outside the stream's own callback.
        card->fmStopScheduled = 1;
        card->platform->ScheduleGlobalEvent(FmStopEvent, card);
    }
    card->fmGuard = 0;
    return 0;
}

void FmStopEvent(PVOID context)
{
    TH16Card* card = static_cast<TH16Card*>(context);
    TH16Locked lock(card->platform);
    card->fmStopScheduled = 0;
    // A write since the event was scheduled keeps the stream.
    if (card->fmIdle == 0) FmStreamStop(card);
}
