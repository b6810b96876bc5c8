// The thin facets over the platform layer: IasSettings (system registry),
// IasMath (math functions, floating-point state) and IasKernelModule (PE
// modules). Each forwards to the IasSystem slot of the same operation; the
// settings facet converts the value type on the way.
#pragma once

#include "facethead.h"
#include "iaskernelmodule.h"
#include "iasmath.h"
#include "iassettings.h"
#include "iassystem.h"

namespace tvossrv {

// A facet that holds the platform layer, asked from its outer object in
// Init and released by its destructor.
template <class Iface, class Derived, const GUID& Iid>
class SystemFacet : public FacetHead<Iface, Derived, Iid> {
public:
    // Must succeed before any forwarding method is called, since those use m_sys without a test.
    // On failure it returns E_FAIL and m_sys keeps its old value, which is null on a new object.
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override
    {
        // Comes before the query, so that the platform layer is sought through the new outer
        // object. A null outer keeps the one already set. The this-> is needed because the base
        // class depends on the template parameters.
        if (outer != nullptr) this->m_outer = outer;
        void* sys = nullptr;
        if (this->QueryInterface(IID_IasSystem, &sys) < 0 || sys == nullptr) return E_FAIL;
        // The reference obtained by the query is kept here and given back in the destructor.
        m_sys = static_cast<IasSystem*>(sys);
        return S_OK;
    }

protected:
    // Protected, as is the destructor: this class serves only as a base for the concrete facets
    // below.
    explicit SystemFacet(IasOSSrv* os) : FacetHead<Iface, Derived, Iid>(os) {}
    ~SystemFacet()
    {
        // The pointer is still null when Init was never called or failed, and then there is
        // nothing to release.
        if (m_sys != nullptr) m_sys->Release();
    }
    // Borrowed by the derived facets for each call; they neither replace nor release it.
    IasSystem* m_sys = nullptr;
};

}  // namespace tvossrv

// The system registry facet. Keys are opaque pointers handed through as they come, so a key from
// OpenKey or CreateKey goes back through CloseKey; nothing here tracks the open ones.
class Settings final : public tvossrv::SystemFacet<IasSettings, Settings, IID_IasSettings> {
public:
    explicit Settings(IasOSSrv* os) : SystemFacet(os) {}
    HRESULT STDMETHODCALLTYPE OpenKey(void* key, TVCHAR* path, void** out) override;
    HRESULT STDMETHODCALLTYPE EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity) override;
    HRESULT STDMETHODCALLTYPE EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize, IASSET_TYPE* type,
                                        void* data, ULONG* dataSize) override;
    HRESULT STDMETHODCALLTYPE QueryValue(void* key, TVCHAR* name, IASSET_TYPE* type, void* data,
                                         ULONG* dataSize) override;
    HRESULT STDMETHODCALLTYPE CloseKey(void* key) override;
    HRESULT STDMETHODCALLTYPE CreateKey(void* key, TVCHAR* path, void** out) override;
    HRESULT STDMETHODCALLTYPE SetValue(void* key, TVCHAR* name, IASSET_TYPE type, void* data, ULONG size) override;

private:
    // The destructor is private, so outside code can neither delete a facet nor place one on the
    // stack. The friend declaration lets the FacetHead base reach it.
    friend class tvossrv::FacetHead<IasSettings, Settings, IID_IasSettings>;
    ~Settings() = default;
};

// Offers math functions to code that holds only the interface. No argument is checked and no
// result altered here, so domain errors, infinities and NaN come out just as the platform layer
// delivers them.
class TvMath final : public tvossrv::SystemFacet<IasMath, TvMath, IID_IasMath> {
public:
    explicit TvMath(IasOSSrv* os) : SystemFacet(os) {}
    double STDMETHODCALLTYPE acos(double x) override { return m_sys->acos(x); }
    double STDMETHODCALLTYPE asin(double x) override { return m_sys->asin(x); }
    double STDMETHODCALLTYPE atan(double x) override { return m_sys->atan(x); }
    // The order is y first, then x, as in the C library; swapping them gives the angle from the
    // other axis.
    double STDMETHODCALLTYPE atan2(double y, double x) override { return m_sys->atan2(y, x); }
    double STDMETHODCALLTYPE cos(double x) override { return m_sys->cos(x); }
    double STDMETHODCALLTYPE cosh(double x) override { return m_sys->cosh(x); }
    double STDMETHODCALLTYPE exp(double x) override { return m_sys->exp(x); }
    double STDMETHODCALLTYPE fabs(double x) override { return m_sys->fabs(x); }
    double STDMETHODCALLTYPE fmod(double x, double y) override { return m_sys->fmod(x, y); }
    double STDMETHODCALLTYPE log(double x) override { return m_sys->log(x); }
    double STDMETHODCALLTYPE log10(double x) override { return m_sys->log10(x); }
    double STDMETHODCALLTYPE pow(double x, double y) override { return m_sys->pow(x, y); }
    double STDMETHODCALLTYPE sin(double x) override { return m_sys->sin(x); }
    double STDMETHODCALLTYPE sinh(double x) override { return m_sys->sinh(x); }
    double STDMETHODCALLTYPE tan(double x) override { return m_sys->tan(x); }
    double STDMETHODCALLTYPE tanh(double x) override { return m_sys->tanh(x); }
    double STDMETHODCALLTYPE sqrt(double x) override { return m_sys->sqrt(x); }
    double STDMETHODCALLTYPE ceil(double x) override { return m_sys->ceil(x); }
    double STDMETHODCALLTYPE floor(double x) override { return m_sys->floor(x); }
    double STDMETHODCALLTYPE frexp(double x, int* exponent) override { return m_sys->frexp(x, exponent); }
    double STDMETHODCALLTYPE ldexp(double x, int exponent) override { return m_sys->ldexp(x, exponent); }
    double STDMETHODCALLTYPE modf(double x, double* whole) override { return m_sys->modf(x, whole); }
    double STDMETHODCALLTYPE GetHugeNum() override { return m_sys->GetHugeNum(); }
    int STDMETHODCALLTYPE finite(double x) override { return m_sys->finite(x); }
    int STDMETHODCALLTYPE isnan(double x) override { return m_sys->isnan(x); }
    // Gives the size for the area that SaveFPU and RestoreFPU take. The caller provides that
    // memory, as this facet allocates none and passes the pointer on unchecked.
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override { return m_sys->GetFPUBufSize(size); }
    HRESULT STDMETHODCALLTYPE SaveFPU(void* area) override { return m_sys->SaveFPU(area); }
    HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) override { return m_sys->RestoreFPU(area); }

private:
    friend class tvossrv::FacetHead<IasMath, TvMath, IID_IasMath>;
    ~TvMath() = default;
};

// Loads modules and looks up their functions. The module handle from LoadModule is passed back by
// the caller to the other two methods; the facet keeps no list, so a module left loaded is not
// unloaded by the destructor.
class KernelModule final : public tvossrv::SystemFacet<IasKernelModule, KernelModule, IID_IasKernelModule> {
public:
    explicit KernelModule(IasOSSrv* os) : SystemFacet(os) {}
    HRESULT STDMETHODCALLTYPE LoadModule(TVCHAR* path, void** module) override
    {
        return m_sys->LoadModule(path, module);
    }
    HRESULT STDMETHODCALLTYPE UnloadModule(void* module) override { return m_sys->UnloadModule(module); }
    // The function name is a plain char string, unlike the module path, which is made of TVCHAR.
    HRESULT STDMETHODCALLTYPE GetProcAddress(void* module, char* name, void** function) override
    {
        return m_sys->GetProcAddress(module, name, function);
    }

private:
    friend class tvossrv::FacetHead<IasKernelModule, KernelModule, IID_IasKernelModule>;
    ~KernelModule() = default;
};
