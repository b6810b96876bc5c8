// The configuration registry: an in-memory tree of keys under "\Registry"
// ("\Registry\Machine" and "\Registry\User"), reached through kernel
// handles, with the NT information records and status rules.
//
// Key and value names are compared without regard to case, whatever the
// object attributes say, as on NT. Sub-keys are enumerated in the order of
// their upper-cased names, values in the order they were first written.
// "CurrentControlSet" is an ordinary key here, not a link.
//
// Information queries: *ResultLength always receives the size the whole
// record needs. A buffer shorter than the record's fixed part gives
// STATUS_BUFFER_TOO_SMALL and nothing is written; a buffer that holds the
// fixed part but not the whole gives STATUS_BUFFER_OVERFLOW with the fixed
// part filled in and as much of the name and data as fits.
#pragma once

#include <string>

#include "handles.h"

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10

// Key access rights.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                                      \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                       \
     ~SYNCHRONIZE)

// Create options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Records with a LARGE_INTEGER have its 8-byte alignment, as on NT.
typedef struct alignas(8) _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16 && sizeof(KEY_BASIC_INFORMATION) == 24,
              "KEY_BASIC_INFORMATION");

typedef struct alignas(8) _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // 0xFFFFFFFF when the key has no class
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];  // the class follows the name
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24 && sizeof(KEY_NODE_INFORMATION) == 32, "KEY_NODE_INFORMATION");

typedef struct alignas(8) _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // 0xFFFFFFFF when the key has no class
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44 && sizeof(KEY_FULL_INFORMATION) == 48,
              "KEY_FULL_INFORMATION");

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12 && sizeof(KEY_VALUE_BASIC_INFORMATION) == 16,
              "KEY_VALUE_BASIC_INFORMATION");

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the record's start; the name's end rounded up to 4
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 && sizeof(KEY_VALUE_FULL_INFORMATION) == 24,
              "KEY_VALUE_FULL_INFORMATION");

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 && sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16,
              "KEY_VALUE_PARTIAL_INFORMATION");

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

// Where the Path of the Rtl registry routines starts.
#define RTL_REGISTRY_ABSOLUTE 0    // Path is a full key path
#define RTL_REGISTRY_SERVICES 1    // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL 2     // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT 3  // not kept on this system: STATUS_INVALID_PARAMETER
#define RTL_REGISTRY_DEVICEMAP 4   // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER 5        // \Registry\User\.Default
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000    // Path is a key handle
#define RTL_REGISTRY_OPTIONAL 0x80000000  // a missing key is not an error

NTKERNELAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                                       ULONG CreateOptions, PULONG Disposition);
NTKERNELAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTKERNELAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                      ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                          PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                         PVOID Data, ULONG DataSize);
// Deletes a key that has no sub-keys (else STATUS_CANNOT_DELETE). Handles
// still open on it then fail with STATUS_KEY_DELETED, except ZwClose.
NTKERNELAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
NTKERNELAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// The registry lives in memory: flushing only checks the handle.
NTKERNELAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);

// REG_EXPAND_SZ values are handed over unexpanded (there is no environment).
NTKERNELAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                                  PVOID Context, PVOID Environment);
// Creates the value (not the key, which must exist).
NTKERNELAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                                 PVOID ValueData, ULONG ValueLength);

// Stand-in helpers for the machine and tests.
//
// Registry text (UTF-8), one item a line; blank lines and lines starting
// with ';' or '#' are ignored:
//   [\Registry\Machine\Path\To\Key]   a key; it and its parents are created
//   "Name"="text"                     REG_SZ (stored with its terminator)
//   @="text"                          the key's default (unnamed) value
//   "Name"=dword:0000001f             REG_DWORD (hexadecimal)
//   "Name"=hex:01,02,ff               REG_BINARY
//   "Name"=hex(N):..                  type N (hexadecimal), raw bytes
//   "Name"=multi:"a","b"              REG_MULTI_SZ
//   "Name"=expand:"%x%\y"             REG_EXPAND_SZ
// Inside quotes, \\ is a backslash and \" a quote. A hex list may continue
// on the next line after a trailing backslash. Loading stops at the first
// line in error; *Error then tells the line and the fault.
NTSTATUS TvRegLoadText(const char* Text, SIZE_T Length, std::string* Error);
NTSTATUS TvRegLoadFile(const char* Path, std::string* Error);
// The key at Path and everything below it, in the same text form.
std::string TvRegDumpText(PCWSTR Path);
// Empties the registry down to "\Registry\Machine" and "\Registry\User".
// Handles still open on removed keys fail with STATUS_KEY_DELETED.
NTKERNELAPI VOID TvRegReset(void);
