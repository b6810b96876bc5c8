// Reader of the wavetable set file.
#include "kts.h"

#include <cstring>

#include "swtrace.h"

// Loads a wavetable set from a file into page runs and hands out the tables' addresses and sizes.
// LoadKTS opens the file and runs SetupWaveRom, which checks header and rate, reads the tables
// through LoadTable and AllocTable, and then has KtsTablesConsistent test the references between
// them. A failure in SetupWaveRom drops everything through UnloadKTS. The data and lock calls work
// only once a load has succeeded.
const UCHAR LOOP_MODE_TABLE[8] = {0, 0, 1, 1, 1, 1, 1, 7};

namespace {

// Where each of the eleven file tables sits in the directory:
// {offset field, size field}, in table order.
struct DirectoryEntry {
    // Both fields are byte positions within the directory block, not file offsets: the wave data's
    // offset is read at byte 132 and its size at 136.
    ULONG offsetField;
    ULONG sizeField;
};
// The row number is also the index into kEntrySize and m_data.table, so all three must keep the
// same order.
constexpr DirectoryEntry kDirectory[KTS_FILE_TABLES] = {
    {132, 136},  // wave data
    {80, 84},    // wave-id index
    {92, 96},    // variation list
    {104, 108},  // zone index
    {116, 120},  // wave descriptors
    {4, 8},      // bank map
    {28, 32},    // melodic program map
    {16, 20},    // drum kit map
    {40, 44},    // drum map
    {52, 56},    // programs
    {64, 68},    // articulations
};

// Size of one entry of each file table.
constexpr ULONG kEntrySize[KTS_FILE_TABLES] = {
    2, 2, 2, 2, sizeof(WAVE_DESCRIPTOR), 2, 2, 2, 2, sizeof(EGS_PROGRAM), sizeof(tagEGS_WS),
};

constexpr ULONG kReadChunk = 4096;

ULONG ReadLe32(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24); }

ULONG PagesFor(ULONG size) { return (ULONG)(((ULONGLONG)size + KTS_PAGE_SIZE - 1) / KTS_PAGE_SIZE); }

// The sum is made in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and
// seem to fit.
BOOL FitsInFile(ULONG offset, ULONG size, ULONG fileSize) { return (ULONGLONG)offset + size <= fileSize; }

// A bounded view of one table.
template <typename T>
struct View {
    const T* data;
    ULONG count;
};
template <typename T>
View<T> ViewOf(const tKTSDATA& d, ULONG index)
{
    const tKTSTABLE& t = d.table[index];
    // An absent table becomes a view of zero entries, so loops over it do nothing and any index
    // into it fails its bound.
    return View<T>{(const T*)t.address, t.address ? t.bytes / (ULONG)sizeof(T) : 0};
}

// Each entry of rows picks a row of 128 entries in map, so row 2 needs a map of at least 384.
BOOL MapRowsValid(View<USHORT> rows, View<USHORT> map)
{
    for (ULONG i = 0; i < rows.count; ++i) {
        if (((ULONGLONG)rows.data[i] + 1) * 128 > map.count) return FALSE;
    }
    return TRUE;
}

BOOL ProgramIndexesValid(View<USHORT> map, ULONG programCount)
{
    for (ULONG i = 0; i < map.count; ++i) {
        if (map.data[i] >= programCount) return FALSE;
    }
    return TRUE;
}

// Samples needed past a position for the interpolating read of its last frame.
constexpr ULONGLONG kGuardSamples = 2;

BOOL DescriptorValid(const WAVE_DESCRIPTOR& w, ULONG waveSamples)
{
    // Positions count sixteenths of a sample. The loop may begin before the start, but only within
    // the same whole sample: start 37 gives base 32.
    const ULONGLONG base = w.start & ~15u;
    if (w.start > w.end || w.loopStart < base || w.loopStart > w.end) return FALSE;
    const BOOL switching = (w.flags & WAVE_FLAG_SWITCHING) != 0;
    const BOOL looping = switching || LOOP_MODE_TABLE[w.flags & WAVE_LOOP_MODE] == 1;
    ULONGLONG last = w.end;                                 // 1/16-sample units
    if (looping && w.end - w.loopStart < 16) return FALSE;  // a loop must hold at least one sample
    if (switching) {
        // Segments of the loop's length follow each other from the loop start.
        const ULONGLONG steps = (ULONGLONG)(w.flags & WAVE_SWITCH_STEPS) + 1;
        // With loopStart 1600, end 3200 and a step field of 3, four segments of 1600 end at 8000,
        // which is sample 500, so the wave data must hold at least 502 samples.
        last = (ULONGLONG)w.loopStart + steps * (w.end - w.loopStart);
    }
    return last / 16 + kGuardSamples <= waveSamples;
}

}  // namespace

// Returns TRUE when the indexes stored in one table stay inside the table they point to. Empty
// tables pass as long as nothing refers to them.
BOOL KtsTablesConsistent(const tKTSDATA& d)
{
    auto waves = ViewOf<SHORT>(d, KTS_WAVE_DATA);
    auto ids = ViewOf<USHORT>(d, KTS_WAVE_ID_INDEX);
    auto variations = ViewOf<USHORT>(d, KTS_VARIATION_LIST);
    auto zones = ViewOf<USHORT>(d, KTS_ZONE_INDEX);
    auto descriptors = ViewOf<WAVE_DESCRIPTOR>(d, KTS_WAVE_DESCRIPTORS);
    auto banks = ViewOf<USHORT>(d, KTS_BANK_MAP);
    auto melodic = ViewOf<USHORT>(d, KTS_MELODIC_MAP);
    auto kits = ViewOf<USHORT>(d, KTS_DRUM_KIT_MAP);
    auto drums = ViewOf<USHORT>(d, KTS_DRUM_MAP);
    auto programs = ViewOf<EGS_PROGRAM>(d, KTS_PROGRAMS);
    auto articulations = ViewOf<tagEGS_WS>(d, KTS_ARTICULATIONS);

    if (!MapRowsValid(banks, melodic) || !MapRowsValid(kits, drums)) return FALSE;
    if (!ProgramIndexesValid(melodic, programs.count) || !ProgramIndexesValid(drums, programs.count)) return FALSE;

    for (ULONG i = 0; i < programs.count; ++i) {
        const EGS_PROGRAM& p = programs.data[i];
        if (p.kind == EGS_SPLIT_PROGRAM) {
            for (const EGS_SPLIT_ENTRY& e : p.split) {
                if (e.program >= programs.count) return FALSE;
            }
            continue;
        }
        // Mode 0 has one layer to check and modes 1 to 3 have two; for a higher mode no layer is
        // checked.
        const ULONG layers = p.layerMode == 0 ? 1 : p.layerMode <= 3 ? 2 : 0;
        for (ULONG l = 0; l < layers; ++l) {
            if (p.layer[l].articulation >= articulations.count) return FALSE;
        }
    }

    // Every variation-list entry has a zone index entry, which names a run of
    // descriptors that ends, within the table, in a zone reaching key 127.
    if (zones.count < variations.count) return FALSE;
    // Stays -1 when no zone reaches key 127, and then every variation fails the test below.
    LONG lastTopZone = -1;
    for (ULONG i = 0; i < descriptors.count; ++i) {
        if (!DescriptorValid(descriptors.data[i], waves.count)) return FALSE;
        if (descriptors.data[i].highKey >= 127) lastTopZone = (LONG)i;
    }
    for (ULONG i = 0; i < variations.count; ++i) {
        // A run that starts at or before the last top zone must meet one before the table ends. If
        // that zone is 40, a start of 40 passes and 41 fails.
        if ((LONG)zones.data[i] > lastTopZone) return FALSE;
    }
    for (ULONG i = 0; i < ids.count; ++i) {
        if (ids.data[i] != 0xFFFF && ids.data[i] >= variations.count) return FALSE;
    }
    for (ULONG i = 0; i < articulations.count; ++i) {
        ULONG id = articulations.data[i].waveId;
        // An id above the limit is checked as id 0, so entry 0 must exist for it.
        if (id > KTS_MAX_WAVE_ID) id = 0;
        if (id >= ids.count || variations.count == 0) return FALSE;
    }
    return TRUE;
}

// The services object is not owned and must outlive this one, since the destructor may still free
// pages through it.
KTS::KTS(IKtsServices* services) : m_services(services), m_loaded(FALSE)
{
    std::memset(&m_data, 0, sizeof(m_data));
    for (ULONG i = 0; i < KTS_TABLE_COUNT; ++i) {
        m_runs[i] = nullptr;
        m_locked[i] = FALSE;
    }
}

KTS::~KTS()
{
    if (m_loaded) UnloadKTS();
}

HRESULT KTS::LoadKTS(const WCHAR* path)
{
    HANDLE file = nullptr;
    HRESULT hr = m_services->OpenFile(path, TVFILEIO_MODE_READ, &file);
    if (FAILED(hr)) return hr;
    hr = SetupWaveRom(file);
    if (FAILED(hr))
        UnloadKTS();
    else
        m_loaded = TRUE;
    m_services->CloseFile(file);
    return hr;
}

// Also cleans up a partial load, as only recorded runs are freed. m_locked covers the locks taken
// by AllocTable; one taken by LockWaveData is not tracked, so its caller has to end it first.
void KTS::UnloadKTS()
{
    for (ULONG i = 0; i < KTS_TABLE_COUNT; ++i) {
        if (m_runs[i]) {
            if (m_locked[i]) m_services->UnlockPages(m_runs[i]);
            m_services->FreePages(m_runs[i]);
        }
        m_runs[i] = nullptr;
        m_locked[i] = FALSE;
    }
    std::memset(&m_data, 0, sizeof(m_data));
    m_loaded = FALSE;
}

// The copy holds addresses inside this object's page runs, which are valid only until UnloadKTS.
HRESULT KTS::GetKTSData(tKTSDATA* data) const
{
    if (!m_loaded) return E_FAIL;
    *data = m_data;
    return S_OK;
}

HRESULT KTS::LockWaveData()
{
    if (!m_loaded) return E_FAIL;
    // A set without wave data has nothing to lock and still succeeds; UnlockWaveData mirrors this.
    if (!m_runs[KTS_WAVE_DATA]) return S_OK;
    return m_services->LockPages(m_runs[KTS_WAVE_DATA]);
}

HRESULT KTS::UnlockWaveData()
{
    if (!m_loaded) return E_FAIL;
    if (m_runs[KTS_WAVE_DATA]) m_services->UnlockPages(m_runs[KTS_WAVE_DATA]);
    return S_OK;
}

HRESULT KTS::AllocTable(ULONG index, ULONG size, BOOL lock)
{
    HANDLE run = m_services->AllocPages(size, 1);
    if (!run) return E_OUTOFMEMORY;
    // Recorded before the lock and address calls can fail, so that UnloadKTS finds the run and
    // frees it.
    m_runs[index] = run;
    if (lock) {
        HRESULT hr = m_services->LockPages(run);
        if (FAILED(hr)) return hr;
        m_locked[index] = TRUE;
    }
    PVOID address = m_services->GetPageVirtAddr(run);
    if (!address) return E_FAIL;
    m_data.table[index].address = address;
    m_data.table[index].pages = PagesFor(size);
    m_data.table[index].bytes = size;
    return S_OK;
}

HRESULT KTS::LoadTable(HANDLE file, ULONG index, ULONG offset, ULONG size, BOOL lock)
{
    HRESULT hr = AllocTable(index, size, lock);
    if (FAILED(hr)) return hr;
    // SeekFile takes a signed offset, so one above 0x7FFFFFFF would turn negative.
    if (offset > 0x7FFFFFFF || FAILED(m_services->SeekFile(file, (LONG)offset, TVFILEIO_SEEK_SET))) return E_FAIL;
    UCHAR* p = (UCHAR*)m_data.table[index].address;
    ULONG left = size;
    // The strict comparison leaves 1 to 4096 bytes for the read after the loop: a table of 8192
    // takes one pass here and a last read of 4096.
    while (left > kReadChunk) {
        if (m_services->ReadFile(file, p, 1, kReadChunk) != kReadChunk) return E_FAIL;
        p += kReadChunk;
        left -= kReadChunk;
    }
    if (m_services->ReadFile(file, p, 1, left) != left) return E_FAIL;
    return S_OK;
}

HRESULT KTS::SetupWaveRom(HANDLE file)
{
    ULONG fileSize = 0;
    if (FAILED(m_services->GetFileSize(file, &fileSize))) return E_FAIL;

    KTS_HEADER header;
    if (FAILED(m_services->SeekFile(file, 0, TVFILEIO_SEEK_SET)) ||
        m_services->ReadFile(file, &header, 1, sizeof(header)) != sizeof(header))
        return E_FAIL;
    if (std::memcmp(header.magic, "KTSB", 4) != 0) {
        SwTrace("Not valid Wavset\n");
        return E_FAIL;
    }
    const ULONG directoryOffset = header.directoryOffset;
    const ULONG infoOffset = header.infoOffset;

    UCHAR info[KTS_INFO_SIZE];
    UCHAR directory[KTS_DIRECTORY_SIZE];
    if (!FitsInFile(infoOffset, KTS_INFO_SIZE, fileSize) || !FitsInFile(directoryOffset, KTS_DIRECTORY_SIZE, fileSize))
        return E_FAIL;
    if (FAILED(m_services->SeekFile(file, (LONG)infoOffset, TVFILEIO_SEEK_SET)) ||
        m_services->ReadFile(file, info, 1, KTS_INFO_SIZE) != KTS_INFO_SIZE ||
        FAILED(m_services->SeekFile(file, (LONG)directoryOffset, TVFILEIO_SEEK_SET)) ||
        m_services->ReadFile(file, directory, 1, KTS_DIRECTORY_SIZE) != KTS_DIRECTORY_SIZE)
        return E_FAIL;
    const ULONG rate = ReadLe32(info + KTS_INFO_RATE_OFFSET);
    if (rate != 0 && rate != 1 && rate != 22050) {
        SwTrace("Not valid sampling Rate in waveset\n");
        return E_FAIL;
    }

    for (ULONG i = 0; i < KTS_FILE_TABLES; ++i) {
        const ULONG offset = ReadLe32(directory + kDirectory[i].offsetField);
        const ULONG size = ReadLe32(directory + kDirectory[i].sizeField);
        // An empty table keeps its null address, and its offset is not checked.
        if (size == 0) continue;
        // A table must hold whole entries and lie inside the file.
        if (size % kEntrySize[i] != 0 || !FitsInFile(offset, size, fileSize)) return E_FAIL;
        // The wave data is locked only while a device plays.
        HRESULT hr = LoadTable(file, i, offset, size, i != KTS_WAVE_DATA);
        if (FAILED(hr)) return hr;
    }

    // Has to wait until all the tables are in memory, because they refer to each other in both
    // directions of the file order.
    if (!KtsTablesConsistent(m_data)) return E_FAIL;

    const ULONG articulationBytes = m_data.table[KTS_ARTICULATIONS].bytes;
    if (articulationBytes == 0) return S_OK;
    // Two bytes for every ten of articulation data, dividing first: 1000 bytes give 200. This
    // table is not read from the file.
    return AllocTable(KTS_ARTICULATION_IN_USE, articulationBytes / 10 * 2, TRUE);
}
