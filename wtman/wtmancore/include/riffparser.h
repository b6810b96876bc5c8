// The RIFF chunk-tree walker of the bank readers. It keeps a stack of the
// chunks it is inside (the top is the current chunk) and offers descend,
// ascend, sibling and depth-first moves, chunk searches and a bounded data
// stream over one chunk. Every chunk it enters lies inside its parent (the
// root inside the source), so a reader that stays within the current chunk
// never reads past what its container holds. A failed move or search leaves
// the parser on the chunk where it started; one that memory stopped fails
// with E_OUTOFMEMORY, never as a chunk not found.
#pragma once

#include "fileio.h"

#define QF_NOT_RIFF 0x80000001UL
#define QF_BAD_LEVEL 0x80000002UL
#define QF_NOT_FOUND 0x80000003UL
#define QF_NO_CHUNK 0x80000004UL
// Codes of the format readers.
#define QF_ROM_MISMATCH 0x80000005UL
#define QF_BANK_LOAD 0x80000006UL
#define QF_OBJECT_LOAD 0x80000007UL
#define QF_SAMPLE_DATA 0x80000008UL
#define QF_BAD_TYPE 0x80000009UL

// FOURCC as the little-endian word read from a file.
constexpr ULONG QFFourCC(const char* s)
{
    return ULONG(UCHAR(s[0])) | ULONG(UCHAR(s[1])) << 8 | ULONG(UCHAR(s[2])) << 16 | ULONG(UCHAR(s[3])) << 24;
}

struct chunkList {
    ULONG id;
    ULONG size;      // as stored
    ULONG listType;  // "RIFF"/"LIST" chunks; else 0
    LONG dataPos;    // after the header (after the list type for lists)
    chunkList* parent;
};

// A saved parser position.
class RIFFPosition {
public:
    RIFFPosition() = default;
    ~RIFFPosition() { Clear(); }
    RIFFPosition(const RIFFPosition&) = delete;
    RIFFPosition& operator=(const RIFFPosition&) = delete;
    void Clear();
    bool IsSet() const { return m_top != nullptr; }

private:
    friend class RIFFParser;
    chunkList* m_top = nullptr;
    ULONG m_searchMode = 0;
    ULONG m_searchId = 0;
    LONG m_scopeEnd = 0;
    ULONG m_streamLength = 0;
};

class RIFFParser {
public:
    static const ULONG RIFF;
    static const ULONG LIST;
    static int bRIFFDebug;

    RIFFParser() { QFClearError(m_error); }
    ~RIFFParser() { CloseRIFF(); }
    RIFFParser(const RIFFParser&) = delete;
    RIFFParser& operator=(const RIFFParser&) = delete;

    ULONG OpenRIFF(QFSOURCEALLOC allocator, const TVCHAR* path, IasOSSrv* os);
    ULONG OpenRIFF(QFSOURCEALLOC allocator, VMemClass* descriptor);
    ULONG CloseRIFF();
    ULONG RIFFClose();
    bool IsOpen() const { return m_source != nullptr; }

    ULONG Reset();
    ULONG Descend();
    ULONG Ascend(ULONG stay);
    ULONG Traverse(ULONG ignored = 0);
    ULONG TraverseInOrder();
    ULONG FindChunk(ULONG id, ULONG scope, ULONG depth);
    ULONG FindNextChunk();
    ULONG FindChunkAtPosition(LONG dataPos);
    LONG GetNextChunkPosition() const;

    ULONG StartDataStream();
    ULONG StopDataStream();
    // Bytes really read; a short read leaves QF_SAMPLE_DATA in the record.
    ULONG ReadDataStream(void* buffer, ULONG count);
    void SeekDataStream(LONG delta);

    ULONG GetCurPosition(RIFFPosition& position);
    ULONG SetCurPosition(RIFFPosition& position);

    ULONG RIFFRead(void* buffer, ULONG size, ULONG count);
    LONG RIFFSeek(LONG offset, LONG whence);
    LONG RIFFTell(ULONG flag);

    // Whether memory the walk or its source needed was refused since the
    // source was opened: a search or a move that failed since, or a chunk
    // a reader took for absent, may have failed for want of memory rather
    // than for what the source holds, so what was read of it is not whole.
    bool MemoryRefused() const { return m_memoryRefused; }
    // Records a refusal of memory a reader of the source met: E_OUTOFMEMORY.
    ULONG NoMemory();

    // The current chunk, or null.
    const chunkList* Current() const { return m_top; }
    const char* GetPathName() { return m_source != nullptr ? m_source->GetPathName() : ""; }
    // End of a chunk's data, without pad; the root ends where the source does
    // when that comes first.
    LONGLONG ChunkEnd(const chunkList* c) const;
    static bool IsList(ULONG id) { return id == RIFF || id == LIST; }

    QFERRORREC m_error;
    const char* const m_name = "RIFF";

private:
    ULONG Fail(ULONG code);
    ULONG OpenSource(QFSOURCEALLOC allocator, void* source, IasOSSrv* os);
    ULONG InitRIFF();
    // Reads the header at pos as a child of parent (null: the root); null
    // with the code in *code when it does not fit or memory runs out.
    chunkList* ReadChunkHeader(LONG pos, const chunkList* parent, ULONG* code);
    void FreeStack(chunkList* top, const chunkList* stopAt);
    static chunkList* CopyStack(const chunkList* top);
    ULONG StepInOrder();
    ULONG Restore(RIFFPosition& start, ULONG code);
    // Makes the saved position current, taking its stack.
    void Adopt(RIFFPosition& position);

    OrvoAbstractFileIO* m_source = nullptr;
    chunkList* m_top = nullptr;
    chunkList* m_root = nullptr;
    ULONG m_searchMode = 0;
    ULONG m_searchId = 0;
    LONG m_scopeEnd = 0;
    ULONG m_streamLength = 0;
    ULONG m_streamOffset = 0;
    ULONG m_riffSize = 0;
    bool m_memoryRefused = false;
};
