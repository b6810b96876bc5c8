// RFCycleCopy: the buffer cycle of a buffer source's delay voices.
#include "roomfxcycle.h"

#include <stddef.h>
#include <string.h>

#include "timearith.h"

namespace {

// An entry takes two bytes, and adding a page less one byte rounds up: a single entry still takes
// a whole page, zero entries take none.
ULONG PagesFor(ULONG entries) { return (entries * 2 + RFCYCLE_PAGE_BYTES - 1) / RFCYCLE_PAGE_BYTES; }

}  // namespace

HRESULT RFCycleCopy::Create(IasOSSrv* os, ULONG bytes)
{
    // Destroy works through the old m_os, so it must run before the new one is stored.
    Destroy();
    // The upper bound keeps the doubling in PagesFor within 32 bits: 0x7FFFF000 entries make
    // 0xFFFFE000 bytes, which leaves 0x1FFF for the rounding.
    if (os == nullptr || bytes == 0 || bytes > 0x7FFFF000UL) return E_FAIL;
    m_os = os;
    // The byte count is passed as an entry count, which covers one-byte frames; wider frames need
    // fewer entries.
    const ULONG capacity = PagesFor(bytes);
    m_soundGeneration = static_cast<ULONG*>(os->LockedHeapAlloc(capacity * sizeof(ULONG)));
    const ULONG head = ULONG(offsetof(BufferCycle, Generation));
    m_cycle = static_cast<BufferCycle*>(os->LockedHeapAlloc(head + capacity * sizeof(ULONG)));
    if (m_soundGeneration == nullptr || m_cycle == nullptr) {
        Destroy();
        return E_FAIL;
    }
    // Sound generations start at 1 and the cycle's at 0, so each page counts as not yet copied.
    for (ULONG p = 0; p < capacity; ++p) m_soundGeneration[p] = 1;
    memset(m_cycle, 0, head + capacity * sizeof(ULONG));
    m_cycle->One = 1;
    m_cycle->Link[0] = m_cycle->Link[1] = m_cycle;
    // Short sounds are repeated to fill up to 4096 bytes: 100 bytes give 40, 2047 give 2, and from
    // 2048 on it is 1.
    m_cycle->Repeat = bytes < 2048 ? 4096 / bytes : 1;
    m_cycle->Capacity = capacity;
    return S_OK;
}

void RFCycleCopy::Destroy()
{
    if (m_os == nullptr) return;
    FreePages();
    if (m_cycle != nullptr) m_os->LockedHeapFree(m_cycle);
    if (m_soundGeneration != nullptr) m_os->LockedHeapFree(m_soundGeneration);
    m_cycle = nullptr;
    m_soundGeneration = nullptr;
    m_os = nullptr;
}

// Keeps the caller's pointer without copying the sound, so the data must outlive its use here. A
// refused sound leaves no data and zero frames, which makes InitializePages and InSound fail.
HRESULT RFCycleCopy::SetSound(const unsigned char* data, ULONG frames, ULONG frameSize, ULONG format, ULONG channels)
{
    FreePages();
    // A sound the cycle was not made for is not taken: no entry may lie
    // outside the generation words.
    const bool fits = m_cycle != nullptr && data != nullptr && frameSize != 0 && frames != 0 &&
                      frames <= 0x7FFFFFFFUL && PagesFor(frames) <= m_cycle->Capacity;
    m_data = fits ? data : nullptr;
    m_frames = fits ? frames : 0;
    m_frameSize = frameSize;
    m_format = format;
    m_channels = channels;
    return fits ? S_OK : E_INVALIDARG;
}

HRESULT RFCycleCopy::InitializePages()
{
    if (m_cycle == nullptr || m_data == nullptr || m_frames == 0) return E_FAIL;
    if (m_cycle->Pages != nullptr) return S_OK;
    const ULONG inUse = PagesFor(m_frames);
    if (inUse > m_cycle->Capacity) return E_FAIL;
    void* pages = m_os->AllocPages(m_frames * 2, 2);
    if (pages == nullptr) return E_FAIL;
    void* entries = nullptr;
    if (FAILED(m_os->LockPages(pages)) || (entries = m_os->GetPageVirtAddr(pages)) == nullptr) {
        m_os->FreePages(pages);
        return E_FAIL;
    }
    memset(entries, 0, m_frames * 2);
    // Sound generations are never 0, so clearing these words makes CopyPages convert every page of
    // the new run.
    for (ULONG p = 0; p < m_cycle->Capacity; ++p) m_cycle->Generation[p] = 0;
    m_cycle->InUse = inUse;
    m_cycle->Pages = pages;
    return S_OK;
}

void RFCycleCopy::FreePages() { FreeRun(DetachPages()); }

// Ownership of the run passes to the caller, who gives it back through FreeRun.
void* RFCycleCopy::DetachPages()
{
    if (m_cycle == nullptr) return nullptr;
    void* pages = m_cycle->Pages;
    m_cycle->Pages = nullptr;
    return pages;
}

void RFCycleCopy::FreeRun(void* pages)
{
    if (pages == nullptr || m_os == nullptr) return;
    m_os->UnlockPages(pages);
    m_os->FreePages(pages);
}

const SHORT* RFCycleCopy::Entries() const
{
    if (NeedsPages()) return nullptr;
    return static_cast<const SHORT*>(m_os->GetPageVirtAddr(m_cycle->Pages));
}

// Callers must have checked that pages exist. Set wrap when the range includes the last entry,
// which is followed by frame 0.
void RFCycleCopy::Convert(ULONG first, ULONG count, bool wrap)
{
    auto* entries = static_cast<unsigned char*>(m_os->GetPageVirtAddr(m_cycle->Pages));
    auto* data = const_cast<unsigned char*>(m_data);
    TransferBuffer(entries + first * 2, data + first * m_frameSize, count, m_format, m_channels, wrap ? TRUE : FALSE,
                   data, data + (m_frames - 1) * m_frameSize);
}

bool RFCycleCopy::InSound(ULONG offset, ULONG length) const
{
    if (m_frames == 0) return false;
    const ULONGLONG bytes = ULONGLONG(m_frames) * m_frameSize;
    // Subtracting from the size avoids the overflow that offset + length could cause.
    return offset <= bytes && length <= bytes - offset;
}

HRESULT RFCycleCopy::CopyRange(ULONG offset, ULONG length)
{
    if (!InSound(offset, length)) return E_INVALIDARG;
    if (NeedsPages()) return S_FALSE;
    // Frames a..b-1 were rewritten: entries a-1..b-1 depend on them, and the
    // last entry on frame 0.
    const ULONG a = offset / m_frameSize;
    // Partly written frames count as rewritten: with 4-byte frames, offset 6 and length 4 give a =
    // 1 and b = 3.
    const ULONG b = (offset + length + m_frameSize - 1) / m_frameSize;
    if (a >= b) return S_OK;
    if (a >= 1) {
        Convert(a - 1, b - a + 1, b == m_frames);
    } else {
        Convert(m_frames - 1, 1, true);
        Convert(0, b, b == m_frames);
    }
    return S_OK;
}

// Unlike CopyRange this converts nothing: it raises the generations of the touched pages, and
// CopyPages does the work later.
HRESULT RFCycleCopy::MarkRange(ULONG offset, ULONG length)
{
    if (!InSound(offset, length)) return E_INVALIDARG;
    if (m_cycle == nullptr) return S_FALSE;
    const ULONG a = offset / m_frameSize;
    const ULONG b = (offset + length + m_frameSize - 1) / m_frameSize;
    if (a >= b) return S_OK;
    auto bump = [this](ULONG entry) {
        ULONG& g = m_soundGeneration[entry / RFCYCLE_PAGE_ENTRIES];
        if (++g == 0) g = 1;  // 0 stays "never copied"
    };
    const ULONG from = a >= 1 ? a - 1 : 0;
    for (ULONG page = from / RFCYCLE_PAGE_ENTRIES; page <= (b - 1) / RFCYCLE_PAGE_ENTRIES; ++page)
        bump(page * RFCYCLE_PAGE_ENTRIES);
    // The last entry depends on frame 0; its page is raised here unless the loop has already done
    // so.
    if (a == 0 && (m_frames - 1) / RFCYCLE_PAGE_ENTRIES > (b - 1) / RFCYCLE_PAGE_ENTRIES) bump(m_frames - 1);
    return S_OK;
}

void RFCycleCopy::CopyPages(ULONG first, ULONG count)
{
    if (NeedsPages()) return;
    const ULONG inUse = m_cycle->InUse;
    // With the count capped, the wrapping walk visits no page twice.
    if (count > inUse) count = inUse;
    ULONG page = first < inUse ? first : 0;
    for (ULONG i = 0; i < count; ++i) {
        if (m_cycle->Generation[page] != m_soundGeneration[page]) {
            const bool last = page + 1 == inUse;
            const ULONG rest = m_frames % RFCYCLE_PAGE_ENTRIES;
            // A remainder of 0 means that the last page is full, not empty.
            Convert(page * RFCYCLE_PAGE_ENTRIES, last && rest != 0 ? rest : RFCYCLE_PAGE_ENTRIES, last);
            m_cycle->Generation[page] = m_soundGeneration[page];
        }
        page = page + 1 == inUse ? 0 : page + 1;
    }
}

bool RFCycleCopy::FullyCopied() const
{
    // Without pages there is nothing left to copy.
    if (NeedsPages()) return true;
    for (ULONG p = 0; p < m_cycle->InUse; ++p)
        if (m_cycle->Generation[p] != m_soundGeneration[p]) return false;
    return true;
}

// Covers a tenth of a second from the start of the page holding position: rate 44100 and 100
// entries into the page give 4510 entries, or 9020 bytes, rounded up to pages.
ULONG RFCycleCopy::LookAheadPages(ULONG rate, ULONG position)
{
    return ((rate / 10 + (position & (RFCYCLE_PAGE_ENTRIES - 1))) * 2 + RFCYCLE_PAGE_BYTES - 1) / RFCYCLE_PAGE_BYTES;
}
