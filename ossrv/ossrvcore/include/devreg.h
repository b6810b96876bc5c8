// DevReg: the IasDevReg facet, a registry API over one registry-database
// file. Every operation on one database runs under a named OS-services mutex
// (the path followed by "_RING0") that all DevReg objects of the driver share.
#pragma once

#include "facethead.h"
#include "iasdevreg.h"
#include "iassystem.h"
#include "registry.h"

#define DEVREG_MUTEX_SUFFIX "_RING0"
#define DEVREG_MUTEX_NAME_CHARS (VBD_PATH_CHARS + 8)
#define DEVREG_MAX_MUTEXES 8

class DevReg final : public tvossrv::FacetHead<IasDevReg, DevReg, IID_IasDevReg> {
public:
    explicit DevReg(IasOSSrv* os);
    ~DevReg();
    DevReg(const DevReg&) = delete;
    DevReg& operator=(const DevReg&) = delete;

    // Sets the outer object and binds the platform layer through it.
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override;
    // IasDevReg
    LONG STDMETHODCALLTYPE RegCloseKey(DEVREG_HKEY key) override;
    LONG STDMETHODCALLTYPE RegCreateKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out) override;
    LONG STDMETHODCALLTYPE RegCreateKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD reserved, TVCHAR* cls,
                                          DWORD options, DWORD access, void* security, DEVREG_HKEY* out,
                                          DWORD* disposition) override;
    LONG STDMETHODCALLTYPE RegOpenKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out) override;
    LONG STDMETHODCALLTYPE RegOpenKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD options, DWORD access,
                                        DEVREG_HKEY* out) override;
    LONG STDMETHODCALLTYPE RegSetValue(DEVREG_HKEY key, const TVCHAR* path, DWORD type, const TVCHAR* data,
                                       DWORD size) override;
    LONG STDMETHODCALLTYPE RegSetValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD reserved, DWORD type,
                                         const BYTE* data, DWORD size) override;
    LONG STDMETHODCALLTYPE RegQueryValue(DEVREG_HKEY key, const TVCHAR* path, TVCHAR* data, LONG* size) override;
    LONG STDMETHODCALLTYPE RegQueryValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD* reserved, DWORD* type,
                                           BYTE* data, DWORD* size) override;
    LONG STDMETHODCALLTYPE RegDeleteValue(DEVREG_HKEY key, const TVCHAR* name) override;
    LONG STDMETHODCALLTYPE RegDeleteKey(DEVREG_HKEY key, const TVCHAR* path) override;
    LONG STDMETHODCALLTYPE RegEnumKey(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD size) override;
    LONG STDMETHODCALLTYPE RegEnumKeyEx(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* size, DWORD* reserved,
                                        TVCHAR* cls, DWORD* classSize, void* lastWriteTime) override;
    LONG STDMETHODCALLTYPE RegEnumValue(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* nameSize, DWORD* reserved,
                                        DWORD* type, BYTE* data, DWORD* dataSize) override;
    LONG STDMETHODCALLTYPE RegFlushKey(DEVREG_HKEY key) override;
    LONG STDMETHODCALLTYPE RegQueryInfoKey(DEVREG_HKEY key, TVCHAR* cls, DWORD* classSize, DWORD* reserved,
                                           DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                                           DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                                           void* lastWriteTime) override;
    BOOL STDMETHODCALLTYPE InitDevReg(const TVCHAR* path, TavrelHeaderTag* tag) override;
    void STDMETHODCALLTYPE Shutdown() override;
    DEVREG_HKEY STDMETHODCALLTYPE GetRootHKEY() override;
    ULONG STDMETHODCALLTYPE VBDeleted() override;
    void STDMETHODCALLTYPE FastRead() override;

    // Use count of the named mutex of a database path (0 when none).
    static ULONG NamedMutexUses(const TVCHAR* path);

private:
    void Enter();
    void Leave();
    // Runs op under the mutex after the key handle is checked; writes the
    // block container's header after a successful changing operation.
    template <typename Op>
    LONG Guarded(DEVREG_HKEY key, BOOL writesHeader, Op op);
    void* AcquireNamedMutex(const TVCHAR* path);
    void ReleaseNamedMutex(void* mutex);

    IasSystem* m_sys;
    CRegistrySecure m_registry;
    void* m_mutex;
    void* m_mutex2;
    ULONG m_fastRead;
};
