// The file back ends of the Windows 9x layer: before the system is up only
// the read-only V86 back end (DOS calls in nested V86 execution, eight file
// slots), afterwards the ring-0 back end (IFSMgr). Both bring paths into
// their canonical form with INT 21h 7160h through the V86 data area, whose
// first 1,024 bytes take the path and whose rest takes the result.
#pragma once

#include "tvstatus.h"
#include "tvtypes.h"

constexpr ULONG kV86AreaSize = 4096;
constexpr ULONG kV86ResultOffset = 1024;

class C9xFileBackEnd {
public:
    enum Kind : ULONG { V86 = 0, Ring0 = 1 };

    // Null when memory is short or (V86) without a data area.
    static C9xFileBackEnd* CreateV86(DWORD v86Area);
    static C9xFileBackEnd* CreateRing0(DWORD v86Area);

    // mode: 1 read, 2 write (create or replace), 3 read and write (open or create).
    virtual HRESULT Open(USHORT mode, const char* path, DWORD* handle) = 0;
    virtual HRESULT GetSize(ULONG* size, DWORD handle) = 0;
    virtual HRESULT Write(ULONG count, ULONG offset, const BYTE* buffer, DWORD handle, ULONG* written) = 0;
    virtual HRESULT Read(ULONG count, ULONG offset, BYTE* buffer, DWORD handle, ULONG* read) = 0;
    virtual HRESULT Close(DWORD handle) = 0;
    virtual Kind GetKind() const = 0;
    // The canonical form of path into out (capacity bytes).
    HRESULT CanonicalPath(const char* path, char* out, ULONG capacity);

    // The V86 back end refuses everything from here on.
    virtual void Disable() {}
    void Destroy();

protected:
    explicit C9xFileBackEnd(DWORD v86Area) : m_V86Area(v86Area) {}
    virtual ~C9xFileBackEnd() = default;
    DWORD m_V86Area;
};
