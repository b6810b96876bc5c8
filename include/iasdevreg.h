// IasDevReg: a Win32-style registry API over one registry-database file,
// obtained from the OS services' class server and aggregated into the
// caller's OS-services object. Results of the registry slots are Win32 error
// numbers: 0 success, 1 failure, 234 more data, 259 no more items.
// Names and paths are platform text (TVCHAR); sizes are in bytes.
#pragma once

#include "ossrvguids.h"
#include "tvchar.h"
#include "tvunknown.h"

// Key handle of a registry database: opaque to callers.
struct HKEY_struct;
typedef HKEY_struct* DEVREG_HKEY;

// Value types at this interface (Win32 numbering).
#define DEVREG_SZ 1UL
#define DEVREG_BINARY 3UL
#define DEVREG_DWORD 4UL

// The database header tag. In a caller's tag, kind and protection are the
// request; in the file they describe the stored database.
#define TAVREL_KIND_OPEN 1UL          // caller: open existing; stored: written once, read since
#define TAVREL_KIND_CREATE 2UL        // caller: create a new database
#define TAVREL_KIND_READWRITE 3UL     // caller: open read-write or create; stored: read-write
#define TAVREL_REQUEST_PROTECTED 1UL  // caller of kind 2: protected
#define TAVREL_REQUEST_PLAIN 2UL      // caller of kind 2: plain
#define TAVREL_PROTECTED 3UL          // stored (and caller of kind 3): protected
#define TAVREL_PLAIN 4UL              // stored (and caller of kind 3): plain

#pragma pack(push, 4)
struct TavrelHeaderTag {
    ULONG id;  // database id (the system's callers use 0x10000)
    ULONG kind;
    ULONG protection;
    GUID keyNameEncryptor;
    GUID valueNameEncryptor;
    GUID valueDataEncryptor;
};
#pragma pack(pop)
static_assert(sizeof(TavrelHeaderTag) == 60, "TavrelHeaderTag is 60 bytes");
static_assert(offsetof(TavrelHeaderTag, valueDataEncryptor) == 44, "TavrelHeaderTag layout");

// The header with which the system's readers open an existing database.
inline TavrelHeaderTag TavrelOpenExistingTag()
{
    TavrelHeaderTag tag = {};
    tag.id = 0x10000;
    tag.kind = TAVREL_KIND_OPEN;
    tag.protection = TAVREL_PLAIN;
    return tag;
}

class IasDevReg : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head.
    virtual LONG STDMETHODCALLTYPE RegCloseKey(DEVREG_HKEY key) = 0;                                         // 7
    virtual LONG STDMETHODCALLTYPE RegCreateKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out) = 0;  // 8
    virtual LONG STDMETHODCALLTYPE RegCreateKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD reserved, TVCHAR* cls,
                                                  DWORD options, DWORD access, void* security, DEVREG_HKEY* out,
                                                  DWORD* disposition) = 0;                                 // 9
    virtual LONG STDMETHODCALLTYPE RegOpenKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out) = 0;  // 10
    virtual LONG STDMETHODCALLTYPE RegOpenKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD options, DWORD access,
                                                DEVREG_HKEY* out) = 0;  // 11
    virtual LONG STDMETHODCALLTYPE RegSetValue(DEVREG_HKEY key, const TVCHAR* path, DWORD type, const TVCHAR* data,
                                               DWORD size) = 0;  // 12
    virtual LONG STDMETHODCALLTYPE RegSetValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD reserved, DWORD type,
                                                 const BYTE* data, DWORD size) = 0;  // 13
    virtual LONG STDMETHODCALLTYPE RegQueryValue(DEVREG_HKEY key, const TVCHAR* path, TVCHAR* data,
                                                 LONG* size) = 0;  // 14
    virtual LONG STDMETHODCALLTYPE RegQueryValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD* reserved, DWORD* type,
                                                   BYTE* data, DWORD* size) = 0;                            // 15
    virtual LONG STDMETHODCALLTYPE RegDeleteValue(DEVREG_HKEY key, const TVCHAR* name) = 0;                 // 16
    virtual LONG STDMETHODCALLTYPE RegDeleteKey(DEVREG_HKEY key, const TVCHAR* path) = 0;                   // 17
    virtual LONG STDMETHODCALLTYPE RegEnumKey(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD size) = 0;  // 18
    virtual LONG STDMETHODCALLTYPE RegEnumKeyEx(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* size,
                                                DWORD* reserved, TVCHAR* cls, DWORD* classSize,
                                                void* lastWriteTime) = 0;  // 19
    virtual LONG STDMETHODCALLTYPE RegEnumValue(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* nameSize,
                                                DWORD* reserved, DWORD* type, BYTE* data,
                                                DWORD* dataSize) = 0;  // 20
    virtual LONG STDMETHODCALLTYPE RegFlushKey(DEVREG_HKEY key) = 0;   // 21
    virtual LONG STDMETHODCALLTYPE RegQueryInfoKey(DEVREG_HKEY key, TVCHAR* cls, DWORD* classSize, DWORD* reserved,
                                                   DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen,
                                                   DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                                                   DWORD* securityDescriptor,
                                                   void* lastWriteTime) = 0;                  // 22
    virtual BOOL STDMETHODCALLTYPE InitDevReg(const TVCHAR* path, TavrelHeaderTag* tag) = 0;  // 23
    virtual void STDMETHODCALLTYPE Shutdown() = 0;                                            // 24
    virtual DEVREG_HKEY STDMETHODCALLTYPE GetRootHKEY() = 0;                                  // 25
    virtual ULONG STDMETHODCALLTYPE VBDeleted() = 0;                                          // 26
    virtual void STDMETHODCALLTYPE FastRead() = 0;                                            // 27
    // Slot 28: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 28
};
