// The PE module loader on modules built from our own C sources by the i686
// mingw compiler, and the runtime replacements those modules import.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "layer_fixture.h"
#include "modservices.h"
#include "peloader.h"
#include "testpaths.h"

namespace {

// The calling convention must match the exports in basic.c: with stdcall the called function
// removes its arguments from the stack, so a cdecl call would leave the stack pointer wrong.
typedef int(__attribute__((stdcall)) * IntCall)();
typedef int(__attribute__((stdcall)) * IntArgCall)(int);
typedef const char*(__attribute__((stdcall)) * TextCall)();
typedef void*(__attribute__((stdcall)) * PointerCall)();
typedef LONG(__attribute__((stdcall)) * BumpCall)(LONG*, int);

// A file that cannot be opened gives an empty vector, not an error.
std::vector<char> ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes because header fields need not be aligned in the buffer. There is no range
// check: the caller must keep at + 4 within the vector.
ULONG Word(const std::vector<char>& b, size_t at)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Overwrites in place and never grows the vector, so at + 4 must lie within it.
void PutWord(std::vector<char>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }
// Reads four bytes to keep the low two, so two more bytes must follow the field.
ULONG Half(const std::vector<char>& b, size_t at) { return Word(b, at) & 0xFFFF; }

// The file offset of an image address, by the section table; 0 outside.
size_t FileOffset(const std::vector<char>& b, ULONG rva)
{
    const ULONG pe = Word(b, 0x3C);
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header, whose size is the half word at pe + 20.
    const size_t table = pe + 24 + Half(b, pe + 20);
    for (ULONG i = 0; i < Half(b, pe + 6); ++i) {
        const size_t s = table + i * 40;
        // A section's size in memory and in the file can differ, so the larger one sets its span.
        const ULONG va = Word(b, s + 12), span = std::max(Word(b, s + 8), Word(b, s + 16));
        // Testing rva >= va first keeps the subtraction from wrapping, and no sum va + span is
        // formed that could overflow. With va 0x1000 and file offset 0x400, address 0x1010 gives
        // 0x410.
        if (rva >= va && rva - va < span) return rva - va + Word(b, s + 20);
    }
    return 0;
}

// Files are written below the host directory disk and loaded by their C: path, so folder "mods/"
// becomes C:\mods. The helpers split the work: Install places bytes, Load maps them through the
// system services, Proc looks up an export with the type to call it by.
class PeTest : public ModuleLayerTest {
protected:
    void SetUp() override { BootForModules(); }
    // The folder is joined to the name as it is, so it must be empty or end in a slash.
    void Install(const std::string& name, const std::vector<char>& bytes, const std::string& folder = "")
    {
        std::filesystem::create_directories(disk + "/" + folder);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a Load follows.
        std::ofstream(disk + "/" + folder + name, std::ios::binary).write(bytes.data(), bytes.size());
    }
    void Install(const std::string& name) { Install(name, ReadHost(tvtest::BuildPath(PE_MODULE_DIR "/" + name))); }
    HRESULT Load(const char16_t* path, void** module)
    {
        // LoadModule takes a writable pointer, so the literal is copied first.
        std::u16string p = path;
        return sys->LoadModule(p.data(), module);
    }
    template <class F>
    F Proc(void* module, const char* name)
    {
        void* f = nullptr;
        std::string n = name;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand
        // in a function that returns one.
        EXPECT_EQ(sys->GetProcAddress(module, n.data(), &f), S_OK) << name;
        return reinterpret_cast<F>(f);
    }
};

TEST_F(PeTest, LoadsRunsAndUnloads)
{
    Install("basic.dll");
    void* module = nullptr;
    ASSERT_EQ(Load(u"C:\\basic.dll", &module), S_OK);
    ASSERT_NE(module, nullptr);
    // The entry point ran once; relocated pointers reach the right data.
    EXPECT_EQ(Proc<IntCall>(module, "Counted")(), 1);
    // The sum 10 + 20 + 30 + 40 is read through a table of absolute addresses, so it comes out
    // right only if each of them was relocated.
    EXPECT_EQ(Proc<IntCall>(module, "SumTable")(), 100);
    EXPECT_STREQ(Proc<TextCall>(module, "Greeting")(), "basic");
    // At the preferred base the pointers would be right even with no relocation applied, so the
    // checks above would prove nothing there.
    auto sum = Proc<IntCall>(module, "SumTable");
    EXPECT_FALSE(reinterpret_cast<ULONG>(sum) >= 0x30000000UL && reinterpret_cast<ULONG>(sum) < 0x30100000UL)
        << "the module should load away from its preferred base";
    // Imports go through the replacement table.
    EXPECT_EQ(Proc<PointerCall>(module, "BoundMalloc")(), DLLServices_GetAddress("malloc"));
    EXPECT_EQ(Proc<PointerCall>(module, "BoundIncrement")(), DLLServices_GetAddress("InterlockedIncrement"));
    // The numbers 0 to 9 add up to 45; the block comes from the replaced malloc and goes back
    // through the replaced free.
    EXPECT_EQ(Proc<IntArgCall>(module, "UseHeap")(10), 45);
    LONG count = 5;
    EXPECT_EQ(Proc<BumpCall>(module, "Bump")(&count, 1), 6);
    EXPECT_EQ(Proc<BumpCall>(module, "Bump")(&count, 0), 5);
    // Names are exact; missing names give E_FAIL.
    void* f = reinterpret_cast<void*>(1);
    // The 1 put into f above shows that a failed lookup clears the result instead of leaving it
    // alone.
    char lower[] = "sumtable";
    EXPECT_EQ(sys->GetProcAddress(module, lower, &f), E_FAIL);
    EXPECT_EQ(f, nullptr);

    // The same name from another folder is the same module, counted.
    Install("BASIC.DLL", ReadHost(tvtest::BuildPath(PE_MODULE_DIR "/basic.dll")), "other/");
    void* again = nullptr;
    ASSERT_EQ(Load(u"C:\\other\\BASIC.DLL", &again), S_OK);
    // Modules are matched by file name without regard to folder or case, so the second file is not
    // mapped and both handles are equal.
    EXPECT_EQ(again, module);
    EXPECT_EQ(CPELDR_FindModule(u"basic.dll")->dwCounter, 2u);
    // The first unload only takes the count from 2 to 1; the exports must still work until the
    // second one.
    EXPECT_EQ(sys->UnloadModule(module), S_OK);
    EXPECT_EQ(Proc<IntCall>(module, "SumTable")(), 100);
    EXPECT_EQ(sys->UnloadModule(module), S_OK);
    EXPECT_EQ(CPELDR_FindModule(u"BASIC.DLL"), nullptr);
    // Both loads are used up, so the handle no longer stands for a loaded module and is refused.
    EXPECT_EQ(sys->UnloadModule(module), E_FAIL);
    EXPECT_EQ(sys->GetProcAddress(module, lower, &f), E_FAIL);
}

// A function is found by the first of its names only: basic.dll with its
// name "UseHeap" turned into a second name of Counted's function.
TEST_F(PeTest, ASecondNameOfAFunctionIsNotFound)
{
    // The alias is made by patching the export directory in the file's bytes, before the loader
    // sees them.
    std::vector<char> bytes = ReadHost(tvtest::BuildPath(PE_MODULE_DIR "/basic.dll"));
    const ULONG pe = Word(bytes, 0x3C);
    // The data directories start 96 bytes into the optional header, and the export directory is
    // the first of them.
    const size_t exports = FileOffset(bytes, Word(bytes, pe + 24 + 96));
    ASSERT_NE(exports, 0u);
    // The export directory holds the count of names at 24, the address of the name table at 32 and
    // that of the ordinal table at 36. These are image addresses, so each goes through FileOffset
    // before it is used on the raw bytes.
    const size_t names = FileOffset(bytes, Word(bytes, exports + 32));
    const size_t ordinals = FileOffset(bytes, Word(bytes, exports + 36));
    size_t counted = SIZE_MAX, useHeap = SIZE_MAX;
    for (ULONG j = 0; j < Word(bytes, exports + 24); ++j) {
        const std::string name = bytes.data() + FileOffset(bytes, Word(bytes, names + 4 * j));
        if (name == "Counted") counted = j;
        if (name == "UseHeap") useHeap = j;
    }
    // Counted has to be the earlier name, or the patch would make UseHeap the first name of the
    // shared function. If Counted was not found, its SIZE_MAX fails here too.
    ASSERT_LT(counted, useHeap) << "names are sorted";
    ASSERT_NE(useHeap, SIZE_MAX);
    // Ordinals are two bytes each and run parallel to the names. Giving UseHeap the ordinal of
    // Counted makes both names lead to one function.
    std::memcpy(bytes.data() + ordinals + 2 * useHeap, bytes.data() + ordinals + 2 * counted, 2);
    Install("alias.dll", bytes);

    void* module = nullptr;
    ASSERT_EQ(Load(u"C:\\alias.dll", &module), S_OK);
    EXPECT_EQ(Proc<IntCall>(module, "Counted")(), 1) << "the first name";
    void* f = reinterpret_cast<void*>(1);
    // The name is still in the export table, yet the lookup fails, because the function is already
    // known by its first name.
    char second[] = "UseHeap";
    EXPECT_EQ(sys->GetProcAddress(module, second, &f), E_FAIL);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(sys->UnloadModule(module), S_OK);
}

TEST_F(PeTest, ModuleImportsModuleFromItsFolder)
{
    // Both go into one folder; only user.dll is loaded by the test, and basic.dll has to come in
    // through its import.
    Install("basic.dll", ReadHost(tvtest::BuildPath(PE_MODULE_DIR "/basic.dll")), "mods/");
    Install("user.dll", ReadHost(tvtest::BuildPath(PE_MODULE_DIR "/user.dll")), "mods/");
    void* user = nullptr;
    ASSERT_EQ(Load(u"C:\\mods\\user.dll", &user), S_OK);
    // SumTable gives 100, Scaled(1) 100 and Scaled(4) 400.
    EXPECT_EQ(Proc<IntCall>(user, "Twice")(), 600);
    void* basic = nullptr;
    ASSERT_EQ(Load(u"C:\\mods\\basic.dll", &basic), S_OK);
    // One count belongs to the import of user.dll and one to the load just made.
    EXPECT_EQ(CPELDR_FindModule(u"BASIC.DLL")->dwCounter, 2u);
    EXPECT_EQ(sys->UnloadModule(user), S_OK);
    EXPECT_EQ(CPELDR_FindModule(u"USER.DLL"), nullptr);
    // Unloading the importer gave back its own reference to basic.dll; the test's reference keeps
    // the module loaded.
    EXPECT_EQ(CPELDR_FindModule(u"BASIC.DLL")->dwCounter, 1u);
    EXPECT_EQ(sys->UnloadModule(basic), S_OK);
    EXPECT_EQ(CPELDR_FindModule(u"BASIC.DLL"), nullptr);

    // Without its dependency the importer is refused and nothing stays.
    std::filesystem::remove(disk + "/mods/basic.dll");
    // The variable still holds the old handle, so the null expected next shows that the failed
    // load cleared it.
    EXPECT_EQ(Load(u"C:\\mods\\user.dll", &user), E_FAIL);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(CPELDR_FindModule(u"USER.DLL"), nullptr);
}

TEST_F(PeTest, EntryPointRefusalFailsTheLoad)
{
    Install("refuse.dll");
    void* module = reinterpret_cast<void*>(1);
    // The entry point in refuse.c returns 0 for reason 1, the process attach, and the loader must
    // then undo the whole load.
    EXPECT_EQ(Load(u"C:\\refuse.dll", &module), E_FAIL);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(CPELDR_FindModule(u"REFUSE.DLL"), nullptr);
    EXPECT_EQ(Load(u"C:\\missing.dll", &module), E_FAIL);
    // A path without any folder is refused as well.
    EXPECT_EQ(Load(u"nofolder", &module), E_FAIL);
}

// Generated broken variants of a good module: each is refused and leaves
// nothing loaded (the fixture checks the pool, ASan the bounds).
TEST_F(PeTest, BrokenModulesAreRefused)
{
    const std::vector<char> good = ReadHost(tvtest::BuildPath(PE_MODULE_DIR "/basic.dll"));
    // The header offsets below are read without range checks, so a missing or tiny file has to
    // stop the test here.
    ASSERT_GT(good.size(), 1024u);
    const ULONG pe = Word(good, 60);
    const size_t fileHeader = pe + 4, optional = pe + 24;
    // The size of the optional header is a 16-bit field put together from two chars; the low one
    // is cast so that a value of 0x80 or more is not sign-extended.
    const size_t sections = optional + (static_cast<BYTE>(good[fileHeader + 16]) | good[fileHeader + 17] << 8);
    const size_t dirs = optional + 96;
    const ULONG sizeOfImage = Word(good, optional + 56);
    // Directory entries are 8 bytes, an address and a size; entry 5 describes the relocations.
    const ULONG relocRva = Word(good, dirs + 5 * 8);
    // The raw offset of the relocation directory: find its section.
    size_t relocRaw = 0;
    for (size_t s = sections; s < sections + 8 * 40; s += 40) {
        // The relocations are expected to start exactly at a section's address, so equality is
        // enough.
        if (Word(good, s + 12) == relocRva) relocRaw = Word(good, s + 20);
    }
    ASSERT_NE(relocRaw, 0u);
    const ULONG importRva = Word(good, dirs + 8);
    size_t importRaw = 0;
    for (size_t s = sections; s < sections + 8 * 40; s += 40) {
        ULONG va = Word(good, s + 12), vs = Word(good, s + 8);
        // The import directory may lie in the middle of a section, so here a range is tested and
        // the distance into the section is added to its file offset.
        if (importRva >= va && importRva < va + vs) importRaw = Word(good, s + 20) + importRva - va;
    }
    ASSERT_NE(importRaw, 0u);

    struct Case {
        const char* what;
        // The arguments are, in order, the bytes, the offsets of the file header, section table
        // and data directories, the image size, and the file offsets of the relocations and the
        // import directory. The cases capture nothing, so each converts to this plain function
        // pointer.
        void (*mutate)(std::vector<char>&, size_t, size_t, size_t, ULONG, size_t, size_t);
    };
    const Case cases[] = {
        {"empty", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t) { b.clear(); }},
        {"truncated in the headers", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t) { b.resize(200); }},
        {"truncated in the sections", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t) { b.resize(b.size() / 2); }},
        {"no MZ", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t) { b[0] = 'X'; }},
        {"header offset past the end", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t) { PutWord(b, 60, 0xFFFFFFF0UL); }},
        {"header offset inside the file", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t) { PutWord(b, 60, b.size() - 8); }},
        {"nine sections", [](auto& b, size_t fh, size_t, size_t, ULONG, size_t, size_t) { b[fh + 2] = 9; b[fh + 3] = 0; }},
        {"raw data past the end", [](auto& b, size_t, size_t s, size_t, ULONG, size_t, size_t) { PutWord(b, s + 20, 0x7FFFFFF0UL); }},
        {"section past the image", [](auto& b, size_t, size_t s, size_t, ULONG img, size_t, size_t) { PutWord(b, s + 12, img); }},
        {"relocation block too large", [](auto& b, size_t, size_t, size_t, ULONG, size_t r, size_t) { PutWord(b, r + 4, 0x10000); }},
        {"relocation outside the image", [](auto& b, size_t, size_t, size_t, ULONG img, size_t r, size_t) { PutWord(b, r, img - 2); }},
        {"relocation page far outside", [](auto& b, size_t, size_t, size_t, ULONG, size_t r, size_t) { PutWord(b, r, 0xFFFFF000UL); }},
        {"second section over the first", [](auto& b, size_t, size_t s, size_t, ULONG, size_t, size_t) {
             // Section headers are 40 bytes and the address is at 12; the second section now
             // begins 16 bytes into the first.
             PutWord(b, s + 40 + 12, Word(b, s + 12) + 16);
         }},
        {"section over the headers", [](auto& b, size_t, size_t s, size_t, ULONG, size_t, size_t) { PutWord(b, s + 12, 0); }},
        {"entry point in the headers", [](auto& b, size_t fh, size_t, size_t, ULONG, size_t, size_t) {
             // The entry point address is at 16 in the optional header, which follows the 20-byte
             // file header.
             PutWord(b, fh + 20 + 16, 0x40);
         }},
        {"relocation directory ends inside a block", [](auto& b, size_t, size_t, size_t d, ULONG, size_t r, size_t) {
             // The directory's size is made 4 bytes smaller than its first block, so the block
             // runs past the end.
             PutWord(b, d + 5 * 8 + 4, Word(b, r + 4) - 4);
         }},
        {"relocation directory with a torn block header", [](auto& b, size_t, size_t, size_t d, ULONG, size_t r, size_t) {
             // Four bytes are left after the first block, half of the 8-byte header the next one
             // would need.
             PutWord(b, d + 5 * 8 + 4, Word(b, r + 4) + 4);
         }},
        {"relocations stripped", [](auto& b, size_t fh, size_t, size_t, ULONG, size_t, size_t) { b[fh + 18] |= 1; }},
        {"import directory outside", [](auto& b, size_t, size_t, size_t d, ULONG img, size_t, size_t) { PutWord(b, d + 8, img - 4); }},
        {"import DLL name outside", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t i) { PutWord(b, i + 12, 0x7FFFFFFFUL); }},
        {"import name table outside", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t i) { PutWord(b, i, 0x7FFFFFF0UL); }},
        {"import address table outside", [](auto& b, size_t, size_t, size_t, ULONG img, size_t, size_t i) { PutWord(b, i + 16, img); }},
        {"import DLL name with a path", [](auto& b, size_t, size_t, size_t, ULONG, size_t, size_t) {
             // Linkers differ in the case of this name, so both spellings are tried.
             std::string text(b.begin(), b.end());
             size_t at = text.find("KERNEL32.dll");
             if (at == std::string::npos) at = text.find("kernel32.dll");
             ASSERT_NE(at, std::string::npos);
             // Overwrites four letters and keeps the length, so "KERNEL32.dll" becomes
             // "..\KEL32.dll" and no other offset moves.
             std::memcpy(b.data() + at, "..\\K", 4);
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so exactly one change is behind each refusal.
        std::vector<char> bytes = good;
        c.mutate(bytes, fileHeader, sections, dirs, sizeOfImage, relocRaw, importRaw);
        Install("bad.dll", bytes);
        void* module = reinterpret_cast<void*>(1);
        EXPECT_EQ(Load(u"C:\\bad.dll", &module), E_FAIL) << c.what;
        EXPECT_EQ(module, nullptr) << c.what;
        // Since the file name is reused, a module left behind by one case would also disturb the
        // next.
        EXPECT_EQ(CPELDR_FindModule(u"BAD.DLL"), nullptr) << c.what;
    }
    // The good module itself loads.
    Install("bad.dll", good);
    void* module = nullptr;
    // Loading under the same name shows that the refusals came from the changes to the bytes and
    // left nothing in the way.
    ASSERT_EQ(Load(u"C:\\bad.dll", &module), S_OK);
    EXPECT_EQ(sys->UnloadModule(module), S_OK);
}

// A module without relocations whose flag does not say they were stripped
// has no absolute address to fix: placed away from its base, it runs as is.
TEST_F(PeTest, ModuleWithNothingToFixLoadsAwayFromItsBase)
{
    const std::vector<char> bytes = ReadHost(tvtest::BuildPath(PE_MODULE_DIR "/nofixup.dll"));
    ASSERT_GT(bytes.size(), 512u);
    const ULONG pe = Word(bytes, 60);
    // This is the size field of directory entry 5; zero means there are no relocations to apply.
    ASSERT_EQ(Word(bytes, pe + 24 + 96 + 5 * 8 + 4), 0u) << "the module has no relocation directory";
    // Bit 0 of the flags at 18 in the file header marks stripped relocations.
    // BrokenModulesAreRefused sets the same bit in basic.dll and expects a refusal, so this flag
    // separates nothing to fix from unable to fix.
    ASSERT_EQ(bytes[pe + 4 + 18] & 1, 0) << "and its relocations are not marked stripped";
    Install("nofixup.dll");
    void* module = nullptr;
    ASSERT_EQ(Load(u"C:\\nofixup.dll", &module), S_OK);
    typedef int(__attribute__((stdcall)) * Answer)(int);
    // 1 * 6 + 42 is 48.
    EXPECT_EQ(Proc<Answer>(module, "Answer")(1), 48);
    EXPECT_EQ(sys->UnloadModule(module), S_OK);
}

// An import that the replacement table lacks does not fail the load; the machine stops only when
// the import is called, with its name in the message.
TEST_F(PeTest, UnboundImportStopsTheMachine)
{
    Install("basic.dll");
    void* module = nullptr;
    ASSERT_EQ(Load(u"C:\\basic.dll", &module), S_OK);
    auto never = Proc<IntCall>(module, "NeverCalled");
    // The fast style forks and goes on from here, so the child already has the module mapped and
    // the pointer in never stays valid.
    GTEST_FLAG_SET(death_test_style, "fast");
    // EXPECT_DEATH matches what the child writes to stderr, so debug text has to be sent there
    // first.
    TvDbgSetSink([](PCSTR text, PVOID) { std::fprintf(stderr, "%s", text); }, nullptr);
    EXPECT_DEATH(never(), "GetTickCount");
    TvDbgSetSink(nullptr, nullptr);
    // The call ran in the child only, so the parent's module is still intact and has to be
    // unloaded.
    EXPECT_EQ(sys->UnloadModule(module), S_OK);
}

TEST_F(PeTest, RuntimeReplacements)
{
    // Each type repeats the calling convention of its replacement: the runtime functions are
    // cdecl, the heap functions stdcall.
    typedef void*(__attribute__((cdecl)) * MallocDbg)(ULONG, int, const char*, int);
    typedef void(__attribute__((cdecl)) * FreeDbg)(void*, int);
    typedef void*(__attribute__((cdecl)) * OnExit)(void*, void***, void***);
    typedef BOOL(__attribute__((stdcall)) * HeapFreeCall)(void*, ULONG, void*);
    typedef void*(__attribute__((stdcall)) * HeapAllocCall)(void*, ULONG, ULONG);
    typedef void(__attribute__((cdecl)) * Init)();
    typedef void(__attribute__((cdecl)) * InitTerm)(Init*, Init*);
    typedef long long(__attribute__((cdecl)) * Ftol)();

    auto mallocDbg = reinterpret_cast<MallocDbg>(DLLServices_GetAddress("_malloc_dbg"));
    auto freeDbg = reinterpret_cast<FreeDbg>(DLLServices_GetAddress("_free_dbg"));
    auto* block = static_cast<ULONG*>(mallocDbg(10, 1, "f", 1));
    ASSERT_NE(block, nullptr);
    // The word in front of the block keeps the requested size, 10, not a rounded one.
    EXPECT_EQ(block[-1], 10u);
    freeDbg(block, 1);
    freeDbg(nullptr, 1);

    // An exit table of 8 bytes takes two routines and refuses the third.
    auto onexit = reinterpret_cast<OnExit>(DLLServices_GetAddress("__dllonexit"));
    // Eight bytes are room for two pointers of four bytes.
    auto** table = static_cast<void**>(mallocDbg(8, 1, "f", 1));
    void** begin = table;
    void** end = table;
    void* routine = reinterpret_cast<void*>(&dllservicesexit);
    // Success returns the routine itself and moves end on by one entry; begin and end are passed
    // by address so that they can be updated.
    EXPECT_EQ(onexit(routine, &begin, &end), routine);
    EXPECT_EQ(onexit(routine, &begin, &end), routine);
    EXPECT_EQ(onexit(routine, &begin, &end), nullptr);
    // The refused third call left end where it was.
    EXPECT_EQ(end, table + 2);
    freeDbg(table, 1);

    auto heapAlloc = reinterpret_cast<HeapAllocCall>(DLLServices_GetAddress("HeapAlloc"));
    auto heapFree = reinterpret_cast<HeapFreeCall>(DLLServices_GetAddress("HeapFree"));
    void* p = heapAlloc(nullptr, 0, 32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heapFree(nullptr, 0, p), TRUE);

    // Static because lambdas without captures, which convert to plain function pointers, can reach
    // it. It is reset by assignment, as the initialiser runs only once in the process.
    static int calls;
    calls = 0;
    // The null entry in the middle has to be skipped; 1 + 10 shows that both real entries ran
    // once.
    Init inits[] = {[] { calls += 1; }, nullptr, [] { calls += 10; }};
    reinterpret_cast<InitTerm>(DLLServices_GetAddress("_initterm"))(inits, inits + 3);
    EXPECT_EQ(calls, 11);

    // _ftol truncates the floating-point top of stack toward zero.
    auto ftol = reinterpret_cast<Ftol>(DLLServices_GetAddress("_ftol"));
    for (double v : {2.9, -2.9, 123456.5, -0.5}) {
        long long r;
        // The argument is passed on the floating-point stack, which C++ cannot express, so the
        // call is made by hand. "A" takes the 64-bit result from edx:eax, and ecx is listed
        // because the called function may change it.
        asm volatile("fldl %1\n\tcall *%2" : "=A"(r) : "m"(v), "r"(ftol) : "ecx", "memory");
        // The C++ cast truncates toward zero too, so -2.9 must give -2 and -0.5 must give 0.
        EXPECT_EQ(r, static_cast<long long>(v)) << v;
    }
    EXPECT_NE(DLLServices_GetAddress("_adjust_fdiv"), nullptr);
    // Having no entry here is what UnboundImportStopsTheMachine relies on.
    EXPECT_EQ(DLLServices_GetAddress("GetTickCount"), nullptr);
    EXPECT_EQ(DLLServices_GetAddress("MALLOC"), nullptr);
}

// Prints the loader's view of a module for the objdump comparison script:
// the image offsets whose 32-bit word was moved by the load difference
// (relocations) and the offset of each export named in PE_DUMP_EXPORTS.
TEST_F(PeTest, DumpForObjdump)
{
    const char* path = std::getenv("PE_DUMP_MODULE");
    if (path == nullptr) GTEST_SKIP() << "run by check_objdump.py";
    const std::vector<char> raw = ReadHost(path);
    Install("dump.dll", raw);
    Install("basic.dll");  // a dependency of user.dll
    void* module = nullptr;
    ASSERT_EQ(Load(u"C:\\dump.dll", &module), S_OK);
    // The module handle is the address of the loader's own record, which gives the actual and the
    // preferred base.
    auto* m = static_cast<tCPEMODULEDATABASE*>(module);
    const ULONG delta = reinterpret_cast<ULONG>(m->pBase) - m->dwImageBase;
    const ULONG pe = Word(raw, 60);
    const size_t optional = pe + 24;
    const size_t sections = optional + (static_cast<BYTE>(raw[pe + 20]) | raw[pe + 21] << 8);
    const int count = static_cast<BYTE>(raw[pe + 6]);
    std::ostringstream out;
    for (int s = 0; s < count; ++s) {
        const size_t h = sections + 40 * s;
        ULONG va = Word(raw, h + 12), rawSize = Word(raw, h + 16), rawAt = Word(raw, h + 20), vs = Word(raw, h + 8);
        // File data is padded, so a smaller non-zero virtual size marks the end of the real
        // content; with a virtual size of 0 the raw size is used.
        ULONG size = vs != 0 && vs < rawSize ? vs : rawSize;
        // Goes byte by byte because a relocated word need not be aligned.
        for (ULONG o = 0; o + 4 <= size; ++o) {
            ULONG before = Word(raw, rawAt + o), after;
            std::memcpy(&after, m->pBase + va + o, 4);
            // With a difference of 0 each unchanged word would match, hence the second test.
            // Unsigned wrap does no harm: moved from 0x30000000 to 0x10000000, the difference is
            // 0xE0000000, and 0x30001004 becomes 0x10001004.
            if (after - before == delta && delta != 0) out << "reloc " << std::hex << va + o << "\n";
        }
    }
    std::string names = std::getenv("PE_DUMP_EXPORTS") != nullptr ? std::getenv("PE_DUMP_EXPORTS") : "";
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        if (name.empty()) continue;
        void* f = nullptr;
        // A name that is not found leaves no line in the output. Offsets are printed from the
        // actual base, so they do not depend on where the module was placed.
        if (sys->GetProcAddress(module, name.data(), &f) == S_OK)
            out << "export " << name << " " << std::hex << static_cast<BYTE*>(f) - m->pBase << "\n";
    }
    std::printf("%s", out.str().c_str());
    EXPECT_EQ(sys->UnloadModule(module), S_OK);
}

}  // namespace
