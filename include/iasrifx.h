// IasRifx: the OS services' facet that reads and writes RIFX data (the
// big-endian RIFF chunk format: "RIFX" or "LIST" containers of chunks named
// by four-character codes) in memory the caller owns. The caller carries the
// cursor, the room left and the address of each open size field.
//
// Four-character codes are passed as numbers with the first character in the
// top byte and stored big-endian, so the characters read in order. Every
// list and chunk written is padded to an even size, the pad byte counted in
// its size.
#pragma once

#include "ossrvguids.h"
#include "tvunknown.h"

// A four-character code as the facet takes it: RIFX_FOURCC('L','I','S','T').
#define RIFX_FOURCC(a, b, c, d) \
    ((ULONG(BYTE(a)) << 24) | (ULONG(BYTE(b)) << 16) | (ULONG(BYTE(c)) << 8) | ULONG(BYTE(d)))
#define RIFX_ID_RIFX RIFX_FOURCC('R', 'I', 'F', 'X')
#define RIFX_ID_LIST RIFX_FOURCC('L', 'I', 'S', 'T')
// Code and size in front of every chunk; a list adds its form type.
#define RIFX_CHUNK_HEADER 8UL
#define RIFX_LIST_HEADER 12UL

class IasRifx : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head. Results are S_OK or E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE rifxFindList(BYTE* container, ULONG formType, ULONG index,
                                                   BYTE** list) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE rifxFindChunk(BYTE* container, ULONG code, ULONG index, BYTE** data,
                                                    ULONG* size) = 0;                                          // 8
    virtual HRESULT STDMETHODCALLTYPE rifxReadCLSID(BYTE* at, BYTE** next, ULONG* remaining, GUID* out) = 0;   // 9
    virtual HRESULT STDMETHODCALLTYPE rifxReadDWORD(BYTE* at, BYTE** next, ULONG* remaining, ULONG* out) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE rifxOpenList(BYTE* at, ULONG formType, ULONG** sizeField, BYTE** next,
                                                   ULONG* remaining) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE rifxCloseList(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                                    ULONG* remaining) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE rifxOpenChunk(BYTE* at, ULONG code, ULONG** sizeField, BYTE** next,
                                                    ULONG* remaining) = 0;  // 13
    virtual HRESULT STDMETHODCALLTYPE rifxCloseChunk(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                                     ULONG* remaining) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE rifxWriteDWORD(BYTE* at, ULONG value, ULONG* sizeField, BYTE** next,
                                                     ULONG* remaining) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE rifxWriteCLSID(BYTE* at, GUID value, ULONG* sizeField, BYTE** next,
                                                     ULONG* remaining) = 0;  // 16
    // Slot 17: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;
};
