/*
 * Answers the queries through which the AC-3 device reaches its hardware manager, timers and
 * components. ReferenceTo builds a reference that QueryObject resolves by the text Key makes of
 * the component id. Release only counts, so tests can inspect the objects afterwards.
 */
#include "devicedoubles.h"

#include <cstdio>
#include <cstring>

namespace ac3rig {

// The text is 35 characters long, so it fits the array with its terminator.
std::string Key(REFGUID id)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X", id.Data1, id.Data2, id.Data3,
                  id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
    return text;
}

namespace {

// The renderer every reference of the rig names.
TV_DEFINE_GUID(kRenderer, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);

}  // namespace

HRESULT TimerMgr::QueryInterface(REFIID iid, void** out)
{
    *out = nullptr;
    if (iid != IID_IhaTimerMgr && iid != IID_ITvUnknown) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
}

HRESULT TimerMgr::CreateTimeout(IhaTimeout** out)
{
    // Starts with one reference, which is the caller's. The list keeps a plain pointer and deletes
    // it in the destructor.
    timeouts.push_back(new Timeout);
    *out = timeouts.back();
    return S_OK;
}

TimerMgr::~TimerMgr()
{
    for (Timeout* t : timeouts) delete t;
}

HRESULT HwMgr::QueryInterface(REFIID iid, void** out)
{
    // The reference is taken on the timer manager, not on this object, so the two counts are
    // checked apart.
    if (iid == IID_IhaTimerMgr) return m_timer->QueryInterface(iid, out);
    *out = nullptr;
    if (iid != IID_IhaAudioHwMgr && iid != IID_ITvUnknown) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
}

HRESULT AudioDevice::QueryInterface(REFIID iid, void** out)
{
    *out = nullptr;
    if (iid != IID_ITvDevice && iid != IID_ITvAudioDevice && iid != IID_ITvUnknown) return E_NOINTERFACE;
    *out = static_cast<ITvAudioDevice*>(this);
    AddRef();
    return S_OK;
}

HRESULT AudioDevice::QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out)
{
    *out = nullptr;
    auto found = components.find(Key(component));
    if (renderer != kRenderer || std::u16string(name) != u"Wave" || found == components.end()) return E_FAIL;
    found->second->AddRef();
    *out = found->second;
    // Even with S_FALSE the component is handed out with a reference that the caller must release.
    return queryObjectAnswersSFalse ? S_FALSE : S_OK;
}

HRESULT AudioDevice::GetAudioHwMgr(IhaAudioHwMgr** out)
{
    *out = m_hw;
    m_hw->AddRef();
    return S_OK;
}

TvRendererReference ReferenceTo(REFGUID component)
{
    TvRendererReference r = {};
    r.rendererId = kRenderer;
    // Four 16-bit units make 8 bytes; the terminator comes from the zeroed structure.
    std::memcpy(r.rendererName, u"Wave", 8);
    r.componentId = component;
    return r;
}

}  // namespace ac3rig
