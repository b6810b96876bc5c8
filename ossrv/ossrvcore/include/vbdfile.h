// VBDFile: a file of variable-size blocks behind a fixed header, with a free
// list of released blocks that later allocations reuse (first fit, blocks are
// never merged). Every object open on one path shares a header record in a
// table of eight open files, so all of them see one free list and one end.
//
// File layout (little-endian 32-bit words):
//   0  "VBDFILE\0"  8  version 1000  12 reserved  16 reserved x2
//   24 free-list head (block header offset, 0 = empty)
//   28 end (where the next new block goes)  32 header size (40 + extra)
//   36 last block handed out  40.. extra header bytes of the file's user
// Each block: VBHeader {0xFEFE, size incl. header, state, next free} + data.
//
// Walks of the free list stop at offsets outside the blocks area and on
// cycles; a damaged file gives errors (code 13), never a hang.
#pragma once

#include "porting.h"

#define VBD_PATH_CHARS 256
#define VBD_MAX_FILES 8

#pragma pack(push, 4)
struct VBDFileHeader {
    char signature[8];
    ULONG version;
    ULONG reserved0;
    ULONG reserved1[2];
    ULONG freeHead;
    ULONG end;
    ULONG headerSize;
    ULONG lastBlock;
};
struct VBHeader {
    ULONG magic;
    ULONG size;
    ULONG state;
    ULONG next;
};
#pragma pack(pop)
static_assert(sizeof(VBDFileHeader) == 40, "block container header is 40 bytes");
static_assert(offsetof(VBDFileHeader, freeHead) == 24, "block container header layout");
static_assert(sizeof(VBHeader) == 16, "block header is 16 bytes");

#define VB_MAGIC 0xFEFEUL
#define VB_IN_USE 0x4EUL     // 'N'
#define VB_DELETED 0x44UL    // 'D'
#define VB_REMAINDER 0x52UL  // 'R'
#define VBD_CURRENT 0xFFFFFFFFUL

enum AccessMode : ULONG {
    VBD_READWRITE = 0,
    VBD_READONLY = 1,
    VBD_CREATE = 2,
};

// A reference count starting at 1; RefCount<T> drops it and deletes at 0.
class CountedObject {
public:
    virtual ~CountedObject() {}
    ULONG AddRef() { return ++m_refs; }
    ULONG Refs() const { return m_refs; }
    ULONG DropRef() { return --m_refs; }

private:
    ULONG m_refs = 1;
};

template <typename T>
class RefCount {
public:
    RefCount() = default;
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;
    ~RefCount() { Unbind(); }
    void Bind(T* p)
    {
        Unbind();
        m_p = p;
    }
    void Unbind()
    {
        if (m_p != nullptr && m_p->DropRef() == 0) delete m_p;
        m_p = nullptr;
    }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

class VBDFile : public CountedObject {
public:
    static const char VBDSignature[8];
    static const ULONG VBDVersion = 1000;

    VBDFile();
    ~VBDFile() override;
    VBDFile(const VBDFile&) = delete;
    VBDFile& operator=(const VBDFile&) = delete;

    void InitPorting(IasOSSrv* os, IasSystem* sys) { m_porting.Init(os, sys); }
    EHandler* Errors() { return m_errors; }

    virtual ULONG Create(const TVCHAR* path, ULONG extra);
    virtual ULONG Open(const TVCHAR* path, AccessMode mode);
    virtual void Close(BOOL writeHeader);
    virtual void Flush();
    virtual void FastRead();
    virtual ULONG Read(void* buffer, ULONG count, ULONG offset);
    virtual ULONG Write(const void* buffer, ULONG count, ULONG offset, BOOL flush);

    ULONG Alloc(ULONG size);
    ULONG ReAlloc(ULONG dataOffset, ULONG size);
    BOOL Delete(ULONG dataOffset);
    void Seek(ULONG offset, ULONG origin);
    ULONG VBDeleted();
    ULONG FindFirstVB(ULONG start);
    ULONG FindFirstObject(ULONG start);
    BOOL Exists(const TVCHAR* path);
    LONG FileSize(const TVCHAR* path);
    ULONG TestVBDHeader() { return 0; }
    BOOL ReadHdr();
    BOOL WriteHdr();
    void InitHdr(ULONG headerSize);
    BOOL ReadVBHdr(VBHeader* h, ULONG offset);
    BOOL WriteVBHdr(const VBHeader* h, ULONG offset);
    // First fit over the free list: the header offset of a block of exactly
    // total bytes, 0 when none fits, VBD_CURRENT when the list is damaged.
    ULONG Reclaim(ULONG total);

    // Reads exactly count bytes at offset; FALSE otherwise.
    BOOL ReadExact(void* buffer, ULONG count, ULONG offset);
    // Bytes a block in use can hold behind its header, 0 when the data offset
    // does not name a sound block in use.
    ULONG BlockCapacity(ULONG dataOffset);

    BOOL Ready() const { return (m_state & 3) == 3; }
    BOOL Writable() const { return (m_state & 7) == 7; }
    LONG TableIndex() const { return m_table; }
    const VBDFileHeader* Header() const;
    ULONG End() const;
    ULONG HeaderSize() const;

private:
    struct TableRecord {
        ULONG count;
        TVCHAR path[VBD_PATH_CHARS];
        VBDFileHeader header;
    };
    static TableRecord s_table[VBD_MAX_FILES];

    VBDFileHeader* Hdr();
    void Signal(ULONG code, ULONG severity = VBD_SEVERITY_ERROR);
    BOOL FreeLinkValid(ULONG headerOffset) const;
    BOOL LoadImage();

    Porting m_porting;
    UCHAR m_fastRead;
    UCHAR* m_image;
    ULONG m_imagePos;
    TVCHAR m_path[VBD_PATH_CHARS];
    HANDLE m_handle;
    ULONG m_lastOp;
    UCHAR m_state;
    ULONG m_imageSize;
    LONG m_table;
    EHandler* m_errors;
};
