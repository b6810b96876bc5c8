// Registry helpers for tests on the NT kernel stand-in.
#pragma once

#include "ntkern.h"

#include <string>
#include <string_view>
#include <vector>

namespace tvtest {

// A counted string over text that outlives it.
inline UNICODE_STRING Counted(std::u16string_view text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text.data());
    s.Length = s.MaximumLength = USHORT(text.size() * sizeof(WCHAR));
    return s;
}

// A value's type and data read under an absolute key path, or false.
inline bool ReadValue(std::u16string_view path, std::u16string_view valueName, ULONG* type, std::vector<UCHAR>* data)
{
    UNICODE_STRING keyName = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
    UNICODE_STRING name = Counted(valueName);
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length);
    std::vector<UCHAR> buffer(length);
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW)
        status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), length, &length);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return false;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    *type = info->Type;
    data->assign(info->Data, info->Data + info->DataLength);
    return true;
}

// The same for a text value: its UTF-16 units, terminators included.
inline bool ReadText(std::u16string_view path, std::u16string_view valueName, ULONG* type, std::u16string* text)
{
    std::vector<UCHAR> data;
    if (!ReadValue(path, valueName, type, &data)) return false;
    text->assign(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
    return true;
}

}  // namespace tvtest
