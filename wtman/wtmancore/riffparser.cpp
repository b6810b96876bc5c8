/*
 * Walks the chunk tree of a RIFF file through a source object made by the caller's allocator
 * function. The current place is a stack of nodes linked through parent, from m_top down to
 * m_root; moves push, pop or replace the top node and leave the source at that chunk's data.
 * Searches copy the stack, take depth-first or sibling steps, and on failure take the copy back. A
 * plain chunk's bytes are read between StartDataStream and StopDataStream. RIFFRead, RIFFSeek and
 * RIFFTell overwrite m_error with the source's, so a failure has to be recorded after the last of
 * them.
 */
#include "riffparser.h"

#include <new>

const ULONG RIFFParser::RIFF = QFFourCC("RIFF");
const ULONG RIFFParser::LIST = QFFourCC("LIST");
int RIFFParser::bRIFFDebug = 0;

namespace {

const ULONG kNoMemory = ULONG(E_OUTOFMEMORY);

// A step that moved, or that memory stopped: either ends a walk, which must
// not go on as though the chunk it could not enter were not there.
bool Ends(ULONG code) { return code == 0 || code == kNoMemory; }

}  // namespace

void RIFFPosition::Clear()
{
    while (m_top != nullptr) {
        chunkList* parent = m_top->parent;
        delete m_top;
        m_top = parent;
    }
}

ULONG RIFFParser::Fail(ULONG code)
{
    // The flag stays set until the next OpenSource, so it outlives the QFClearError calls of later
    // moves.
    if (code == kNoMemory) m_memoryRefused = true;
    QFSetError(m_error, m_name, code);
    return code;
}

ULONG RIFFParser::NoMemory() { return Fail(kNoMemory); }

LONGLONG RIFFParser::ChunkEnd(const chunkList* c) const
{
    // The root is measured by m_riffSize, which InitRIFF may have cut to the real file length, not
    // by the size in its header. A list's dataPos lies past its type word, which its size counts,
    // hence the 4: a LIST at 12 with size 20 has dataPos 24 and ends at 24 - 4 + 20 = 40.
    const ULONG size = c->parent == nullptr ? m_riffSize : c->size;
    return LONGLONG(c->dataPos) - (IsList(c->id) ? 4 : 0) + size;
}

LONG RIFFParser::GetNextChunkPosition() const
{
    if (m_top == nullptr) return 0;
    // An odd chunk is followed by a pad byte: data at 20 with size 5 ends at 25 and the next
    // header is at 26. Larger sums are held at the LONG maximum instead of wrapping to a negative
    // position.
    const LONGLONG next = ChunkEnd(m_top) + (m_top->size & 1);
    return next > 0x7FFFFFFFLL ? LONG(0x7FFFFFFF) : LONG(next);
}

// Open and close

ULONG RIFFParser::OpenRIFF(QFSOURCEALLOC allocator, const TVCHAR* path, IasOSSrv* os)
{
    if (path == nullptr) return E_UNEXPECTED;
    return OpenSource(allocator, const_cast<TVCHAR*>(path), os);
}

ULONG RIFFParser::OpenRIFF(QFSOURCEALLOC allocator, VMemClass* descriptor)
{
    return OpenSource(allocator, descriptor, nullptr);
}

ULONG RIFFParser::OpenSource(QFSOURCEALLOC allocator, void* source, IasOSSrv* os)
{
    CloseRIFF();
    QFClearError(m_error);
    m_memoryRefused = false;
    if (allocator == nullptr) return Fail(E_UNEXPECTED);
    m_source = allocator();
    if (m_source == nullptr) return NoMemory();
    const LONG hr = os != nullptr ? m_source->Open(source, 0, os) : m_source->Open(source, 0);
    if (hr != 0 || QFFailed(m_source->m_error)) {
        // The error is copied out before RIFFClose deletes the source that holds it. RIFFClose is
        // called directly because CloseRIFF would clear m_error through Reset.
        m_error = m_source->m_error;
        const ULONG code = hr != 0 ? ULONG(hr) : m_error.code;
        if (code == kNoMemory) m_memoryRefused = true;
        RIFFClose();
        return code;
    }
    return InitRIFF();
}

ULONG RIFFParser::InitRIFF()
{
    // The source's real end bounds the root: a file shorter than its
    // header claims is walked up to where it ends.
    RIFFSeek(0, QF_SEEK_END);
    const LONG end = RIFFTell(0);
    RIFFSeek(0, QF_SEEK_SET);
    ULONG header[3] = {0, 0, 0};
    ULONG code = 0;
    if (end < 12 || RIFFRead(header, 4, 3) != 3 || header[0] != RIFF) {
        code = QF_NOT_RIFF;
    } else {
        m_riffSize = header[1];
        // A 100-byte file whose header claims 200 gets 92, so ChunkEnd puts the root's end at 12 -
        // 4 + 92 = 100. The sum is 64-bit so that a claimed size near 0xFFFFFFFF cannot wrap and
        // pass the test.
        if (ULONGLONG(end) < ULONGLONG(m_riffSize) + 8) m_riffSize = ULONG(end) - 8;
        if (m_riffSize < 4) code = QF_NOT_RIFF;
    }
    if (code == 0) {
        m_root = new (std::nothrow) chunkList{RIFF, header[1], header[2], 12, nullptr};
        if (m_root == nullptr) code = E_OUTOFMEMORY;
    }
    if (code != 0) {
        // Reset, inside CloseRIFF, clears m_error, so Fail has to come second.
        CloseRIFF();
        return Fail(code);
    }
    m_top = m_root;
    RIFFSeek(m_root->dataPos, QF_SEEK_SET);
    QFClearError(m_error);
    return 0;
}

ULONG RIFFParser::CloseRIFF()
{
    Reset();
    return RIFFClose();
}

ULONG RIFFParser::RIFFClose()
{
    FreeStack(m_top, nullptr);
    m_top = m_root = nullptr;
    m_streamLength = m_streamOffset = 0;
    if (m_source != nullptr) {
        m_source->Close();
        delete m_source;
        m_source = nullptr;
    }
    return 0;
}

void RIFFParser::FreeStack(chunkList* top, const chunkList* stopAt)
{
    while (top != nullptr && top != stopAt) {
        chunkList* parent = top->parent;
        delete top;
        top = parent;
    }
}

// Moves

chunkList* RIFFParser::ReadChunkHeader(LONG pos, const chunkList* parent, ULONG* code)
{
    // The new node belongs to the caller, which also sets its parent. On a null return code tells
    // a chunk that does not fit or cannot be read (QF_BAD_LEVEL) from lack of memory, and the
    // source is left wherever reading stopped, so callers seek back.
    const LONGLONG parentEnd = ChunkEnd(parent);
    *code = QF_BAD_LEVEL;
    if (pos < 0 || LONGLONG(pos) + 8 > parentEnd) return nullptr;
    RIFFSeek(pos, QF_SEEK_SET);
    ULONG header[2];
    if (RIFFRead(header, 4, 2) != 2) return nullptr;
    ULONG listType = 0;
    LONG dataPos = pos + 8;
    if (IsList(header[0])) {
        // A list counts its type in its size.
        if (header[1] < 4 || LONGLONG(pos) + 12 > parentEnd || RIFFRead(&listType, 4, 1) != 1) return nullptr;
        dataPos += 4;
    }
    // The chunk must lie inside its parent (its pad byte may be missing at
    // the very end).
    if (LONGLONG(pos) + 8 + header[1] > parentEnd) return nullptr;
    auto* node = new (std::nothrow) chunkList{header[0], header[1], listType, dataPos, nullptr};
    if (node == nullptr) *code = E_OUTOFMEMORY;
    QFClearError(m_error);
    return node;
}

ULONG RIFFParser::Reset()
{
    if (m_top != nullptr) {
        FreeStack(m_top, m_root);
        m_top = m_root;
        m_streamLength = m_streamOffset = 0;
        RIFFSeek(m_root->dataPos, QF_SEEK_SET);
    }
    QFClearError(m_error);
    return 0;
}

ULONG RIFFParser::Descend()
{
    if (m_top == nullptr) return Fail(QF_NO_CHUNK);
    if (!IsList(m_top->id)) return Fail(QF_BAD_LEVEL);
    // A list that holds nothing but its type has no child.
    if (LONGLONG(m_top->dataPos) + 8 > ChunkEnd(m_top)) return Fail(QF_NO_CHUNK);
    ULONG code;
    chunkList* child = ReadChunkHeader(m_top->dataPos, m_top, &code);
    if (child == nullptr) {
        RIFFSeek(m_top->dataPos, QF_SEEK_SET);
        return Fail(code);
    }
    child->parent = m_top;
    m_top = child;
    m_streamLength = m_streamOffset = 0;
    RIFFSeek(m_top->dataPos, QF_SEEK_SET);
    return 0;
}

ULONG RIFFParser::Traverse(ULONG)
{
    if (m_top == nullptr) return Fail(QF_NO_CHUNK);
    if (m_top->parent == nullptr) return Fail(QF_BAD_LEVEL);
    ULONG code;
    // The sibling is read and checked before m_top is deleted, so a failure keeps the current
    // chunk.
    chunkList* next = ReadChunkHeader(GetNextChunkPosition(), m_top->parent, &code);
    if (next == nullptr) {
        RIFFSeek(m_top->dataPos, QF_SEEK_SET);
        return Fail(code);
    }
    next->parent = m_top->parent;
    delete m_top;
    m_top = next;
    m_streamLength = m_streamOffset = 0;
    RIFFSeek(m_top->dataPos, QF_SEEK_SET);
    return 0;
}

// With stay set the parent becomes current, otherwise the parent's next sibling does. In the
// second case the child node is kept until Traverse succeeds; Traverse deletes the parent only on
// success, so after a failure the child can be put back with its chain whole.
ULONG RIFFParser::Ascend(ULONG stay)
{
    if (m_top == nullptr || m_top->parent == nullptr) return Fail(QF_BAD_LEVEL);
    chunkList* child = m_top;
    m_top = child->parent;
    m_streamLength = m_streamOffset = 0;
    RIFFSeek(m_top->dataPos, QF_SEEK_SET);
    if (stay) {
        delete child;
        return 0;
    }
    if (const ULONG code = Traverse()) {
        m_top = child;
        RIFFSeek(child->dataPos, QF_SEEK_SET);
        return Fail(code == kNoMemory ? kNoMemory : QF_BAD_LEVEL);
    }
    delete child;
    return 0;
}

// One depth-first step without restoring on failure: 0, QF_NOT_FOUND at
// the walk's end, or E_OUTOFMEMORY when a chunk could not be entered for
// want of memory.
ULONG RIFFParser::StepInOrder()
{
    if (m_top == nullptr) return QF_NO_CHUNK;
    ULONG code;
    // The order is first child, then next sibling, then the next sibling of the nearest ancestor
    // that has one. A child or sibling that cannot be read counts as absent; only lack of memory
    // stops the walk early.
    if (IsList(m_top->id) && Ends(code = Descend())) return code;
    if (m_top->parent != nullptr && Ends(code = Traverse())) return code;
    for (;;) {
        if (Ends(code = Ascend(0))) return code;
        // Ascend(0) failed and left the same chunk current. Under the root there is no ancestor
        // left to try; deeper down, climb one level and try from there.
        if (m_top->parent == nullptr || m_top->parent->parent == nullptr) return QF_NOT_FOUND;
        Ascend(1);
    }
}

// Back to the saved position, whose stack the parser takes (no memory is
// needed, so a failed search always ends where it started), failing with
// code: QF_NOT_FOUND, or E_OUTOFMEMORY when memory stopped the walk.
ULONG RIFFParser::Restore(RIFFPosition& start, ULONG code)
{
    // Code 0 comes from a FindNextChunk that left its scope, and becomes QF_NOT_FOUND. Fail
    // follows Adopt because the seek in Adopt overwrites m_error.
    code = code == kNoMemory ? kNoMemory : QF_NOT_FOUND;
    Adopt(start);
    return Fail(code);
}

ULONG RIFFParser::TraverseInOrder()
{
    RIFFPosition start;
    if (GetCurPosition(start) != 0) return m_error.code;
    const ULONG code = StepInOrder();
    if (code == 0) {
        QFClearError(m_error);
        return 0;
    }
    return Restore(start, code);
}

ULONG RIFFParser::FindChunkAtPosition(LONG dataPos)
{
    RIFFPosition start;
    if (GetCurPosition(start) != 0) return m_error.code;
    Reset();
    // A list's dataPos is 12 past its header, a plain chunk's 8. The root, at 12, matches without
    // a step.
    while (m_top->dataPos != dataPos) {
        if (const ULONG code = StepInOrder()) return Restore(start, code);
    }
    QFClearError(m_error);
    return 0;
}

static bool Matches(const chunkList* c, ULONG id) { return c->id == id || c->listType == id; }

ULONG RIFFParser::FindChunk(ULONG id, ULONG scope, ULONG depth)
{
    QFClearError(m_error);
    if (m_top == nullptr) return Fail(QF_NO_CHUNK);
    // Mode 1 walks whole subtrees; other values, possible only with scope 1, keep to siblings.
    m_searchMode = scope == 1 ? depth : 1;
    m_searchId = id;
    RIFFPosition start;
    if (GetCurPosition(start) != 0) return m_error.code;
    if (scope == 1) {
        if (!IsList(m_top->id)) Ascend(1);
    } else {
        Reset();
    }
    if (Matches(m_top, id)) return 0;
    // Past the list's end: a last child that ends with its list is in scope.
    const LONGLONG scopeEnd = ChunkEnd(m_top) + 4 + (m_top->size & 1);
    // For a list ending at 40 the limit is 44. Its last child has next position 40 and passes,
    // while a chunk after the list takes at least 8 bytes, so its next position is 48 or more.
    m_scopeEnd = scopeEnd > 0x7FFFFFFFLL ? LONG(0x7FFFFFFF) : LONG(scopeEnd);
    ULONG code = Descend();
    if (code == 0) {
        if (Matches(m_top, id)) return 0;
        // On failure this goes back to the first child, and the Restore below then goes back to
        // where FindChunk began.
        code = FindNextChunk();
        if (code == 0) return 0;
    }
    return Restore(start, code);
}

ULONG RIFFParser::FindNextChunk()
{
    RIFFPosition start;
    if (GetCurPosition(start) != 0) return m_error.code;
    ULONG code = 0;
    for (;;) {
        if (m_searchMode == 1) {
            if ((code = StepInOrder()) != 0) break;
            const LONG next = GetNextChunkPosition();
            // Sibling mode needs no such test, since Traverse cannot pass the parent's end.
            if (next >= m_scopeEnd || next < 0) break;
        } else if ((code = Traverse()) != 0) {
            break;
        }
        if (Matches(m_top, m_searchId)) {
            QFClearError(m_error);
            return 0;
        }
    }
    return Restore(start, code);
}

// Data stream

ULONG RIFFParser::StartDataStream()
{
    if (m_top == nullptr) return Fail(QF_NO_CHUNK);
    if (IsList(m_top->id)) return Fail(QF_BAD_LEVEL);
    RIFFSeek(m_top->dataPos, QF_SEEK_SET);
    // The pad byte of an odd chunk belongs to the stream when the parent holds it.
    LONGLONG end = ChunkEnd(m_top) + (m_top->size & 1);
    if (m_top->parent != nullptr && end > ChunkEnd(m_top->parent)) end = ChunkEnd(m_top->parent);
    // A length of 0 also means that no stream is open. A 5-byte chunk whose pad byte lies inside
    // the parent streams 6 bytes.
    m_streamLength = ULONG(end - m_top->dataPos);
    m_streamOffset = 0;
    return 0;
}

ULONG RIFFParser::StopDataStream()
{
    if (m_top == nullptr) return Fail(QF_NO_CHUNK);
    if (m_streamLength == 0) return Fail(QF_BAD_LEVEL);
    RIFFSeek(m_top->dataPos, QF_SEEK_SET);
    m_streamLength = m_streamOffset = 0;
    return 0;
}

ULONG RIFFParser::ReadDataStream(void* buffer, ULONG count)
{
    QFClearError(m_error);
    if (m_streamLength == 0 || buffer == nullptr) return 0;
    ULONG want = m_streamLength - m_streamOffset;
    if (count < want) want = count;
    const ULONG got = want != 0 ? RIFFRead(buffer, 1, want) : 0;
    m_streamOffset += got;
    // A request that reaches the end closes the stream. With length 10 and offset 6, a count of 4
    // or more returns 4 bytes and closes it, while a count of 3 leaves it open at offset 9.
    const bool reachedEnd = ULONGLONG(m_streamOffset - got) + count >= m_streamLength;
    if (got < want) {
        QFSetError(m_error, m_name, QF_SAMPLE_DATA);
        StopDataStream();
        // StopDataStream seeks, which replaces m_error, so the error is set again.
        QFSetError(m_error, m_name, QF_SAMPLE_DATA);
    } else if (reachedEnd) {
        StopDataStream();
    }
    return got;
}

void RIFFParser::SeekDataStream(LONG delta)
{
    if (m_streamLength == 0) return;
    const LONGLONG target = LONGLONG(m_streamOffset) + delta;
    // The target must lie before the end: with length 10 and offset 6, a delta of 3 moves to 9,
    // but 4 rewinds to the start and reports QF_NOT_FOUND.
    if (target < 0 || target >= LONGLONG(m_streamLength)) {
        RIFFSeek(m_top->dataPos, QF_SEEK_SET);
        m_streamOffset = 0;
        QFSetError(m_error, m_name, QF_NOT_FOUND);
        return;
    }
    RIFFSeek(m_top->dataPos + LONG(target), QF_SEEK_SET);
    m_streamOffset = ULONG(target);
}

// Positions

chunkList* RIFFParser::CopyStack(const chunkList* top)
{
    chunkList* copyTop = nullptr;
    // link points at the field that takes the next node, so the copy keeps the order from top to
    // root.
    chunkList** link = &copyTop;
    for (const chunkList* c = top; c != nullptr; c = c->parent) {
        auto* node = new (std::nothrow) chunkList{c->id, c->size, c->listType, c->dataPos, nullptr};
        if (node == nullptr) {
            while (copyTop != nullptr) {
                chunkList* parent = copyTop->parent;
                delete copyTop;
                copyTop = parent;
            }
            return nullptr;
        }
        *link = node;
        link = &node->parent;
    }
    return copyTop;
}

ULONG RIFFParser::GetCurPosition(RIFFPosition& position)
{
    position.Clear();
    if (m_top == nullptr) return Fail(QF_NO_CHUNK);
    position.m_top = CopyStack(m_top);
    if (position.m_top == nullptr) return Fail(E_OUTOFMEMORY);
    position.m_searchMode = m_searchMode;
    position.m_searchId = m_searchId;
    position.m_scopeEnd = m_scopeEnd;
    position.m_streamLength = m_streamLength;
    return 0;
}

ULONG RIFFParser::SetCurPosition(RIFFPosition& position)
{
    if (position.m_top == nullptr || m_source == nullptr) return Fail(QF_NO_CHUNK);
    RIFFPosition copy;
    // The caller keeps its own stack and can return to it again. A failed copy leaves the parser
    // where it was.
    copy.m_top = CopyStack(position.m_top);
    if (copy.m_top == nullptr) return Fail(E_OUTOFMEMORY);
    copy.m_searchMode = position.m_searchMode;
    copy.m_searchId = position.m_searchId;
    copy.m_scopeEnd = position.m_scopeEnd;
    copy.m_streamLength = position.m_streamLength;
    Adopt(copy);
    return 0;
}

void RIFFParser::Adopt(RIFFPosition& position)
{
    // The stack changes owner without any allocation. position must hold at least one node, and
    // m_root has to be found again because the old one was just freed.
    FreeStack(m_top, nullptr);
    m_top = position.m_top;
    position.m_top = nullptr;
    m_root = m_top;
    while (m_root->parent != nullptr) m_root = m_root->parent;
    m_searchMode = position.m_searchMode;
    m_searchId = position.m_searchId;
    m_scopeEnd = position.m_scopeEnd;
    m_streamLength = position.m_streamLength;
    RIFFSeek(m_top->dataPos + (m_streamLength != 0 ? LONG(m_streamOffset) : 0), QF_SEEK_SET);
}

// Pass-through

ULONG RIFFParser::RIFFRead(void* buffer, ULONG size, ULONG count)
{
    if (m_source == nullptr) {
        QFSetError(m_error, m_name, E_UNEXPECTED);
        return 0;
    }
    const ULONG got = m_source->Read(buffer, size, count);
    m_error = m_source->m_error;
    return got;
}

LONG RIFFParser::RIFFSeek(LONG offset, LONG whence)
{
    if (m_source == nullptr) {
        QFSetError(m_error, m_name, E_UNEXPECTED);
        return 0;
    }
    const LONG r = m_source->Seek(offset, whence);
    m_error = m_source->m_error;
    return r;
}

LONG RIFFParser::RIFFTell(ULONG flag)
{
    if (m_source == nullptr) {
        QFSetError(m_error, m_name, E_UNEXPECTED);
        return 0;
    }
    const LONG r = m_source->Tell(flag);
    m_error = m_source->m_error;
    return r;
}
