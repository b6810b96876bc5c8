// CNTSys: a device's bus position and PCI or USB identity, from the Plug and
// Play hardware-id and location properties of its physical device object,
// and its hardware class and kind from the maker's HardwareID key.
#include "system.h"

#include "itvdevice.h"
#include "ospatches.h"
#include "tvguid.h"

// Checks one hexadecimal text of 1 to 8 digits; *out is 0 on failure.
BOOL WCharToHex(WCHAR* text, ULONG* out)
{
    *out = 0;
    if (text == nullptr) return FALSE;
    ULONG n = 0;
    while (text[n] != 0) {
        if (++n > 8) return FALSE;
    }
    if (n == 0) return FALSE;
    ULONG value = 0;
    for (ULONG i = 0; i < n; ++i) {
        WCHAR c = text[i];
        ULONG digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return FALSE;
        value = value << 4 | digit;
    }
    *out = value;
    return TRUE;
}

namespace {

const WCHAR kHardwareRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\HardwareID\\";

// Work copies of the property texts: longer texts are cut at this length.
const ULONG kWorkChars = 256;

const ULONG kBusPci = 1;
const ULONG kBusUsb = 2;

WCHAR Upper(WCHAR c) { return c >= 'a' && c <= 'z' ? WCHAR(c - 'a' + 'A') : c; }

bool StartsWith(const WCHAR* text, const WCHAR* prefix)
{
    for (; *prefix != 0; ++text, ++prefix)
        if (Upper(*text) != Upper(*prefix)) return false;
    return true;
}

bool IsStringsEqual(const WCHAR* a, const WCHAR* b)
{
    for (; *a != 0 || *b != 0; ++a, ++b)
        if (Upper(*a) != Upper(*b)) return false;
    return true;
}

// The first place where key stands in text, letter for letter.
const WCHAR* Find(const WCHAR* text, const WCHAR* key)
{
    for (; *text != 0; ++text) {
        ULONG n = 0;
        while (key[n] != 0 && text[n] == key[n]) ++n;
        if (key[n] == 0) return text;
    }
    return nullptr;
}

const WCHAR* FindChar(const WCHAR* text, WCHAR c)
{
    for (; *text != 0; ++text)
        if (*text == c) return text;
    return nullptr;
}

// Reads the first string of a device property into a terminated work copy.
bool ReadProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, WCHAR* out)
{
    ULONG length = 0;
    if (IoGetDeviceProperty(pdo, property, 0, nullptr, &length) != STATUS_BUFFER_TOO_SMALL || length == 0) return false;
    auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, length, 0x206B6444UL));  // 'Ddk '
    if (buffer == nullptr) return false;
    ULONG got = 0;
    bool ok = NT_SUCCESS(IoGetDeviceProperty(pdo, property, length, buffer, &got)) && got <= length;
    if (ok) {
        const ULONG chars = got / sizeof(WCHAR);
        ULONG n = 0;
        while (n < chars && n < kWorkChars - 1 && buffer[n] != 0) {
            out[n] = buffer[n];
            ++n;
        }
        out[n] = 0;
    }
    ExFreePool(buffer);
    return ok;
}

// Finds key, then the first '_' after it; the hex digits run to the
// terminator or the end. A missing key or '_' leaves *out unchanged.
void ExtractHexValue(const WCHAR* text, const WCHAR* key, WCHAR terminator, ULONG* out)
{
    const WCHAR* at = Find(text, key);
    if (at == nullptr) return;
    at = FindChar(at, '_');
    if (at == nullptr) return;
    ++at;
    WCHAR digits[kWorkChars];
    ULONG n = 0;
    while (at[n] != 0 && at[n] != terminator) {
        digits[n] = at[n];
        ++n;
    }
    digits[n] = 0;
    WCharToHex(digits, out);
}

// Location text "PCI bus B, device D, function F": the values follow the
// blanks in order; *cursor moves through the text from call to call.
void ExtractDecimalValue(const WCHAR** cursor, ULONG blanks, ULONG* out)
{
    *out = 0;
    const WCHAR* at = *cursor;
    if (at == nullptr) return;
    for (ULONG i = 0; i < blanks; ++i) {
        at = FindChar(at, ' ');
        if (at == nullptr) {
            *cursor = nullptr;
            return;
        }
        ++at;
    }
    if (!(*at >= '0' && *at <= '9')) {
        // A word before the number: one more blank.
        at = FindChar(at, ' ');
        if (at == nullptr) {
            *cursor = nullptr;
            return;
        }
        ++at;
    }
    ULONG value = 0;
    while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
    *out = value;
    *cursor = at;
}

ULONG Hex4(WCHAR* out, ULONG value)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) out[i] = WCHAR(hex[(value >> (12 - 4 * i)) & 0xF]);
    return 4;
}

// "HardwareID\PCI&VEN_vvvv&DEV_dddd" or the USB form; empty for other buses.
void HardwareKeyPath(ULONG busType, ULONG vendor, ULONG device, WCHAR* out)
{
    out[0] = 0;
    if (busType != kBusPci && busType != kBusUsb) return;
    const WCHAR* first = busType == kBusPci ? u"PCI&VEN_" : u"USB&VID_";
    const WCHAR* second = busType == kBusPci ? u"&DEV_" : u"&PID_";
    ULONG n = 0;
    for (const WCHAR* p = kHardwareRoot; *p != 0; ++p) out[n++] = *p;
    for (const WCHAR* p = first; *p != 0; ++p) out[n++] = *p;
    n += Hex4(out + n, vendor & 0xFFFF);
    for (const WCHAR* p = second; *p != 0; ++p) out[n++] = *p;
    n += Hex4(out + n, device & 0xFFFF);
    out[n] = 0;
}

// Reads a REG_SZ of at most 128 bytes; the result is always terminated.
bool ReadText(WCHAR* key, const WCHAR* name, WCHAR* out)
{
    ULONG type = REG_SZ;
    ULONG size = 128;
    out[64] = 0;
    return key[0] != 0 && NT_SUCCESS(CNTSys::_RegQueryValue(key, const_cast<WCHAR*>(name), &type, out, &size));
}

}  // namespace

HRESULT CNTSys::GetHardwareInfo(void* device, _stHardwareInfo* info)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (device == nullptr) return E_HANDLE;
    if (info == nullptr) return E_POINTER;
    auto* extension = static_cast<_COMMON_DEVICE_EXTENSION*>(static_cast<PDEVICE_OBJECT>(device)->DeviceExtension);
    PDEVICE_OBJECT pdo = extension != nullptr ? static_cast<PDEVICE_OBJECT>(extension->PhysicalDeviceObject) : nullptr;
    if (pdo == nullptr) return S_OK;

    WCHAR text[kWorkChars];
    if (ReadProperty(pdo, DevicePropertyHardwareID, text)) {
        if (StartsWith(text, u"PCI"))
            info->busType = kBusPci;
        else if (StartsWith(text, u"USB"))
            info->busType = kBusUsb;
        if (info->busType == kBusPci) {
            ExtractHexValue(text, u"VEN", '&', &info->vendorID);
            ExtractHexValue(text, u"DEV", '&', &info->deviceID);
            ExtractHexValue(text, u"SUBSYS", '&', &info->subsys);
            ExtractHexValue(text, u"REV", 0, &info->rev);
        } else if (info->busType == kBusUsb) {
            ExtractHexValue(text, u"VID", '&', &info->vendorID);
            ExtractHexValue(text, u"PID", '&', &info->deviceID);
        }
    }
    if (ReadProperty(pdo, DevicePropertyLocationInformation, text)) {
        const WCHAR* cursor = text;
        ExtractDecimalValue(&cursor, 2, &info->busNum);
        ExtractDecimalValue(&cursor, 1, &info->instance);
        ExtractDecimalValue(&cursor, 1, &info->funcNum);
    }
    return S_OK;
}

HRESULT CNTSys::GetHardwareInfo2(void* device, _stHardwareInfo2* info)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (device == nullptr) return E_HANDLE;
    if (info == nullptr) return E_POINTER;
    if (info->cbSize != sizeof(_stHardwareInfo2)) return E_INVALIDARG;

    _stHardwareInfo basic = {};
    GetHardwareInfo(device, &basic);
    info->busType = basic.busType;
    info->busNum = basic.busNum;
    info->funcNum = basic.funcNum;
    info->instance = basic.instance;
    info->vendorID = basic.vendorID;
    info->deviceID = basic.deviceID;
    info->subsys = basic.subsys;
    info->rev = basic.rev;
    info->deviceType = 0;

    WCHAR key[sizeof(kHardwareRoot) / sizeof(WCHAR) + 32];
    HardwareKeyPath(basic.busType, basic.vendorID, basic.deviceID, key);
    WCHAR text[65];
    if (ReadText(key, u"HWCLSID", text)) tvguid::Parse(text, &info->HWClassID);
    if (!ReadText(key, u"DeviceType", text)) return E_FAIL;
    if (IsStringsEqual(text, u"AUDIO"))
        info->deviceType = 1;
    else if (IsStringsEqual(text, u"JOYSTICK"))
        info->deviceType = 2;
    return S_OK;
}
