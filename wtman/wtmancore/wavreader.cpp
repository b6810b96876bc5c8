/*
 * Presents a PCM WAVE file as a bank with one preset, whose single region spans the whole data
 * chunk. Alloc admits only files that pass CheckFileType; the constructor then finds the data
 * chunk, keeps its position and has SetBankInfo fill in names and sizes. LoadObject attaches a
 * preset that is already known or builds a new one, recording where the sample data lies without
 * reading it. The methods share one parser, so those that move it after construction put it back
 * at the data chunk.
 */
#include "wavreader.h"

#include <cstring>
#include <new>

namespace {

const char kBankName[] = "User Bank";
const ULONG kSampleNameChars = 260;

struct WaveFormat {
    USHORT tag, channels;
    ULONG rate, bytesPerSecond;
    USHORT blockAlign, bits;
};

}  // namespace

// Nonzero only for an open RIFF file of type WAVE whose format tag is 1 (PCM). After the tag is
// read the parser is reset, so the constructor's search starts from the beginning.
int QFWAVReader::CheckFileType(RIFFParser* p)
{
    if (p == nullptr || !p->IsOpen()) return 0;
    p->Reset();
    if (p->FindChunk(RIFFParser::RIFF, 0, 0) != 0 || p->Current()->listType != QFFourCC("WAVE")) return 0;
    if (p->FindChunk(QFFourCC("fmt "), 0, 0) != 0 || p->Current()->size < 2) return 0;
    UCHAR tag[2];
    const bool read = p->StartDataStream() == 0 && p->ReadDataStream(tag, 2) == 2;
    p->Reset();
    return read && QFReadU16(tag) == 1;
}

QFWTReaderBase* QFWAVReader::Alloc(RIFFParser* parser)
{
    if (!CheckFileType(parser)) return nullptr;
    return QFWTReaderBase::Made(new (std::nothrow) QFWAVReader(parser), parser);
}

QFWAVReader::QFWAVReader(RIFFParser* parser) : m_parser(parser)
{
    if (!TakeSource(parser)) return;
    // A file without sample data is refused.
    if (parser->FindChunk(QFFourCC("data"), 0, 0) != 0) {
        m_error = parser->m_error;
        return;
    }
    // Kept because the later searches for INFO and "fmt " move the parser away from the data
    // chunk.
    if (parser->GetCurPosition(m_dataPosition) != 0) {
        Fail(E_OUTOFMEMORY);
        return;
    }
    m_dataStart = ULONG(parser->Current()->dataPos);
    SetBankInfo();
}

QFWAVReader::~QFWAVReader()
{
    // Both strings go through delete[], so whatever fills them, WtmsDupString included, must
    // allocate with new[].
    delete[] m_info.bankName;
    delete[] m_objectName;
}

ULONG QFWAVReader::SetBankInfo()
{
    m_info.bankName = WtmsDupString(kBankName);
    m_info.presets = m_info.instruments = m_info.samples = 1;
    // The object's name: the first INFO list's INAM, else "Wave".
    if (m_parser->FindChunk(QFFourCC("INFO"), 0, 0) == 0 && m_parser->FindChunk(QFFourCC("INAM"), 1, 0) == 0 &&
        m_parser->Current()->size != 0) {
        const ULONG size = m_parser->Current()->size;
        m_objectName = new (std::nothrow) char[size + 1ULL];
        if (m_objectName != nullptr) {
            // The extra zero byte terminates the name even when the chunk's text has no terminator
            // of its own.
            std::memset(m_objectName, 0, size + 1);
            if (m_parser->StartDataStream() != 0 || m_parser->ReadDataStream(m_objectName, size) != size) {
                delete[] m_objectName;
                m_objectName = nullptr;
                m_parser->SetCurPosition(m_dataPosition);
                return Fail(QF_OBJECT_LOAD);
            }
        }
    } else {
        m_objectName = WtmsDupString("Wave");
    }
    // Must precede the size read below: Current() has to be the data chunk again, not INAM or
    // wherever the search ended.
    m_parser->SetCurPosition(m_dataPosition);
    if (m_info.bankName == nullptr || m_objectName == nullptr) return Fail(E_OUTOFMEMORY);
    m_info.sampleDataSize = m_parser->Current()->size;
    QFClearError(m_error);
    return 0;
}

ULONG QFWAVReader::GetObjectInfo(QFObjectInfoList* list, ULONG)
{
    QFClearError(m_error);
    if (list == nullptr) return Fail(E_FAIL);
    list->Clear();
    if (!list->Append(m_objectName, 0xFFFFFFFFUL, 0, 0)) return Fail(E_OUTOFMEMORY);
    return 0;
}

ULONG QFWAVReader::LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                              void* outHandle)
{
    QFClearError(m_error);
    if (space == nullptr || properties == nullptr || outHandle == nullptr) return Fail(E_FAIL);
    LoadPreset(space, properties, presetState, static_cast<ULONG*>(outHandle));
    // LoadPreset's return value is dropped and the result is taken from m_error, so every failure
    // in there has to go through Fail or FailFrom.
    return m_error.code;
}

ULONG QFWAVReader::LoadPreset(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                              ULONG* outHandle)
{
    if (properties->sourceKind != ASSP_SOURCE_FILE || properties->location == nullptr) return Fail(E_FAIL);
    ASMIDIINDEX* locator = new (std::nothrow) ASMIDIINDEX{0, 0};
    ASSPOBJECTPROPERTIES key{};
    if (locator == nullptr ||
        propManipulate::CopyProperties(&key, properties, m_objectName, properties->objectType, properties->location,
                                       reinterpret_cast<ULONG_PTR>(locator)) == nullptr) {
        delete locator;
        return Fail(E_OUTOFMEMORY);
    }
    ASMIDIINDEX where = *properties->location;
    ASMIDIINDEX* whereList = &where;
    // A preset already registered under this key is attached again instead of being rebuilt; the
    // key and locator served only the lookup and are released first.
    if (m_presets != nullptr) {
        if (ASPRESETOBJECT* known = m_presets->Find(&key)) {
            propManipulate::DeleteProperties(&key, 0);
            delete locator;
            const HRESULT hr = space->AttachPresets(&known, &whereList, 1, outHandle);
            if (hr < 0) return FailFrom(hr, QF_OBJECT_LOAD);
            return 0;
        }
    }
    key.objectType = ASSP_PRESET;
    // Valid only until the key is copied into the preset. From then on the preset owns those
    // properties, and calling this would release them twice.
    auto giveUp = [&](ULONG code) {
        propManipulate::DeleteProperties(&key, 0);
        delete locator;
        return Fail(code);
    };
    if (m_factory == nullptr || m_samples == nullptr) return giveUp(E_FAIL);

    // The format: PCM of 8 or 16 bits and at least one channel.
    WaveFormat f{};
    // Layout of the 16 bytes: tag at 0, channels at 2, rate at 4, bits at 14. The two fields
    // between are not needed and stay zero.
    UCHAR raw[16];
    if (m_parser->FindChunk(QFFourCC("fmt "), 0, 0) != 0 || m_parser->Current()->size < 16 ||
        m_parser->StartDataStream() != 0 || m_parser->ReadDataStream(raw, 16) != 16) {
        m_parser->SetCurPosition(m_dataPosition);
        return giveUp(E_FAIL);
    }
    m_parser->SetCurPosition(m_dataPosition);
    f.tag = QFReadU16(raw);
    f.channels = QFReadU16(raw + 2);
    f.rate = QFReadU32(raw + 4);
    f.bits = QFReadU16(raw + 14);
    // Refusing zero channels and other bit depths also keeps the frame division further down from
    // dividing by zero.
    if (f.tag != 1 || (f.bits != 8 && f.bits != 16) || f.channels == 0) return giveUp(E_FAIL);

    IhaInitTransSynthParams* translator = nullptr;
    const HRESULT created = m_factory->CreateTransSynthParams(&translator);
    if (created < 0 || translator == nullptr) return giveUp(created < 0 ? ULONG(created) : E_FAIL);
    // Every exit from here on has to call BeginZone with GUID_NULL and then Release the
    // translator.
    translator->BeginZone(GUID_DLS2TransType, nullptr, 0);

    auto* preset = new (std::nothrow) ASPRESETOBJECT(translator, m_samples);
    if (preset == nullptr) {
        translator->BeginZone(GUID_NULL, nullptr, 0);
        translator->Release();
        return giveUp(E_OUTOFMEMORY);
    }
    std::memcpy(&preset->properties, &key, sizeof(key));
    preset->bankName = WtmsDupString(kBankName);
    preset->presetState = presetState;
    preset->searchMode = 0;

    // The sample: the object's name and two digits of the channel count.
    char name[kSampleNameChars];
    ULONG n = 0;
    // Stops at 257 characters, leaving room for two digits and the terminator within 260. "Wave"
    // with 2 channels becomes "Wave02".
    for (; m_objectName[n] != 0 && n < kSampleNameChars - 3; ++n) name[n] = m_objectName[n];
    name[n++] = char('0' + f.channels / 10 % 10);
    name[n++] = char('0' + f.channels % 10);
    name[n] = 0;
    ASSAMPLEOBJECT* sample = nullptr;
    ASSPOBJECTPROPERTIES sampleKey{};
    bool ok = preset->bankName != nullptr &&
              propManipulate::CopyProperties(&sampleKey, &preset->properties, name, ASSP_SAMPLE, nullptr, 0) != nullptr;
    // If the sample manager already has this sample, it is shared and gains a reference. When that
    // fails, the pointer is cleared so the cleanup does not give back a reference never taken.
    if (ok && m_samples->GetSampleObject(&sampleKey, &sample, 0) >= 0 && sample != nullptr) {
        propManipulate::DeleteProperties(&sampleKey, 0);
        ok = m_samples->AddSampleObject(sample, 1) >= 0;
        if (!ok) sample = nullptr;
    } else if (ok) {
        sample = new (std::nothrow) ASSAMPLEOBJECT{};
        if (sample == nullptr) {
            propManipulate::DeleteProperties(&sampleKey, 0);
            ok = false;
        } else {
            // The copy moves ownership of the key's contents to the sample, so a later failure
            // frees them through sample->properties and not through sampleKey.
            std::memcpy(&sample->properties, &sampleKey, sizeof(sampleKey));
            sample->channel = UCHAR(f.channels);
            sample->sampleRate = f.rate;
            sample->format = f.bits == 16 ? ASSAMPLE_FORMAT_16BIT : ASSAMPLE_FORMAT_8BIT;
            sample->dataOffset = m_dataStart;
            sample->dataSize = m_info.sampleDataSize;
            if (m_samples->AddSampleObject(sample, 1) < 0) {
                propManipulate::DeleteProperties(&sample->properties, 0);
                delete sample;
                sample = nullptr;
                ok = false;
            }
        }
    }

    // One region over every key and velocity.
    auto* entry = ok ? new (std::nothrow) ASPRESETREGIONSEARCH : nullptr;
    auto* region = entry != nullptr ? new (std::nothrow) ASPRESETREGIONLOC{} : nullptr;
    HASAMPLEPARAMS params{};
    // Bytes to frames: 176400 bytes of 16-bit stereo are 176400 / (2 * 2) = 44100 frames.
    params.end = params.endLoop = m_info.sampleDataSize / (ULONG(f.channels) * (f.bits / 8));
    params.sampleRate = f.rate;
    params.originalPitch = 60;
    params.extra[1] = f.channels > 1 ? 1 : 0;
    // Records that EndZone delivered a handle, so the cleanup frees zoneParams only when there is
    // one.
    bool zoneMade = false;
    ok = region != nullptr && translator->SetZoneSample(&params, 0) >= 0 &&
         (zoneMade = translator->EndZone(&region->zone.zoneParams) == 0);
    if (ok) {
        entry->rangeLow = region->keyLow = region->velLow = 0;
        entry->rangeHigh = region->keyHigh = region->velHigh = 127;
        region->sample = region->zone.sample = sample;
        // Ownership passes inwards step by step: region to entry, then entry to the preset. A
        // pointer is nulled once handed over, so the code below frees only what is still held
        // here.
        ok = entry->regions.Insert(region) != 0;
        if (ok) {
            region = nullptr;
            ok = preset->searchList.Insert(entry) != 0;
            if (ok) entry = nullptr;
        }
    }
    if (!ok) {
        // The region never reached the preset: its handle and its sample
        // reference go back here.
        if (zoneMade && region != nullptr) translator->FreeZoneParams(region->zone.zoneParams);
        if (sample != nullptr) m_samples->DecrementSampleObject(sample, 1);
    }
    // Still set only after a failure. A region already inserted in it is out of reach of the
    // branch above, so its handle is freed here before the region is deleted.
    if (entry != nullptr) {
        entry->regions.First();
        while (auto* r = static_cast<ASPRESETREGIONLOC*>(entry->regions.RemoveCurItem())) {
            translator->FreeZoneParams(r->zone.zoneParams);
            delete r;
        }
    }
    // After success both pointers are null and these deletes do nothing.
    delete region;
    delete entry;
    translator->BeginZone(GUID_NULL, nullptr, 0);
    translator->Release();
    // Any failure while building the sample or region is reported as E_OUTOFMEMORY, whatever its
    // cause.
    if (!ok) {
        delete preset;
        return Fail(E_OUTOFMEMORY);
    }
    const ULONG before = preset->attachCount;
    const HRESULT hr = space->AttachPresets(&preset, &whereList, 1, outHandle);
    if (hr < 0) {
        // A failed attach may still have left the preset attached. Only an unchanged count shows
        // that nothing holds it and that it can be deleted here.
        if (preset->attachCount == before) delete preset;
        return FailFrom(hr, QF_OBJECT_LOAD);
    }
    return 0;
}
