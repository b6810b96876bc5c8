// The OS services the string services run on in tests: the test double with
// the printf engine behind vsprintf, a driver data directory, and DevReg
// facets from TvCreateInstance.
#pragma once

#include <string>

#include "devreg.h"
#include "fake_ossrv.h"
#include "printf.h"
#include "tvguid.h"

class StringsOs : public tvfake::FakeOsSrv {
public:
    std::string dataDir = ".";

    int STDMETHODCALLTYPE vsprintf(WCHAR* buffer, const WCHAR* format, va_list args) override
    {
        return va_sprintf(System(), buffer, format, args);
    }
    TVCHAR* STDMETHODCALLTYPE AddPathToDriverDataPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) override
    {
        std::string full = dataDir + "/" + tvfake::HostPath(path);
        if ((full.size() + 1) * sizeof(TVCHAR) > *length) return nullptr;
        for (size_t i = 0; i <= full.size(); ++i) buffer[i] = TVCHAR(full.c_str()[i]);
        return buffer;
    }
    HRESULT STDMETHODCALLTYPE TvCreateInstance(REFCLSID clsid, ITvUnknown* outer, ULONG, REFIID iid,
                                               void** out) override
    {
        if (clsid != CLSID_TvOSSrv || iid != IID_IasDevReg) return E_NOINTERFACE;
        DevReg* reg = new DevReg(this);
        reg->Init(outer);
        return reg->NonDelegatingQueryInterface(IID_ITvUnknown, out);
    }
    HRESULT STDMETHODCALLTYPE RegisterAggregate(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnregisterAggregate(ITvUnknown*) override { return S_OK; }

    // Key name of an id below a registry branch: "Tvstring\Units\{...}".
    static std::string IdKey(const char* branch, REFGUID id)
    {
        char text[tvguid::kTextLength + 1];
        tvguid::Format(id, text);
        return std::string("Tvstring\\") + branch + "\\" + text;
    }
};

inline _tvlocdisp Record(const char* format, REFGUID id, ULONG value)
{
    _tvlocdisp r = {};
    for (int i = 0; i < 31 && format[i] != 0; ++i) r.format[i] = format[i];
    r.id = id;
    r.value = value;
    return r;
}

inline ULONG FloatBits(float f)
{
    ULONG bits;
    __builtin_memcpy(&bits, &f, sizeof(bits));
    return bits;
}
