// The registry of the VMM: HKEY_LOCAL_MACHINE and HKEY_DYN_DATA, reached
// through the Reg* services with 8-bit names. Key and value names compare
// without regard to case and keep the case they were created with;
// enumeration follows creation order. Key handles are checked against the
// table of open keys: an unknown or closed handle gives ERROR_BADKEY.
#pragma once

#include "vmmbase.h"

typedef DWORD HKEY;
typedef HKEY* PHKEY;

#define HKEY_LOCAL_MACHINE ((HKEY)0x80000002UL)
#define HKEY_DYN_DATA ((HKEY)0x80000006UL)

#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_BADKEY 1010L

// Opens (RegCreateKey: creating where missing) the key at the
// backslash-separated path under `key`; a null or empty path opens `key`
// itself again. Empty path components are refused.
VXDAPI LONG RegOpenKey(HKEY key, const char* subKey, PHKEY result);
VXDAPI LONG RegCreateKey(HKEY key, const char* subKey, PHKEY result);
// Closing a root key does nothing.
VXDAPI LONG RegCloseKey(HKEY key);
VXDAPI LONG RegFlushKey(HKEY key);

// Name of the index-th sub-key into `name` (cbName bytes with terminator);
// ERROR_MORE_DATA when it does not fit (nothing is written then).
VXDAPI LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD cbName);
// Name, type and data of the index-th value. *cbName is the buffer size in
// and the name length without terminator out; *cbData the data size in and
// out. A null data pointer asks for the size only; data that does not fit
// gives ERROR_MORE_DATA with the size needed and writes no data.
VXDAPI LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* cbName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* cbData);
// The value called name (null or empty: the default value); sizes as above.
VXDAPI LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);
VXDAPI LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
// The default value of the sub-key (created where missing) as a string;
// only REG_SZ is accepted. cbData is ignored: the string runs to its
// terminator, which is stored with it.
VXDAPI LONG RegSetValue(HKEY key, const char* subKey, DWORD type, const char* data, DWORD cbData);

// Empties both roots and closes every key (machine and tests).
VXDAPI VOID Tv9xResetRegistry(void);
// Keys currently open (tests, leak accounting).
VXDAPI DWORD Tv9xOpenKeys(void);
