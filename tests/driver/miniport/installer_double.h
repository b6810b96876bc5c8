// The audio driver's side of a miniport for the miniports' tests on the
// card rig: a miniport installer that hands out the components a test binds
// and the features it configures, and an adapter whose audio device offers
// the rig's OS services and whose class-id lookup offers a bank manager.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cardrig.h"
#include "iadaptercommon.h"
#include "port_doubles.h"

namespace minitest {

// The card's audio device object: it offers the OS services.
class AudioDevice : public StubTvDevice {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        IasOSSrv* os = cardtest::Rig::Current() != nullptr ? cardtest::Rig::Current()->os : nullptr;
        if (iid == IID_IasOSSrv && os != nullptr) {
            os->AddRef();
            *out = os;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
};

class Adapter : public pctest::Double<IAdapterCommon> {
public:
    using pctest::Double<IAdapterCommon>::QueryInterface;
    AudioDevice device;
    ITvUnknown* bankManager = nullptr;  // what CLSID_WtmsCore finds, when set

    NTSTATUS STDMETHODCALLTYPE Init(IAdapterMgr*, IResourceList*, PDEVICE_OBJECT, PIRP, FEATURESCALE) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    PDEVICE_OBJECT STDMETHODCALLTYPE GetDeviceObject() override
    {
        return cardtest::Rig::Current() != nullptr ? &cardtest::Rig::Current()->device.fdo : nullptr;
    }
    ITvDevice* STDMETHODCALLTYPE GetTvDevice() override { return &device; }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFGUID classId, REFIID iid, void** out) override
    {
        *out = nullptr;
        if (classId != CLSID_WtmsCore || bankManager == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        return bankManager->QueryInterface(iid, out) >= 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IAdapterCommon}; }
};

// The miniport installer: components by connection index, features from a
// table.
class Installer : public pctest::Double<IDeviceInstaller> {
public:
    Adapter* adapter = new Adapter;
    ITvUnknown* components[2] = {};
    std::map<std::string, std::vector<BYTE>> features;  // by GUID text
    std::map<std::string, HRESULT> failures;            // features answered with an error, by GUID text

    NTSTATUS STDMETHODCALLTYPE QueryComponent(REFGUID, const WCHAR*, REFGUID, REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS STDMETHODCALLTYPE QueryComponent(ULONG index, REFIID iid, void** out) override
    {
        *out = nullptr;
        if (index >= 2 || components[index] == nullptr) return STATUS_INVALID_PARAMETER;
        return components[index]->QueryInterface(iid, out) >= 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS STDMETHODCALLTYPE QueryAdapter(REFIID iid, void** out) override
    {
        return adapter->QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE GetFeature(REFGUID feature, PVOID buffer, ULONG size) override
    {
        auto failed = failures.find(Text(feature));
        if (failed != failures.end()) return failed->second;
        auto found = features.find(Text(feature));
        if (found == features.end()) return E_NOTIMPL;
        if (buffer == nullptr || size < found->second.size()) return E_FAIL;
        std::memcpy(buffer, found->second.data(), found->second.size());
        return S_OK;
    }
    void SetFeature(REFGUID feature, const void* data, size_t size)
    {
        features[Text(feature)].assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    }
    // Binds a component of the card by its id and configuration name.
    void BindCard(ULONG index, REFGUID component, const WCHAR* name)
    {
        EXPECT_EQ(cardtest::Rig::Current()->mgr->CreateComponent(component, name, IID_ITvUnknown,
                                                                 reinterpret_cast<void**>(&components[index])),
                  S_OK);
    }
    static std::string Text(REFGUID g)
    {
        char text[48];
        std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X", unsigned(g.Data1), g.Data2,
                      g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                      g.Data4[7]);
        return text;
    }

private:
    ~Installer() override
    {
        for (ITvUnknown* c : components)
            if (c != nullptr) c->Release();
        adapter->Release();
    }
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IDeviceInstaller}; }
};

}  // namespace minitest
