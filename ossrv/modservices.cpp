// Replacement routines bound to the imports of loaded modules. Kernel-library
// routines are __stdcall, runtime routines __cdecl, as the modules call them.
#include "modservices.h"

#include <cstring>

#include "kdprint.h"

namespace {

// Holds its own reference from dllservicesinit until dllservicesexit.
IasSystem* g_pSystem = nullptr;
// The replacements call through this pointer without testing it, so no module code may run before
// dllservicesinit has set it or after dllservicesexit has cleared it.
IasOSSrv* g_pOSSrv = nullptr;
// Imported as data, so the table gives out the address of this word. Zero tells modules that no
// workaround for the Pentium divide flaw is needed.
ULONG dllsrv__adjust_fdiv = 0;

// Under stdcall the callee pops the arguments, under cdecl the caller does. The casts in
// kReplacements erase the type, so a wrong convention compiles and then shifts the module's stack
// at run time.
#define WINAPI __attribute__((stdcall))
#define CRTAPI __attribute__((cdecl))

LONG WINAPI dllsrv_InterlockedIncrement(LONG* p)
{
    return static_cast<LONG>(g_pOSSrv->InterlockedIncrement(reinterpret_cast<ULONG*>(p)));
}
LONG WINAPI dllsrv_InterlockedDecrement(LONG* p)
{
    return static_cast<LONG>(g_pOSSrv->InterlockedDecrement(reinterpret_cast<ULONG*>(p)));
}

// Blocks of _malloc_dbg carry the size asked for in one word in front.
void* CRTAPI dllsrv_malloc_dbg(ULONG size, ...)
{
    // The extra word must not wrap the sum: 0xFFFFFFFB still gives 0xFFFFFFFF, but 0xFFFFFFFC
    // would give 0 and a block too small for its own header.
    if (size > 0xFFFFFFFFUL - sizeof(ULONG)) return nullptr;
    auto* block = static_cast<ULONG*>(g_pOSSrv->LockedHeapAlloc(size + sizeof(ULONG)));
    if (block == nullptr) return nullptr;
    block[0] = size;
    return block + 1;
}
void CRTAPI dllsrv_free_dbg(void* p, ...)
{
    // Steps back over the size word to the address the heap handed out, so p must come from
    // dllsrv_malloc_dbg and not from dllsrv_malloc.
    if (p != nullptr) g_pOSSrv->LockedHeapFree(static_cast<ULONG*>(p) - 1);
}

typedef void(CRTAPI* CRTINIT)();
void CRTAPI dllsrv_initterm(CRTINIT* first, CRTINIT* last)
{
    // The range excludes last, and null entries are skipped because such tables may hold empty
    // slots.
    for (; first < last; ++first) {
        if (*first != nullptr) (*first)();
    }
}

// Converts the floating-point top of stack to an integer, truncating; the
// result is in edx:eax and the value is popped.
extern "C" void dllsrv_ftol();
// The 12-byte frame holds the 64-bit result at 0, the caller's control word at 8 and a changed
// copy at 10. Setting both rounding bits (0x0C00) selects truncation, and the caller's word is
// loaded back before returning. For example, -2.7 becomes -2, with edx 0xFFFFFFFF and eax
// 0xFFFFFFFE.
asm(".text\n"
    ".p2align 4\n"
    "dllsrv_ftol:\n"
    "  subl $12, %esp\n"
    "  fnstcw 8(%esp)\n"
    "  movzwl 8(%esp), %eax\n"
    "  orl $0x0C00, %eax\n"
    "  movw %ax, 10(%esp)\n"
    "  fldcw 10(%esp)\n"
    "  fistpll (%esp)\n"
    "  fldcw 8(%esp)\n"
    "  movl (%esp), %eax\n"
    "  movl 4(%esp), %edx\n"
    "  addl $12, %esp\n"
    "  ret\n");

BOOL WINAPI dllsrv_HeapValidate(void*, ULONG, const void*) { return 1; }
BOOL WINAPI dllsrv_HeapFree(void*, ULONG, void* p)
{
    // Success is TRUE, as callers of the kernel library test it.
    return g_pOSSrv->LockedHeapFree(p) >= 0 ? 1 : 0;
}
void* WINAPI dllsrv_HeapAlloc(void*, ULONG, ULONG size) { return g_pOSSrv->LockedHeapAlloc(size); }
BOOL WINAPI dllsrv_HeapDestroy(void*) { return 1; }
// A nonzero handle reads as success. The heap routines here ignore their handle argument, so the
// value 1 is not dereferenced.
void* WINAPI dllsrv_HeapCreate(ULONG, ULONG, ULONG) { return reinterpret_cast<void*>(1); }
// Null reports failure, and under the Win32 contract the old block then stays valid and still
// belongs to the caller.
void* WINAPI dllsrv_HeapReAlloc(void*, ULONG, void*, ULONG) { return nullptr; }
void* WINAPI dllsrv_GetProcessHeap() { return nullptr; }
void CRTAPI dllsrv_chkesp() {}
int CRTAPI dllsrv_purecall()
{
    DbgPrint("Pure virtual function called in DLL!\n");
    return 0;
}

typedef int(CRTAPI* CRTONEXIT)();
// Appends function to a table allocated with _malloc_dbg while it has room.
CRTONEXIT CRTAPI dllsrv_dllonexit(CRTONEXIT function, CRTONEXIT** begin, CRTONEXIT** end)
{
    if (begin == nullptr || end == nullptr || *begin == nullptr || *end < *begin) return nullptr;
    // The word in front of the table is the size in bytes that dllsrv_malloc_dbg stored, so a
    // table from another allocator would yield a meaningless capacity.
    ULONG capacity = reinterpret_cast<ULONG*>(*begin)[-1];
    ULONG used = static_cast<ULONG>(reinterpret_cast<BYTE*>(*end) - reinterpret_cast<BYTE*>(*begin));
    // With a capacity of 128 bytes, 124 used leaves room for one last pointer and 128 used is
    // refused. Testing used first keeps the subtraction from wrapping.
    if (used >= capacity || capacity - used < sizeof(CRTONEXIT)) return nullptr;
    **end = function;
    // Moves the module's own end pointer, so the next call appends behind this entry.
    ++*end;
    return function;
}
CRTONEXIT CRTAPI dllsrv_onexit(CRTONEXIT) { return nullptr; }
void CRTAPI dllsrv_assert(const char*, const char*, unsigned) {}
void* CRTAPI dllsrv_malloc(ULONG size) { return g_pOSSrv->LockedHeapAlloc(size); }
void CRTAPI dllsrv_free(void* p)
{
    if (p != nullptr) g_pOSSrv->LockedHeapFree(p);
}

struct Replacement {
    const char* name;
    void* address;
};

// Matched by exact, case-sensitive name. All entries but _adjust_fdiv are routines.
const Replacement kReplacements[] = {
    {"InterlockedIncrement", reinterpret_cast<void*>(&dllsrv_InterlockedIncrement)},
    {"InterlockedDecrement", reinterpret_cast<void*>(&dllsrv_InterlockedDecrement)},
    {"_malloc_dbg", reinterpret_cast<void*>(&dllsrv_malloc_dbg)},
    {"_free_dbg", reinterpret_cast<void*>(&dllsrv_free_dbg)},
    {"_initterm", reinterpret_cast<void*>(&dllsrv_initterm)},
    {"_ftol", reinterpret_cast<void*>(&dllsrv_ftol)},
    {"HeapValidate", reinterpret_cast<void*>(&dllsrv_HeapValidate)},
    {"HeapFree", reinterpret_cast<void*>(&dllsrv_HeapFree)},
    {"HeapAlloc", reinterpret_cast<void*>(&dllsrv_HeapAlloc)},
    {"HeapDestroy", reinterpret_cast<void*>(&dllsrv_HeapDestroy)},
    {"HeapCreate", reinterpret_cast<void*>(&dllsrv_HeapCreate)},
    {"HeapReAlloc", reinterpret_cast<void*>(&dllsrv_HeapReAlloc)},
    {"GetProcessHeap", reinterpret_cast<void*>(&dllsrv_GetProcessHeap)},
    {"_chkesp", reinterpret_cast<void*>(&dllsrv_chkesp)},
    {"_purecall", reinterpret_cast<void*>(&dllsrv_purecall)},
    {"__dllonexit", reinterpret_cast<void*>(&dllsrv_dllonexit)},
    {"_adjust_fdiv", &dllsrv__adjust_fdiv},
    {"_onexit", reinterpret_cast<void*>(&dllsrv_onexit)},
    {"_assert", reinterpret_cast<void*>(&dllsrv_assert)},
    {"malloc", reinterpret_cast<void*>(&dllsrv_malloc)},
    {"free", reinterpret_cast<void*>(&dllsrv_free)},
};

}  // namespace

void dllservicesinit(IasSystem* system, ULONG)
{
    g_pSystem = system;
    if (system == nullptr) return;
    system->AddRef();
    void* os = nullptr;
    // If the query fails, g_pOSSrv stays null while the reference on the layer is kept for
    // dllservicesexit to release.
    if (system->QueryInterface(IID_IasOSSrv, &os) >= 0) g_pOSSrv = static_cast<IasOSSrv*>(os);
}

void dllservicesexit()
{
    // Releases in the reverse order of acquisition, then clears both pointers so that a second
    // call does nothing.
    if (g_pOSSrv != nullptr) g_pOSSrv->Release();
    if (g_pSystem != nullptr) g_pSystem->Release();
    g_pOSSrv = nullptr;
    g_pSystem = nullptr;
}

void* DLLServices_GetAddress(const char* name)
{
    if (name == nullptr) return nullptr;
    for (const auto& r : kReplacements) {
        if (std::strcmp(r.name, name) == 0) return r.address;
    }
    // Prints the name so that an import found in no table shows up in the debugger output.
    DbgPrint("%s\n", name);
    return nullptr;
}
