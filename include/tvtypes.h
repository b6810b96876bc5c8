// Windows-style fixed-width types of the i386 ABI that every record of the
// system uses. LONG and ULONG are `long` as on Windows (32 bits on i386);
// WCHAR is UTF-16 (`char16_t`), never the 32-bit Linux wchar_t.
//
// Native mode (TV_NATIVE, x86-64): only the pure signal-processing cores are
// built that way, for speed measurement. Words keep their 32-bit width, so
// arithmetic is the same; pointers and pointer-sized words are 64 bits, and
// no record of such code crosses an edge, so layout asserts on pointers and
// calling conventions apply to the i386 build only.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(TV_NATIVE)
#if !defined(__x86_64__)
#error "native mode is for x86-64"
#endif
#elif !defined(__i386__)
#error "the system is built for the i386 ABI (-m32)"
#endif

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef unsigned char BYTE;
typedef unsigned char BOOLEAN;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef int INT;
typedef unsigned int UINT;
typedef int BOOL;
#if defined(TV_NATIVE)
typedef int LONG;
typedef unsigned int ULONG;
typedef unsigned int DWORD;
#else
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned long DWORD;
#endif
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef unsigned long long DWORDLONG;
typedef char16_t WCHAR;
#if defined(TV_NATIVE)
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
#else
typedef unsigned long ULONG_PTR;
typedef long LONG_PTR;
#endif
typedef ULONG_PTR SIZE_T;
typedef ULONG_PTR DWORD_PTR;
typedef float FLOAT;
typedef double DOUBLE;
typedef PVOID HANDLE;
typedef ULONG KAFFINITY;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef BOOLEAN* PBOOLEAN;
typedef HANDLE* PHANDLE;

typedef LONG HRESULT;
typedef LONG NTSTATUS;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The calling convention of every interface method and exported routine
// (x86-64 has one convention only).
#if defined(TV_NATIVE)
#define STDMETHODCALLTYPE
#define NTAPI
#define WINAPI
#define CDECL
#define FASTCALL
#else
#define STDMETHODCALLTYPE __attribute__((stdcall))
#define NTAPI __attribute__((stdcall))
#define WINAPI __attribute__((stdcall))
#define CDECL __attribute__((cdecl))
#define FASTCALL __attribute__((fastcall))
#endif

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4, "32-bit LONG");
static_assert(sizeof(WCHAR) == 2, "UTF-16 text");
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
// A layout assert on a record that holds pointers: i386 only.
#if defined(TV_NATIVE)
#define TV_I386_ASSERT(condition, message) static_assert(true, message)
#else
#define TV_I386_ASSERT(condition, message) static_assert(condition, message)
#endif
#if !defined(TV_NATIVE)
static_assert(sizeof(void*) == 4, "32-bit pointers");
static_assert(sizeof(LIST_ENTRY) == 8, "LIST_ENTRY");
#endif

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
