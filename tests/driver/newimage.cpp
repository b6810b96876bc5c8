// A test image with the driver's own operator new. DriverEntry takes a
// record from the test, allocates through plain `new`, and reports what it
// saw; the kernel's pool accounting shows where the memory came from.
#include "ntkern.h"
#include "tvnew.h"

#include <cstring>

struct NewProbe {
    ULONG size;
    void* block;    // out: what new gave
    ULONG allZero;  // out: every byte was zero
    ULONG deleted;  // in: free the block before returning
};

extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(void* context, void*)
{
    auto* probe = static_cast<NewProbe*>(context);
    char* p = new char[probe->size];
    probe->block = p;
    probe->allZero = 1;
    for (ULONG i = 0; p != nullptr && i < probe->size; ++i)
        if (p[i] != 0) probe->allZero = 0;
    if (probe->deleted) delete[] p;
    return STATUS_SUCCESS;
}
