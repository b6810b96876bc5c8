// Registry keys and values through the layer's handle-based slots, checked
// against the registry's own text dump.
#include "layer_fixture.h"

namespace {

// Checks how the layer's key and value calls take key arguments, size buffers and report errors.
// RegistryTest boots a fresh layer on a small fixed key tree before each test, and the tests then
// call the shared `system` pointer, either on opened key objects or on the small root designators
// below. Writes are checked by searching the registry's text dump, so a layer that merely read
// back its own state would not pass. Opened keys are closed within each test, and the base
// fixture's teardown then checks the layer's reference count and its pool blocks.
void* const kMachine = reinterpret_cast<void*>(1);
// Small integers stand in for a parent key: 2 means the key at kControlPath and 1 means
// \Registry\Machine. They are not objects, so closing one succeeds without any open before it.
void* const kControl = reinterpret_cast<void*>(2);
// The full path behind kControl. It is the root of Dump() and the prefix for opens that have no
// parent.
const char16_t kControlPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";

// Tests depend on this tree by position: K is the first key under the control key, Abc is the sole
// sub-key of K, and K's five values have indices 0 to 4 in the order written. A new value or key
// here shifts the indices used in the enumeration tests.
class RegistryTest : public LayerTest {
protected:
    void SetUp() override
    {
        Boot(
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\K]\n"
            "\"Dw\"=dword:12345678\n"
            "\"Sz\"=\"text\"\n"
            "\"Bin\"=hex:01,02,03\n"
            "\"Multi\"=multi:\"a\",\"b\"\n"
            "\"Expand\"=expand:\"%x%\"\n"
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\K\\Abc]\n");
    }
    // Returns null after a recorded, non-fatal failure, so a test that cannot go on without the
    // key has to assert on the result. The path must not be null, because a string is built from
    // it; tests of the null path call the layer directly.
    void* Open(void* parent, const char16_t* path)
    {
        // A writable copy, so the layer is given a buffer and not the literal itself.
        std::u16string text = path;
        void* key = nullptr;
        EXPECT_EQ(system->OpenKey(parent, text.data(), &key), S_OK);
        return key;
    }
    std::string Dump() { return TvRegDumpText(kControlPath); }
};

TEST_F(RegistryTest, RootsAndClosing)
{
    // A junk start value. The open has to replace it, and the enumeration below then goes through
    // whatever was returned.
    void* key = reinterpret_cast<void*>(7);
    EXPECT_EQ(system->OpenKey(kControl, nullptr, &key), S_OK);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(key, kControl) << "an object of its own, closed like any key";
    WCHAR name[8];
    // Finding K at index 0 shows that the null path opened the control key behind the designator.
    EXPECT_EQ(system->EnumKey(key, 0, name, sizeof(name)), S_OK);
    EXPECT_EQ(std::u16string(name), u"K");
    EXPECT_EQ(system->CloseKey(key), S_OK);
    // The designators close with success although nothing was opened for them; a null key is
    // refused.
    EXPECT_EQ(system->CloseKey(kControl), S_OK);
    EXPECT_EQ(system->CloseKey(kMachine), S_OK);
    EXPECT_EQ(system->CloseKey(nullptr), E_FAIL);

    // Relative to each root, and absolute with no parent.
    for (auto [parent, path] :
         {std::pair{kControl, u"k"}, std::pair{kMachine, u"SYSTEM\\CurrentControlSet\\Control\\Tavrel Tech\\K"},
          std::pair{(void*)nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\K"}}) {
        // The lower-case "k" and the upper-case "SYSTEM" also show that key names match without
        // regard to case. All three paths lead to K, whose first sub-key is Abc.
        key = Open(parent, path);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(system->EnumKey(key, 0, name, sizeof(name)), S_OK);
        EXPECT_EQ(std::u16string(name), u"Abc");
        EXPECT_EQ(system->CloseKey(key), S_OK);
    }
    std::u16string missing = u"Missing";
    // `key` still holds the pointer closed in the last pass, so the null check after this call
    // shows that a failed open clears it.
    EXPECT_EQ(system->OpenKey(kControl, missing.data(), &key), E_FAIL);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(Dump().find("Missing"), std::string::npos) << "opening creates nothing";

    // A root that cannot be opened: its status with no path, E_FAIL with one.
    TvRegReset();
    EXPECT_EQ(system->OpenKey(kControl, nullptr, &key), HRESULT(STATUS_OBJECT_NAME_NOT_FOUND));
    EXPECT_EQ(key, nullptr);
    // A create does not bring back a missing root: with the registry emptied, the designator's own
    // key must exist before a path below it can be made.
    EXPECT_EQ(system->CreateKey(kControl, missing.data(), &key), E_FAIL);
    EXPECT_EQ(system->QueryValue(kControl, nullptr, nullptr, nullptr, nullptr), E_FAIL);
}

TEST_F(RegistryTest, AnOpenRefusedPoolIsOutOfMemory)
{
    // Every allocation of an open or a create refused in turn: out of
    // memory, not a missing key, and no key object left behind.
    for (bool create : {false, true}) {
        // The key K\Abc exists, so the create also ends in opening it. One path is relative to the
        // designator, the other is absolute with no parent.
        for (void* parent : {kControl, static_cast<void*>(nullptr)}) {
            std::u16string path = parent == kControl ? u"K\\Abc" : std::u16string(kControlPath) + u"\\K\\Abc";
            // Starts as out of memory so that the loop is entered; the limit of 16 ends the loop
            // should the call never get through.
            HRESULT hr = E_OUTOFMEMORY;
            ULONG pass = 0;
            for (; hr == E_OUTOFMEMORY && pass < 16; ++pass) {
                void* key = nullptr;
                // Lets `pass` allocations succeed and refuses the next. If a call made three
                // allocations, passes 0, 1 and 2 would each hit one of them, and pass 3 would
                // leave the refusal unused.
                TvPoolFailAllocationAfter(0, pass);
                hr = create ? system->CreateKey(parent, path.data(), &key) : system->OpenKey(parent, path.data(), &key);
                // Must be read before the next line disarms the failure. Nothing pending means
                // that the refusal was used up by the call.
                const bool refused = TvPoolPendingFailures() == 0;
                TvPoolFailNextAllocations(0);
                // The refusal was never reached, so the call ran undisturbed and must succeed.
                // Each of its allocations has been refused once by now.
                if (!refused) {
                    EXPECT_EQ(hr, S_OK) << create << " " << pass;
                    EXPECT_EQ(system->CloseKey(key), S_OK);
                    break;
                }
                EXPECT_EQ(hr, E_OUTOFMEMORY) << create << " allocation " << pass;
                EXPECT_EQ(key, nullptr);
            }
            // A count still at 0 would mean that the first refusal was never hit and the loop had
            // tested nothing.
            EXPECT_GT(pass, 0u) << "the open allocates";
        }
    }
}

TEST_F(RegistryTest, CreateKey)
{
    // K exists already, so New is the one component that has to be made.
    std::u16string path = u"K\\New";
    void* key = nullptr;
    EXPECT_EQ(system->CreateKey(kControl, path.data(), &key), S_OK);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(system->CloseKey(key), S_OK);
    EXPECT_NE(Dump().find("[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\K\\New]"),
              std::string::npos)
        << Dump();
    // An existing key opens as it is.
    EXPECT_EQ(system->CreateKey(kControl, path.data(), &key), S_OK);
    EXPECT_EQ(system->CloseKey(key), S_OK);
}

TEST_F(RegistryTest, EmptyPathOpensTheKeyItself)
{
    void* key = Open(kControl, u"K");
    // An empty path differs from the null path used with a designator: here the parent is a real
    // key object. The result needs a close of its own, besides that of the parent.
    void* again = Open(key, u"");
    ASSERT_NE(again, nullptr);
    WCHAR name[8];
    EXPECT_EQ(system->EnumKey(again, 0, name, sizeof(name)), S_OK);
    EXPECT_EQ(std::u16string(name), u"Abc");
    EXPECT_EQ(system->CloseKey(again), S_OK);
    EXPECT_EQ(system->CloseKey(key), S_OK);
}

// With the patch journal on, key objects carry their full paths.
class JournalledRegistryTest : public LayerTest {};

TEST_F(JournalledRegistryTest, KeysWorkWithTheirPaths)
{
    // Boot already lists this section with no values; naming it again adds one. The switch has to
    // be in the text given to Boot, because Boot also initialises the layer.
    Boot(
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
        "\"EnableRegistryPatch\"=dword:00000001\n");
    ASSERT_TRUE(system->RegistryPatchEnabled());
    std::u16string path = u"A", name = u"V";
    void* root = nullptr;
    void* key = nullptr;
    // Turns the designator into a key object, so that the next create starts from an object's
    // path. This local hides the fixture's `root` member, which stays null here.
    ASSERT_EQ(system->CreateKey(kControl, nullptr, &root), S_OK);
    ASSERT_EQ(system->CreateKey(root, path.data(), &key), S_OK);
    char16_t text[] = u"t";
    EXPECT_EQ(system->SetValue(key, name.data(), ISYSASSET_SZ, text, sizeof(text)), S_OK);
    // Writes with no key object at all: the designator has to supply the path.
    EXPECT_EQ(system->SetValue(kControl, name.data(), ISYSASSET_BINARY, text, sizeof(text)), S_OK);
    EXPECT_NE(TvRegDumpText(kControlPath).find("\\Tavrel Tech\\A\\V]\n@=\"t\""), std::string::npos)
        << TvRegDumpText(kControlPath);
    EXPECT_EQ(system->CloseKey(key), S_OK);
    EXPECT_EQ(system->CloseKey(root), S_OK);
}

TEST_F(RegistryTest, EnumKeyCapacity)
{
    void* key = Open(kControl, u"K");
    WCHAR name[8];
    // A pattern that no name here contains, so that untouched characters can be told from cleared
    // ones.
    std::fill(std::begin(name), std::end(name), WCHAR(0x5A5A));
    EXPECT_EQ(system->EnumKey(key, 0, name, 7), E_FAIL) << "3 characters need 8 bytes";
    EXPECT_EQ(name[0], 0x5A5A) << "untouched";
    // "Abc" takes 3 * 2 bytes plus 2 for the terminator, 8 in all: a capacity of 7 fails and 8
    // just fits. Character 4 starts at byte 8, the first one past the capacity.
    EXPECT_EQ(system->EnumKey(key, 0, name, 8), S_OK);
    EXPECT_EQ(std::u16string(name, 4), std::u16string(u"Abc\0", 4));
    EXPECT_EQ(name[4], 0x5A5A) << "only the capacity is cleared";
    EXPECT_EQ(system->EnumKey(key, 1, name, sizeof(name)), E_FAIL);
    EXPECT_EQ(system->EnumKey(nullptr, 0, name, sizeof(name)), E_FAIL);
    EXPECT_EQ(system->CloseKey(key), S_OK);
}

TEST_F(RegistryTest, ValueTypesAndSizes)
{
    void* key = Open(kControl, u"K");
    // Expected bytes are the stored form: the dword is little-endian, and strings are UTF-16 with
    // their terminators, so "text" takes 10 bytes. Multi-string and expandable values come back as
    // binary.
    struct {
        const char16_t* name;
        ISYSASSET_TYPE type;
        std::vector<BYTE> data;
    } const cases[] = {
        {u"Dw", ISYSASSET_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"Sz", ISYSASSET_SZ, {'t', 0, 'e', 0, 'x', 0, 't', 0, 0, 0}},
        {u"Bin", ISYSASSET_BINARY, {1, 2, 3}},
        {u"Multi", ISYSASSET_BINARY, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {u"Expand", ISYSASSET_BINARY, {'%', 0, 'x', 0, '%', 0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::u16string name = c.name;
        // A type that no case expects, so the check shows that the call wrote it. `size` goes in
        // as the capacity and comes back as the length.
        ISYSASSET_TYPE type = ISYSASSET_TYPE(9);
        BYTE data[16] = {};
        ULONG size = sizeof(data);
        EXPECT_EQ(system->QueryValue(key, name.data(), &type, data, &size), S_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<BYTE>(data, data + size), c.data);
        // One byte short: the type and the length are reported, nothing copied.
        type = ISYSASSET_TYPE(9);
        size = ULONG(c.data.size() - 1);
        // Overwrites what the successful query left behind. No expected value starts with 0xEE, so
        // a partial copy would show in the first byte.
        std::fill(std::begin(data), std::end(data), 0xEE);
        EXPECT_EQ(system->QueryValue(key, name.data(), &type, data, &size), E_FAIL);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        EXPECT_EQ(data[0], 0xEE);
    }
    std::u16string none = u"None";
    ISYSASSET_TYPE type = ISYSASSET_TYPE(9);
    ULONG size = 5;
    // A missing value leaves type and size as they were, unlike a short buffer, which reports
    // both.
    EXPECT_EQ(system->QueryValue(key, none.data(), &type, nullptr, &size), E_FAIL);
    EXPECT_EQ(type, ISYSASSET_TYPE(9));
    EXPECT_EQ(size, 5u);
    // A value whose record is refused pool (the probe, then the record of
    // the length the probe found) is out of memory, not missing.
    std::u16string multi = u"Multi";
    for (ULONG pass : {0, 1}) {
        BYTE data[16] = {};
        size = sizeof(data);
        TvPoolFailAllocationAfter(0, pass);
        EXPECT_EQ(system->QueryValue(key, multi.data(), &type, data, &size), E_OUTOFMEMORY) << "allocation " << pass;
        // Zero confirms that the query got as far as the allocation that was to be refused.
        EXPECT_EQ(TvPoolPendingFailures(), 0u) << "allocation " << pass;
        TvPoolFailNextAllocations(0);
    }
    EXPECT_EQ(system->CloseKey(key), S_OK);
}

TEST_F(RegistryTest, EnumValueReportsWhatIsShort)
{
    void* key = Open(kControl, u"K");
    // Values come in the order they were written.
    WCHAR name[8];
    std::fill(std::begin(name), std::end(name), WCHAR(0x5A5A));
    ULONG nameSize = sizeof(name), dataSize = 2;
    ISYSASSET_TYPE type = ISYSASSET_TYPE(9);
    BYTE data[8] = {};
    // The dword needs 4 bytes and has 2. The name fits, so it is still copied, and its length
    // comes back as 4 bytes for the 2 characters.
    EXPECT_EQ(system->EnumValue(key, 0, name, &nameSize, &type, data, &dataSize), E_FAIL) << "data too small";
    EXPECT_EQ(type, ISYSASSET_DWORD);
    EXPECT_EQ(dataSize, 4u);
    EXPECT_EQ(nameSize, 4u);
    EXPECT_EQ(std::u16string(name, 3), std::u16string(u"Dw\x5A5A", 3)) << "no terminator is added";

    nameSize = 3;
    dataSize = sizeof(data);
    // "Sz" needs 4 bytes and has 3; its data needs 10 and has 8. Both lengths are reported by the
    // one failed call.
    EXPECT_EQ(system->EnumValue(key, 1, name, &nameSize, &type, data, &dataSize), E_FAIL) << "name too small";
    EXPECT_EQ(type, ISYSASSET_SZ);
    EXPECT_EQ(nameSize, 4u);
    EXPECT_EQ(dataSize, 10u);

    nameSize = sizeof(name);
    dataSize = sizeof(data);
    EXPECT_EQ(system->EnumValue(key, 2, name, &nameSize, &type, data, &dataSize), S_OK);
    // The name has no terminator, so its end comes from the length: 6 bytes are 3 characters.
    EXPECT_EQ(std::u16string(name, nameSize / 2), u"Bin");
    EXPECT_EQ(type, ISYSASSET_BINARY);
    EXPECT_EQ(dataSize, 3u);

    nameSize = dataSize = 1;
    EXPECT_EQ(system->EnumValue(key, 5, name, &nameSize, &type, data, &dataSize), E_FAIL) << "past the last";
    // Sizes of 1 would be replaced if a value were found and did not fit. Left at 1, they tell the
    // end of the list from a short buffer.
    EXPECT_EQ(nameSize, 1u);
    EXPECT_EQ(dataSize, 1u);
    EXPECT_EQ(system->CloseKey(key), S_OK);
}

TEST_F(RegistryTest, SetValueForms)
{
    void* key = Open(kControl, u"K");
    std::u16string name = u"Name";
    char16_t text[] = u"hello";
    EXPECT_EQ(system->SetValue(key, name.data(), ISYSASSET_SZ, text, sizeof(text)), S_OK);
    // The string is the default value of the sub-key K\Name, not a value of K.
    EXPECT_NE(Dump().find("\\Tavrel Tech\\K\\Name]\n@=\"hello\""), std::string::npos) << Dump();
    ISYSASSET_TYPE type;
    BYTE data[32];
    ULONG size = sizeof(data);
    EXPECT_EQ(system->QueryValue(key, name.data(), &type, data, &size), E_FAIL);
    void* sub = Open(key, u"Name");
    // The empty name asks for the default value, which the dump writes as @.
    std::u16string empty;
    size = sizeof(data);
    EXPECT_EQ(system->QueryValue(sub, empty.data(), &type, data, &size), S_OK);
    EXPECT_EQ(type, ISYSASSET_SZ);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(data)), u"hello");
    EXPECT_EQ(system->CloseKey(sub), S_OK);

    // Other types are values of the key itself; the size is not checked against the type.
    struct {
        const char16_t* name;
        ISYSASSET_TYPE type;
        ULONG size;
        const char* dumped;
    } const cases[] = {
        {u"D2", ISYSASSET_DWORD, 2, "\"D2\"=hex(4):01,02"},
        {u"D4", ISYSASSET_DWORD, 4, "\"D4\"=dword:04030201"},
        {u"B3", ISYSASSET_BINARY, 3, "\"B3\"=hex:01,02,03"},
        {u"T7", ISYSASSET_TYPE(7), 1, "\"T7\"=hex:01"},
    };
    // Ascending bytes make the order visible: four of them dump as dword:04030201, two stay a list
    // under type 4. The sizes in the table must not exceed this array.
    BYTE bytes[] = {1, 2, 3, 4};
    for (const auto& c : cases) {
        std::u16string valueName = c.name;
        EXPECT_EQ(system->SetValue(key, valueName.data(), c.type, bytes, c.size), S_OK);
        EXPECT_NE(Dump().find(c.dumped), std::string::npos) << c.dumped << "\n" << Dump();
    }
    EXPECT_EQ(system->SetValue(nullptr, name.data(), ISYSASSET_DWORD, bytes, 4), E_FAIL);
    // Through a root designator.
    EXPECT_EQ(system->SetValue(kControl, name.data(), ISYSASSET_DWORD, bytes, 4), S_OK);
    // The earlier string write made a key called Name, not a value, so this text can come from the
    // designator write alone.
    EXPECT_NE(Dump().find("\"Name\"=dword:04030201"), std::string::npos) << Dump();
    EXPECT_EQ(system->CloseKey(key), S_OK);
}

TEST_F(RegistryTest, InternalValueReader)
{
    // The reader is static and takes a full path, so no key is opened for it.
    std::u16string path = std::u16string(kControlPath) + u"\\K";
    // Type and size go both ways. A wrong expected type fails like a short buffer, even with 64
    // bytes for a 10-byte string, and returns the real type and length. On success the size stays
    // the capacity: 8 for the 4-byte dword. A missing value changes neither.
    struct {
        const char16_t* name;
        ULONG expected, capacity;
        NTSTATUS status;
        ULONG type, size;
    } const cases[] = {
        {u"Dw", REG_DWORD, 4, STATUS_SUCCESS, REG_DWORD, 4},
        {u"Dw", REG_DWORD, 8, STATUS_SUCCESS, REG_DWORD, 8},
        {u"Sz", REG_DWORD, 64, STATUS_BUFFER_TOO_SMALL, REG_SZ, 10},
        {u"Sz", REG_SZ, 9, STATUS_BUFFER_TOO_SMALL, REG_SZ, 10},
        {u"None", REG_SZ, 9, STATUS_OBJECT_NAME_NOT_FOUND, REG_SZ, 9},
    };
    for (const auto& c : cases) {
        std::u16string name = c.name;
        ULONG type = c.expected, size = c.capacity;
        BYTE data[64];
        std::fill(std::begin(data), std::end(data), 0xEE);
        EXPECT_EQ(CNTSys::_RegQueryValue(path.data(), name.data(), &type, data, &size), c.status);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        if (c.status == STATUS_SUCCESS) {
            ULONG value;
            memcpy(&value, data, 4);
            EXPECT_EQ(value, 0x12345678u);
            for (ULONG i = 4; i < c.capacity; ++i) EXPECT_EQ(data[i], 0) << "the capacity is cleared";
            // The byte just past the capacity must be untouched. It is inside `data` as long as
            // the successful rows have capacities below 64.
            EXPECT_EQ(data[c.capacity], 0xEE);
        }
    }
    std::u16string missing = path + u"\\Nope", name = u"Dw";
    ULONG type = REG_DWORD, size = 4;
    EXPECT_LT(CNTSys::_RegQueryValue(missing.data(), name.data(), &type, nullptr, &size), 0);
}

TEST_F(RegistryTest, OnlyAtPassiveLevel)
{
    // Opened before the level is raised, since an open is refused there too.
    void* key = Open(kControl, u"K");
    void* out = nullptr;
    WCHAR name[8];
    ULONG size = 4;
    BYTE data[4];
    ISYSASSET_TYPE type;
    std::u16string path = u"Abc";
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(system->OpenKey(key, path.data(), &out), TV_E_WRONG_IRQL);
    EXPECT_EQ(system->CreateKey(key, path.data(), &out), TV_E_WRONG_IRQL);
    EXPECT_EQ(system->EnumKey(key, 0, name, sizeof(name)), TV_E_WRONG_IRQL);
    EXPECT_EQ(system->EnumValue(key, 0, name, &size, &type, data, &size), TV_E_WRONG_IRQL);
    EXPECT_EQ(system->QueryValue(key, path.data(), &type, data, &size), TV_E_WRONG_IRQL);
    EXPECT_EQ(system->SetValue(key, path.data(), ISYSASSET_DWORD, data, 4), TV_E_WRONG_IRQL);
    // The refused close leaves the key open, so it is closed again once the level is lowered.
    EXPECT_EQ(system->CloseKey(key), TV_E_WRONG_IRQL);
    KeLowerIrql(old);
    EXPECT_EQ(system->CloseKey(key), S_OK);
}

}  // namespace
