// The VxD class library's device base: handlers succeed by default, a
// refusal becomes the carry, Win32 requests answer in EAX.
#include "vxdclass.h"

#include <gtest/gtest.h>

namespace {

// Sends control messages through VxdControlDispatch to a plain VDevice and to this subclass, which
// refuses device init, records a new devnode and answers requests. The dispatcher picks the
// handler by message, feeds it from the registers and returns true, the carry, when the handler
// refuses.
class Refusing final : public VDevice {
public:
    BOOL OnDeviceInit(VMHANDLE) override { return FALSE; }
    BOOL OnPnpNewDevnode(DWORD devnode, DWORD loadType) override
    {
        seen = devnode * 16 + loadType;
        return TRUE;
    }
    DWORD OnW32DeviceIoControl(DIOCPARAMETERS* p) override { return p->dwIoControlCode == 7 ? 0 : 50; }
    DWORD seen = 0;
};

TEST(VxdClass, DefaultsRefusalsAndRequests)
{
    VDevice plain;
    Refusing refusing;
    const DWORD messages[] = {Sys_Critical_Init,
                              Device_Init,
                              Init_Complete,
                              System_Exit,
                              Sys_Critical_Exit,
                              Device_Reboot_Notify,
                              Crit_Reboot_Notify,
                              Sys_Dynamic_Device_Init,
                              Sys_Dynamic_Device_Exit,
                              PNP_NEW_DEVNODE,
                              0x0F};
    for (DWORD m : messages) {
        VXD_REGS r{};
        EXPECT_FALSE(VxdControlDispatch(&plain, m, &r)) << m;
        EXPECT_EQ(VxdControlDispatch(&refusing, m, &r), m == Device_Init) << m;
    }
    VXD_REGS r{};
    r.EBX = 3;
    r.EDX = 2;
    VxdControlDispatch(&refusing, PNP_NEW_DEVNODE, &r);
    // EBX arrives as the devnode and EDX as the load type: 3 * 16 + 2 is 50, while swapped
    // arguments would give 35.
    EXPECT_EQ(refusing.seen, 50u);
    DIOCPARAMETERS p{};
    p.dwIoControlCode = 7;
    r.ESI = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(&p));
    EXPECT_FALSE(VxdControlDispatch(&refusing, W32_DEVICEIOCONTROL, &r));
    EXPECT_EQ(r.EAX, 0u);
    // ESI still points at p, so changing the code here is enough for the next dispatch; an error
    // goes into EAX.
    p.dwIoControlCode = 8;
    VxdControlDispatch(&refusing, W32_DEVICEIOCONTROL, &r);
    EXPECT_EQ(r.EAX, 50u);
}

}  // namespace
