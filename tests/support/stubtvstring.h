// A string service for tests that need an IasTvString: it knows no text or
// unit, installs nothing and counts no reference. A test derives and
// overrides the lookups its case needs, as with stubhwmgr.h.
#pragma once

#include "iastvstring.h"

// Lets a caller run through set-up, preparation and lookup without an error and still find no
// text: the set-up calls succeed, the lookups return null, and the install and defined calls
// return FALSE. Nothing is remembered between calls, so their order does not matter. Interface
// requests meet in the non-delegating query, to which the plain one forwards.
class StubTvString : public IasTvString {
public:
    // One id is known; any other gets null and E_NOINTERFACE. No reference is taken for the
    // pointer handed out, since the counts here are constants.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        *out = IsEqualGUID(iid, IID_IasTvString) ? this : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    // The forwarded call is virtual, so a test that overrides the non-delegating query changes
    // this one too.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return NonDelegatingQueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Null is the whole answer: the buffer passed in is not written, not even with a terminator,
    // so a caller must test the returned pointer before reading its buffer.
    WCHAR* STDMETHODCALLTYPE TvGetLocalizedStringW(REFGUID, ULONG, WCHAR*) override { return nullptr; }
    char* STDMETHODCALLTYPE TvGetLocalizedStringA(REFGUID, ULONG, char*) override { return nullptr; }
    WCHAR* STDMETHODCALLTYPE TvGetLocalizedDisplayValueW(const _tvlocdisp&, ULONG, WCHAR*) override { return nullptr; }
    char* STDMETHODCALLTYPE TvGetLocalizedDisplayValueA(const _tvlocdisp&, ULONG, char*) override { return nullptr; }
    BOOL STDMETHODCALLTYPE TvInstallAsciiString(REFGUID, const char*) override { return FALSE; }
    BOOL STDMETHODCALLTYPE TvInstallAsciiUnit(REFGUID, const char*) override { return FALSE; }
    BOOL STDMETHODCALLTYPE TvInstallUnicodeUnit(REFGUID, const WCHAR*) override { return FALSE; }
    BOOL STDMETHODCALLTYPE TvInstallUnicodeString(REFGUID, const WCHAR*) override { return FALSE; }
    BOOL STDMETHODCALLTYPE TvStringDefined(REFGUID) override { return FALSE; }
    BOOL STDMETHODCALLTYPE TvUnitDefined(REFGUID) override { return FALSE; }
    HRESULT STDMETHODCALLTYPE SetStringType(BYTE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetLangType(BYTE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetCurrentDevice(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PrepareString() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnprepareString() override { return S_OK; }
    // Frees nothing, whatever the flags, so the object's storage stays with the test that made it.
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
};
