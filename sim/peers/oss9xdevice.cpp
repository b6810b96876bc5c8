// The OS-services device of the Windows 9x machine: the real root object
// over the 9x system layer behind the device id and services of the OS
// services' VxD, built into the machine.
#include "dospeers.h"

#include "hwreg.h"
#include "ossrv.h"
#include "sys9x.h"
#include "vxdldr.h"

namespace {

IasOSSrv* g_root;
ULONG g_clients;

BOOL Control(DWORD message, VXD_REGS*)
{
    if (message == Sys_Dynamic_Device_Init) {
        OSSrvFactory::pCreateSystem = &C9xSys::CreateSystemObject;
        OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
        if (OSSrvCreate(&g_root) < 0) return TRUE;
        if (OSSrvInit(g_root) < 0) {
            g_root->Release();
            g_root = nullptr;
            return TRUE;
        }
        // The machine is up: files go through ring 0.
        IasSystem* system = nullptr;
        if (g_root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) >= 0 && system) {
            system->PostBootInit();
            system->Release();
        }
    } else if (message == Sys_Dynamic_Device_Exit && g_root) {
        OSSrvExit(g_root);
        g_root->Release();
        g_root = nullptr;
    }
    return FALSE;
}

void Version(VXD_REGS* r) { r->EAX = 1; }
void Connect(VXD_REGS* r)
{
    ++g_clients;
    r->EAX = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(g_root));
}
void Disconnect(VXD_REGS*)
{
    if (g_clients) --g_clients;
}

const VXD_SERVICE kServices[3] = {Version, Connect, Disconnect};
const VXD_DDB kDdb = {0x3FF8, 4, 0, {'T', 'v', 'O', 'S', 'S', 'r', 'v', ' '}, 0x80000000UL, Control, kServices, 3};

}  // namespace

namespace tvdos {

bool InstallOsServicesDevice(std::string* error)
{
    const DWORD e = Tv9xRegisterDevice("tvossrv.vxd", &kDdb, nullptr);
    if (e != 0) *error = "the OS-services device did not start (VXDLDR error " + std::to_string(e) + ")";
    return e == 0;
}

void UninstallOsServicesDevice() { VXDLDR_UnloadDevice(0x3FF8, "tvossrv.vxd"); }

}  // namespace tvdos
