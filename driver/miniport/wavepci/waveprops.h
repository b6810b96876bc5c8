// The request steps every node property handler of the wave filters shares:
// verbs, the identifier in the instance data, value sizes, and a chain of
// sound-model calls that stops at the first failure.
#pragma once

#include <string.h>

#include "wavehandlers.h"

namespace waveprops {

// The property id, or ~0 for a request the port built without an item.
inline ULONG IdOf(PPCPROPERTY_REQUEST r) { return r->PropertyItem != nullptr ? r->PropertyItem->Id : ~0UL; }
inline bool IsBasic(PPCPROPERTY_REQUEST r) { return (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0; }
inline bool IsGet(PPCPROPERTY_REQUEST r) { return !IsBasic(r) && (r->Verb & KSPROPERTY_TYPE_GET) != 0; }
inline bool IsSet(PPCPROPERTY_REQUEST r) { return !IsBasic(r) && !IsGet(r) && (r->Verb & KSPROPERTY_TYPE_SET) != 0; }

// The first 32-bit word of the instance data (the sound-model identifier,
// or a channel number); false when there are fewer than 4 bytes of it.
inline bool FirstWord(PPCPROPERTY_REQUEST r, ULONG* word)
{
    if (r->Instance == nullptr || r->InstanceSize < sizeof(ULONG)) return false;
    memcpy(word, r->Instance, sizeof *word);
    return true;
}
// The identifier as a list key: compared, never dereferenced.
inline bool Identifier(PPCPROPERTY_REQUEST r, void** id)
{
    ULONG word = 0;
    if (!FirstWord(r, &word)) return false;
    *id = reinterpret_cast<void*>(ULONG_PTR(word));
    return true;
}

// The bytes the value buffer holds (none without a buffer).
inline ULONG Room(PPCPROPERTY_REQUEST r) { return r->Value != nullptr ? r->ValueSize : 0; }
// A get's size: written back; STATUS_BUFFER_TOO_SMALL when the buffer is short.
inline NTSTATUS GetRoom(PPCPROPERTY_REQUEST r, ULONG size)
{
    const bool fits = Room(r) >= size;
    r->ValueSize = size;
    return fits ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

template <typename T>
T Read(PPCPROPERTY_REQUEST r, ULONG offset = 0)
{
    T value;
    memcpy(&value, static_cast<const BYTE*>(r->Value) + offset, sizeof value);
    return value;
}
template <typename T>
void Write(PPCPROPERTY_REQUEST r, const T& value, ULONG offset = 0)
{
    memcpy(static_cast<BYTE*>(r->Value) + offset, &value, sizeof value);
}

// Calls in a row: ok(call) && ok(call) ... runs each while all before it
// succeeded; Status() is the first failure, or success.
class Steps {
public:
    bool operator()(NTSTATUS status)
    {
        m_status = status;
        return NT_SUCCESS(status);
    }
    NTSTATUS Status() const { return m_status; }

private:
    NTSTATUS m_status = STATUS_SUCCESS;
};

// Floats a DirectSound 3D set may carry: finite ones.
inline bool Finite(float f) { return __builtin_isfinite(f); }
inline bool Finite(const DS3DVECTOR& v) { return Finite(v.x) && Finite(v.y) && Finite(v.z); }

}  // namespace waveprops
