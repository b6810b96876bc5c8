// VPICD's IRQ owners and CONFIGMG's devnodes and environment strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "configmg.h"
#include "vmmreg.h"
#include "vpicd.h"

namespace {

// Drives one interrupt line and one small device tree through their whole life. HwInt gets a
// Counter as its reference data, so owners sharing a line count their calls separately and each
// chooses its own answer. The interrupt test goes through unmask, assert and end of interrupt
// before a second owner joins, because delivery depends on that order. The device test keeps
// building on the same PCI devnode, so later expectations rest on the keys, resources and driver
// set earlier.
struct Counter {
    int calls = 0;
    // HwInt's answer: false declines the interrupt, so the next owner of a shared line is asked.
    bool claim = true;
    // Sampled inside the handler, since interrupts are on again once the assert returns.
    bool interruptsOff = false;
};

BOOL HwInt(IRQHANDLE, VMHANDLE, PVOID ref)
{
    auto* c = static_cast<Counter*>(ref);
    ++c->calls;
    c->interruptsOff = !Tv9xInterruptsEnabled();
    return c->claim;
}

TEST(Vpicd, MaskInServiceAndSharing)
{
    Counter a, b;
    VPICD_IRQ_DESCRIPTOR d{5, VPICD_OPT_CAN_SHARE | VPICD_OPT_REF_DATA, HwInt, 500, &a};
    const IRQHANDLE ha = VPICD_Virtualize_IRQ(&d);
    ASSERT_NE(ha, 0u);
    EXPECT_FALSE(Tv9xAssertIrq(5)) << "masked until unmasked";
    VPICD_Physically_Unmask(ha);
    EXPECT_TRUE(Tv9xAssertIrq(5));
    EXPECT_TRUE(a.interruptsOff);
    EXPECT_TRUE(Tv9xInterruptsEnabled());
    EXPECT_FALSE(Tv9xAssertIrq(5)) << "in service until the end of interrupt";
    VPICD_Phys_EOI(ha);

    // Only the reference changes. The separate counts below need the first owner to keep the
    // reference it registered with.
    d.VID_Hw_Int_Ref = &b;
    const IRQHANDLE hb = VPICD_Virtualize_IRQ(&d);
    ASSERT_NE(hb, 0u);
    VPICD_Physically_Unmask(hb);
    a.claim = false;
    EXPECT_TRUE(Tv9xAssertIrq(5)) << "the second owner claims it";
    // One call from the first delivery and one from this one, which it declines; the asserts made
    // while masked or in service added none.
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(b.calls, 1);
    VPICD_Phys_EOI(hb);

    VPICD_IRQ_DESCRIPTOR alone{5, VPICD_OPT_REF_DATA, HwInt, 500, &a};
    EXPECT_EQ(VPICD_Virtualize_IRQ(&alone), 0u) << "cannot share";
    // The two interrupt controllers serve IRQs 0 to 15, so 16 is the first number out of range.
    VPICD_IRQ_DESCRIPTOR bad{16, 0, HwInt, 500, nullptr};
    EXPECT_EQ(VPICD_Virtualize_IRQ(&bad), 0u);
    VPICD_Force_Default_Behavior(ha);
    VPICD_Force_Default_Behavior(hb);
    EXPECT_EQ(Tv9xVirtualizedIrqs(), 0u);
    EXPECT_FALSE(Tv9xAssertIrq(5));
}

TEST(ConfigMg, DevNodesKeysAndEnvironment)
{
    Tv9xResetDevNodes();
    Tv9xResetRegistry();
    const DEVNODE pci = Tv9xCreateDevNode("PCI\\VEN_1102&DEV_0008\\BUS_00&DEV_0E&FUNC_00", 0);
    ASSERT_NE(pci, 0u);
    EXPECT_EQ(Tv9xCreateDevNode("pci\\ven_1102&dev_0008\\bus_00&dev_0e&func_00", 0), 0u) << "duplicate";
    EXPECT_EQ(Tv9xCreateDevNode("X", 999), 0u) << "unknown parent";
    const DEVNODE child = Tv9xCreateDevNode("VIRTUAL\\CHILD", pci);
    DEVNODE found = 0, parent = 0;
    ASSERT_EQ(CONFIGMG_Locate_DevNode(&found, "virtual\\child", 0), static_cast<DWORD>(CR_SUCCESS));
    EXPECT_EQ(found, child);
    ASSERT_EQ(CONFIGMG_Get_Parent(&parent, child, 0), static_cast<DWORD>(CR_SUCCESS));
    EXPECT_EQ(parent, pci);
    EXPECT_EQ(CONFIGMG_Locate_DevNode(&found, "NONE", 0), static_cast<DWORD>(CR_NO_SUCH_DEVNODE));

    const std::string key = "Enum\\PCI\\VEN_1102&DEV_0008\\BUS_00&DEV_0E&FUNC_00";
    char buffer[256];
    ASSERT_EQ(CONFIGMG_Get_DevNode_Key(pci, nullptr, buffer, sizeof buffer, CM_REGISTRY_HARDWARE),
              static_cast<DWORD>(CR_SUCCESS));
    EXPECT_EQ(buffer, key);
    // The key has 48 characters and needs 49 bytes with its terminator, so a buffer of key.size()
    // is one short.
    EXPECT_EQ(CONFIGMG_Get_DevNode_Key(pci, nullptr, buffer, key.size(), CM_REGISTRY_HARDWARE),
              static_cast<DWORD>(CR_BUFFER_SMALL));
    EXPECT_EQ(CONFIGMG_Get_DevNode_Key(pci, nullptr, buffer, sizeof buffer, CM_REGISTRY_SOFTWARE),
              static_cast<DWORD>(CR_NO_SUCH_DEVNODE))
        << "no driver key yet";
    HKEY hk;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, key.c_str(), &hk), ERROR_SUCCESS);
    // Ten characters and the terminator make 11 bytes. This value supplies the MEDIA\0001 part of
    // the software key below.
    ASSERT_EQ(RegSetValueEx(hk, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>("MEDIA\\0001"), 11), ERROR_SUCCESS);
    RegCloseKey(hk);
    ASSERT_EQ(CONFIGMG_Get_DevNode_Key(pci, "Settings", buffer, sizeof buffer, CM_REGISTRY_SOFTWARE),
              static_cast<DWORD>(CR_SUCCESS));
    EXPECT_STREQ(buffer, "System\\CurrentControlSet\\Services\\Class\\MEDIA\\0001\\Settings");
    EXPECT_EQ(CONFIGMG_Get_DevNode_Key(12345, nullptr, buffer, sizeof buffer, 0),
              static_cast<DWORD>(CR_INVALID_DEVNODE));

    // The devnode's key below HKEY_DYN_DATA names its hardware key.
    char dyn[64];
    std::snprintf(dyn, sizeof dyn, "Config Manager\\Enum\\%08lX", static_cast<unsigned long>(pci));
    ASSERT_EQ(RegOpenKey(HKEY_DYN_DATA, dyn, &hk), ERROR_SUCCESS);
    char id[128] = {};
    DWORD type = 0, size = sizeof id;
    ASSERT_EQ(RegQueryValueEx(hk, "HardWareKey", nullptr, &type, reinterpret_cast<BYTE*>(id), &size), ERROR_SUCCESS);
    EXPECT_STREQ(id, "PCI\\VEN_1102&DEV_0008\\BUS_00&DEV_0E&FUNC_00");
    RegCloseKey(hk);

    // Allocated resources and the driver's configuration events.
    CMCONFIG config{}, back{};
    config.wNumIOPorts = 1;
    config.wIOPort_Base[0] = 0xE000;
    config.wIOPort_Length[0] = 0x40;
    config.wNumIRQs = 1;
    config.bIRQRegisters[0] = 11;
    ASSERT_TRUE(Tv9xSetDevNodeConfig(pci, &config));
    config.wNumIRQs = 8;
    EXPECT_FALSE(Tv9xSetDevNodeConfig(pci, &config)) << "more IRQs than the record holds";
    ASSERT_EQ(CONFIGMG_Get_Alloc_Log_Conf(&back, pci, 0), static_cast<DWORD>(CR_SUCCESS));
    EXPECT_EQ(back.wIOPort_Base[0], 0xE000);
    EXPECT_EQ(back.bIRQRegisters[0], 11);
    EXPECT_EQ(Tv9xSendConfigEvent(pci, CONFIG_START), static_cast<DWORD>(CR_NO_SUCH_DEVNODE)) << "no driver yet";
    // Static, so the lambda can reach it without a capture and still convert to a plain function
    // pointer.
    static DWORD events;
    events = 0;
    auto handler = [](DWORD function, DWORD, DEVNODE, PVOID ref, DWORD) -> CONFIGRET {
        // Appends each event as one hex digit, number plus one, so that an event numbered 0 still
        // shows. Events 1 and 2 in turn would give 23h.
        events = events * 16 + function + 1;
        return *static_cast<CONFIGRET*>(ref);
    };
    // The handler reads its result through a pointer to this local, which has to outlive the
    // events sent below.
    CONFIGRET answer = CR_SUCCESS;
    ASSERT_EQ(CONFIGMG_Register_Device_Driver(pci, handler, &answer, 0), static_cast<DWORD>(CR_SUCCESS));
    EXPECT_EQ(Tv9xSendConfigEvent(pci, CONFIG_START), static_cast<DWORD>(CR_SUCCESS));
    EXPECT_EQ(Tv9xSendConfigEvent(pci, CONFIG_STOP), static_cast<DWORD>(CR_SUCCESS));
    EXPECT_EQ(events, (CONFIG_START + 1) * 16 + CONFIG_STOP + 1) << "start, then stop";
    EXPECT_EQ(CONFIGMG_Register_Device_Driver(999, handler, &answer, 0), static_cast<DWORD>(CR_INVALID_DEVNODE));

    Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
    EXPECT_STREQ(MMDEVLDR_GetEnvironmentString("WINDIR"), "C:\\WINDOWS");
    // A null value removes the variable, whatever case its name was set in.
    Tv9xSetEnvironmentString("WinDir", nullptr);
    EXPECT_EQ(MMDEVLDR_GetEnvironmentString("windir"), nullptr);
    Tv9xResetDevNodes();
    Tv9xResetRegistry();
}

}  // namespace
