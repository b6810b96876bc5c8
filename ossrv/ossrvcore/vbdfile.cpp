/*
 * Keeps variable-size blocks in one file: a file header, an optional extra area, then blocks that
 * each start with a VBHeader. Deleted blocks form a linked list through the file, which Alloc
 * searches before it extends the end. The file header lives in a static table shared by the
 * objects that have the same path open, so they see one free list and one end. Header changes stay
 * in memory until Flush or a writing Close stores them. Create or Open must succeed before blocks
 * can be used, and both close the previous file first.
 */
#include "vbdfile.h"

#include <cstring>

const char VBDFile::VBDSignature[8] = {'V', 'B', 'D', 'F', 'I', 'L', 'E', 0};
// A record with count 0 is free. Otherwise its header is the current one and may be newer than the
// copy on disk.
VBDFile::TableRecord VBDFile::s_table[VBD_MAX_FILES];

namespace {

const TVCHAR kClosedName[] = TVTEXT("CLOSED_FILE");
// The last operation decides whether a transfer at the current position needs a seek first: a read
// after a write and a write after a read both get one.
const ULONG kLastRead = 0;
const ULONG kLastWrite = 1;
const ULONG kLastSeek = 2;
const ULONG kImagePiece = 2048;

void CopyPath(TVCHAR* to, const TVCHAR* from)
{
    ULONG i = 0;
    for (; i + 1 < VBD_PATH_CHARS && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}

// Compares character by character, so two spellings of the same file get separate records and
// separate headers.
bool SamePath(const TVCHAR* a, const TVCHAR* b)
{
    ULONG i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {}
    return a[i] == b[i];
}

// A path must be non-empty and fit the path fields with its terminator.
bool PathFits(const TVCHAR* path)
{
    if (path == nullptr || path[0] == 0) return false;
    for (ULONG i = 0; i < VBD_PATH_CHARS; ++i)
        if (path[i] == 0) return true;
    return false;
}

}  // namespace

VBDFile::VBDFile()
    : m_fastRead(0),
      m_image(nullptr),
      m_imagePos(0),
      m_handle(TV_INVALID_HANDLE),
      m_lastOp(kLastRead),
      m_state(1),
      m_imageSize(0),
      m_table(-1)
{
    CopyPath(m_path, kClosedName);
    m_errors = new EHandler;
}

VBDFile::~VBDFile()
{
    // Closing comes first because it may still signal errors through m_errors.
    Close(TRUE);
    delete m_errors;
}

void VBDFile::Signal(ULONG code, ULONG severity)
{
    if (m_errors != nullptr) m_errors->SignalException(code, severity, 1);
}

// Null while no file is attached. The pointer leads into the shared table, so a change made
// through it reaches every object on the same path.
VBDFileHeader* VBDFile::Hdr() { return m_table >= 0 ? &s_table[m_table].header : nullptr; }
const VBDFileHeader* VBDFile::Header() const { return m_table >= 0 ? &s_table[m_table].header : nullptr; }
ULONG VBDFile::End() const { return m_table >= 0 ? s_table[m_table].header.end : 0; }
ULONG VBDFile::HeaderSize() const { return m_table >= 0 ? s_table[m_table].header.headerSize : 0; }

// Clears the whole record before filling it, so no bytes of an earlier file reach the disk. With
// end equal to headerSize the block area is empty.
void VBDFile::InitHdr(ULONG headerSize)
{
    VBDFileHeader* h = Hdr();
    if (h == nullptr) return;
    std::memset(h, 0, sizeof(*h));
    std::memcpy(h->signature, VBDSignature, sizeof(h->signature));
    h->version = VBDVersion;
    h->freeHead = 0;
    h->end = headerSize;
    h->headerSize = headerSize;
    h->lastBlock = 0;
}

BOOL VBDFile::ReadHdr()
{
    VBDFileHeader* h = Hdr();
    return h != nullptr && ReadExact(h, sizeof(*h), 0);
}

BOOL VBDFile::WriteHdr()
{
    VBDFileHeader* h = Hdr();
    return h != nullptr && Write(h, sizeof(*h), 0, FALSE) == sizeof(*h);
}

// Returns 2, the open bit of m_state, on success and 0 otherwise. A full table gives 0 without a
// signal.
ULONG VBDFile::Create(const TVCHAR* path, ULONG extra)
{
    Close(TRUE);
    m_state = 5;
    // The limit on extra keeps the header size far from overflowing when the fixed header is added
    // below.
    if (!PathFits(path) || extra > 0x10000000UL) {
        Signal(16);
        return 0;
    }
    // A path already open shares its record; otherwise the first free one.
    LONG index = -1;
    for (LONG i = 0; i < VBD_MAX_FILES && index < 0; ++i)
        if (s_table[i].count != 0 && SamePath(s_table[i].path, path)) index = i;
    for (LONG i = 0; i < VBD_MAX_FILES && index < 0; ++i)
        if (s_table[i].count == 0) index = i;
    if (index < 0) return 0;

    HANDLE h = m_porting.CreateFile(path, TV_GENERIC_WRITE, 0, nullptr, 0, 0, nullptr);
    if (h != TV_INVALID_HANDLE) {
        m_porting.CloseFileHandle(h);
        h = m_porting.CreateFile(path, TV_GENERIC_READ | TV_GENERIC_WRITE, 0, nullptr, 0, 0, nullptr);
    }
    if (h == TV_INVALID_HANDLE) {
        Signal(VBDERR_CREATE);
        return 0;
    }
    m_handle = h;
    TableRecord& r = s_table[index];
    if (r.count++ == 0) CopyPath(r.path, path);
    m_state |= 2;
    // Has to be set before InitHdr and WriteHdr, which reach the header through m_table.
    m_table = index;
    CopyPath(m_path, path);
    m_lastOp = kLastRead;

    ULONG headerSize = extra + sizeof(VBDFileHeader);
    InitHdr(headerSize);
    WriteHdr();
    if (headerSize > sizeof(VBDFileHeader)) {
        UCHAR zero = 0;
        // Writing only the last byte stretches the file over the extra area; with 100 extra bytes
        // it is the 100th byte after the fixed header.
        Write(&zero, 1, headerSize - 1, FALSE);
    }
    return m_state & 2;
}

// Fails for an empty file, an unknown size or a read error. Too little memory is not a failure: it
// returns TRUE without an image, and reads go to the disk.
BOOL VBDFile::LoadImage()
{
    DWORD size = m_porting.GetFileSize(m_handle, nullptr);
    if (size == 0 || size == 0xFFFFFFFFUL || size > 0x7FFFFFFFUL - kImagePiece) return FALSE;
    // Rounds up to whole pieces, with a full spare piece for exact multiples: 5000 bytes give 3 *
    // 2048 = 6144, and so do 4096. The size limit above keeps this from overflowing.
    ULONG alloc = (size / kImagePiece + 1) * kImagePiece;
    m_image = static_cast<UCHAR*>(m_porting.OSmalloc(alloc));
    if (m_image == nullptr) {
        m_fastRead = 0;
        return TRUE;
    }
    for (ULONG at = 0; at < size; at += kImagePiece) {
        // The last piece takes what is left: 5000 bytes are read as 2048, 2048 and 904.
        ULONG n = size - at < kImagePiece ? size - at : kImagePiece;
        DWORD done = 0;
        if (!m_porting.SetFilePointer(m_handle, LONG(at), nullptr, 0) ||
            !m_porting.ReadFile(m_handle, m_image + at, n, &done, nullptr)) {
            m_porting.OSfree(m_image);
            m_image = nullptr;
            return FALSE;
        }
    }
    m_imageSize = size;
    m_imagePos = 0;
    return TRUE;
}

// Returns 2 on success and 0 otherwise. m_state becomes 1 for reading or 5 for reading and writing
// before anything can fail, and gains bit 2 only once a handle and a table record are available.
ULONG VBDFile::Open(const TVCHAR* path, AccessMode mode)
{
    Close(TRUE);
    DWORD access = TV_GENERIC_READ;
    if (mode == VBD_READONLY) {
        m_state = 1;
    } else {
        access |= TV_GENERIC_WRITE;
        m_state = 5;
    }
    if (!PathFits(path)) {
        Signal(16);
        return 0;
    }
    // The existing file only: a read-write open must not create it.
    HANDLE probe = m_porting.CreateFile(path, TV_GENERIC_READ, 0, nullptr, 0, 0, nullptr);
    if (probe == TV_INVALID_HANDLE) {
        Signal(VBDERR_OPEN);
        return 0;
    }
    if (access == TV_GENERIC_READ) {
        m_handle = probe;
    } else {
        m_porting.CloseFileHandle(probe);
        m_handle = m_porting.CreateFile(path, access, 0, nullptr, 0, 0, nullptr);
        if (m_handle == TV_INVALID_HANDLE) {
            Signal(VBDERR_OPEN);
            return 0;
        }
    }

    LONG index = -1;
    for (LONG i = 0; i < VBD_MAX_FILES; ++i) {
        if (s_table[i].count != 0 && SamePath(s_table[i].path, path)) {
            index = i;
            break;
        }
        // A free record is only a candidate: the walk goes on, because a later record may already
        // hold this path and must be shared.
        if (s_table[i].count == 0) index = i;
    }
    if (index < 0) {
        m_porting.CloseFileHandle(m_handle);
        m_handle = TV_INVALID_HANDLE;
        m_state &= ~2;
        return 0;
    }
    m_state |= 2;
    CopyPath(m_path, path);
    m_lastOp = kLastWrite;

    // The whole file in memory serves databases that are only read; a
    // writable file keeps reading the disk so that it sees its own writes.
    if (m_fastRead && mode == VBD_READONLY && !LoadImage()) {
        Close(FALSE);
        return 0;
    }

    TableRecord& r = s_table[index];
    m_table = index;
    // Only the first opener reads and checks the header. Later ones must use the one in memory,
    // since the disk may still have an older free list and end.
    const bool first = r.count == 0;
    DWORD fileSize = 0xFFFFFFFFUL;
    if (first) {
        if (!m_image)
            fileSize = m_porting.GetFileSize(m_handle, nullptr);
        else
            fileSize = m_imageSize;
        r.count = 1;
        CopyPath(r.path, path);
        // A header that cannot be read is zeroed, so it fails the signature test below and is
        // reported as a wrong type.
        if (!ReadHdr()) std::memset(&r.header, 0, sizeof(r.header));
    } else {
        ++r.count;
    }
    if (std::memcmp(r.header.signature, VBDSignature, sizeof(VBDSignature)) != 0) {
        Close(FALSE);
        Signal(VBDERR_WRONG_TYPE);
        return 0;
    }
    if (first) {
        // The header must describe a blocks area inside the file; a size
        // that cannot be read leaves only the end against it unchecked.
        const VBDFileHeader& h = r.header;
        // The terms are ordered so that end is known to cover the header before sizeof(VBHeader)
        // is taken from it, which keeps the subtraction from wrapping. A freeHead of 0 means an
        // empty free list.
        bool sound = h.headerSize >= sizeof(VBDFileHeader) && h.end >= h.headerSize &&
                     (fileSize == 0xFFFFFFFFUL || h.end <= fileSize) &&
                     (h.freeHead == 0 || (h.freeHead >= h.headerSize && h.freeHead <= h.end - sizeof(VBHeader))) &&
                     h.lastBlock <= h.end;
        if (!sound) {
            Close(FALSE);
            Signal(VBDERR_CORRUPT);
            return 0;
        }
    }
    return m_state & 2;
}

// May be called at any time, also when nothing is open, and Create, Open and the destructor rely
// on that. Open passes FALSE after a failed check so that a header it rejected is not written
// back.
void VBDFile::Close(BOOL writeHeader)
{
    if (Ready()) {
        if (Refs() > 1) Signal(VBDERR_STILL_REFERENCED);
        // Needs both the handle and the table record, so it comes before either is given up.
        if (writeHeader && Writable()) WriteHdr();
        if (m_handle != TV_INVALID_HANDLE && !m_porting.CloseFileHandle(m_handle)) Signal(VBDERR_CLOSE);
        m_handle = TV_INVALID_HANDLE;
        CopyPath(m_path, kClosedName);
        if (m_table >= 0) {
            TableRecord& r = s_table[m_table];
            // The record becomes free when its last object leaves; until then the header stays for
            // the others.
            if (r.count > 0 && --r.count == 0) r.path[0] = 0;
        }
        m_table = -1;
        if (m_image != nullptr) m_porting.OSfree(m_image);
        m_image = nullptr;
    } else if (m_handle != TV_INVALID_HANDLE) {
        // Half-open (a failed Open): the handle still goes back.
        m_porting.CloseFileHandle(m_handle);
        m_handle = TV_INVALID_HANDLE;
    }
    m_imageSize = 0;
    m_state &= ~2;
}

void VBDFile::Flush()
{
    if (!Writable()) return;
    WriteHdr();
    if (!m_porting.FlushFileBuffers(m_handle)) Signal(VBDERR_WRITE);
    Seek(0, 1);
}

// Takes effect at the next read-only Open. The flag survives Close, but a failed image allocation
// clears it.
void VBDFile::FastRead() { m_fastRead = 1; }

// Moves either the position in the memory image or the file pointer. The image position is not
// checked here; Read returns 0 when it lies at or past the end.
void VBDFile::Seek(ULONG offset, ULONG origin)
{
    if (!Ready()) {
        Signal(VBDERR_NOT_READY);
        return;
    }
    if (m_image != nullptr) {
        if (origin == 0)
            m_imagePos = offset;
        else if (origin == 1)
            m_imagePos += offset;
    } else if (!m_porting.SetFilePointer(m_handle, LONG(offset), nullptr, origin)) {
        Signal(VBDERR_SEEK);
    }
    m_lastOp = kLastSeek;
}

// Returns the bytes read, which may be fewer than count; ReadExact is for callers that need all of
// them. VBD_CURRENT as offset means no absolute seek.
ULONG VBDFile::Read(void* buffer, ULONG count, ULONG offset)
{
    if (!Ready()) {
        Signal(VBDERR_NOT_READY);
        return 0;
    }
    if (offset == VBD_CURRENT) {
        if (m_lastOp == kLastWrite) Seek(0, 1);
    } else {
        Seek(offset, 0);
    }
    if (m_image != nullptr) {
        if (m_imagePos >= m_imageSize) return 0;
        ULONG n = m_imageSize - m_imagePos;
        if (n > count) n = count;
        std::memcpy(buffer, m_image + m_imagePos, n);
        return n;
    }
    DWORD done = 0;
    BOOL ok = m_porting.ReadFile(m_handle, buffer, count, &done, nullptr);
    // Tested before ok, so a failed read that delivered nothing is also reported as empty, with
    // its own severity. Asking for 0 bytes is no error.
    if (done == 0 && count != 0) {
        Signal(VBDERR_NO_BYTES, VBD_SEVERITY_EMPTY_READ);
        return 0;
    }
    if (!ok) {
        Signal(VBDERR_READ);
        return 0;
    }
    m_lastOp = kLastRead;
    return done;
}

BOOL VBDFile::ReadExact(void* buffer, ULONG count, ULONG offset) { return Read(buffer, count, offset) == count; }

// Returns the bytes written. A failed write that stored some bytes signals VBDERR_WRITE and still
// returns their number, so callers compare the result with count.
ULONG VBDFile::Write(const void* buffer, ULONG count, ULONG offset, BOOL flush)
{
    if (!Writable()) {
        Signal(VBDERR_WRITE_REFUSED);
        return 0;
    }
    if (offset == VBD_CURRENT) {
        if (m_lastOp == kLastRead) Seek(0, 1);
    } else {
        Seek(offset, 0);
    }
    DWORD done = 0;
    if (!m_porting.WriteFile(m_handle, buffer, count, &done, nullptr)) {
        Signal(done == 0 ? VBDERR_EOF : VBDERR_WRITE);
        if (done == 0) return 0;
    }
    m_lastOp = kLastWrite;
    if (flush) {
        if (!m_porting.FlushFileBuffers(m_handle)) Signal(VBDERR_WRITE);
        Seek(0, 1);
    }
    return done;
}

// Checks only the magic. Size, state and link are left to the callers, which know what they
// expect.
BOOL VBDFile::ReadVBHdr(VBHeader* h, ULONG offset)
{
    if (!ReadExact(h, sizeof(*h), offset)) return FALSE;
    if (h->magic != VB_MAGIC) {
        Signal(VBDERR_BAD_MAGIC);
        return FALSE;
    }
    return TRUE;
}

BOOL VBDFile::WriteVBHdr(const VBHeader* h, ULONG offset) { return Write(h, sizeof(*h), offset, FALSE) == sizeof(*h); }

// Tells whether a whole block header fits between the file header and the end. Comparing with end
// first keeps the subtraction from wrapping.
BOOL VBDFile::FreeLinkValid(ULONG headerOffset) const
{
    const VBDFileHeader* h = Header();
    return h != nullptr && headerOffset >= h->headerSize && headerOffset <= h->end &&
           h->end - headerOffset >= sizeof(VBHeader);
}

// Takes the first free block that fits total, header included, and unlinks it. Returns its header
// offset, 0 when none fits and VBD_CURRENT on an error, so that Alloc does not extend the file
// when the list is damaged.
ULONG VBDFile::Reclaim(ULONG total)
{
    VBDFileHeader* hdr = Hdr();
    if (hdr == nullptr) return 0;
    // Every block takes at least 16 bytes: a longer walk is a cycle.
    ULONG limit = (hdr->end - hdr->headerSize) / sizeof(VBHeader) + 1;
    ULONG prev = 0;
    VBHeader prevHdr = {};
    for (ULONG at = hdr->freeHead, steps = 0; at != 0; ++steps) {
        if (steps > limit || !FreeLinkValid(at)) {
            Signal(VBDERR_CORRUPT);
            return VBD_CURRENT;
        }
        VBHeader b;
        if (!Ready() || !ReadVBHdr(&b, at)) return VBD_CURRENT;
        if (b.size < sizeof(VBHeader) || b.size > hdr->end - at || b.state == VB_IN_USE) {
            Signal(VBDERR_CORRUPT);
            return VBD_CURRENT;
        }
        ULONG link = 0;  // what takes this block's place in the list
        bool take = false;
        if (b.size == total) {
            link = b.next;
            take = true;
        } else if (b.size > total && b.size - total > sizeof(VBHeader)) {
            // The front is handed out and the rest stays free. For a total of 48, a block of 80
            // leaves 32 at offset 48, while one of 64 is passed over because the 16 left would
            // hold a header and no data. The rest is written before the list points to it, so a
            // failed write leaves the list as it was.
            VBHeader rest = {VB_MAGIC, b.size - total, VB_REMAINDER, b.next};
            if (!WriteVBHdr(&rest, at + total)) return VBD_CURRENT;
            link = at + total;
            take = true;
        }
        if (take) {
            if (prev == 0) {
                hdr->freeHead = link;
            } else {
                // Only the link of the preceding free block changes; its other fields go back as
                // they were read.
                prevHdr.next = link;
                if (!WriteVBHdr(&prevHdr, prev)) return VBD_CURRENT;
            }
            return at;
        }
        prev = at;
        prevHdr = b;
        at = b.next;
    }
    return 0;
}

// Returns the offset of the data, just behind the block header, or 0. For 32 bytes with end at
// 1000 and no free block that fits, total is 48, the block starts at 1000, end becomes 1048 and
// the result is 1016.
ULONG VBDFile::Alloc(ULONG size)
{
    VBDFileHeader* hdr = Hdr();
    if (!Writable() || hdr == nullptr) {
        Signal(VBDERR_WRITE_REFUSED);
        return 0;
    }
    if (size > 0x7FFFFFFFUL - sizeof(VBHeader)) return 0;
    ULONG total = size + sizeof(VBHeader);
    ULONG at = Reclaim(total);
    if (at == VBD_CURRENT) return 0;
    if (at == 0) {
        // Keeps every offset within a positive LONG, the type that Seek passes on.
        if (hdr->end > 0x7FFFFFFFUL - total) return 0;
        at = hdr->end;
        UCHAR zero = 0;
        // Writing the block's last byte makes the file long enough; end moves only after that
        // worked.
        if (Write(&zero, 1, at + total - 1, FALSE) != 1) return 0;
        hdr->end += total;
        hdr->lastBlock = at;
    }
    VBHeader b = {VB_MAGIC, total, VB_IN_USE, 0};
    if (!WriteVBHdr(&b, at)) return 0;
    if (at > hdr->lastBlock) hdr->lastBlock = at;
    return at + sizeof(VBHeader);
}

// Puts the block at the head of the free list. Neighbouring free blocks are not merged and the
// file does not shrink. A second Delete of the same block returns 0, since its state is no longer
// VB_IN_USE.
BOOL VBDFile::Delete(ULONG dataOffset)
{
    VBDFileHeader* hdr = Hdr();
    if (hdr == nullptr || dataOffset < sizeof(VBHeader) || !FreeLinkValid(dataOffset - sizeof(VBHeader))) return 0;
    ULONG at = dataOffset - sizeof(VBHeader);
    VBHeader b;
    if (!ReadVBHdr(&b, at) || b.state != VB_IN_USE) return 0;
    if (!Writable()) {
        Signal(VBDERR_WRITE_REFUSED);
        return 0;
    }
    b.state = VB_DELETED;
    b.next = hdr->freeHead;
    // The block has to carry its link before the head points to it; if this write fails, the list
    // is unchanged.
    if (!WriteVBHdr(&b, at)) return 0;
    hdr->freeHead = at;
    return 1;
}

// Does not carry the contents over: the caller writes the data again at the returned offset. With
// an unchanged size that is the same offset, because Delete puts the block first in the list and
// Reclaim takes an exact fit.
ULONG VBDFile::ReAlloc(ULONG dataOffset, ULONG size) { return Delete(dataOffset) ? Alloc(size) : 0; }

// Counts the free list by walking it, with the same limit against cycles as Reclaim. On a bad link
// it signals and returns the count reached so far.
ULONG VBDFile::VBDeleted()
{
    const VBDFileHeader* hdr = Header();
    if (hdr == nullptr) return 0;
    ULONG limit = (hdr->end - hdr->headerSize) / sizeof(VBHeader) + 1;
    ULONG n = 0;
    for (ULONG at = hdr->freeHead; at != 0 && Ready(); ++n) {
        VBHeader b;
        if (n > limit || !FreeLinkValid(at) || !ReadVBHdr(&b, at)) {
            Signal(VBDERR_CORRUPT);
            break;
        }
        at = b.next;
    }
    return n;
}

// Scans byte by byte for the block magic and returns the header's offset, or 0. A start of 0 or
// inside the file header begins at the first block; one at or past the end finds nothing.
ULONG VBDFile::FindFirstVB(ULONG start)
{
    const VBDFileHeader* hdr = Header();
    if (hdr == nullptr || hdr->end == hdr->headerSize) return 0;
    ULONG pos = start == 0 ? hdr->headerSize : start;
    if (pos >= hdr->end) pos = 0;
    if (pos != 0 && pos < hdr->headerSize) pos = hdr->headerSize;
    while (pos != 0 && pos + sizeof(VBHeader) < hdr->end && Ready()) {
        VBHeader b;
        if (Read(&b, sizeof(b), pos) != sizeof(b)) return 0;
        if (b.magic == VB_MAGIC) return pos;
        ++pos;
    }
    return 0;
}

// Returns the data offset of the first block in use from start on. Free blocks are jumped by their
// size: one of 48 bytes at 1000 continues the search at 1048.
ULONG VBDFile::FindFirstObject(ULONG start)
{
    const VBDFileHeader* hdr = Header();
    if (hdr == nullptr) return 0;
    for (ULONG at = FindFirstVB(start); at != 0;) {
        VBHeader b;
        if (!ReadExact(&b, sizeof(b), at)) return 0;
        if (b.state == VB_IN_USE) return at + sizeof(VBHeader);
        // A size that does not move forward is skipped byte by byte.
        ULONG next = b.size >= sizeof(VBHeader) && b.size <= hdr->end - at ? at + b.size : at + 1;
        at = next >= hdr->end ? 0 : FindFirstVB(next);
    }
    return 0;
}

// Gives the data bytes of a block in use, its size less the header: 48 gives 32. The result is 0
// for an offset that is no such block, and also for a block allocated with size 0.
ULONG VBDFile::BlockCapacity(ULONG dataOffset)
{
    const VBDFileHeader* hdr = Header();
    if (hdr == nullptr || dataOffset < sizeof(VBHeader) || !FreeLinkValid(dataOffset - sizeof(VBHeader))) return 0;
    ULONG at = dataOffset - sizeof(VBHeader);
    VBHeader b;
    if (!ReadExact(&b, sizeof(b), at) || b.magic != VB_MAGIC || b.state != VB_IN_USE) return 0;
    if (b.size < sizeof(VBHeader) || b.size > hdr->end - at) return 0;
    return b.size - sizeof(VBHeader);
}

BOOL VBDFile::Exists(const TVCHAR* path)
{
    if (!PathFits(path)) return 0;
    HANDLE h = m_porting.CreateFile(path, TV_GENERIC_READ, 0, nullptr, 0, 0, nullptr);
    if (h == TV_INVALID_HANDLE) return 0;
    m_porting.CloseFileHandle(h);
    return 1;
}

LONG VBDFile::FileSize(const TVCHAR* path)
{
    if (!PathFits(path)) return -1;
    // For an open file the header's end is returned, which may differ from the size on disk; other
    // files are opened briefly to ask. Failure gives -1.
    for (LONG i = 0; i < VBD_MAX_FILES; ++i)
        if (s_table[i].count != 0 && SamePath(s_table[i].path, path)) return LONG(s_table[i].header.end);
    HANDLE h = m_porting.CreateFile(path, TV_GENERIC_READ, 0, nullptr, 0, 0, nullptr);
    if (h == TV_INVALID_HANDLE) {
        Signal(VBDERR_OPEN);
        return -1;
    }
    DWORD size = m_porting.GetFileSize(h, nullptr);
    m_porting.CloseFileHandle(h);
    return size == 0xFFFFFFFFUL ? -1 : LONG(size);
}
