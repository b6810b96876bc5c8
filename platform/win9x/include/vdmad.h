// VDMAD: the virtual 8237 DMA controllers of the DOS sessions. Every VM has
// its own pair of controllers (channels 0-3 bytes, 4-7 words): the ports
// 0x00-0x0F and 0xC0-0xDF, the page registers 0x81-0x8F, each controller's
// flip-flop, mask, mode, base and current address and count. A VxD that
// virtualizes a channel is called back, in the VM that touched the
// controller, when that VM changes the channel's state (a write to its
// mask, mode, page, address or count) and, once it asks for them, when the
// VM reads its count or address back; what the callback writes into the
// virtual state is what the VM then reads.
//
// The virtual state gives the guest's buffer as a linear address of the VM
// and its size in bytes: for channels 4-7 the page register's bits 1-7 and
// the word address shifted left by one, the count in words times two.
#pragma once

#include "vmm.h"

typedef DWORD DMAHANDLE;

// Kinds of the virtualization callback.
#define VDMAD_EVENT_STATE 0    // the VM changed the channel's state
#define VDMAD_EVENT_COUNT 1    // the VM reads the current count
#define VDMAD_EVENT_UNUSED 2   // never sent here
#define VDMAD_EVENT_ADDRESS 3  // the VM reads the current address

typedef VOID (*VDMAD_CALLBACK)(DMAHANDLE channel, VMHANDLE vm, DWORD kind);

// Status bits of the virtual state.
#define VDMAD_STATUS_MASKED 0x01
#define VDMAD_STATUS_TC 0x02  // the count reached terminal count

// Bit of VDMAD_Set_Channel_Callbacks: call back on count and address reads.
#define VDMAD_CALLBACK_READS 0x00000001UL

// 0 for a channel above 7, the cascade channel 4, a null callback or a
// channel that another VxD virtualizes.
VXDAPI DMAHANDLE VDMAD_Virtualize_Channel(DWORD channel, VDMAD_CALLBACK callback);
VXDAPI VOID VDMAD_Unvirtualize_Channel(DMAHANDLE channel);
// The channel's callback flags become (flags & andMask) | orMask.
VXDAPI BOOL VDMAD_Set_Channel_Callbacks(DMAHANDLE channel, DWORD orMask, DWORD andMask);

// The base buffer (linear address, bytes), the mode byte as the VM wrote
// it and the status bits; FALSE for an unknown handle or VM.
VXDAPI BOOL VDMAD_Get_Virt_State(DMAHANDLE channel, VMHANDLE vm, DWORD* linear, DWORD* count, BYTE* mode, BYTE* status);
// The current count (bytes left; 0 is terminal count, read back as 0xFFFF)
// and the current address (linear) that the VM reads back.
VXDAPI BOOL VDMAD_Set_Virt_Count(DMAHANDLE channel, VMHANDLE vm, DWORD bytesLeft);
VXDAPI BOOL VDMAD_Set_Virt_Address(DMAHANDLE channel, VMHANDLE vm, DWORD linear);
// The controller's own handling of the VM's state: the machine has no
// physical DMA device, so it only counts.
VXDAPI VOID VDMAD_Default_Handler(DMAHANDLE channel, VMHANDLE vm);
// Whether the channel's addresses are translated for the VM (on by default).
VXDAPI VOID VDMAD_Disable_Translation(DMAHANDLE channel, VMHANDLE vm);
VXDAPI VOID VDMAD_Enable_Translation(DMAHANDLE channel, VMHANDLE vm);

// Machine and tests: default-handler calls for a channel; whether the VM's
// channel translates; channels virtualized.
VXDAPI DWORD Tv9xDmaDefaultHandled(DWORD channel);
VXDAPI BOOL Tv9xDmaTranslated(VMHANDLE vm, DWORD channel);
VXDAPI DWORD Tv9xVirtualizedDmaChannels(void);
