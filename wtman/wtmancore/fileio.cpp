/*
 * Both sources begin an open by closing whatever was open before, so one object can serve several
 * images in turn. The file source passes its calls to an OS service object on which it holds a
 * reference, so a service must have been supplied before the two-argument open can succeed. The
 * memory source copies and sorts the segment table but not the bytes behind it, which must stay
 * valid while it is open. Reads and seeks there use logical image positions, looked up in the
 * sorted table. Failed opens leave their code in m_error.
 */
#include "fileio.h"

#include <cstring>
#include <new>

#include "asobjects.h"

// iosFileIO

OrvoAbstractFileIO* iosFileIO::Allocate() { return new (std::nothrow) iosFileIO; }

iosFileIO::~iosFileIO()
{
    // The file is closed through m_os, so this must come before the reference is given up.
    Close();
    if (m_os != nullptr) m_os->Release();
}

LONG iosFileIO::Open(void* path, LONG type, IasOSSrv* os)
{
    QFClearError(m_error);
    // The first service given is kept for the object's lifetime; later opens go on using it.
    if (m_os == nullptr && os != nullptr) {
        m_os = os;
        m_os->AddRef();
    }
    return Open(path, type);
}

LONG iosFileIO::Open(void* path, LONG type)
{
    QFClearError(m_error);
    Close();
    if (m_os == nullptr || path == nullptr) {
        QFSetError(m_error, m_name, E_UNEXPECTED);
        return E_UNEXPECTED;
    }
    m_path = WtmsDupPath(static_cast<const TVCHAR*>(path));
    const ULONG n = tvtext::Length(m_path);
    // A failed path copy leaves m_name8 null too, so the one test below covers both allocations.
    m_name8 = m_path != nullptr ? new (std::nothrow) char[n + 1] : nullptr;
    if (m_name8 == nullptr) {
        Close();
        QFSetError(m_error, m_name, E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // Runs through index n to copy the terminator. Characters from 0x80 up become '?', so the file
    // itself is opened with m_path.
    for (ULONG i = 0; i <= n; ++i) m_name8[i] = ULONG(m_path[i]) < 0x80 ? char(m_path[i]) : '?';
    const HRESULT hr = m_os->OpenFile(m_path, TVFILEIO_MODE(type), &m_file);
    // The path copies stay after a failure, so GetPathName still names the file that did not open.
    if (hr != S_OK) {
        m_file = nullptr;
        QFSetError(m_error, m_name, ULONG(hr));
    }
    return hr;
}

void iosFileIO::Close()
{
    if (m_file != nullptr && m_os != nullptr) m_os->CloseFile(m_file);
    m_file = nullptr;
    delete[] m_path;
    m_path = nullptr;
    delete[] m_name8;
    m_name8 = nullptr;
}

ULONG iosFileIO::Read(void* buffer, ULONG size, ULONG count)
{
    if (m_file == nullptr) {
        QFSetError(m_error, m_name, E_FAIL);
        return 0;
    }
    const LONG got = m_os->ReadFile(m_file, buffer, LONG(size), LONG(count));
    // A short read is recorded as an error, yet the elements that did arrive are still counted in
    // the result.
    if (ULONG(got) != count && size != 0) QFSetError(m_error, m_name, E_FAIL);
    return got < 0 ? 0 : ULONG(got);
}

LONG iosFileIO::Seek(LONG offset, LONG whence)
{
    if (m_file == nullptr) return E_FAIL;
    return m_os->SeekFile(m_file, offset, TVFILEIO_SEEK(whence));
}

LONG iosFileIO::Tell(ULONG)
{
    if (m_file == nullptr) return 0;
    return m_os->TellFile(m_file);
}

// OrvoVMemFileIO

OrvoAbstractFileIO* OrvoVMemFileIO::Allocate() { return new (std::nothrow) OrvoVMemFileIO; }

LONG OrvoVMemFileIO::Open(void* descriptor, LONG)
{
    QFClearError(m_error);
    Close();
    if (descriptor == nullptr) {
        QFSetError(m_error, m_name, E_FAIL);
        return E_FAIL;
    }
    if (!SortAndStoreSegments(static_cast<const VMemClass*>(descriptor))) {
        const ULONG code = m_error.code;
        // Storing can fail after the table was allocated; this frees it.
        Close();
        m_error.code = code;
        return LONG(code);
    }
    m_open = true;
    // Reading starts at the lowest logical position, which need not be 0.
    m_pos = m_count > 0 ? m_segments[0].position : 0;
    return S_OK;
}

bool OrvoVMemFileIO::SortAndStoreSegments(const VMemClass* descriptor)
{
    // A segment count beyond what fits a 32-bit byte size, or a segment
    // whose bytes would leave the 32-bit image, is not an image.
    if (descriptor->count > 0x7FFFFFFFUL / sizeof(VMemSegment) ||
        (descriptor->count != 0 && descriptor->segments == nullptr)) {
        QFSetError(m_error, m_name, E_FAIL);
        return false;
    }
    if (descriptor->count != 0) {
        m_segments = new (std::nothrow) VMemSegment[descriptor->count];
        if (m_segments == nullptr) {
            QFSetError(m_error, m_name, E_OUTOFMEMORY);
            return false;
        }
        std::memcpy(m_segments, descriptor->segments, descriptor->count * sizeof(VMemSegment));
    }
    m_count = descriptor->count;
    for (ULONG i = 0; i < m_count; ++i) {
        // The sum needs 64 bits: position 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is
        // refused, where 32 bits would wrap to 0x10.
        if (ULONGLONG(m_segments[i].position) + m_segments[i].length > 0xFFFFFFFFULL ||
            (m_segments[i].address == 0 && m_segments[i].length != 0)) {
            QFSetError(m_error, m_name, E_FAIL);
            return false;
        }
    }
    const char* name = descriptor->name != nullptr ? descriptor->name : "";
    m_nameCopy = WtmsDupString(name);
    if (m_nameCopy == nullptr) {
        QFSetError(m_error, m_name, E_OUTOFMEMORY);
        return false;
    }
    // SegmentAt stops early and Seek takes the last entry as the image's end, so both depend on
    // ascending positions.
    for (ULONG i = 0; i < m_count; ++i) {
        for (ULONG j = i + 1; j < m_count; ++j) {
            if (m_segments[j].position < m_segments[i].position) {
                VMemSegment t = m_segments[i];
                m_segments[i] = m_segments[j];
                m_segments[j] = t;
            }
        }
    }
    return true;
}

void OrvoVMemFileIO::Close()
{
    delete[] m_segments;
    m_segments = nullptr;
    m_count = 0;
    delete[] m_nameCopy;
    m_nameCopy = nullptr;
    m_open = false;
    m_pos = 0;
}

LONG OrvoVMemFileIO::SegmentAt(ULONGLONG pos) const
{
    // With segments covering 0-99 and 200-299, position 99 gives 0 and position 100 gives -1. An
    // empty segment never matches.
    for (ULONG i = 0; i < m_count; ++i) {
        const VMemSegment& s = m_segments[i];
        if (s.position > pos) break;
        if (pos < ULONGLONG(s.position) + s.length) return LONG(i);
    }
    return -1;
}

ULONG OrvoVMemFileIO::Read(void* buffer, ULONG size, ULONG count)
{
    QFClearError(m_error);
    if (!m_open || size == 0) return 0;
    ULONGLONG wanted = ULONGLONG(size) * count;
    auto* out = static_cast<UCHAR*>(buffer);
    ULONGLONG done = 0;
    LONG i = SegmentAt(m_pos);
    while (i >= 0 && done < wanted) {
        const VMemSegment& s = m_segments[i];
        const ULONGLONG end = ULONGLONG(s.position) + s.length;
        // For 30 bytes from position 90, with segments 0-99 and 100-149, the first pass copies 10
        // and the second 20.
        ULONGLONG n = end - m_pos;
        if (n > wanted - done) n = wanted - done;
        std::memcpy(out + done, reinterpret_cast<const UCHAR*>(s.address) + (m_pos - s.position), size_t(n));
        done += n;
        m_pos += n;
        if (m_pos < end) break;
        // Only a segment that starts right after this one continues the read.
        i = SegmentAt(m_pos);
    }
    // Bytes of an incomplete last element are copied and passed over but not counted: 10 bytes at
    // size 4 return 2.
    return ULONG(done / size);
}

LONG OrvoVMemFileIO::Seek(LONG offset, LONG whence)
{
    if (!m_open || m_count == 0) return 0;
    if (whence == QF_SEEK_SET) {
        m_pos = m_segments[0].position;
    } else if (whence == QF_SEEK_END) {
        const VMemSegment& last = m_segments[m_count - 1];
        m_pos = ULONGLONG(last.position) + last.length;
    }
    // QF_SEEK_CUR has no branch above, so the offset then applies to the unchanged position.
    // Signed 64-bit arithmetic lets a target before 0 show as negative.
    const LONGLONG target = LONGLONG(m_pos) + offset;
    if (target < 0) return 0;
    const VMemSegment& last = m_segments[m_count - 1];
    // The end position lies in no segment, so it is allowed separately; a target inside a gap is
    // refused.
    if (SegmentAt(ULONGLONG(target)) < 0 && ULONGLONG(target) != ULONGLONG(last.position) + last.length) return 0;
    m_pos = ULONGLONG(target);
    return offset;
}

LONG OrvoVMemFileIO::Tell(ULONG)
{
    QFClearError(m_error);
    if (!m_open || m_count == 0) return 0;
    return LONG(m_pos);
}
