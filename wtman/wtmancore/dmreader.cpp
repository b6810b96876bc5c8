/*
 * Turns one DirectMusic download held in caller memory into either a sample or an instrument
 * preset of a synthesizer space. LoadObject checks the buffer's header and offset table, stores
 * m_buffer, m_size and m_entries for the other methods, then hands over to DownloadWave or
 * DownloadInstrument. Records point at each other by table index, and Entry turns an index into a
 * bounds-checked pointer. An instrument is built by walking its region chain, and each region
 * looks up its wave by download id, so waves must be loaded before the instruments that use them.
 */
#include "dmreader.h"

#include <cstring>
#include <new>

namespace {

const char kPresetName[] = "DMUSIC PRESET NAME";
const char kBankName[] = "DMUSIC INTERNAL BANK";
// Four 32-bit words: download type, download id, number of table entries and total size. The
// offset table starts right after them.
const ULONG kHeaderBytes = 16;
const ULONG kInstrumentBytes = 24;
// Reaches to the end of the loop length at byte 68, the last field that DownloadRegion reads.
const ULONG kRegionBytes = 72;
// 12 bytes of wave header followed by an 18-byte WAVEFORMATEX, which is why the format tag sits at
// 12 and the bit depth at 26.
const ULONG kWaveBytes = 30;
const ULONG kLevel1Params = 20;

// The level 1 articulation's 20 blocks: source, control, destination and
// the parameter (by its place in the record) that gives the scale.
const struct {
    // Row order differs from record order: the first row takes its scale from parameter 4, at byte
    // 16 of the record. Each of the 20 parameters is used by exactly one row.
    USHORT source, control, destination;
    ULONG param;
} kLevel1[kLevel1Params] = {
    {1, 0x81, 1, 4},   {1, 0, 1, 2},      {0, 0, 0x104, 0},  {1, 0x81, 3, 5},   {1, 0, 3, 3},
    {0, 0, 0x105, 1},  {0, 0, 0x20A, 8},  {0, 0, 0x206, 6},  {0, 0, 0x207, 7},  {0, 0, 0x209, 9},
    {3, 0, 0x207, 11}, {2, 0, 0x206, 10}, {0, 0, 0x30E, 14}, {0, 0, 0x30A, 12}, {0, 0, 0x30B, 13},
    {0, 0, 0x30D, 15}, {3, 0, 0x30B, 17}, {2, 0, 0x30A, 16}, {5, 0, 3, 18},     {0, 0, 4, 19},
};

// Marks each record index once: a chain that comes back ends there.
class Visited {
public:
    // The trailing () clears the array; without it First would test stray values. With n of 0 one
    // element is still allocated, but First then refuses every index.
    explicit Visited(ULONG n) : m_seen(new (std::nothrow) bool[n ? n : 1]()), m_n(n) {}
    ~Visited() { delete[] m_seen; }
    bool Ok() const { return m_seen != nullptr; }
    // True the first time index is seen.
    bool First(ULONG index) { return index < m_n && !m_seen[index] && (m_seen[index] = true); }

private:
    bool* m_seen;
    ULONG m_n;
};

}  // namespace

// Accepts a RIFF file of list type TVDM whose dlid chunk starts with the expected GUID. ANSI text
// builds accept no file at all.
int QFDMReader::CheckFileType(RIFFParser* p)
{
#if defined(TV_TEXT_ANSI)
    (void)p;
    return 0;
#else
    if (p == nullptr || !p->IsOpen()) return 0;
    p->Reset();
    if (p->FindChunk(RIFFParser::RIFF, 0, 0) != 0 || p->Current()->listType != QFFourCC("TVDM")) return 0;
    UCHAR id[16];
    const bool read = p->FindChunk(QFFourCC("dlid"), 0, 0) == 0 && p->Current()->size >= 16 &&
                      p->StartDataStream() == 0 && p->ReadDataStream(id, 16) == 16;
    p->Reset();
    if (!read) return 0;
    // The three leading fields are read as numbers and the last eight bytes copied as they stand,
    // so the byte array needs no particular alignment.
    GUID g{QFReadU32(id), QFReadU16(id + 4), QFReadU16(id + 6), {}};
    std::memcpy(g.Data4, id + 8, 8);
    return g == GUID_TvDownloadImage;
#endif
}

QFWTReaderBase* QFDMReader::Alloc(RIFFParser* parser)
{
    if (!CheckFileType(parser)) return nullptr;
    return QFWTReaderBase::Made(new (std::nothrow) QFDMReader(parser), parser);
}

QFDMReader::QFDMReader(RIFFParser* parser) : m_parser(parser)
{
    // A constructor has no return value, so a parser error or a failed allocation is left in
    // m_error for the caller to find.
    m_error = parser->m_error;
    if (QFFailed(m_error)) return;
    m_info.bankName = WtmsDupString(kBankName);
    if (m_info.bankName == nullptr) Fail(E_OUTOFMEMORY);
}

QFDMReader::~QFDMReader() { delete[] m_info.bankName; }

// Resolves a table index to a record with at least size bytes left before the end of the download,
// or returns null. The size test subtracts instead of adding, so a huge offset cannot wrap round:
// with m_size 100 and offset 90, a size of 10 passes and 11 is refused.
const UCHAR* QFDMReader::Entry(ULONG index, ULONG size) const
{
    if (index >= m_entries) return nullptr;
    // The table itself needs no check here, because LoadObject has already made sure that all
    // m_entries offsets fit inside m_size.
    const ULONG offset = QFReadU32(m_buffer + kHeaderBytes + 4 * index);
    if (offset >= m_size || size > m_size - offset) return nullptr;
    return m_buffer + offset;
}

ULONG QFDMReader::LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                             void* outHandle)
{
    (void)presetState;
    QFClearError(m_error);
    if (space == nullptr || properties == nullptr || outHandle == nullptr) return Fail(E_FAIL);
    const auto* image = static_cast<const VMemClass*>(properties->source);
    if (properties->sourceKind != ASSP_SOURCE_MEMORY || image == nullptr || image->count < 2 ||
        image->segments == nullptr)
        return Fail(E_FAIL);
    // The download buffer: the second segment as the caller listed it. Its
    // header, offset table and records must lie inside it.
    const VMemSegment& seg = image->segments[1];
    m_buffer = reinterpret_cast<const UCHAR*>(seg.address);
    if (m_buffer == nullptr || seg.length < kHeaderBytes) return Fail(E_FAIL);
    const ULONG type = QFReadU32(m_buffer), id = QFReadU32(m_buffer + 4);
    m_entries = QFReadU32(m_buffer + 8);
    m_size = QFReadU32(m_buffer + 12);
    // The order matters: m_size must be known to cover the header before the header is subtracted
    // from it. A download of 28 bytes has room for (28 - 16) / 4 = 3 table entries.
    if (m_size > seg.length || m_size < kHeaderBytes || m_entries == 0 || m_entries > (m_size - kHeaderBytes) / 4)
        return Fail(E_FAIL);
    if (BeginLoad(GUID_DLS2TransType, properties) != 0) {
        EndLoad();
        return Fail(E_FAIL);
    }
    ULONG* handle = static_cast<ULONG*>(outHandle);
    ULONG code;
    switch (type) {
    case DMUS_DOWNLOADINFO_INSTRUMENT:
    case DMUS_DOWNLOADINFO_INSTRUMENT2:
        m_props.objectType = ASSP_PRESET;
        code = DownloadInstrument(space, handle, type == DMUS_DOWNLOADINFO_INSTRUMENT2);
        break;
    case DMUS_DOWNLOADINFO_WAVE:
        m_props.objectType = ASSP_SAMPLE;
        // The download id becomes the sample's locator. DownloadRegion later searches with the
        // same number, taken from the region record.
        m_props.locator = id;
        code = DownloadWave(handle);
        break;
    default:
        code = ULONG(E_FAIL);  // a download type this reader does not know
        break;
    }
    // Runs for failed downloads and unknown types too, so that each BeginLoad is matched by an
    // EndLoad.
    EndLoad();
    return code != 0 ? Fail(E_FAIL) : 0;
}

// Appends an articulation's connections to list. Level 1 expands one fixed parameter record
// through kLevel1; level 2 follows a chain of articulation records, each with its own connection
// list. Index 0 means none in both forms, which leaves the list as it was and counts as success.
// Blocks added before a failure stay in the list.
ULONG QFDMReader::ReadConnBlocks(FuncOrderedLinkedList* list, ULONG index, bool level2)
{
    auto* blocks = static_cast<QFConnBlockList*>(list);
    if (!level2) {
        const UCHAR* art = Entry(index, 8);
        if (art == nullptr) return ULONG(E_FAIL);
        const ULONG paramsIndex = QFReadU32(art);
        if (paramsIndex == 0) return 0;
        const UCHAR* params = Entry(paramsIndex, kLevel1Params * 4);
        if (params == nullptr) return ULONG(E_FAIL);
        for (const auto& b : kLevel1) {
            if (blocks->Add(
                    QFConnBlock{b.source, b.control, b.destination, 0, LONG(QFReadU32(params + 4 * b.param))}) != 0)
                return ULONG(E_OUTOFMEMORY);
        }
        return 0;
    }
    Visited seen(m_entries);
    if (!seen.Ok()) return ULONG(E_OUTOFMEMORY);
    for (ULONG at = index; at != 0 && seen.First(at);) {
        const UCHAR* art = Entry(at, 12);
        if (art == nullptr) return ULONG(E_FAIL);
        const ULONG listIndex = QFReadU32(art), next = QFReadU32(art + 8);
        if (listIndex != 0) {
            const UCHAR* conns = Entry(listIndex, 8);
            if (conns == nullptr) return ULONG(E_FAIL);
            const ULONG count = QFReadU32(conns + 4);
            // Checked before the loop so that 12 * c stays in range. With the list at offset 100
            // and m_size 180, (180 - 100 - 8) / 12 allows 6 connections and a count of 7 fails.
            if (count > (m_size - ULONG(conns - m_buffer) - 8) / 12) return ULONG(E_FAIL);
            for (ULONG c = 0; c < count; ++c) {
                const UCHAR* r = conns + 8 + 12 * c;
                if (blocks->Add(QFConnBlock{QFReadU16(r), QFReadU16(r + 2), QFReadU16(r + 4), QFReadU16(r + 6),
                                            LONG(QFReadU32(r + 8))}) != 0)
                    return ULONG(E_OUTOFMEMORY);
            }
        }
        // Visited::First also answers false for an index outside the table, so without this test a
        // broken link would pass for the normal end of the chain.
        if (next != 0 && next >= m_entries) return ULONG(E_FAIL);
        at = next;
    }
    return 0;
}

// Builds one zone from a region record and adds it to regions. On success the list entry holds the
// zone parameters and one count on the sample, which DownloadInstrument releases if a later step
// fails.
ULONG QFDMReader::DownloadRegion(ULONG index, ASPRESETREGIONLOCLIST* regions, FuncOrderedLinkedList* instArt,
                                 bool level2, ULONG* next)
{
    const UCHAR* r = Entry(index, kRegionBytes);
    if (r == nullptr) return ULONG(E_FAIL);
    *next = QFReadU32(r + 16);
    if (m_translator->BeginZone(GUID_DLS2TransType, nullptr, 0) != 0) return ULONG(E_FAIL);
    // Kind, name and locator must match what DownloadWave stores in the sample's properties, or
    // the wave will not be found.
    ASSPOBJECTPROPERTIES key{};
    key.objectType = ASSP_SAMPLE;
    key.sourceKind = ASSP_SOURCE_MEMORY;
    key.name = const_cast<char*>(DMUSIC_SAMPLE_NAME);
    key.locator = QFReadU32(r + 32);
    ASSAMPLEOBJECT* sample = nullptr;
    // The wave must have been downloaded before.
    if (m_samples->GetSampleObject(&key, &sample, 0) < 0 || sample == nullptr) return ULONG(E_OUTOFMEMORY);
    const ULONG artIndex = QFReadU32(r + 12);
    // Tested here because at level 2 ReadConnBlocks takes an index outside the table for an empty
    // chain and reports success.
    if (artIndex >= m_entries) return ULONG(E_FAIL);
    auto* region = new (std::nothrow) ASPRESETREGIONLOC{};
    if (region == nullptr) return ULONG(E_OUTOFMEMORY);
    if (m_samples->AddSampleObject(sample, 1) < 0) {
        delete region;
        return ULONG(E_FAIL);
    }
    // From here on the region holds a count on the sample, so each failure path must go through
    // this helper to return the count as well as free the region.
    auto giveBack = [&](ULONG code) {
        m_samples->DecrementSampleObject(sample, 1);
        delete region;
        return code;
    };
    HASAMPLEPARAMS rec{};
    rec.sampleRate = sample->sampleRate;
    // Positions are in sample points, not bytes: 1000 bytes of 16-bit data end at 500.
    rec.end = sample->format == ASSAMPLE_FORMAT_16BIT ? sample->dataSize / 2 : sample->dataSize;
    if (QFReadU32(r + 52) > 0) {
        // The record stores a start and a length, while the zone wants a start and an end: start
        // 100 with length 400 gives an end of 500.
        ULONG start = QFReadU32(r + 64), end = start + QFReadU32(r + 68);
        // The guard also keeps rec.end - 1 from wrapping round to a huge value when the sample is
        // empty.
        if (rec.end > 9) QFWidenLoop(&start, &end, rec.end - 1);
        rec.startLoop = start;
        rec.endLoop = end;
    } else {
        // All ones in both fields marks a zone without a loop, since 0 would be a usable position.
        rec.startLoop = rec.endLoop = 0xFFFFFFFFUL;
    }
    rec.originalPitch = UCHAR(QFReadU16(r + 40));
    rec.pitchCorrection = SHORT(QFReadU16(r + 42));
    rec.attenuation = LONG(QFReadU32(r + 44));
    const ULONG stereo = sample->channel == 2 ? 1 : 0;
    rec.extra[1] = stereo;
    m_translator->SetZoneSample(&rec, stereo);
    region->keyLow = UCHAR(QFReadU16(r));
    region->keyHigh = UCHAR(QFReadU16(r + 2));
    region->velLow = UCHAR(QFReadU16(r + 4));
    region->velHigh = UCHAR(QFReadU16(r + 6));
    region->sample = region->zone.sample = sample;
    m_translator->SetGenerator(35, QFReadU16(r + 8) & 1, 0);
    m_translator->SetGenerator(33, QFReadU16(r + 10), 0);
    // A region's own articulation replaces the instrument's; the two lists are not merged.
    if (artIndex != 0) {
        QFConnBlockList own;
        if (ULONG code = ReadConnBlocks(&own, artIndex, level2)) return giveBack(code);
        QFSetArtData(m_translator, &own, level2);
    } else {
        QFSetArtData(m_translator, instArt, level2);
    }
    if (m_translator->EndZone(&region->zone.zoneParams) != 0) return giveBack(ULONG(E_FAIL));
    if (!regions->Insert(region)) {
        // The list did not take the region, so the parameters that EndZone produced have to be
        // freed here, ahead of the region that points to them.
        m_translator->FreeZoneParams(region->zone.zoneParams);
        return giveBack(ULONG(E_OUTOFMEMORY));
    }
    return 0;
}

ULONG QFDMReader::DownloadInstrument(IasMIDISpaceInstance* space, ULONG* handle, bool level2)
{
    const UCHAR* inst = Entry(0, kInstrumentBytes);
    if (inst == nullptr) return ULONG(E_FAIL);
    const ULONG patch = QFReadU32(inst), firstRegion = QFReadU32(inst + 4), globalArt = QFReadU32(inst + 8);
    // The bank is made of two 7-bit parts and the program is the low byte. Patch 0x00010203 gives
    // bank 2 + 1 * 128 = 130 and program 3.
    ASMIDIINDEX where{((patch >> 8) & 0x7F) + ((patch >> 16) & 0x7F) * 128, patch & 0xFF};
    if (patch & ASMIDI_PERCUSSION) where.bank |= ASMIDI_PERCUSSION;
    auto* locator = new (std::nothrow) ASMIDIINDEX(where);
    ASSPOBJECTPROPERTIES from{}, key{};
    from.sourceKind = ASSP_SOURCE_MEMORY;
    from.source = const_cast<UCHAR*>(inst);
    if (locator == nullptr || propManipulate::CopyProperties(&key, &from, kPresetName, ASSP_PRESET, &where,
                                                             reinterpret_cast<ULONG_PTR>(locator)) == nullptr) {
        delete locator;
        return ULONG(E_OUTOFMEMORY);
    }
    ASPRESETOBJECT* preset = NewPreset(&key, locator, kBankName, 2);
    if (preset == nullptr) return ULONG(E_OUTOFMEMORY);
    QFConnBlockList instArt;
    ASPRESETREGIONLOCLIST regions;
    ULONG code = 0;
    // Read once, before the regions, because the same list is passed to each region that has no
    // articulation of its own.
    if (globalArt != 0) code = ReadConnBlocks(&instArt, globalArt, level2);
    Visited seen(m_entries);
    if (code == 0 && !seen.Ok()) code = ULONG(E_OUTOFMEMORY);
    for (ULONG at = firstRegion; code == 0 && at != 0;) {
        // Separates a link outside the table, which is an error, from a repeated index, which just
        // ends the chain; First answers false for both.
        if (at >= m_entries) {
            code = ULONG(E_FAIL);
            break;
        }
        if (!seen.First(at)) break;  // the chain came back: it ends here
        ULONG next = 0;
        code = DownloadRegion(at, &regions, &instArt, level2, &next);
        at = next;
    }
    if (code == 0 && globalArt == 0 && regions.IsEmpty()) {
        delete preset;
        return 0;  // nothing to load
    }
    if (code == 0) code = SetKeyVelRanges(preset, &regions);
    if (code == 0) {
        ASMIDIINDEX* whereList = &where;
        // Comparing this count after a failed attach shows whether the space had already taken the
        // preset. If so the pointer is cleared, and the delete at the end does nothing instead of
        // freeing an object the space still uses.
        const ULONG before = preset->attachCount;
        if (space->AttachPresets(&preset, &whereList, 1, handle) < 0) {
            code = ULONG(E_FAIL);
            if (preset->attachCount != before) preset = nullptr;  // the space's own now
            if (*handle != 0) space->DetachPresets(*handle);
            *handle = 0;
        } else {
            // Its zones are available without a separate lock.
            __atomic_add_fetch(&preset->lockCount, 1, __ATOMIC_SEQ_CST);
            return 0;
        }
    }
    // Shared failure path: undoes what DownloadRegion built up for each region still in the list,
    // namely zone parameters, sample count and the region itself.
    regions.First();
    while (auto* r = static_cast<ASPRESETREGIONLOC*>(regions.RemoveCurItem())) {
        m_translator->FreeZoneParams(r->zone.zoneParams);
        m_samples->DecrementSampleObject(r->sample, 1);
        delete r;
    }
    delete preset;
    return code;
}

// Accepts only uncompressed mono waves of 8 or 16 bits, and registers the sample under the
// download id that LoadObject put in m_props.
ULONG QFDMReader::DownloadWave(ULONG* handle)
{
    *handle = 0;
    const UCHAR* w = Entry(0, kWaveBytes);
    if (w == nullptr) return ULONG(E_FAIL);
    const ULONG dataIndex = QFReadU32(w + 8);
    const USHORT tag = QFReadU16(w + 12), channels = QFReadU16(w + 14), bits = QFReadU16(w + 26);
    const UCHAR* data = Entry(dataIndex, 4);
    if (tag != 1 || channels != 1 || data == nullptr || (bits != 8 && bits != 16)) return ULONG(E_FAIL);
    const ULONG size = QFReadU32(data);
    // The data record is a 32-bit byte count followed by the sample data. Entry has vouched only
    // for the count, so the data is measured here: at offset 200 in a download of 1204 bytes, at
    // most 1000 fit.
    if (size > m_size - ULONG(data - m_buffer) - 4) return ULONG(E_FAIL);
    auto* s = new (std::nothrow) ASSAMPLEOBJECT{};
    if (s == nullptr) return ULONG(E_OUTOFMEMORY);
    s->sampleRate = QFReadU32(w + 16);
    s->channel = 1;
    s->format = bits == 16 ? ASSAMPLE_FORMAT_16BIT : ASSAMPLE_FORMAT_8BIT;
    s->dataSize = size;
    s->properties.objectType = ASSP_SAMPLE;
    s->properties.sourceKind = ASSP_SOURCE_MEMORY;
    // Points straight into the caller's download buffer, just past the byte count; this method
    // makes no copy of the data.
    s->properties.source = const_cast<UCHAR*>(data + 4);
    s->properties.locator = m_props.locator;
    s->properties.name = const_cast<char*>(DMUSIC_SAMPLE_NAME);
    ASSAMPLEOBJECT* found = nullptr;
    ASSAMPLEOBJECT* use = s;
    // If a matching sample is already registered, that one gets the additional count and the new
    // object is dropped.
    if (m_samples->GetSampleObject(&s->properties, &found, 0) >= 0 && found != nullptr) use = found;
    const HRESULT hr = m_samples->AddSampleObject(use, 1);
    // The new object is kept only when it was itself added. A sample that was found is never
    // deleted here, even if adding a count to it fails.
    if (use != s || hr < 0) delete s;
    if (hr < 0) return ULONG(E_FAIL);
    *handle = ULONG(reinterpret_cast<ULONG_PTR>(use));
    return 0;
}
