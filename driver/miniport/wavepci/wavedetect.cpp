/*
 * Reads the WDM version and the registry to settle two questions for a wave miniport. The non-PCM
 * answer comes from the WDM version first and only then from the installed updates, whose subkey
 * names are turned into numbers and compared with a minimum. The voice-management answer is one
 * stored value, and a value that cannot be read counts as on.
 */
#include "wavedetect.h"

#include "kdprint.h"
#include "ospatches.h"
#include "tvnew.h"
#include "waveregistry.h"

ULONG Char2Hex(WCHAR c)
{
    if (c >= u'0' && c <= u'9') return ULONG(c - u'0');
    if (c >= u'a' && c <= u'f') return ULONG(c - u'a' + 10);
    if (c >= u'A' && c <= u'F') return ULONG(c - u'A' + 10);
    return 0xFF;
}

ULONG WaveQfeVersion(const WCHAR* name, ULONG characters)
{
    // A name that is not three characters and hexadecimal digits offers no
    // version, so no stray character can pass for a recent update.
    if (characters <= 3 || characters - 3 > 8) return 0;
    // Eight hexadecimal digits fill the 32 bits exactly, so the length test above also keeps this
    // sum from overflowing.
    ULONG value = 0;
    for (ULONG i = 3; i < characters; ++i) {
        const ULONG digit = Char2Hex(name[i]);
        if (digit > 0xF) return 0;
        value = value * 16 + digit;
    }
    return value;
}

BOOLEAN DetectQFE(ULONG minimum, const char* who)
{
    HANDLE key;
    if (!NT_SUCCESS(
            WaveOpenKey("\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\Updates\\W98.SE",
                        KEY_ALL_ACCESS, &key)))
        return FALSE;
    for (ULONG index = 0;; ++index) {
        ULONG value = 0, size = 0;
        // Asks for the size first, with no buffer. An existing subkey fails with one of the two
        // buffer statuses; the end of the list fails with another one, which ends the loop below.
        NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, nullptr, 0, &size);
        if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
            auto* info = static_cast<KEY_BASIC_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, size, TV_TAG_DDK));
            if (info == nullptr) {
                status = STATUS_NO_MEMORY;
            } else {
                // Success here replaces the sizing call's failure status, so the loop goes on to
                // the next index.
                status = ZwEnumerateKey(key, index, KeyBasicInformation, info, size, &size);
                if (NT_SUCCESS(status) && info->NameLength / sizeof(WCHAR) > 3) {
                    value = WaveQfeVersion(info->Name, info->NameLength / sizeof(WCHAR));
                    DbgPrint("[%s::DetectQFE] - Version 0x%x\n", who, static_cast<unsigned>(value));
                }
                ExFreePool(info);
            }
        }
        if (value >= minimum) {
            DbgPrint("[%s::DetectQFE] - Matched version 0x%x\n", who, static_cast<unsigned>(value));
            ZwClose(key);
            return TRUE;
        }
        if (!NT_SUCCESS(status)) {
            ZwClose(key);
            return FALSE;
        }
    }
}

BOOLEAN DetectOsSupportForNonPcmFormats(const char* who)
{
    if (IoIsWdmVersionAvailable(1, 0x10) || IoIsWdmVersionAvailable(1, 5)) return TRUE;
    // The name's digits are compared as hexadecimal: a name such as "abc269601" reads as 0x269601
    // and just reaches this minimum.
    return DetectQFE(0x269601, who);
}

ULONG DetectVoiceManagementSupport()
{
    HANDLE key;
    if (!NT_SUCCESS(
            WaveOpenKey("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DirectSound",
                        KEY_ALL_ACCESS, &key)))
        return TRUE;
    ULONG type = 0, value = 0, length = 0;
    NTSTATUS status = WaveQueryValue(key, "DX6 VM Support", &type, &value, &length);
    ZwClose(key);
    return NT_SUCCESS(status) && type == REG_DWORD && length == sizeof(ULONG) ? value : TRUE;
}
