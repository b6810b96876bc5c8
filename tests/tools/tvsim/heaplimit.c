/* Preloaded into a tvsim run (LD_PRELOAD, or QEMU_SET_ENV under emulation):
   allocations fail as one the process has no room for does (null, ENOMEM),
   so that a run meets its memory running out at a point the test chooses,
   the same on every host:
   - HEAPLIMIT_BYTES=B: every allocation of B bytes or more;
   - HEAPLIMIT_REFUSE=N: the Nth allocation of the process (counted from its
     start, the loader's calls into the C++ runtime's initializers
     included; a child counts on from its parent's count at the fork), or
     with "N+" the Nth and every later one;
   - HEAPLIMIT_COUNTS=FILE: each process writes the count it reached into
     FILE (an existing file, at least 4 bytes), kept as it goes, so that a
     process that ends without its exit handlers leaves it too; the file
     ends holding the highest count of any process;
   - HEAPLIMIT_FORK=E: every fork fails with the system's error E (11,
     EAGAIN, as the host says for a process it has no memory for as for the
     user's limit of processes; 12, ENOMEM).
   The rest go to the C library's own allocator, and forks to its fork. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static size_t g_limit, g_refuse, g_count;
static int g_onward, g_read;
static volatile unsigned* g_highest;

static void ReadSettings(void)
{
    const char* given = getenv("HEAPLIMIT_BYTES");
    g_limit = given != NULL ? strtoul(given, NULL, 10) : 0;
    given = getenv("HEAPLIMIT_REFUSE");
    if (given != NULL) {
        char* end = NULL;
        g_refuse = strtoul(given, &end, 10);
        g_onward = end != NULL && *end == '+';
    }
    given = getenv("HEAPLIMIT_COUNTS");
    if (given != NULL) {
        const int fd = open(given, O_RDWR | O_CLOEXEC);
        void* map = fd >= 0 ? mmap(NULL, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (map != MAP_FAILED) g_highest = map;
        if (fd >= 0) close(fd);
    }
    g_read = 1;
}

static int Refused(size_t size)
{
    if (!g_read) ReadSettings();
    const size_t n = __atomic_add_fetch(&g_count, 1, __ATOMIC_RELAXED);
    if (g_highest != NULL) {
        unsigned seen = *g_highest;
        while (seen < n && !__atomic_compare_exchange_n(g_highest, &seen, (unsigned)n, 0, __ATOMIC_RELAXED,
                                                        __ATOMIC_RELAXED)) {}
    }
    if ((g_limit != 0 && size >= g_limit) || (g_refuse != 0 && (n == g_refuse || (g_onward && n > g_refuse)))) {
        errno = ENOMEM;
        return 1;
    }
    return 0;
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

pid_t fork(void)
{
    const char* given = getenv("HEAPLIMIT_FORK");
    if (given != NULL && atoi(given) != 0) {
        errno = atoi(given);
        return -1;
    }
    pid_t (*next)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next();
}
