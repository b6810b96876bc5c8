// CNTSys: loading and disconnecting kernel drivers by binary class id. The
// maker's "BinaryClassID\{class}" key names the driver's service, device
// object and device type; the driver is loaded through its service key when
// its device is missing and connected with the version handshake.
#include "system.h"

#include "drvlinks.h"
#include "tvguid.h"

namespace {

const WCHAR kClassRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\BinaryClassID\\";
const WCHAR kServiceRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Capacity of the device and service names read from the class key.
const ULONG kNameBytes = 128;
const ULONG kNameChars = kNameBytes / sizeof(WCHAR);

// Paths built here: either root, then at most a GUID or a service name.
const ULONG kPathChars = 160;

// Appends text to out (capacity kPathChars with terminator) at *used.
bool Append(WCHAR* out, ULONG* used, const WCHAR* text)
{
    for (; *text != 0; ++text) {
        if (*used + 1 >= kPathChars) return false;
        out[(*used)++] = *text;
    }
    out[*used] = 0;
    return true;
}

void ClassKeyPath(REFCLSID clsid, WCHAR* out)
{
    ULONG used = 0;
    WCHAR guid[tvguid::kTextLength + 1];
    tvguid::Format(clsid, guid);
    Append(out, &used, kClassRoot);
    Append(out, &used, guid);
}

// What the class key says of its driver.
struct DriverEntry {
    ULONG deviceType;
    WCHAR deviceName[kNameChars + 1];
    WCHAR servicePath[kPathChars];
};

// Reads a REG_SZ of at most kNameBytes; the result is always terminated.
NTSTATUS ReadName(WCHAR* key, const WCHAR* name, WCHAR* out)
{
    ULONG type = REG_SZ;
    ULONG size = kNameBytes;
    out[kNameChars] = 0;
    return CNTSys::_RegQueryValue(key, const_cast<WCHAR*>(name), &type, out, &size);
}

NTSTATUS ReadDword(WCHAR* key, const WCHAR* name, ULONG* out)
{
    ULONG type = REG_DWORD;
    ULONG size = sizeof(ULONG);
    *out = 0;
    return CNTSys::_RegQueryValue(key, const_cast<WCHAR*>(name), &type, out, &size);
}

// A driver that could not be had: out of memory when memory was refused on
// the way (the caller must not go on as if the driver were merely absent),
// else E_FAIL.
HRESULT LoadFailure(NTSTATUS status)
{
    return status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY ? E_OUTOFMEMORY : E_FAIL;
}

NTSTATUS ReadDriverEntry(WCHAR* key, DriverEntry* entry)
{
    WCHAR service[kNameChars + 1];
    NTSTATUS status = ReadDword(key, u"FileDeviceType", &entry->deviceType);
    if (NT_SUCCESS(status)) status = ReadName(key, u"DeviceName", entry->deviceName);
    if (NT_SUCCESS(status)) status = ReadName(key, u"ServiceName", service);
    if (!NT_SUCCESS(status)) return status;
    ULONG used = 0;
    return Append(entry->servicePath, &used, kServiceRoot) && Append(entry->servicePath, &used, service)
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Class ids whose last load was skipped for the feature scale: their
// drivers were never connected, so an unload sends them nothing.
const ULONG kSkippedCapacity = 32;
GUID g_skipped[kSkippedCapacity];
ULONG g_skippedCount = 0;
KSPIN_LOCK g_skippedLock = 0;

void MarkSkipped(REFCLSID clsid, bool skipped)
{
    KIRQL old;
    KeAcquireSpinLock(&g_skippedLock, &old);
    ULONG i = 0;
    while (i < g_skippedCount && !IsEqualGUID(g_skipped[i], clsid)) ++i;
    if (skipped && i == g_skippedCount && g_skippedCount < kSkippedCapacity) g_skipped[g_skippedCount++] = clsid;
    if (!skipped && i < g_skippedCount) g_skipped[i] = g_skipped[--g_skippedCount];
    KeReleaseSpinLock(&g_skippedLock, old);
}

bool WasSkipped(REFCLSID clsid)
{
    KIRQL old;
    KeAcquireSpinLock(&g_skippedLock, &old);
    bool found = false;
    for (ULONG i = 0; i < g_skippedCount && !found; ++i) found = IsEqualGUID(g_skipped[i], clsid);
    KeReleaseSpinLock(&g_skippedLock, old);
    return found;
}

// Connected drivers must answer at least this version.
const _INTERNAL_VERSION_INFO kRequiredVersion = {4, 0, 0};

}  // namespace

HRESULT CNTSys::LoadDriver(REFCLSID clsid, FEATURESCALE scale)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    WCHAR key[kPathChars];
    ClassKeyPath(clsid, key);
    ULONG serviceType;
    NTSTATUS status = ReadDword(key, u"ServiceType", &serviceType);
    if (!NT_SUCCESS(status)) return LoadFailure(status);
    if ((serviceType & (1UL << (ULONG(scale) % 32))) == 0) {
        MarkSkipped(clsid, true);
        return S_OK;
    }
    MarkSkipped(clsid, false);
    DriverEntry entry;
    status = ReadDriverEntry(key, &entry);
    if (NT_SUCCESS(status))
        status = OsLoadSysDriver(entry.servicePath, entry.deviceName, entry.deviceType, kRequiredVersion);
    return NT_SUCCESS(status) ? S_OK : LoadFailure(status);
}

HRESULT CNTSys::UnloadDriver(REFCLSID clsid)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    WCHAR key[kPathChars];
    ClassKeyPath(clsid, key);
    DriverEntry entry;
    if (!NT_SUCCESS(ReadDriverEntry(key, &entry))) return E_FAIL;
    if (WasSkipped(clsid)) return S_OK;
    return NT_SUCCESS(OsUnloadSysDriver(entry.servicePath, entry.deviceName, entry.deviceType)) ? S_OK : E_FAIL;
}
