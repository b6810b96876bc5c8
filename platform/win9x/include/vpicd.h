// VPICD: the virtual interrupt controller's services for VxDs that own a
// physical IRQ. A virtualized IRQ starts physically masked; the machine
// raises it with Tv9xAssertIrq, which (when unmasked and not still in
// service) calls the owners' hardware-interrupt procedures with the
// interrupt flag cleared, until one claims it. The IRQ stays in service
// until VPICD_Phys_EOI.
#pragma once

#include "vmm.h"

typedef DWORD IRQHANDLE;

// TRUE when the interrupt was the owner's (carry clear on the platform).
typedef BOOL (*VPICD_HW_INT_PROC)(IRQHANDLE irq, VMHANDLE vm, PVOID refData);

#define VPICD_OPT_CAN_SHARE 0x0002
#define VPICD_OPT_REF_DATA 0x0004

typedef struct {
    WORD VID_IRQ_Number;
    WORD VID_Options;
    VPICD_HW_INT_PROC VID_Hw_Int_Proc;
    DWORD VID_IRET_Time_Out;
    PVOID VID_Hw_Int_Ref;  // with VPICD_OPT_REF_DATA
} VPICD_IRQ_DESCRIPTOR;

// 0 for an IRQ above 15, no procedure, or an IRQ already virtualized where
// either side cannot share.
VXDAPI IRQHANDLE VPICD_Virtualize_IRQ(const VPICD_IRQ_DESCRIPTOR* descriptor);
// Gives the IRQ back (its owner no longer called); unknown handles do nothing.
VXDAPI VOID VPICD_Force_Default_Behavior(IRQHANDLE irq);
VXDAPI VOID VPICD_Phys_EOI(IRQHANDLE irq);
VXDAPI VOID VPICD_Physically_Mask(IRQHANDLE irq);
VXDAPI VOID VPICD_Physically_Unmask(IRQHANDLE irq);

// The virtual interrupt request of the IRQ for one VM: the VM sees its
// interrupt until the owner clears the request.
VXDAPI VOID VPICD_Set_Int_Request(IRQHANDLE irq, VMHANDLE vm);
VXDAPI VOID VPICD_Clear_Int_Request(IRQHANDLE irq, VMHANDLE vm);
// Machine side: TRUE while a virtual request of that IRQ number is set for
// the VM (what a DOS program's interrupt handler would be called for).
VXDAPI BOOL Tv9xVirtualIntRequested(VMHANDLE vm, DWORD irqNumber);

// Machine side: raises the IRQ; TRUE when an owner claimed it.
VXDAPI BOOL Tv9xAssertIrq(DWORD irqNumber);
// Machine side: TRUE while the handle's IRQ is physically masked for it (a
// handle that is not virtualized counts as masked).
VXDAPI BOOL Tv9xIrqMasked(IRQHANDLE irq);
// Virtualized IRQ handles alive (tests, leak accounting).
VXDAPI DWORD Tv9xVirtualizedIrqs(void);
