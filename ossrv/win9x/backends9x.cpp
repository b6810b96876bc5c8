// The V86 and ring-0 file back ends.
#include "files9x.h"

#include <cstring>
#include <new>

#include "vmmfile.h"
#include "vmmmem.h"

namespace {

// Does file work for the layer in two ways behind one interface. The V86 way fills a register
// block that Int21 runs as a DOS call, with paths and file data passing through one shared data
// area. The ring-0 way hands a register block and flat pointers to IFSMgr, and needs the area just
// for CanonicalPath. Because the area is shared, a result must be copied out before the next call
// that uses the same part. Make builds either object on the VMM heap and Destroy takes it down.
constexpr ULONG kV86Slots = 8;
// Cannot clash with a stored DOS handle, since those are cut to 16 bits; zero would not do, as it
// is a possible handle.
constexpr DWORD kFreeSlot = 0xFFFFFFFFUL;

// Splits a linear address below 1 MB into the real-mode pair DOS takes: 0x12345 gives segment
// 0x1234 and offset 5.
WORD Segment(DWORD linear) { return static_cast<WORD>(linear >> 4); }
WORD Offset(DWORD linear) { return static_cast<WORD>(linear & 15); }

// Runs INT 21h in nested V86 execution with the registers given; the
// registers come back, with the carry, in *r.
bool Int21(CLIENT_STRUCT* r)
{
    CLIENT_STRUCT* client = Tv9xClientRegs(Get_Cur_VM_Handle());
    if (!client) return false;
    Begin_Nest_V86_Exec();
    *client = *r;
    // The carry alone decides the result, so it starts clear whatever the caller's block held.
    client->Client_EFlags &= ~CF_MASK;
    Exec_Int(0x21);
    *r = *client;
    End_Nest_Exec();
    return (r->Client_EFlags & CF_MASK) == 0;
}

// Copies path into the data area, refusing a path that does not fit before
// the result offset.
bool PathIntoArea(DWORD area, const char* path)
{
    // The search stops at the limit: 1,023 characters and their zero just fit, while 1,024 are
    // refused before anything is copied.
    const size_t n = strnlen(path, kV86ResultOffset);
    if (n >= kV86ResultOffset) return false;
    char* at = static_cast<char*>(Tv9xGuestPointer(Get_Cur_VM_Handle(), area, static_cast<DWORD>(n + 1)));
    if (!at) return false;
    std::memcpy(at, path, n + 1);
    return true;
}

// Callers get a slot number from 0 to 7 as their handle; the DOS handle stays in m_Slots.
class V86FileBackEnd final : public C9xFileBackEnd {
public:
    explicit V86FileBackEnd(DWORD area) : C9xFileBackEnd(area)
    {
        // Needed although Make hands out zeroed memory: a zero slot would count as an open file
        // with DOS handle 0.
        for (DWORD& s : m_Slots) s = kFreeSlot;
    }

    HRESULT Open(USHORT mode, const char* path, DWORD* handle) override
    {
        if (m_Disabled) return E_FAIL;
        if (mode != 1) return E_NOTIMPL;
        ULONG slot = 0;
        while (slot < kV86Slots && m_Slots[slot] != kFreeSlot) ++slot;
        if (slot == kV86Slots) return E_HANDLE;
        char canonical[kV86AreaSize - kV86ResultOffset];
        // The short 8.3 form suits function 3Dh, which knows no long names. If the conversion
        // fails, the path is tried as given.
        if (CanonicalPath(path, canonical, sizeof canonical) >= 0) path = canonical;
        // CanonicalPath used the area too, so the chosen path is copied in afresh before the open.
        if (!PathIntoArea(m_V86Area, path)) return E_FAIL;
        CLIENT_STRUCT r{};
        r.Client_EAX = 0x3D00;
        r.Client_DS = Segment(m_V86Area);
        r.Client_EDX = Offset(m_V86Area);
        if (!Int21(&r)) return E_FAIL;
        // The slot is taken after DOS has succeeded, so a failed open uses none up.
        m_Slots[slot] = r.Client_EAX & 0xFFFF;
        *handle = slot;
        return S_OK;
    }

    HRESULT GetSize(ULONG* size, DWORD handle) override
    {
        DWORD dos;
        if (!Slot(handle, &dos)) return E_FAIL;
        DWORD here, end;
        // DOS gives the size as the position at the end of the file. The old position is noted
        // first and put back last.
        if (!Seek(dos, 1, 0, &here) || !Seek(dos, 2, 0, &end) || !Seek(dos, 0, here, &here)) return E_FAIL;
        *size = end;
        return S_OK;
    }

    HRESULT Write(ULONG, ULONG, const BYTE*, DWORD, ULONG*) override { return E_FAIL; }

    HRESULT Read(ULONG count, ULONG offset, BYTE* buffer, DWORD handle, ULONG* read) override
    {
        DWORD dos, at;
        if (!Slot(handle, &dos) || !Seek(dos, 0, offset, &at)) return E_FAIL;
        // Through the result part of the data area, a piece at a time.
        const DWORD piece = kV86AreaSize - kV86ResultOffset;
        // The bounce part starts above the path part, so reading leaves a path in the area intact.
        const DWORD bounce = m_V86Area + kV86ResultOffset;
        ULONG done = 0;
        while (done < count) {
            CLIENT_STRUCT r{};
            r.Client_EAX = 0x3F00;
            r.Client_EBX = dos;
            // A read of 7,000 bytes goes as 3,072, 3,072 and 856.
            r.Client_ECX = count - done < piece ? count - done : piece;
            r.Client_DS = Segment(bounce);
            r.Client_EDX = Offset(bounce);
            if (!Int21(&r)) return E_FAIL;
            const DWORD got = r.Client_EAX & 0xFFFF;
            const void* from = Tv9xGuestPointer(Get_Cur_VM_Handle(), bounce, got);
            // The count is checked before the copy, so a piece cannot write past what was asked
            // for.
            if (!from || got > r.Client_ECX) return E_FAIL;
            std::memcpy(buffer + done, from, got);
            done += got;
            // A short piece means the end of the file. The read still succeeds, and the caller
            // learns the shortfall from *read.
            if (got < r.Client_ECX) break;
        }
        if (read) *read = done;
        return S_OK;
    }

    HRESULT Close(DWORD handle) override
    {
        DWORD dos;
        if (!Slot(handle, &dos)) return E_FAIL;
        CLIENT_STRUCT r{};
        r.Client_EAX = 0x3E00;
        r.Client_EBX = dos;
        Int21(&r);
        // The slot is freed whatever DOS answered, so the handle is invalid from here on.
        m_Slots[handle] = kFreeSlot;
        return S_OK;
    }

    Kind GetKind() const override { return V86; }

    void Disable() override
    {
        // Files still open stay the ring-0 back end's business from here on.
        for (DWORD h = 0; h < kV86Slots; ++h)
            if (m_Slots[h] != kFreeSlot) Close(h);
        // Set after the loop, because Close goes through Slot, which refuses every handle once
        // this is true.
        m_Disabled = true;
    }

private:
    bool Slot(DWORD handle, DWORD* dos) const
    {
        if (m_Disabled || handle >= kV86Slots || m_Slots[handle] == kFreeSlot) return false;
        *dos = m_Slots[handle];
        return true;
    }

    // Origin 0 counts from the start, 1 from the current position, 2 from the end. Offsets and
    // positions travel as two 16-bit halves: 0x12345 goes as CX = 1, DX = 0x2345, and the new
    // position comes back in DX:AX.
    static bool Seek(DWORD dos, BYTE origin, DWORD offset, DWORD* to)
    {
        CLIENT_STRUCT r{};
        r.Client_EAX = 0x4200 | origin;
        r.Client_EBX = dos;
        r.Client_ECX = offset >> 16;
        r.Client_EDX = offset & 0xFFFF;
        if (!Int21(&r)) return false;
        *to = ((r.Client_EDX & 0xFFFF) << 16) | (r.Client_EAX & 0xFFFF);
        return true;
    }

    DWORD m_Slots[kV86Slots];
    bool m_Disabled = false;
};

// Keeps no table of its own: the caller's handle is the one IFSMgr returned.
class R0FileBackEnd final : public C9xFileBackEnd {
public:
    explicit R0FileBackEnd(DWORD area) : C9xFileBackEnd(area) {}

    HRESULT Open(USHORT mode, const char* path, DWORD* handle) override
    {
        VXD_REGS r{};
        r.EAX = R0_OPENCREATFILE;
        // Just the low two bits choose the access, so mode 5 opens like mode 1; a value with both
        // clear is refused.
        switch (mode & 3) {
        case 1:
            r.EBX = ACCESS_READONLY;
            r.EDX = ACTION_OPENEXISTING;
            break;
        case 2:
            r.EBX = ACCESS_WRITEONLY;
            r.EDX = ACTION_CREATEALWAYS;
            break;
        case 3:
            r.EBX = ACCESS_READWRITE;
            r.EDX = ACTION_OPENALWAYS;
            break;
        default:
            return E_FAIL;
        }
        r.ESI = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(path));
        IFSMgr_Ring0_FileIO(&r);
        if (r.Carry) return E_FAIL;
        *handle = r.EAX;
        return S_OK;
    }

    HRESULT GetSize(ULONG* size, DWORD handle) override
    {
        VXD_REGS r{};
        r.EAX = R0_GETFILESIZE;
        r.EBX = handle;
        IFSMgr_Ring0_FileIO(&r);
        if (r.Carry) return E_FAIL;
        *size = r.EAX;
        return S_OK;
    }

    HRESULT Write(ULONG count, ULONG offset, const BYTE* buffer, DWORD handle, ULONG* written) override
    {
        return Transfer(R0_WRITEFILE, count, offset, const_cast<BYTE*>(buffer), handle, written);
    }

    HRESULT Read(ULONG count, ULONG offset, BYTE* buffer, DWORD handle, ULONG* read) override
    {
        return Transfer(R0_READFILE, count, offset, buffer, handle, read);
    }

    HRESULT Close(DWORD handle) override
    {
        VXD_REGS r{};
        r.EAX = R0_CLOSEFILE;
        r.EBX = handle;
        IFSMgr_Ring0_FileIO(&r);
        return r.Carry ? E_FAIL : S_OK;
    }

    Kind GetKind() const override { return Ring0; }

private:
    // Each transfer carries its own file offset, so no seek comes first and no position is kept
    // here.
    static HRESULT Transfer(DWORD function, ULONG count, ULONG offset, BYTE* buffer, DWORD handle, ULONG* moved)
    {
        VXD_REGS r{};
        r.EAX = function;
        r.EBX = handle;
        r.ECX = count;
        r.EDX = offset;
        r.ESI = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(buffer));
        IFSMgr_Ring0_FileIO(&r);
        if (r.Carry) return E_FAIL;
        // Success does not promise the full count; a caller that cares must pass moved and
        // compare.
        if (moved) *moved = r.EAX;
        return S_OK;
    }
};

template <class T>
C9xFileBackEnd* Make(DWORD area)
{
    void* memory = _HeapAllocate(sizeof(T), HEAPZEROINIT);
    return memory ? new (memory) T(area) : nullptr;
}

}  // namespace

// Without a data area no DOS call could be given a path, so none is built; the ring-0 back end is
// built even with 0, and its CanonicalPath then fails.
C9xFileBackEnd* C9xFileBackEnd::CreateV86(DWORD v86Area) { return v86Area ? Make<V86FileBackEnd>(v86Area) : nullptr; }

C9xFileBackEnd* C9xFileBackEnd::CreateRing0(DWORD v86Area) { return Make<R0FileBackEnd>(v86Area); }

// Undoes Make: the destructor runs first, then the block goes back to the VMM heap. The object
// must have come from there and must not be touched afterwards. Open files are not closed here.
void C9xFileBackEnd::Destroy()
{
    this->~C9xFileBackEnd();
    _HeapFree(this, 0);
}

HRESULT C9xFileBackEnd::CanonicalPath(const char* path, char* out, ULONG capacity)
{
    if (!m_V86Area || !path || !out || !PathIntoArea(m_V86Area, path)) return E_FAIL;
    const DWORD result = m_V86Area + kV86ResultOffset;
    CLIENT_STRUCT r{};
    r.Client_EAX = 0x7160;
    r.Client_ECX = 1;
    r.Client_DS = Segment(m_V86Area);
    r.Client_ESI = Offset(m_V86Area);
    r.Client_ES = Segment(result);
    r.Client_EDI = Offset(result);
    if (!Int21(&r)) return E_FAIL;
    const char* text =
        static_cast<const char*>(Tv9xGuestPointer(Get_Cur_VM_Handle(), result, kV86AreaSize - kV86ResultOffset));
    if (!text) return E_FAIL;
    const size_t n = strnlen(text, kV86AreaSize - kV86ResultOffset);
    // A length equal to the whole result part means no terminating zero was found; a length equal
    // to capacity leaves no room for it. Both fail with out untouched.
    if (n >= capacity || n == kV86AreaSize - kV86ResultOffset) return E_FAIL;
    std::memcpy(out, text, n + 1);
    return S_OK;
}
