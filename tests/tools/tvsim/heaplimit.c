/* Preloaded into a tvsim run (LD_PRELOAD, or QEMU_SET_ENV under emulation):
   every allocation of HEAPLIMIT_BYTES bytes or more fails as an allocation
   the process has no room for does (null, ENOMEM), so that a run meets its
   memory running out at a point the test chooses, the same on every host.
   Smaller ones go to the C library's own allocator. */
#include <errno.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static int Refused(size_t size)
{
    static size_t limit;
    static int read;
    if (!read) {
        const char* given = getenv("HEAPLIMIT_BYTES");
        limit = given != NULL ? strtoul(given, NULL, 10) : 0;
        read = 1;
    }
    if (limit == 0 || size < limit) return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size) { return Refused(size) ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size)
{
    if (size != 0 && count > (size_t)-1 / size) {
        errno = ENOMEM;
        return NULL;
    }
    return Refused(count * size) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) { return Refused(size) ? NULL : __libc_realloc(block, size); }

void* memalign(size_t alignment, size_t size) { return Refused(size) ? NULL : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size)
{
    void* p = Refused(size) ? NULL : __libc_memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *block = p;
    return 0;
}
