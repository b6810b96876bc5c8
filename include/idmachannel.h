// IDmaChannel: a DMA channel with one common buffer; IDmaChannelSlave adds
// the system (ISA-style) DMA controller operations. The wave miniports'
// cyclic sound sources implement IDmaChannel too, so the slot order binds
// both sides.
#pragma once

#include "nttypes.h"
#include "tvguid.h"
#include "tvunknown.h"

// {22C6AC61-851B-11D0-9A7F-00AA0038ACFE}
TV_DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
// {22C6AC62-851B-11D0-9A7F-00AA0038ACFE}
TV_DEFINE_GUID(IID_IDmaChannelSlave, 0x22C6AC62, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

// IUnknown takes slots 0 to 2, so the methods here run from 3 to 14 and IDmaChannelSlave continues
// at 15. A method added or moved here shifts the slots of the derived interface as well.
class IDmaChannel : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG bufferSize,
                                                      PPHYSICAL_ADDRESS physicalAddressConstraint) = 0;  // 3
    virtual void STDMETHODCALLTYPE FreeBuffer() = 0;                                                     // 4
    virtual ULONG STDMETHODCALLTYPE TransferCount() = 0;                                                 // 5
    virtual ULONG STDMETHODCALLTYPE MaximumBufferSize() = 0;                                             // 6
    virtual ULONG STDMETHODCALLTYPE AllocatedBufferSize() = 0;                                           // 7
    virtual ULONG STDMETHODCALLTYPE BufferSize() = 0;                                                    // 8
    // Changes the size in use that BufferSize reports, while AllocatedBufferSize keeps the size of
    // the memory itself. A 64 KB buffer can so serve as a 16 KB one, but the size in use must not
    // exceed the allocated size.
    virtual void STDMETHODCALLTYPE SetBufferSize(ULONG bufferSize) = 0;                                  // 9
    virtual PVOID STDMETHODCALLTYPE SystemAddress() = 0;                                                 // 10
    virtual PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() = 0;                                    // 11
    virtual PADAPTER_OBJECT STDMETHODCALLTYPE GetAdapterObject() = 0;                                    // 12
    virtual void STDMETHODCALLTYPE CopyTo(PVOID destination, PVOID source, ULONG byteCount) = 0;         // 13
    // Like CopyTo it takes the destination first, as memcpy does; the DMA buffer is the
    // destination there and the source here.
    virtual void STDMETHODCALLTYPE CopyFrom(PVOID destination, PVOID source, ULONG byteCount) = 0;       // 14
};
typedef IDmaChannel* PDMACHANNEL;

class IDmaChannelSlave : public IDmaChannel {
public:
    // The direction is seen from memory: TRUE moves the buffer to the device (playback), FALSE
    // fills the buffer from it (capture).
    virtual NTSTATUS STDMETHODCALLTYPE Start(ULONG mapSize, BOOLEAN writeToDevice) = 0;  // 15
    virtual NTSTATUS STDMETHODCALLTYPE Stop() = 0;                                       // 16
    virtual ULONG STDMETHODCALLTYPE ReadCounter() = 0;                                   // 17
    // The controller counts down, so the value is what remains: with 1024 bytes left of a
    // 4096-byte map, the transfer has reached offset 3072.
    virtual NTSTATUS STDMETHODCALLTYPE WaitForTC(ULONG timeout) = 0;                     // 18
};
typedef IDmaChannelSlave* PDMACHANNELSLAVE;
