// Rifx: the IasRifx facet of the OS services (interface in iasrifx.h). It
// keeps no state between calls.
#pragma once

#include "facethead.h"

#include "iasossrv.h"
#include "iasrifx.h"
#include "ossrvguids.h"
#include "tvunknown.h"

// Finds, reads and writes lists and chunks in memory that the caller owns. With no state here, the
// position and the bytes left travel through next and remaining, each call's results feeding the
// following one. Writing nests: open a list, open a chunk, write values, close the chunk, close
// the list. Opening hands out a pointer to the size field, which the writes take as sizeField and
// the close takes as ownSize, together with the enclosing parentSize.
class Rifx final : public tvossrv::FacetHead<IasRifx, Rifx, IID_IasRifx> {
public:
    // The new facet starts with one reference and is its own outer object until Init names
    // another.
    explicit Rifx(IasOSSrv* os);
    Rifx(const Rifx&) = delete;
    Rifx& operator=(const Rifx&) = delete;

    // IasRifx
    HRESULT STDMETHODCALLTYPE rifxFindList(BYTE* container, ULONG formType, ULONG index, BYTE** list) override;
    HRESULT STDMETHODCALLTYPE rifxFindChunk(BYTE* container, ULONG code, ULONG index, BYTE** data,
                                            ULONG* size) override;
    HRESULT STDMETHODCALLTYPE rifxReadCLSID(BYTE* at, BYTE** next, ULONG* remaining, GUID* out) override;
    HRESULT STDMETHODCALLTYPE rifxReadDWORD(BYTE* at, BYTE** next, ULONG* remaining, ULONG* out) override;
    HRESULT STDMETHODCALLTYPE rifxOpenList(BYTE* at, ULONG formType, ULONG** sizeField, BYTE** next,
                                           ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxCloseList(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                            ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxOpenChunk(BYTE* at, ULONG code, ULONG** sizeField, BYTE** next,
                                            ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxCloseChunk(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                             ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxWriteDWORD(BYTE* at, ULONG value, ULONG* sizeField, BYTE** next,
                                             ULONG* remaining) override;
    HRESULT STDMETHODCALLTYPE rifxWriteCLSID(BYTE* at, GUID value, ULONG* sizeField, BYTE** next,
                                             ULONG* remaining) override;

private:
    // FacetHead::DeletingDestructor deletes through Rifx*, which the private destructor would
    // otherwise refuse.
    friend class tvossrv::FacetHead<IasRifx, Rifx, IID_IasRifx>;
    ~Rifx() = default;
};
TV_I386_ASSERT(sizeof(Rifx) == 16, "Rifx is table, count, OS services and outer");
