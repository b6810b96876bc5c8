/*
 * Reads DLS collections through a RIFF parser, lists their instruments and loads them as presets
 * whose regions refer to waves of the pool. The constructor checks the cue table and gathers the
 * bank's facts. LoadObject sets up a slot and a parameter record for each cue, builds the wanted
 * presets, hands the used waves to the sample manager and attaches the presets to the space. The
 * slots link these steps: they count the regions that use a wave and note who owns it. The methods
 * share the parser's one position, so the order of seeks matters.
 */
#include "dlsreader.h"

#include <cstring>
#include <new>

namespace {

const ULONG kStop = 1;  // a child walk ends early without error
const ULONG kWaveNameChars = 260;
// ulBank of an instrument header: bank select LSB in bits 0 to 6, MSB in
// bits 8 to 14, and F_INSTRUMENT_DRUMS.
const ULONG kDlsBankLsb = 0x7F;
const ULONG kDlsBankMsb = 0x7F00;
const ULONG kDlsInstrumentDrums = 0x80000000;

// Runs f with the parser on each direct child of the current list, in
// order, and comes back to the list. f returns 0 to go on, kStop to end
// the walk, or an error code that ends it and is returned.
template <class F>
ULONG ForEachChild(RIFFParser* p, F f)
{
    RIFFPosition list;
    // Saving a position can fail for want of memory, and that is reported as such, not as an empty
    // list.
    if (p->GetCurPosition(list) != 0) return ULONG(E_OUTOFMEMORY);
    ULONG result = 0;
    // When there is no child to enter, f does not run and the result is 0.
    if (p->Descend() == 0) {
        for (;;) {
            RIFFPosition child;
            if (p->GetCurPosition(child) != 0) {
                result = ULONG(E_OUTOFMEMORY);
                break;
            }
            const ULONG r = f();
            if (r != 0) {
                result = r == kStop ? 0 : r;
                break;
            }
            // f may leave the parser anywhere, for instance deep inside the child after a
            // FindChunk, so the child is restored before the step to its sibling.
            p->SetCurPosition(child);
            if (p->Traverse() != 0) break;
        }
    }
    p->SetCurPosition(list);
    return result;
}

// The id only says that a chunk is a list; which kind it is stands in listType, so both are
// tested.
bool IsList(const chunkList* c, const char* type) { return RIFFParser::IsList(c->id) && c->listType == QFFourCC(type); }

}  // namespace

// Reads the first count bytes of the current chunk and fails if it is shorter. The stream is left
// count bytes in, which callers rely on when they skip the rest of a longer header.
bool QFDLSReader::ReadChunk(void* buffer, ULONG count)
{
    if (m_parser->Current()->size < count || m_parser->StartDataStream() != 0) return false;
    return m_parser->ReadDataStream(buffer, count) == count;
}

// Accepts a root that is itself a DLS form or that has a DLS list as a direct child; deeper levels
// are not searched.
int QFDLSReader::CheckFileType(RIFFParser* p)
{
    if (p == nullptr || !p->IsOpen()) return 0;
    p->Reset();
    if (p->FindChunk(RIFFParser::RIFF, 0, 0) != 0) return 0;
    if (p->Current()->listType == QFFourCC("DLS ")) return 1;
    p->Reset();
    bool found = false;
    ForEachChild(p, [&] {
        found = IsList(p->Current(), "DLS ");
        return found ? kStop : 0;
    });
    p->Reset();
    return found;
}

QFWTReaderBase* QFDLSReader::Alloc(RIFFParser* parser)
{
    // The check comes first, so no reader is built for a source of another format.
    if (!CheckFileType(parser)) return nullptr;
    return QFWTReaderBase::Made(new (std::nothrow) QFDLSReader(parser), parser);
}

// Puts the parser on the collection: the root or its "DLS " child.
bool QFDLSReader::_FindBeginDLS()
{
    // Searches start at the parser's present position, so this runs before each search for a chunk
    // of the collection.
    RIFFParser* p = m_parser;
    p->Reset();
    if (p->Current()->listType == QFFourCC("DLS ")) return true;
    bool found = false;
    RIFFPosition at;
    ForEachChild(p, [&] {
        found = IsList(p->Current(), "DLS ");
        // The walk returns the parser to the root, so the child's position is kept in order to go
        // back to it.
        if (found) p->GetCurPosition(at);
        return found ? kStop : 0;
    });
    return found && at.IsSet() && p->SetCurPosition(at) == 0;
}

QFDLSReader::QFDLSReader(RIFFParser* parser) : m_parser(parser)
{
    if (!TakeSource(parser)) return;
    // SetBankInfo clears m_error when it succeeds and would hide a bad cue table, so it runs only
    // after GetBankSizes has passed.
    if (GetBankSizes() == 0) SetBankInfo();
}

QFDLSReader::~QFDLSReader()
{
    // The slot arrays are null when no load is in progress, so this is harmless after LoadObject
    // has already cleaned up.
    LoadCleanup();
    delete[] m_info.bankName;
}

// Takes the cue count from the ptbl header. The count later sizes the slot, record and offset
// arrays and bounds the wave index of a region.
ULONG QFDLSReader::GetBankSizes()
{
    UCHAR header[8];
    if (!_FindBeginDLS() || m_parser->FindChunk(QFFourCC("ptbl"), 1, 0) != 0) {
        m_error = m_parser->m_error;
        return Fail(QF_NOT_FOUND);
    }
    if (!ReadChunk(header, 8)) return Fail(QF_SAMPLE_DATA);
    const ULONG headerSize = QFReadU32(header), cues = QFReadU32(header + 4);
    // With a chunk of 20 bytes and a header of 8, at most (20 - 8) / 4 = 3 cues fit. Dividing the
    // room avoids the overflow that multiplying a huge count could bring.
    const ULONG size = m_parser->Current()->size;
    // The cues must fit their chunk.
    if (headerSize < 8 || headerSize > size || cues > (size - headerSize) / 4) return Fail(QF_SAMPLE_DATA);
    m_cues = cues;
    return 0;
}

ULONG QFDLSReader::SetBankInfo()
{
    RIFFParser* p = m_parser;
    UCHAR word[4];
    _FindBeginDLS();
    if (p->FindChunk(QFFourCC("colh"), 1, 0) != 0) {
        m_error = p->m_error;
        return m_error.code;
    }
    if (!ReadChunk(word, 4)) return Fail(QF_OBJECT_LOAD);
    m_info.presets = m_info.instruments = USHORT(QFReadU32(word));
    // The search above moved the parser, so the collection is sought again.
    _FindBeginDLS();
    if (p->FindChunk(QFFourCC("wvpl"), 1, 0) != 0) {
        m_error = p->m_error;
        return m_error.code;
    }
    ULONG waves = 0, bytes = 0;
    // Counts the wave lists and adds up the size of the first data chunk found in each. The
    // function returns 0 throughout, so waves without data do not end the walk.
    ForEachChild(p, [&] {
        if (!IsList(p->Current(), "wave")) return 0UL;
        ++waves;
        if (p->FindChunk(QFFourCC("data"), 1, 0) == 0) bytes += p->Current()->size;
        return 0UL;
    });
    m_info.samples = USHORT(waves);
    m_info.sampleDataSize = bytes;
    _FindBeginDLS();
    char* name = nullptr;
    if (p->FindChunk(QFFourCC("INFO"), 1, 0) == 0 && p->FindChunk(QFFourCC("INAM"), 1, 0) == 0) {
        const ULONG size = p->Current()->size;
        name = new (std::nothrow) char[size + 1ULL];
        if (name != nullptr) {
            // The zeroed extra byte ends a name that is stored without a terminator.
            std::memset(name, 0, size + 1);
            if (size != 0 && !ReadChunk(name, size)) name[0] = 0;
        }
    } else {
        // The fixed title is for a missing name only; a name that cannot be read becomes empty
        // instead.
        name = WtmsDupString("Untitled Bank");
    }
    if (name == nullptr) return Fail(E_OUTOFMEMORY);
    m_info.bankName = name;
    QFClearError(m_error);
    return 0;
}

// Rebuilds m_instruments in file order, which is the order that the ordinal of _ReadInstData
// counts in. One malformed instrument fails the whole list.
ULONG QFDLSReader::GetPresetInfo()
{
    RIFFParser* p = m_parser;
    m_instruments.Clear();
    _FindBeginDLS();
    if (p->FindChunk(QFFourCC("lins"), 1, 0) != 0) {
        m_error = p->m_error;
        return m_error.code;
    }
    const ULONG code = ForEachChild(p, [&]() -> ULONG {
        if (!IsList(p->Current(), "ins ")) return 0;
        bool haveHeader = false;
        ULONG bank = 0, program = 0;
        char* name = nullptr;
        const ULONG r = ForEachChild(p, [&]() -> ULONG {
            const chunkList* c = p->Current();
            // The first insh counts and later ones are ignored; the same holds for the name once
            // one has been found.
            if (!haveHeader && c->id == QFFourCC("insh")) {
                UCHAR h[12];
                if (!ReadChunk(h, 12)) return QF_OBJECT_LOAD;
                bank = QFReadU32(h + 4);
                program = QFReadU32(h + 8);
                haveHeader = true;
            } else if (name == nullptr && IsList(c, "INFO") && p->FindChunk(QFFourCC("INAM"), 1, 0) == 0) {
                const ULONG size = p->Current()->size;
                name = new (std::nothrow) char[size + 1ULL]();
                if (name == nullptr) return ULONG(E_OUTOFMEMORY);
                if (size != 0 && !ReadChunk(name, size)) name[0] = 0;
            }
            return 0;
        });
        ULONG result = r;
        // A header is required. Bank bits outside the three known fields or a program above 127
        // make the instrument malformed.
        if (result == 0 &&
            (!haveHeader || (bank & ~(kDlsInstrumentDrums | kDlsBankMsb | kDlsBankLsb)) != 0 || program >= 128))
            result = QF_OBJECT_LOAD;
        if (result == 0) {
            // The two 7-bit halves are joined into one number: a bank of 0x0102 gives 1 * 128 + 2
            // = 130. The drum flag is carried over separately as QF_BANK_DRUMS.
            ULONG word = ((bank & kDlsBankMsb) >> 8) * 128 + (bank & kDlsBankLsb);
            if (bank & kDlsInstrumentDrums) word |= QF_BANK_DRUMS;
            const char* shown = name != nullptr ? name : "Untitled Preset";
            if (!m_instruments.Append(shown, 0xFFFFFFFFUL, word, program)) result = ULONG(E_OUTOFMEMORY);
        }
        delete[] name;
        return result;
    });
    if (code != 0) return Fail(code);
    return 0;
}

ULONG QFDLSReader::GetObjectInfo(QFObjectInfoList* list, ULONG type)
{
    QFClearError(m_error);
    if (list == nullptr) return Fail(E_FAIL);
    // Waves are not listed by this reader, so asking for them succeeds with an empty list.
    if (type == ASSP_SAMPLE) {
        list->Clear();
        return 0;
    }
    if (type != ASSP_PRESET && type != ASSP_INSTRUMENT) return Fail(QF_BAD_TYPE);
    if (GetPresetInfo() != 0) return m_error.code;
    *list = m_instruments;
    list->First();
    return 0;
}

// Loads

ULONG QFDLSReader::_LoadSetup(ASSPOBJECTPROPERTIES* properties)
{
    if (BeginLoad(GUID_DLS2TransType, properties) != 0) return m_error.code;
    // The slots start out zeroed, so LoadCleanup can run after a failure part way through and skip
    // those that have no object yet.
    m_slots = new (std::nothrow) WaveSlot[m_cues ? m_cues : 1]();
    m_records = new (std::nothrow) HASAMPLEPARAMS[m_cues ? m_cues : 1]();
    if (m_slots == nullptr || m_records == nullptr) return Fail(E_OUTOFMEMORY);
    for (ULONG k = 0; k < m_cues; ++k) {
        m_slots[k].object = new (std::nothrow) ASSAMPLEOBJECT{};
        if (m_slots[k].object == nullptr) return Fail(E_OUTOFMEMORY);
    }
    if (GetPresetInfo() != 0) return m_error.code;
    return _ReadSampleData();
}

// Ends a load at whatever stage it reached. An object marked handed belongs to the sample manager
// and is left alone; the others are freed here with their properties.
void QFDLSReader::LoadCleanup()
{
    if (m_slots != nullptr) {
        for (ULONG k = 0; k < m_cues; ++k) {
            if (m_slots[k].object != nullptr && !m_slots[k].handed) {
                propManipulate::DeleteProperties(&m_slots[k].object->properties, 0);
                delete m_slots[k].object;
            }
        }
    }
    delete[] m_slots;
    delete[] m_records;
    m_slots = nullptr;
    m_records = nullptr;
    EndLoad();
}

// Reads tuning, attenuation and loop from the current wsmp chunk into record. record->end must
// already hold the frame count, because the loop is clipped against it. Serves both a wave's own
// record and a region's copy of it.
ULONG QFDLSReader::GetWsmpData(HASAMPLEPARAMS* record)
{
    UCHAR h[20];
    if (!ReadChunk(h, 20)) return Fail(QF_SAMPLE_DATA);
    const ULONG headerSize = QFReadU32(h), loops = QFReadU32(h + 16);
    const ULONG size = m_parser->Current()->size;
    if (headerSize < 20 || headerSize > size) return Fail(QF_SAMPLE_DATA);
    if (loops >= 1) {
        // Only the first loop is used, so room for one entry of 16 bytes is all that is needed.
        if (size - headerSize < 16) return Fail(QF_SAMPLE_DATA);
        // Twenty header bytes have been read already. The seek passes whatever a longer header
        // adds, which is nothing for a size of 20.
        m_parser->SeekDataStream(LONG(headerSize - 20));
        UCHAR loop[16];
        if (m_parser->ReadDataStream(loop, 16) != 16) return Fail(QF_SAMPLE_DATA);
        // The loop is kept inside the wave, as the SF2 reader clips its
        // loops: an end past the wave's frames (or a length that would run
        // past 2^32) ends at the last frame, a start beyond the end starts
        // at the wave's first.
        ULONG start = QFReadU32(loop + 8);
        // The sum is formed in 64 bits so that it cannot wrap. For a wave of 120 frames, start 100
        // and length 50 reach 150 and end at 120; a start of 200 would lie beyond that end and
        // become 0.
        const ULONGLONG reach = ULONGLONG(start) + QFReadU32(loop + 12);
        ULONG end = reach > record->end ? record->end : ULONG(reach);
        if (start > end) start = 0;
        // A loop shorter than 10 frames is widened, within the sample.
        if (record->end > 9) QFWidenLoop(&start, &end, record->end);
        record->startLoop = start;
        record->endLoop = end;
    } else {
        // Without a loop both ends take this value, replacing the loop the record held before.
        record->startLoop = record->endLoop = 0xFFFFFFFFUL;
    }
    record->originalPitch = h[4];
    record->pitchCorrection = SHORT(QFReadU16(h + 6));
    record->attenuation = LONG(QFReadU32(h + 8));
    return 0;
}

// Fills slot k and record k from wave k of the pool. It needs the arrays and objects of
// _LoadSetup.
ULONG QFDLSReader::_ReadSampleData()
{
    RIFFParser* p = m_parser;
    _FindBeginDLS();
    if (p->FindChunk(QFFourCC("ptbl"), 1, 0) != 0) return Fail(QF_SAMPLE_DATA);
    UCHAR header[8];
    if (!ReadChunk(header, 8)) return Fail(QF_SAMPLE_DATA);
    const ULONG headerSize = QFReadU32(header);
    auto* offsets = new (std::nothrow) ULONG[m_cues ? m_cues : 1];
    if (offsets == nullptr) return Fail(E_OUTOFMEMORY);
    p->SeekDataStream(LONG(headerSize - 8));
    for (ULONG k = 0; k < m_cues; ++k) {
        UCHAR w[4];
        if (p->ReadDataStream(w, 4) != 4) {
            delete[] offsets;
            return Fail(QF_SAMPLE_DATA);
        }
        offsets[k] = QFReadU32(w);
    }
    _FindBeginDLS();
    if (p->FindChunk(QFFourCC("wvpl"), 1, 0) != 0 || p->Descend() != 0) {
        delete[] offsets;
        return Fail(QF_SAMPLE_DATA);
    }
    // Cue offsets count from the first wave, so positions are compared as distances from it. A
    // first wave list of size 100 puts the second at 108, because of its 8-byte chunk header.
    const LONG first = p->Current()->dataPos;
    ULONG code = 0;
    for (ULONG k = 0; k < m_cues && code == 0; ++k) {
        // Traverse steps on from the wave of the turn before, so each turn has to end with the
        // parser back on its wave.
        if (k > 0 && p->Traverse() != 0) {
            code = QF_SAMPLE_DATA;
            break;
        }
        // The waves lie in the pool in cue order at the cue offsets.
        if (ULONG(p->Current()->dataPos - first) != offsets[k] || !IsList(p->Current(), "wave")) {
            code = QF_SAMPLE_DATA;
            break;
        }
        RIFFPosition wave;
        if (p->GetCurPosition(wave) != 0) {
            code = ULONG(E_OUTOFMEMORY);
            break;
        }
        char name[kWaveNameChars] = "Untitled Sample";
        if (p->FindChunk(QFFourCC("INFO"), 1, 0) == 0 && p->FindChunk(QFFourCC("INAM"), 1, 0) == 0) {
            // A longer name is cut to 259 characters, which leaves the last zero of the buffer as
            // the terminator.
            const ULONG n = p->Current()->size < kWaveNameChars - 1 ? p->Current()->size : kWaveNameChars - 1;
            std::memset(name, 0, sizeof name);
            if (n != 0 && !ReadChunk(name, n)) name[0] = 0;
        }
        p->SetCurPosition(wave);
        ASSAMPLEOBJECT* s = m_slots[k].object;
        // The cue index is the locator, so waves of one source that share a name still have
        // different properties. The sample manager is later asked for a match by these properties.
        if (propManipulate::CopyProperties(&s->properties, &m_props, name, ASSP_SAMPLE, nullptr, k) == nullptr) {
            code = ULONG(E_OUTOFMEMORY);
            break;
        }
        HASAMPLEPARAMS& rec = m_records[k];
        bool haveFormat = false, haveData = false, haveWsmp = false;
        RIFFPosition wsmp;
        code = ForEachChild(p, [&]() -> ULONG {
            const chunkList* c = p->Current();
            if (c->id == QFFourCC("fmt ") && !haveFormat) {
                UCHAR f[16];
                if (!ReadChunk(f, 16)) return QF_SAMPLE_DATA;
                const USHORT tag = QFReadU16(f), channels = QFReadU16(f + 2), bits = QFReadU16(f + 14);
                // Only mono PCM of 8 or 16 bits is taken. A wave in another format fails the load
                // even if no instrument uses it.
                if (tag != 1 || channels != 1 || (bits != 8 && bits != 16)) return QF_SAMPLE_DATA;
                s->sampleRate = rec.sampleRate = QFReadU32(f + 4);
                s->channel = UCHAR(channels);
                s->format = bits == 16 ? ASSAMPLE_FORMAT_16BIT : ASSAMPLE_FORMAT_8BIT;
                haveFormat = true;
            } else if (c->id == QFFourCC("wsmp") && !haveWsmp) {
                // The chunk may come before the data chunk, whose size gives the frame count for
                // clipping the loop, so only its position is noted here.
                haveWsmp = p->GetCurPosition(wsmp) == 0;
            } else if (c->id == QFFourCC("data") && !haveData) {
                // Only the place and size of the audio are recorded; its bytes are not read here.
                s->dataOffset = ULONG(c->dataPos);
                s->dataSize = c->size;
                haveData = true;
            }
            return 0;
        });
        if (code != 0) break;
        if (!haveFormat || !haveData) {
            code = QF_SAMPLE_DATA;
            break;
        }
        // Counts frames, not bytes: 2000 bytes are 1000 frames at 16 bits and 2000 at 8 bits. The
        // values below stand if the wave has no wsmp: pitch 60 and a loop over the whole wave.
        rec.end = s->format == ASSAMPLE_FORMAT_16BIT ? s->dataSize / 2 : s->dataSize;
        rec.originalPitch = 60;
        rec.startLoop = 0;
        rec.endLoop = rec.end;
        if (haveWsmp) {
            p->SetCurPosition(wsmp);
            if (GetWsmpData(&rec) != 0) {
                code = m_error.code;
                break;
            }
            p->SetCurPosition(wave);
        }
    }
    delete[] offsets;
    if (code != 0) return Fail(code);
    return 0;
}

// Adds the connection blocks of the first art1 or art2 chunk in the current list. The list passed
// must be a QFConnBlockList, as the cast below takes for granted. Finding no such chunk is a
// success that adds nothing.
ULONG QFDLSReader::ReadConnBlocks(FuncOrderedLinkedList* list)
{
    RIFFParser* p = m_parser;
    ULONG code = 0;
    bool done = false;
    ForEachChild(p, [&]() -> ULONG {
        const chunkList* c = p->Current();
        if (c->id != QFFourCC("art1") && c->id != QFFourCC("art2")) return 0;
        UCHAR h[8];
        // The walk's own result is not used, so the error is stored in code; returning it as well
        // stops the walk.
        if (!ReadChunk(h, 8)) return code = QF_OBJECT_LOAD;
        // A chunk of 32 bytes with a header of 8 holds at most (32 - 8) / 12 = 2 blocks.
        const ULONG headerSize = QFReadU32(h), blocks = QFReadU32(h + 4);
        // The blocks must fit their chunk.
        if (headerSize < 8 || headerSize > c->size || blocks > (c->size - headerSize) / 12)
            return code = QF_OBJECT_LOAD;
        p->SeekDataStream(LONG(headerSize - 8));
        for (ULONG b = 0; b < blocks; ++b) {
            UCHAR r[12];
            if (p->ReadDataStream(r, 12) != 12) return code = QF_OBJECT_LOAD;
            const QFConnBlock block{QFReadU16(r), QFReadU16(r + 2), QFReadU16(r + 4), QFReadU16(r + 6),
                                    LONG(QFReadU32(r + 8))};
            if (static_cast<QFConnBlockList*>(list)->Add(block) != 0) return code = ULONG(E_OUTOFMEMORY);
        }
        done = true;
        return kStop;
    });
    (void)done;
    if (code != 0) return Fail(code);
    return 0;
}

// Turns the current region list into one region and adds it to regions, which then owns it. The
// chunks may come in any order, so a first walk only notes where they lie, and the reads follow in
// the order the translator needs.
ULONG QFDLSReader::_ReadRegionData(ASPRESETREGIONLOCLIST* regions, FuncOrderedLinkedList* instArt, bool level2)
{
    RIFFParser* p = m_parser;
    RIFFPosition wlnk, wsmp, rgnh, art;
    ForEachChild(p, [&]() -> ULONG {
        const chunkList* c = p->Current();
        if (c->id == QFFourCC("wlnk") && !wlnk.IsSet())
            p->GetCurPosition(wlnk);
        else if (c->id == QFFourCC("wsmp") && !wsmp.IsSet())
            p->GetCurPosition(wsmp);
        else if (c->id == QFFourCC("rgnh") && !rgnh.IsSet())
            p->GetCurPosition(rgnh);
        else if ((IsList(c, "lart") || IsList(c, "lar2")) && !art.IsSet())
            p->GetCurPosition(art);
        return 0;
    });
    if (!wlnk.IsSet()) return 0;  // a region without a wave is dropped
    if (!rgnh.IsSet()) return Fail(QF_OBJECT_LOAD);
    RIFFPosition region;
    p->GetCurPosition(region);
    // From here the translator gathers the settings of this zone, until EndZone turns them into
    // zoneParams.
    HRESULT hr = m_translator->BeginZone(GUID_DLS2TransType, nullptr, 0);
    if (hr != 0) return Fail(ULONG(hr));
    UCHAR link[12], head[12];
    p->SetCurPosition(wlnk);
    if (!ReadChunk(link, 12)) return Fail(QF_OBJECT_LOAD);
    // The link names its wave by cue index, which also picks the slot and the record, so it is
    // checked against m_cues before use.
    const ULONG index = QFReadU32(link + 8);
    if (index >= m_cues || m_slots[index].object == nullptr) return Fail(QF_OBJECT_LOAD);
    p->SetCurPosition(rgnh);
    if (!ReadChunk(head, 12)) return Fail(QF_OBJECT_LOAD);

    WaveSlot& slot = m_slots[index];
    ASSAMPLEOBJECT* sample = nullptr;
    // A sample the manager already holds is shared in place of the slot's own object. Noting it in
    // found lets a region be traced back to its slot later.
    if (m_samples->GetSampleObject(&slot.object->properties, &sample, 0) < 0 || sample == nullptr)
        sample = slot.object;
    else
        slot.found = sample;
    // This is a copy because a region's own wsmp overrides the wave's settings for that region
    // alone, and others may use the same wave.
    HASAMPLEPARAMS record = m_records[index];
    if (wsmp.IsSet()) {
        p->SetCurPosition(wsmp);
        if (GetWsmpData(&record) != 0) return m_error.code;
    }
    m_translator->SetZoneSample(&record, 0);
    m_translator->SetGenerator(35, QFReadU16(head + 8) & 1, 0);
    m_translator->SetGenerator(33, QFReadU16(head + 10), 0);
    // The region's own articulation replaces that of the instrument as a whole; the two are not
    // merged.
    if (art.IsSet()) {
        QFConnBlockList own;
        p->SetCurPosition(art);
        if (ReadConnBlocks(&own) != 0) return m_error.code;
        QFSetArtData(m_translator, &own, level2);
    } else {
        QFSetArtData(m_translator, instArt, level2);
    }
    auto* r = new (std::nothrow) ASPRESETREGIONLOC{};
    if (r == nullptr) return Fail(E_OUTOFMEMORY);
    hr = m_translator->EndZone(&r->zone.zoneParams);
    if (hr != 0) {
        delete r;
        return Fail(ULONG(hr));
    }
    r->keyLow = head[0];
    r->keyHigh = head[2];
    r->velLow = head[4];
    r->velHigh = head[6];
    r->sample = r->zone.sample = sample;
    if (!regions->Insert(r)) {
        // The region was not inserted, so it is still to be freed here, and its zone parameters go
        // back to the translator that made them.
        m_translator->FreeZoneParams(r->zone.zoneParams);
        delete r;
        return Fail(E_OUTOFMEMORY);
    }
    // Counted last, so a region that failed leaves no count behind. _AddSampleData asks the
    // manager for this many references.
    slot.useCount++;
    p->SetCurPosition(region);
    return 0;
}

// Builds the preset for the instrument at the given ordinal. With whole set it keeps its own
// program and its bank is added to the caller's; otherwise it goes to the caller's location.
// *attach receives the location for the attach call and can be set even when *out stays null.
ULONG QFDLSReader::_ReadInstData(bool whole, ULONG ordinal, const ASMIDIINDEX& location, ULONG presetState,
                                 ASPRESETOBJECT** out, ASMIDIINDEX** attach)
{
    *out = nullptr;
    *attach = nullptr;
    RIFFParser* p = m_parser;
    m_instruments.First();
    for (ULONG i = 0; i < ordinal && m_instruments.GetCurItem() != nullptr; ++i) m_instruments.Next();
    auto* entry = static_cast<QFObjectInfo*>(m_instruments.GetCurItem());
    if (entry == nullptr) return Fail(QF_OBJECT_LOAD);
    // For a whole bank, a caller's bank of 2 and an instrument's bank of 3 add up to 5 before
    // QFPercussionForm is applied.
    auto* where = new (std::nothrow) ASMIDIINDEX;
    auto* locator = new (std::nothrow) ASMIDIINDEX{entry->bank, entry->program};
    ASSPOBJECTPROPERTIES key{};
    if (where != nullptr) {
        where->bank = QFPercussionForm(location.bank + (whole ? entry->bank : 0));
        where->program = whole ? entry->program : location.program;
    }
    if (where == nullptr || locator == nullptr ||
        propManipulate::CopyProperties(&key, &m_props, entry->name, ASSP_PRESET, where,
                                       reinterpret_cast<ULONG_PTR>(locator)) == nullptr) {
        delete where;
        delete locator;
        return Fail(E_OUTOFMEMORY);
    }
    *attach = where;
    ASPRESETOBJECT* preset = NewPreset(&key, locator, m_info.bankName, presetState);
    if (preset == nullptr) return m_error.code;

    // The parser goes to the ordinal-th instrument list.
    _FindBeginDLS();
    ULONG seen = 0;
    RIFFPosition instrument;
    if (p->FindChunk(QFFourCC("lins"), 1, 0) == 0) {
        ForEachChild(p, [&]() -> ULONG {
            if (!IsList(p->Current(), "ins ")) return 0;
            // Counts the ins lists just as GetPresetInfo listed them, so the ordinal leads to the
            // same instrument.
            if (seen++ != ordinal) return 0;
            p->GetCurPosition(instrument);
            return kStop;
        });
    }
    QFConnBlockList instArt;
    ASPRESETREGIONLOCLIST regions;
    bool haveHeader = false, haveRegions = false;
    ULONG code = instrument.IsSet() ? 0 : QF_OBJECT_LOAD;
    if (code == 0) {
        p->SetCurPosition(instrument);
        // The instrument's articulation gets a pass of its own, because regions without one fall
        // back on it and it may be stored after them.
        ForEachChild(p, [&]() -> ULONG {
            if (IsList(p->Current(), "lart") || IsList(p->Current(), "lar2")) {
                code = ReadConnBlocks(&instArt);
                return kStop;
            }
            return 0;
        });
    }
    if (code == 0) {
        code = ForEachChild(p, [&]() -> ULONG {
            const chunkList* c = p->Current();
            if (c->id == QFFourCC("insh")) {
                haveHeader = c->size >= 12;
                return haveHeader ? 0 : QF_OBJECT_LOAD;
            }
            if (!IsList(c, "lrgn")) return 0;
            bool level2 = false;
            return ForEachChild(p, [&]() -> ULONG {
                const chunkList* r = p->Current();
                if (!IsList(r, "rgn ") && !IsList(r, "rgn2")) return 0;
                // From the first rgn2 on, the regions that follow in the same lrgn list count as
                // level 2 too.
                level2 = level2 || IsList(r, "rgn2");
                haveRegions = true;
                const ULONG read = _ReadRegionData(&regions, &instArt, level2);
                // Want of memory is passed on as it is; other failures of a region become
                // QF_OBJECT_LOAD.
                return read == 0 || read == ULONG(E_OUTOFMEMORY) ? read : QF_OBJECT_LOAD;
            });
        });
    }
    // Regions without a wave were dropped without an error, so an instrument that has no others
    // fails here.
    if (code == 0 && (!haveHeader || regions.IsEmpty())) code = QF_OBJECT_LOAD;
    (void)haveRegions;
    if (code == 0 && preset->bankName == nullptr) code = ULONG(E_OUTOFMEMORY);
    // Moves the regions into the preset's searchList. A failure can leave regions in either place,
    // which is why both are gone through below.
    if (code == 0) code = SetKeyVelRanges(preset, &regions);
    if (code != 0) {
        // Regions and the preset hold no reference of the manager yet.
        auto release = [&](ASPRESETREGIONLOC* r) {
            // Takes back the count that _ReadRegionData added, so no reference is asked for on
            // behalf of a discarded region.
            for (ULONG k = 0; k < m_cues; ++k) {
                WaveSlot& w = m_slots[k];
                if (w.useCount != 0 && (r->sample == w.object || (w.found != nullptr && r->sample == w.found))) {
                    w.useCount--;
                    break;
                }
            }
            // With the sample cleared, a region met again through another search entry matches no
            // slot and is not counted down twice.
            r->sample = r->zone.sample = nullptr;
        };
        regions.First();
        while (auto* r = static_cast<ASPRESETREGIONLOC*>(regions.RemoveCurItem())) {
            release(r);
            m_translator->FreeZoneParams(r->zone.zoneParams);
            delete r;
        }
        for (preset->searchList.First(); auto* e = static_cast<ASPRESETREGIONSEARCH*>(preset->searchList.GetCurItem());
             preset->searchList.Next())
            for (e->regions.First(); auto* r = static_cast<ASPRESETREGIONLOC*>(e->regions.GetCurItem());
                 e->regions.Next())
                release(r);
        delete preset;
        return FailFrom(LONG(code), QF_OBJECT_LOAD);
    }
    *out = preset;
    return 0;
}

// Hands each used wave to the manager with one reference for each region that uses it. It stops at
// the first failure, and the added flags then tell which waves have their references.
ULONG QFDLSReader::_AddSampleData()
{
    for (ULONG k = 0; k < m_cues; ++k) {
        WaveSlot& slot = m_slots[k];
        if (slot.object == nullptr || slot.useCount == 0) continue;
        ASSAMPLEOBJECT* found = nullptr;
        HRESULT hr;
        // If the manager already has this sample, the references go to its object, and the slot's
        // own stays behind for LoadCleanup.
        if (m_samples->GetSampleObject(&slot.object->properties, &found, 0) >= 0 && found != nullptr) {
            hr = m_samples->AddSampleObject(found, slot.useCount);
        } else {
            hr = m_samples->AddSampleObject(slot.object, slot.useCount);
            if (hr >= 0) slot.handed = true;  // the manager's now
        }
        if (hr < 0) return FailFrom(hr, QF_SAMPLE_DATA);
        slot.added = true;
    }
    return 0;
}

// Tells whether the references for this sample were taken. A sample may be the slot's own object
// or the one found at the manager, so both are compared.
bool QFDLSReader::Added(const ASSAMPLEOBJECT* sample) const
{
    for (ULONG k = 0; k < m_cues; ++k) {
        const WaveSlot& w = m_slots[k];
        if (sample != nullptr && (sample == w.object || sample == w.found)) return w.added;
    }
    return false;
}

// Hands over the samples first, then attaches the presets. If something failed, here or before the
// call, the presets that the space did not take are deleted.
ULONG QFDLSReader::Attach(IasMIDISpaceInstance* space, ASPRESETOBJECT** presets, ASMIDIINDEX** locations, ULONG count,
                          ULONG* handle, ULONG failCode)
{
    // Presets a failed load made hold references only where they were
    // handed over: the handing may stop part way.
    if (!QFFailed(m_error)) _AddSampleData();
    auto* before = new (std::nothrow) ULONG[count ? count : 1];
    if (before == nullptr) Fail(E_OUTOFMEMORY);
    if (!QFFailed(m_error) && count != 0) {
        // AttachPresets can fail after it has taken some of the presets. A count that changed
        // marks those, and their entries are nulled so that they are not deleted here as well.
        for (ULONG i = 0; i < count; ++i) before[i] = presets[i]->attachCount;
        const HRESULT hr = space->AttachPresets(presets, locations, count, handle);
        if (hr < 0) {
            FailFrom(hr, failCode);
            for (ULONG i = 0; i < count; ++i)
                if (presets[i]->attachCount != before[i]) presets[i] = nullptr;  // the space's own now
            if (*handle != 0) space->DetachPresets(*handle);
            *handle = 0;
        }
    }
    if (QFFailed(m_error)) {
        for (ULONG i = 0; i < count; ++i) {
            ASPRESETOBJECT* p = presets[i];
            if (p == nullptr) continue;
            // Deleting a preset gives back the references of its regions, so samples that were not
            // added are cleared first.
            for (p->searchList.First(); auto* e = static_cast<ASPRESETREGIONSEARCH*>(p->searchList.GetCurItem());
                 p->searchList.Next())
                for (e->regions.First(); auto* r = static_cast<ASPRESETREGIONLOC*>(e->regions.GetCurItem());
                     e->regions.Next())
                    if (!Added(r->sample)) r->sample = r->zone.sample = nullptr;
            delete p;
        }
    }
    delete[] before;
    return m_error.code;
}

// Loads a whole bank or one preset. The outcome is kept in m_error as well as returned, and
// *outHandle is written only through the attach step.
ULONG QFDLSReader::LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                              void* outHandle)
{
    QFClearError(m_error);
    if (properties == nullptr || properties->objectType > ASSP_SAMPLE) return Fail(QF_BAD_TYPE);
    if (properties->objectType == ASSP_SAMPLE) return 0;  // waves alone are not loaded
    if (space == nullptr || outHandle == nullptr) return Fail(E_FAIL);
    auto* handle = static_cast<ULONG*>(outHandle);
    if (_LoadSetup(properties) == 0) {
        const ASMIDIINDEX location = m_props.location != nullptr ? *m_props.location : ASMIDIINDEX{0, 0};
        const ULONG count = m_instruments.GetNumItems();
        auto** presets = new (std::nothrow) ASPRESETOBJECT*[count ? count : 1]();
        auto** locations = new (std::nothrow) ASMIDIINDEX*[count ? count : 1]();
        ULONG made = 0;
        if (presets == nullptr || locations == nullptr) {
            Fail(E_OUTOFMEMORY);
        } else if (properties->objectType == ASSP_BANK) {
            // The arrays stay packed: a failed instrument does not raise made, and its location is
            // freed at once. The first failure ends the loop, and Attach then discards the presets
            // built so far.
            for (ULONG i = 0; i < count && !QFFailed(m_error); ++i) {
                _ReadInstData(true, i, location, presetState, &presets[made], &locations[made]);
                if (presets[made] != nullptr)
                    ++made;
                else
                    delete locations[made];
            }
            Attach(space, presets, locations, made, handle, QF_BANK_LOAD);
        } else {
            // The locator points to a bank and program in the form GetPresetInfo lists them, drum
            // flag included. The first match is taken, and ordinal counts along for _ReadInstData.
            const auto* want = reinterpret_cast<const ASMIDIINDEX*>(m_props.locator);
            ULONG ordinal = 0;
            bool found = false;
            for (m_instruments.First(); auto* e = static_cast<QFObjectInfo*>(m_instruments.GetCurItem());
                 m_instruments.Next(), ++ordinal) {
                if (want != nullptr && e->bank == want->bank && e->program == want->program) {
                    found = true;
                    break;
                }
            }
            // An instrument the collection does not hold loads nothing.
            if (found && m_props.location != nullptr) {
                _ReadInstData(false, ordinal, location, presetState, &presets[0], &locations[0]);
                if (presets[0] != nullptr) made = 1;
                Attach(space, presets, locations, made, handle, QF_OBJECT_LOAD);
            }
        }
        // The locations served the attach call only and are freed whether or not it succeeded.
        for (ULONG i = 0; i < made; ++i) delete locations[i];
        delete[] presets;
        delete[] locations;
    }
    // Comes after Attach, which still needs the slots to tell which samples were added. It also
    // runs after a failed setup, to free what that had allocated.
    LoadCleanup();
    return m_error.code;
}
