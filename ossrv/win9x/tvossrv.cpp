// The image of the OS-services VxD: its declaration block, the only export,
// and the VxD's own operator new and delete.
#include <new>

#include "ossrvdevice.h"

extern "C" __attribute__((visibility("default"))) const VXD_DDB DDB = {
    WORD(TVOSSRV_Device_ID),
    4,
    12,
    {'T', 'v', 'O', 'S', 'S', 'r', 'v', ' '},
    0x80000000UL,  // initialisation order undefined
    OSSrv_Control,
    kOSSrvServices,
    3,
};

void* operator new(std::size_t size) { return OSSrv_Alloc(ULONG(size)); }
void* operator new[](std::size_t size) { return OSSrv_Alloc(ULONG(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return OSSrv_Alloc(ULONG(size)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return OSSrv_Alloc(ULONG(size)); }
void operator delete(void* p) noexcept { OSSrv_Free(p); }
void operator delete[](void* p) noexcept { OSSrv_Free(p); }
void operator delete(void* p, std::size_t) noexcept { OSSrv_Free(p); }
void operator delete[](void* p, std::size_t) noexcept { OSSrv_Free(p); }
