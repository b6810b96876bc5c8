// CAc3ApiDispatch::Dispatch: the AC-3 API request handler behind the AC-3
// control object. It counts and describes the audio devices that have an
// AC-3 manager, opens AC-3 API clients through the manager and forwards the
// other commands to the client a handle names.
//
// User mode never sees a client's address: an open hands out a 32-bit id of
// the table of live clients (ac3clients.cpp); every command names its
// client by that id and is refused (E_FAIL, nothing called) unless the id
// is live and the requesting process opened it. Commands on one client are
// served one at a time.
//
// A process holds at most kAc3ClientShare clients; an open past its share,
// or one the device refuses (every playback stream taken, by AC-3 clients
// or by other programs of the card), is answered AC3API_E_BUSY, so that a
// program can tell a device in use from no device (E_FAIL).
#include "coreinternal.h"
#include "drivercore.h"
#include "iac3api.h"
#include "iha.h"
#include "ntkern.h"
#include "tvfeatures.h"

namespace {

const ULONG kCommands = AC3API_CMD_SETXFERMODE + 1;
// Whether an audio device's renderers hold the AC-3 manager; with out, the
// manager's IhaAC3Device face (with a reference) from the first component
// that answers it.
bool HasAc3Manager(ITvAudioDevice* audio, IhaAC3Device** out)
{
    for (ULONG r = 0;; ++r) {
        GUID renderer;
        WCHAR name[TV_RENDERER_NAME_CHARS];
        void* handle = nullptr;
        if (FAILED(audio->EnumRenderers(r, &renderer, name, &handle))) return false;
        for (ULONG c = 0;; ++c) {
            GUID component;
            ITvUnknown* object = nullptr;
            if (FAILED(audio->EnumComponents(handle, c, &component, &object)) || object == nullptr) break;
            bool found = false;
            if (component == DEVICE_AC3Mgr) {
                if (out == nullptr) {
                    found = true;
                } else if (SUCCEEDED(object->QueryInterface(IID_IhaAC3Device, reinterpret_cast<void**>(out))) &&
                           *out != nullptr) {
                    found = true;
                }
            }
            object->Release();
            if (found) return true;
        }
    }
}

// The index-th audio device with an AC-3 manager, with a reference; with
// count, the number of such devices instead.
HRESULT ac3GetAudioDevice(IAdapterMgr* manager, ULONG index, ITvAudioDevice** out, ULONG* count)
{
    if (manager == nullptr) return E_INVALIDARG;
    ULONG seen = 0;
    for (ULONG i = 0;; ++i) {
        ITvDevice* device = nullptr;
        if (FAILED(manager->Enum(i, &device)) || device == nullptr) break;
        ITvAudioDevice* audio = nullptr;
        if (FAILED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)))) audio = nullptr;
        device->Release();
        if (audio == nullptr) continue;
        if (HasAc3Manager(audio, nullptr)) {
            if (out != nullptr && seen == index) {
                *out = audio;
                return S_OK;
            }
            ++seen;
        }
        audio->Release();
    }
    if (count != nullptr) {
        *count = seen;
        return S_OK;
    }
    return E_FAIL;
}

HRESULT ac3DeviceCount(IAdapterMgr* manager, ULONG* count)
{
    if (manager == nullptr || count == nullptr) return E_INVALIDARG;
    return ac3GetAudioDevice(manager, 0, nullptr, count);
}

HRESULT ac3DeviceInfo(IAdapterMgr* manager, ULONG index, AC3_DEVICEINFO* info)
{
    ULONG count = 0;
    HRESULT hr = ac3DeviceCount(manager, &count);
    if (FAILED(hr)) return hr;
    if (index >= count) return E_FAIL;
    RtlZeroMemory(info, sizeof *info);
    info->Index = index;
    info->Version = 2;
    info->Size = 104;
    info->Caps = 0x401;
    info->Outputs = 1;
    info->Channels = 32;
    return S_OK;
}

HRESULT ac3Open(IAdapterMgr* manager, ULONG index, IhaAC3Device** out)
{
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    ITvAudioDevice* audio = nullptr;
    HRESULT hr = ac3GetAudioDevice(manager, index, &audio, nullptr);
    if (FAILED(hr)) return hr;
    hr = HasAc3Manager(audio, out) ? S_OK : E_FAIL;
    audio->Release();
    return hr;
}

IAdapterMgr* AdapterManager(IasOSSrv* os, HRESULT* hr)
{
    IAdapterMgr* manager = nullptr;
    *hr = os != nullptr ? os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager)) : E_FAIL;
    if (FAILED(*hr)) return nullptr;
    if (manager == nullptr) *hr = E_FAIL;
    return manager;
}

}  // namespace

HRESULT CAc3ApiDispatch::Dispatch(IasOSSrv* os, void* request, void* reply)
{
    if (request == nullptr || reply == nullptr) return E_INVALIDARG;
    Ac3ApiRequest r;
    RtlCopyMemory(&r, request, sizeof r);
    auto* words = static_cast<ULONG*>(reply);
    if (r.Command >= kCommands) return E_FAIL;

    if (r.Command == AC3API_CMD_DEVICECOUNT || r.Command == AC3API_CMD_DEVICEINFO || r.Command == AC3API_CMD_OPEN) {
        HRESULT hr;
        IAdapterMgr* manager = AdapterManager(os, &hr);
        if (manager == nullptr) return hr;
        if (r.Command == AC3API_CMD_DEVICECOUNT) {
            hr = ac3DeviceCount(manager, &words[0]);
        } else if (r.Command == AC3API_CMD_DEVICEINFO) {
            hr = ac3DeviceInfo(manager, r.InfoIndex, static_cast<AC3_DEVICEINFO*>(reply));
        } else {
            IhaAC3Device* device = nullptr;
            hr = ac3Open(manager, r.OpenIndex, &device);
            ULONG mine = 0;
            if (SUCCEEDED(hr)) Ac3ClientsLive(&mine);
            if (SUCCEEDED(hr) && mine >= kAc3ClientShare) {
                // The requester holds its share: the device is not asked.
                device->Release();
                hr = AC3API_E_BUSY;
            } else if (SUCCEEDED(hr)) {
                // Word 4 is the control object's event-callback record.
                const auto* callback = reinterpret_cast<const Ac3EventCallback*>(ULONG_PTR(r.Client));
                ITvUnknown* made = nullptr;
                hr = device->CreateAC3API(callback != nullptr ? reinterpret_cast<PVOID>(callback->Routine) : nullptr,
                                          callback != nullptr ? callback->Context : nullptr, &made);
                // The device is there: one that makes no client has no
                // playback stream left for one (the card's streams are
                // shared with other AC-3 clients, ASIO hosts, OpenAL and
                // wave streams, and its decoder's refusal does not say
                // which): busy, not "no device". A lack of memory, or a
                // device that does not serve the API, is passed on.
                if (FAILED(hr) && hr != E_OUTOFMEMORY && hr != E_NOTIMPL) hr = AC3API_E_BUSY;
                if (SUCCEEDED(hr) && made != nullptr) {
                    IhaAC3Api* client = nullptr;
                    hr = made->QueryInterface(IID_IhaAC3Api, reinterpret_cast<void**>(&client));
                    made->Release();
                    ULONG id = 0;
                    if (SUCCEEDED(hr)) hr = Ac3ClientHandOut(client, &id);
                    if (SUCCEEDED(hr)) words[4] = id;
                } else if (SUCCEEDED(hr)) {
                    hr = E_FAIL;
                }
                device->Release();
            }
        }
        manager->Release();
        return hr;
    }

    // Served under the client's request lock: a close waits for the request
    // in the client, and two requests never meet in it.
    Ac3ClientEntry* entry = Ac3ClientBegin(r.Client, r.Command == AC3API_CMD_CLOSE);
    if (entry == nullptr) return E_FAIL;
    IhaAC3Api* client = Ac3ClientOf(entry);
    HRESULT hr = S_OK;
    switch (r.Command) {
    case AC3API_CMD_CLOSE:
        // The handle is gone; its reference goes below.
        break;
    case AC3API_CMD_DATAFRAMES: {
        ULONG taken = 0;
        hr = client->DataFrames(reinterpret_cast<BYTE*>(ULONG_PTR(r.Data)), r.Length, &taken);
        words[3] = taken;
        break;
    }
    case AC3API_CMD_SAMPLECOUNT:
        hr = client->SampleCount(&words[0]);
        break;
    case AC3API_CMD_RESET:
        hr = client->Reset();
        break;
    case AC3API_CMD_START:
        hr = client->Start();
        break;
    case AC3API_CMD_STOP:
        hr = client->StopA();
        break;
    case AC3API_CMD_FLUSH:
        hr = client->Flush();
        break;
    case AC3API_CMD_NOTIFYEVENT:
        hr = client->NotifyEvent(r.Data, r.Length, r.Third);
        break;
    case AC3API_CMD_BYTECOUNT:
        hr = client->ByteCount(&words[0]);
        break;
    case AC3API_CMD_SETXFERMODE:
        hr = client->SetXferMode(r.XferMode);
        break;
    default:
        hr = E_FAIL;
        break;
    }
    Ac3ClientEnd(entry);
    return hr;
}
