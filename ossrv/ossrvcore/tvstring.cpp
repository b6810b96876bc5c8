/*
 * Looks up localized texts and unit formats by GUID in the registry and uses them to turn numeric
 * records into display text. A lookup tries a most-recently-used cache first and reads the
 * registry on a miss, both under one mutex. A display value classifies the record's format, prints
 * the number through the OS services and then puts it into the unit format of the record's id. All
 * of this works on one module-wide state that counts its users, so TvStringInit has to succeed
 * before a lookup or an install can.
 */
#include "tvstring.h"

#include "tvguid.h"

namespace {

// Key names below the maker's control key.
const char kStringsKey[] = "Tvstring\\Strings\\";
const char kUnitsKey[] = "Tvstring\\Units\\";
// "Tvstring\Strings\" + "{8-4-4-4-12}" + terminator fits easily.
const ULONG kKeyNameChars = 64;
// Characters an 8-bit install widens at most.
const ULONG kAsciiInstallChars = 511;
// Bounds that keep a formatted number inside its TVSTRING_NUMBER_CHARS - 1
// characters: a float prints at most a sign, 39 integer digits and a point
// before the precision's digits (the engine pads long precisions with zeros).
const ULONG kMaxWidth = TVSTRING_NUMBER_CHARS - 1;
// 128 - 1 - 41 = 86 digits: sign, integer digits and point take up to 41 characters, so the
// longest number has 41 + 86 = 127 and leaves one for the terminator.
const ULONG kMaxPrecision = TVSTRING_NUMBER_CHARS - 1 - 41;

// The one state behind the lookups, the installs and the CTvString objects. It is all zeros while
// nobody uses the module. Once ready is TRUE, the settings, both caches and the lock exist, so
// code that has checked ready uses them without null checks.
struct ModuleState {
    IasOSSrv* os;
    IasSettings* settings;
    CacheList* strings;
    CacheList* units;
    void* lock;  // OS-services mutex over both caches
    // Read once while the state is made; a changed registry value shows only after the last user
    // has left and the module is made again.
    WCHAR decimal;
    ULONG users;  // TvStringInit calls not yet matched by TvStringExit
    BOOL ready;
};

ModuleState g_state;
// Spin flag over the creation and the freeing of the module state.
LONG g_stateBusy;

// Spins until the flag was free. The flag is not recursive: calling TvStringInit or TvStringExit
// while holding it would wait forever. The acquire pairs with the release in LeaveState, so the
// next holder sees all that the previous one wrote.
void EnterState()
{
    while (__atomic_exchange_n(&g_stateBusy, 1, __ATOMIC_ACQUIRE) != 0) {}
}
void LeaveState() { __atomic_store_n(&g_stateBusy, 0, __ATOMIC_RELEASE); }

// Builds base followed by the id's text in out, which needs kKeyNameChars characters. The prefix
// gets no terminator of its own; the name ends where tvguid::Format ends it.
void KeyName(const char* base, REFGUID id, TVCHAR* out)
{
    ULONG n = 0;
    for (; base[n] != 0; ++n) out[n] = TVCHAR(base[n]);
    tvguid::Format(id, out + n);
}

// Opens the key of id below base and reads its default value, cut at
// TVSTRING_TEXT_CHARS - 1 characters.
tvstr::Lookup ReadRegistryText(IasSettings* settings, const char* base, REFGUID id, WCHAR* text)
{
    TVCHAR name[kKeyNameChars];
    KeyName(base, id, name);
    void* key = nullptr;
    if (settings == nullptr) return tvstr::Lookup::Missing;
    const HRESULT opened = settings->OpenKey(IASSET_ROOT_CONTROL, name, &key);
    if (FAILED(opened)) return tvstr::LookupOf(opened);
    // Zeros first, so that a stored value without a terminator still ends after its last
    // character; the last element is cleared again below in case the value filled the buffer.
    for (ULONG i = 0; i < TVSTRING_TEXT_CHARS; ++i) text[i] = 0;
    ULONG size = TVSTRING_TEXT_CHARS * sizeof(WCHAR);
    IASSET_TYPE type;
    const HRESULT read = settings->QueryValue(key, nullptr, &type, text, &size);
    text[TVSTRING_TEXT_CHARS - 1] = 0;
    settings->CloseKey(key);
    return tvstr::LookupOf(read);
}

// The text of id from a cache, read from the registry and cached when
// missing; copied into text (TVSTRING_TEXT_CHARS characters). A text read
// that the cache had no memory for is still the answer, only not kept.
tvstr::Lookup CachedText(CacheList* ModuleState::*list, const char* base, REFGUID id, WCHAR* text)
{
    using tvstr::Lookup;
    ModuleState& s = g_state;
    if (!s.ready) return Lookup::Missing;
    // Held over the registry read too: a second thread asking for the same id waits and then finds
    // the node, so one id does not enter the list twice.
    s.os->WaitMutex(s.lock);
    Lookup found = Lookup::Found;
    CacheNode* node = (s.*list)->Find(id);
    if (node != nullptr) {
        node->Cache();
        // The copy has to be made under the lock, because a later Add may evict this node and free
        // its text.
        tvstr::CopyBounded(text, TVSTRING_TEXT_CHARS * sizeof(WCHAR), node->text);
    } else {
        found = ReadRegistryText(s.settings, base, id, text);
        if (found == Lookup::Found) (s.*list)->Add(id, text);
    }
    s.os->ReleaseMutex(s.lock);
    return found;
}

// Writes text as the default value of the id's key. The byte size counts the terminator: 3
// characters are stored as 4 * sizeof(WCHAR) bytes.
BOOL Install(const char* base, REFGUID id, const WCHAR* text, ULONG chars)
{
    ModuleState& s = g_state;
    if (!s.ready || text == nullptr) return FALSE;
    TVCHAR name[kKeyNameChars];
    KeyName(base, id, name);
    return s.settings->SetValue(IASSET_ROOT_CONTROL, name, IASSET_SZ, const_cast<WCHAR*>(text),
                                (chars + 1) * sizeof(WCHAR)) == S_OK;
}

BOOL InstallAscii(const char* base, REFGUID id, const char* text)
{
    if (text == nullptr) return FALSE;
    WCHAR wide[kAsciiInstallChars + 1];
    ULONG n = 0;
    // Bytes widen as signed values: 0xE9 becomes 0xFFE9.
    for (; n < kAsciiInstallChars && text[n] != 0; ++n) wide[n] = WCHAR(SHORT(static_cast<signed char>(text[n])));
    // n is at most 511 here, the last index of wide, so longer input is cut and still terminated.
    wide[n] = 0;
    return Install(base, id, wide, n);
}

// Asks only whether the id's key can be opened. The value is not read and the caches are not
// consulted.
BOOL Defined(const char* base, REFGUID id)
{
    ModuleState& s = g_state;
    if (!s.ready) return FALSE;
    TVCHAR name[kKeyNameChars];
    KeyName(base, id, name);
    void* key = nullptr;
    if (FAILED(s.settings->OpenKey(IASSET_ROOT_CONTROL, name, &key))) return FALSE;
    s.settings->CloseKey(key);
    return TRUE;
}

void CreateAndClose(IasSettings* settings, const char* path)
{
    TVCHAR name[kKeyNameChars];
    ULONG n = 0;
    for (; path[n] != 0; ++n) name[n] = TVCHAR(path[n]);
    name[n] = 0;
    void* key = nullptr;
    if (SUCCEEDED(settings->CreateKey(IASSET_ROOT_CONTROL, name, &key))) settings->CloseKey(key);
}

WCHAR ReadDecimal(IasSettings* settings)
{
    TVCHAR defaults[] = TVTEXT("Tvstring\\Defaults");
    TVCHAR decimal[] = TVTEXT("Decimal");
    void* key = nullptr;
    WCHAR result = '.';
    if (FAILED(settings->OpenKey(IASSET_ROOT_CONTROL, defaults, &key))) return result;
    // Room for one character and its terminator. When the query fails, whatever it left here is
    // ignored and '.' stays.
    WCHAR buffer[2] = {0, 0};
    ULONG size = sizeof(buffer);
    IASSET_TYPE type;
    // An empty value would cut every number at its point: '.' stays then.
    if (SUCCEEDED(settings->QueryValue(key, decimal, &type, buffer, &size)) && buffer[0] != 0) result = buffer[0];
    settings->CloseKey(key);
    return result;
}

// Undoes TvStringInit, also when that stopped halfway, which is why the pointers are tested. The
// OS services go last because deleting the mutex still needs them. The caller holds the state
// flag.
void FreeState()
{
    ModuleState& s = g_state;
    delete s.units;
    delete s.strings;
    if (s.lock != nullptr) s.os->DeleteMutex(s.lock);
    if (s.settings != nullptr) s.settings->Release();
    if (s.os != nullptr) s.os->Release();
    s = ModuleState{};
}

// The registry service as a source of display texts.
class RegistrySource final : public tvstr::DisplaySource {
public:
    // Must not exceed 32: DisplayValue copies this many characters into a buffer of 33 and relies
    // on the last one staying zero.
    ULONG FormatChars() override { return 32; }
    WCHAR* Text(REFGUID id, ULONG capacity, WCHAR* out) override { return TvlGetLocalizedStringW(id, capacity, out); }
    tvstr::Lookup Unit(REFGUID id, WCHAR* unit) override
    {
        return CachedText(&ModuleState::units, kUnitsKey, id, unit);
    }
    WCHAR Decimal() override { return g_state.decimal; }
    IasOSSrv* Os() override { return g_state.os; }
};

bool IsNumericConversion(WCHAR c) { return c == 'X' || c == 'd' || c == 'f' || c == 'g' || c == 'x'; }

enum class FormatKind { Literal, Numeric, Refused };

// '%', digits and '.', then X, d, f, g or x is numeric; anything else is
// shown as it stands. A numeric format whose width or precision could
// overflow the number text, or with more than one '.', is refused.
FormatKind Classify(const WCHAR* format)
{
    // For "%8.3f" the length is 5, the loop covers "8.3" and yields width 8 and precision 3, so
    // the format is numeric. "%.87f" is refused because 87 is above 86, and "%5s" is a literal
    // because of its last character.
    ULONG n = tvtext::Length(format);
    if (n < 2 || format[0] != '%' || !IsNumericConversion(format[n - 1])) return FormatKind::Literal;
    ULONG field[2] = {0, 0};  // width, precision (saturated above their bounds)
    ULONG points = 0;
    for (ULONG i = 1; i + 1 < n; ++i) {
        WCHAR c = format[i];
        if (c == '.') {
            ++points;
        } else if (c >= '0' && c <= '9') {
            ULONG& f = field[points == 0 ? 0 : 1];
            // Digits stop counting once the value is above 127, so it never grows past 1279 and a
            // long run of digits cannot wrap round to a small width.
            if (f <= kMaxWidth) f = f * 10 + ULONG(c - '0');
        } else {
            return FormatKind::Literal;
        }
    }
    bool fits = field[0] <= kMaxWidth && field[1] <= kMaxPrecision && points <= 1;
    return fits ? FormatKind::Numeric : FormatKind::Refused;
}

}  // namespace

// CacheNode and CacheList

void CacheNode::Unlink()
{
    // Valid only for a linked node. With both links null the code takes the node for the only one
    // and would empty the list's head and tail, so Cache tests for membership first.
    if (prev != nullptr)
        prev->next = next;
    else
        list->head = next;
    if (next != nullptr)
        next->prev = prev;
    else
        list->tail = prev;
    next = prev = nullptr;
}

void CacheNode::Cache()
{
    if (list->head == this) return;
    // A linked node that is not the head has a predecessor; a fresh node has none and is not the
    // tail either, so it skips the unlinking.
    if (prev != nullptr || list->tail == this) Unlink();
    next = list->head;
    prev = nullptr;
    if (next != nullptr) next->prev = this;
    list->head = this;
    // No successor means the list was empty, so the node is its tail as well.
    if (next == nullptr) list->tail = this;
}

CacheList::~CacheList()
{
    while (head != nullptr) {
        CacheNode* node = head;
        node->Unlink();
        delete[] node->text;
        delete node;
    }
}

CacheNode* CacheList::Find(REFGUID id)
{
    for (CacheNode* node = head; node != nullptr; node = node->next) {
        if (node->id == id) return node;
    }
    return nullptr;
}

// Does not look for an existing node with this id; the caller calls Find first. Both allocations
// come before the eviction, so when memory is short the list keeps all its nodes.
CacheNode* CacheList::Add(REFGUID id, const WCHAR* text)
{
    ULONG n = tvtext::Length(text);
    CacheNode* node = new CacheNode{nullptr, id, nullptr, nullptr, this};
    if (node == nullptr) return nullptr;
    node->text = new WCHAR[n + 1];
    if (node->text == nullptr) {
        delete node;
        return nullptr;
    }
    for (ULONG i = 0; i <= n; ++i) node->text[i] = text[i];
    // The count only goes down. Once it is 0, each new node replaces the tail and the length stays
    // the same.
    if (freeSlots > 0) {
        --freeSlots;
    } else if (tail != nullptr) {
        CacheNode* last = tail;
        last->Unlink();
        delete[] last->text;
        delete last;
    }
    node->Cache();
    return node;
}

// Shared helpers

namespace tvstr {

// The output has no size limit here: the caller must know that the formatted text fits out.
int OsSprintf(IasOSSrv* os, WCHAR* out, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = os->vsprintf(out, format, args);
    va_end(args);
    return n;
}

// The capacity is in bytes: with 2-byte characters, 8 bytes turn "abcdef" into "abc" and a
// terminator. A null text gives an all-zero buffer.
void CopyBounded(WCHAR* out, ULONG capacity, const WCHAR* text)
{
    ULONG chars = capacity / sizeof(WCHAR);
    if (out == nullptr || chars == 0) return;
    ULONG i = 0;
    for (; i < chars && text != nullptr && text[i] != 0; ++i) out[i] = text[i];
    for (; i < chars; ++i) out[i] = 0;
    out[chars - 1] = 0;
}

WCHAR* Fail(WCHAR* out, ULONG capacity)
{
    if (out != nullptr && capacity >= sizeof(WCHAR)) out[0] = 0;
    return nullptr;
}

// Keeping the low byte undoes the signed widening of the 8-bit installs: 0xE9 was stored as 0xFFE9
// and comes back as 0xE9.
char* Narrow(char* out, ULONG capacity, const WCHAR* wide, ULONG wideChars)
{
    if (out == nullptr || capacity == 0) return nullptr;
    for (ULONG i = 0; i < capacity && i < wideChars; ++i) out[i] = char(wide[i]);
    if (capacity > 0) out[capacity - 1] = 0;
    return out;
}

bool IsTextRecord(const _tvlocdisp& r) { return r.format[0] == '%' && r.format[1] == 's' && r.format[2] == 0; }

// The unit text is later used as a printf format with a single string argument, so a further
// conversion would read an argument that was not passed. "%s %%" is accepted; "%d", "%s%s" and a
// lone '%' at the end are not.
bool IsUnitFormat(const WCHAR* format)
{
    ULONG strings = 0;
    for (ULONG i = 0; format[i] != 0; ++i) {
        if (format[i] != '%') continue;
        if (format[i + 1] == '%') {
            ++i;
        } else if (format[i + 1] == 's') {
            ++strings;
            ++i;
        } else {
            return false;
        }
    }
    return strings == 1;
}

// With the format "%.1f", the value bits 0x40200000 (2.5), the decimal character ',' and the unit
// "%s V", number becomes "2.5", then "2,5", and the result is "2,5 V". The capacity c is in bytes.
WCHAR* DisplayValue(const _tvlocdisp& r, ULONG c, WCHAR* out, DisplaySource& source)
{
    if (out == nullptr || c < sizeof(WCHAR) || source.Os() == nullptr) return Fail(out, c);
    // Bytes widen as signed values, as the installs do.
    WCHAR format[33] = {};
    for (ULONG i = 0; i < source.FormatChars() && r.format[i] != 0; ++i) {
        format[i] = WCHAR(SHORT(static_cast<signed char>(r.format[i])));
    }
    if (format[0] == '%' && format[1] == 's' && format[2] == 0) return source.Text(r.id, c, out);

    FormatKind kind = Classify(format);
    if (kind == FormatKind::Refused) return Fail(out, c);
    if (kind == FormatKind::Literal) {
        // A literal is limited to 64 bytes including its terminator, however large the caller's
        // buffer is.
        CopyBounded(out, c < 64 ? c : 64, format);
        return out;
    }

    WCHAR number[TVSTRING_NUMBER_CHARS] = {};
    WCHAR conversion = format[tvtext::Length(format) - 1];
    if (conversion == 'f' || conversion == 'g') {
        ULONG bits = r.value;
        // An exponent with all bits set marks an infinity or a NaN in IEEE 754. These take a
        // localized text instead of going through the number format.
        if ((bits & 0x7F800000UL) == 0x7F800000UL) {
            REFGUID special = bits == 0x7F800000UL   ? TVSTRID_POSITIVE_INFINITY
                              : bits == 0xFF800000UL ? TVSTRID_NEGATIVE_INFINITY
                                                     : TVSTRID_NOT_A_NUMBER;
            // 128 is a byte count, so the text uses only part of number. Without a text the number
            // is empty, but the unit is still applied below.
            if (source.Text(special, 128, number) == nullptr) number[0] = 0;
        } else {
            float value;
            // The record holds the bits of a 32-bit float; copying them keeps the pattern, where a
            // cast would convert the integer's value.
            __builtin_memcpy(&value, &bits, sizeof(value));
            OsSprintf(source.Os(), number, format, double(value));
            WCHAR decimal = source.Decimal();
            for (ULONG i = 0; decimal != 0 && number[i] != 0; ++i) {
                if (number[i] == '.') number[i] = decimal;
            }
        }
    } else {
        OsSprintf(source.Os(), number, format, LONG(r.value));
    }

    // A null id means a number without a unit, so no lookup is made.
    if (r.id == GUID_NULL) {
        CopyBounded(out, c, number);
        return out;
    }
    WCHAR unit[TVSTRING_TEXT_CHARS] = {};
    const Lookup found = source.Unit(r.id, unit);
    // The number alone would pass for the whole text: no text instead.
    if (found == Lookup::NoMemory) return Fail(out, c);
    if (found == Lookup::Missing) {
        CopyBounded(out, c, number);
        return out;
    }
    if (!IsUnitFormat(unit)) return Fail(out, c);
    // A unit format holds one plain "%s", so the text fits this buffer.
    WCHAR text[TVSTRING_TEXT_CHARS + TVSTRING_NUMBER_CHARS];
    OsSprintf(source.Os(), text, unit, number);
    CopyBounded(out, c, text);
    return out;
}

}  // namespace tvstr

// The C interface

BOOL TvStringInit(IasOSSrv* os)
{
    if (os == nullptr) return FALSE;
    EnterState();
    ModuleState& s = g_state;
    // The call counts even when the setup below fails. Later callers then get the same FALSE
    // without a new try, until enough TvStringExit calls have freed the state.
    if (s.users++ > 0) {
        BOOL ready = s.ready;
        LeaveState();
        return ready;
    }
    s.os = os;
    os->AddRef();
    s.decimal = '.';
    void* settings = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IasSettings, &settings)) && settings != nullptr) {
        s.settings = static_cast<IasSettings*>(settings);
        s.strings = new CacheList(TVSTRING_STRING_CACHE);
        s.units = new CacheList(TVSTRING_UNIT_CACHE);
        // What was made before a failing step stays in the state and is freed by the last
        // TvStringExit; ready just remains FALSE.
        if (s.strings != nullptr && s.units != nullptr && SUCCEEDED(os->CreateMutex(&s.lock)) && s.lock != nullptr) {
            CreateAndClose(s.settings, "Tvstring\\");
            s.decimal = ReadDecimal(s.settings);
            CreateAndClose(s.settings, "Tvstring\\Strings");
            CreateAndClose(s.settings, "Tvstring\\Units");
            // Set last, because lookups and installs test ready without taking the state flag.
            s.ready = TRUE;
        }
    }
    BOOL ready = s.ready;
    LeaveState();
    return ready;
}

// A call without a matching TvStringInit changes nothing. The return value is 1 in every case.
ULONG TvStringExit()
{
    EnterState();
    if (g_state.users > 0 && --g_state.users == 0) FreeState();
    LeaveState();
    return 1;
}

WCHAR* TvlGetLocalizedStringW(REFGUID id, ULONG capacity, WCHAR* out)
{
    // A capacity without room for one character gets nothing.
    if (out == nullptr || capacity < sizeof(WCHAR)) return nullptr;
    // The lookup gets a full-size buffer, so the cache keeps the whole text even when this
    // caller's capacity is small.
    WCHAR text[TVSTRING_TEXT_CHARS];
    if (CachedText(&ModuleState::strings, kStringsKey, id, text) != tvstr::Lookup::Found)
        return tvstr::Fail(out, capacity);
    tvstr::CopyBounded(out, capacity, text);
    return out;
}

char* TvlGetLocalizedStringA(REFGUID id, ULONG capacity, char* out)
{
    // The wide functions take bytes and get sizeof(wide); the 8-bit capacity counts characters of
    // one byte each.
    WCHAR wide[512];
    if (out == nullptr || TvlGetLocalizedStringW(id, sizeof(wide), wide) == nullptr) {
        if (out != nullptr && capacity > 0) out[0] = 0;
        return nullptr;
    }
    return tvstr::Narrow(out, capacity, wide, 512);
}

WCHAR* TvlGetLocalizedDisplayValueW(const _tvlocdisp& record, ULONG capacity, WCHAR* out)
{
    RegistrySource source;
    // Tested before the source is used, since it hands out the module's OS services and decimal
    // character.
    if (!g_state.ready) return tvstr::Fail(out, capacity);
    return tvstr::DisplayValue(record, capacity, out, source);
}

char* TvlGetLocalizedDisplayValueA(const _tvlocdisp& record, ULONG capacity, char* out)
{
    WCHAR wide[512];
    if (out == nullptr || TvlGetLocalizedDisplayValueW(record, sizeof(wide), wide) == nullptr) {
        if (out != nullptr && capacity > 0) out[0] = 0;
        return nullptr;
    }
    return tvstr::Narrow(out, capacity, wide, 512);
}

BOOL TvlInstallAsciiString(REFGUID id, const char* text) { return InstallAscii(kStringsKey, id, text); }
BOOL TvlInstallAsciiUnit(REFGUID id, const char* format) { return InstallAscii(kUnitsKey, id, format); }
BOOL TvlInstallUnicodeString(REFGUID id, const WCHAR* text)
{
    return Install(kStringsKey, id, text, tvtext::Length(text));
}
BOOL TvlInstallUnicodeUnit(REFGUID id, const WCHAR* format)
{
    return Install(kUnitsKey, id, format, tvtext::Length(format));
}
BOOL TvlStringDefined(REFGUID id) { return Defined(kStringsKey, id); }
BOOL TvlUnitDefined(REFGUID id) { return Defined(kUnitsKey, id); }

// Returns 0 and leaves out untouched while the module has no OS services.
int __ossrv_wsprintf(WCHAR* out, const WCHAR* format, ...)
{
    if (g_state.os == nullptr) return 0;
    va_list args;
    va_start(args, format);
    int n = g_state.os->vsprintf(out, format, args);
    va_end(args);
    return n;
}

// CTvString

CTvString::CTvString(IasOSSrv* os) : FacetHead(os), m_ready(TvStringInit(os) != FALSE) {}
CTvString::~CTvString() { TvStringExit(); }

HRESULT CTvString::Init(ITvUnknown* outer)
{
    if (outer != nullptr) m_outer = outer;
    return S_OK;
}

// The methods from here to TvUnitDefined forward to the module functions, so all objects share the
// same caches and a text read through one is found by the others.
WCHAR* CTvString::TvGetLocalizedStringW(REFGUID id, ULONG c, WCHAR* out) { return TvlGetLocalizedStringW(id, c, out); }
char* CTvString::TvGetLocalizedStringA(REFGUID id, ULONG c, char* out) { return TvlGetLocalizedStringA(id, c, out); }
WCHAR* CTvString::TvGetLocalizedDisplayValueW(const _tvlocdisp& r, ULONG c, WCHAR* out)
{
    return TvlGetLocalizedDisplayValueW(r, c, out);
}
char* CTvString::TvGetLocalizedDisplayValueA(const _tvlocdisp& r, ULONG c, char* out)
{
    return TvlGetLocalizedDisplayValueA(r, c, out);
}
BOOL CTvString::TvInstallAsciiString(REFGUID id, const char* text) { return TvlInstallAsciiString(id, text); }
BOOL CTvString::TvInstallAsciiUnit(REFGUID id, const char* format) { return TvlInstallAsciiUnit(id, format); }
BOOL CTvString::TvInstallUnicodeUnit(REFGUID id, const WCHAR* format) { return TvlInstallUnicodeUnit(id, format); }
BOOL CTvString::TvInstallUnicodeString(REFGUID id, const WCHAR* text) { return TvlInstallUnicodeString(id, text); }
BOOL CTvString::TvStringDefined(REFGUID id) { return TvlStringDefined(id); }
BOOL CTvString::TvUnitDefined(REFGUID id) { return TvlUnitDefined(id); }
// This service keeps no type, language or device, so this method and the four after it ignore
// their arguments and report success.
HRESULT CTvString::SetStringType(BYTE) { return S_OK; }
HRESULT CTvString::SetLangType(BYTE) { return S_OK; }
HRESULT CTvString::SetCurrentDevice(void*) { return S_OK; }
HRESULT CTvString::PrepareString() { return S_OK; }
HRESULT CTvString::UnprepareString() { return S_OK; }
