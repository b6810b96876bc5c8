#include "rifx.h"

namespace {

// Size fields may sit at any byte address: every access goes byte by byte.
ULONG Get32(const BYTE* p) { return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | ULONG(p[3]); }

void Put32(BYTE* p, ULONG v)
{
    p[0] = BYTE(v >> 24);
    p[1] = BYTE(v >> 16);
    p[2] = BYTE(v >> 8);
    p[3] = BYTE(v);
}

void Put16(BYTE* p, USHORT v)
{
    p[0] = BYTE(v >> 8);
    p[1] = BYTE(v);
}

BYTE* FieldBytes(ULONG* field) { return reinterpret_cast<BYTE*>(field); }

// Adds n to a big-endian size field; a missing field (the outermost list
// has no parent) is left alone.
void AddToSize(ULONG* field, ULONG n)
{
    if (field != nullptr) Put32(FieldBytes(field), Get32(FieldBytes(field)) + n);
}

// The index-th direct child of a "RIFX" or "LIST" container whose code is
// code and, for lists, whose form type is formType; null when there is none.
// The walk stays inside the container's declared size: it stops at a child
// whose header or size would reach past it.
BYTE* FindChild(BYTE* container, ULONG code, bool isList, ULONG formType, ULONG index)
{
    if (container == nullptr) return nullptr;
    ULONG id = Get32(container);
    if (id != RIFX_ID_RIFX && id != RIFX_ID_LIST) return nullptr;
    ULONG size = Get32(container + 4);
    if (size <= 4) return nullptr;
    ULONG remaining = size - 4;
    BYTE* at = container + RIFX_LIST_HEADER;
    while (remaining >= RIFX_CHUNK_HEADER) {
        ULONG childSize = Get32(at + 4);
        if (childSize > remaining - RIFX_CHUNK_HEADER) break;
        bool match = Get32(at) == code && (!isList || (childSize >= 4 && Get32(at + 8) == formType));
        if (match) {
            if (index == 0) return at;
            --index;
        }
        at += childSize + RIFX_CHUNK_HEADER;
        remaining -= childSize + RIFX_CHUNK_HEADER;
    }
    return nullptr;
}

bool Room(BYTE* at, BYTE** next, ULONG* remaining, ULONG need)
{
    return at != nullptr && next != nullptr && remaining != nullptr && *remaining >= need;
}

// Writes a list or chunk header; its size field starts at initialSize.
HRESULT OpenHeader(BYTE* at, ULONG code, ULONG formType, ULONG headerSize, ULONG** sizeField, BYTE** next,
                   ULONG* remaining)
{
    if (!Room(at, next, remaining, headerSize) || sizeField == nullptr) return E_FAIL;
    *remaining -= headerSize;
    Put32(at, code);
    Put32(at + 4, headerSize - RIFX_CHUNK_HEADER);
    if (headerSize == RIFX_LIST_HEADER) Put32(at + 8, formType);
    *sizeField = reinterpret_cast<ULONG*>(at + 4);
    *next = at + headerSize;
    return S_OK;
}

// Pads an odd-sized list or chunk with a zero byte and adds it, with its
// header, to the parent's size.
HRESULT Close(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next, ULONG* remaining)
{
    if (at == nullptr || ownSize == nullptr || next == nullptr || remaining == nullptr) return E_FAIL;
    ULONG size = Get32(FieldBytes(ownSize));
    if (size & 1) {
        if (*remaining < 1) return E_FAIL;
        *remaining -= 1;
        *at = 0;
        *next = at + 1;
        Put32(FieldBytes(ownSize), ++size);
    } else {
        *next = at;
    }
    AddToSize(parentSize, size + RIFX_CHUNK_HEADER);
    return S_OK;
}

}  // namespace

Rifx::Rifx(IasOSSrv* os) : FacetHead(os) {}

HRESULT Rifx::rifxFindList(BYTE* container, ULONG formType, ULONG index, BYTE** list)
{
    if (list == nullptr) return E_FAIL;
    *list = FindChild(container, RIFX_ID_LIST, true, formType, index);
    return *list != nullptr ? S_OK : E_FAIL;
}

HRESULT Rifx::rifxFindChunk(BYTE* container, ULONG code, ULONG index, BYTE** data, ULONG* size)
{
    if (data == nullptr || size == nullptr) return E_FAIL;
    *data = nullptr;
    *size = 0;
    BYTE* child = FindChild(container, code, false, 0, index);
    if (child == nullptr) return E_FAIL;
    *size = Get32(child + 4);
    *data = child + RIFX_CHUNK_HEADER;
    return S_OK;
}

HRESULT Rifx::rifxReadCLSID(BYTE* at, BYTE** next, ULONG* remaining, GUID* out)
{
    if (!Room(at, next, remaining, sizeof(GUID)) || out == nullptr) return E_FAIL;
    out->Data1 = Get32(at);
    out->Data2 = USHORT((at[4] << 8) | at[5]);
    out->Data3 = USHORT((at[6] << 8) | at[7]);
    for (int i = 0; i < 8; ++i) out->Data4[i] = at[8 + i];
    *next = at + sizeof(GUID);
    *remaining -= sizeof(GUID);
    return S_OK;
}

HRESULT Rifx::rifxReadDWORD(BYTE* at, BYTE** next, ULONG* remaining, ULONG* out)
{
    if (!Room(at, next, remaining, 4) || out == nullptr) return E_FAIL;
    *out = Get32(at);
    *next = at + 4;
    *remaining -= 4;
    return S_OK;
}

HRESULT Rifx::rifxOpenList(BYTE* at, ULONG formType, ULONG** sizeField, BYTE** next, ULONG* remaining)
{
    return OpenHeader(at, RIFX_ID_LIST, formType, RIFX_LIST_HEADER, sizeField, next, remaining);
}

HRESULT Rifx::rifxCloseList(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next, ULONG* remaining)
{
    return Close(at, ownSize, parentSize, next, remaining);
}

HRESULT Rifx::rifxOpenChunk(BYTE* at, ULONG code, ULONG** sizeField, BYTE** next, ULONG* remaining)
{
    return OpenHeader(at, code, 0, RIFX_CHUNK_HEADER, sizeField, next, remaining);
}

HRESULT Rifx::rifxCloseChunk(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next, ULONG* remaining)
{
    return Close(at, ownSize, parentSize, next, remaining);
}

HRESULT Rifx::rifxWriteDWORD(BYTE* at, ULONG value, ULONG* sizeField, BYTE** next, ULONG* remaining)
{
    if (!Room(at, next, remaining, 4)) return E_FAIL;
    *remaining -= 4;
    Put32(at, value);
    AddToSize(sizeField, 4);
    *next = at + 4;
    return S_OK;
}

HRESULT Rifx::rifxWriteCLSID(BYTE* at, GUID value, ULONG* sizeField, BYTE** next, ULONG* remaining)
{
    if (!Room(at, next, remaining, sizeof(GUID))) return E_FAIL;
    *remaining -= sizeof(GUID);
    Put32(at, value.Data1);
    Put16(at + 4, value.Data2);
    Put16(at + 6, value.Data3);
    for (int i = 0; i < 8; ++i) at[8 + i] = value.Data4[i];
    AddToSize(sizeField, sizeof(GUID));
    *next = at + sizeof(GUID);
    return S_OK;
}
