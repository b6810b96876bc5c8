// The registry: information records and their size rules, lookups,
// handles, RtlQueryRegistryValues and the registry text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "expool.h"
#include "ntregistry.h"

namespace {

// Exercises the registry through its Zw and Rtl calls against one small tree. The fixture resets
// the registry, loads this text and opens the Demo key as demo_ before each test, then checks
// afterwards that the handle count is back where it was. Tests must therefore close what they open
// and leave demo_ valid. Expected sizes, counts and orders, above all those in kProbes, are worked
// out from this text, so a change here means changing them too.
const char kMachine[] = R"(; a small machine
[\Registry\Machine\System\CurrentControlSet\Services\Demo]
"Start"=dword:00000003
"ImagePath"="\\SystemRoot\\System32\\drivers\\demo.sys"
"Bin"=hex:01,02,03,04,\
  05
"List"=multi:"one","two"
@="default"

[\Registry\Machine\System\CurrentControlSet\Services\Demo\Parameters]
"Level"=dword:00000007
"Name"="Q\"7\""
)";

// Has to name the first key of kMachine, which SetUp opens through it.
constexpr const char16_t* kDemo = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Demo";

// RtlInitUnicodeString stores the pointer and copies nothing, so the characters must outlive this
// object.
struct Text {
    explicit Text(const char16_t* s) { RtlInitUnicodeString(&u, s); }
    UNICODE_STRING u;
};

// Opens a key by full path, or relative to root when one is given. The caller owns the handle and
// has to close it; pass status to learn why an open failed.
HANDLE Open(const char16_t* path, HANDLE root = nullptr, NTSTATUS* status = nullptr)
{
    // A named local, because the object attributes keep a pointer to its UNICODE_STRING until the
    // open is done.
    Text name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.u, OBJ_CASE_INSENSITIVE, root, nullptr);
    HANDLE h = nullptr;
    NTSTATUS s = ZwOpenKey(&h, KEY_ALL_ACCESS, &oa);
    if (status != nullptr) {
        *status = s;
    }
    return h;
}

// Like Open, but returns the status and hands the handle back through h. Disposition may be null
// when the caller does not care whether the key was new.
NTSTATUS Create(const char16_t* path, HANDLE root, HANDLE* h, ULONG* disposition)
{
    Text name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.u, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry is shared by the tests, so it is cleared before the text is loaded.
        TvRegReset();
        // Taken before demo_ is opened, so that TearDown can compare after closing it.
        handles_ = TvHandleCount();
        std::string error;
        // The size leaves out the literal's terminator, which is not part of the text.
        ASSERT_EQ(TvRegLoadText(kMachine, sizeof(kMachine) - 1, &error), STATUS_SUCCESS) << error;
        demo_ = Open(kDemo);
        ASSERT_NE(demo_, nullptr);
    }
    void TearDown() override
    {
        // demo_ has to be closed before the count is compared, or it would itself show up as a
        // leak.
        EXPECT_EQ(ZwClose(demo_), STATUS_SUCCESS);
        EXPECT_EQ(TvHandleCount(), handles_) << "handles leaked";
    }
    HANDLE demo_ = nullptr;
    ULONG handles_ = 0;
};

// Sizes from the NT record layouts: a value record's fixed part is 12
// (basic, partial) or 20 (full) bytes; the full record's data starts at the
// name's end rounded up to 4. "ImagePath" is 9 characters, its text 37
// characters and a terminator (76 bytes).
struct Probe {
    const char* what;
    bool value;  // a value record (else a key record)
    // Holds a value of either information class enum. Query casts it to the one that the value
    // flag selects.
    int infoClass;
    const char16_t* name;
    ULONG fixed;   // bytes of the fixed part
    ULONG needed;  // bytes of the whole record
};

// The full value record has 20 + 18 = 38 bytes before its data, rounded up to 40. The default
// value has an empty name, so its data starts at 20, and "default" with its terminator takes 16
// bytes. The basic key record adds the 8 bytes of "Demo". The full key record has no class name to
// add, so its fixed part is the whole record.
const Probe kProbes[] = {
    {"value basic", true, KeyValueBasicInformation, u"ImagePath", 12, 12 + 18},
    {"value full", true, KeyValueFullInformation, u"ImagePath", 20, 40 + 76},
    {"value partial", true, KeyValuePartialInformation, u"ImagePath", 12, 12 + 76},
    {"value partial dword", true, KeyValuePartialInformation, u"Start", 12, 16},
    {"default value full", true, KeyValueFullInformation, u"", 20, 20 + 16},
    {"key basic", false, KeyBasicInformation, nullptr, 16, 16 + 8},
    {"key full", false, KeyFullInformation, nullptr, 44, 44},
};

NTSTATUS Query(HANDLE key, const Probe& p, void* buffer, ULONG length, ULONG* result)
{
    if (p.value) {
        Text name(p.name);
        return ZwQueryValueKey(key, &name.u, static_cast<KEY_VALUE_INFORMATION_CLASS>(p.infoClass), buffer, length,
                               result);
    }
    return ZwQueryKey(key, static_cast<KEY_INFORMATION_CLASS>(p.infoClass), buffer, length, result);
}

TEST_F(Registry, SizeProbesFollowTheFixedPartRule)
{
    for (const Probe& p : kProbes) {
        SCOPED_TRACE(p.what);
        // Eight bytes more than the record needs, filled with a pattern that shows any write past
        // the given length.
        std::vector<UCHAR> buffer(p.needed + 8, 0xCC);
        struct Case {
            ULONG length;
            NTSTATUS status;
        };
        // Less than the fixed part is too small, and a length that holds the whole record
        // succeeds. Take the basic value record, 12 fixed and 30 in all: 0 and 11 are too small,
        // 30 and 38 succeed.
        std::vector<Case> cases = {{0, STATUS_BUFFER_TOO_SMALL},
                                   {p.fixed - 1, STATUS_BUFFER_TOO_SMALL},
                                   {p.needed, STATUS_SUCCESS},
                                   {p.needed + 8, STATUS_SUCCESS}};
        // The overflow status needs a variable part that can be cut short. The full key record has
        // none: at 44 bytes it already succeeds.
        if (p.needed > p.fixed) {
            cases.push_back({p.fixed, STATUS_BUFFER_OVERFLOW});
            cases.push_back({p.needed - 1, STATUS_BUFFER_OVERFLOW});
        }
        for (const Case& c : cases) {
            // A value that matches no record size, so a call that leaves the result unset fails
            // the check below.
            ULONG result = 0xDEAD;
            std::fill(buffer.begin(), buffer.end(), 0xCC);
            // Length 0 goes with a null buffer, the usual way to ask for the size.
            EXPECT_EQ(Query(demo_, p, c.length ? buffer.data() : nullptr, c.length, &result), c.status)
                << "length " << c.length;
            // The full size is reported whatever the outcome, so that a caller can allocate it and
            // try again.
            EXPECT_EQ(result, p.needed) << "length " << c.length;
            if (c.status == STATUS_BUFFER_TOO_SMALL) {
                EXPECT_EQ(buffer[0], 0xCC) << "nothing is written when the fixed part does not fit";
            }
            // Looks at the first byte after the given length. When the length is the whole buffer,
            // it looks at the last byte instead, which lies past the record's end.
            EXPECT_EQ(buffer[c.length < buffer.size() ? c.length : buffer.size() - 1], 0xCC) << "no overrun";
        }
    }
}

TEST_F(Registry, RecordsCarryNameTypeAndData)
{
    UCHAR buffer[256];
    ULONG result;
    // Looked up in lower case; the record must still carry the name as it was stored.
    Text name(u"imagepath");
    ASSERT_EQ(ZwQueryValueKey(demo_, &name.u, KeyValueFullInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->Type, ULONG(REG_SZ));
    // Name lengths are in bytes, hence the division by 2 for characters.
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"ImagePath") << "stored case is kept";
    EXPECT_EQ(full->DataOffset, 40u);
    // Reads up to the terminator, so this also shows that the terminator is stored with the data.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer + full->DataOffset)),
              u"\\SystemRoot\\System32\\drivers\\demo.sys");

    Text bin(u"BIN");
    ASSERT_EQ(ZwQueryValueKey(demo_, &bin.u, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->Type, ULONG(REG_BINARY));
    // The hex list in kMachine continues on a second line, and the fifth byte comes from there.
    // The length is asserted before the compare reads that many bytes.
    ASSERT_EQ(partial->DataLength, 5u);
    EXPECT_EQ(std::memcmp(partial->Data, "\x01\x02\x03\x04\x05", 5), 0);

    ASSERT_EQ(ZwQueryKey(demo_, KeyFullInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
    auto* key = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(key->SubKeys, 1u);
    EXPECT_EQ(key->MaxNameLen, 20u);  // "Parameters"
    // Start, ImagePath, Bin, List and the unnamed default value.
    EXPECT_EQ(key->Values, 5u);
    EXPECT_EQ(key->MaxValueNameLen, 18u);  // "ImagePath"
    // ImagePath has the longest data: 37 characters and a terminator, two bytes each.
    EXPECT_EQ(key->MaxValueDataLen, 76u);
    // An offset of all ones marks a key without a class name.
    EXPECT_EQ(key->ClassOffset, 0xFFFFFFFFu);

    Text missing(u"Nope");
    EXPECT_EQ(ZwQueryValueKey(demo_, &missing.u, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, NamesResolveWithoutRegardToCase)
{
    NTSTATUS status;
    HANDLE h = Open(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\DEMO\\parameters", nullptr, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ZwClose(h);
    // With a root, the path is relative: an empty one opens the root key again and a leading
    // backslash is refused. Without a root, the leading backslash is required. A missing key and
    // an empty path component give different errors.
    struct Case {
        const char16_t* path;
        HANDLE root;
        NTSTATUS status;
    } cases[] = {
        {u"Parameters", demo_, STATUS_SUCCESS},
        {u"", demo_, STATUS_SUCCESS},
        {u"\\Parameters", demo_, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"Registry\\Machine", nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Registry\\Machine\\Nope\\Deeper", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Elsewhere\\Machine", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\\\Machine", nullptr, STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        h = Open(c.path, c.root, &status);
        EXPECT_EQ(status, c.status) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
        // Only a successful open gave a handle, and it must be closed for the count in TearDown to
        // match.
        if (NT_SUCCESS(status)) {
            ZwClose(h);
        }
    }
}

TEST_F(Registry, CreateReportsTheDisposition)
{
    HANDLE h;
    ULONG disposition = 0;
    ASSERT_EQ(Create(u"Fresh", demo_, &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ZwClose(h);
    // The same name in another case finds the key just made and does not create a second one.
    ASSERT_EQ(Create(u"FRESH", demo_, &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ZwClose(h);
    EXPECT_EQ(Create(u"Missing\\Child", demo_, &h, &disposition), STATUS_OBJECT_NAME_NOT_FOUND)
        << "only the last key of a path is created";
}

TEST_F(Registry, EnumerationOrderAndEnd)
{
    // Created out of order and in mixed case, so that the order checked below cannot come from
    // creation.
    for (const char16_t* name : {u"zeta", u"Alpha", u"mid"}) {
        HANDLE h;
        ASSERT_EQ(Create(name, demo_, &h, nullptr), STATUS_SUCCESS);
        ZwClose(h);
    }
    std::vector<std::u16string> keys;
    UCHAR buffer[128];
    ULONG result;
    ULONG i = 0;
    NTSTATUS status;
    // The index rises with each call until one fails. The status is kept so that the check below
    // can tell the end of the list from another error.
    while ((status = ZwEnumerateKey(demo_, i++, KeyBasicInformation, buffer, sizeof(buffer), &result)) ==
           STATUS_SUCCESS) {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        keys.emplace_back(info->Name, info->NameLength / 2);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    // Sub-keys come sorted without regard to case; by character code "Parameters" would stand
    // before "mid".
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"mid", u"Parameters", u"zeta"}));

    std::vector<std::u16string> values;
    i = 0;
    while ((status = ZwEnumerateValueKey(demo_, i++, KeyValueBasicInformation, buffer, sizeof(buffer), &result)) ==
           STATUS_SUCCESS) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        values.emplace_back(info->Name, info->NameLength / 2);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    // Values keep the order in which the text set them, and the default value shows up with an
    // empty name.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"Start", u"ImagePath", u"Bin", u"List", u""}));
}

TEST_F(Registry, HandleMisuseIsRefused)
{
    UCHAR buffer[64];
    ULONG result;
    // Closed at once to get a stale handle. The next open takes over its slot, so h must be
    // refused although that slot is in use again.
    HANDLE h = Open(u"Parameters", demo_);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    HANDLE reused = Open(u"Parameters", demo_);  // takes the freed slot
    // An object of another kind in the same table.
    struct Other : TV_HANDLE_OBJECT {};
    Other other;
    // The object lives on the stack, so its callback has nothing to free.
    TvHandleObjectInit(&other, TvHandleKindFirstFree, [](PTV_HANDLE_OBJECT) {});
    HANDLE foreign;
    ASSERT_EQ(TvHandleCreate(&other, &foreign), STATUS_SUCCESS);
    // In turn: a stale handle, one for another kind of object, null, a value that is not a
    // multiple of 4, and a very large multiple of 4.
    HANDLE bad[] = {h, foreign, nullptr, reinterpret_cast<HANDLE>(0x1235), reinterpret_cast<HANDLE>(0xFFFFFFFC)};
    for (HANDLE b : bad) {
        EXPECT_EQ(ZwQueryKey(b, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_INVALID_HANDLE) << b;
        Text name(u"x");
        EXPECT_EQ(ZwSetValueKey(b, &name.u, 0, REG_DWORD, buffer, 4), STATUS_INVALID_HANDLE) << b;
        EXPECT_EQ(ZwDeleteKey(b), STATUS_INVALID_HANDLE) << b;
    }
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE) << "second close";
    // The handle that took over the slot still works, so the calls on the stale one, the delete
    // among them, did not reach its key.
    EXPECT_EQ(ZwQueryKey(reused, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(reused), STATUS_SUCCESS);
    // ZwClose takes handles of any kind, unlike the key calls above. The handle is closed before
    // the object is released.
    EXPECT_EQ(ZwClose(foreign), STATUS_SUCCESS);
    TvHandleObjectRelease(&other);
}

TEST_F(Registry, DeletedKeysAndValues)
{
    HANDLE params = Open(u"Parameters", demo_);
    EXPECT_EQ(ZwDeleteKey(demo_), STATUS_CANNOT_DELETE) << "a key with sub-keys stays";
    Text level(u"LEVEL");
    EXPECT_EQ(ZwDeleteValueKey(params, &level.u), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(params, &level.u), STATUS_OBJECT_NAME_NOT_FOUND);
    // A second handle opened before the delete, to see what becomes of handles that outlive their
    // key.
    HANDLE second = Open(u"Parameters", demo_);
    ASSERT_EQ(ZwDeleteKey(params), STATUS_SUCCESS);
    UCHAR buffer[64];
    ULONG result;
    // The handle itself is still valid but its key is gone, so this is a status of its own and not
    // an invalid handle.
    EXPECT_EQ(ZwQueryKey(second, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(second), STATUS_KEY_DELETED);
    HANDLE h;
    EXPECT_EQ(Create(u"Child", second, &h, nullptr), STATUS_KEY_DELETED);
    NTSTATUS status;
    Open(u"Parameters", demo_, &status);
    // By path the key is simply not found; the deleted status is for handles already open.
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    // Handles to a deleted key still have to be closed, and closing them succeeds.
    EXPECT_EQ(ZwClose(params), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(ZwFlushKey(demo_), STATUS_SUCCESS);
}

// RtlQueryRegistryValues.

struct Seen {
    std::vector<std::u16string> names;
    std::vector<ULONG> types;
    std::vector<std::u16string> strings;
};

// Records each call in the Seen passed as the query's context. Data that is not REG_SZ is stored
// as an empty string, which keeps the three vectors the same length.
NTSTATUS NTAPI Collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entry)
{
    auto* seen = static_cast<Seen*>(context);
    seen->names.emplace_back(name ? name : u"(null)");
    seen->types.push_back(type);
    seen->strings.push_back(type == REG_SZ ? std::u16string(static_cast<char16_t*>(data)) : u"");
    return STATUS_SUCCESS;
}

// Fails with a status that the other queries here do not produce, so the test can see it passed
// through unchanged.
NTSTATUS NTAPI Refuse(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) { return STATUS_INSUFFICIENT_RESOURCES; }

TEST_F(Registry, QueryTableDirectRequiredDefaultAndRoutines)
{
    ULONG start = 0, level = 0, fallback = 0;
    ULONG defaultLevel = 42;
    // A null Buffer asks the query to allocate the string, and the test then has to free it.
    UNICODE_STRING image{};  // allocated by the query
    WCHAR small[4];
    // Has a buffer of 4 characters, 8 bytes, against the 76 bytes of ImagePath.
    UNICODE_STRING tooSmall{0, sizeof(small), small};
    // The negative first LONG gives the buffer size on input, and the five data bytes then
    // overwrite it.
    LONG bin[3] = {-8, 0, 0};  // data only, 8-byte buffer
    Seen seen;
    // Entries are handled in order. The SUBKEY entry moves the query to Parameters, so Level is
    // found there and the entries for Demo itself must come before it. Absent has a default of 4
    // bytes and so yields 42. The entry without routine and name ends the table.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"start"), &start, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ImagePath"), &image, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Bin"), bin, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Absent"), &fallback, REG_DWORD, &defaultLevel, 4},
        {Collect, 0, const_cast<PWSTR>(u"List"), nullptr, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Parameters"), nullptr, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Level"), &level, REG_NONE, nullptr, 0},
        {nullptr, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Demo", table, &seen, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(start, 3u);
    EXPECT_EQ(level, 7u);
    EXPECT_EQ(fallback, 42u);
    // Asserted because the next line reads through the pointer.
    ASSERT_NE(image.Buffer, nullptr);
    EXPECT_EQ(std::u16string(image.Buffer, image.Length / 2), u"\\SystemRoot\\System32\\drivers\\demo.sys");
    RtlFreeUnicodeString(&image);
    EXPECT_EQ(std::memcmp(bin, "\x01\x02\x03\x04\x05", 5), 0);
    EXPECT_EQ(seen.strings, (std::vector<std::u16string>{u"one", u"two"})) << "a string list is split";

    // Without a default, a missing value marked as required ends the query with an error.
    RTL_QUERY_REGISTRY_TABLE required[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Absent"), &start,
         REG_NONE, nullptr, 0},
        {nullptr, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kDemo, required, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    RTL_QUERY_REGISTRY_TABLE shortBuffer[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ImagePath"), &tooSmall, REG_NONE, nullptr, 0},
        {nullptr, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
    };
    // With RTL_REGISTRY_HANDLE the path argument carries a key handle, hence the cast.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(demo_), shortBuffer, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
    RTL_QUERY_REGISTRY_TABLE refused[] = {
        {Refuse, 0, const_cast<PWSTR>(u"Start"), nullptr, REG_NONE, nullptr, 0},
        {nullptr, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(demo_), refused, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES)
        << "a routine's failure ends the query";
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"NoSuchService", required, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // OPTIONAL turns a missing key into success, and the required entry does not matter because
    // there is no key to look in.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"NoSuchService", required, nullptr,
                                     nullptr),
              STATUS_SUCCESS);

    Seen all;
    // A routine without a value name is called for each value of the key. NOEXPAND passes the
    // string list whole, so List gives one call of type REG_MULTI_SZ where the earlier table gave
    // two of REG_SZ.
    RTL_QUERY_REGISTRY_TABLE every[] = {
        {Collect, RTL_QUERY_REGISTRY_NOEXPAND, nullptr, nullptr, REG_NONE, nullptr, 0},
        {nullptr, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kDemo, every, &all, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(all.names, (std::vector<std::u16string>{u"Start", u"ImagePath", u"Bin", u"List", u""}));
    EXPECT_EQ(all.types, (std::vector<ULONG>{REG_DWORD, REG_SZ, REG_BINARY, REG_MULTI_SZ, REG_SZ}));
}

TEST_F(Registry, WriteRegistryValue)
{
    ULONG v = 0x1234;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"Demo\\Parameters", u"Written", REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    // The write does not create a missing key.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"Demo\\Nope", u"Written", REG_DWORD, &v, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A dword is dumped with all eight hex digits, so 0x1234 gets leading zeros.
    EXPECT_NE(TvRegDumpText(kDemo).find("\"Written\"=dword:00001234"), std::string::npos);
}

// Registry text.

TEST_F(Registry, TextRoundTrips)
{
    // The dump becomes the input of the second load. Comparing two dumps leaves out the comment,
    // the line continuation and the spacing of kMachine, which a dump need not keep.
    std::string first = TvRegDumpText(u"\\Registry\\Machine");
    EXPECT_NE(first.find("\"Name\"=\"Q\\\"7\\\"\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"List\"=multi:\"one\",\"two\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"Bin\"=hex:01,02,03,04,05"), std::string::npos) << first;
    TvRegReset();
    std::string error;
    ASSERT_EQ(TvRegLoadText(first.data(), first.size(), &error), STATUS_SUCCESS) << error;
    EXPECT_EQ(TvRegDumpText(u"\\Registry\\Machine"), first);
    // demo_ was opened before the reset, so it is swapped for a handle into the reloaded tree,
    // which TearDown can then close.
    ZwClose(demo_);
    demo_ = Open(kDemo);
}

TEST_F(Registry, TextErrorsNameTheLine)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"\"x\"=dword:1\n", "line 1: a value before the first key"},
        {"[\\Registry\\Machine\\A]\n\"x\"=dword:123456789\n", "line 2: a dword has 1 to 8 hex digits"},
        {"[\\Registry\\Machine\\A]\n\n\"x\"=hex:1,2\n", "line 3: a hex list holds two-digit bytes separated by commas"},
        {"[\\Registry\\Machine\\A]\n\"x\"=\"open\n", "line 2: unterminated string"},
        {"[\\Registry\\Machine\\A]\n\"x\"=\"a\\n\"\n", "line 2: only \\\\ and \\\" may follow a backslash in a string"},
        {"[\\Registry\\Machine\\A]\n\"x\"=word:1\n", "line 2: unknown value form"},
        {"[\\Registry\\Machine\\A\n", "line 1: a key line ends with ']'"},
        {"[\\Elsewhere\\A]\n", "line 1: cannot create the key (status 0xc0000034)"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_NE(TvRegLoadText(c.text, std::strlen(c.text), &error), STATUS_SUCCESS) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST_F(Registry, ConcurrentWritersAndReaders)
{
    // Each thread opens its own handle to Demo and writes its own sub-key, Ta to Td, so they meet
    // in the shared parent and the handle table while each Count has a single writer.
    auto work = [](int id) {
        HANDLE root = Open(kDemo);
        for (int i = 0; i < 200; ++i) {
            HANDLE h;
            std::u16string name(u"T");
            name.push_back(char16_t(u'a' + id));
            // Leaves the loop but not the function, so root is still closed.
            if (!NT_SUCCESS(Create(name.c_str(), root, &h, nullptr))) {
                ADD_FAILURE();
                break;
            }
            Text value(u"Count");
            ULONG v = i;
            ZwSetValueKey(h, &value.u, 0, REG_DWORD, &v, 4);
            UCHAR buffer[64];
            ULONG result;
            // Reads the parent's sub-keys while other threads may be adding theirs. Which entry
            // comes back depends on timing, so the result is not checked.
            ZwEnumerateKey(root, i % 4, KeyBasicInformation, buffer, sizeof(buffer), &result);
            ZwClose(h);
        }
        ZwClose(root);
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) {
        threads.emplace_back(work, id);
    }
    // All writers must be done before the final value is read.
    for (auto& t : threads) {
        t.join();
    }
    ULONG v = 0;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Count"), &v, REG_NONE,
         nullptr, 0},
        {nullptr, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
    };
    // Tc belongs to the thread with id 2. REQUIRED makes a missing Count an error instead of
    // leaving v at 0.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Demo\\Tc", table, nullptr, nullptr), STATUS_SUCCESS);
    // The last of 200 rounds, counted from 0, writes 199.
    EXPECT_EQ(v, 199u);
}

}  // namespace
