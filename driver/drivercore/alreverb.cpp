// CALContext: the reverb-API property calls. The entry checks are built;
// the property values themselves are not served yet (E_NOTIMPL).
#include "alcontext.h"

namespace {

struct RvbSet {
    const GUID* id;
    LONG level;
    bool listener;
};
const RvbSet kSets[] = {
    {&TVDSPROPSETID_RVB10_Listener, 0x10, true}, {&TVDSPROPSETID_RVB20_Listener, 0x20, true},
    {&TVDSPROPSETID_RVB30_Listener, 0x30, true}, {&TVDSPROPSETID_RVB10_Buffer, 0x10, false},
    {&TVDSPROPSETID_RVB20_Buffer, 0x20, false},  {&TVDSPROPSETID_RVB30_Buffer, 0x30, false},
};

}  // namespace

#define AL_FPU ALFpuBracket fpu(m_math, m_fpuSize)

// The entry steps both calls share: the set, the source of a buffer set and
// the environment's support. An unknown set or level gives E_NOTIMPL.
#define AL_RVB_ENTRY(get)                                                                     \
    if (set == nullptr || (size != 0 && value == nullptr)) return Fail(AL_INVALID_OPERATION); \
    const RvbSet* found = nullptr;                                                            \
    for (const RvbSet& s : kSets)                                                             \
        if (*s.id == *set && !(get && s.level == 0x10)) found = &s;                           \
    if (found == nullptr) return E_NOTIMPL;                                                   \
    if (!found->listener && Src(source) == nullptr) return Fail(AL_INVALID_NAME);             \
    if (m_environment == nullptr || !m_environment->RVBSupport(found->level)) return E_NOTIMPL;

HRESULT STDMETHODCALLTYPE CALContext::alRVBSet(const GUID* set, ULONG, ULONG source, void* value, ULONG size)
{
    AL_FPU;
    AL_RVB_ENTRY(false)
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CALContext::alRVBGet(const GUID* set, ULONG, ULONG source, void* value, ULONG size)
{
    AL_FPU;
    AL_RVB_ENTRY(true)
    return E_NOTIMPL;
}
