// Helpers of the registry's own routines (loading, dumping, Rtl queries).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "keinternal.h"
#include "keirql.h"
#include "ntregistry.h"
#include "verifier.h"

// The Zw registry routines (and ZwClose) run at PASSIVE_LEVEL only: not
// at APC_LEVEL either, as under a fast mutex.
inline void TvVerifyRegistryIrql() { tvke::CheckZwPassive(__builtin_return_address(0)); }

namespace tvreg {

// Opens the key at Path: absolute ("\Registry\...") when Root is null, else
// below Root. With Create, each missing key on the way is created.
NTSTATUS OpenPath(std::u16string_view Path, HANDLE Root, bool Create, HANDLE* Out);

// Whether two names are equal without regard to case.
bool EqualNoCase(std::u16string_view A, std::u16string_view B);

// Runs an information query (Query(buffer, length, &needed) -> NTSTATUS)
// into *Buffer, growing it to the size the query asks for.
template <typename Query>
NTSTATUS QueryGrowing(std::vector<UCHAR>* Buffer, Query query)
{
    if (Buffer->size() < 256) {
        Buffer->resize(256);
    }
    for (;;) {
        ULONG needed = 0;
        NTSTATUS status = query(Buffer->data(), static_cast<ULONG>(Buffer->size()), &needed);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
            return status;
        }
        Buffer->resize(needed);
    }
}

// Text conversions between UTF-8 and UTF-16; false on malformed input.
bool FromUtf8(std::string_view In, std::u16string* Out);
std::string ToUtf8(std::u16string_view In);

// Reads a whole host file; false, with *Error set when Error is given, when
// it cannot be opened.
bool ReadHostFile(const char* Path, std::string* Text, std::string* Error);

}  // namespace tvreg
