// The VxD shell of the emulation: control messages, one-time
// initialisation, the hooks on DOSMGR's application services and the
// device's one service.
#include "dosmgr.h"
#include "th16vxd.h"
#include "vxdclass.h"

namespace {

// Becomes true only after both DOSMGR hooks and the device manager are in place, so a repeated
// init returns 0 without hooking twice and an exit without a successful init does nothing. While
// hooked, application begins and ends pass through BeginHook and EndHook, which count and announce
// them before chaining to the previous handler.
bool g_initialised;
TH16DeviceManager* g_manager;
DOSMGR_APP_HANDLER g_previousBegin, g_previousEnd;

VOID BeginHook(VMHANDLE vm, DWORD segment)
{
    if (vm != Get_Sys_VM_Handle()) {
        TH16_CountAppBegin(vm);
        // The segment is turned into a linear address: 0x1234 becomes 0x12340.
        TH16_NotifyAppBegin(vm, segment << 4);
    }
    g_previousBegin(vm, segment);
}

VOID EndHook(VMHANDLE vm, DWORD segment)
{
    if (vm != Get_Sys_VM_Handle()) {
        TH16_CountAppEnd(0, vm);
        TH16_NotifyAppEnd(vm, 0);
    }
    g_previousEnd(vm, segment);
}

void NotifyVmGone(VMHANDLE vm, ULONG flags)
{
    TH16_CountAppEnd(flags, vm);
    TH16_NotifyAppEnd(vm, flags);
}

}  // namespace

ULONG TH16_DynamicInit()
{
    if (g_initialised) return 0;
    // Both tables are emptied before the hooks go in, because a hook may run and use them as soon
    // as it is installed.
    ClearAppCallbacks();
    ClearApplicationTable();
    if (!Hook_Device_Service(DOSMGR_Begin_V86_App_Service, BeginHook, &g_previousBegin)) return 1;
    if (!Hook_Device_Service(DOSMGR_End_V86_App_Service, EndHook, &g_previousEnd)) {
        Unhook_Device_Service(DOSMGR_Begin_V86_App_Service, BeginHook);
        return 1;
    }
    if (CreateDeviceManager(&g_manager) != 0) {
        // Undo in reverse order, so that a failed init leaves no hook behind and can be tried
        // again.
        Unhook_Device_Service(DOSMGR_End_V86_App_Service, EndHook);
        Unhook_Device_Service(DOSMGR_Begin_V86_App_Service, BeginHook);
        return 1;
    }
    g_initialised = true;
    return 0;
}

ULONG TH16_DynamicExit()
{
    if (!g_initialised) return 0;
    DestroyDeviceManager(g_manager);
    g_manager = nullptr;
    Unhook_Device_Service(DOSMGR_End_V86_App_Service, EndHook);
    Unhook_Device_Service(DOSMGR_Begin_V86_App_Service, BeginHook);
    g_initialised = false;
    return 0;
}

void TH16_Get_Version(VXD_REGS* regs)
{
    regs->EDX = 0x10000;
    regs->EAX = 0;
    regs->Carry = FALSE;
}

const VXD_SERVICE kTH16Services[1] = {TH16_Get_Version};

BOOL TH16_Control(DWORD message, VXD_REGS* regs)
{
    switch (message) {
    case Sys_Dynamic_Device_Init:
        return TH16_DynamicInit() != 0;
    case Sys_Dynamic_Device_Exit:
        return TH16_DynamicExit() != 0;
    case PNP_NEW_DEVNODE:
        // The configuration handler takes the devnode's events from now on.
        MMDEVLDR_Register_Device_Driver(regs->EBX, TH16_ConfigHandler, g_manager);
        regs->EAX = 0;
        return TRUE;
    case VM_Not_Executeable:
        // The added high bits keep the flags non-zero even when EDX is 0, while an ordinary end
        // reported by EndHook carries 0.
        NotifyVmGone(reinterpret_cast<VMHANDLE>(static_cast<ULONG_PTR>(regs->EBX)), regs->EDX | 0xF0000000UL);
        return FALSE;
    default:
        return FALSE;
    }
}
