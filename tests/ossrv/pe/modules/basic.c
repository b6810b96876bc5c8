/* A module with an entry point, exports, relocations and the runtime and
   kernel-library imports that the replacement table serves. */
typedef unsigned int size_t;
__declspec(dllimport) void* __cdecl malloc(size_t size);
__declspec(dllimport) void __cdecl free(void* p);
__declspec(dllimport) long __stdcall InterlockedIncrement(volatile long* p);
__declspec(dllimport) long __stdcall InterlockedDecrement(volatile long* p);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void); /* in no table, never called */

static int table[4] = {10, 20, 30, 40};
static int* pointers[4] = {&table[0], &table[1], &table[2], &table[3]}; /* relocated */
static long attaches;
static const char greeting[] = "basic";
const char* greetingPointer = greeting; /* relocated */

__declspec(dllexport) int __stdcall SumTable(void)
{
    int sum = 0;
    for (int i = 0; i < 4; ++i) sum += *pointers[i];
    return sum;
}

__declspec(dllexport) const char* __stdcall Greeting(void) { return greetingPointer; }

__declspec(dllexport) int __stdcall Counted(void) { return (int)attaches; }

/* Allocates a block, fills it, sums it and frees it; returns the sum. */
__declspec(dllexport) int __stdcall UseHeap(int count)
{
    int* block = (int*)malloc(count * sizeof(int));
    if (!block) return -1;
    int sum = 0;
    for (int i = 0; i < count; ++i) block[i] = i;
    for (int i = 0; i < count; ++i) sum += block[i];
    free(block);
    return sum;
}

__declspec(dllexport) long __stdcall Bump(long* p, int up)
{
    return up ? InterlockedIncrement(p) : InterlockedDecrement(p);
}

__declspec(dllexport) unsigned long __stdcall NeverCalled(void) { return GetTickCount(); }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)module;
    (void)reserved;
    if (reason == 1) InterlockedIncrement(&attaches);
    if (reason == 0) InterlockedDecrement(&attaches);
    return 1;
}

/* The addresses bound to the imports, as the module sees them. */
__declspec(dllexport) void* __stdcall BoundMalloc(void) { return (void*)malloc; }
__declspec(dllexport) void* __stdcall BoundIncrement(void) { return (void*)InterlockedIncrement; }

/* A C-runtime-convention export for the importing module. */
__declspec(dllexport) int __cdecl Scaled(int factor) { return factor * SumTable(); }
