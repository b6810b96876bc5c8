// The native thread-checking build links the adapter without the miniport
// libraries (its tests create no miniport): the adapter's creation table
// binds these, which refuse. A test that binds its own doubles overrides
// them (they are weak).
#include "adapter.h"

#define TSAN_NO_MINIPORT(name)                                                               \
    __attribute__((weak)) NTSTATUS name(IUnknown** miniport, REFCLSID, IUnknown*, POOL_TYPE) \
    {                                                                                        \
        *miniport = nullptr;                                                                 \
        return STATUS_NOT_IMPLEMENTED;                                                       \
    }

TSAN_NO_MINIPORT(CreateMiniportTopologyQ7X)
TSAN_NO_MINIPORT(CreateMiniportWaveCyclicQ7X)
TSAN_NO_MINIPORT(CreateMiniportWavePciQ7X)
TSAN_NO_MINIPORT(CreateMiniportMidiSynthQ7X)
TSAN_NO_MINIPORT(CreateMiniportMidiUartQ7X)
TSAN_NO_MINIPORT(CreateMiniportDmSynthQ7X)
TSAN_NO_MINIPORT(CreateMiniportDmUartQ7X)
