/* What the test plug-in libraries share of the plug-in ABI: the 32-bit
   types, the result codes they return and the interface ids they answer. */
#ifndef PLUGIN_ABI_H
#define PLUGIN_ABI_H

typedef long HRESULT;
typedef unsigned long ULONG;
typedef unsigned char BYTE;
typedef struct {
    ULONG Data1;
    unsigned short Data2, Data3;
    BYTE Data4[8];
} GUID;

#define S_OK 0L
#define S_FALSE 1L
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)

static const GUID IID_IPlugin = {0x027A1620, 0x1A5A, 0x11D2, {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID IID_ITvUnknown = {0x114CF3E0, 0xE05A, 0x11D2, {0xB0, 0xCA, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10}};

/* Methods a test library does not implement, by the number of their 32-bit
   arguments, for its tables of __stdcall functions. */
static inline HRESULT __stdcall None0(void* self)
{
    (void)self;
    return E_NOTIMPL;
}
static inline HRESULT __stdcall None1(void* self, void* a)
{
    (void)self;
    (void)a;
    return E_NOTIMPL;
}
static inline HRESULT __stdcall None2(void* self, void* a, void* b)
{
    (void)self;
    (void)a;
    (void)b;
    return E_NOTIMPL;
}
static inline HRESULT __stdcall None3(void* self, void* a, void* b, void* c)
{
    (void)self;
    (void)a;
    (void)b;
    (void)c;
    return E_NOTIMPL;
}

/* The ITvUnknown slots of one face of an object with several faces, forwarded
   to the object's QueryFace, AddRefPlugin and ReleasePlugin (FromFace finds
   the object from the face). */
#define UNKNOWN_FACE(prefix, which)                                                                                  \
    static HRESULT __stdcall prefix##QueryInterface(void* f, const GUID* iid, void** out)                            \
    {                                                                                                                \
        return QueryFace(FromFace(f, which), iid, out);                                                             \
    }                                                                                                                \
    static ULONG __stdcall prefix##AddRef(void* f) { return AddRefPlugin(FromFace(f, which)); }                      \
    static ULONG __stdcall prefix##Release(void* f) { return ReleasePlugin(FromFace(f, which)); }

#endif
