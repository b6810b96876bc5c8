// The feature manager on the real OS services (root object, NT layer,
// settings and database facets) over the stand-in kernel's registry and
// disk: databases are written by the test through the OS services'
// database facet, the card's identity comes from an emulated PDO's
// hardware id, and the system registry names the database files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "emulatedcard.h"
#include "featuremgr.h"
#include "hwreg.h"
#include "itvdevice.h"
#include "ossrv.h"
#include "pnp.h"
#include "system.h"

namespace {

// The card: VEN_7A1E DEV_0B72 SUBSYS_00217A1E REV_01, and its ids as the
// maker writes them in the registry.
#define FULL "PCI&VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01"
// These are macros rather than constants because tests join them to other literals: u"" NOREV
// becomes one UTF-16 literal to compare with a path or a card id, while the plain form goes into
// the registry text.
#define NOREV "PCI&VEN_7A1E&DEV_0B72&SUBSYS_00217A1E"
#define VENDEV "PCI&VEN_7A1E&DEV_0B72"
#define ANYSUB "PCI&VEN_7A1E&DEV_0B72&SUBSYS_FFFFFFFF"

// Values appends a backslash and a subkey name to this path, so it has no trailing backslash. It
// has to stay the same as the second section of kBaseRegistry.
const char kControl[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";
const char kBaseRegistry[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI]\n";

// Every selection database holds, at each profile key a lookup may choose,
// the feature kMarker whose value says which file and which key it is:
// file * 100 + card-id form * 10 + profile (0-4 the scales, 5 the card-id
// key itself). Forms: 0 none, 1 FULL, 2 NOREV, 3 VENDEV, 4 ANYSUB.
TV_DEFINE_GUID(kMarker, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
const char16_t kMarkerKey[] = u"{F0000000-0000-4000-8000-000000000001}";
// The position in this array is the tens digit of a marker, and the position in kProfiles is its
// last digit. Reordering either array changes the numbers that DatabaseAndProfileChoice expects.
const char* const kForms[] = {"", FULL, NOREV, VENDEV, ANYSUB};
const char* const kProfiles[] = {"Safe", "Basic", "Typical", "Advance", "CustomPdt"};
// Zero cannot be a real marker as long as databases are numbered from 1: the smallest value
// written is 1 * 100 + 0 + 0 = 100. A database numbered 0 would make its Safe marker look like a
// failure.
const ULONG kMissing = 0;

// Features and ids of the content database.
TV_DEFINE_GUID(kEight, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08);
TV_DEFINE_GUID(kText, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A);
TV_DEFINE_GUID(kLiar, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B);
TV_DEFINE_GUID(kHuge, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C);
TV_DEFINE_GUID(kNoSize, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D);
TV_DEFINE_GUID(kZero, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E);
TV_DEFINE_GUID(kAbsent, 0xF0000000, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F);

// The ids differ only in their last byte, so a mismatch shows which entry was read. Id(0) is still
// not the all-zero GUID, which the component test uses to recognise entries that were cleared.
GUID Id(UCHAR n) { return GUID{0xC0C0C0C0, 0x1111, 0x2222, {0x33, 0x44, 0, 0, 0, 0, 0, n}}; }

using Bytes = std::vector<BYTE>;

// Lowest byte first, the order in which a registry DWORD is stored: 0x18 becomes 18 00 00 00.
Bytes Dword(ULONG v) { return Bytes{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
// Joins the ids without a header or a separator, 16 bytes each, so two ids give a 32-byte
// connection list. A single id serves as an ID value of its own.
Bytes Ids(std::initializer_list<UCHAR> ns)
{
    Bytes b;
    for (UCHAR n : ns) {
        GUID g = Id(n);
        const BYTE* p = reinterpret_cast<const BYTE*>(&g);
        b.insert(b.end(), p, p + sizeof(g));
    }
    return b;
}
// The terminating zero is part of the data: "Wave" gives (4 + 1) * 2 = 10 bytes, which is why the
// text feature states size 10.
Bytes Text(const std::u16string& s)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(s.c_str());
    return Bytes(p, p + (s.size() + 1) * sizeof(char16_t));
}
// Widens one char at a time without decoding, so it is right only for ASCII, such as the card ids,
// profile names and file names used here.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A database facet of the OS services on one new file below the driver
// data directory, written key by key.
class DbWriter {
public:
    // Failures are recorded with EXPECT because the ASSERT macros return from the function and
    // cannot be used in a constructor.
    DbWriter(IasOSSrv* os, const std::string& file)
    {
        void* p = nullptr;
        EXPECT_EQ(os->TvCreateInstance(CLSID_TvOSSrv, os, 1, IID_IasDevReg, &p), S_OK);
        m_reg = static_cast<IasDevReg*>(p);
        TavrelHeaderTag tag = {};
        tag.id = 0x10000;
        tag.kind = TAVREL_KIND_CREATE;
        tag.protection = TAVREL_REQUEST_PLAIN;
        EXPECT_TRUE(m_reg->InitDevReg(U("\\SystemRoot\\system32\\" + file).c_str(), &tag)) << file;
    }
    // The facet was created with the OS services as its outer object, so it is let go through its
    // own nondelegating count and not through the outer object's. Shutdown has to come first,
    // while the facet still exists. A writer is a local variable, so it is done with its file when
    // the function that wrote the database returns.
    ~DbWriter()
    {
        m_reg->Shutdown();
        reinterpret_cast<ITvAggregatable*>(m_reg)->NondelegatingRelease();
    }
    // An empty path writes to the root key itself. Only a key opened here is closed again; the
    // root handle belongs to the facet and is used by later calls.
    void Set(const std::u16string& path, const char16_t* name, DWORD type, const Bytes& data)
    {
        DEVREG_HKEY key = m_reg->GetRootHKEY();
        if (!path.empty()) {
            // The parent handle is passed by value and the same variable then receives the child,
            // so from here on key is the new key and not the root.
            ASSERT_EQ(m_reg->RegCreateKey(key, path.c_str(), &key), 0);
        }
        EXPECT_EQ(m_reg->RegSetValueEx(key, name, 0, type, data.data(), DWORD(data.size())), 0);
        if (!path.empty()) m_reg->RegCloseKey(key);
    }
    // Makes a key that has no values yet, for cases where the presence of the key alone matters.
    void Key(const std::u16string& path)
    {
        DEVREG_HKEY key = nullptr;
        ASSERT_EQ(m_reg->RegCreateKey(m_reg->GetRootHKEY(), path.c_str(), &key), 0);
        m_reg->RegCloseKey(key);
    }
    // A feature key with the given values (a missing "size" when size is null).
    void Feature(const std::u16string& at, const char16_t* guid, const ULONG* size, DWORD type, const Bytes& data)
    {
        std::u16string key = at.empty() ? guid : at + u"\\" + guid;
        // The stated size is written apart from the data and is not checked against it, so a test
        // can store a size that is too small, huge or absent.
        if (size != nullptr) Set(key, u"size", DEVREG_DWORD, Dword(*size));
        Set(key, u"type", DEVREG_DWORD, Dword(type));
        // Type 1 is stored as a string and other types as binary. A marker has type 4, so its four
        // bytes are stored as binary data too, not as a registry DWORD.
        Set(key, u"Data", type == 1 ? DEVREG_SZ : DEVREG_BINARY, data);
    }

private:
    IasDevReg* m_reg = nullptr;
};

// Writes 5 * 6 - 1 = 29 markers. For example, file 2 with form 2 (NOREV) and profile 3 (Advance)
// holds 200 + 20 + 3 = 223 at NOREV\Advance.
void WriteSelectionDatabase(IasOSSrv* os, const std::string& file, ULONG number)
{
    DbWriter db(os, file);
    const ULONG four = 4;
    for (ULONG form = 0; form < 5; ++form) {
        const std::u16string prefix = U(kForms[form]);
        for (ULONG profile = 0; profile < 6; ++profile) {
            // Without a card id and without a profile the path would be empty, which is the root
            // and not a key a lookup chooses.
            if (form == 0 && profile == 5) continue;
            // Form 0 puts the profile keys directly below the root, the other forms put them below
            // the card id, and profile 5 is the card-id key with nothing after it.
            std::u16string key = profile == 5 ? prefix : U(kProfiles[profile]);
            if (form != 0 && profile != 5) key = prefix + u"\\" + key;
            db.Feature(key, kMarkerKey, &four, 4, Dword(number * 100 + form * 10 + profile));
        }
    }
}

// The content database: features, renderers and components at FULL\Typical.
void WriteContentDatabase(IasOSSrv* os)
{
    DbWriter db(os, "content.db");
    const std::u16string at = u"" FULL "\\Typical";
    db.Key(at);
    // A null flags pointer leaves the Flags value out altogether, which is different from storing
    // 0.
    auto renderer = [&](const char16_t* name, UCHAR id, const ULONG* flags, const std::u16string& config) {
        const std::u16string key = at + u"\\" + name;
        db.Set(key, u"RendererID", DEVREG_BINARY, Ids({id}));
        if (flags != nullptr) db.Set(key, u"Flags", DEVREG_DWORD, Dword(*flags));
        db.Set(key, u"ConfigName", DEVREG_SZ, Text(config));
    };
    const ULONG one = 1, board = 0x18;
    // The order of creation is the order the enumeration test relies on: these four are indexes 0
    // to 3 and the first feature key below is index 4. With the six feature keys the profile has
    // ten subkeys, so index 11 is past the end. A new renderer has to go in with those indexes in
    // mind.
    renderer(u"Stereo", 0x51, &one, u"Stereo out");
    renderer(u"Board", 0x52, &board, u"7a1e&217a1e");
    renderer(u"LongName", 0x53, &one, std::u16string(64, u'n'));  // 130 bytes with its end
    renderer(u"NoFlags", 0x54, nullptr, u"x");
    // The count and the list are set separately so that they can disagree: Short claims 3
    // connections and stores one. For Bogus, 0x10000001 * 16 is 0x100000010, which cut to 32 bits
    // is 16, exactly the size of its one stored id; a reader that multiplied without checking
    // would find the sizes in agreement.
    struct Component {
        const char16_t* name;
        UCHAR id;
        bool hasClass;
        ULONG count;
        Bytes list;
    } const components[] = {
        {u"Wave", 0x61, true, 2, Ids({1, 2})},
        {u"Mixer", 0x62, true, 4, Ids({1, 2, 3, 4})},
        {u"Five", 0x63, true, 5, Ids({1, 2, 3, 4, 5})},
        {u"Alone", 0x64, true, 0, {}},
        {u"Short", 0x65, true, 3, Ids({7})},
        {u"Bogus", 0x66, true, 0x10000001, Ids({1})},  // the list's size overflows 32 bits
        {u"NoClass", 0x67, false, 0, {}},
    };
    for (const Component& c : components) {
        const std::u16string key = at + u"\\Stereo\\" + c.name;
        db.Set(key, u"componentID", DEVREG_BINARY, Ids({c.id}));
        // The class id is derived from the component id, 0x61 giving 0x71, and the test computes
        // it again in the same way instead of listing it.
        if (c.hasClass) db.Set(key, u"classID", DEVREG_BINARY, Ids({UCHAR(c.id + 0x10)}));
        db.Set(key, u"connections", DEVREG_DWORD, Dword(c.count));
        // An empty list leaves the value out rather than storing one of length zero.
        if (!c.list.empty()) db.Set(key, u"connectionList", DEVREG_BINARY, c.list);
    }
    const ULONG eight = 8, ten = 10, four = 4, huge = 0xFFFFFFF0, zero = 0;
    const Bytes eightBytes = {1, 2, 3, 4, 5, 6, 7, 8};
    // The same feature is also written below Stereo\Wave with eight bytes of 0x42, so the data
    // read back tells which of the two keys was used.
    db.Feature(at, u"{F0000000-0000-4000-8000-000000000008}", &eight, 3, eightBytes);
    db.Feature(at, u"{F0000000-0000-4000-8000-00000000000A}", &ten, 1, Text(u"Wave"));
    // States 4 bytes but stores 12.
    db.Feature(at, u"{F0000000-0000-4000-8000-00000000000B}", &four, 3, Bytes(12, 0x77));
    // The stated size is close to the top of 32 bits: adding 16 to 0xFFFFFFF0 wraps to 0, so a
    // capacity check must not do arithmetic on it first.
    db.Feature(at, u"{F0000000-0000-4000-8000-00000000000C}", &huge, 3, eightBytes);
    db.Feature(at, u"{F0000000-0000-4000-8000-00000000000D}", nullptr, 3, eightBytes);
    // Written by hand because Feature would also store a Data value, and this key must have a size
    // and a type but no data.
    db.Key(at + u"\\{F0000000-0000-4000-8000-00000000000E}");
    db.Set(at + u"\\{F0000000-0000-4000-8000-00000000000E}", u"size", DEVREG_DWORD, Dword(zero));
    db.Set(at + u"\\{F0000000-0000-4000-8000-00000000000E}", u"type", DEVREG_DWORD, Dword(zero));
    // A feature of a component, reached through opened keys.
    db.Feature(at + u"\\Stereo\\Wave", u"{F0000000-0000-4000-8000-000000000008}", &eight, 3, Bytes(8, 0x42));
}

// A registry key of the maker's control key with string values; "@" is
// the default value.
std::string Values(const char* key, std::initializer_list<std::pair<const char*, const char*>> values)
{
    // One call makes one section. Several results can be joined with + to describe several keys,
    // since each ends with a newline.
    std::string text = std::string("[") + kControl + "\\" + key + "]\n";
    for (const auto& [name, data] : values) {
        // The default value is written as a bare @ while other names are quoted; a quoted "@"
        // would be an ordinary value of that name.
        text += name[0] == '@' ? std::string("@") : "\"" + std::string(name) + "\"";
        text += "=\"" + std::string(data) + "\"\n";
    }
    return text;
}

// A functional device object whose emulated PDO carries the card's hardware id.
PCI_COMMON_CONFIG CardConfig()
{
    PCI_COMMON_CONFIG config{};
    config.VendorID = 0x7A1E;
    config.DeviceID = 0x0B72;
    // In the hardware id the subsystem comes before the subsystem vendor, so 0x0021 and 0x7A1E
    // together make SUBSYS_00217A1E. These fields must stay in step with the id macros, or no
    // database named by card id would be found.
    config.u.type0.SubSystemID = 0x0021;
    config.u.type0.SubVendorID = 0x7A1E;
    config.RevisionID = 0x01;
    return config;
}

// WriteProperties hides the base method of the same name and turns its status into a test
// expectation, so callers need not check it.
struct Card : tvtest::EmulatedCard {
    Card() : EmulatedCard(CardConfig(), 0, 10, 0) {}
    void WriteProperties() { EXPECT_EQ(EmulatedCard::WriteProperties(), STATUS_SUCCESS); }
};

}  // namespace

// The OS services and the four databases are made once for the suite and shared by its tests,
// which only read the databases. The registry is rebuilt for each manager and the card is new for
// each test.
class FeatureMgrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LoadRegistry("");
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tvfeaturesXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        disk = pattern;
        // The directory must exist before the databases are written, as DbWriter creates its files
        // below \SystemRoot\system32.
        std::filesystem::create_directories(disk + "/WINNT/system32");
        ASSERT_EQ(TvFileSetDiskRoot(disk.c_str()), STATUS_SUCCESS);
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        // The factory hooks are set before OSSrvInit, and the databases are written only after it,
        // through the services it has initialized.
        OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
        OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
        ASSERT_EQ(OSSrvInit(root), S_OK);
        WriteSelectionDatabase(root, "one.db", 1);
        WriteSelectionDatabase(root, "two.db", 2);
        WriteSelectionDatabase(root, "three.db", 3);
        WriteContentDatabase(root);
    }
    // The root is null if set-up stopped early, and then there is nothing to shut down. The disk
    // root is taken back before the directory behind it is deleted.
    static void TearDownTestSuite()
    {
        if (root != nullptr) {
            EXPECT_EQ(OSSrvExit(root), S_OK);
            root->Release();
            root = nullptr;
        }
        TvFileSetDiskRoot("");
        std::filesystem::remove_all(disk);
    }
    // Starts from an empty registry each time, so no database name from an earlier case is left
    // over. The database files are on disk and are not touched. A failed ASSERT here ends only
    // this function, not the test that called it.
    static void LoadRegistry(const std::string& text)
    {
        TvRegReset();
        const std::string all = kBaseRegistry + text;
        std::string error;
        ASSERT_EQ(TvRegLoadText(all.data(), all.size(), &error), STATUS_SUCCESS) << error;
    }
    // A manager made for the card on a registry of the given text.
    SettingRetMgr* NewManager(const std::string& registry)
    {
        // The registry has to be complete before the manager is made: its location records are
        // already filled when NewSettingRetMgr returns, without a Prepare. Changing the registry
        // afterwards is no substitute for a new manager.
        LoadRegistry(registry);
        card.WriteProperties();
        SettingRetMgr* manager = nullptr;
        // EXPECT is used because ASSERT cannot leave a function that returns a value. The caller
        // owns the one reference and has to release it.
        EXPECT_EQ(NewSettingRetMgr(&manager, root, &card.fdo, 0), S_OK);
        return manager;
    }
    // The marker at the profile key Prepare chose, or kMissing.
    static ULONG Marker(ITvFeatureMgr* manager)
    {
        ULONG value = 0;
        // The size goes in as the capacity of the buffer and comes back as the stored size.
        Property_Value_Format record{sizeof(value), 0, &value, 0};
        void* profile = nullptr;
        // After a failed Prepare there is no profile key to open, so this is where such a case
        // becomes kMissing. The profile key is not closed here, since it belongs to the manager
        // until Unprepare.
        if (manager->Open(nullptr, nullptr, &profile) != S_OK) return kMissing;
        return manager->GetFeature(profile, kMarker, &record) == S_OK ? value : kMissing;
    }
    // A manager prepared on the content database.
    SettingRetMgr* NewContentManager()
    {
        // Returns with one Prepare outstanding, so the caller owes one Unprepare as well as the
        // Release.
        SettingRetMgr* m = NewManager(Values("DATABASE\\PRODUCT\\FEATURE", {{FULL, "content.db"}}));
        EXPECT_EQ(m->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL), S_OK);
        return m;
    }

    Card card;
    static std::string disk;
    static IasOSSrv* root;
};
std::string FeatureMgrTest::disk;
IasOSSrv* FeatureMgrTest::root = nullptr;

// ---------------------------------------------------------------------------
// Which database and which profile key

TEST_F(FeatureMgrTest, DatabaseAndProfileChoice)
{
    // The marker checks the file, the card-id form and the profile at once. When only VENDEV is
    // registered and Typical is asked for, 231 means file 2, form 3 and Basic; a result of 232
    // would mean that the fallback kept the scale. Likewise 302 means file 3, no card id and
    // Typical, although Advance was asked for.
    struct Case {
        const char* what;
        std::string registry;
        FEATUREMODE mode;
        FEATURESCALE scale;
        ULONG marker;  // kMissing: Prepare fails
    };
    const Case cases[] = {
        {"full id wins over the other forms",
         Values("DATABASE\\CUSTOM\\SILICON", {{NOREV, "two.db"}, {"@", "three.db"}, {FULL, "one.db"}}),
         FEATUREMODE_CUSTOM_SILICON, FEATURESCALE_TYPICAL, 112},
        {"id without revision next", Values("DATABASE\\CUSTOM\\SILICON", {{NOREV, "two.db"}, {"@", "three.db"}}),
         FEATUREMODE_CUSTOM_SILICON, FEATURESCALE_ADVANCE, 223},
        {"a named file that does not open is passed over",
         Values("DATABASE\\CUSTOM\\SILICON", {{FULL, "missing.db"}, {NOREV, "two.db"}}), FEATUREMODE_CUSTOM_SILICON,
         FEATURESCALE_SAFE, 220},
        {"default value: Typical whatever the scale", Values("DATABASE\\CUSTOM\\SILICON", {{"@", "three.db"}}),
         FEATUREMODE_CUSTOM_SILICON, FEATURESCALE_ADVANCE, 302},
        {"product silicon", Values("DATABASE\\PRODUCT\\SILICON", {{FULL, "one.db"}}), FEATUREMODE_PRODUCT_SILICON,
         FEATURESCALE_CUSTOMPDT, 114},
        {"custom board, default value", Values("DATABASE\\CUSTOM\\DGBOARD", {{"@", "two.db"}}),
         FEATUREMODE_CUSTOM_DGBOARD, FEATURESCALE_SAFE, 202},
        {"product board, scale 5 is the card-id key", Values("DATABASE\\PRODUCT\\DGBOARD", {{NOREV, "three.db"}}),
         FEATUREMODE_PRODUCT_DGBOARD, FEATURESCALE_NONE, 325},
        {"custom feature", Values("DATABASE\\CUSTOM\\FEATURE", {{FULL, "one.db"}}), FEATUREMODE_CUSTOM_FEATURE,
         FEATURESCALE_BASIC, 111},
        {"custom feature ignores the default value", Values("DATABASE\\CUSTOM\\FEATURE", {{"@", "one.db"}}),
         FEATUREMODE_CUSTOM_FEATURE, FEATURESCALE_BASIC, kMissing},
        {"kind 0 at Basic: the vendor-and-device database",
         Values("DATABASE\\PRODUCT\\FEATURE", {{FULL, "one.db"}, {VENDEV, "two.db"}}), FEATUREMODE_PRODUCT_FEATURE,
         FEATURESCALE_BASIC, 231},
        {"kind 0 otherwise: the card's own database",
         Values("DATABASE\\PRODUCT\\FEATURE", {{FULL, "one.db"}, {VENDEV, "two.db"}}), FEATUREMODE_PRODUCT_FEATURE,
         FEATURESCALE_TYPICAL, 112},
        {"kind 0: the any-subsystem form", Values("DATABASE\\PRODUCT\\FEATURE", {{ANYSUB, "three.db"}}),
         FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_ADVANCE, 343},
        {"kind 0 falls back to the generic database at Basic",
         Values("DATABASE\\PRODUCT\\FEATURE", {{VENDEV, "two.db"}}), FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL,
         231},
        {"the fallback keeps the custom profile", Values("DATABASE\\PRODUCT\\FEATURE", {{VENDEV, "two.db"}}),
         FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_CUSTOMPDT, 234},
        {"kind 0 ignores the default value", Values("DATABASE\\PRODUCT\\FEATURE", {{"@", "two.db"}}),
         FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL, kMissing},
        {"no registry key", "", FEATUREMODE_PRODUCT_SILICON, FEATURESCALE_TYPICAL, kMissing},
        {"profile key missing in the database", Values("DATABASE\\CUSTOM\\FEATURE", {{FULL, "content.db"}}),
         FEATUREMODE_CUSTOM_FEATURE, FEATURESCALE_SAFE, kMissing},
        {"unknown kind", Values("DATABASE\\PRODUCT\\FEATURE", {{VENDEV, "two.db"}}), FEATUREMODE(6), FEATURESCALE_BASIC,
         kMissing},
        {"scale without a profile", Values("DATABASE\\CUSTOM\\FEATURE", {{FULL, "one.db"}}), FEATUREMODE_CUSTOM_FEATURE,
         FEATURESCALE(9), kMissing},
    };
    for (const Case& c : cases) {
        // Each case needs its own manager, because the files are looked up when it is made.
        SettingRetMgr* m = NewManager(c.registry);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Prepare(c.mode, c.scale), c.marker == kMissing ? E_FAIL : S_OK) << c.what;
        EXPECT_EQ(Marker(m), c.marker) << c.what;
        // Also called after a Prepare that failed, where it has nothing to close.
        m->Unprepare();
        // A count of 0 shows that neither Prepare nor the reads kept a reference to the manager.
        EXPECT_EQ(m->Release(), 0u);
    }
}

TEST_F(FeatureMgrTest, LocationRecordsHoldThePathAndTheCardId)
{
    SettingRetMgr* m = NewManager(Values("DATABASE\\CUSTOM\\SILICON", {{NOREV, "two.db"}}) +
                                  Values("DATABASE\\PRODUCT\\DGBOARD", {{"@", "three.db"}}));
    // Read without any Prepare. The tests here tie index 0 to custom silicon, 1 to product silicon
    // and 3 to the product board.
    EXPECT_EQ(std::u16string(m->Location(0).path), u"\\SystemRoot\\system32\\two.db");
    // The record holds the form of the id that matched, not the card's full id, since that form
    // names the key inside the database.
    EXPECT_EQ(std::u16string(m->Location(0).cardId), u"" NOREV);
    EXPECT_EQ(std::u16string(m->Location(3).path), u"\\SystemRoot\\system32\\three.db");
    EXPECT_EQ(m->Location(3).cardId[0], 0) << "found through the default value";
    EXPECT_EQ(m->Location(1).path[0], 0) << "no product silicon database";
    EXPECT_EQ(m->Release(), 0u);
}

TEST_F(FeatureMgrTest, InitCountComesFromTheDatabaseKey)
{
    SettingRetMgr* m = NewManager("");
    EXPECT_EQ(m->GetInitCount(), FMGR_STATE_INITIAL_DEFAULT);
    EXPECT_EQ(m->Release(), 0u);
    // Written out by hand because Values can produce only strings and this value must be a DWORD.
    m = NewManager(std::string("[") + kControl + "\\DATABASE]\n\"InitCount\"=dword:00000002\n");
    EXPECT_EQ(m->GetInitCount(), enFMgrInitialState(2));
    EXPECT_EQ(m->Release(), 0u);
}

// ---------------------------------------------------------------------------
// Preparing, opening and the object

TEST_F(FeatureMgrTest, PrepareCountsAndUnprepareClosesAtZero)
{
    SettingRetMgr* m = NewContentManager();
    ULONG value[2] = {};
    Property_Value_Format record{sizeof(value), 0, value, 0};
    // The second Prepare, after the one in NewContentManager, brings the count to 2. The two calls
    // of Unprepare below take it to 1, where Open still works, and then to 0.
    ASSERT_EQ(m->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL), S_OK);
    EXPECT_EQ(m->Unprepare(), S_OK);
    EXPECT_EQ(m->GetFeature(nullptr, kEight, &record), E_FAIL) << "a null key is no key";
    void* profile = nullptr;
    ASSERT_EQ(m->Open(nullptr, nullptr, &profile), S_OK) << "still prepared after one of two";
    EXPECT_EQ(m->GetFeature(profile, kEight, &record), S_OK);
    EXPECT_EQ(m->Unprepare(), S_OK);
    // The old handle is used on purpose: once the count is 0 the manager must refuse it instead of
    // reading through a closed key.
    EXPECT_EQ(m->GetFeature(profile, kEight, &record), E_FAIL);
    EXPECT_EQ(m->Open(nullptr, nullptr, &profile), E_FAIL);

    // An Unprepare too many does not upset the count.
    EXPECT_EQ(m->Unprepare(), S_OK);
    // If the extra Unprepare had taken the count below zero, this single pair would not end at
    // zero and the Open after it could still succeed.
    ASSERT_EQ(m->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL), S_OK);
    EXPECT_EQ(m->Unprepare(), S_OK);
    EXPECT_EQ(m->Open(nullptr, nullptr, &profile), E_FAIL);

    // A failed Prepare leaves nothing prepared.
    ASSERT_EQ(m->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL), S_OK);
    // The registry names only a product feature database, so this mode finds none. The failure
    // also drops the preparation made just before it, which is why Open fails next although no
    // Unprepare came between.
    EXPECT_EQ(m->Prepare(FEATUREMODE_CUSTOM_SILICON, FEATURESCALE_TYPICAL), E_FAIL);
    EXPECT_EQ(m->Open(nullptr, nullptr, &profile), E_FAIL);
    EXPECT_EQ(m->Unprepare(), S_OK);
    EXPECT_EQ(m->Release(), 0u);
}

TEST_F(FeatureMgrTest, OpenAndCloseKeys)
{
    SettingRetMgr* m = NewContentManager();
    void* profile = nullptr;
    // With a null parent key the name is not used and the profile key is returned.
    ASSERT_EQ(m->Open(nullptr, u"ignored", &profile), S_OK);
    ASSERT_NE(profile, nullptr);
    // Closing the profile key or null reports success without closing anything; the same handle is
    // used again below.
    EXPECT_EQ(m->Close(profile), S_OK);
    EXPECT_EQ(m->Close(nullptr), S_OK);
    void* stereo = nullptr;
    ASSERT_EQ(m->Open(profile, u"stereo", &stereo), S_OK) << "names compare without regard to case";
    void* wave = nullptr;
    ASSERT_EQ(m->Open(stereo, u"Wave", &wave), S_OK) << "the profile key survives Close";
    BYTE data[8] = {};
    Property_Value_Format record{sizeof(data), 0, data, 0};
    EXPECT_EQ(m->GetFeature(wave, kEight, &record), S_OK);
    // The profile's value for this feature ends in 8, so 0x42 proves that the read used the opened
    // component key.
    EXPECT_EQ(data[7], 0x42) << "the component's own value";
    EXPECT_EQ(m->Close(wave), S_OK);
    EXPECT_EQ(m->Close(stereo), S_OK);
    // Starts as a non-null value so that the check below can see that a failed Open clears it.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(m->Open(profile, u"Missing", &none), E_FAIL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(m->Unprepare(), S_OK);
    EXPECT_EQ(m->Release(), 0u);
}

TEST_F(FeatureMgrTest, InterfaceAndReferences)
{
    SettingRetMgr* m = NewManager("");
    ITvFeatureMgr* face = m;
    void* out = nullptr;
    ASSERT_EQ(face->QueryInterface(IID_ITvFeatureMgr, &out), S_OK);
    EXPECT_EQ(out, face);
    ASSERT_EQ(face->QueryInterface(IID_ITvUnknown, &out), S_OK);
    EXPECT_EQ(out, face);
    EXPECT_EQ(face->QueryInterface(IID_ITvFeatureSet, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The two successful queries took the count from 1 to 3 and the refused one added nothing, so
    // the releases give 2, then 1, then 0 at the end.
    EXPECT_EQ(face->Release(), 2u);
    EXPECT_EQ(face->Release(), 1u);
    EXPECT_EQ(_ToHRESULT(0), S_OK);
    // 234 is the Win32 code for more data; it becomes the plain E_FAIL and is not packed into the
    // result.
    EXPECT_EQ(_ToHRESULT(234), E_FAIL);
    EXPECT_EQ(NewSettingRetMgr(nullptr, root, nullptr, 0), E_POINTER);
    // Borrows the pointer to have something non-null to be cleared. No reference is taken, and m
    // itself keeps the manager.
    SettingRetMgr* none = m;
    EXPECT_EQ(NewSettingRetMgr(&none, nullptr, nullptr, 0), E_POINTER);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(face->Release(), 0u);
}

// ---------------------------------------------------------------------------
// Reading features, renderers and components

TEST_F(FeatureMgrTest, GetFeatureChecksTheStoredSizeAgainstTheCapacity)
{
    SettingRetMgr* m = NewContentManager();
    void* profile = nullptr;
    ASSERT_EQ(m->Open(nullptr, nullptr, &profile), S_OK);
    // The size shows how far a read got. With a capacity of 4 and 8 stored bytes the call fails
    // but reports 8, so a caller can learn what it needs. Without a size value the capacity of 16
    // and the type 0xAB stay as they were, and found is 1 because the key exists; for an absent
    // key found is 0.
    struct Case {
        const char* what;
        const GUID* feature;
        ULONG capacity;
        HRESULT result;
        ULONG size, type, found;
        Bytes data;  // the buffer's first bytes afterwards (0xEE untouched)
    };
    const Bytes untouched(16, 0xEE);
    const Case cases[] = {
        {"fits exactly", &kEight, 8, S_OK, 8, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 0xEE}},
        {"larger buffer", &kEight, 16, S_OK, 8, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 0xEE}},
        {"buffer too small", &kEight, 4, E_INVALIDARG, 8, 3, 1, untouched},
        {"text", &kText, 10, S_OK, 10, 1, 1, Text(u"Wave")},
        {"data larger than its stated size", &kLiar, 16, E_FAIL, 4, 3, 1, untouched},
        {"stated size beyond any buffer", &kHuge, 16, E_INVALIDARG, 0xFFFFFFF0, 3, 1, untouched},
        {"no size value", &kNoSize, 16, E_FAIL, 16, 0xAB, 1, untouched},
        {"size 0 without data", &kZero, 16, E_FAIL, 0, 0, 1, untouched},
        {"not in the database", &kAbsent, 16, E_FAIL, 16, 0xAB, 0, untouched},
    };
    for (const Case& c : cases) {
        Bytes buffer(16, 0xEE);
        // 0xAB and 7 are values no case stores, so a field left unwritten can be told from one
        // that was set.
        Property_Value_Format record{c.capacity, 0xAB, buffer.data(), 7};
        EXPECT_EQ(m->GetFeature(profile, *c.feature, &record), c.result) << c.what;
        EXPECT_EQ(record.size, c.size) << c.what;
        EXPECT_EQ(record.type, c.type) << c.what;
        EXPECT_EQ(record.found, c.found) << c.what;
        // The expected bytes of the 8-byte feature include a ninth, 0xEE, which shows that the
        // copy stopped at the stored size even with room for 16.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.data.size()), c.data) << c.what;
        // Starts after both the capacity and the bytes already compared. For the exact fit that is
        // max(8, 9) = 9, leaving bytes 9 to 15; where all 16 were compared the range is empty.
        EXPECT_TRUE(std::all_of(buffer.begin() + std::max<size_t>(c.capacity, c.data.size()), buffer.end(),
                                [](BYTE b) { return b == 0xEE; }))
            << c.what << ": nothing written past the capacity";
    }
    EXPECT_EQ(m->Unprepare(), S_OK);
    EXPECT_EQ(m->Release(), 0u);
}

TEST_F(FeatureMgrTest, EnumRendererReadsEachRendererKey)
{
    SettingRetMgr* m = NewContentManager();
    void* profile = nullptr;
    ASSERT_EQ(m->Open(nullptr, nullptr, &profile), S_OK);
    struct Case {
        ULONG index;
        HRESULT result;
        std::u16string name, config;
        UCHAR id;
        ULONG flags;
    };
    // The failing rows show what is written before a failure: the name is filled in for any
    // existing subkey, and LongName has its flags because they are read before the configuration
    // name. Missing flags come back as 0, while an index past the end leaves them untouched.
    const Case cases[] = {
        {0, S_OK, u"Stereo", u"Stereo out", 0x51, 1},
        {1, S_OK, u"Board", u"7a1e&217a1e", 0x52, 0x18},
        {2, E_FAIL, u"LongName", u"", 0, 1},  // a configuration name over 128 bytes
        {3, E_FAIL, u"NoFlags", u"", 0, 0},
        {4, E_FAIL, u"{F0000000-0000-4000-8000-000000000008}", u"", 0, 0},  // a feature key
        {11, E_FAIL, u"", u"", 0, 0xEEEEEEEE},
    };
    for (const Case& c : cases) {
        WCHAR name[TVFMGR_KEY_NAME_CHARS] = {};
        WCHAR config[TVFMGR_CONFIG_NAME_CHARS] = {};
        GUID id = {};
        ULONG flags = 0xEEEEEEEE;
        EXPECT_EQ(m->EnumRenderer(profile, c.index, name, &id, config, &flags), c.result) << c.index;
        EXPECT_EQ(std::u16string(name), c.name) << c.index;
        EXPECT_EQ(flags, c.flags) << c.index;
        // The id and configuration name are compared only on success; after a failure a caller
        // cannot rely on them.
        if (c.result == S_OK) {
            EXPECT_EQ(std::u16string(config), c.config) << c.index;
            EXPECT_EQ(id, Id(c.id)) << c.index;
        }
    }
    EXPECT_EQ(m->Unprepare(), S_OK);
    EXPECT_EQ(m->Release(), 0u);
}

TEST_F(FeatureMgrTest, EnumComponentReadsIdsAndConnectionLists)
{
    SettingRetMgr* m = NewContentManager();
    void* profile = nullptr;
    void* stereo = nullptr;
    ASSERT_EQ(m->Open(nullptr, nullptr, &profile), S_OK);
    ASSERT_EQ(m->Open(profile, u"Stereo", &stereo), S_OK);
    // Two patterns are needed: this one marks entries that were not written, and zero marks
    // entries that were cleared. Short has both: Id(7), two cleared entries up to its count of 3,
    // then an untouched fourth.
    const GUID unwritten = {0xEEEEEEEE, 0xEEEE, 0xEEEE, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
    const GUID zero = {};
    struct Case {
        ULONG index;
        HRESULT result;
        std::u16string name;
        UCHAR id;
        ULONG count;
        std::vector<GUID> list;  // the caller's four entries afterwards
    };
    const std::vector<GUID> none(4, unwritten);
    const Case cases[] = {
        {0, S_OK, u"Wave", 0x61, 2, {Id(1), Id(2), unwritten, unwritten}},
        {1, S_OK, u"Mixer", 0x62, 4, {Id(1), Id(2), Id(3), Id(4)}},
        {2, S_OK, u"Five", 0x63, 5, none},  // counted, not copied
        {3, S_OK, u"Alone", 0x64, 0, none},
        {4, S_OK, u"Short", 0x65, 3, {Id(7), zero, zero, unwritten}},  // stored list shorter than its count
        {5, E_FAIL, u"Bogus", 0, 0xEEEEEEEE, none},
        {6, E_FAIL, u"NoClass", 0, 0xEEEEEEEE, none},
        {7, E_FAIL, u"", 0, 0xEEEEEEEE, none},
    };
    for (const Case& c : cases) {
        WCHAR name[TVFMGR_KEY_NAME_CHARS] = {};
        GUID component = unwritten, cls = unwritten;
        std::vector<GUID> list(4, unwritten);
        // The count is output only. It goes in as 0xEEEEEEEE, so the limit of four entries does
        // not come from the caller, whose list must have room for four. Five connections are
        // counted but none is copied.
        ULONG count = 0xEEEEEEEE;
        ULONG reserved = 0xEEEEEEEE;
        EXPECT_EQ(m->EnumComponent(stereo, c.index, name, &component, &cls, list.data(), &count, &reserved), c.result)
            << c.index;
        EXPECT_EQ(std::u16string(name), c.name) << c.index;
        EXPECT_EQ(count, c.count) << c.index;
        // The last parameter is left alone in success and failure alike.
        EXPECT_EQ(reserved, 0xEEEEEEEEu) << c.index;
        // Checked for the failing rows too, so a component that is refused must not leave part of
        // a list behind.
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i], c.list[i]) << c.index << " entry " << i;
        if (c.result == S_OK) {
            EXPECT_EQ(component, Id(c.id)) << c.index;
            EXPECT_EQ(cls, Id(UCHAR(c.id + 0x10))) << c.index;
        }
    }
    // The key opened by name is closed while the database is still prepared; the profile key goes
    // with Unprepare.
    EXPECT_EQ(m->Close(stereo), S_OK);
    EXPECT_EQ(m->Unprepare(), S_OK);
    EXPECT_EQ(m->Release(), 0u);
}
