// Small registry and text helpers shared by the machine's sources.
#pragma once

#include <string>

#include "ntkern.h"
#include "ntregistry.h"

namespace tvsim {

// 8-bit text of UTF-16 text (other characters as '?'), up to a NUL.
inline std::string Narrow(const char16_t* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length && text[i] != 0; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}
inline std::string Narrow(const std::u16string& s) { return Narrow(s.data(), s.size()); }

// A key below root (null: an absolute path) opened for reading, or null.
inline HANDLE OpenKey(HANDLE root, const std::u16string& path)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)) ? key : nullptr;
}

}  // namespace tvsim
