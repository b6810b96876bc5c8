// A double of an AC-3 API client (IhaAC3Api) for the request handler's
// tests: every call of the API face comes to Called as one line naming it
// and its arguments ("DataFrames 7 4": first byte and length; "NotifyEvent
// 1 2 3"; "SetXferMode 2"); DataFrames takes half of what it is given, the
// sample count is 0x5A and the byte count 0x77. Base gives the counting.
#pragma once

#include <string>

#include "iha.h"

template <class Base>
class Ac3ApiDouble : public Base {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_ITvUnknown || iid == IID_IhaAC3Api ? static_cast<IhaAC3Api*>(this) : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        this->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Open(AC3_MODE) override { return Called("Open"); }
    HRESULT STDMETHODCALLTYPE Close() override { return Called("Close"); }
    HRESULT STDMETHODCALLTYPE DataFrames(BYTE* data, ULONG length, ULONG* taken) override
    {
        *taken = length / 2;
        return Called("DataFrames " + std::to_string(data[0]) + " " + std::to_string(length));
    }
    HRESULT STDMETHODCALLTYPE SampleCount(ULONG* count) override
    {
        *count = 0x5A;
        return Called("SampleCount");
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return Called("Reset"); }
    HRESULT STDMETHODCALLTYPE Start() override { return Called("Start"); }
    HRESULT STDMETHODCALLTYPE StopA() override { return Called("StopA"); }
    HRESULT STDMETHODCALLTYPE Flush() override { return Called("Flush"); }
    HRESULT STDMETHODCALLTYPE NotifyEvent(ULONG a, ULONG b, ULONG c) override
    {
        return Called("NotifyEvent " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    }
    HRESULT STDMETHODCALLTYPE ByteCount(ULONG* count) override
    {
        *count = 0x77;
        return Called("ByteCount");
    }
    HRESULT STDMETHODCALLTYPE SetXferMode(ULONG mode) override { return Called("SetXferMode " + std::to_string(mode)); }
    HRESULT STDMETHODCALLTYPE Reserved14(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetState() override { return 0; }
    HRESULT STDMETHODCALLTYPE RegisterEventCallback(HAAC3NOTIFYCALLBACK, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterStreamCallback(HAWAVEOUTSTREAMCALLBACK) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterBufferCallback(HAWAVEOUTBUFFERCALLBACK) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetBuffer(stHaMappingTag*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

protected:
    virtual HRESULT Called(const std::string& what) = 0;
};
