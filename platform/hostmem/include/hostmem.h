// What the machine's stand-ins take of the host's memory for the machine
// and its drivers (pool, common buffers, pages, the VMM's heap, driver and
// VxD images), counted in one sequence per process, and the last of it the
// host refused.
//
// The low-resources simulation refuses by that count, as the host does when
// it has no memory left: TVSIM_LOW_RESOURCES=N refuses the Nth counted
// allocation of the process, N+ the Nth and every later one, and `count`
// refuses none. A process with it set says at its end, on standard error,
// "PROGRAM: low-resources simulation: C allocations counted, R refused"; a
// process given another value does not start (one line, exit status 1).
//
// The NT kernel and the VMM stand-ins share this one library, so that a
// process that loads both counts once.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What an allocation refused was.
typedef enum TvHostMemoryKind {
    TvHostPool = 1,      // executive pool (with what the kernel and the HAL keep there)
    TvHostCommonBuffer,  // a device's contiguous common buffer
    TvHostPages,         // a run of pages (the VMM's, or a loaded module's image)
    TvHostHeap,          // the VMM's heap
    TvHostImage,         // a driver or VxD image mapped by the loader
} TvHostMemoryKind;

// Counts one allocation the stand-in is about to ask of the host: 0 when the
// low-resources simulation refuses it (the caller then fails as when the
// host refuses), else nonzero.
int TvHostMemoryGranted(void);

// Records an allocation that was refused, by the simulation (`simulated`
// nonzero) or by the host: its kind, bytes and, for an image, its file name
// (else null).
void TvHostMemoryRefused(TvHostMemoryKind kind, size_t bytes, const char* name, int simulated);

// The bytes of the process's last allocation refused (0: none), and in
// `words` (`size` bytes, always terminated; may be null) what it means for
// the machine: "the machine's memory could not be reserved (WHAT: WHY)",
// with "; the process needs more memory than it may have (ulimit -v)" when
// the host refused it, as TvHostMemoryNoRoom words what the host refused.
size_t TvHostMemoryLastRefused(char* words, size_t size);

// The same words for memory the host refused with `error` for `what`.
void TvHostMemoryNoRoom(char* words, size_t size, const char* what, int error);

// Counted and refused as one allocation: the image file `path`, loaded
// (dlopen, RTLD_NOW | RTLD_LOCAL). Null when it is not loaded; *noMemory
// tells whether for want of memory (recorded as a refusal, with the file's
// size) rather than for what the file holds.
void* TvHostMemoryLoadImage(const char* path, int* noMemory);

// Counted and refused as one allocation: `bytes` of zero-filled pages that
// may be read, written and executed (a loaded module's image), null when
// refused; and their release.
void* TvHostMemoryMapExecutable(size_t bytes);
void TvHostMemoryUnmapExecutable(void* base, size_t bytes);

// Tests: the simulation as TVSIM_LOW_RESOURCES=value sets it (null: off),
// its count and the last refusal started afresh; 0 for a value that is
// none of its forms (nothing changes then). The allocations counted since.
int TvHostMemorySimulate(const char* value);
unsigned long long TvHostMemoryCounted(void);

// Prints the simulation's line once per process when TVSIM_LOW_RESOURCES is
// set. It runs at the process's exit; an ending that passes over exit
// handlers (_Exit) calls it first.
void TvHostMemoryReport(void);

#ifdef __cplusplus
}  // extern "C"
#endif
