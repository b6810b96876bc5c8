// The plug-in librarian: registry lists, plug-in libraries and preset files.
#include "librarian.h"

#include <new>

#include "fxhwrap.h"
#include "tvguid.h"

namespace {

const TVCHAR kPublicList[] = TVTEXT("OrvoFXH\\Public\\CLSID");
const TVCHAR kPrivateList[] = TVTEXT("OrvoFXH\\Private\\CLSID");
const TVCHAR kPresetList[] = TVTEXT("OrvoFXH\\Presets\\CLSID");
const TVCHAR kLibrary[] = TVTEXT("Library");
const TVCHAR kDefaultValue[] = TVTEXT("");

// Room in bytes for a subkey name or a string value read from the registry.
const ULONG kTextBytes = 200;

// A subkey name or a string value, always terminated.
struct RegText {
    TVCHAR text[kTextBytes / sizeof(TVCHAR) + 1];
};

// A subkey name to a class id: exactly "{8-4-4-4-12}" of hexadecimal digits
// of either case. The class id is zeroed first.
bool ParseCLSIDString(const TVCHAR* name, GUID* clsid)
{
    *clsid = GUID_NULL;
    return tvguid::Parse(name, clsid);
}

// "Preset" and the ordinal in four upper-case hexadecimal digits.
void OrdinalValueName(ULONG ordinal, TVCHAR name[11])
{
    static const char kHex[] = "0123456789ABCDEF";
    static const char kPrefix[] = "Preset";
    for (int i = 0; i < 6; ++i) name[i] = TVCHAR(kPrefix[i]);
    for (int i = 0; i < 4; ++i) name[6 + i] = TVCHAR(kHex[(ordinal >> (12 - 4 * i)) & 15]);
    name[10] = 0;
}

// An open registry key, closed when it goes out of scope.
class Key {
public:
    explicit Key(IasSettings* settings) : m_settings(settings) {}
    ~Key()
    {
        if (m_key != nullptr) m_settings->CloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool Open(void* parent, const TVCHAR* path)
    {
        void* key = nullptr;
        if (m_settings->OpenKey(parent, const_cast<TVCHAR*>(path), &key) < 0 || key == nullptr) return false;
        m_key = key;
        return true;
    }
    void* Get() const { return m_key; }
    // The index-th subkey name; false past the last one.
    bool Subkey(ULONG index, RegText* name)
    {
        if (m_settings->EnumKey(m_key, index, name->text, kTextBytes) < 0) return false;
        name->text[kTextBytes / sizeof(TVCHAR)] = 0;
        return true;
    }
    // A value of at most kTextBytes bytes, terminated after what was read.
    bool ReadText(const TVCHAR* name, RegText* value)
    {
        IASSET_TYPE type = IASSET_SZ;
        ULONG size = kTextBytes;
        if (m_settings->QueryValue(m_key, const_cast<TVCHAR*>(name), &type, value->text, &size) < 0) return false;
        value->text[(size < kTextBytes ? size : kTextBytes) / sizeof(TVCHAR)] = 0;
        return true;
    }

private:
    IasSettings* m_settings;
    void* m_key = nullptr;
};

// Walks the subkeys of an open list whose names parse as class ids,
// counting them on from *count; true at the one counted as index, with its
// class id and name.
bool FindIndexed(Key& list, ULONG index, ULONG* count, GUID* clsid, RegText* name)
{
    for (ULONG i = 0; list.Subkey(i, name); ++i) {
        if (!ParseCLSIDString(name->text, clsid)) continue;
        if ((*count)++ == index) return true;
    }
    return false;
}

// Opens in turn the subkeys of a list whose names parse to the class id and
// hands each to use until it answers true; true when one did.
template <class Use>
bool ForClassKey(IasSettings* settings, const TVCHAR* list, REFGUID clsid, Use use)
{
    Key listKey(settings);
    if (!listKey.Open(IASSET_ROOT_CONTROL, list)) return false;
    RegText name;
    GUID parsed;
    for (ULONG i = 0; listKey.Subkey(i, &name); ++i) {
        if (!ParseCLSIDString(name.text, &parsed) || parsed != clsid) continue;
        Key sub(settings);
        if (sub.Open(listKey.Get(), name.text) && use(sub)) return true;
    }
    return false;
}

// The same in the public list, then in the private one.
template <class Use>
bool ForPluginClassKey(IasSettings* settings, REFGUID clsid, Use use)
{
    return ForClassKey(settings, kPublicList, clsid, use) || ForClassKey(settings, kPrivateList, clsid, use);
}

ULONG LittleEndian32(const BYTE* b)
{
    return ULONG(b[0]) | (ULONG(b[1]) << 8) | (ULONG(b[2]) << 16) | (ULONG(b[3]) << 24);
}

bool SameId(const BYTE* b, const char* id)
{
    return b[0] == BYTE(id[0]) && b[1] == BYTE(id[1]) && b[2] == BYTE(id[2]) && b[3] == BYTE(id[3]);
}

// What a "pset" chunk says of its preset before the data.
struct PresetHeader {
    GUID pluginClass;
    GUID extra;
    char name[FXH_PRESET_NAME_SIZE];
    ULONG dataSize;
};

// A preset file opened for reading through the OS services; every read is
// checked against the RIFF form and the chunk it falls in.
class PresetFile {
public:
    explicit PresetFile(IasOSSrv* os) : m_os(os) {}
    ~PresetFile()
    {
        if (m_file != nullptr) m_os->CloseFile(m_file);
    }
    PresetFile(const PresetFile&) = delete;
    PresetFile& operator=(const PresetFile&) = delete;

    bool Open(TVCHAR* path) { return m_os->OpenFile(path, TVFILEIO_READBINARY, &m_file) >= 0 && m_file != nullptr; }

    // Finds the preset's "pset" chunk and reads what precedes the data; the
    // file then stands at the data. The name is cut to the field, the rest
    // of it skipped.
    bool ReadHeader(REFGUID presetClass, PresetHeader* header)
    {
        if (!FindPreset(presetClass)) return false;
        if (!ReadInChunk(&header->pluginClass, sizeof(GUID)) || !ReadInChunk(&header->extra, sizeof(GUID)))
            return false;
        ULONG kept = 0;
        for (;;) {
            char c;
            if (!ReadInChunk(&c, 1)) return false;
            if (c == 0) break;
            if (kept < FXH_PRESET_NAME_SIZE - 1) header->name[kept++] = c;
        }
        header->name[kept] = 0;
        BYTE size[4];
        if (!ReadInChunk(size, sizeof(size))) return false;
        header->dataSize = LittleEndian32(size);
        return header->dataSize <= m_left;
    }
    bool ReadData(BYTE* buffer, ULONG size) { return size == 0 || ReadInChunk(buffer, size); }

private:
    bool Read(void* buffer, ULONG size)
    {
        return size <= 0x7FFFFFFFUL && m_os->ReadFile(m_file, buffer, 1, LONG(size)) == LONG(size);
    }
    bool Skip(ULONG size) { return size <= 0x7FFFFFFFUL && m_os->SeekFile(m_file, LONG(size), TVFILEIO_SEEKCUR) >= 0; }
    // The file's size in bytes (0 when it cannot be had); the position is kept.
    ULONG FileSize()
    {
        const LONG here = m_os->TellFile(m_file);
        if (m_os->SeekFile(m_file, 0, TVFILEIO_SEEKEND) < 0) return 0;
        const LONG end = m_os->TellFile(m_file);
        if (m_os->SeekFile(m_file, here, TVFILEIO_SEEKSET) < 0 || end < 0) return 0;
        return ULONG(end);
    }
    bool ReadInChunk(void* buffer, ULONG size)
    {
        if (size > m_left || !Read(buffer, size)) return false;
        m_left -= size;
        return true;
    }

    // Walks the chunks of the "FXH " form up to the "pset" chunk whose
    // preset class id is the one asked for, and stands right after that
    // id. A form longer than the file, or a chunk header or chunk that does
    // not fit in what is left of the form, ends the walk.
    bool FindPreset(REFGUID presetClass)
    {
        BYTE header[12];
        if (!Read(header, sizeof(header)) || !SameId(header, "RIFF") || !SameId(header + 8, "FXH ")) return false;
        ULONG remaining = LittleEndian32(header + 4);
        const ULONG fileSize = FileSize();
        if (remaining < 4 || fileSize < 8 || remaining > fileSize - 8) return false;
        remaining -= 4;
        while (remaining > 0) {
            BYTE chunk[8];
            if (remaining < sizeof(chunk) || !Read(chunk, sizeof(chunk))) return false;
            remaining -= sizeof(chunk);
            const ULONG size = LittleEndian32(chunk + 4);
            if (size > remaining) return false;
            remaining -= size;
            if (!SameId(chunk, "pset")) {
                if (!Skip(size)) return false;
                continue;
            }
            GUID id;
            if (size < sizeof(id) || !Read(&id, sizeof(id))) return false;
            if (id == presetClass) {
                m_left = size - sizeof(id);
                return true;
            }
            if (!Skip(size - sizeof(id))) return false;
        }
        return false;
    }

    IasOSSrv* m_os;
    void* m_file = nullptr;
    ULONG m_left = 0;  // bytes of the current chunk not yet read
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

DPluginLibrarian* DPluginLibrarian::s_live;

void STDMETHODCALLTYPE DPluginLibrarian::LibraryUnloadable(void* module, void* context)
{
    for (DPluginLibrarian* live = s_live; live != nullptr; live = live->m_nextLive) {
        if (live == context) {
            live->AdviseDLLUnloadable(module);
            return;
        }
    }
}

DPluginLibrarian::DPluginLibrarian(IasOSSrv* os) : m_os(os)
{
    m_os->AddRef();
    void* facet = nullptr;
    if (m_os->QueryInterface(IID_IasKernelModule, &facet) >= 0) m_modules = static_cast<IasKernelModule*>(facet);
    facet = nullptr;
    if (m_os->QueryInterface(IID_IasSettings, &facet) >= 0) m_settings = static_cast<IasSettings*>(facet);
    m_nextLive = s_live;
    s_live = this;
}

DPluginLibrarian::~DPluginLibrarian()
{
    for (DPluginLibrarian** link = &s_live; *link != nullptr; link = &(*link)->m_nextLive) {
        if (*link == this) {
            *link = m_nextLive;
            break;
        }
    }
    UnloadDLLs();
    // Libraries that may not go stay loaded; only their records go.
    while (ClassNode* node = m_classes) {
        m_classes = node->next;
        delete node;
    }
    while (LibraryNode* node = m_libraries) {
        m_libraries = node->next;
        delete node;
    }
    if (m_settings != nullptr) m_settings->Release();
    if (m_modules != nullptr) m_modules->Release();
    m_os->Release();
}

// ---------------------------------------------------------------------------
// Plug-in classes and libraries

BOOL DPluginLibrarian::EnumPluginCLSIDs(ULONG index, GUID* clsid, PLUGIN_ATTRIB* attribute)
{
    UnloadDLLs();
    if (clsid == nullptr || attribute == nullptr || m_settings == nullptr) return FALSE;
    const TVCHAR* const lists[] = {kPublicList, kPrivateList};
    const PLUGIN_ATTRIB attributes[] = {PLUGIN_ATTRIB_PUBLIC, PLUGIN_ATTRIB_PRIVATE};
    ULONG count = 0;
    for (int l = 0; l < 2; ++l) {
        Key list(m_settings);
        RegText name;
        if (list.Open(IASSET_ROOT_CONTROL, lists[l]) && FindIndexed(list, index, &count, clsid, &name)) {
            *attribute = attributes[l];
            return TRUE;
        }
    }
    return FALSE;
}

BOOL DPluginLibrarian::InstantiatePlugin(GUID clsid, IPlugin** out)
{
    if (out == nullptr) return FALSE;
    *out = nullptr;
    ClassNode* node = FindClass(clsid);
    if (node == nullptr && (!LoadLibraryOf(clsid) || (node = FindClass(clsid)) == nullptr)) {
        UnloadDLLs();
        return FALSE;
    }
    void* object = nullptr;
    if (node->getClassObject(&clsid, &IID_IPlugin, &object) < 0 || object == nullptr) return FALSE;
    void* wrapper = GetWrapperInterface(IID_IPlugin, object);
    if (wrapper == nullptr) {
        // No wrapper to hand it out in: give the library its object back.
        static_cast<IPlugin*>(object)->Release();
        return FALSE;
    }
    *out = static_cast<IPlugin*>(wrapper);
    UnloadDLLs();
    return TRUE;
}

DPluginLibrarian::ClassNode* DPluginLibrarian::FindClass(REFGUID clsid) const
{
    for (ClassNode* node = m_classes; node != nullptr; node = node->next)
        if (node->clsid == clsid) return node;
    return nullptr;
}

// Loads the library the registry names for the class and records it and
// the classes it lists. A library that cannot be recorded is unloaded again.
BOOL DPluginLibrarian::LoadLibraryOf(REFGUID clsid)
{
    if (m_settings == nullptr || m_modules == nullptr) return FALSE;
    RegText path;
    if (!ForPluginClassKey(m_settings, clsid, [&](Key& key) { return key.ReadText(kLibrary, &path); })) return FALSE;
    void* module = nullptr;
    if (m_modules->LoadModule(path.text, &module) < 0 || module == nullptr) return FALSE;
    static const char* const kExports[] = {"DllGetClassObject", "DllCanUnloadNow", "DllAdviseIfCanUnload",
                                           "DllEnumCLSIDs"};
    void* entries[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (m_modules->GetProcAddress(module, const_cast<char*>(kExports[i]), &entries[i]) < 0 ||
            entries[i] == nullptr) {
            m_modules->UnloadModule(module);
            return FALSE;
        }
    }
    const auto getClassObject = reinterpret_cast<FXHDLLGETCLASSOBJECT>(entries[0]);
    auto* library =
        new (std::nothrow) LibraryNode{m_libraries, module, 0, reinterpret_cast<FXHDLLCANUNLOADNOW>(entries[1])};
    if (library == nullptr) {
        m_modules->UnloadModule(module);
        return FALSE;
    }
    m_libraries = library;
    reinterpret_cast<FXHDLLADVISEIFCANUNLOAD>(entries[2])(&LibraryUnloadable, this);
    const auto enumClasses = reinterpret_cast<FXHDLLENUMCLSIDS>(entries[3]);
    GUID listed = GUID_NULL;
    for (ULONG i = 0; enumClasses(i, &listed) >= 0; ++i) {
        auto* node = new (std::nothrow) ClassNode{m_classes, listed, module, getClassObject};
        if (node != nullptr) m_classes = node;
    }
    return TRUE;
}

void DPluginLibrarian::AdviseDLLUnloadable(void* module)
{
    for (LibraryNode* library = m_libraries; library != nullptr; library = library->next)
        if (library->module == module) library->unloadable = 1;
}

// Asks every marked library whether it may go and unloads those that may,
// with their classes; the others lose their mark.
void DPluginLibrarian::UnloadDLLs()
{
    LibraryNode** link = &m_libraries;
    while (LibraryNode* library = *link) {
        if (library->unloadable == 0 || library->canUnloadNow() != S_OK) {
            library->unloadable = 0;
            link = &library->next;
            continue;
        }
        m_modules->UnloadModule(library->module);
        for (ClassNode** classLink = &m_classes; *classLink != nullptr;) {
            ClassNode* node = *classLink;
            if (node->module == library->module) {
                *classLink = node->next;
                delete node;
            } else {
                classLink = &node->next;
            }
        }
        *link = library->next;
        delete library;
    }
}

void DPluginLibrarian::Advise(FXHLIBRARYCHANGE routine, void* context)
{
    m_changeRoutine = routine;
    m_changeContext = context;
}

void DPluginLibrarian::Unadvise()
{
    m_changeRoutine = nullptr;
    m_changeContext = nullptr;
}

// ---------------------------------------------------------------------------
// System presets

BOOL DPluginLibrarian::EnumPresetCLSIDs(ULONG index, GUID* presetClass, GUID* pluginClass, GUID* extra, char* name,
                                        ULONG* dataSize)
{
    if (presetClass == nullptr || pluginClass == nullptr || extra == nullptr || name == nullptr ||
        dataSize == nullptr || m_settings == nullptr)
        return FALSE;
    Key list(m_settings);
    RegText subkey;
    ULONG count = 0;
    if (!list.Open(IASSET_ROOT_CONTROL, kPresetList) || !FindIndexed(list, index, &count, presetClass, &subkey))
        return FALSE;
    Key preset(m_settings);
    RegText path;
    PresetFile file(m_os);
    PresetHeader header;
    if (!preset.Open(list.Get(), subkey.text) || !preset.ReadText(kLibrary, &path) || !file.Open(path.text) ||
        !file.ReadHeader(*presetClass, &header))
        return FALSE;
    *pluginClass = header.pluginClass;
    *extra = header.extra;
    for (ULONG i = 0; i < FXH_PRESET_NAME_SIZE; ++i) {
        name[i] = header.name[i];
        if (header.name[i] == 0) break;
    }
    *dataSize = header.dataSize;
    return TRUE;
}

BOOL DPluginLibrarian::GetPreset(GUID presetClass, ULONG size, BYTE* buffer)
{
    if (m_settings == nullptr) return FALSE;
    RegText path;
    if (!ForClassKey(m_settings, kPresetList, presetClass, [&](Key& key) { return key.ReadText(kLibrary, &path); }))
        return FALSE;
    PresetFile file(m_os);
    PresetHeader header;
    if (!file.Open(path.text) || !file.ReadHeader(presetClass, &header) || header.dataSize > size) return FALSE;
    return file.ReadData(buffer, header.dataSize) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Preset ordinals

BOOL DPluginLibrarian::SetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID presetClass)
{
    if (ordinal > FXH_MAX_PRESET_ORDINAL || m_settings == nullptr) return FALSE;
    TVCHAR valueName[11];
    OrdinalValueName(ordinal, valueName);
    TVCHAR text[tvguid::kTextLength + 1];
    tvguid::Format(presetClass, text);
    bool written = false;
    ForPluginClassKey(m_settings, pluginClass, [&](Key& key) {
        written = m_settings->SetValue(key.Get(), valueName, IASSET_SZ, text, sizeof(text)) >= 0;
        return true;
    });
    return written ? TRUE : FALSE;
}

BOOL DPluginLibrarian::GetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID* presetClass)
{
    if (ordinal > FXH_MAX_PRESET_ORDINAL || presetClass == nullptr || m_settings == nullptr) return FALSE;
    TVCHAR valueName[11];
    OrdinalValueName(ordinal, valueName);
    RegText value;
    bool read = false;
    // A string written through the settings facet lands in the default value
    // of a subkey of its name; an installer may have written a plain value.
    const bool found = ForPluginClassKey(m_settings, pluginClass, [&](Key& key) {
        Key written(m_settings);
        read = key.ReadText(valueName, &value) ||
               (written.Open(key.Get(), valueName) && written.ReadText(kDefaultValue, &value));
        return true;
    });
    if (!found) return FALSE;
    if (!read) {
        *presetClass = GUID_NULL;
        return TRUE;
    }
    return ParseCLSIDString(value.text, presetClass) ? TRUE : FALSE;
}
