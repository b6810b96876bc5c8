// A card wave-out buffer for tests that need an IhaWaveOutBuffer: every
// method answers as a buffer that does nothing (not implemented, zero, or
// the value last set for the user data). A test derives and overrides what
// its case needs, as with stubtvdevice.h.
#pragma once

#include "iha.h"

// Answers for a wave-out buffer from constants, with one exception: the user data is kept, so code
// that hangs its own context on a buffer can get it back. Otherwise a getter does not follow its
// setter; the setters report E_NOTIMPL and the getters stay at 0. Base may be an interface that
// extends IhaWaveOutBuffer, whose further slots the deriving class then fills.
template <class Base = IhaWaveOutBuffer>
class StubWaveOutBufferT : public Base {
public:
    // Refuses every id, the buffer's own included, and clears the result first, so out must point
    // to a variable.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // No count is kept and Release destroys nothing, so the buffer may be a plain member or local
    // of the test, provided it outlives its users.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Play() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    // The caller's structure is not filled in, so its contents mean nothing after this call.
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG) override { return E_NOTIMPL; }
    // Code under test that divides by the rate needs an override with a rate other than 0.
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return 0; }
    // The same index for every stub: a test with two buffers that are told apart by index must
    // override this.
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetPriority() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        userData = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return userData; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG, ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetChannelAtten() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlaybackPosition(ULONG) override { return E_NOTIMPL; }
    // The position never advances, so code that waits for playback to move on needs an override
    // that does so.
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSampleFrameCounter(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unsupported27() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unsupported28() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRegionStart(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetEndOffset() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopEnd(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE Query32() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlayEnd(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE Query34() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetLoopState() override { return 0; }
    HRESULT STDMETHODCALLTYPE UpdateBuffer(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID) override { return E_NOTIMPL; }

    // Public, so a test can preset or check it without a call; it reads 0 until something is set.
    ULONG_PTR userData = 0;
};

using StubWaveOutBuffer = StubWaveOutBufferT<>;
