// The contract of the OS services as their callers rely on it: the real
// root object with its real platform layer and facets, on whichever
// platform this program is built for (contract_nt.cpp, contract_9x.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "contract_platform.h"
#include "hostmem.h"
#include "iaskernelmodule.h"
#include "iasmath.h"
#include "iasrifx.h"
#include "iassettings.h"
#include "iassystem.h"
#include "iastvstring.h"
#include "ihwreg.h"
#include "ossrv.h"
#include "tvtext_test.h"

// The services' own objects come from the same count as the pool, as they
// do in the drivers (whose operator new takes pool), so that the start
// below meets each of their refusals too.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    // malloc may answer a request for 0 bytes with null, which the caller would take for a
    // refusal; asking for 1 byte keeps null for refusals alone.
    return TvHostMemoryGranted() ? std::malloc(bytes != 0 ? bytes : 1) : nullptr;
}

namespace {

// Turns pointers into strings so that EXPECT_EQ compares the characters and not the addresses.
std::basic_string<TVCHAR> Text(const TVCHAR* s) { return std::basic_string<TVCHAR>(s); }

// Paths compare without regard to case (the platforms' file systems do).
std::basic_string<TVCHAR> Folded(const TVCHAR* s)
{
    std::basic_string<TVCHAR> t(s);
    for (TVCHAR& c : t) c = tvtext::Upper(c);
    return t;
}

// A directory names itself with or without one trailing delimiter.
std::basic_string<TVCHAR> Directory(const TVCHAR* s)
{
    std::basic_string<TVCHAR> t(s);
    if (!t.empty() && t.back() == '\\') t.pop_back();
    return t;
}

// Gives each test a freshly booted machine with an initialised root, and checks after the test
// that nothing the root held is left. Tests release whatever facets and handles they take, or the
// leak account in TearDown fails.
class ContractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order is fixed: the boot sets the factory hooks and the disk that the root is
        // created on, and SystemUp may count on OSSrvInit having succeeded.
        contract::BootMachine(&disk);
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        ASSERT_EQ(OSSrvInit(root), S_OK);
        contract::SystemUp(root);
    }
    void TearDown() override
    {
        // Exit runs on the live object, so it comes before the last Release. The leak account is
        // read after both, when the root's own memory should be back as well, and before the
        // machine under it goes away.
        EXPECT_EQ(OSSrvExit(root), S_OK);
        root->Release();
        EXPECT_EQ(contract::OutstandingBlocks(), 0u);
        contract::ShutdownMachine(disk);
    }
    // Hands the caller the reference that QueryInterface took, so the caller must release it. A
    // failed query is recorded as a non-fatal failure and the pointer is returned anyway, which is
    // why callers assert that it is not null.
    template <class T>
    T* Facet(REFIID iid)
    {
        void* out = nullptr;
        EXPECT_GE(root->QueryInterface(iid, &out), 0);
        return static_cast<T*>(out);
    }
    std::string disk;
    IasOSSrv* root = nullptr;
};

// Each allocation of the start refused in turn, as a host short of memory
// refuses it: the start fails whole, or it succeeds and every facet it
// answers for works (a platform layer the root could not list was not
// reached, and a facet over it was handed out all the same: its first
// caller crashed); either way nothing is left behind.
TEST(ContractStart, EveryAllocationRefusedInTurn)
{
    std::string disk;
    contract::BootMachine(&disk);
    // A null root counts as a failed start even when OSSrvCreate reports success. The root is
    // handed back also when OSSrvInit fails, so that stop can dispose of the half-started object.
    const auto start = [](IasOSSrv** root) {
        *root = nullptr;
        return OSSrvCreate(root) < 0 || *root == nullptr ? E_FAIL : OSSrvInit(*root);
    };
    // Undoes a start according to how far it got: a full start needs OSSrvExit and Release, a root
    // whose start failed needs Unlock and Release, and a null root needs nothing.
    const auto stop = [](IasOSSrv* root, HRESULT started) {
        if (started >= 0) {
            EXPECT_EQ(OSSrvExit(root), S_OK);
        } else if (root != nullptr) {
            root->Unlock();  // as the driver shells do: the root is locked from construction
        }
        if (root != nullptr) root->Release();
    };
    // The facets a start answers for, and a string its string service gives
    // (a facet or a string service short of memory was passed over, or left
    // answering every lookup with no text: its callers took another road).
    const GUID* facets[] = {&IID_IasSystem,   &IID_IasMath,         &IID_IasRifx, &IID_IasDevReg,
                            &IID_IasSettings, &IID_IasKernelModule, &IID_IhwReg,  &IID_IasTvString};
    static const GUID kText = {0x5A11C0DE, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Writes what a root answers as one string, so that two starts can be compared with a single
    // equality: a 1 or 0 for each facet in the order of the list, then a colon and the localized
    // text. If all eight facets answer and the installed string is read, the result is
    // "11111111:kept".
    const auto answered = [&](IasOSSrv* root) {
        std::string seen;
        for (const GUID* iid : facets) {
            void* out = nullptr;
            const bool there = root->QueryInterface(*iid, &out) >= 0 && out != nullptr;
            seen += there ? '1' : '0';
            if (there) static_cast<ITvAggregatable*>(out)->Release();
        }
        void* out = nullptr;
        if (root->QueryInterface(IID_IasTvString, &out) >= 0 && out != nullptr) {
            auto* strings = static_cast<IasTvString*>(out);
            // Zeroed beforehand, so a lookup that writes nothing adds just the colon.
            char text[16] = {};
            strings->TvGetLocalizedStringA(kText, sizeof text, text);
            seen += std::string(":") + text;
            strings->Release();
        }
        return seen;
    };
    IasOSSrv* root = nullptr;
    // This first start is there to install the string. The later starts, with roots of their own,
    // read it back, so the string has to outlive the root it was installed through.
    ASSERT_EQ(start(&root), S_OK);
    {
        void* out = nullptr;
        ASSERT_GE(root->QueryInterface(IID_IasTvString, &out), 0);
        EXPECT_TRUE(static_cast<IasTvString*>(out)->TvInstallAsciiString(kText, "kept"));
        static_cast<IasTvString*>(out)->Release();
    }
    stop(root, S_OK);
    // Counting begins here, after the string is installed, so that the installation is not among
    // the numbered allocations.
    ASSERT_TRUE(TvHostMemorySimulate("count"));
    ASSERT_EQ(start(&root), S_OK);
    const std::string whole = answered(root);
    // The text follows the colon, so a last character of ':' means that the lookup gave no text.
    EXPECT_NE(whole.back(), ':') << "the string installed is read";
    stop(root, S_OK);
    // Read after stop, so the number covers the start, the lookups in answered and the shutdown.
    // The loop below therefore also reaches refusals that fall after the start.
    const unsigned long long counted = TvHostMemoryCounted();
    for (unsigned long long n = 1; n <= counted; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(counted) + " refused");
        // The comparison with n below relies on the count beginning again with every simulation;
        // otherwise each refusal would seem to fall in the start.
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const HRESULT started = start(&root);
        // Whether the refusal fell in the start (a lookup's own may fail it).
        const bool inStart = TvHostMemoryCounted() >= n;
        // A start that claims success in spite of a refusal must answer exactly as the unrefused
        // one did; a missing facet or an empty string has to show as a failed start instead.
        if (started >= 0 && inStart) {
            EXPECT_EQ(answered(root), whole);
        }
        void* out = nullptr;
        // Fetching a facet does not prove that the layer under it is there, so the settings and
        // mathematics facets are also used. OpenKey may fail here, since the refusal can still be
        // due; what matters is that the call returns and that an opened key is closed.
        if (started >= 0 && root->QueryInterface(IID_IasSettings, &out) >= 0) {
            auto* settings = static_cast<IasSettings*>(out);
            void* key = nullptr;
            if (settings->OpenKey(IASSET_ROOT_CONTROL, nullptr, &key) >= 0) settings->CloseKey(key);
            settings->Release();
        }
        if (started >= 0 && root->QueryInterface(IID_IasMath, &out) >= 0) {
            // The root of 4 is exact in binary floating point, so plain equality is right.
            EXPECT_EQ(static_cast<IasMath*>(out)->sqrt(4.0), 2.0);
            static_cast<IasMath*>(out)->Release();
        }
        stop(root, started);
        // Checked in every pass, so that a leak is reported with the number of the allocation
        // whose refusal caused it.
        EXPECT_EQ(contract::OutstandingBlocks(), 0u);
    }
    // Ends the simulation, so that the shutdown and the tests after this one get their memory.
    TvHostMemorySimulate(nullptr);
    contract::ShutdownMachine(disk);
}

TEST_F(ContractTest, IdentityAndCounts)
{
    void* self = nullptr;
    ASSERT_EQ(root->QueryInterface(IID_IasOSSrv, &self), S_OK);
    EXPECT_EQ(self, root);
    // The count before this call is not assumed; the test asks only that Release gives one less
    // than AddRef just returned.
    const ULONG count = root->AddRef();
    EXPECT_EQ(root->Release(), count - 1);
    // Gives back the reference taken by the query for the root's own interface above.
    root->Release();

    // Each facet comes back with one reference, released through itself
    // (every facet's table starts with the aggregatable head).
    const GUID* facets[] = {&IID_IasSystem,   &IID_IasMath,         &IID_IasRifx,
                            &IID_IasSettings, &IID_IasKernelModule, &IID_IhwReg};
    for (const GUID* iid : facets) {
        auto* facet = Facet<ITvAggregatable>(*iid);
        ASSERT_NE(facet, nullptr);
        facet->Release();
    }
    // Starts as its own address, which is not null, so that the null expected below proves that a
    // failed query clears the pointer.
    void* none = &none;
    const GUID unknown = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_LT(root->QueryInterface(unknown, &none), 0);
    EXPECT_EQ(none, nullptr);

    // Both calls return the new value and not the old one: 41 goes up to 42 and back to 41.
    ULONG counter = 41;
    EXPECT_EQ(root->InterlockedIncrement(&counter), 42u);
    EXPECT_EQ(root->InterlockedDecrement(&counter), 41u);
}

TEST_F(ContractTest, LocksAndMutexes)
{
    void* lock = nullptr;
    ASSERT_GE(root->CreateSpinLock(&lock, nullptr), 0);
    EXPECT_GE(root->AcquireSpinLock(lock), 0);
    EXPECT_GE(root->ReleaseSpinLock(lock), 0);
    EXPECT_GE(root->DestroySpinLock(lock), 0);
    // The mutex counts its holder's waits: two waits need two releases, and it is deleted once it
    // is free again.
    void* mutex = nullptr;
    ASSERT_GE(root->CreateMutex(&mutex), 0);
    EXPECT_GE(root->WaitMutex(mutex), 0);
    EXPECT_GE(root->WaitMutex(mutex), 0) << "the holder takes it again";
    EXPECT_GE(root->ReleaseMutex(mutex), 0);
    EXPECT_GE(root->ReleaseMutex(mutex), 0);
    EXPECT_GE(root->DeleteMutex(mutex), 0);
}

// The callback ignores its context and counts here, so the test has to set this to zero before it
// arms anything.
int g_fired;
void STDMETHODCALLTYPE Fire(void*) { ++g_fired; }

TEST_F(ContractTest, TimeoutsAndDeferredCalls)
{
    g_fired = 0;
    void* timer = nullptr;
    ASSERT_GE(root->CreateInterruptTimeout(&timer), 0);
    ASSERT_GE(root->ScheduleInterruptTimeout(timer, Fire, nullptr, 10), 0);
    // The second call replaces the first deadline and does not add one. With the clock at 15 the
    // old deadline of 10 has passed and nothing has fired; at 25 the new one of 20 has fired once;
    // at 55 the count is still 1, since a timeout does not repeat.
    ASSERT_GE(root->ScheduleInterruptTimeout(timer, Fire, nullptr, 20), 0) << "re-arms";
    contract::AdvanceClock(15);
    EXPECT_EQ(g_fired, 0);
    contract::AdvanceClock(10);
    EXPECT_EQ(g_fired, 1) << "one shot";
    contract::AdvanceClock(30);
    EXPECT_EQ(g_fired, 1);
    EXPECT_GE(root->DestroyInterruptTimeout(timer), 0);

    void* dpc = nullptr;
    ASSERT_GE(root->CreateDpc(&dpc), 0);
    // The call is queued from dispatch level, as a driver would queue it, and then run explicitly.
    // It raises the count that the timer left at 1 to 2.
    contract::AtDispatchLevel([&] { EXPECT_GE(root->ScheduleDpc(dpc, Fire, nullptr), 0); });
    contract::RunDeferredCalls();
    EXPECT_EQ(g_fired, 2);
    EXPECT_GE(root->DestroyDpc(dpc), 0);
}

TEST_F(ContractTest, HeapsAndPages)
{
    // Both heaps go through the same steps, and a block goes back to the heap it came from.
    // Filling all 100 bytes shows that the whole size asked for can be written.
    for (bool locked : {false, true}) {
        auto* block = static_cast<BYTE*>(locked ? root->LockedHeapAlloc(100) : root->HeapAlloc(100));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5A, 100);
        EXPECT_GE(locked ? root->LockedHeapFree(block) : root->HeapFree(block), 0);
    }
    // 5000 bytes do not fit in one page of 4096, so the run is rounded up to two pages, 8192
    // bytes.
    void* run = root->AllocPages(5000, 0);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(root->GetPageRangeSize(run), 8192u);
    // The run is locked before its memory is touched and unlocked before it is freed.
    ASSERT_GE(root->LockPages(run), 0);
    EXPECT_NE(root->GetPageVirtAddr(run), nullptr);
    // Byte 8191 is the last of the second page and lies beyond the 5000 asked for, so the whole
    // rounded run must be usable.
    static_cast<BYTE*>(root->GetPageVirtAddr(run))[8191] = 1;
    EXPECT_GE(root->UnlockPages(run), 0);
    EXPECT_EQ(root->GetPageVirtAddr(nullptr), nullptr);
    EXPECT_GE(root->FreePages(run), 0);
}

TEST_F(ContractTest, FilesWithCheckedHandles)
{
    TVCHAR path[] = TVTEXT("C:\\contract.bin");
    void* file = nullptr;
    // A mode outside the accepted ones is refused, and no handle comes of it that would need
    // closing.
    EXPECT_EQ(root->OpenFile(path, static_cast<TVFILEIO_MODE>(8), &file), E_FAIL);
    ASSERT_GE(root->OpenFile(path, TVFILEIO_WRITEBINARY, &file), 0);
    const ULONG words[3] = {1, 2, 3};
    // Sizes are given as item size and item count, and the result counts items: 3 here, for 12
    // bytes written.
    EXPECT_EQ(root->WriteFile(file, words, 4, 3), 3);
    // The null buffer is harmless, because the mode is refused before any data is moved.
    EXPECT_EQ(root->ReadFile(file, nullptr, 4, 1), 0) << "not readable in this mode";
    EXPECT_GE(root->CloseFile(file), 0);

    ASSERT_GE(root->OpenFile(path, TVFILEIO_READBINARY, &file), 0);
    ULONG back[5] = {};
    // The file holds 12 bytes, so of the five items of 4 bytes asked for, three are there.
    EXPECT_EQ(root->ReadFile(file, back, 4, 5), 3) << "whole items";
    EXPECT_EQ(back[2], 3u);
    // An item size of zero gives zero items and is not an error.
    EXPECT_EQ(root->ReadFile(file, back, 0, 5), 0);
    EXPECT_EQ(root->WriteFile(file, words, 4, 1), 0) << "not writable in this mode";
    // The end is at 12, so 4 back is position 8. From there the step of -9 would land at -1; it is
    // refused and the position stays at 8.
    EXPECT_GE(root->SeekFile(file, -4, TVFILEIO_SEEKEND), 0);
    EXPECT_EQ(root->TellFile(file), 8);
    EXPECT_EQ(root->SeekFile(file, -9, TVFILEIO_SEEKCUR), E_FAIL);
    EXPECT_EQ(root->TellFile(file), 8) << "unchanged";
    EXPECT_GE(root->SeekFile(file, 2, TVFILEIO_SEEKSET), 0);
    EXPECT_EQ(root->TellFile(file), 2);
    EXPECT_GE(root->CloseFile(file), 0);
    // The closed handle is passed on purpose from here on: the calls check it and answer with 0 or
    // E_FAIL.
    EXPECT_EQ(root->TellFile(file), 0) << "closed";
    EXPECT_EQ(root->ReadFile(file, back, 4, 1), 0);
    EXPECT_EQ(root->SeekFile(file, 0, TVFILEIO_SEEKSET), E_FAIL);
    root->CloseFile(file);  // ignored
}

// Each open mode of the checked handles on a file of the machine's disk,
// read back from the host.
TEST_F(ContractTest, FileModesOnTheDisk)
{
    struct {
        TVFILEIO_MODE mode;
        const char* after;  // the file afterwards, from "abc", with "zz" written at the start (append: the end)
        const char* read;   // what a read of 8 bytes from the start gives
    } const cases[] = {
        {TVFILEIO_READBINARY, "abc", "abc"},
        {TVFILEIO_WRITEBINARY, "zz", ""},
        {TVFILEIO_APPENDBINARY, "abczz", ""},
        {TVFILEIO_READWRITEBINARY, "zzc", "zzc"},
    };
    for (const auto& c : cases) {
        // Every mode starts from a new "abc", so no case sees what the one before it wrote. The
        // stream is a temporary that ends with the statement, so the bytes are on the disk before
        // OpenFile.
        std::ofstream(disk + "/f.dat", std::ios::binary) << "abc";
        TVCHAR path[] = TVTEXT("C:\\f.dat");
        void* file = nullptr;
        ASSERT_EQ(root->OpenFile(path, c.mode, &file), S_OK) << c.mode;
        // The write comes first and the read starts again from 0, so a mode that allows both reads
        // its own data: "zz" over "abc" gives "zzc". A mode that lacks one of the two moves
        // nothing in that step.
        const LONG written = root->WriteFile(file, "zz", 1, 2);
        char buffer[8] = {};
        root->SeekFile(file, 0, TVFILEIO_SEEKSET);
        // A negative result is raised to 0 before the cast; as a size_t it would become a huge
        // length for the string built below.
        const size_t read = size_t(std::max<LONG>(0, root->ReadFile(file, buffer, 1, 8)));
        EXPECT_EQ(root->CloseFile(file), S_OK);
        EXPECT_EQ(root->CloseFile(file), E_FAIL) << "a closed handle is refused";
        // The host reads the file after the handle is closed, so that buffered data has been
        // written out.
        std::ifstream in(disk + "/f.dat", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after) << c.mode;
        EXPECT_EQ(written, c.mode == TVFILEIO_READBINARY ? 0 : 2) << c.mode;
        EXPECT_EQ(std::string(buffer, read), c.read) << c.mode;
    }
    // Opening for reading does not create a file that is missing.
    TVCHAR missing[] = TVTEXT("C:\\NONE.DAT");
    void* file = nullptr;
    EXPECT_EQ(root->OpenFile(missing, TVFILEIO_READBINARY, &file), E_FAIL);
}

TEST_F(ContractTest, Paths)
{
    TVCHAR path[] = TVTEXT("C:\\dir\\name.bin");
    // Characters without the terminator: 7 for "C:\dir\" and 8 for "name.bin".
    EXPECT_EQ(root->GetPathLength(path), 15u);
    EXPECT_EQ(Text(root->StripPath(path)), Text(TVTEXT("name.bin")));
    TVCHAR plain[] = TVTEXT("name.bin");
    // The same pointer comes back when there is no directory to strip: StripPath points into the
    // path it is given and makes no copy, so its result lives as long as that path.
    EXPECT_EQ(root->StripPath(plain), plain);

    TVCHAR url[64] = TVTEXT("file:///C|/dir/x.kts");
    ULONG length = 0;
    // Works in place: the scheme goes, '|' becomes ':' and each '/' becomes a backslash. The
    // comparison ignores case, so either case of the result is accepted.
    root->GetSystemStylePathName(url, &length);
    EXPECT_EQ(Folded(url), Folded(TVTEXT("C:\\dir\\x.kts")));

    TVCHAR buffer[32] = TVTEXT("C:\\dir");
    // The capacity is in bytes, not characters. The joined path has 6 + 1 + 5 = 12 characters and
    // needs 13 with its terminator, so room for 8 is refused with null and the size needed is
    // written back.
    ULONG capacity = 8 * sizeof(TVCHAR);
    EXPECT_EQ(root->AddPathToPath(buffer, TVTEXT("x.bin"), &capacity), nullptr);
    EXPECT_EQ(capacity, 13 * sizeof(TVCHAR)) << "the size needed";
    // The failed call has overwritten the capacity, so it is set again. The buffer must still hold
    // "C:\dir" for the second try to give the right path.
    capacity = sizeof buffer;
    ASSERT_EQ(root->AddPathToPath(buffer, TVTEXT("x.bin"), &capacity), buffer);
    EXPECT_EQ(Text(buffer), Text(TVTEXT("C:\\dir\\x.bin")));

    TVCHAR data[64];
    ULONG size = sizeof data;
    ASSERT_NE(root->AddStringToDriverDataPath(data, "", &size), nullptr);
    EXPECT_EQ(Directory(data), Text(contract::kDataDirectory)) << "an empty name gives the directory";
    // Set again because the size is passed by pointer and the call before may have changed it.
    size = sizeof data;
    ASSERT_NE(root->AddStringToDriverDataPath(data, "a.dat", &size), nullptr);
    EXPECT_EQ(Text(data), Text(contract::kDataDirectory) + Text(TVTEXT("\\a.dat")));
}

// An object whose count the test can read. It lives on the stack, so Release just counts down and
// deletes nothing; the count starts at 1 for the test's own reference.
class Counted final : public ITvUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
};

// A class factory that makes nothing. It clears the out pointer as a failing factory must, so that
// no caller uses a stale one.
HRESULT STDMETHODCALLTYPE NoClass(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*, void** out)
{
    *out = nullptr;
    return E_FAIL;
}

// The vsprintf slot takes a va_list, which a test cannot write out at the call; this wrapper
// builds one from ordinary arguments.
int Format(IasOSSrv* os, WCHAR* buffer, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = os->vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

TEST_F(ContractTest, PublishedObjectsClassesAndFormatting)
{
    const GUID id = {0xABCDEF01, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
    Counted object;
    // Set to a real object first, so that the null below shows that a failed lookup clears it.
    ITvUnknown* found = &object;
    EXPECT_EQ(root->QueryExternalInterface(id, &found), E_FAIL);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(root->UnregisterExternalInterface(id), E_FAIL);
    // The registration holds a reference of its own, taking the count from 1 to 2, and a lookup
    // hands another to its caller, making 3. The caller's Release and the unregistering bring it
    // back to 1, so the stack object can go out of scope with nobody pointing at it.
    ASSERT_EQ(root->RegisterExternalInterface(id, &object), S_OK);
    EXPECT_EQ(object.refs, 2u);
    ASSERT_EQ(root->QueryExternalInterface(id, &found), S_OK);
    EXPECT_EQ(found, &object);
    EXPECT_EQ(object.refs, 3u);
    found->Release();
    ASSERT_EQ(root->UnregisterExternalInterface(id), S_OK);
    EXPECT_EQ(object.refs, 1u);

    void* out = &out;
    EXPECT_EQ(root->CreateHardwareInstance(id, nullptr, IID_ITvUnknown, &out), E_FAIL) << "no server";
    EXPECT_GE(root->RegisterServer(id, NoClass), 0);
    EXPECT_GE(root->UnregisterServer(id), 0);

    WCHAR text[32];
    // The result counts characters without the terminator: 2 digits, the slash and 3 digits.
    EXPECT_EQ(Format(root, text, u"%d/%d", 12, 345), 6);
    EXPECT_EQ(std::u16string(text), u"12/345");
}

TEST_F(ContractTest, Facets)
{
    auto* math = Facet<IasMath>(IID_IasMath);
    ASSERT_NE(math, nullptr);
    EXPECT_EQ(math->pow(2.0, 10.0), 1024.0);
    EXPECT_EQ(math->finite(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_NE(math->isnan(std::numeric_limits<double>::quiet_NaN()), 0);
    ULONG size = 0;
    ASSERT_GE(math->GetFPUBufSize(&size), 0);
    ASSERT_GE(size, 108u);
    // 108 bytes is the size of the protected-mode FNSAVE image, the least that a save can need.
    // The area has the 512 bytes and the 16-byte alignment of the larger FXSAVE image.
    alignas(16) BYTE area[512];
    EXPECT_GE(math->SaveFPU(area), 0);
    EXPECT_GE(math->RestoreFPU(area), 0);
    math->Release();

    auto* rifx = Facet<IasRifx>(IID_IasRifx);
    ASSERT_NE(rifx, nullptr);
    BYTE buffer[16];
    ULONG* sizeField = nullptr;
    BYTE* next = nullptr;
    // A list header takes 12 bytes: the tag "LIST", a 4-byte size and a 4-byte type. With 11 left
    // the call must fail, with 12 it just fits.
    ULONG remaining = 11;
    EXPECT_EQ(rifx->rifxOpenList(buffer, 0x54455354, &sizeField, &next, &remaining), E_FAIL) << "below 12 bytes";
    remaining = 12;
    ASSERT_EQ(rifx->rifxOpenList(buffer, 0x54455354, &sizeField, &next, &remaining), S_OK);
    // The size is stored with its high byte first and counts what follows it, so far the 4 bytes
    // of the type; 0x54455354 is "TEST" in the same byte order.
    EXPECT_EQ(std::memcmp(buffer, "LIST\0\0\0\4TEST", 12), 0);
    rifx->Release();

    auto* settings = Facet<IasSettings>(IID_IasSettings);
    ASSERT_NE(settings, nullptr);
    void* key = nullptr;
    TVCHAR sub[] = TVTEXT("Number");
    // With no sub-key named, the control root itself is opened.
    ASSERT_GE(settings->OpenKey(IASSET_ROOT_CONTROL, nullptr, &key), 0);
    DWORD number = 9, back = 0;
    ASSERT_GE(settings->SetValue(key, sub, IASSET_DWORD, &number, 4), 0);
    // Starts as a type other than the one stored, so that the check below proves it was set.
    IASSET_TYPE type = IASSET_SZ;
    ULONG dataSize = 4;
    ASSERT_GE(settings->QueryValue(key, sub, &type, &back, &dataSize), 0);
    EXPECT_EQ(back, 9u);
    EXPECT_EQ(type, IASSET_DWORD);
    TVCHAR enumerated[32];
    EXPECT_LT(settings->EnumKey(key, 50, enumerated, 32), 0) << "past the last sub-key";
    EXPECT_GE(settings->CloseKey(key), 0);
    settings->Release();

    auto* modules = Facet<IasKernelModule>(IID_IasKernelModule);
    ASSERT_NE(modules, nullptr);
    void* module = nullptr;
    TVCHAR missing[] = TVTEXT("C:\\none.dll");
    EXPECT_LT(modules->LoadModule(missing, &module), 0);
    modules->Release();

    auto* system = Facet<IasSystem>(IID_IasSystem);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->GetPathDelimiter(), TVCHAR('\\'));
    EXPECT_EQ(system->IsFileSystemWideChar(), contract::kWideCharFileSystem);
    system->Release();
}

// Settings written through the facet read back as written, on both
// platforms: strings in the default value of a sub-key of their name (so
// stored settings land where they do on NT), other types as values.
TEST_F(ContractTest, SettingsRoundTrips)
{
    std::string error;
    // Loaded on top of the booted registry, so the control key stays and the key K is added. The
    // bytes 61,00,00 are an "a" and the two terminators that end a list of strings.
    ASSERT_TRUE(
        contract::LoadRegistry("[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\K]\n"
                               "\"Sz\"=\"s\"\n" +
                                   // A stored type other than string and number reads as binary.
                                   tvtest::PerText<std::string>("\"Multi\"=multi:\"a\"\n", "\"Multi\"=hex:61,00,00\n"),
                               &error))
        << error;
    auto* settings = Facet<IasSettings>(IID_IasSettings);
    ASSERT_NE(settings, nullptr);
    void* key = nullptr;
    // Names are kept in strings because the facet takes pointers to writable characters, which a
    // literal does not give.
    tvtest::TvString path = TX("Round");
    ASSERT_EQ(settings->CreateKey(IASSET_ROOT_CONTROL, path.data(), &key), S_OK);
    // The bytes of "ok" in the platform's own character width, with its terminator: 6 bytes where
    // a character takes two, 3 where it takes one.
    std::vector<BYTE> ok;
    for (TVCHAR c : tvtest::TvString(TX("ok")))
        ok.insert(ok.end(), reinterpret_cast<BYTE*>(&c), reinterpret_cast<BYTE*>(&c + 1));
    ok.resize(ok.size() + sizeof(TVCHAR), 0);
    // Two cases go beyond a plain round trip: a number of 2 bytes keeps its length and is not
    // padded to 4, and a value written with type 7 reads back as a number with its data unchanged.
    struct {
        const TVCHAR* name;
        IASSET_TYPE written, read;
        std::vector<BYTE> data;
    } const cases[] = {
        {TX("Dword"), IASSET_DWORD, IASSET_DWORD, {1, 2, 3, 4}},
        {TX("Short"), IASSET_DWORD, IASSET_DWORD, {9, 8}},
        {TX("Binary"), IASSET_BINARY, IASSET_BINARY, {0, 0xFF, 7}},
        {TX("Seven"), IASSET_TYPE(7), IASSET_DWORD, {5, 6, 7, 8}},
        {TX("String"), IASSET_SZ, IASSET_SZ, ok},
    };
    for (const auto& c : cases) {
        tvtest::TvString name = c.name;
        std::vector<BYTE> data = c.data;
        ASSERT_EQ(settings->SetValue(key, name.data(), c.written, data.data(), ULONG(data.size())), S_OK);
        // A string is read back from the default value of the sub-key of its name.
        void* from = key;
        tvtest::TvString valueName = name;
        if (c.written == IASSET_SZ) {
            ASSERT_EQ(settings->OpenKey(key, name.data(), &from), S_OK);
            // An empty name means the default value of the key, here of the sub-key just opened.
            valueName.clear();
        }
        // 9 is none of the types expected here, so a call that leaves the type alone is noticed.
        IASSET_TYPE type = IASSET_TYPE(9);
        BYTE back[16] = {};
        ULONG size = sizeof(back);
        EXPECT_EQ(settings->QueryValue(from, valueName.data(), &type, back, &size), S_OK) << c.written;
        EXPECT_EQ(type, c.read);
        EXPECT_EQ(std::vector<BYTE>(back, back + size), c.data);
        // The call before has put the length of the data here, so the full buffer size is given
        // again.
        size = sizeof(back);
        EXPECT_EQ(settings->QueryValue(from, valueName.data(), nullptr, back, &size), S_OK) << "no type wanted";
        if (from != key) {
            EXPECT_EQ(settings->CloseKey(from), S_OK);
        }
    }
    // Enumeration sees the non-string values in the order written.
    TVCHAR name[16];
    // Index 2 is "Binary", after "Dword" and "Short"; the string is not among the values, as it
    // went into a sub-key. The name's size goes in as bytes and comes back as the bytes of the
    // name without its terminator.
    ULONG nameSize = sizeof(name), size = 4;
    IASSET_TYPE type = IASSET_TYPE(9);
    BYTE data[4];
    EXPECT_EQ(settings->EnumValue(key, 2, name, &nameSize, &type, data, &size), S_OK);
    EXPECT_EQ(tvtest::TvString(name, nameSize / sizeof(TVCHAR)), TX("Binary"));
    EXPECT_EQ(type, IASSET_BINARY);
    // The string case made the one sub-key of this key, so it is found at index 0.
    EXPECT_EQ(settings->EnumKey(key, 0, name, sizeof(name)), S_OK);
    EXPECT_EQ(tvtest::TvString(name), TX("String"));
    EXPECT_EQ(settings->CloseKey(key), S_OK);

    // Stored types read through the facet.
    tvtest::TvString k = TX("K");
    ASSERT_EQ(settings->OpenKey(IASSET_ROOT_CONTROL, k.data(), &key), S_OK);
    for (auto [value, expected] : {std::pair{TX("Multi"), IASSET_BINARY}, std::pair{TX("Sz"), IASSET_SZ}}) {
        tvtest::TvString valueName = value;
        BYTE buffer[16];
        size = sizeof(buffer);
        type = IASSET_TYPE(9);
        EXPECT_EQ(settings->QueryValue(key, valueName.data(), &type, buffer, &size), S_OK);
        EXPECT_EQ(type, expected);
    }
    tvtest::TvString none = TX("None");
    // Set to 9 again, since the queries before stored a real type; the failing one must leave it
    // as it is.
    type = IASSET_TYPE(9);
    EXPECT_EQ(settings->QueryValue(key, none.data(), &type, data, &size), E_FAIL);
    EXPECT_EQ(type, IASSET_TYPE(9)) << "a missing value reports no type";
    EXPECT_EQ(settings->CloseKey(key), S_OK);
    settings->Release();
}

}  // namespace
