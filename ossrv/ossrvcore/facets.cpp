/*
 * Implements the settings facet by passing each registry call to m_sys and returning its result
 * unchanged. Only the value type is converted: on the way in for SetValue, on the way out for
 * EnumValue and QueryValue. m_sys is used without a test, so Init must have succeeded before any
 * of these calls.
 */
#include "facets.h"

namespace {

// Not a type: tells whether the platform layer reported one.
const ISYSASSET_TYPE kNoType = ISYSASSET_TYPE(-1);

// IASSET_TYPE and ISYSASSET_TYPE share their numbering; any other type
// written is a DWORD, any other type read back is reported as one.
ISYSASSET_TYPE ToSystemType(IASSET_TYPE type)
{
    if (type == IASSET_BINARY) return ISYSASSET_BINARY;
    if (type == IASSET_SZ) return ISYSASSET_SZ;
    return ISYSASSET_DWORD;
}

IASSET_TYPE FromSystemType(ISYSASSET_TYPE type)
{
    if (type == ISYSASSET_BINARY) return IASSET_BINARY;
    if (type == ISYSASSET_SZ) return IASSET_SZ;
    return IASSET_DWORD;
}

}  // namespace

HRESULT Settings::OpenKey(void* key, TVCHAR* path, void** out) { return m_sys->OpenKey(key, path, out); }

HRESULT Settings::EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity)
{
    return m_sys->EnumKey(key, index, name, capacity);
}

HRESULT Settings::EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize, IASSET_TYPE* type, void* data,
                            ULONG* dataSize)
{
    // Starts as kNoType so that a call which reports no type leaves the caller's variable
    // untouched. The test looks at the type, not at hr, so a type reported along with a failure is
    // still passed on. A null type pointer is allowed here.
    ISYSASSET_TYPE systemType = kNoType;
    HRESULT hr = m_sys->EnumValue(key, index, name, nameSize, &systemType, data, dataSize);
    if (type != nullptr && systemType != kNoType) *type = FromSystemType(systemType);
    return hr;
}

HRESULT Settings::QueryValue(void* key, TVCHAR* name, IASSET_TYPE* type, void* data, ULONG* dataSize)
{
    ISYSASSET_TYPE systemType = kNoType;
    HRESULT hr = m_sys->QueryValue(key, name, &systemType, data, dataSize);
    if (type != nullptr && systemType != kNoType) *type = FromSystemType(systemType);
    return hr;
}

HRESULT Settings::CloseKey(void* key) { return m_sys->CloseKey(key); }

HRESULT Settings::CreateKey(void* key, TVCHAR* path, void** out) { return m_sys->CreateKey(key, path, out); }

HRESULT Settings::SetValue(void* key, TVCHAR* name, IASSET_TYPE type, void* data, ULONG size)
{
    // A type other than binary or string reaches the platform layer as a DWORD, with data and size
    // unchanged.
    return m_sys->SetValue(key, name, ToSystemType(type), data, size);
}
