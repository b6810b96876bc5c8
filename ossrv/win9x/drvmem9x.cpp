// The driver memory of the Windows 9x OS services: the shared list helper's
// nodes come from the VMM heap, zero-filled.
#include "tvnew.h"
#include "vmmmem.h"

void* TvDriverNew(SIZE_T size) { return size != 0 ? _HeapAllocate(static_cast<DWORD>(size), HEAPZEROINIT) : nullptr; }

void TvDriverDelete(void* block)
{
    if (block != nullptr) _HeapFree(block, 0);
}
