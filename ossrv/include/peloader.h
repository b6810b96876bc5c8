// Loader of 32-bit PE dynamic-link libraries that run in-process: reads the
// file through the root object, maps the sections into one executable run,
// applies base relocations, binds imports (other modules from the importer's
// folder, and the runtime replacement table of modservices.h), and calls
// the entry point. Loaded modules are kept on one list with use counts.
// Loading and unloading run at PASSIVE_LEVEL, one thread at a time.
#pragma once

#include "iasossrv.h"

// Results of the loader (0 is success).
enum : int {
    CPELDR_OK = 0,
    CPELDR_E_NOT_PE = -1,     // not a PE image, or a table that does not fit the file
    CPELDR_E_OPEN = -2,       // the file cannot be opened or read
    CPELDR_E_MEMORY = -4,     // no memory, pages cannot be locked, or no import table / importer path
    CPELDR_E_HANDLE = -5,     // not a module handle
    CPELDR_E_IMPORT = -6,     // an import cannot be bound
    CPELDR_E_ENTRY = -7,      // the entry point refused the process attach
    CPELDR_E_NO_SYSTEM = -9,  // no platform layer, or no module name
    CPELDR_E_RECORD = -10,    // no memory for the module record
};

#define CPELDR_MAX_SECTIONS 8
#define CPELDR_MAX_DEPENDENCIES 16
#define CPELDR_LOADED_MARK reinterpret_cast<void*>(0x00F00BA4)

struct tCPEMODULEDATABASE;
typedef int(__attribute__((stdcall)) * CPELDR_DLLENTRY)(void* module, ULONG reason, void* reserved);

// One loaded module; its address is the module handle.
struct tCPEMODULEDATABASE {
    void* hImage;           // raw file while loading, then CPELDR_LOADED_MARK
    BYTE* pImage;           // raw file while loading, then null
    WCHAR sModuleName[64];  // last path component, upper case
    BYTE* pBase;            // mapped image (SizeOfImage bytes, executable)
    ULONG dwSizeOfImage;
    ULONG dwImageBase;            // preferred base as linked
    ULONG ImportRva, ImportSize;  // import directory
    ULONG ExportRva, ExportSize;  // export directory
    WORD wNumberOfSections;
    CPELDR_DLLENTRY pDllEntryPoint;
    ULONG dwCounter;                                           // use count
    tCPEMODULEDATABASE* pDependency[CPELDR_MAX_DEPENDENCIES];  // modules bound by the imports
    ULONG dwDependencies;
    BYTE* pStubs;  // page of stop stubs for imports in no table
    ULONG dwStubs;
    tCPEMODULEDATABASE* pNext;
};

int CPELDR_LoadModule(IasOSSrv* os, tCPEMODULEDATABASE** module, TVCHAR* path);
int CPELDR_FreeModule(IasOSSrv* os, tCPEMODULEDATABASE* module);
void* CPELDR_GetAddress(tCPEMODULEDATABASE* module, const char* name);
// The loaded module of that name (case-insensitive), or null.
tCPEMODULEDATABASE* CPELDR_FindModule(const WCHAR* name);
