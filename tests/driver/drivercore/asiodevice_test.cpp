// The ASIO device component's driver name, over a test double of the OS
// services whose string facet answers as a case sets.
#include <gtest/gtest.h>

#include <cstdio>

#include "drivercore.h"
#include "fake_ossrv.h"
#include "iasasio.h"
#include "roomfx/engine_doubles.h"
#include "stubtvstring.h"

namespace {

// A string service whose display lookup answers `text` (null: nothing).
class Strings : public StubTvString {
public:
    char* STDMETHODCALLTYPE TvGetLocalizedDisplayValueA(const _tvlocdisp&, ULONG capacity, char* out) override
    {
        if (text == nullptr) {
            out[0] = 0;
            return nullptr;
        }
        snprintf(out, capacity, "%s", text);
        return out;
    }
    const char* text = nullptr;
};

// OS services whose string facet query answers `strings`, and on success
// hands out `service`.
class Os : public tvfake::FakeOsSrv {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_IasTvString) return FakeOsSrv::QueryInterface(iid, out);
        *out = SUCCEEDED(strings) ? static_cast<IasTvString*>(&service) : nullptr;
        return strings;
    }
    HRESULT strings = E_NOINTERFACE;
    Strings service;
};

// The audio device that owns the component: it answers ITvDevice too.
class Owner : public AudioDeviceDouble {
public:
    using AudioDeviceDouble::AudioDeviceDouble;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_ITvDevice) return AudioDeviceDouble::QueryInterface(iid, out);
        AddRef();
        *out = static_cast<ITvDevice*>(this);
        return S_OK;
    }
};

// Without a string service the device is named "Tavrel ASIO"; a string
// service that could not be had for want of memory fails the commit as that
// instead of naming the driver otherwise, and so does a lookup that gave no
// text (a number format has one unless its unit could not be read).
TEST(AsioDevice, DriverNameFallsBackOnlyWithoutAText)
{
    const struct {
        HRESULT strings;
        const char* text;
        HRESULT commit;
        const char* name;
    } rows[] = {{E_NOINTERFACE, nullptr, S_OK, "Tavrel ASIO"},
                {E_OUTOFMEMORY, nullptr, E_OUTOFMEMORY, ""},
                {S_OK, "Q7x ASIO 0220", S_OK, "Q7x ASIO 0220"},
                {S_OK, nullptr, E_OUTOFMEMORY, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << ULONG(row.strings) << " " << (row.text ? row.text : "null"));
        Os os;
        os.strings = row.strings;
        os.service.text = row.text;
        Owner owner(&os);
        ITvClassFactory* factory = nullptr;
        ASSERT_EQ(CasAsioGetClassObject(CLSID_TvAsio, 0, nullptr, IID_ITvClassFactory, &owner,
                                        reinterpret_cast<void**>(&factory)),
                  S_OK);
        IasAsioDevice* asio = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IasAsioDevice, reinterpret_cast<void**>(&asio)), S_OK);
        factory->Release();
        EXPECT_EQ(asio->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), row.commit);
        char name[64] = {};
        ULONG base = 0;
        EXPECT_EQ(asio->GetDeviceInfo(name, &base), S_OK);
        EXPECT_STREQ(name, row.name);
        asio->Release();
    }
}

}  // namespace
