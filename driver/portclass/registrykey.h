// CRegistryKey: one open registry key of the port-class library.
#pragma once

#include "iregistrykey.h"
#include "pcobject.h"

// Owns a single key handle for its whole life: Init opens it, the IRegistryKey methods work
// through it and the destructor closes it. Lifetime and aggregation come from CUnknown.
class CRegistryKey : public IRegistryKey, public CUnknown {
public:
    // Opens nothing; until Init succeeds the key methods return STATUS_INVALID_PARAMETER.
    explicit CRegistryKey(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CRegistryKey)

    // Opens or creates the key of the kind keyType (PORT_CLASS_REGISTRY_KEY).
    NTSTATUS Init(ULONG keyType, ACCESS_MASK access, PVOID deviceObject, PVOID subDevice,
                  POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition);

    NTSTATUS STDMETHODCALLTYPE QueryKey(KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                        PULONG resultLength) override;
    NTSTATUS STDMETHODCALLTYPE EnumerateKey(ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                            PULONG resultLength) override;
    NTSTATUS STDMETHODCALLTYPE QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                                             PVOID info, ULONG length, PULONG resultLength) override;
    NTSTATUS STDMETHODCALLTYPE EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info,
                                                 ULONG length, PULONG resultLength) override;
    NTSTATUS STDMETHODCALLTYPE SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) override;
    NTSTATUS STDMETHODCALLTYPE QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE table, PVOID context) override;
    // The new key is a separate object with its own handle, opened relative to this one.
    NTSTATUS STDMETHODCALLTYPE NewSubKey(IRegistryKey** subKey, IUnknown* outer, ACCESS_MASK access,
                                         PUNICODE_STRING subKeyName, ULONG createOptions, PULONG disposition) override;
    NTSTATUS STDMETHODCALLTYPE DeleteKey() override;

private:
    // Private, so outside code can neither delete the object directly nor place it on the stack.
    ~CRegistryKey();
    // Init's helper for the interface kind; sets KeyHandle when it succeeds.
    NTSTATUS OpenDeviceInterfaceKey(ACCESS_MASK access, PDEVICE_OBJECT deviceObject, PVOID subDevice);

    // Null means no key is open. Closed by the destructor alone, so code that borrows it must not
    // close it.
    HANDLE KeyHandle = nullptr;
};
