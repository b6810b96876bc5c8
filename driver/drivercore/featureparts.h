// What the driver core's feature-set components (the AC-3 manager, the
// S/PDIF decoder) share: their feature tables, the renderer name they keep,
// the renderer references they resolve and the references they drop.
#pragma once

#include "itvdevice.h"
#include "tvfeatures.h"

// One row of a component's feature table.
struct CoreFeatureRow {
    const GUID* feature;
    ULONG size;
};

// The row of feature in a table of n rows, or -1.
inline int CoreFeatureRowOf(const CoreFeatureRow* rows, int n, REFGUID feature)
{
    for (int i = 0; i < n; ++i)
        if (feature == *rows[i].feature) return i;
    return -1;
}

// QuerySupport over a table of n rows: row index's feature and size.
inline HRESULT CoreQuerySupport(const CoreFeatureRow* rows, ULONG n, ULONG index, GUID& feature, ULONG& size)
{
    if (index >= n) return E_FAIL;
    feature = *rows[index].feature;
    size = rows[index].size;
    return S_OK;
}

// Keeps at most TV_RENDERER_NAME_CHARS characters of name, terminated.
inline void CoreKeepRendererName(WCHAR (&kept)[TV_RENDERER_NAME_CHARS + 1], const WCHAR* name)
{
    ULONG i = 0;
    for (; name != nullptr && i < TV_RENDERER_NAME_CHARS && name[i] != 0; ++i) kept[i] = name[i];
    for (; i <= TV_RENDERER_NAME_CHARS; ++i) kept[i] = 0;
}

// The component a renderer (GUID and a name field of 32 characters, not
// necessarily terminated) holds under component, asked for iid; null when
// it does not resolve.
inline void* CoreResolve(ITvDevice* device, REFGUID renderer, const WCHAR* rendererName, REFGUID component, REFIID iid)
{
    WCHAR name[TV_RENDERER_NAME_CHARS + 1];
    for (ULONG k = 0; k < TV_RENDERER_NAME_CHARS; ++k) name[k] = rendererName[k];
    name[TV_RENDERER_NAME_CHARS] = 0;
    ITvUnknown* object = nullptr;
    if (FAILED(device->QueryObject(renderer, name, component, reinterpret_cast<void**>(&object))) || object == nullptr)
        return nullptr;
    void* face = nullptr;
    if (FAILED(object->QueryInterface(iid, &face))) face = nullptr;
    object->Release();
    return face;
}

inline void* CoreResolve(ITvDevice* device, const TvRendererReference& reference, REFIID iid)
{
    return CoreResolve(device, reference.rendererId, reference.rendererName, reference.componentId, iid);
}

template <class T>
inline void CoreDrop(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}
