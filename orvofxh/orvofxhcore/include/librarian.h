// The plug-in librarian: the host's only contact with the registry and with
// plug-in libraries on disk. It lists the plug-in classes the registry
// offers, loads the library that serves a class through the OS services'
// PE-module facet, hands out the library's plug-in objects wrapped by the
// call guard, unloads libraries that said they may go, lists the system
// presets and reads their data from preset files, and stores the preset
// chosen for each numbered preset slot (ordinal) of a plug-in class.
//
// Registry (below the maker's control key; names and values platform text):
//   OrvoFXH\Public\CLSID\{class}    "Library" = library path,
//                                   "PresetNNNN" = preset class id
//   OrvoFXH\Private\CLSID\{class}   the same for private classes
//   OrvoFXH\Presets\CLSID\{preset}  "Library" = preset file path
//
// Preset file: RIFF form "FXH " of chunks {id, 32-bit size, data}, sizes
// little-endian, no pad bytes. Each "pset" chunk holds {preset class id,
// plug-in class id, further GUID (16 bytes each, memory layout), name
// (8-bit, NUL-terminated), 32-bit data size d, d bytes of data}; other
// chunks are skipped. Every size is checked against its container: a
// truncated or inconsistent file makes the preset unreadable.
//
// The librarian has no lock of its own: the plug-in manager serializes its
// calls, which run at the passive level.
#pragma once

#include "iaskernelmodule.h"
#include "iasossrv.h"
#include "iassettings.h"
#include "iplugin.h"

// The exports of a plug-in library, called with the platform's standard
// calling convention.
typedef HRESULT(STDMETHODCALLTYPE* FXHDLLGETCLASSOBJECT)(const GUID* clsid, const GUID* iid, void** object);
typedef HRESULT(STDMETHODCALLTYPE* FXHDLLCANUNLOADNOW)();
// What a library calls once it may be unloaded: its module handle (as the
// load returned it) and the context given to DllAdviseIfCanUnload.
typedef void(STDMETHODCALLTYPE* FXHDLLUNLOADABLE)(void* module, void* context);
typedef HRESULT(STDMETHODCALLTYPE* FXHDLLADVISEIFCANUNLOAD)(FXHDLLUNLOADABLE callback, void* context);
// A result of 0 or above gives the index-th class the library serves.
typedef HRESULT(STDMETHODCALLTYPE* FXHDLLENUMCLSIDS)(ULONG index, GUID* clsid);

// The change callback a librarian's user registers with Advise.
typedef void (*FXHLIBRARYCHANGE)(void* context);

// Highest preset slot number of a plug-in class.
#define FXH_MAX_PRESET_ORDINAL 0x4000UL
// Size of the name buffer EnumPresetCLSIDs fills (the name field of
// _PRESET_INFO); a longer name is cut to fit, terminator included.
#define FXH_PRESET_NAME_SIZE 128UL
static_assert(FXH_PRESET_NAME_SIZE == sizeof(((_PRESET_INFO*)nullptr)->Name), "preset name field");

// Results are 1 (done or found) and 0 (failed or past the end).
class PluginLibrarian {
public:
    // The index-th class: the public list first, then the private one.
    virtual BOOL EnumPluginCLSIDs(ULONG index, GUID* clsid, PLUGIN_ATTRIB* attribute) = 0;
    // A new plug-in object of the class, wrapped, with one reference.
    virtual BOOL InstantiatePlugin(GUID clsid, IPlugin** out) = 0;
    // The index-th system preset: its class, the plug-in class it belongs
    // to, its further GUID, its name (FXH_PRESET_NAME_SIZE bytes) and the
    // size of its data.
    virtual BOOL EnumPresetCLSIDs(ULONG index, GUID* presetClass, GUID* pluginClass, GUID* extra, char* name,
                                  ULONG* dataSize) = 0;
    // The preset's data into a buffer of size bytes; 0 when it is larger.
    virtual BOOL GetPreset(GUID presetClass, ULONG size, BYTE* buffer) = 0;
    virtual BOOL SetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID presetClass) = 0;
    // GUID_NULL (and 1) when no preset is stored for the ordinal.
    virtual BOOL GetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID* presetClass) = 0;
    // One change callback; a later Advise replaces it.
    virtual void Advise(FXHLIBRARYCHANGE routine, void* context) = 0;
    virtual void Unadvise() = 0;
    virtual ~PluginLibrarian() {}
};

class DPluginLibrarian final : public PluginLibrarian {
public:
    // Keeps the OS services (a reference) and asks them for the module and
    // settings facets; an operation that needs a missing facet fails.
    explicit DPluginLibrarian(IasOSSrv* os);
    // Unloads the libraries that may go; the others stay loaded.
    ~DPluginLibrarian() override;
    DPluginLibrarian(const DPluginLibrarian&) = delete;
    DPluginLibrarian& operator=(const DPluginLibrarian&) = delete;

    BOOL EnumPluginCLSIDs(ULONG index, GUID* clsid, PLUGIN_ATTRIB* attribute) override;
    BOOL InstantiatePlugin(GUID clsid, IPlugin** out) override;
    BOOL EnumPresetCLSIDs(ULONG index, GUID* presetClass, GUID* pluginClass, GUID* extra, char* name,
                          ULONG* dataSize) override;
    BOOL GetPreset(GUID presetClass, ULONG size, BYTE* buffer) override;
    BOOL SetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID presetClass) override;
    BOOL GetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID* presetClass) override;
    void Advise(FXHLIBRARYCHANGE routine, void* context) override;
    void Unadvise() override;

    // Marks every library of that module as one that may be unloaded; the
    // next listing or instantiation asks it and unloads it.
    void AdviseDLLUnloadable(void* module);

    // The change callback as stored.
    FXHLIBRARYCHANGE ChangeRoutine() const { return m_changeRoutine; }
    void* ChangeContext() const { return m_changeContext; }

private:
    // A class a loaded library serves.
    struct ClassNode {
        ClassNode* next;
        GUID clsid;
        void* module;
        FXHDLLGETCLASSOBJECT getClassObject;
    };
    // A loaded library.
    struct LibraryNode {
        LibraryNode* next;
        void* module;
        ULONG unloadable;
        FXHDLLCANUNLOADNOW canUnloadNow;
    };

    // The callback given to the libraries. A library may call it after the
    // librarian that loaded it is gone: only live librarians are reached.
    static void STDMETHODCALLTYPE LibraryUnloadable(void* module, void* context);
    static DPluginLibrarian* s_live;

    ClassNode* FindClass(REFGUID clsid) const;
    BOOL LoadLibraryOf(REFGUID clsid);
    void UnloadDLLs();

    DPluginLibrarian* m_nextLive = nullptr;
    ClassNode* m_classes = nullptr;
    LibraryNode* m_libraries = nullptr;
    FXHLIBRARYCHANGE m_changeRoutine = nullptr;
    void* m_changeContext = nullptr;
    IasOSSrv* m_os;
    IasKernelModule* m_modules = nullptr;
    IasSettings* m_settings = nullptr;
};
