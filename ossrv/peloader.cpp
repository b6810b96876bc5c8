// PE module loader. Every offset, count and address read from a module is
// checked against the raw file's size (headers, section table, raw data) or
// the mapped image's size (relocations, imports, exports) before use.
#include "peloader.h"

#include <cstring>
#include <initializer_list>

#include "iassystem.h"
#include "kdprint.h"
#include "modservices.h"
#include "ntkern.h"

namespace {

// On-disk records of the PE format, byte-exact.
#pragma pack(push, 1)
struct PeFileHeader {
    WORD Machine;
    WORD NumberOfSections;
    ULONG TimeDateStamp;
    ULONG PointerToSymbolTable;
    ULONG NumberOfSymbols;
    // MapImage looks for the section table this many bytes after the start of the optional header,
    // so a header longer than the struct below is accepted.
    WORD SizeOfOptionalHeader;
    WORD Characteristics;
};
struct PeDataDirectory {
    ULONG VirtualAddress;
    ULONG Size;
};
struct PeOptionalHeader32 {
    WORD Magic;
    BYTE MajorLinkerVersion, MinorLinkerVersion;
    ULONG SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    ULONG AddressOfEntryPoint, BaseOfCode, BaseOfData, ImageBase;
    ULONG SectionAlignment, FileAlignment;
    WORD MajorOperatingSystemVersion, MinorOperatingSystemVersion;
    WORD MajorImageVersion, MinorImageVersion, MajorSubsystemVersion, MinorSubsystemVersion;
    ULONG Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    WORD Subsystem, DllCharacteristics;
    ULONG SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    ULONG LoaderFlags, NumberOfRvaAndSizes;
    PeDataDirectory DataDirectory[16];
};
struct PeSectionHeader {
    char Name[8];
    // VirtualSize may be smaller or larger than SizeOfRawData; MapImage derives the bytes to copy
    // and the room to reserve from both.
    ULONG VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData;
    ULONG PointerToRelocations, PointerToLinenumbers;
    WORD NumberOfRelocations, NumberOfLinenumbers;
    ULONG Characteristics;
};
struct PeImportDescriptor {
    ULONG OriginalFirstThunk, TimeDateStamp, ForwarderChain, Name, FirstThunk;
};
struct PeExportDirectory {
    ULONG Characteristics, TimeDateStamp;
    WORD MajorVersion, MinorVersion;
    ULONG Name, Base, NumberOfFunctions, NumberOfNames;
    // The name and ordinal tables run in parallel: entry j of the ordinals is the index into the
    // function table for name j.
    ULONG AddressOfFunctions, AddressOfNames, AddressOfNameOrdinals;
};
struct PeBaseRelocation {
    ULONG VirtualAddress, SizeOfBlock;
};
#pragma pack(pop)
// The records are filled with memcpy straight from module bytes, so a changed size would shift the
// fields read after it.
static_assert(sizeof(PeFileHeader) == 20, "file header is 20 bytes");
static_assert(sizeof(PeOptionalHeader32) == 224, "optional header is 224 bytes");
static_assert(sizeof(PeSectionHeader) == 40, "section header is 40 bytes");
static_assert(sizeof(PeImportDescriptor) == 20, "import descriptor is 20 bytes");
static_assert(sizeof(PeExportDirectory) == 40, "export directory is 40 bytes");
static_assert(sizeof(PeBaseRelocation) == 8, "relocation block header is 8 bytes");

constexpr ULONG kPage = 4096;
// The limit also keeps 32-bit sums small: an address up to this value plus a page offset cannot
// wrap.
constexpr ULONG kMaxImage = 64UL << 20;  // largest image or file accepted
constexpr ULONG kMaxName = 127;          // longest DLL or import name
constexpr int kMaxDepth = 8;             // deepest chain of module imports
// MakeStub writes 12 bytes into each slot of 16, so one page holds 4096 / 16 = 256 stubs.
constexpr ULONG kStubSize = 16;
constexpr ULONG kRawTag = 0x644C6550;                  // 'PeLd'
constexpr ULONG_PTR kEntryPointNotFound = 0xC0000139;  // the status of a missing routine
// Indices into DataDirectory; MapImage refuses a header that declares fewer than 16 entries, so
// these are present.
constexpr WORD kDirExport = 0, kDirImport = 1, kDirReloc = 5;

// Newest record first. A record is linked before its file is read and unlinked just before it is
// deleted; its address serves as the module handle.
tCPEMODULEDATABASE* pCPEModuleList = nullptr;
// Number of BindImports calls now nested inside one another, raised and lowered by LoadNew.
int g_Depth = 0;

// The raw file, read whole into pool memory while the module is mapped.
struct FileRun {
    // Owned by the run: LoadNew frees it through FreeFileRun, also after a read that failed
    // halfway.
    BYTE* data = nullptr;
    ULONG size = 0;
};

// True when [offset, offset + length) lies within size.
bool Fits(ULONG offset, ULONG length, ULONG size) { return offset <= size && length <= size - offset; }

// The image address of rva when length bytes there lie inside the image.
BYTE* At(tCPEMODULEDATABASE* m, ULONG rva, ULONG length)
{
    // Fits subtracts instead of adding, so huge values cannot wrap: rva 0xFFFFFFF0 with length
    // 0x20 would add up to 0x10, but is refused because the rva already exceeds the size.
    return Fits(rva, length, m->dwSizeOfImage) ? m->pBase + rva : nullptr;
}

// A NUL-terminated 8-bit name of at most kMaxName characters inside the image.
const char* NameAt(tCPEMODULEDATABASE* m, ULONG rva)
{
    if (rva >= m->dwSizeOfImage) return nullptr;
    const char* name = reinterpret_cast<const char*>(m->pBase + rva);
    ULONG room = m->dwSizeOfImage - rva;
    // The search covers at most 128 bytes, 127 characters and the terminator, and fewer near the
    // end of the image. With 10 bytes left, the terminator must be among those 10. An empty name
    // is refused too.
    ULONG limit = room < kMaxName + 1 ? room : kMaxName + 1;
    return std::memchr(name, 0, limit) != nullptr && name[0] != '\0' ? name : nullptr;
}

WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c; }

// Compares without regard to case, for the letters a to z only. The loop ends at the first
// difference or at the end of a, so the last test is true only when both names end together.
bool SameName(const WCHAR* a, const WCHAR* b)
{
    for (; *a != 0 && Upper(*a) == Upper(*b); ++a, ++b) {}
    return Upper(*a) == Upper(*b);
}

// Compares addresses only and does not read through the pointer, so a stale or null handle can be
// tested.
bool IsHandleValid(tCPEMODULEDATABASE* module)
{
    for (auto* m = pCPEModuleList; m != nullptr; m = m->pNext) {
        if (m == module) return true;
    }
    return false;
}

// The text after the last backslash, upper case; false when there is none or
// it does not fit the record.
bool ExtractModuleName(const TVCHAR* path, WCHAR (&out)[64])
{
    const TVCHAR* last = nullptr;
    for (const TVCHAR* p = path; *p != 0; ++p) {
        if (*p == '\\') last = p;
    }
    if (last == nullptr || last[1] == 0) return false;
    ULONG n = 0;
    for (const TVCHAR* p = last + 1; *p != 0; ++p) {
        // Leaves room for the terminator: 63 characters fit and the 64th makes the call fail.
        if (n + 1 >= 64) return false;
        out[n++] = Upper(static_cast<WCHAR>(*p));
    }
    out[n] = 0;
    return true;
}

// Reads the whole file into pool memory.
int ImageLoader(IasOSSrv* os, FileRun* run, TVCHAR* path)
{
    void* file = nullptr;
    if (os->OpenFile(path, TVFILEIO_READBINARY, &file) < 0 || file == nullptr) return CPELDR_E_OPEN;
    int result = CPELDR_E_OPEN;
    // Stays -1 when the seek to the end fails, which the size test below then rejects.
    LONG size = -1;
    if (os->SeekFile(file, 0, TVFILEIO_SEEKEND) >= 0) size = os->TellFile(file);
    if (size <= 0 || static_cast<ULONG>(size) > kMaxImage || os->SeekFile(file, 0, TVFILEIO_SEEKSET) < 0) {
        os->CloseFile(file);
        // A file over the size limit is reported as not a module, an empty or unmeasurable one as
        // not opened.
        return size > 0 ? CPELDR_E_NOT_PE : CPELDR_E_OPEN;
    }
    run->size = static_cast<ULONG>(size);
    run->data = static_cast<BYTE*>(ExAllocatePoolWithTag(PagedPool, run->size, kRawTag));
    if (run->data == nullptr) {
        result = CPELDR_E_MEMORY;
    } else {
        // A read that brings no data ends the load.
        ULONG done = 0;
        result = CPELDR_OK;
        while (done < run->size) {
            // Reads go a page at a time; a file of 10000 bytes takes pieces of 4096, 4096 and 1808
            // when each read is complete. A short read is fine, as the next piece starts where it
            // ended.
            LONG piece = static_cast<LONG>(run->size - done < kPage ? run->size - done : kPage);
            LONG got = os->ReadFile(file, run->data + done, 1, piece);
            if (got <= 0 || got > piece) {
                result = CPELDR_E_OPEN;
                break;
            }
            done += static_cast<ULONG>(got);
        }
    }
    os->CloseFile(file);
    return result;
}

void FreeFileRun(FileRun* run)
{
    if (run->data != nullptr) ExFreePool(run->data);
    *run = FileRun();
}

// Checks the headers and maps every section at its address in the image.
int MapImage(tCPEMODULEDATABASE* m, const FileRun& raw)
{
    const BYTE* data = raw.data;
    // 64 bytes are the least that hold the four-byte offset read at byte 60.
    if (raw.size < 64 || data[0] != 'M' || data[1] != 'Z') return CPELDR_E_NOT_PE;
    ULONG peOffset;
    std::memcpy(&peOffset, data + 60, 4);
    if (!Fits(peOffset, 4 + sizeof(PeFileHeader), raw.size) || std::memcmp(data + peOffset, "PE\0\0", 4) != 0)
        return CPELDR_E_NOT_PE;
    PeFileHeader fh;
    std::memcpy(&fh, data + peOffset + 4, sizeof fh);
    ULONG optOffset = peOffset + 4 + sizeof(PeFileHeader);
    if (fh.Machine != 0x14C || fh.SizeOfOptionalHeader < sizeof(PeOptionalHeader32) ||
        !Fits(optOffset, fh.SizeOfOptionalHeader, raw.size))
        return CPELDR_E_NOT_PE;
    PeOptionalHeader32 oh;
    std::memcpy(&oh, data + optOffset, sizeof oh);
    if (oh.Magic != 0x10B || oh.NumberOfRvaAndSizes < 16 || oh.SizeOfImage == 0 || oh.SizeOfImage > kMaxImage)
        return CPELDR_E_NOT_PE;
    if (fh.NumberOfSections == 0 || fh.NumberOfSections > CPELDR_MAX_SECTIONS) return CPELDR_E_NOT_PE;
    ULONG sectionOffset = optOffset + fh.SizeOfOptionalHeader;
    if (!Fits(sectionOffset, fh.NumberOfSections * sizeof(PeSectionHeader), raw.size)) return CPELDR_E_NOT_PE;
    PeSectionHeader sections[CPELDR_MAX_SECTIONS];
    std::memcpy(sections, data + sectionOffset, fh.NumberOfSections * sizeof(PeSectionHeader));
    // Cut to the file and to the image, since this many bytes are later copied from one to the
    // other.
    ULONG headers = oh.SizeOfHeaders < raw.size ? oh.SizeOfHeaders : raw.size;
    if (headers > oh.SizeOfImage) headers = oh.SizeOfImage;
    // Each section lies inside the file and the image, behind the headers,
    // and overlaps no other section: a section mapped over another (or over
    // the headers) would replace code or tables already checked.
    ULONG starts[CPELDR_MAX_SECTIONS], spans[CPELDR_MAX_SECTIONS];
    for (WORD i = 0; i < fh.NumberOfSections; ++i) {
        const auto& s = sections[i];
        // Bytes taken from the file. With VirtualSize 0x1800 and raw size 0x2000 only 0x1800 are
        // copied; with VirtualSize 0 the raw size decides.
        ULONG copy = s.VirtualSize != 0 && s.VirtualSize < s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
        // Room taken in the image. With VirtualSize 0x3000 and raw size 0x200 the copy is 0x200
        // but the span is 0x3000.
        ULONG span = s.VirtualSize > copy ? s.VirtualSize : copy;
        if (!Fits(s.VirtualAddress, span, oh.SizeOfImage) || !Fits(s.PointerToRawData, copy, raw.size))
            return CPELDR_E_NOT_PE;
        if (span != 0 && s.VirtualAddress < headers) return CPELDR_E_NOT_PE;
        for (WORD j = 0; j < i; ++j) {
            // Two ranges overlap when each starts before the other ends, so sections at 0x1000 and
            // 0x2000, each spanning 0x1000, may touch. Empty sections are left out, and the sums
            // cannot wrap because both ranges already fit the image.
            if (span != 0 && spans[j] != 0 && s.VirtualAddress < starts[j] + spans[j] &&
                starts[j] < s.VirtualAddress + span)
                return CPELDR_E_NOT_PE;
        }
        starts[i] = s.VirtualAddress;
        spans[i] = span;
    }
    const PeDataDirectory* dirs = oh.DataDirectory;
    for (WORD d : {kDirExport, kDirImport, kDirReloc}) {
        // The address of an empty directory is not checked, so code that uses one must test its
        // size first.
        if (dirs[d].Size != 0 && !Fits(dirs[d].VirtualAddress, dirs[d].Size, oh.SizeOfImage)) return CPELDR_E_NOT_PE;
    }
    // The entry point, when there is one, is code of a section.
    if (oh.AddressOfEntryPoint >= oh.SizeOfImage) return CPELDR_E_NOT_PE;
    if (oh.AddressOfEntryPoint != 0) {
        bool inSection = false;
        for (WORD i = 0; i < fh.NumberOfSections; ++i)
            inSection =
                inSection || (oh.AddressOfEntryPoint >= starts[i] && oh.AddressOfEntryPoint - starts[i] < spans[i]);
        if (!inSection) return CPELDR_E_NOT_PE;
    }

    // From here on the record owns the image; a later error just returns, and CPELDR_FreeModule
    // frees it when the load fails.
    m->pBase = static_cast<BYTE*>(TvMmAllocateExecutable(oh.SizeOfImage));
    if (m->pBase == nullptr) return CPELDR_E_MEMORY;
    // Must be set before the relocations are applied, because At measures against it.
    m->dwSizeOfImage = oh.SizeOfImage;
    m->dwImageBase = oh.ImageBase;
    m->wNumberOfSections = fh.NumberOfSections;
    m->ImportRva = dirs[kDirImport].VirtualAddress;
    m->ImportSize = dirs[kDirImport].Size;
    m->ExportRva = dirs[kDirExport].VirtualAddress;
    m->ExportSize = dirs[kDirExport].Size;
    std::memcpy(m->pBase, data, headers);
    for (WORD i = 0; i < fh.NumberOfSections; ++i) {
        const auto& s = sections[i];
        // Must stay the same formula as in the check above, which proved that exactly this many
        // bytes fit both file and image.
        ULONG copy = s.VirtualSize != 0 && s.VirtualSize < s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
        std::memcpy(m->pBase + s.VirtualAddress, data + s.PointerToRawData, copy);
    }
    if (oh.AddressOfEntryPoint != 0)
        m->pDllEntryPoint = reinterpret_cast<CPELDR_DLLENTRY>(m->pBase + oh.AddressOfEntryPoint);

    // Base relocations: only 32-bit absolute fix-ups (type 3) occur in i386
    // images; padding entries (type 0) are skipped, any other type refused.
    // A module mapped away from its preferred base whose relocations were
    // stripped cannot run there: its absolute addresses would point
    // elsewhere. One that has none and is not so marked holds no absolute
    // address (the linker writes no directory then) and runs as it is.
    // Every block lies inside the directory; a block of size 0 ends it.
    ULONG delta = reinterpret_cast<ULONG>(m->pBase) - oh.ImageBase;
    ULONG rva = dirs[kDirReloc].VirtualAddress, left = dirs[kDirReloc].Size;
    const WORD kRelocsStripped = 0x0001;
    while (left != 0) {
        if (left < sizeof(PeBaseRelocation)) return CPELDR_E_NOT_PE;
        PeBaseRelocation block;
        // Stays inside the image: rva + left never passes the directory's end, which was checked
        // above, and left covers a block header.
        std::memcpy(&block, m->pBase + rva, sizeof block);
        if (block.SizeOfBlock == 0) break;
        // An odd size would let the last two-byte entry reach beyond the block.
        if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > left || (block.SizeOfBlock & 1) != 0)
            return CPELDR_E_NOT_PE;
        for (ULONG e = sizeof block; e < block.SizeOfBlock; e += 2) {
            WORD entry;
            std::memcpy(&entry, m->pBase + rva + e, 2);
            if ((entry >> 12) == 0) continue;
            if ((entry >> 12) != 3) return CPELDR_E_NOT_PE;
            BYTE* target =
                block.VirtualAddress <= kMaxImage ? At(m, block.VirtualAddress + (entry & 0xFFF), 4) : nullptr;
            if (target == nullptr) return CPELDR_E_NOT_PE;
            ULONG value;
            std::memcpy(&value, target, 4);
            // Unsigned wrap-around makes this work in both directions. With a preferred base of
            // 0x10000000 and a mapping at 0x80500000, delta is 0x70500000 and a stored 0x10001234
            // becomes 0x80501234.
            value += delta;
            std::memcpy(target, &value, 4);
        }
        rva += block.SizeOfBlock;
        left -= block.SizeOfBlock;
    }
    if (delta != 0 && (fh.Characteristics & kRelocsStripped) != 0) return CPELDR_E_NOT_PE;
    return CPELDR_OK;
}

// Stops the machine when a module calls an import that is in no table;
// reached through the stub bound to that import, with its name.
[[noreturn]] void __attribute__((cdecl, used)) UnboundImportCalled(const char* name)
{
    DbgPrint("Unbound import called: %s\n", name);
    KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, kEntryPointNotFound, reinterpret_cast<ULONG_PTR>(name), 0, 0);
}

// A stub of its own for one import in no table: push name; call the stop.
void* MakeStub(tCPEMODULEDATABASE* m, const char* name)
{
    // The stub page is allocated on the first unresolved import, so a module without any has none.
    if (m->pStubs == nullptr) m->pStubs = static_cast<BYTE*>(TvMmAllocateExecutable(kPage));
    if (m->pStubs == nullptr || (m->dwStubs + 1) * kStubSize > kPage) return nullptr;
    BYTE* stub = m->pStubs + m->dwStubs++ * kStubSize;
    // The stub keeps the address of the name inside the image, so the stubs must not outlive
    // pBase; CPELDR_FreeModule frees both together.
    ULONG arg = reinterpret_cast<ULONG>(name), fn = reinterpret_cast<ULONG>(&UnboundImportCalled);
    stub[0] = 0x68;  // push imm32
    std::memcpy(stub + 1, &arg, 4);
    stub[5] = 0xB8;  // mov eax, imm32
    std::memcpy(stub + 6, &fn, 4);
    // The call pushes a return address above the name, which puts the name where a cdecl function
    // expects its first argument.
    stub[10] = 0xFF;  // call eax
    stub[11] = 0xD0;
    return stub;
}

// Imports from these libraries are looked up in the driver's own table and no file is loaded for
// them.
bool IsRuntimeLibrary(const WCHAR* name)
{
    return SameName(name, u"KERNEL32.DLL") || SameName(name, u"MSVCRT.DLL") || SameName(name, u"MSVCRTD.DLL");
}

// Binds the imports of m; dependencies are loaded from the importer's folder.
int BindImports(IasOSSrv* os, tCPEMODULEDATABASE* m, const TVCHAR* importerPath)
{
    ULONG folder = 0;
    for (ULONG i = 0; importerPath[i] != 0; ++i) {
        // Ends up as the length of the folder with its backslash: for "C:\drv\a.sys" it is 7.
        if (importerPath[i] == '\\') folder = i + 1;
    }
    if (folder == 0) return CPELDR_E_MEMORY;
    for (ULONG at = m->ImportRva;; at += sizeof(PeImportDescriptor)) {
        // The list ends at a descriptor with both thunks 0, not at ImportSize; the bounds check
        // stops a list without such an end.
        BYTE* raw = At(m, at, sizeof(PeImportDescriptor));
        if (raw == nullptr) return CPELDR_E_NOT_PE;
        PeImportDescriptor d;
        std::memcpy(&d, raw, sizeof d);
        if (d.OriginalFirstThunk == 0 && d.FirstThunk == 0) break;
        const char* dll = NameAt(m, d.Name);
        // Only a plain file name may follow the folder, so a module cannot name a dependency
        // elsewhere. The length test leaves room for the terminator: folder 7 and a name of 120
        // characters would fill 127 places, one more is refused.
        if (dll == nullptr || std::strchr(dll, '\\') != nullptr || std::strchr(dll, '/') != nullptr ||
            std::strstr(dll, "..") != nullptr || folder + std::strlen(dll) >= 128)
            return CPELDR_E_IMPORT;
        WCHAR wide[kMaxName + 1];
        ULONG n = 0;
        for (; dll[n] != 0; ++n) wide[n] = Upper(static_cast<BYTE>(dll[n]));
        wide[n] = 0;
        tCPEMODULEDATABASE* dependency = nullptr;
        if (!IsRuntimeLibrary(wide)) {
            if (m->dwDependencies >= CPELDR_MAX_DEPENDENCIES) return CPELDR_E_IMPORT;
            TVCHAR path[128];
            std::memcpy(path, importerPath, folder * sizeof(TVCHAR));
            for (ULONG i = 0; i <= n; ++i) path[folder + i] = static_cast<TVCHAR>(dll[i]);
            if (CPELDR_LoadModule(os, &dependency, path) != CPELDR_OK) return CPELDR_E_IMPORT;
            // Recorded at once, so that a later failure in this loop still releases the dependency
            // with the module.
            m->pDependency[m->dwDependencies++] = dependency;
        }
        // The slots in FirstThunk are overwritten with addresses, so the names come from the
        // separate table when there is one. If both are the same table it still works, because
        // each entry is read before its slot is written.
        ULONG names = d.OriginalFirstThunk != 0 ? d.OriginalFirstThunk : d.FirstThunk;
        for (ULONG i = 0;; ++i) {
            BYTE* nameEntry = names <= kMaxImage ? At(m, names + i * 4, 4) : nullptr;
            BYTE* slot = d.FirstThunk <= kMaxImage ? At(m, d.FirstThunk + i * 4, 4) : nullptr;
            if (nameEntry == nullptr || slot == nullptr) return CPELDR_E_NOT_PE;
            ULONG entry;
            std::memcpy(&entry, nameEntry, 4);
            if (entry == 0) break;
            if ((entry & 0x80000000UL) != 0) return CPELDR_E_IMPORT;  // by ordinal
            // The name follows a two-byte hint, hence the 2.
            const char* name = entry <= kMaxImage ? NameAt(m, entry + 2) : nullptr;
            if (name == nullptr) return CPELDR_E_NOT_PE;
            void* address;
            if (dependency != nullptr) {
                // A routine missing from a loaded dependency fails the whole load, whereas one
                // missing from the runtime table gets a stub and stops the machine only if it is
                // called.
                address = CPELDR_GetAddress(dependency, name);
                if (address == nullptr) return CPELDR_E_IMPORT;
            } else {
                address = DLLServices_GetAddress(name);
                if (address == nullptr) address = MakeStub(m, name);
                if (address == nullptr) return CPELDR_E_MEMORY;
            }
            ULONG value = reinterpret_cast<ULONG>(address);
            std::memcpy(slot, &value, 4);
        }
    }
    return CPELDR_OK;
}

// Works backwards and lowers the count before each call, so the array never lists a dependency
// already given back.
void ReleaseDependencies(IasOSSrv* os, tCPEMODULEDATABASE* m)
{
    while (m->dwDependencies > 0) CPELDR_FreeModule(os, m->pDependency[--m->dwDependencies]);
}

// Does the work for a record that is already linked: read, map, bind, attach. On failure it leaves
// the image, stubs and dependencies in the record for the caller to free.
int LoadNew(IasOSSrv* os, tCPEMODULEDATABASE* m, TVCHAR* path)
{
    FileRun raw;
    int result = ImageLoader(os, &raw, path);
    m->hImage = raw.data;
    m->pImage = raw.data;
    if (result == CPELDR_OK) result = MapImage(m, raw);
    // The raw file goes before any dependency is loaded, so a chain of imports holds one raw file
    // at a time.
    FreeFileRun(&raw);
    m->hImage = nullptr;
    m->pImage = nullptr;
    if (result == CPELDR_OK && m->ImportSize != 0) {
        // Also ends circular imports: a module still loading is not found by name, so each round
        // loads it anew until eight binds are nested and the ninth is refused.
        if (g_Depth >= kMaxDepth) return CPELDR_E_IMPORT;
        ++g_Depth;
        result = BindImports(os, m, path);
        --g_Depth;
    }
    // Attach comes last, as the entry code may already call its imports. The record itself is
    // passed as the module handle.
    if (result == CPELDR_OK && m->pDllEntryPoint != nullptr && m->pDllEntryPoint(m, 1, nullptr) == 0) {
        m->pDllEntryPoint = nullptr;  // a refused attach gets no detach
        result = CPELDR_E_ENTRY;
    }
    return result;
}

}  // namespace

// Finds only modules whose load has finished; a record in the middle of loading is passed over.
// The caller gets no reference of its own.
tCPEMODULEDATABASE* CPELDR_FindModule(const WCHAR* name)
{
    for (auto* m = pCPEModuleList; m != nullptr; m = m->pNext) {
        if (m->hImage == CPELDR_LOADED_MARK && SameName(m->sModuleName, name)) return m;
    }
    return nullptr;
}

int CPELDR_LoadModule(IasOSSrv* os, tCPEMODULEDATABASE** out, TVCHAR* path)
{
    if (out != nullptr) *out = nullptr;
    if (os == nullptr || out == nullptr || path == nullptr) return CPELDR_E_NO_SYSTEM;
    void* systemOut = nullptr;
    if (os->QueryInterface(IID_IasSystem, &systemOut) < 0 || systemOut == nullptr) return CPELDR_E_NO_SYSTEM;
    auto* system = static_cast<IasSystem*>(systemOut);
    TVCHAR full[128] = {};
    bool hasFolder = false;
    for (const TVCHAR* p = path; *p != 0; ++p) hasFolder = hasFolder || *p == '\\';
    if (hasFolder) {
        // Copying stops after 127 characters, and the zeroed array supplies the terminator.
        for (ULONG i = 0; i < 127 && path[i] != 0; ++i) full[i] = path[i];
    } else if (system->GetDriverDataDirectory(full, 128) >= 0) {
        ULONG length = 128;
        os->AddPathToPath(full, path, &length);
    }
    system->Release();

    WCHAR name[64];
    if (!ExtractModuleName(full, name)) return CPELDR_E_NO_SYSTEM;
    // Identity is the file name without its folder: loading "C:\a\x.dll" and then "C:\b\X.DLL"
    // returns the first record with a count of 2. Each such load needs its own CPELDR_FreeModule.
    if (auto* loaded = CPELDR_FindModule(name)) {
        ++loaded->dwCounter;
        *out = loaded;
        return CPELDR_OK;
    }
    auto* m = new tCPEMODULEDATABASE;
    if (m == nullptr) return CPELDR_E_RECORD;
    std::memset(m, 0, sizeof *m);
    std::memcpy(m->sModuleName, name, sizeof name);
    m->dwCounter = 1;
    m->pNext = pCPEModuleList;
    // Linked before loading because CPELDR_FreeModule, which cleans up a failed load, refuses
    // records that are not in the list.
    pCPEModuleList = m;
    int result = LoadNew(os, m, full);
    if (result != CPELDR_OK) {
        // Makes the next call drop the count to 0 and tear down the partly built record.
        m->dwCounter = 1;
        CPELDR_FreeModule(os, m);
        return result;
    }
    // The mark makes the module visible to CPELDR_FindModule and entitles it to a detach call; a
    // failed load never gets here.
    m->hImage = CPELDR_LOADED_MARK;
    *out = m;
    return CPELDR_OK;
}

int CPELDR_FreeModule(IasOSSrv* os, tCPEMODULEDATABASE* m)
{
    if (!IsHandleValid(m)) return CPELDR_E_HANDLE;
    // A count of 0 is seen when the module is freed again during its own teardown, for instance
    // from its detach code; the outer call finishes the work.
    if (m->dwCounter == 0) return CPELDR_OK;
    if (--m->dwCounter > 0) return CPELDR_OK;
    // Detach runs while the image and the dependencies are still in place, since the module's code
    // may use both.
    if (m->pDllEntryPoint != nullptr && m->hImage == CPELDR_LOADED_MARK) m->pDllEntryPoint(m, 0, nullptr);
    m->pDllEntryPoint = nullptr;
    ReleaseDependencies(os, m);
    // The search starts only after the dependencies are released, because freeing them unlinks
    // records from this same list and could invalidate a link held across it.
    for (auto** link = &pCPEModuleList; *link != nullptr; link = &(*link)->pNext) {
        if (*link == m) {
            *link = m->pNext;
            break;
        }
    }
    TvMmFreeExecutable(m->pBase, m->dwSizeOfImage);
    TvMmFreeExecutable(m->pStubs, kPage);
    delete m;
    return CPELDR_OK;
}

void* CPELDR_GetAddress(tCPEMODULEDATABASE* m, const char* name)
{
    // The size test covers both a module without exports and a table too short for its header;
    // MapImage has already checked that the directory lies in the image.
    if (name == nullptr || !IsHandleValid(m) || m->pBase == nullptr || m->ExportSize < sizeof(PeExportDirectory))
        return nullptr;
    PeExportDirectory e;
    std::memcpy(&e, m->pBase + m->ExportRva, sizeof e);
    // Limits the counts so that the multiplications by 4 below cannot wrap and let a huge table
    // pass as a small one.
    if (e.NumberOfFunctions > m->dwSizeOfImage / 4 || e.NumberOfNames > m->dwSizeOfImage / 4) return nullptr;
    const BYTE* functions = At(m, e.AddressOfFunctions, e.NumberOfFunctions * 4);
    const BYTE* names = At(m, e.AddressOfNames, e.NumberOfNames * 4);
    const BYTE* ordinals = At(m, e.AddressOfNameOrdinals, e.NumberOfNames * 2);
    if (functions == nullptr || names == nullptr || ordinals == nullptr) return nullptr;
    // Each function is found by the first name that refers to it.
    for (ULONG i = 0; i < e.NumberOfFunctions; ++i) {
        // Looks for the name of function i. With ordinals 1, 0 and names "Alpha", "Beta", function
        // 0 is "Beta" and function 1 is "Alpha"; asking for "Alpha" fails on function 0 and
        // succeeds on function 1.
        for (ULONG j = 0; j < e.NumberOfNames; ++j) {
            WORD ordinal;
            std::memcpy(&ordinal, ordinals + j * 2, 2);
            if (ordinal != i) continue;
            ULONG nameRva, functionRva;
            std::memcpy(&nameRva, names + j * 4, 4);
            const char* exported = NameAt(m, nameRva);
            // Leaves only the inner loop, so the search goes on with the next function. The
            // comparison is case-sensitive, unlike that of module names.
            if (exported == nullptr || std::strcmp(exported, name) != 0) break;
            std::memcpy(&functionRva, functions + i * 4, 4);
            // A forwarder (an address inside the export table) is no code.
            if (functionRva == 0 || functionRva >= m->dwSizeOfImage ||
                (functionRva >= m->ExportRva && functionRva - m->ExportRva < m->ExportSize))
                return nullptr;
            return m->pBase + functionRva;
        }
    }
    return nullptr;
}
