/*
 * Reads the record tables of a SoundFont 2 bank into one locked block of pages and answers queries
 * from there. The constructor works in a fixed order: GetNumCks copies the nine pdta tables and
 * counts their records, SetBankInfo turns the counts into the bank's figures, GetROMid checks the
 * sample ROM, and then the RIFF is closed. Record and GetObjectInfo use the copied tables alone,
 * so they need no open file.
 */
#include "sf2reader.h"

#include <cstring>
#include <new>

namespace {

const char* const kTableIds[QFSF2Reader::TABLES] = {"phdr", "pbag", "pmod", "pgen", "inst",
                                                    "ibag", "imod", "igen", "shdr"};
const ULONG kReadPiece = 0x8000;
const ULONG kNameBytes = 20;

}  // namespace

const ULONG QFSF2Reader::RecordSize[TABLES] = {38, 4, 10, 4, 22, 4, 10, 4, 46};

// Accepts a RIFF of form sfbk, in lower or upper case, whose ifil chunk starts with a 16-bit major
// version of 2. The minor version is not looked at, so 2.01 and 2.04 both pass. A null or closed
// parser gives 0.
int QFSF2Reader::CheckFileType(RIFFParser* p)
{
    if (p == nullptr || !p->IsOpen()) return 0;
    p->Reset();
    if (p->FindChunk(RIFFParser::RIFF, 0, 0) != 0) return 0;
    const ULONG form = p->Current()->listType;
    if (form != QFFourCC("sfbk") && form != QFFourCC("SFBK")) return 0;
    if (p->FindChunk(QFFourCC("ifil"), 0, 0) != 0 || p->Current()->size < 2) return 0;
    UCHAR major[2];
    if (p->StartDataStream() != 0 || p->ReadDataStream(major, 2) != 2) return 0;
    p->Reset();
    return QFReadU16(major) == 2;
}

QFWTReaderBase* QFSF2Reader::Alloc(RIFFParser* parser, IasOSSrv* os)
{
    if (!CheckFileType(parser)) return nullptr;
    return QFWTReaderBase::Made(new (std::nothrow) QFSF2Reader(parser, os), parser);
}

QFSF2Reader::QFSF2Reader(RIFFParser* parser, IasOSSrv* os) : m_parser(parser), m_os(os)
{
    if (!TakeSource(parser)) return;
    // GetNumCks has to come first, since SetBankInfo takes its figures from m_counts. If either
    // fails, the RIFF stays open and the destructor closes it.
    if (GetNumCks() != 0 || SetBankInfo() != 0) return;
    GetROMid();
    m_parser->CloseRIFF();
}

QFSF2Reader::~QFSF2Reader()
{
    if (m_parser != nullptr && m_parser->IsOpen()) m_parser->CloseRIFF();
    if (m_pages != nullptr) {
        m_os->UnlockPages(m_pages);
        m_os->FreePages(m_pages);
    }
    LoadCleanup();
    delete[] m_romId;
    delete[] m_info.bankName;
}

// Gives null for an index out of range. The terminal record is in range here, because m_records
// includes it while m_counts does not. The pointer is good only as long as the reader, which owns
// the pages.
const UCHAR* QFSF2Reader::Record(Table table, ULONG index) const
{
    if (table >= TABLES || index >= m_records[table] || m_tables[table] == nullptr) return nullptr;
    return m_tables[table] + index * RecordSize[table];
}

ULONG QFSF2Reader::GetNumCks()
{
    RIFFParser* p = m_parser;
    p->Reset();
    if (p->FindChunk(QFFourCC("pdta"), 1, 0) != 0) {
        m_error = p->m_error;
        return m_error.code;
    }
    // The size of a list includes its four-byte type, which is not table data.
    const ULONG listBytes = p->Current()->size - 4;
    if (listBytes == 0) return Fail(QF_NOT_FOUND);
    m_pages = m_os->AllocPages(listBytes, 0);
    if (m_pages != nullptr && m_os->LockPages(m_pages) != S_OK) {
        m_os->FreePages(m_pages);
        // Nulled so that the destructor does not unlock and free the block a second time.
        m_pages = nullptr;
    }
    if (m_pages != nullptr) m_pdta = static_cast<UCHAR*>(m_os->GetPageVirtAddr(m_pages));
    if (m_pdta == nullptr) return Fail(E_OUTOFMEMORY);

    ULONG used = 0;
    for (int t = 0; t < TABLES; ++t) {
        if (p->FindChunk(QFFourCC(kTableIds[t]), 1, 0) != 0) {
            m_error = p->m_error;
            return m_error.code;
        }
        // Whole records only, within what the list holds, at most 65,535
        // besides the terminal one.
        const ULONG size = p->Current()->size;
        // used is at most listBytes at this point, so the subtraction cannot wrap. The limit also
        // lets SetBankInfo store the counts as USHORT without loss.
        if (size % RecordSize[t] != 0 || size > listBytes - used || size / RecordSize[t] > 65536)
            return Fail(QF_OBJECT_LOAD);
        if (p->GetCurPosition(m_positions[t]) != 0) return Fail(E_OUTOFMEMORY);
        m_tables[t] = m_pdta + used;
        if (p->StartDataStream() != 0) {
            m_error = p->m_error;
            return m_error.code;
        }
        for (ULONG done = 0; done < size;) {
            const ULONG n = size - done < kReadPiece ? size - done : kReadPiece;
            if (p->ReadDataStream(m_tables[t] + done, n) != n) return Fail(QF_OBJECT_LOAD);
            done += n;
        }
        used += size;
        m_records[t] = size / RecordSize[t];
        // The last record only marks the end: a phdr of 114 bytes holds 3 records of 38 bytes and
        // so 2 presets.
        m_counts[t] = m_records[t] > 0 ? m_records[t] - 1 : 0;
    }
    p->Reset();
    if (p->FindChunk(QFFourCC("sdta"), 1, 0) != 0) {
        m_error = p->m_error;
        return m_error.code;
    }
    // A bank without a smpl chunk still loads. Its position goes in the slot after those of the
    // nine tables.
    if (p->FindChunk(QFFourCC("smpl"), 1, 0) == 0) {
        if (p->GetCurPosition(m_positions[TABLES]) != 0) return Fail(E_OUTOFMEMORY);
        m_sampleDataStart = ULONG(p->Current()->dataPos);
    }
    QFClearError(m_error);
    return 0;
}

// Returns the current chunk as a new string that the caller owns. The buffer is zeroed before
// reading, so text that has no terminator in the file, or that a short read cuts off, still ends
// in a zero.
char* QFSF2Reader::ReadChunkText()
{
    const ULONG size = m_parser->Current()->size;
    auto* text = new (std::nothrow) char[size + 1ULL > 0xFFFFFFFFULL ? 0 : size + 1];
    if (text == nullptr) return nullptr;
    std::memset(text, 0, size + 1);
    if (size != 0 && m_parser->StartDataStream() == 0) {
        for (ULONG done = 0; done < size;) {
            const ULONG n = m_parser->ReadDataStream(text + done, size - done);
            if (n == 0) break;
            done += n;
        }
    }
    return text;
}

ULONG QFSF2Reader::SetBankInfo()
{
    if (m_parser->FindChunk(QFFourCC("INAM"), 0, 0) == 0)
        m_info.bankName = ReadChunkText();
    else
        m_info.bankName = WtmsDupString("");
    if (m_info.bankName == nullptr) return Fail(E_OUTOFMEMORY);
    m_info.presets = USHORT(m_counts[PHDR]);
    m_info.instruments = USHORT(m_counts[INST]);
    m_info.samples = USHORT(m_counts[SHDR]);
    m_info.sampleDataSize = m_parser->FindChunk(QFFourCC("smpl"), 0, 0) == 0 ? m_parser->Current()->size : 0;
    QFClearError(m_error);
    return 0;
}

// A bank with no irom chunk, or one under four bytes, passes without a ROM check. Otherwise only
// the first four characters are compared.
ULONG QFSF2Reader::GetROMid()
{
    if (m_parser->FindChunk(QFFourCC("irom"), 0, 0) != 0 || m_parser->Current()->size < 4) {
        QFClearError(m_error);
        return 0;
    }
    m_romId = ReadChunkText();
    if (m_romId == nullptr) return Fail(E_OUTOFMEMORY);
    if (std::memcmp(m_romId, "1MGM", 4) != 0) return Fail(QF_ROM_MISMATCH);
    return 0;
}

ULONG QFSF2Reader::GetObjectInfo(QFObjectInfoList* list, ULONG type)
{
    QFClearError(m_error);
    if (list == nullptr) return Fail(E_FAIL);
    Table table;
    switch (type) {
    case ASSP_PRESET:
        table = PHDR;
        break;
    case ASSP_INSTRUMENT:
        table = INST;
        break;
    case ASSP_SAMPLE:
        table = SHDR;
        break;
    default:
        return Fail(QF_BAD_TYPE);
    }
    list->Clear();
    for (ULONG i = 0; i < m_counts[table]; ++i) {
        const UCHAR* record = m_tables[table] + i * RecordSize[table];
        ULONG bank = 0, program = 0;
        if (table == PHDR) {
            program = QFReadU16(record + 20);
            // Only the low byte of the bank number is used, in steps of 128: bank 1 becomes 128,
            // bank 2 becomes 256.
            bank = (QFReadU16(record + 22) & 0xFF) * 128;
        }
        if (!list->Append(reinterpret_cast<const char*>(record), kNameBytes, bank, program)) {
            // A list that could not be completed is emptied, so the caller does not take part of
            // the bank for all of it.
            list->Clear();
            return Fail(E_OUTOFMEMORY);
        }
    }
    return 0;
}
