// The ASIO device component's driver name, over a test double of the OS
// services whose string facet answers as a case sets.
#include <gtest/gtest.h>

#include "drivercore.h"
#include "fake_ossrv.h"
#include "iasasio.h"
#include "roomfx/engine_doubles.h"

namespace {

// OS services whose string facet query answers `strings`.
class Os : public tvfake::FakeOsSrv {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_IasTvString) return FakeOsSrv::QueryInterface(iid, out);
        *out = nullptr;
        return strings;
    }
    HRESULT strings = E_NOINTERFACE;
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

// Without a text for the driver name the device is named "Tavrel ASIO";
// a string service that could not be had for want of memory fails the
// commit as that instead of naming the driver otherwise.
TEST(AsioDevice, DriverNameFallsBackOnlyWithoutAText)
{
    const struct {
        HRESULT strings, commit;
        const char* name;
    } rows[] = {{E_NOINTERFACE, S_OK, "Tavrel ASIO"}, {E_OUTOFMEMORY, E_OUTOFMEMORY, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << ULONG(row.strings));
        Os os;
        os.strings = row.strings;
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
