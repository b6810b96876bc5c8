// The adapter manager: the audio driver's device objects, grouped into one
// adapter per card (bus and slot number). Lock order: the adapter list,
// then the device list, then an adapter's own mutex.
#include <string.h>

#include "clinklist.h"
#include "coreinternal.h"
#include "coreobject.h"
#include "keirql.h"
#include "pnpentry.h"

namespace {

// Caps m_adapterCount, which AddDeviceWith tests and raises under the adapter mutex. At the cap, a
// device of a new card is refused with E_FAIL, while one whose adapter already exists still joins
// it.
const LONG kMaxAdapters = 8192;

// Holds an OS-services mutex for a scope.
class MutexGuard {
public:
    // Blocks until the mutex is owned. Copying is deleted because a second guard on the same wait
    // would release the mutex twice.
    MutexGuard(IasOSSrv* os, void* mutex) : m_os(os), m_mutex(mutex) { m_os->WaitMutex(m_mutex); }
    ~MutexGuard() { m_os->ReleaseMutex(m_mutex); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    IasOSSrv* m_os;
    void* m_mutex;
};

// Unlinks and releases every item of a list under its mutex.
template <typename T>
void ReleaseAll(IasOSSrv* os, void* mutex, CLinkList& list)
{
    MutexGuard guard(os, mutex);
    // Goes back to Top after each removal, so the walk never depends on where RemoveCurItem leaves
    // the cursor. Release runs with the mutex held. For adapters this can enter ~TvAdapter, which
    // takes the adapter's own mutex, in keeping with the lock order.
    for (list.Top(); !list.End(); list.Top()) static_cast<T*>(list.RemoveCurItem())->Release();
}

// One card: the devices that share a bus number and an instance. The list owns one reference to
// each device, and its mutex guards both the items and the list's cursor, so even a lookup has to
// hold it.
class TvAdapter : public OsCounted<ITvAdapter> {
public:
    explicit TvAdapter(IasOSSrv* os) : OsCounted(os, 1)
    {
        // Held until the last line of the destructor, since deleting the mutex still goes through
        // the OS services.
        m_os->AddRef();
        m_os->CreateMutex(&m_mutex);
    }
    // The pointer starts as null and stays so if no mutex could be made. The destructor tests it
    // too, so an adapter that is not ready can still be destroyed.
    bool Ready() const { return m_mutex != nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_ITvUnknown || iid == IID_ITvAdapter) {
            *out = static_cast<ITvAdapter*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE AddDeviceToAdapter(ITvDevice* device) override
    {
        MutexGuard guard(m_os, m_mutex);
        // No AddRef here: the list takes over the caller's reference, which
        // RemoveDeviceFromAdapter or the destructor later releases.
        m_devices.Insert(device);
        return S_OK;
    }
    // Returns the number of devices left, not a plain status: with two devices the first removal
    // gives 1 and the second gives 0, which tells RemoveDevice that the adapter is empty. A device
    // not in the list gives E_FAIL, which is negative and so cannot be taken for a count.
    HRESULT STDMETHODCALLTYPE RemoveDeviceFromAdapter(ITvDevice* device) override
    {
        ITvDevice* found = nullptr;
        HRESULT left = E_FAIL;
        {
            MutexGuard guard(m_os, m_mutex);
            for (m_devices.Top(); !m_devices.End(); m_devices.Next()) {
                if (m_devices.GetCurItem() != device) continue;
                found = static_cast<ITvDevice*>(m_devices.RemoveCurItem());
                left = HRESULT(m_devices.Count());
                break;
            }
        }
        // Released after the guard's scope, because this may be the device's last reference and
        // its teardown should not run under the adapter's mutex.
        if (found != nullptr) found->Release();
        return left;
    }
    HRESULT STDMETHODCALLTYPE FindDeviceInAdapter(void* handle, ITvDevice** out) override
    {
        MutexGuard guard(m_os, m_mutex);
        for (m_devices.Top(); !m_devices.End(); m_devices.Next()) {
            auto* device = static_cast<ITvDevice*>(m_devices.GetCurItem());
            if (device->GetDeviceHandle() != handle) continue;
            // Taken while the mutex is held, so a removal on another thread cannot free the device
            // before the caller owns a reference.
            device->AddRef();
            *out = device;
            return S_OK;
        }
        *out = nullptr;
        return E_FAIL;
    }
    ULONG STDMETHODCALLTYPE GetInstance() override { return m_instance; }
    ULONG STDMETHODCALLTYPE GetBusNum() override { return m_busNum; }
    HRESULT STDMETHODCALLTYPE SetInstance(ULONG instance) override
    {
        m_instance = instance;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetBusNum(ULONG bus) override
    {
        m_busNum = bus;
        return S_OK;
    }
    TV_DELETING_DESTRUCTOR(TvAdapter)

private:
    ~TvAdapter()
    {
        if (m_mutex != nullptr) {
            ReleaseAll<ITvDevice>(m_os, m_mutex, m_devices);
            m_os->DeleteMutex(m_mutex);
        }
        m_os->Release();
    }

    CLinkList m_devices;
    void* m_mutex = nullptr;
    ULONG m_busNum = 0;
    ULONG m_instance = 0;
};

}  // namespace

// Keeps two lists over the same devices: adapters, each holding its card's devices, for lookup by
// handle, and a flat device list for enumeration. A device in both carries one reference for each,
// so leaving one list does not free it while the other still holds it.
class AdapterMgr : public CoreObject<IAdapterMgr>, public IDrvAdapterMgr {
public:
    explicit AdapterMgr(IasOSSrv* os) : CoreObject(os)
    {
        m_os->AddRef();
        m_os->CreateMutex(&m_adapterMutex);
        m_os->CreateMutex(&m_deviceMutex);
    }
    bool Ready() const { return m_adapterMutex != nullptr && m_deviceMutex != nullptr; }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // The casts matter: the two interfaces are separate bases at different addresses, so each
        // id must be answered with its own base pointer.
        if (iid == IID_ITvUnknown || iid == IID_IAdapterMgr) return Hand(static_cast<IAdapterMgr*>(this), out);
        if (iid == IID_IDrvAdapterMgr) return Hand(static_cast<IDrvAdapterMgr*>(this), out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Both views forward to the outer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return m_outer->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }

    // Asks each adapter in turn and passes on the reference that FindDeviceInAdapter took. On
    // failure out is left unwritten, so callers set their pointer to null first.
    HRESULT STDMETHODCALLTYPE QueryDevice(void* handle, ITvDevice** out) override
    {
        MutexGuard guard(m_os, m_adapterMutex);
        for (m_adapters.Top(); !m_adapters.End(); m_adapters.Next()) {
            ITvDevice* device = nullptr;
            if (SUCCEEDED(static_cast<ITvAdapter*>(m_adapters.GetCurItem())->FindDeviceInAdapter(handle, &device))) {
                *out = device;
                return S_OK;
            }
        }
        return E_FAIL;
    }

    HRESULT STDMETHODCALLTYPE AddDevice(void* handle) override
    {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) return E_FAIL;  // the mutexes need it
        IasSystem* system = nullptr;
        if (FAILED(m_os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system))) || system == nullptr)
            return E_FAIL;
        HRESULT hr = AddDeviceWith(system, handle);
        system->Release();
        return hr;
    }

    // Takes the device out of its adapter and out of the device list while holding the adapter
    // mutex throughout, so no lookup by handle sees it half removed. An adapter that loses its
    // last device leaves the list too.
    HRESULT STDMETHODCALLTYPE RemoveDevice(void* handle) override
    {
        ITvAdapter* emptied = nullptr;
        {
            MutexGuard guard(m_os, m_adapterMutex);
            bool found = false;
            for (m_adapters.Top(); !m_adapters.End() && !found; m_adapters.Next()) {
                auto* adapter = static_cast<ITvAdapter*>(m_adapters.GetCurItem());
                ITvDevice* device = nullptr;
                if (FAILED(adapter->FindDeviceInAdapter(handle, &device))) continue;
                found = true;
                // The lookup's reference can go before the removal because the adapter's list
                // still holds its own, and the adapter mutex keeps other callers of RemoveDevice
                // out.
                device->Release();
                if (adapter->RemoveDeviceFromAdapter(device) == 0)
                    emptied = static_cast<ITvAdapter*>(m_adapters.RemoveCurItem());
                // The result is ignored: a device without an IDrvDevice view was never put in the
                // device list, so finding nothing there is normal.
                _RemoveEnumeratedDevice(handle);
                break;
            }
            if (!found) return E_FAIL;
        }
        // Waits until the adapter mutex is free, since this can destroy the adapter along with its
        // own mutex.
        if (emptied != nullptr) emptied->Release();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryRemoveDevice(void* handle) override
    {
        MutexGuard guard(m_os, m_adapterMutex);
        for (m_adapters.Top(); !m_adapters.End(); m_adapters.Next()) {
            ITvDevice* device = nullptr;
            if (FAILED(static_cast<ITvAdapter*>(m_adapters.GetCurItem())->FindDeviceInAdapter(handle, &device)))
                continue;
            // The device itself decides whether it may go. Its answer is returned unchanged, and
            // E_FAIL from below means that no adapter knows the handle.
            HRESULT hr = device->TestShutdownOK();
            device->Release();
            return hr;
        }
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE QueryRemoveDevice2(void* handle) override { return QueryRemoveDevice(handle); }

    HRESULT STDMETHODCALLTYPE LockDevices() override
    {
        // Needs only the device mutex, so a device without an IDrvDevice view, which is absent
        // from this list, is not counted.
        MutexGuard guard(m_os, m_deviceMutex);
        for (m_devices.Top(); !m_devices.End(); m_devices.Next())
            static_cast<ITvDevice*>(m_devices.GetCurItem())->IncOpenClientCount();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockDevices() override
    {
        MutexGuard guard(m_os, m_deviceMutex);
        for (m_devices.Top(); !m_devices.End(); m_devices.Next())
            static_cast<ITvDevice*>(m_devices.GetCurItem())->DecOpenClientCount();
        return S_OK;
    }
    // Only stored here. AddDeviceWith passes it to devices added afterwards; those already in the
    // lists are not told.
    void STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode mode) override { m_highDpcMode = mode; }

    // The index is a position in the current list, so it shifts when an earlier device is removed.
    // Callers count up from 0 until E_FAIL and release each device they get.
    HRESULT STDMETHODCALLTYPE Enum(ULONG index, ITvDevice** out) override
    {
        MutexGuard guard(m_os, m_deviceMutex);
        ULONG i = 0;
        for (m_devices.Top(); !m_devices.End(); m_devices.Next(), ++i) {
            if (i != index) continue;
            auto* device = static_cast<ITvDevice*>(m_devices.GetCurItem());
            device->AddRef();
            *out = device;
            return S_OK;
        }
        *out = nullptr;
        return E_FAIL;
    }

    HRESULT STDMETHODCALLTYPE _GetDeviceType(GUID* type, _stHardwareInfo* info) override
    {
        // The device id alone selects the interface that AddDeviceWith asks the new object for.
        // With an unknown id, type stays unwritten and the device is not created.
        const ULONG id = info->deviceID;
        if (id == PnpCardIdTable.AudioDeviceIdA || id == PnpCardIdTable.AudioDeviceIdB) {
            *type = IID_ITvAudioDevice;
            return S_OK;
        }
        if (id == PnpCardIdTable.GamePortDeviceIdC || id == PnpCardIdTable.GamePortDeviceIdD) {
            *type = IID_ITvJoystickDevice;
            return S_OK;
        }
        return E_FAIL;
    }

    TV_DELETING_DESTRUCTOR(AdapterMgr)

    HRESULT STDMETHODCALLTYPE QueryDrvDevice(void* handle, IDrvDevice** out) override
    {
        ITvDevice* device = nullptr;
        HRESULT hr = QueryDevice(handle, &device);
        if (FAILED(hr)) return hr;
        // The view's reference is taken before the lookup's is dropped, so the device cannot
        // vanish in between.
        hr = device->QueryInterface(IID_IDrvDevice, reinterpret_cast<void**>(out));
        device->Release();
        return hr;
    }

    // The index counts only enabled devices that have an IDrvDevice view. With A enabled, B
    // disabled and C enabled, index 1 passes A (position becomes 1), skips B (position stays 1)
    // and returns C.
    HRESULT STDMETHODCALLTYPE EnumDrvDevice(ULONG index, IDrvDevice** out) override
    {
        MutexGuard guard(m_os, m_deviceMutex);
        ULONG position = 0;
        for (m_devices.Top(); !m_devices.End() && position <= index; m_devices.Next()) {
            auto* device = static_cast<ITvDevice*>(m_devices.GetCurItem());
            IDrvDevice* view = nullptr;
            if (FAILED(device->QueryInterface(IID_IDrvDevice, reinterpret_cast<void**>(&view))) || view == nullptr)
                continue;
            HRESULT enabled = device->CheckEnabled();
            if (SUCCEEDED(enabled) && position == index) {
                *out = view;
                // Hands back CheckEnabled's own success code, which need not be S_OK. The view
                // keeps its reference for the caller.
                return enabled;
            }
            view->Release();
            if (SUCCEEDED(enabled)) ++position;
        }
        *out = nullptr;
        return E_FAIL;
    }

private:
    ~AdapterMgr()
    {
        // The device list gives up its references first; devices also held by an adapter live on
        // until that adapter is released below.
        if (m_deviceMutex != nullptr) ReleaseAll<ITvDevice>(m_os, m_deviceMutex, m_devices);
        if (m_adapterMutex != nullptr) {
            ReleaseAll<ITvAdapter>(m_os, m_adapterMutex, m_adapters);
            m_os->DeleteMutex(m_adapterMutex);
        }
        if (m_deviceMutex != nullptr) m_os->DeleteMutex(m_deviceMutex);
        m_os->Release();
    }

    // Creates the device for a handle, enters it in the device list and then in the adapter of its
    // card, making that adapter if there is none. The creation reference and the one added below
    // end up owned by the two lists.
    HRESULT AddDeviceWith(IasSystem* system, void* handle)
    {
        _stHardwareInfo info;
        // Cleared so that a field GetHardwareInfo does not fill reads as zero instead of stack
        // contents.
        memset(&info, 0, sizeof(info));
        system->GetHardwareInfo(handle, &info);
        ITvDevice* known = nullptr;
        // A handle that an adapter already holds counts as success, so adding it again creates no
        // second device.
        if (SUCCEEDED(QueryDevice(handle, &known))) {
            known->Release();
            return S_OK;
        }
        GUID type;
        if (FAILED(_GetDeviceType(&type, &info))) return E_FAIL;
        ITvDevice* device = nullptr;
        if (FAILED(m_os->TvCreateInstance(CLSID_TvDriverSrv, nullptr, 1, type, reinterpret_cast<void**>(&device))) ||
            device == nullptr)
            return E_OUTOFMEMORY;
        ITvUnknown* view = nullptr;
        // The view is only a test for IDrvDevice. With it, the device list takes the creation
        // reference and the AddRef supplies the adapter's. Without it, the device stays out of
        // that list and its single reference goes to the adapter.
        if (SUCCEEDED(device->QueryInterface(IID_IDrvDevice, reinterpret_cast<void**>(&view))) && view != nullptr) {
            {
                MutexGuard guard(m_os, m_deviceMutex);
                m_devices.Insert(device);
            }
            device->AddRef();
            view->Release();
        }
        // Must come before the device joins an adapter, and before the failure path below: both
        // lists find a device by comparing this handle.
        device->SetDeviceHandle(handle);
        device->SetHandwareInfo(&info);
        device->SetHighDpcMode(m_highDpcMode);

        ITvAdapter* adapter = nullptr;
        // Another device with the same bus and instance came first, so this one joins its adapter.
        // The Release drops only the lookup's reference.
        if (SUCCEEDED(_QueryAdapterInstance(info.instance, info.busNum, &adapter))) {
            HRESULT hr = adapter->AddDeviceToAdapter(device);
            adapter->Release();
            return hr;
        }
        HRESULT refused = E_FAIL;
        {
            MutexGuard guard(m_os, m_adapterMutex);
            // The limit test, the insertion and the count are one step under the mutex. A null
            // adapter afterwards marks failure, with refused telling the cap (E_FAIL) from a
            // failed creation (E_OUTOFMEMORY).
            if (m_adapterCount < kMaxAdapters) {
                adapter = nullptr;
                if (SUCCEEDED(m_os->TvCreateInstance(CLSID_TvDriverSrv, nullptr, 1, IID_ITvAdapter,
                                                     reinterpret_cast<void**>(&adapter))) &&
                    adapter != nullptr) {
                    m_adapters.Insert(adapter);
                    ++m_adapterCount;
                } else {
                    adapter = nullptr;
                    refused = E_OUTOFMEMORY;
                }
            }
        }
        if (adapter == nullptr) {
            // No adapter can hold the device: nothing may reach it any more.
            _RemoveEnumeratedDevice(handle);
            // Drops the reference meant for the adapter. For a listed device the call above has
            // released the other one, taking the count from 2 to 0; for an unlisted one this is
            // the only reference.
            device->Release();
            return refused;
        }
        // A new adapter starts with both numbers at 0. They form the key that
        // _QueryAdapterInstance compares, so the card's next device finds this adapter only once
        // they are set.
        adapter->SetBusNum(info.busNum);
        adapter->SetInstance(info.instance);
        adapter->AddDeviceToAdapter(device);
        return S_OK;
    }

    HRESULT _QueryAdapterInstance(ULONG instance, ULONG bus, ITvAdapter** out)
    {
        MutexGuard guard(m_os, m_adapterMutex);
        for (m_adapters.Top(); !m_adapters.End(); m_adapters.Next()) {
            auto* adapter = static_cast<ITvAdapter*>(m_adapters.GetCurItem());
            // Both must match, because the same slot number can occur on more than one bus.
            if (adapter->GetInstance() != instance || adapter->GetBusNum() != bus) continue;
            adapter->AddRef();
            *out = adapter;
            return S_OK;
        }
        *out = nullptr;
        return E_FAIL;
    }

    // Drops only the device list's entry and its reference; the adapter's is untouched.
    // RemoveDevice calls it with the adapter mutex held, which fits the lock order.
    HRESULT _RemoveEnumeratedDevice(void* handle)
    {
        ITvDevice* found = nullptr;
        {
            MutexGuard guard(m_os, m_deviceMutex);
            for (m_devices.Top(); !m_devices.End(); m_devices.Next()) {
                auto* device = static_cast<ITvDevice*>(m_devices.GetCurItem());
                if (device->GetDeviceHandle() != handle) continue;
                found = static_cast<ITvDevice*>(m_devices.RemoveCurItem());
                break;
            }
        }
        if (found == nullptr) return E_FAIL;
        found->Release();
        return S_OK;
    }

    CLinkList m_adapters;
    void* m_adapterMutex = nullptr;
    enHighDpcMode m_highDpcMode = 0;
    CLinkList m_devices;
    void* m_deviceMutex = nullptr;
    LONG m_adapterCount = 0;
};

AdapterMgr* NewAdapterMgr(IasOSSrv* os) { return NewReadyObject<AdapterMgr>(os); }
ITvAggregatable* AdapterMgrHead(AdapterMgr* manager) { return static_cast<IAdapterMgr*>(manager); }
// The cast has to come before the conversion to void*: it selects the IDrvAdapterMgr base, and
// whoever receives the pointer must turn it back into exactly that type. No reference is added.
void* AdapterMgrDrvView(AdapterMgr* manager) { return static_cast<IDrvAdapterMgr*>(manager); }
void AdapterMgrUnlock(AdapterMgr* manager) { manager->Unlock(); }

ITvAdapter* NewTvAdapter(IasOSSrv* os) { return NewReadyObject<TvAdapter>(os); }
