// TvJoystickDevice: the card's game-port function. It records its identity
// and start state, counts open clients and answers the rest of ITvDevice
// with fixed results; its port operations go through a register facet it
// queries at construction, and refuse without one.
#include "adapter.h"
#include "clinklist.h"
#include "tvdevicebase.h"
#include "tvnew.h"

namespace {

// The creator owns the one reference m_refs begins with, and the last Release destroys the object
// and frees its block. Start and Stop only flip m_started, which CheckEnabled reports; the
// resource setters succeed without storing their arguments.
class TvJoystickDevice final : public TvDeviceBase<ITvDevice> {
public:
    explicit TvJoystickDevice(IasOSSrv* os) : m_os(os)
    {
        // This reference must last until the destructor, because the device's own AddRef and
        // Release count through m_os.
        m_os->AddRef();
        // The pointer is forced to null after a failed query, since HasRegisters and the
        // destructor both decide by it.
        if (FAILED(m_os->QueryInterface(IID_IhwReg, reinterpret_cast<void**>(&m_hwReg)))) m_hwReg = nullptr;
    }
    // Being noexcept, a null block makes the new expression yield null without running the
    // constructor; CreateTvJoystickDevice tests for that.
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // The three ids answer with the same face, and the reference taken here is the caller's to
        // release.
        if (IsEqualGUID(iid, IID_ITvUnknown) || IsEqualGUID(iid, IID_ITvJoystickDevice) ||
            IsEqualGUID(iid, IID_ITvDevice)) {
            *out = static_cast<ITvDevice*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local because m_refs is gone once DeletingDestructor has
        // freed the block.
        ULONG left = m_os->InterlockedDecrement(&m_refs);
        if (left == 0) DeletingDestructor(TV_DELETE_MEMORY);
        return left;
    }

    HRESULT STDMETHODCALLTYPE Start(FEATURESCALE) override
    {
        m_started = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        m_started = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Configure(FEATURESCALE) override { return S_OK; }
    FEATURESCALE STDMETHODCALLTYPE GetFeatureScale() override { return FEATURESCALE_TYPICAL; }
    HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetIOResource(ULONG, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetIRQResource(ULONG, IInterruptSync*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetDMAResource(ULONG, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetMemoryResource(ULONG, ULONG, ULONG, ULONG, ULONG) override { return S_OK; }
    // The key points into the object, so it is valid only while the device lives and the caller
    // must not free it.
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR** key) override
    {
        *key = m_key;
        return S_OK;
    }
    // A count other than zero blocks shutdown, so opens and closes have to pair up: two increments
    // and one decrement leave 1, and the answer is E_FAIL.
    HRESULT STDMETHODCALLTYPE TestShutdownOK() override { return m_openClients != 0 ? E_FAIL : S_OK; }
    HRESULT STDMETHODCALLTYPE IncOpenClientCount() override
    {
        ++m_openClients;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DecOpenClientCount() override
    {
        --m_openClients;
        return S_OK;
    }
    // The base address is never given (SetIOResource keeps nothing): the
    // port operations reach the register facet at the offset alone.
    ULONG STDMETHODCALLTYPE GetBaseIOAddr() override { return 0; }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE CheckEnabled() override { return m_started ? S_OK : E_FAIL; }
    // Slot 35.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags)
    {
        // The destructor runs before the block is freed, as it still reads m_hwReg and m_os.
        // Without TV_DELETE_MEMORY the storage stays with the caller.
        this->~TvJoystickDevice();
        if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);
    }

    bool HasRegisters() const { return m_hwReg != nullptr; }

private:
    ~TvJoystickDevice()
    {
        if (m_hwReg != nullptr) m_hwReg->Release();
        m_os->Release();
    }
    ULONG m_started = 0;
    ULONG m_refs = 1;
    LONG m_openClients = 0;
    CLinkList m_lists[2];
    IasOSSrv* m_os;
    WCHAR m_key[1] = {};
};

}  // namespace

HRESULT CreateTvJoystickDevice(IasOSSrv* os, void** out)
{
    *out = nullptr;
    auto* device = new TvJoystickDevice(os);
    if (device == nullptr) return E_OUTOFMEMORY;
    // Without the register facet the port operations could not work.
    if (!device->HasRegisters()) {
        // Release takes the count from 1 to 0 and so destroys the device; *out is still null.
        device->Release();
        return E_FAIL;
    }
    *out = static_cast<ITvDevice*>(device);
    return S_OK;
}
