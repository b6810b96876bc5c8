// IRegistryKey: one open registry key of the port-class library; results
// are the kernel registry routines' statuses.
#pragma once

#include "nttypes.h"
#include "tvguid.h"
#include "tvunknown.h"

// {E8DA4302-F304-11D0-958B-00C04FB925D3}
TV_DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// Kinds of key that PcNewRegistryKey opens.
enum PORT_CLASS_REGISTRY_KEY : ULONG {
    // The values are written out because a kind reaches PcNewRegistryKey as a plain number;
    // renumbering one would open a different kind of key.
    GeneralRegistryKey = 0,
    DeviceRegistryKey = 1,
    DriverRegistryKey = 2,
    HwProfileRegistryKey = 3,
    DeviceInterfaceRegistryKey = 4,
};

// The trailing numbers are vtable slots: IUnknown takes 0 to 2, so QueryKey lands in slot 3. Calls
// reach the port library's object by slot, so inserting, removing or reordering a method would
// send later calls to the wrong routine.
class IRegistryKey : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE QueryKey(KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                                PULONG resultLength) = 0;  // 3
    // index counts from 0; a caller raises it until STATUS_NO_MORE_ENTRIES comes back.
    virtual NTSTATUS STDMETHODCALLTYPE EnumerateKey(ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info,
                                                    ULONG length, PULONG resultLength) = 0;  // 4
    virtual NTSTATUS STDMETHODCALLTYPE QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                                                     PVOID info, ULONG length, PULONG resultLength) = 0;  // 5
    virtual NTSTATUS STDMETHODCALLTYPE EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info,
                                                         ULONG length, PULONG resultLength) = 0;  // 6
    virtual NTSTATUS STDMETHODCALLTYPE SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data,
                                                   ULONG dataSize) = 0;                                          // 7
    // The table must end with an entry whose QueryRoutine and Name are both null, or the scan runs
    // past the array.
    virtual NTSTATUS STDMETHODCALLTYPE QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE table, PVOID context) = 0;  // 8
    // On success the caller holds a reference on *subKey and must release it. outer is null unless
    // the new object is aggregated.
    virtual NTSTATUS STDMETHODCALLTYPE NewSubKey(IRegistryKey** subKey, IUnknown* outer, ACCESS_MASK access,
                                                 PUNICODE_STRING subKeyName, ULONG createOptions,
                                                 PULONG disposition) = 0;  // 9
    virtual NTSTATUS STDMETHODCALLTYPE DeleteKey() = 0;                    // 10
};
typedef IRegistryKey* PREGISTRYKEY;
