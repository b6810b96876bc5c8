// RtlQueryRegistryValues and RtlWriteRegistryValue over the Zw routines.
#include <vector>

#include "expool.h"
#include "reg_util.h"

namespace {

// Pool tag of strings handed out by direct queries ("RtlQ" in a dump).
constexpr ULONG kQueryTag = 'R' | ('t' << 8) | ('l' << 16) | ('Q' << 24);

const char16_t* BasePath(ULONG relativeTo)
{
    // The value must match exactly, so callers remove the OPTIONAL flag first. Null marks an
    // unknown value, which OpenRelative turns into STATUS_INVALID_PARAMETER.
    switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE:
        return u"";
    case RTL_REGISTRY_SERVICES:
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL:
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_DEVICEMAP:
        return u"\\Registry\\Machine\\Hardware\\DeviceMap";
    case RTL_REGISTRY_USER:
        return u"\\Registry\\User\\.Default";
    default:
        return nullptr;
    }
}

// Opens the key that RelativeTo and Path name. *Owned tells whether the
// handle was opened here (and must be closed).
NTSTATUS OpenRelative(ULONG relativeTo, PCWSTR path, HANDLE* key, bool* owned)
{
    *owned = false;
    // With this flag Path isn't text but the caller's open handle, so it is passed on as it is and
    // stays the caller's to close.
    if ((relativeTo & RTL_REGISTRY_HANDLE) != 0) {
        *key = reinterpret_cast<HANDLE>(const_cast<PWSTR>(path));
        return STATUS_SUCCESS;
    }
    const char16_t* base = BasePath(relativeTo);
    if (base == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string full = base;
    if (path != nullptr && path[0] != 0) {
        // Adds the separator only if the path doesn't bring its own: "Foo" under the services base
        // ends in "Services\Foo", and so does "\Foo".
        if (!full.empty() && path[0] != u'\\') {
            full += u'\\';
        }
        full += path;
    }
    NTSTATUS status = tvreg::OpenPath(full, nullptr, false, key);
    *owned = NT_SUCCESS(status);
    return status;
}

bool IsString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

ULONG WideBytes(const WCHAR* s)
{
    // Counts bytes up to the terminator, not including it; s must be zero-terminated.
    ULONG n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n * sizeof(WCHAR);
}

// Stores a value into the EntryContext of a direct entry.
NTSTATUS StoreDirect(PRTL_QUERY_REGISTRY_TABLE entry, ULONG type, const VOID* data, ULONG length)
{
    if (IsString(type)) {
        auto* dest = static_cast<PUNICODE_STRING>(entry->EntryContext);
        // The counted string excludes a terminator the stored text ends with.
        ULONG textBytes = length;
        // The length test keeps the index from wrapping on empty data. "ab" stored with its
        // terminator is 6 bytes; the character at index 2 is zero, so textBytes becomes 4. From a
        // string list only the final zero is taken off.
        if (length >= sizeof(WCHAR) && static_cast<const WCHAR*>(data)[length / sizeof(WCHAR) - 1] == 0) {
            textBytes = (length / sizeof(WCHAR) - 1) * sizeof(WCHAR);
        }
        // The lengths of a UNICODE_STRING are 16 bits wide, so text and terminator together may
        // take at most 0xFFFE bytes.
        if (textBytes + sizeof(WCHAR) > 0xFFFE) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // A null Buffer asks for one to be allocated from paged pool, with room for a terminator.
        // It then belongs to the caller. A buffer the caller supplies is never replaced, only
        // checked for size.
        if (dest->Buffer == nullptr) {
            dest->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, textBytes + sizeof(WCHAR), kQueryTag));
            if (dest->Buffer == nullptr) {
                return STATUS_NO_MEMORY;
            }
            dest->MaximumLength = static_cast<USHORT>(textBytes + sizeof(WCHAR));
        } else if (textBytes > dest->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        RtlMoveMemory(dest->Buffer, data, textBytes);
        dest->Length = static_cast<USHORT>(textBytes);
        // The terminator is a courtesy: text that exactly fills the caller's buffer succeeds
        // without one, so readers must go by Length.
        if (textBytes + sizeof(WCHAR) <= dest->MaximumLength) {
            dest->Buffer[textBytes / sizeof(WCHAR)] = 0;
        }
        return STATUS_SUCCESS;
    }
    // Up to 4 bytes are copied as they are, with neither type nor size. A shorter value leaves the
    // rest of the caller's ULONG unchanged.
    if (length <= sizeof(ULONG)) {
        RtlMoveMemory(entry->EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    // A larger value goes to a buffer whose first LONG gives its size:
    // negative for data only, positive for {length, type, data}.
    auto* head = static_cast<LONG*>(entry->EntryContext);
    // The size shares its storage with the result, so it is read before anything is written.
    LONG size = *head;
    if (size < 0) {
        // A first LONG of -16 takes up to 16 bytes of data, which overwrite the size itself.
        if (static_cast<ULONG>(-size) < length) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        RtlMoveMemory(head, data, length);
        return STATUS_SUCCESS;
    }
    // The two ULONGs of the header count too: 16 bytes of data need a size of at least 24. A size
    // of 0 always ends here.
    if (static_cast<ULONG>(size) < length + 2 * sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* words = reinterpret_cast<ULONG*>(head);
    words[0] = length;
    words[1] = type;
    RtlMoveMemory(words + 2, data, length);
    return STATUS_SUCCESS;
}

// Hands one value to an entry: stores it or calls the entry's routine (once
// per string of a string list unless NOEXPAND is set).
NTSTATUS Deliver(PRTL_QUERY_REGISTRY_TABLE entry, PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context)
{
    // A direct entry never has its QueryRoutine called, so that may be null.
    if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0) {
        return StoreDirect(entry, type, data, length);
    }
    if (type == REG_MULTI_SZ && (entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0) {
        auto* p = static_cast<PWSTR>(data);
        ULONG left = length / sizeof(WCHAR);
        // Stops at the empty string that ends the list, or at the end of the data if that is
        // missing. For "a", "bc" and the closing zero, left goes 6, 4, 1 and the routine is called
        // twice.
        while (left > 0 && *p != 0) {
            ULONG n = 0;
            while (n < left && p[n] != 0) {
                ++n;
            }
            // The terminator is counted if there is one; a last string cut off by the end of the
            // data is passed without it.
            ULONG bytes = (n < left ? n + 1 : n) * sizeof(WCHAR);
            NTSTATUS status = entry->QueryRoutine(name, REG_SZ, p, bytes, context, entry->EntryContext);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            p += bytes / sizeof(WCHAR);
            left -= bytes / sizeof(WCHAR);
        }
        return STATUS_SUCCESS;
    }
    return entry->QueryRoutine(name, type, data, length, context, entry->EntryContext);
}

NTSTATUS DeliverDefault(PRTL_QUERY_REGISTRY_TABLE entry, PVOID context)
{
    // REG_NONE means the entry has no default, so a missing value is simply passed over.
    if (entry->DefaultType == REG_NONE) {
        return STATUS_SUCCESS;
    }
    ULONG length = entry->DefaultLength;
    // A length the entry gives is used as it is. Only a string default with length 0 is measured,
    // terminator included.
    if (length == 0 && IsString(entry->DefaultType) && entry->DefaultData != nullptr) {
        auto* s = static_cast<const WCHAR*>(entry->DefaultData);
        if (entry->DefaultType == REG_MULTI_SZ) {
            // Adds up each string with its terminator until an empty one. "a" and "bc" give 4 + 6
            // = 10 bytes, and the closing zero added below makes 12.
            while (s[length / sizeof(WCHAR)] != 0) {
                length += WideBytes(s + length / sizeof(WCHAR)) + sizeof(WCHAR);
            }
        } else {
            length = WideBytes(s);
        }
        length += sizeof(WCHAR);
    }
    // Defaults take the same way as stored values, so lists are split and direct entries are
    // stored.
    return Deliver(entry, entry->Name, entry->DefaultType, entry->DefaultData, length, context);
}

// Reads a value's full information (by name or index) into *buffer.
NTSTATUS ReadValue(HANDLE key, PCWSTR name, ULONG index, bool byIndex, std::vector<UCHAR>* buffer)
{
    UNICODE_STRING text;
    // A null name becomes an empty string, which ZwQueryValueKey takes as the unnamed value; when
    // reading by index the name isn't used.
    RtlInitUnicodeString(&text, name);
    return tvreg::QueryGrowing(buffer, [&](PVOID b, ULONG length, PULONG needed) {
        return byIndex ? ZwEnumerateValueKey(key, index, KeyValueFullInformation, b, length, needed)
                       : ZwQueryValueKey(key, &text, KeyValueFullInformation, b, length, needed);
    });
}

// Calls the entry for every value of the key (or once with no value when
// NOVALUE is set and the key has none).
NTSTATUS DeliverAll(HANDLE key, PRTL_QUERY_REGISTRY_TABLE entry, PVOID context)
{
    std::vector<UCHAR> buffer;
    ULONG index = 0;
    for (;; ++index) {
        NTSTATUS status = ReadValue(key, nullptr, index, true, &buffer);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
        // The name in the record has no terminator, and the routine gets only a pointer, so a
        // terminated copy is made.
        std::u16string name(info->Name, info->NameLength / sizeof(WCHAR));
        status = Deliver(entry, name.data(), info->Type, buffer.data() + info->DataOffset, info->DataLength, context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // index is still 0 only if the very first read found no values.
    if (index == 0 && (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) != 0) {
        return entry->QueryRoutine(entry->Name, REG_NONE, nullptr, 0, context, entry->EntryContext);
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryOne(HANDLE key, PRTL_QUERY_REGISTRY_TABLE entry, PVOID context)
{
    std::vector<UCHAR> buffer;
    NTSTATUS status = ReadValue(key, entry->Name, 0, false, &buffer);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // REQUIRED goes before any default: the missing value is reported even if the entry has
        // one.
        if ((entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) {
            return status;
        }
        return DeliverDefault(entry, context);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    status = Deliver(entry, entry->Name, info->Type, buffer.data() + info->DataOffset, info->DataLength, context);
    // The value is deleted only after it was delivered successfully, so one that the routine
    // refused stays. The deletion's own result doesn't change the status returned.
    if (NT_SUCCESS(status) && (entry->Flags & RTL_QUERY_REGISTRY_DELETE) != 0) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, entry->Name);
        ZwDeleteValueKey(key, &text);
    }
    return status;
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                                  PVOID Context, PVOID Environment)
{
    TvVerifyRegistryIrql();
    if (QueryTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE top;
    bool ownTop;
    NTSTATUS status = OpenRelative(RelativeTo & ~RTL_REGISTRY_OPTIONAL, Path, &top, &ownTop);
    if (!NT_SUCCESS(status)) {
        // OPTIONAL forgives only a key that isn't there; other failures are still returned.
        return (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0 && status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS
                                                                                                   : status;
    }
    // current is the key that entries read from: top at first, then whichever sub-key was opened
    // last, until an entry returns to top. sub is kept apart because it must be closed here, while
    // top may be the caller's handle.
    HANDLE current = top;
    HANDLE sub = nullptr;
    bool skipping = false;  // a missing optional sub-key: its entries see no values
    // The table ends at the first entry with neither a routine nor a name.
    for (auto* entry = QueryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
        bool direct = (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        // Both flags leave the previous sub-key, so at most one is open at a time.
        if ((entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY)) != 0) {
            if (sub != nullptr) {
                ZwClose(sub);
                sub = nullptr;
            }
            current = top;
            skipping = false;
        }
        if ((entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) != 0) {
            if (entry->Name == nullptr) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            // Opened relative to top and not to the last sub-key, so successive SUBKEY entries are
            // siblings.
            status = tvreg::OpenPath(entry->Name, top, false, &sub);
            if (!NT_SUCCESS(status)) {
                sub = nullptr;
                // Unless the entry is REQUIRED, any failure to open is forgiven and the entries
                // that follow are treated as having no values, up to the next SUBKEY or TOPKEY
                // entry.
                if ((entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) {
                    break;
                }
                status = STATUS_SUCCESS;
                skipping = true;
                continue;
            }
            current = sub;
            // A SUBKEY entry with a routine gets all values of the new key at once; otherwise it
            // only switches the key for the entries after it.
            if (entry->QueryRoutine != nullptr && !direct) {
                status = DeliverAll(current, entry, Context);
            }
        } else if ((entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) != 0 && entry->QueryRoutine == nullptr) {
            continue;
        } else if (entry->Name == nullptr) {
            // Without a name the entry stands for all values of the key, and one EntryContext
            // can't hold them, so direct is refused.
            if (direct) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            status = skipping ? STATUS_SUCCESS : DeliverAll(current, entry, Context);
        } else if (!direct && entry->QueryRoutine == nullptr) {
            status = STATUS_INVALID_PARAMETER;
        } else if (skipping) {
            // Under a missing sub-key a named entry acts as if its value were missing: an error if
            // REQUIRED, else its default.
            status = (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0 ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                       : DeliverDefault(entry, Context);
        } else {
            status = QueryOne(current, entry, Context);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    // Every way out of the loop leads here, so the open sub-key is closed after an error too.
    if (sub != nullptr) {
        ZwClose(sub);
    }
    if (ownTop) {
        ZwClose(top);
    }
    return status;
}

NTKERNELAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                                 PVOID ValueData, ULONG ValueLength)
{
    TvVerifyRegistryIrql();
    HANDLE key;
    bool owned;
    // OPTIONAL is removed but has no further effect on a write: a missing key is returned as an
    // error.
    NTSTATUS status = OpenRelative(RelativeTo & ~RTL_REGISTRY_OPTIONAL, Path, &key, &owned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    status = ZwSetValueKey(key, &name, 0, ValueType, ValueData, ValueLength);
    // Closed whether or not the write succeeded; a handle passed in by the caller stays open.
    if (owned) {
        ZwClose(key);
    }
    return status;
}
