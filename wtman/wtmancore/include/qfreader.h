// What every bank format reader shares: the error record, the three
// pointers the data parser hands over, the bank information record and the
// object lists that describe a bank's contents. File records are read with
// the byte helpers below, never by casting into the source's bytes.
#pragma once

#include "asobjects.h"
#include "riffparser.h"

class IasMIDISpaceInstance;

// A bank's name and counts.
struct QFBankInfo {
    char* bankName;
    USHORT presets;
    USHORT instruments;
    USHORT samples;
    ULONG sampleDataSize;
};

// One object of a bank: name, bank word (ASMIDIINDEX form) and program;
// instruments and samples carry 0, 0.
struct QFObjectInfo {
    char* name;
    ULONG bank;
    ULONG program;
    static void* ccons(void* item);
    static void dealloc(void* item);
};

class QFObjectInfoList : public UnorderedLinkedList {
public:
    QFObjectInfoList() : UnorderedLinkedList(&QFObjectInfo::dealloc, &QFObjectInfo::ccons, 1) {}
    // Appends a copy of name (at most maxName bytes, terminated); 0 when
    // memory ran out.
    int Append(const char* name, ULONG maxName, ULONG bank, ULONG program);
    void Clear() { DeleteAll(); }
};

class QFWTReaderBase {
public:
    QFWTReaderBase() { QFClearError(m_error); }
    virtual ~QFWTReaderBase();
    QFWTReaderBase(const QFWTReaderBase&) = delete;
    QFWTReaderBase& operator=(const QFWTReaderBase&) = delete;

    virtual QFBankInfo* GetBankInfo() = 0;
    virtual ULONG GetObjectInfo(QFObjectInfoList* list, ULONG type) = 0;
    virtual ULONG LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                             void* outHandle) = 0;

    // The reader takes a reference on the factory.
    void SetLoadContext(IhaInitTransSynthParamsFactory* factory, ASPRESETOBJECTLIST* presets,
                        IasWTSampleManager* samples);

    QFERRORREC m_error;
    const char* m_name = nullptr;

    // What a reader's Alloc hands out: the reader made over parser, or null
    // (a refusal of its memory recorded on the parser, which tells it from
    // a source of another format).
    static QFWTReaderBase* Made(QFWTReaderBase* reader, RIFFParser* parser)
    {
        if (reader == nullptr) parser->NoMemory();
        return reader;
    }

protected:
    // Takes the parser's error record and, when clean, a copy of the
    // source's name; true when the reader may go on.
    bool TakeSource(RIFFParser* parser);
    // The start of every load: the translator (made and begun with model
    // the first time) and a copy of the load's properties; 0 or the code.
    ULONG BeginLoad(REFGUID model, ASSPOBJECTPROPERTIES* properties);
    // Ends the translator's load and frees the copy.
    void EndLoad();
    // A new preset of this load that takes over key (and the locator in
    // it); null with E_OUTOFMEMORY, key and locator freed, when memory ran out.
    ASPRESETOBJECT* NewPreset(ASSPOBJECTPROPERTIES* key, ASMIDIINDEX* locator, const char* bankName, ULONG presetState);
    ULONG Fail(ULONG code)
    {
        QFSetError(m_error, m_name, code);
        return code;
    }
    // Fails with E_OUTOFMEMORY where a call's result hr (or code) says memory
    // was refused, else with code: a refusal never reads as a bad file.
    ULONG FailFrom(LONG hr, ULONG code)
    {
        return Fail(ULONG(hr) == ULONG(E_OUTOFMEMORY) ? ULONG(E_OUTOFMEMORY) : code);
    }
    IhaInitTransSynthParamsFactory* m_factory = nullptr;
    ASPRESETOBJECTLIST* m_presets = nullptr;
    IasWTSampleManager* m_samples = nullptr;
    char* m_sourceName = nullptr;
    IhaInitTransSynthParams* m_translator = nullptr;
    ASSPOBJECTPROPERTIES m_props{};
    bool m_propsSet = false;
};

// A DLS connection block; lists of them are ordered by source, destination
// and control, an identical later block replacing the earlier one.
struct QFConnBlock {
    USHORT source, control, destination, transform;
    LONG scale;
};
class QFConnBlockList : public FuncOrderedLinkedList {
public:
    QFConnBlockList();
    // 0, or E_OUTOFMEMORY.
    ULONG Add(const QFConnBlock& block);
};
// Hands every block to the translator at level 0; level 1 transforms become
// 0x8400 (concave) or 0, level 2 ones pass unchanged.
void QFSetArtData(IhaInitTransSynthParams* translator, FuncOrderedLinkedList* list, bool level2);

// Widens a loop shorter than 10 frames to 10 frames, never below frame 0
// nor beyond bound.
void QFWidenLoop(ULONG* start, ULONG* end, ULONG bound);

// Builds a preset's zone search list (velocity ranges) from its regions;
// 0 or E_OUTOFMEMORY (regions that found no place are given back).
ULONG SetKeyVelRanges(ASPRESETOBJECT* preset, ASPRESETREGIONLOCLIST* regions);

inline USHORT QFReadU16(const UCHAR* p) { return USHORT(p[0] | p[1] << 8); }

// Bank words of file presets (bank number x 128, as SF2 and DLS banks are
// listed) mark a drum bank with bit 14; the bank manager's bank words use
// ASMIDI_PERCUSSION.
constexpr ULONG QF_BANK_DRUMS = 0x4000;
inline ULONG QFPercussionForm(ULONG bank)
{
    return (bank & QF_BANK_DRUMS) ? (bank & ~QF_BANK_DRUMS) | ASMIDI_PERCUSSION : bank;
}
inline ULONG QFReadU32(const UCHAR* p)
{
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}
