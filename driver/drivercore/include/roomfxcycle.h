// The buffer cycle: the delay voices' private 16-bit mono copy of a buffer
// source's sound, in which entry i is the first difference of the mono mix,
// mono(i + 1) - mono(i), and the last entry closes the loop, mono(first) -
// mono(last). The copy is kept page by page (2048 entries, 4096 bytes):
// each page carries a generation word that is brought level with the
// sound's own when the page is converted.
#pragma once

#include "iasossrv.h"
#include "tvtypes.h"

#define RFCYCLE_PAGE_BYTES 4096UL
#define RFCYCLE_PAGE_ENTRIES 2048UL

// The cycle's head as the hardware sees it: the delay voices hand the
// hardware a pointer to Pages, so Pages and the generation words follow
// each other in this order.
struct BufferCycle {
    ULONG One;             // 1
    BufferCycle* Link[2];  // both point at the cycle itself
    ULONG Reserved;
    ULONG Repeat;         // 4096 / length for sounds below 2048 bytes, else 1
    ULONG Capacity;       // pages the generation words cover
    ULONG InUse;          // pages of the current copy
    void* Pages;          // page run of the copy (null until allocated)
    ULONG Generation[1];  // Capacity words, 0 = never copied
};
#if !defined(TV_NATIVE)
static_assert(sizeof(void*) != 4 || sizeof(BufferCycle) == 36, "the cycle's head is eight words");
#endif

// The copy of one sound and the sound's own page generations.
class RFCycleCopy {
public:
    RFCycleCopy() = default;
    ~RFCycleCopy() { Destroy(); }
    RFCycleCopy(const RFCycleCopy&) = delete;
    RFCycleCopy& operator=(const RFCycleCopy&) = delete;

    // The cycle and the generation words of a sound of `bytes` bytes (every
    // sound generation 1, every cycle generation 0). E_FAIL without memory
    // or for an empty sound.
    HRESULT Create(IasOSSrv* os, ULONG bytes);
    void Destroy();

    // The sound the copy is made from: its first byte, its frames and their
    // layout (format code 4 = 8-bit unsigned, 32 = 16-bit signed; others and
    // more than two channels give silence). A change of layout drops the
    // pages: NeedsPages until InitializePages. E_INVALIDARG (and no sound)
    // for an empty sound or one longer than the cycle was made for.
    HRESULT SetSound(const unsigned char* data, ULONG frames, ULONG frameSize, ULONG format, ULONG channels);
    bool NeedsPages() const { return m_cycle == nullptr || m_cycle->Pages == nullptr; }
    // Pages for the current sound, zeroed and never copied. E_FAIL without
    // memory (the cycle then stays without pages).
    HRESULT InitializePages();
    void FreePages();
    // Takes the pages from the copy without freeing them, for voices that
    // still play them; FreeRun frees them once none does.
    void* DetachPages();
    void FreeRun(void* pages);

    // The owner rewrote [offset, offset + length) bytes of the sound.
    // CopyRange converts at once the entries that depend on those frames
    // (S_FALSE, nothing done, without pages); MarkRange leaves them to the
    // next page walk by moving the touched pages' sound generation on. Both
    // E_INVALIDARG for a range outside the sound.
    HRESULT CopyRange(ULONG offset, ULONG length);
    HRESULT MarkRange(ULONG offset, ULONG length);
    // Converts up to `count` pages from `first` on, wrapping to page 0
    // after the last page in use, each only when its generation is behind
    // the sound's.
    void CopyPages(ULONG first, ULONG count);
    bool FullyCopied() const;
    // Pages a copy walk looks at: a tenth of a second at `rate` ahead of the
    // frame `position`, plus the rest of its page.
    static ULONG LookAheadPages(ULONG rate, ULONG position);

    BufferCycle* Cycle() const { return m_cycle; }
    // The copy's entries (null without pages).
    const SHORT* Entries() const;
    ULONG Frames() const { return m_frames; }

private:
    // Converts `count` entries from entry `first` (frames first..first+count,
    // the last one closing the loop when `wrap`).
    void Convert(ULONG first, ULONG count, bool wrap);
    bool InSound(ULONG offset, ULONG length) const;

    IasOSSrv* m_os = nullptr;
    BufferCycle* m_cycle = nullptr;
    ULONG* m_soundGeneration = nullptr;  // Capacity words
    const unsigned char* m_data = nullptr;
    ULONG m_frames = 0, m_frameSize = 0, m_format = 0, m_channels = 0;
};
