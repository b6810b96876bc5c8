// The default scenario's kernel-mode client of the OS services: the machine
// connects as a driver would (the "TVOSSNT" service is loaded on demand by
// the first connect), reports what the OS services answer, and disconnects.
#include "machine.h"

#include "drvlinks.h"
#include "iassystem.h"

#include <cstdio>

namespace tvsim {

namespace {

// Callers cast signed status codes to ULONG first, so E_FAIL prints as 0x80004005.
std::string Hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

// Asks the OS services' device for its version by name, separately from the IasOSSrv interface.
bool DeviceVersion(_INTERNAL_VERSION_INFO* version)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, OSSRV_DEVICE_NAME);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device))) return false;
    NTSTATUS status = DevIoCtlSynchronize(IOCTL_SYSDRV_GET_VERSION(OSSRV_DEVICE_TYPE), device, nullptr, 0, version,
                                          sizeof(*version), TRUE);
    // The file object's reference keeps the device in place, so it is dropped only after the
    // request has finished.
    ObDereferenceObject(file);
    return NT_SUCCESS(status);
}

// A class id nobody registers.
TV_DEFINE_GUID(CLSID_Unregistered, 0x0BADC1A5, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);

}  // namespace

// After a successful connect every check runs even if an earlier one failed; ok gathers the
// results, so the report is complete and the disconnect is reached.
bool Machine::RunOsServicesScenario(std::ostream& out)
{
    const _INTERNAL_VERSION_INFO required = {4, 0, 0};
    IasOSSrv* os = nullptr;
    NTSTATUS status = OsSrv_SYS_Connect(&os, required);
    if (!NT_SUCCESS(status) || os == nullptr) {
        out << "  OS services: connect failed, status " << Hex(ULONG(status)) << "\n";
        return false;
    }
    _INTERNAL_VERSION_INFO version = {};
    // A version that cannot be read only leaves out this line; it does not fail the scenario.
    if (DeviceVersion(&version))
        out << "  OS services: \\Device\\OSSRV loaded on first connect, version " << version.MajorVersion << "."
            << version.MinorVersion << "." << version.BuildNumber << "\n";

    bool ok = true;
    void* system = nullptr;
    HRESULT hr = os->QueryInterface(IID_IasSystem2, &system);
    out << "  OS services: platform layer (IasSystem2) " << (SUCCEEDED(hr) ? "answered" : "missing") << "\n";
    // A successful query hands over a reference, and only the answer was wanted.
    if (SUCCEEDED(hr)) static_cast<ITvAggregatable*>(system)->Release();
    ok = ok && SUCCEEDED(hr);

    // Publishes os under the unused id, looks it up and expects the same pointer back.
    hr = os->RegisterExternalInterface(CLSID_Unregistered, os);
    ITvUnknown* found = nullptr;
    HRESULT query = os->QueryExternalInterface(CLSID_Unregistered, &found);
    if (SUCCEEDED(query)) found->Release();
    // Must come before the creation test below, which needs the id unregistered again.
    os->UnregisterExternalInterface(CLSID_Unregistered);
    out << "  OS services: published interface registered " << Hex(ULONG(hr)) << ", found " << Hex(ULONG(query))
        << "\n";
    ok = ok && SUCCEEDED(hr) && SUCCEEDED(query) && found == os;

    void* object = nullptr;
    hr = os->TvCreateInstance(CLSID_Unregistered, nullptr, 1, IID_ITvUnknown, &object);
    out << "  OS services: create instance of an unregistered class "
        << (hr == E_FAIL ? "refused, as it should be (E_FAIL " + Hex(ULONG(hr)) + ")"
                         : "-> " + Hex(ULONG(hr)) + ", not E_FAIL")
        << "\n";
    // Refusal is the pass here: success or any other error code fails the scenario.
    ok = ok && hr == E_FAIL;

    // The interface is released before the connection it came from is closed.
    os->Release();
    status = OsSrv_SYS_Disconnect();
    out << "  OS services: disconnected, status " << Hex(ULONG(status)) << "\n";
    return ok && NT_SUCCESS(status);
}

}  // namespace tvsim
