// Byte sources of the bank readers: a file through the OS services
// (iosFileIO) and a bank image spread over caller memory segments
// (OrvoVMemFileIO), behind one file-like interface. Each carries the error
// record that the RIFF parser copies after every call.
#pragma once

#include "iasossrv.h"
#include "tvchar.h"

// Error record of the sources, the parser and the readers. A severity
// above 1 is a failure.
struct QFERRORREC {
    const char* source;
    ULONG severity;
    ULONG code;
};
#define QF_SEVERITY_ERROR 2UL

inline void QFClearError(QFERRORREC& e) { e = QFERRORREC{nullptr, 0, 0}; }
inline void QFSetError(QFERRORREC& e, const char* source, ULONG code)
{
    e = QFERRORREC{source, QF_SEVERITY_ERROR, code};
}
inline bool QFFailed(const QFERRORREC& e) { return e.severity > 1; }

enum enWhence : LONG { QF_SEEK_SET = 0, QF_SEEK_CUR = 1, QF_SEEK_END = 2 };

// One memory block of a bank image: its address, the logical position of
// its first byte within the image, and its length.
struct VMemSegment {
    ULONG_PTR address;
    ULONG position;
    ULONG length;
};
TV_I386_ASSERT(sizeof(VMemSegment) == 12, "VMemSegment is 12 bytes");

// A bank image in memory as a caller describes it.
struct VMemClass {
    VMemSegment* segments;
    ULONG count;
    char* name;
};
TV_I386_ASSERT(sizeof(VMemClass) == 12, "VMemClass is 12 bytes");

class OrvoAbstractFileIO {
public:
    explicit OrvoAbstractFileIO(const char* name) : m_name(name) { QFClearError(m_error); }
    virtual ~OrvoAbstractFileIO() {}
    virtual LONG Open(void* source, LONG type) = 0;
    virtual LONG Open(void* source, LONG type, IasOSSrv* os) = 0;
    virtual void Close() = 0;
    // Whole elements read.
    virtual ULONG Read(void* buffer, ULONG size, ULONG count) = 0;
    virtual ULONG Write(const void* buffer, ULONG size, ULONG count) = 0;
    virtual LONG Seek(LONG offset, LONG whence) = 0;
    virtual LONG Tell(ULONG flag) = 0;
    // The source's name as 8-bit text (never null).
    virtual const char* GetPathName() = 0;

    QFERRORREC m_error;
    const char* m_name;
};

typedef OrvoAbstractFileIO* (*QFSOURCEALLOC)();

class iosFileIO : public OrvoAbstractFileIO {
public:
    iosFileIO() : OrvoAbstractFileIO("TVR0FIO") {}
    ~iosFileIO() override;
    static OrvoAbstractFileIO* Allocate();

    LONG Open(void* path, LONG type) override;
    LONG Open(void* path, LONG type, IasOSSrv* os) override;
    void Close() override;
    ULONG Read(void* buffer, ULONG size, ULONG count) override;
    ULONG Write(const void*, ULONG, ULONG) override { return 0; }
    LONG Seek(LONG offset, LONG whence) override;
    LONG Tell(ULONG flag) override;
    const char* GetPathName() override { return m_name8 != nullptr ? m_name8 : ""; }

private:
    IasOSSrv* m_os = nullptr;
    void* m_file = nullptr;
    TVCHAR* m_path = nullptr;
    char* m_name8 = nullptr;
};

class OrvoVMemFileIO : public OrvoAbstractFileIO {
public:
    OrvoVMemFileIO() : OrvoAbstractFileIO("SegMemI/O") {}
    ~OrvoVMemFileIO() override { Close(); }
    static OrvoAbstractFileIO* Allocate();

    LONG Open(void* descriptor, LONG type) override;
    LONG Open(void* descriptor, LONG type, IasOSSrv*) override { return Open(descriptor, type); }
    void Close() override;
    // Copies from the current position on while the segments run on without
    // a gap; stops short silently at a gap or at the end of the image.
    ULONG Read(void* buffer, ULONG size, ULONG count) override;
    ULONG Write(const void*, ULONG, ULONG) override { return 0; }
    // Returns the offset argument when the target lies in the image (its
    // end included), else 0 with the position where the origin put it.
    LONG Seek(LONG offset, LONG whence) override;
    LONG Tell(ULONG flag) override;
    const char* GetPathName() override { return m_nameCopy != nullptr ? m_nameCopy : ""; }

private:
    bool SortAndStoreSegments(const VMemClass* descriptor);
    // The segment holding logical position pos, or -1.
    LONG SegmentAt(ULONGLONG pos) const;
    VMemSegment* m_segments = nullptr;
    ULONG m_count = 0;
    char* m_nameCopy = nullptr;
    bool m_open = false;
    ULONGLONG m_pos = 0;
};
