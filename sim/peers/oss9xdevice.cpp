// The OS services of the Windows 9x machine's DOS road: the OS-services VxD
// image (tvossrv.vxd) from the machine's VxD folder, loaded once more by
// the machine so that the services stand before the emulation connects.
#include "dospeers.h"

#include "vxdldr.h"

namespace tvdos {

namespace {
constexpr DWORD kOssDeviceId = 0x3FF8;
}

bool InstallOsServicesDevice(std::string* error)
{
    const VXD_DDB* ddb = nullptr;
    const DWORD e = VXDLDR_LoadDevice("tvossrv.vxd", 1, &ddb);
    if (e != 0) *error = "the OS-services VxD did not load (VXDLDR error " + std::to_string(e) + ")";
    return e == 0;
}

void UninstallOsServicesDevice() { VXDLDR_UnloadDevice(kOssDeviceId, nullptr); }

}  // namespace tvdos
