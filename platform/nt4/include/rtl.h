// Run-time library of the NT4 kernel stand-in: counted strings, memory
// helpers, object attributes and the I/O status block shared by the Zw
// routines (registry, files) and the I/O manager.
#pragma once

#include <cstring>

#include "ntbase.h"

// Counted 8-bit string in the ANSI code page (Latin-1 on this system).
typedef struct _STRING {
    // Length and MaximumLength count bytes. Length leaves out any terminator, so code must stop at
    // Length and not look for a zero byte.
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;

// Holds only with 4-byte pointers: two USHORTs and the Buffer pointer make 2 + 2 + 4 = 8. Adding
// or reordering fields would break the layout drivers rely on.
TV_I386_ASSERT(sizeof(UNICODE_STRING) == 8, "UNICODE_STRING");
TV_I386_ASSERT(sizeof(ANSI_STRING) == 8, "ANSI_STRING");

// Object attributes of the Zw open/create routines.
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
// Six fields of 4 bytes each give 24 when pointers and handles are 32 bits wide.
TV_I386_ASSERT(sizeof(OBJECT_ATTRIBUTES) == 24, "OBJECT_ATTRIBUTES");

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L

// Stores the name pointer, not a copy, so the UNICODE_STRING must stay alive until the Zw call
// that uses it returns. The arguments come as name, attributes, root, security, which differs from
// the field order. p is evaluated once per assignment, so pass it without side effects. The
// do/while (0) makes the macro a single statement, usable in an unbraced if/else.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

// Result of an I/O operation: its status and a count or disposition.
typedef struct _IO_STATUS_BLOCK {
    // Status and Pointer share storage, so writing one overwrites the other.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
TV_I386_ASSERT(sizeof(IO_STATUS_BLOCK) == 8, "IO_STATUS_BLOCK");

// Standard and generic access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
// The read, write and execute rights are all the same bit, so testing it cannot tell which kind of
// access was asked for.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
// STANDARD_RIGHTS_REQUIRED plus SYNCHRONIZE: 0x000F0000 | 0x00100000 = 0x001F0000.
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

// The largest value a counted string's USHORT lengths can hold. With 2-byte characters that allows
// 32767 whole characters.
#define MAXUSHORT 0xFFFF
#define MAXULONG 0xFFFFFFFFUL

// Memory helpers. What they touch must be resident at DISPATCH_LEVEL and
// above: paged pool stops the machine there (TvVerifyResident, verifier.h).
NTKERNELAPI VOID NTAPI TvVerifyResident(ULONG_PTR Address, SIZE_T Length);
inline void TvRtlZeroMemory(void* d, SIZE_T n)
{
    // The check runs before the first byte is written. A zero length skips it, as there is no
    // memory to be resident.
    if (n != 0) TvVerifyResident(reinterpret_cast<ULONG_PTR>(d), n);
    std::memset(d, 0, n);
}
// The length comes before the fill value, the reverse of memset. Only the low byte of f is stored,
// so 0x1FF fills with 0xFF.
inline void TvRtlFillMemory(void* d, SIZE_T n, int f)
{
    if (n != 0) TvVerifyResident(reinterpret_cast<ULONG_PTR>(d), n);
    std::memset(d, f, n);
}
inline void TvRtlCopyMemory(void* d, const void* s, SIZE_T n)
{
    // Both ranges are checked before any byte moves, so a failed check leaves the destination
    // untouched.
    if (n != 0) {
        TvVerifyResident(reinterpret_cast<ULONG_PTR>(d), n);
        TvVerifyResident(reinterpret_cast<ULONG_PTR>(s), n);
    }
    // The blocks must not overlap; use TvRtlMoveMemory when they may.
    std::memcpy(d, s, n);
}
inline void TvRtlMoveMemory(void* d, const void* s, SIZE_T n)
{
    if (n != 0) {
        TvVerifyResident(reinterpret_cast<ULONG_PTR>(d), n);
        TvVerifyResident(reinterpret_cast<ULONG_PTR>(s), n);
    }
    std::memmove(d, s, n);
}
inline bool TvRtlEqualMemory(const void* a, const void* b, SIZE_T n)
{
    if (n != 0) {
        TvVerifyResident(reinterpret_cast<ULONG_PTR>(a), n);
        TvVerifyResident(reinterpret_cast<ULONG_PTR>(b), n);
    }
    // Blocks of zero length compare equal.
    return std::memcmp(a, b, n) == 0;
}
#define RtlZeroMemory(d, n) TvRtlZeroMemory((d), (n))
#define RtlFillMemory(d, n, f) TvRtlFillMemory((d), (n), (f))
#define RtlCopyMemory(d, s, n) TvRtlCopyMemory((d), (s), (n))
#define RtlMoveMemory(d, s, n) TvRtlMoveMemory((d), (s), (n))
#define RtlEqualMemory(a, b, n) TvRtlEqualMemory((a), (b), (n))

// Number of leading bytes that are equal in the two blocks.
NTKERNELAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// The Init routines point the string at the caller's text without copying it, so that text must
// outlive the string.
NTKERNELAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTKERNELAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Copies no more than the destination's MaximumLength, so a longer source is cut short without an
// error status.
NTKERNELAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTKERNELAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive);
NTKERNELAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                                BOOLEAN CaseInSensitive);
// With AllocateDestinationString TRUE the routine supplies the buffer, and the caller must release
// it with RtlFreeUnicodeString. With FALSE the caller provides Buffer and MaximumLength
// beforehand.
NTKERNELAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                                        BOOLEAN AllocateDestinationString);
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                                        BOOLEAN AllocateDestinationString);
// Only for strings whose buffer a conversion routine allocated, not for ones set up by
// RtlInitUnicodeString.
NTKERNELAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTKERNELAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
NTKERNELAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTKERNELAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
