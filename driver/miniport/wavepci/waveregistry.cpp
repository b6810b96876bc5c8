/*
 * Reads wave settings out of the registry through the kernel's Zw calls. Text goes in as 8-bit
 * characters, is widened into a fixed stack buffer and handed on as a UNICODE_STRING.
 * WaveReadPinDword runs the whole chain: it opens the pin's key, queries one value, closes the
 * handle and reduces every failure to 0. The other functions return an NTSTATUS, and a key they
 * open belongs to the caller, who must close it.
 */
#include "waveregistry.h"

#include "tvnew.h"
#include "wavedescriptor.h"

namespace {

// UTF-16 copy of 8-bit text; false when it does not fit.
bool Widen(const char* text, WCHAR* out, ULONG capacity)
{
    ULONG i = 0;
    for (; text[i] != '\0'; ++i) {
        // Keeps one place for the terminator: with a capacity of 256, 255 characters fit and the
        // 256th fails.
        if (i + 1 >= capacity) return false;
        out[i] = WCHAR(static_cast<unsigned char>(text[i]));
    }
    out[i] = 0;
    return true;
}

}  // namespace

NTSTATUS WaveOpenKey(const char* path, ACCESS_MASK access, HANDLE* key)
{
    *key = nullptr;
    WCHAR wide[256];
    if (!Widen(path, wide, 256)) return STATUS_NAME_TOO_LONG;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

NTSTATUS WaveOpenPinKey(ULONG pin, ACCESS_MASK access, HANDLE* key)
{
    // The key name in a 256-byte paged block, as the settings are laid out.
    auto* path = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 256, TV_TAG_DDK));
    if (path == nullptr) {
        *key = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The key's "%08X": eight upper-case hexadecimal digits.
    static const char kPrefix[] = WAVE_PIN_SETTINGS_KEY_PREFIX;
    static_assert(sizeof kPrefix + 8 <= 256, "the pin key fits its block");
    RtlCopyMemory(path, kPrefix, sizeof kPrefix - 1);
    // Takes the top nibble first: for pin 0x1A the shifts 28 down to 8 give six zeros, shift 4
    // gives '1' and shift 0 gives 'A', so the name ends in "0000001A".
    for (ULONG i = 0; i < 8; ++i) path[sizeof kPrefix - 1 + i] = "0123456789ABCDEF"[(pin >> (28 - 4 * i)) & 0xF];
    path[sizeof kPrefix - 1 + 8] = '\0';
    NTSTATUS status = WaveOpenKey(path, access, key);
    ExFreePool(path);
    return status;
}

NTSTATUS WaveQueryValue(HANDLE key, const char* name, ULONG* type, ULONG* value, ULONG* length)
{
    WCHAR wide[64];
    if (!Widen(name, wide, 64)) return STATUS_NAME_TOO_LONG;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, wide);
    // Partial information with room for 8 data bytes.
    alignas(4) UCHAR buffer[20] = {};
    ULONG got = 0;
    // Data beyond the buffer comes back as STATUS_BUFFER_OVERFLOW, a warning that NT_SUCCESS
    // rejects, so cut-off data is not passed on.
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &got);
    if (!NT_SUCCESS(status)) return status;
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    *type = info->Type;
    *length = info->DataLength;
    *value = 0;
    if (info->DataLength >= sizeof(ULONG)) RtlCopyMemory(value, info->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

ULONG WaveReadPinDword(ULONG pin, const char* name)
{
    HANDLE key;
    if (!NT_SUCCESS(WaveOpenPinKey(pin, KEY_ALL_ACCESS, &key))) return 0;
    ULONG type = 0, value = 0, length = 0;
    NTSTATUS status = WaveQueryValue(key, name, &type, &value, &length);
    ZwClose(key);
    // A stored 0 and an absent setting look the same to the caller.
    return NT_SUCCESS(status) && type == REG_DWORD && length == sizeof(ULONG) ? value : 0;
}
