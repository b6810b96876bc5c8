// Loading from an SF2 bank: preset zones resolved against instrument zones,
// each region turned into voice parameters by the translator, sample
// objects found or made for the sample manager, presets attached to a MIDI
// space. Every index taken from the tables is checked before use.
#include "sf2load.h"

#include "wtmsclass.h"

#include <cstring>
#include <initializer_list>
#include <new>

// Advanced once per preset zone and not reset between loads. Its low 16 bits form the upper half
// of a stereo region's order word, which keeps the pairs of different preset zones apart.
ULONG wCurInst = 0;

namespace {

// _GetPresetRanges' selector for a whole bank; its low 16 bits are the
// destination bank word.
const ULONG kWholeBank = 0x10000;
// sfSampleType bits: either half of a stereo pair, a sample of the sound
// ROM.
const USHORT kRightSample = 0x2;
const USHORT kLeftSample = 0x4;
const USHORT kRomSample = 0x8000;
// The source name of the bank editor's in-memory banks.
const char kEditorBank[] = "LINDOR INTERNAL BANK";

// The SF2 2.01 defaults, with the absent marker where a zone must name its
// own value and full key and velocity ranges.
void InstrumentDefaults(LONG* set)
{
    for (int i = 0; i < SF2_GENERATORS; ++i) set[i] = 0;
    set[8] = 13500;
    // Envelope and LFO times are in timecents, where -12000 is 2^-10 seconds, about 1 ms.
    for (int i : {21, 23, 25, 26, 27, 28, 30, 33, 34, 35, 36, 38}) set[i] = -12000;
    set[56] = 100;
    for (int i : {41, 46, 47, 53, 58}) set[i] = LONG(SF2_ABSENT);
    // 127 marks a range that no generator has set. A full range read from a file looks different,
    // because the low bound is in the low byte: 0 to 127 is 0x7F00. MakeRange relies on this.
    set[SF2_GEN_KEYRANGE] = set[SF2_GEN_VELRANGE] = 127;
}

void PresetDefaults(LONG* set)
{
    for (int i = 0; i < SF2_GENERATORS; ++i) set[i] = 0;
    set[SF2_GEN_INSTRUMENT] = LONG(SF2_ABSENT);
    set[SF2_GEN_KEYRANGE] = set[SF2_GEN_VELRANGE] = 127;
}

// Generators SF2 2.01 allows at the instrument level only.
bool InstrumentOnly(ULONG op)
{
    switch (op) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 12:
    case 45:
    case 46:
    case 47:
    case 50:
    case 54:
    case 57:
    case 58:
        return true;
    default:
        return false;
    }
}

// Modulators are identified by source, destination and amount source.
int ModOrder(void* a, void* b)
{
    const auto* x = static_cast<const UCHAR*>(a);
    const auto* y = static_cast<const UCHAR*>(b);
    // The amount at offset 4 and the transform at offset 8 are left out, so two modulators that
    // differ only there count as duplicates.
    for (int off : {0, 2, 6}) {
        const USHORT u = QFReadU16(x + off), v = QFReadU16(y + off);
        if (u != v) return u < v ? -1 : 1;
    }
    return 0;
}
void FreeMod(void* m) { delete[] static_cast<UCHAR*>(m); }
void* CopyMod(void* m)
{
    // The lists free their items through FreeMod, so they must hold copies and never pointers into
    // the file's tables.
    auto* copy = new (std::nothrow) UCHAR[SF2_MOD_BYTES];
    if (copy != nullptr) std::memcpy(copy, m, SF2_MOD_BYTES);
    return copy;
}

// A list that owns its modulator records and orders them by ModOrder. By default a later duplicate
// replaces the earlier one, so within a zone the last one read wins; BuildHolder turns this round
// while it merges in the global zone.
class ModList : public FuncOrderedLinkedList {
public:
    ModList() : FuncOrderedLinkedList(&FreeMod, &CopyMod, &ModOrder, DUP_REPLACE, 1) {}
    void Clear() { DeleteAll(); }
};

// Frees a holder with its ranges and their modulator blocks. Null is accepted, so LoadCleanup can
// pass table entries that were never filled.
void FreeRanges(SF2Holder* h)
{
    if (h == nullptr) return;
    while (SF2Range* r = h->first) {
        h->first = r->next;
        delete[] r->mods;
        delete r;
    }
    delete h;
}

void AppendRange(SF2Holder* h, SF2Range* r)
{
    r->next = nullptr;
    if (h->last != nullptr)
        h->last->next = r;
    else
        h->first = r;
    h->last = r;
}

SF2Range* FullRange(USHORT link)
{
    // The braces zero the other fields: both low bounds are 0, and there are no generators or
    // modulators.
    auto* r = new (std::nothrow) SF2Range{};
    if (r == nullptr) return nullptr;
    r->keyHi = r->velHi = 127;
    r->link = link;
    return r;
}

// Stereo order words: sample index and link of each pair half seen.
struct LinkList {
    ULONG* pairs = nullptr;
    ULONG count = 0, capacity = 0;
    ~LinkList() { delete[] pairs; }
    // Doubles the array when it is full, starting at 8. When memory runs out it returns false and
    // leaves the old words in place.
    bool Add(ULONG v)
    {
        if (count == capacity) {
            const ULONG n = capacity ? capacity * 2 : 8;
            auto* grown = new (std::nothrow) ULONG[n];
            if (grown == nullptr) return false;
            if (count) std::memcpy(grown, pairs, count * sizeof(ULONG));
            delete[] pairs;
            pairs = grown;
            capacity = n;
        }
        pairs[count++] = v;
        return true;
    }
};

}  // namespace

// Groups regions by velocity range in two passes: the first makes one entry for each distinct
// range, the second moves each region into its entry. Regions with velocities 0-63, 64-127 and
// 0-63 give two entries, the first holding two regions. Running out of memory does not stop the
// loops; the code is returned at the end, with regions emptied either way.
ULONG SetKeyVelRanges(ASPRESETOBJECT* preset, ASPRESETREGIONLOCLIST* regions)
{
    ULONG code = 0;
    ASPRESETREGIONSEARCHLIST entries;
    for (regions->First(); auto* r = static_cast<ASPRESETREGIONLOC*>(regions->GetCurItem()); regions->Next()) {
        bool known = false;
        for (entries.First(); auto* e = static_cast<ASPRESETREGIONSEARCH*>(entries.GetCurItem()); entries.Next())
            known = known || (e->rangeLow == r->velLow && e->rangeHigh == r->velHigh);
        if (known) continue;
        auto* e = new (std::nothrow) ASPRESETREGIONSEARCH;
        if (e == nullptr || !entries.Insert(e)) {
            delete e;
            code = E_OUTOFMEMORY;
            continue;
        }
        e->rangeLow = r->velLow;
        e->rangeHigh = r->velHigh;
    }
    preset->searchMode = 1;
    preset->searchList.Swap(entries);
    // The preset's old (empty) list goes with entries.
    regions->First();
    while (auto* r = static_cast<ASPRESETREGIONLOC*>(regions->RemoveCurItem())) {
        ASPRESETREGIONSEARCH* home = nullptr;
        for (preset->searchList.First(); auto* e = static_cast<ASPRESETREGIONSEARCH*>(preset->searchList.GetCurItem());
             preset->searchList.Next()) {
            if (e->rangeLow == r->velLow && e->rangeHigh == r->velHigh) {
                home = e;
                break;
            }
        }
        if (home == nullptr || !home->regions.Insert(r)) {
            // Nowhere to keep it: give its parameters and reference back.
            if (preset->translator != nullptr) preset->translator->FreeZoneParams(r->zone.zoneParams);
            if (r->sample != nullptr && preset->sampleManager != nullptr)
                preset->sampleManager->DecrementSampleObject(r->sample, 1);
            delete r;
            code = E_OUTOFMEMORY;
        }
    }
    return code;
}

ULONG QFSF2Reader::LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                              void* outHandle)
{
    QFClearError(m_error);
    if (properties == nullptr || properties->objectType > ASSP_SAMPLE) return Fail(QF_BAD_TYPE);
    if (space == nullptr || outHandle == nullptr) return Fail(E_FAIL);
    auto* handle = static_cast<ULONG*>(outHandle);
    // The two loaders record failures in m_error, which is what gets returned, so their own
    // results are not looked at. LoadCleanup also runs when the setup failed part way.
    if (_LoadSetup(properties) == 0) {
        if (properties->objectType == ASSP_BANK)
            LoadBank(space, presetState, handle);
        else
            LoadSingle(space, presetState, handle);
    }
    LoadCleanup();
    return m_error.code;
}

ULONG QFSF2Reader::_LoadSetup(ASSPOBJECTPROPERTIES* properties)
{
    if (BeginLoad(GUID_Wavetome2TransType, properties) != 0) return m_error.code;
    if (m_counts[PHDR] == 0 || m_counts[INST] == 0) return Fail(QF_OBJECT_LOAD);
    if (m_counts[SHDR] == 0) return Fail(QF_SAMPLE_DATA);
    // The three arrays are indexed by record number in the preset, instrument and sample tables.
    // The trailing parentheses zero them: a null entry means that nothing has needed the record so
    // far, and LoadCleanup depends on that too.
    m_presetHolders = new (std::nothrow) SF2Holder*[m_counts[PHDR]]();
    m_instHolders = new (std::nothrow) SF2Holder*[m_counts[INST]]();
    m_slots = new (std::nothrow) SF2SampleSlot*[m_counts[SHDR]]();
    if (m_presetHolders == nullptr || m_instHolders == nullptr || m_slots == nullptr) return Fail(E_OUTOFMEMORY);
    return 0;
}

void QFSF2Reader::LoadCleanup()
{
    if (m_presetHolders != nullptr)
        for (ULONG i = 0; i < m_counts[PHDR]; ++i) FreeRanges(m_presetHolders[i]);
    if (m_instHolders != nullptr)
        for (ULONG i = 0; i < m_counts[INST]; ++i) FreeRanges(m_instHolders[i]);
    if (m_slots != nullptr) {
        for (ULONG i = 0; i < m_counts[SHDR]; ++i) {
            SF2SampleSlot* slot = m_slots[i];
            if (slot == nullptr) continue;
            // own is still set only for objects that NewSample made and _AddSampleData did not
            // hand over, for instance because no region used them. Objects found in the manager
            // are left alone.
            if (slot->own && slot->object != nullptr) {
                propManipulate::DeleteProperties(&slot->object->properties, 0);
                delete slot->object;
            }
            delete slot;
        }
    }
    delete[] m_presetHolders;
    delete[] m_instHolders;
    delete[] m_slots;
    m_presetHolders = m_instHolders = nullptr;
    m_slots = nullptr;
    EndLoad();
}

// Zones

ULONG QFSF2Reader::ProcessBag(bool preset, ULONG bag, ULONG firstBag, LONG* set, FuncOrderedLinkedList* modList)
{
    // Lays one zone's generators over the values already in set, so the caller must fill set with
    // defaults first. A zone's records run from its own bag's index up to the next bag's; a bag
    // holds a generator index at 0 and a modulator index at 2.
    const Table BAG = preset ? PBAG : IBAG, GEN = preset ? PGEN : IGEN, MOD = preset ? PMOD : IMOD;
    const UCHAR* b = Record(BAG, bag);
    const UCHAR* next = Record(BAG, bag + 1);
    const UCHAR* first = Record(BAG, firstBag);
    if (b == nullptr || next == nullptr || first == nullptr) return Fail(QF_OBJECT_LOAD);
    const ULONG genStart = QFReadU16(b), genEnd = QFReadU16(next), genBase = QFReadU16(first);
    const ULONG modStart = QFReadU16(b + 2), modEnd = QFReadU16(next + 2), modBase = QFReadU16(first + 2);
    // Indexes must not fall below those of the holder's first bag, run backwards or pass the
    // table's end. The loops below use Record's result unchecked on the strength of this.
    if (genStart < genBase || genEnd < genStart || genEnd > m_counts[GEN] || modStart < modBase || modEnd < modStart ||
        modEnd > m_counts[MOD])
        return Fail(QF_OBJECT_LOAD);
    for (ULONG g = genStart; g < genEnd; ++g) {
        const UCHAR* r = Record(GEN, g);
        const ULONG op = QFReadU16(r);
        // Unknown generators, and those a preset may not carry, are passed over without failing
        // the load.
        if (op >= SF2_GENERATORS || (preset && InstrumentOnly(op))) continue;
        // The amount is kept as its raw 16 bits, and _AddRange restores the sign. A generator that
        // occurs twice keeps its last value.
        set[op] = LONG(QFReadU16(r + 2));
    }
    // Clear is a member of ModList, so the list passed in has to be one.
    static_cast<ModList*>(modList)->Clear();
    for (ULONG m = modStart; m < modEnd; ++m) {
        void* copy = CopyMod(const_cast<UCHAR*>(Record(MOD, m)));
        if (copy == nullptr || !modList->Insert(copy)) {
            FreeMod(copy);
            return Fail(E_OUTOFMEMORY);
        }
    }
    return 0;
}

ULONG QFSF2Reader::MakeRange(bool preset, LONG* set, FuncOrderedLinkedList* modList, SF2Range** out)
{
    *out = nullptr;
    // Turns a zone's finished set and modulators into a range record that the caller owns. Key
    // range, velocity range and link move into fields of their own, and set is changed on the way,
    // so it has to be filled again for the next zone.
    const ULONG linkGen = preset ? SF2_GEN_INSTRUMENT : SF2_GEN_SAMPLEID;
    auto* r = FullRange(0);
    if (r == nullptr) return Fail(E_OUTOFMEMORY);
    if (set[SF2_GEN_KEYRANGE] != 127) {
        // The low byte is the low key: 0x3C24 gives keys 36 to 60.
        r->keyLo = UCHAR(set[SF2_GEN_KEYRANGE]);
        r->keyHi = UCHAR(set[SF2_GEN_KEYRANGE] >> 8);
        set[SF2_GEN_KEYRANGE] = 127;
    }
    if (set[SF2_GEN_VELRANGE] != 127) {
        r->velLo = UCHAR(set[SF2_GEN_VELRANGE]);
        r->velHi = UCHAR(set[SF2_GEN_VELRANGE] >> 8);
        set[SF2_GEN_VELRANGE] = 127;
    }
    // BuildHolder takes a first zone without a link as the global zone, so a zone that gets here
    // without one comes later in the holder and fails the load.
    if (ULONG(set[linkGen]) == SF2_ABSENT) {
        delete r;
        return Fail(QF_OBJECT_LOAD);
    }
    r->link = USHORT(set[linkGen]);
    // For an instrument zone this makes the loop below leave the sample link out of the generator
    // list.
    set[linkGen] = LONG(SF2_ABSENT);
    const USHORT mods = modList->GetNumItems();
    if (mods != 0) {
        r->mods = new (std::nothrow) UCHAR[mods * SF2_MOD_BYTES];
        if (r->mods == nullptr) {
            delete r;
            return Fail(E_OUTOFMEMORY);
        }
        for (modList->First(); auto* m = static_cast<UCHAR*>(modList->GetCurItem()); modList->Next())
            std::memcpy(r->mods + SF2_MOD_BYTES * r->modCount++, m, SF2_MOD_BYTES);
    }
    for (ULONG op = 0; op < SF2_GENERATORS; ++op) {
        // A preset's value is an offset on the instrument's, so 0 changes nothing and is dropped.
        // In an instrument 0 is a real value, so only absent generators are dropped and the
        // defaults are written out in full.
        const bool unset = preset ? set[op] == 0 : ULONG(set[op]) == SF2_ABSENT;
        if (unset) continue;
        r->genOp[r->genCount] = USHORT(op);
        r->genAmount[r->genCount++] = USHORT(set[op]);
    }
    *out = r;
    return 0;
}

ULONG QFSF2Reader::BuildHolder(bool preset, ULONG index, SF2Holder** out)
{
    *out = nullptr;
    const Table HDR = preset ? PHDR : INST, BAG = preset ? PBAG : IBAG;
    // The first zone index lies at 24 in a preset header, after name, preset number, bank number;
    // an instrument header has it right after the 20-byte name. The next header's index ends the
    // run.
    const ULONG bagAt = preset ? 24 : 20;
    const UCHAR* h = Record(HDR, index);
    const UCHAR* next = Record(HDR, index + 1);
    if (h == nullptr || next == nullptr) return Fail(QF_OBJECT_LOAD);
    const ULONG bagStart = QFReadU16(h + bagAt), bagEnd = QFReadU16(next + bagAt);
    if (bagEnd < bagStart || bagEnd > m_counts[BAG]) return Fail(QF_OBJECT_LOAD);
    // Success with a null holder is possible for presets only. An instrument without zones still
    // gets an empty holder, because _GetInstRanges uses the result without a null test.
    if (preset && bagStart == bagEnd) return 0;  // no zones: left out
    auto* holder = new (std::nothrow) SF2Holder{};
    if (holder == nullptr) return Fail(E_OUTOFMEMORY);
    SF2CopyName(holder->name, h);
    if (preset) {
        holder->wPreset = QFReadU16(h + 20);
        holder->wBank = QFReadU16(h + 22);
    }
    const ULONG linkGen = preset ? SF2_GEN_INSTRUMENT : SF2_GEN_SAMPLEID;
    LONG defaults[SF2_GENERATORS], set[SF2_GENERATORS];
    ModList globalMods, mods;
    preset ? PresetDefaults(defaults) : InstrumentDefaults(defaults);
    for (ULONG bag = bagStart; bag < bagEnd; ++bag) {
        // Each zone starts from the defaults again, so nothing leaks over from the zone before it.
        std::memcpy(set, defaults, sizeof(set));
        if (ProcessBag(preset, bag, bagStart, set, &mods) != 0) break;
        if (bag == bagStart && ULONG(set[linkGen]) == SF2_ABSENT) {
            // The global zone: its values and modulators become the defaults.
            std::memcpy(defaults, set, sizeof(set));
            // The swap hands the modulators over without copying. ProcessBag clears mods at the
            // next zone, so what comes back does not matter.
            globalMods.Swap(mods);
            continue;
        }
        // The zone's own modulators are already in the list. Refusing duplicates lets the global
        // ones fill only the gaps, so the zone's version wins. The setting must go back to
        // replacing before ProcessBag fills the list again.
        mods.SetDuplicates(DUP_REFUSE);
        const int copied = mods.InsertCopies(globalMods);
        mods.SetDuplicates(DUP_REPLACE);
        if (!copied) {
            Fail(E_OUTOFMEMORY);
            break;
        }
        SF2Range* r;
        if (MakeRange(preset, set, &mods, &r) != 0) break;
        AppendRange(holder, r);
    }
    // Each early break comes after a recorded failure, so m_error tells a partial holder from a
    // complete one. This needs m_error to be clear on entry.
    if (QFFailed(m_error)) {
        FreeRanges(holder);
        return m_error.code;
    }
    *out = holder;
    return 0;
}

ULONG QFSF2Reader::_GetPresetRanges(ULONG selector)
{
    // The selector is either a plain preset index, which builds that one holder, or kWholeBank
    // with the destination bank, which builds all that fit.
    const bool whole = (selector & kWholeBank) != 0;
    const ULONG d = selector & 0xFFFF;
    for (ULONG i = 0; i < m_counts[PHDR]; ++i) {
        if (!whole && i != selector) continue;
        if (whole) {
            // File bank 3 becomes 384, since the MIDI bank word carries it above seven low bits.
            // When file bank and destination both lie below the drum banks but their sum does not,
            // the preset is left out, as it would land among the drums.
            const ULONG f = (ULONG(QFReadU16(Record(PHDR, i) + 22)) * 128) & 0xFFFF;
            if (f < QF_BANK_DRUMS && d < QF_BANK_DRUMS && d + f >= QF_BANK_DRUMS) continue;
        }
        if (BuildHolder(true, i, &m_presetHolders[i]) != 0) return m_error.code;
    }
    return 0;
}

ULONG QFSF2Reader::_GetInstRanges()
{
    for (ULONG i = 0; i < m_counts[PHDR]; ++i) {
        if (m_presetHolders[i] == nullptr) continue;
        for (SF2Range* r = m_presetHolders[i]->first; r != nullptr; r = r->next) {
            // Links are checked here, before they index m_instHolders. An instrument is built
            // once, at its first use, and shared by the preset zones that name it.
            if (r->link >= m_counts[INST]) return Fail(QF_OBJECT_LOAD);
            if (m_instHolders[r->link] == nullptr && BuildHolder(false, r->link, &m_instHolders[r->link]) != 0)
                return m_error.code;
            m_instHolders[r->link]->useCount++;
        }
    }
    return 0;
}

ULONG QFSF2Reader::_GetSampleRanges()
{
    for (ULONG i = 0; i < m_counts[INST]; ++i) {
        if (m_instHolders[i] == nullptr) continue;
        for (SF2Range* z = m_instHolders[i]->first; z != nullptr; z = z->next) {
            if (z->link >= m_counts[SHDR]) return Fail(QF_SAMPLE_DATA);
            // Zones that share a sample share its slot, so a header is read and its sample looked
            // up once.
            if (m_slots[z->link] != nullptr) continue;
            auto* slot = new (std::nothrow) SF2SampleSlot{};
            if (slot == nullptr) return Fail(E_OUTOFMEMORY);
            // Stored before anything below can fail, so that LoadCleanup finds and frees it.
            m_slots[z->link] = slot;
            const UCHAR* h = Record(SHDR, z->link);
            HASAMPLEPARAMS& p = slot->params;
            p.start = QFReadU32(h + 20);
            p.end = QFReadU32(h + 24);
            p.startLoop = QFReadU32(h + 28);
            p.endLoop = QFReadU32(h + 32);
            p.sampleRate = QFReadU32(h + 36);
            p.originalPitch = h[40];
            p.pitchCorrection = SHORT(static_cast<signed char>(h[41]));
            p.sampleLink = QFReadU16(h + 42);
            p.sampleType = QFReadU16(h + 44);
            SF2CopyName(slot->name, h);
            // name points into the slot itself, so the slot has to stay where it is while params
            // is in use.
            p.name = slot->name;
            // The bank editor's in-memory bank names its samples by the
            // editor's sample objects (their start words) and takes its
            // headers as they are.
            const bool editor = m_sourceName != nullptr && std::strcmp(m_sourceName, kEditorBank) == 0;
            if (!editor) {
                if (p.end <= p.start) return Fail(QF_SAMPLE_DATA);
                // With start 100 and end 500, a loop from 50 to 600 becomes 100 to 500: the start
                // is corrected here and the end below.
                if (p.startLoop < p.start || p.startLoop > p.endLoop) p.startLoop = p.start;
            }
            if (p.endLoop > p.end) p.endLoop = p.end;
            if ((p.sampleType & kRomSample) != 0) {
                if (ULONG code = RomSample(slot, z->link)) return code;
                continue;
            }
            // A sample reaching past the sample data: its zones are skipped,
            // the rest loads.
            if (!editor && ULONGLONG(p.end) * 2 > m_info.sampleDataSize) {
                slot->bad = true;
                continue;
            }
            ASSPOBJECTPROPERTIES key{};
            // The locator in the key is the header's index, or the start word for the editor's
            // bank. If the manager already has the sample, its object is used and own stays false.
            if (propManipulate::CopyProperties(&key, &m_props, editor ? nullptr : p.name, ASSP_SAMPLE, nullptr,
                                               editor ? p.start : z->link) == nullptr)
                return Fail(E_OUTOFMEMORY);
            ASSAMPLEOBJECT* found = nullptr;
            if (m_samples->GetSampleObject(&key, &found, 0) >= 0 && found != nullptr) {
                propManipulate::DeleteProperties(&key, 0);
                slot->object = found;
                if (editor) {
                    p.start = 0;
                    // The length comes from the object found, not the header: 4000 bytes of 16-bit
                    // data are 2000 sample points, while in other formats each byte is one.
                    p.end = found->format == ASSAMPLE_FORMAT_16BIT ? found->dataSize / 2 : found->dataSize;
                    if (p.endLoop > p.end) p.endLoop = p.end;
                    if (p.startLoop > p.endLoop) p.startLoop = 0;
                }
                continue;
            }
            propManipulate::DeleteProperties(&key, 0);
            // An editor sample that is not there: the bank names no data.
            if (editor) return Fail(QF_SAMPLE_DATA);
            if (ULONG code = NewSample(slot, m_sampleDataStart + p.start * 2, z->link, nullptr)) return code;
        }
    }
    return 0;
}

ULONG QFSF2Reader::NewSample(SF2SampleSlot* slot, ULONG dataOffset, ULONG_PTR locator, const TVCHAR* path)
{
    HASAMPLEPARAMS& p = slot->params;
    ASSPOBJECTPROPERTIES key{};
    // Builds a sample object that the slot owns until _AddSampleData passes it on. dataOffset is
    // in bytes, and a non-null path makes that file the data source.
    if (propManipulate::CopyProperties(&key, &m_props, p.name, ASSP_SAMPLE, nullptr, locator) == nullptr)
        return Fail(E_OUTOFMEMORY);
    if (path != nullptr) {
        // A ROM sample's data lies in the ROM image file.
        if (key.sourceKind == ASSP_SOURCE_FILE) delete[] static_cast<TVCHAR*>(key.source);
        key.sourceKind = ASSP_SOURCE_FILE;
        // The path is duplicated because the caller frees its own. Should this fail, source is
        // null, so DeleteProperties does not meet the string deleted above.
        key.source = WtmsDupPath(path);
        if (key.source == nullptr) {
            propManipulate::DeleteProperties(&key, 0);
            return Fail(E_OUTOFMEMORY);
        }
    }
    auto* s = new (std::nothrow) ASSAMPLEOBJECT{};
    if (s == nullptr) {
        propManipulate::DeleteProperties(&key, 0);
        return Fail(E_OUTOFMEMORY);
    }
    // The bytes are moved, not cloned: the object now owns whatever key points to, so key must not
    // go through DeleteProperties after this.
    std::memcpy(&s->properties, &key, sizeof(key));
    s->dataOffset = dataOffset;
    s->dataSize = (p.end - p.start) * 2;
    s->format = ASSAMPLE_FORMAT_16BIT;
    s->channel = 1;
    s->sampleRate = p.sampleRate;
    slot->object = s;
    slot->own = true;
    return 0;
}

ULONG QFSF2Reader::RomSample(SF2SampleSlot* slot, ULONG)
{
    HASAMPLEPARAMS& p = slot->params;
    // Loop points relative to the sample's start in the ROM, which is its
    // offset there (in 16-bit words).
    p.sampleType &= USHORT(~kRomSample);
    const ULONG offset = p.start;
    // The upper limit keeps offset * 2, the byte offset used below, within 32 bits.
    if (p.end <= offset || offset > 0x7FFFFFFF) return Fail(QF_SAMPLE_DATA);
    // A sample from 1000 to 5000 with its loop from 2000 to 4000 becomes 0 to 4000 with its loop
    // from 1000 to 3000. Loop points that lie before the start become 0.
    p.end -= offset;
    p.startLoop = p.startLoop >= offset ? p.startLoop - offset : 0;
    p.endLoop = p.endLoop >= offset ? p.endLoop - offset : 0;
    p.start = 0;
    TVCHAR* rom = nullptr;
    if (g_pWTMSClass == nullptr || !g_pWTMSClass->GetROMPathFileName(&rom)) {
        slot->bad = true;  // no ROM image to name: its zones are skipped
        return 0;
    }
    ASSPOBJECTPROPERTIES key{};
    ULONG code = 0;
    if (propManipulate::CopyProperties(&key, &m_props, p.name, ASSP_SAMPLE, nullptr, offset) == nullptr) {
        code = Fail(E_OUTOFMEMORY);
    } else {
        if (key.sourceKind == ASSP_SOURCE_FILE) delete[] static_cast<TVCHAR*>(key.source);
        key.sourceKind = ASSP_SOURCE_FILE;
        // key only borrows rom for the lookup. The pointer is taken out again before
        // DeleteProperties, because rom is still needed for NewSample and is freed at the end of
        // this method.
        key.source = rom;
        ASSAMPLEOBJECT* found = nullptr;
        if (m_samples->GetSampleObject(&key, &found, 0) >= 0 && found != nullptr) slot->object = found;
        key.source = nullptr;
        propManipulate::DeleteProperties(&key, 0);
        // The ROM offset serves as the locator here as it did in the lookup, so a later load can
        // find this object by the same key.
        if (slot->object == nullptr) code = NewSample(slot, offset * 2, offset, rom);
    }
    delete[] rom;
    return code;
}

// Marks the zones whose stereo partner is in the same instrument. If sample 4 links to 5 and 5 to
// 4, the first zone adds the entry {4, 5}; the second finds its partner there and marks the entry
// paired, adding none of its own. The second pass gives both zones stereo = 1. _AddRange passes
// that flag to the translator, so this has to run before presets are read.
ULONG QFSF2Reader::CheckInstStereoPairs()
{
    struct Link {
        ULONG index, link;
        bool paired;
    };
    for (ULONG i = 0; i < m_counts[INST]; ++i) {
        SF2Holder* h = m_instHolders[i];
        if (h == nullptr) continue;
        ULONG zones = 0;
        for (SF2Range* z = h->first; z != nullptr; z = z->next) ++zones;
        // A zone adds at most one entry, so the zone count is enough room.
        auto* links = new (std::nothrow) Link[zones ? zones : 1];
        if (links == nullptr) return Fail(E_OUTOFMEMORY);
        ULONG n = 0;
        for (SF2Range* z = h->first; z != nullptr; z = z->next) {
            const UCHAR* s = Record(SHDR, z->link);
            // This runs before _GetSampleRanges has checked the links or made slots, so it tests
            // the index itself and reads the raw header.
            if (s == nullptr || z->link >= m_counts[SHDR] || (QFReadU16(s + 44) & (kRightSample | kLeftSample)) == 0)
                continue;
            const ULONG link = QFReadU16(s + 42);
            bool found = false;
            for (ULONG k = 0; k < n; ++k)
                if (links[k].index == link) found = links[k].paired = true;
            if (!found) links[n++] = Link{z->link, link, false};
        }
        for (SF2Range* z = h->first; z != nullptr; z = z->next) {
            z->stereo = 0;
            const UCHAR* s = Record(SHDR, z->link);
            if (s == nullptr || z->link >= m_counts[SHDR]) continue;
            const ULONG link = QFReadU16(s + 42);
            const Link* e = nullptr;
            // A zone first looks for an entry of its own sample, then for one of its partner,
            // because the later half of a pair was never entered itself.
            for (ULONG k = 0; k < n && e == nullptr; ++k)
                if (links[k].index == z->link) e = &links[k];
            for (ULONG k = 0; k < n && e == nullptr; ++k)
                if (links[k].index == link) e = &links[k];
            z->stereo = e != nullptr && e->paired ? 1 : 0;
        }
        delete[] links;
    }
    return 0;
}

// Regions and presets

ULONG QFSF2Reader::_AddRange(void* regionList, const SF2Range* pz, const SF2Range* iz, void* linkList)
{
    SF2SampleSlot* slot = m_slots[iz->link];
    if (slot == nullptr || slot->bad || slot->object == nullptr) return 0;  // skipped with its sample
    // The region covers the overlap of preset and instrument zone: keys 0-60 against 48-127 give
    // 48-60. No overlap means no region, which is not an error.
    const UCHAR keyLo = pz->keyLo > iz->keyLo ? pz->keyLo : iz->keyLo;
    const UCHAR keyHi = pz->keyHi < iz->keyHi ? pz->keyHi : iz->keyHi;
    const UCHAR velLo = pz->velLo > iz->velLo ? pz->velLo : iz->velLo;
    const UCHAR velHi = pz->velHi < iz->velHi ? pz->velHi : iz->velHi;
    if (keyLo > keyHi || velLo > velHi) return 0;

    HRESULT hr = m_translator->BeginZone(GUID_Wavetome2TransType, &slot->params, iz->stereo);
    if (hr != 0) return Fail(ULONG(hr));
    // The last argument is the level, 0 for the instrument and 1 for the preset. The SHORT cast
    // brings the sign back: a default of -12000 was stored as 53536.
    for (ULONG g = 0; g < iz->genCount; ++g) m_translator->SetGenerator(iz->genOp[g], SHORT(iz->genAmount[g]), 0);
    for (ULONG g = 0; g < pz->genCount; ++g) m_translator->SetGenerator(pz->genOp[g], SHORT(pz->genAmount[g]), 1);
    LONG atten = 0;
    ULONG level = 1, further = 0;
    m_translator->GetGenerator(SF2_GEN_ATTENUATION, &atten, &level, &further);
    // Attenuation is read back once both levels are in and set at four tenths, so 100 becomes 40.
    // Multiplying first keeps the integer division from giving 0.
    m_translator->SetGenerator(SF2_GEN_ATTENUATION, atten * 4 / 10, 0);
    for (int lvl = 0; lvl < 2; ++lvl) {
        const SF2Range* z = lvl == 0 ? iz : pz;
        for (ULONG m = 0; m < z->modCount; ++m) {
            const UCHAR* r = z->mods + m * SF2_MOD_BYTES;
            // The order differs from the file's: source, amount source at 6, destination at 2,
            // transform at 8. The amount at 4 is signed and goes separately.
            HAMODULATOR mod{QFReadU16(r), QFReadU16(r + 6), QFReadU16(r + 2), QFReadU16(r + 8)};
            hr = m_translator->AddModulator(mod, SHORT(QFReadU16(r + 4)), ULONG(lvl));
            if (hr < 0) return FailFrom(hr, QF_OBJECT_LOAD);
        }
    }
    // Allocated before EndZone, so that a failure here leaves no zone parameters to free. After
    // EndZone each failure path has to call FreeZoneParams.
    auto* region = new (std::nothrow) ASPRESETREGIONLOC{};
    if (region == nullptr) return Fail(E_OUTOFMEMORY);
    hr = m_translator->EndZone(&region->zone.zoneParams);
    if (hr != 0) {
        delete region;
        return Fail(ULONG(hr));
    }
    region->keyLow = keyLo;
    region->keyHigh = keyHi;
    region->velLow = velLo;
    region->velHigh = velHi;
    region->sample = region->zone.sample = slot->object;
    if ((slot->params.sampleType & (kRightSample | kLeftSample)) != 0) {
        // Both halves of a pair get the same order word and sort together.
        auto* links = static_cast<LinkList*>(linkList);
        // Each word holds a sample index above its link. Sample 4 linking to 5 adds 0x00040005 and
        // takes 4 as its low word; when sample 5 comes it finds index 4 and takes 4 too. The list
        // lives for one preset.
        const ULONG index = iz->link, link = slot->params.sampleLink;
        ULONG low = index;
        bool found = false;
        for (ULONG k = 0; k < links->count && !found; ++k)
            if ((links->pairs[k] >> 16) == link) found = true, low = link;
        if (!found && !links->Add(index << 16 | link)) {
            m_translator->FreeZoneParams(region->zone.zoneParams);
            delete region;
            return Fail(E_OUTOFMEMORY);
        }
        region->order = (wCurInst & 0xFFFF) << 16 | low;
    }
    if (!static_cast<ASPRESETREGIONLOCLIST*>(regionList)->Insert(region)) {
        m_translator->FreeZoneParams(region->zone.zoneParams);
        delete region;
        return Fail(E_OUTOFMEMORY);
    }
    // Counted only once the region is in the list. The total becomes the number of references that
    // _AddSampleData asks the manager for.
    slot->regions++;
    return 0;
}

// Builds one preset from its holder by crossing each preset zone with the zones of its instrument.
// It can succeed with out left null, when no region came of it, so callers must test the pointer.
// known tells that the preset existed already and is not the caller's to destroy.
ULONG QFSF2Reader::_ReadPresetData(bool whole, ULONG index, const ASMIDIINDEX& location, ULONG presetState,
                                   ASPRESETOBJECT** out, ASMIDIINDEX** attach, bool* known)
{
    *out = nullptr;
    *attach = nullptr;
    *known = false;
    SF2Holder* h = m_presetHolders[index];
    if (h == nullptr) return Fail(QF_OBJECT_LOAD);
    auto* where = new (std::nothrow) ASMIDIINDEX;
    auto* locator = new (std::nothrow) ASMIDIINDEX;
    if (where == nullptr || locator == nullptr) {
        delete where;
        delete locator;
        return Fail(E_OUTOFMEMORY);
    }
    where->bank = QFPercussionForm(location.bank + (whole ? ULONG(h->wBank) * 128 : 0));
    where->program = whole ? h->wPreset : location.program;
    // where is the MIDI address to attach at, and locator the preset's own place in the file. In a
    // whole-bank load the two differ by the destination bank: file bank 1 loaded at bank 128 is
    // attached at 256.
    locator->bank = QFPercussionForm(ULONG(h->wBank) * 128);
    locator->program = h->wPreset;

    ASSPOBJECTPROPERTIES key{};
    if (propManipulate::CopyProperties(&key, &m_props, h->name, ASSP_PRESET, where,
                                       reinterpret_cast<ULONG_PTR>(locator)) == nullptr) {
        delete where;
        delete locator;
        return Fail(E_OUTOFMEMORY);
    }
    *attach = where;
    if (m_presets != nullptr) {
        // A preset that is already held is used again with its regions, so no new regions are made
        // and no sample references are counted.
        if (ASPRESETOBJECT* held = m_presets->Find(&key)) {
            propManipulate::DeleteProperties(&key, 0);
            delete locator;
            *out = held;
            *known = true;
            return 0;
        }
    }
    ASPRESETOBJECT* preset = NewPreset(&key, locator, m_info.bankName, presetState);
    if (preset == nullptr) return m_error.code;
    ASPRESETREGIONLOCLIST regions;
    LinkList links;
    for (SF2Range* pz = h->first; pz != nullptr && !QFFailed(m_error); pz = pz->next) {
        SF2Holder* inst = pz->link < m_counts[INST] ? m_instHolders[pz->link] : nullptr;
        if (inst == nullptr) {
            Fail(QF_OBJECT_LOAD);
            break;
        }
        for (SF2Range* iz = inst->first; iz != nullptr && !QFFailed(m_error); iz = iz->next)
            _AddRange(&regions, pz, iz, &links);
        __atomic_fetch_add(&wCurInst, 1, __ATOMIC_SEQ_CST);
    }
    if (!QFFailed(m_error) && preset->bankName == nullptr) Fail(E_OUTOFMEMORY);
    if (!QFFailed(m_error) && !regions.IsEmpty()) {
        const ULONG code = SetKeyVelRanges(preset, &regions);
        if (code != 0) Fail(code);
    }
    // An empty search list without an error means that each zone pair was skipped, through its
    // sample or for want of overlap. The preset is dropped and m_error.code, still 0, is returned.
    if (QFFailed(m_error) || preset->searchList.IsEmpty()) {
        // Regions not yet moved to the preset hold no reference of the manager.
        regions.First();
        while (auto* r = static_cast<ASPRESETREGIONLOC*>(regions.RemoveCurItem())) {
            m_translator->FreeZoneParams(r->zone.zoneParams);
            for (ULONG s = 0; s < m_counts[SHDR]; ++s)
                if (m_slots[s] != nullptr && m_slots[s]->object == r->sample) m_slots[s]->regions--;
            delete r;
        }
        for (preset->searchList.First(); auto* e = static_cast<ASPRESETREGIONSEARCH*>(preset->searchList.GetCurItem());
             preset->searchList.Next())
            for (e->regions.First(); auto* r = static_cast<ASPRESETREGIONLOC*>(e->regions.GetCurItem());
                 e->regions.Next()) {
                // Takes back what _AddRange counted, so that slot->regions matches the regions
                // still alive.
                for (ULONG s = 0; s < m_counts[SHDR]; ++s)
                    if (m_slots[s] != nullptr && m_slots[s]->object == r->sample) m_slots[s]->regions--;
                // Cleared so that destroying the preset does not give back a reference the manager
                // never granted.
                r->sample = r->zone.sample = nullptr;
            }
        delete preset;
        return m_error.code;
    }
    *out = preset;
    return 0;
}

ULONG QFSF2Reader::_AddSampleData(ULONG* handedOver)
{
    *handedOver = 0;
    for (ULONG i = 0; i < m_counts[SHDR]; ++i) {
        SF2SampleSlot* slot = m_slots[i];
        // Each used sample is handed over once with all its references, after the presets are
        // built. A sample without regions is not handed over; if this load made it, LoadCleanup
        // deletes it.
        if (slot == nullptr || slot->object == nullptr || slot->regions == 0) continue;
        const HRESULT hr = m_samples->AddSampleObject(slot->object, slot->regions);
        // Samples handed over before a failure stay marked as handed, which is how DiscardPresets
        // knows whose references to give back.
        if (hr < 0) return FailFrom(hr, QF_SAMPLE_DATA);
        slot->own = false;  // the manager's now (or counted on its own copy)
        slot->handed = true;
        ++*handedOver;
    }
    return 0;
}

namespace {

// Destroys presets a failed load made. Regions whose sample was never
// handed to the manager hold no reference there and give none back.
void DiscardPresets(ASPRESETOBJECT** presets, bool* made, ULONG count, SF2SampleSlot** slots, ULONG slotCount)
{
    for (ULONG i = 0; i < count; ++i) {
        ASPRESETOBJECT* p = presets[i];
        if (p == nullptr || !made[i]) continue;
        for (p->searchList.First(); auto* e = static_cast<ASPRESETREGIONSEARCH*>(p->searchList.GetCurItem());
             p->searchList.Next()) {
            for (e->regions.First(); auto* r = static_cast<ASPRESETREGIONLOC*>(e->regions.GetCurItem());
                 e->regions.Next()) {
                bool handed = false;
                for (ULONG s = 0; s < slotCount; ++s)
                    if (slots[s] != nullptr && slots[s]->object == r->sample) handed = slots[s]->handed;
                if (!handed) r->sample = r->zone.sample = nullptr;
            }
        }
        delete p;
    }
}

}  // namespace

ULONG QFSF2Reader::LoadBank(IasMIDISpaceInstance* space, ULONG presetState, ULONG* outHandle)
{
    const ASMIDIINDEX location = m_props.location != nullptr ? *m_props.location : ASMIDIINDEX{0, 0};
    if (_GetPresetRanges(kWholeBank | (location.bank & 0xFFFF)) != 0) return m_error.code;
    // The order matters: instruments are reached through the preset zones, and samples through the
    // instrument zones.
    if (_GetInstRanges() != 0 || CheckInstStereoPairs() != 0 || _GetSampleRanges() != 0) return m_error.code;
    ULONG n = 0;
    // Counts the holders that were built, which is an upper bound for the arrays, as a holder may
    // still give no preset.
    for (ULONG i = 0; i < m_counts[PHDR]; ++i) n += m_presetHolders[i] != nullptr;
    auto** presets = new (std::nothrow) ASPRESETOBJECT*[n ? n : 1]();
    auto** locations = new (std::nothrow) ASMIDIINDEX*[n ? n : 1]();
    auto* made = new (std::nothrow) bool[n ? n : 1]();
    ULONG count = 0;
    if (presets == nullptr || locations == nullptr || made == nullptr) Fail(E_OUTOFMEMORY);
    for (ULONG i = 0; i < m_counts[PHDR] && !QFFailed(m_error); ++i) {
        if (m_presetHolders[i] == nullptr) continue;
        ASPRESETOBJECT* p;
        ASMIDIINDEX* where;
        bool reused = false;
        if (_ReadPresetData(true, i, location, presetState, &p, &where, &reused) != 0) break;
        if (p == nullptr) {
            delete where;
            continue;
        }
        presets[count] = p;
        locations[count] = where;
        // Reused presets are marked as not made here, so a failure further on leaves them alone.
        made[count++] = !reused;
    }
    ULONG handed = 0;
    if (!QFFailed(m_error)) _AddSampleData(&handed);
    if (!QFFailed(m_error) && count != 0) {
        auto* before = new (std::nothrow) ULONG[count];
        if (before == nullptr) {
            Fail(E_OUTOFMEMORY);
        } else {
            // The attach counts are noted first, because a failing AttachPresets may already have
            // taken some of the presets.
            for (ULONG i = 0; i < count; ++i) before[i] = presets[i]->attachCount;
            const HRESULT hr = space->AttachPresets(presets, locations, count, outHandle);
            if (hr < 0) {
                FailFrom(hr, QF_BANK_LOAD);
                // What the space took is its own and is given back through it.
                for (ULONG i = 0; i < count; ++i) made[i] = made[i] && presets[i]->attachCount == before[i];
                if (*outHandle != 0) space->DetachPresets(*outHandle);
                *outHandle = 0;
            }
            delete[] before;
        }
    }
    if (QFFailed(m_error) && presets != nullptr && made != nullptr)
        DiscardPresets(presets, made, count, m_slots, m_counts[SHDR]);
    // The addresses serve only the attach call and are freed after success as well.
    for (ULONG i = 0; i < count; ++i) delete locations[i];
    delete[] presets;
    delete[] locations;
    delete[] made;
    return m_error.code;
}

ULONG QFSF2Reader::LoadSingle(IasMIDISpaceInstance* space, ULONG presetState, ULONG* outHandle)
{
    if (m_props.location == nullptr) return Fail(QF_OBJECT_LOAD);
    ULONG index = 0;
    const ULONG locator = ULONG(m_props.locator);
    if (m_props.objectType == ASSP_PRESET) {
        // For a preset the locator is a pointer to a bank and program pair; for the other types
        // its low 16 bits are a table index.
        const auto* want = reinterpret_cast<const ASMIDIINDEX*>(m_props.locator);
        if (want == nullptr) return Fail(QF_OBJECT_LOAD);
        for (index = 0; index < m_counts[PHDR]; ++index) {
            const UCHAR* h = Record(PHDR, index);
            // File bank 1 matches a wanted bank of 128, on the same scale as the banks in
            // _ReadPresetData.
            if ((QFReadU16(h + 22) & 0xFF) * 128UL == want->bank && QFReadU16(h + 20) == want->program) break;
        }
        if (index == m_counts[PHDR]) return Fail(QF_OBJECT_LOAD);
        if (_GetPresetRanges(index) != 0) return m_error.code;
        if (m_presetHolders[index] == nullptr) return Fail(QF_OBJECT_LOAD);
        if (_GetInstRanges() != 0) return m_error.code;
    } else {
        // An instrument or a sample becomes a preset of one full-range zone
        // named after it.
        const bool sound = m_props.objectType == ASSP_SAMPLE;
        const ULONG target = locator & 0xFFFF;
        if (target >= (sound ? m_counts[SHDR] : m_counts[INST])) return Fail(sound ? QF_SAMPLE_DATA : QF_OBJECT_LOAD);
        auto* holder = new (std::nothrow) SF2Holder{};
        // The one zone links to the wanted instrument, or for a sample to instrument slot 0, which
        // is filled below.
        SF2Range* r = FullRange(USHORT(sound ? 0 : target));
        if (holder == nullptr || r == nullptr) {
            delete holder;
            delete r;
            return Fail(E_OUTOFMEMORY);
        }
        SF2CopyName(holder->name, Record(sound ? SHDR : INST, target));
        AppendRange(holder, r);
        // Slot 0 exists because _LoadSetup refuses empty tables, and index is still 0 for the
        // _ReadPresetData call. From here on LoadCleanup frees the holder.
        m_presetHolders[0] = holder;
        if (sound) {
            // A sample gets a made-up instrument with default generators and one zone. It takes
            // slot 0 in place of the file's own instrument, so _GetInstRanges is not run for it.
            auto* inst = new (std::nothrow) SF2Holder{};
            LONG set[SF2_GENERATORS];
            InstrumentDefaults(set);
            set[SF2_GEN_SAMPLEID] = LONG(target);
            ModList none;
            SF2Range* z = nullptr;
            // The sample link was just set, so memory is the only thing MakeRange can fail on
            // here.
            if (inst == nullptr || MakeRange(false, set, &none, &z) != 0) {
                delete inst;
                return Fail(E_OUTOFMEMORY);
            }
            std::memcpy(inst->name, holder->name, sizeof inst->name);
            inst->useCount = 1;
            AppendRange(inst, z);
            m_instHolders[0] = inst;
        } else if (_GetInstRanges() != 0) {
            return m_error.code;
        }
    }
    if (CheckInstStereoPairs() != 0 || _GetSampleRanges() != 0) return m_error.code;
    ASPRESETOBJECT* p = nullptr;
    ASMIDIINDEX* where = nullptr;
    bool reused = false;
    // Passing false for whole attaches the preset exactly at the location asked for, without
    // adding the file's bank.
    if (_ReadPresetData(false, index, *m_props.location, presetState, &p, &where, &reused) != 0) return m_error.code;
    bool made = !reused;
    ULONG handed = 0;
    if (p != nullptr && _AddSampleData(&handed) == 0) {
        // The same rule as in LoadBank: if the count changed during a failed attach, the preset is
        // given back through the space and not destroyed here.
        const ULONG before = p->attachCount;
        const HRESULT hr = space->AttachPresets(&p, &where, 1, outHandle);
        if (hr < 0) {
            FailFrom(hr, QF_OBJECT_LOAD);
            made = made && p->attachCount == before;
            if (*outHandle != 0) space->DetachPresets(*outHandle);
            *outHandle = 0;
        }
    }
    if (QFFailed(m_error) && p != nullptr) DiscardPresets(&p, &made, 1, m_slots, m_counts[SHDR]);
    delete where;
    return m_error.code;
}
