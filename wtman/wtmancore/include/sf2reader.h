// The SF2 bank reader. Construction reads the bank's directory: the nine
// "pdta" tables into one locked page run (each checked against its chunk
// and record size, counts up to 65,535), the bank name, the sample ROM it
// names and where the sample data starts; the source is closed afterwards.
// Listings of presets, instruments and samples come from those tables.
#pragma once

#include "qfreader.h"

struct SF2Holder;
struct SF2Range;
struct SF2SampleSlot;
class FuncOrderedLinkedList;

// SF2 preset zones resolved by every SF2 load since the driver started; the
// high half of a stereo pair's order word.
extern ULONG wCurInst;

class QFSF2Reader : public QFWTReaderBase {
public:
    enum Table { PHDR, PBAG, PMOD, PGEN, INST, IBAG, IMOD, IGEN, SHDR, TABLES };
    static const ULONG RecordSize[TABLES];

    static int CheckFileType(RIFFParser* parser);
    static QFWTReaderBase* Alloc(RIFFParser* parser, IasOSSrv* os);

    QFSF2Reader(RIFFParser* parser, IasOSSrv* os);
    ~QFSF2Reader() override;

    QFBankInfo* GetBankInfo() override { return &m_info; }
    ULONG GetObjectInfo(QFObjectInfoList* list, ULONG type) override;
    ULONG LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                     void* outHandle) override;

    // Records of the tables (count + 1 with the terminal record), or null.
    const UCHAR* Record(Table table, ULONG index) const;
    ULONG Count(Table table) const { return m_counts[table]; }
    ULONG SampleDataStart() const { return m_sampleDataStart; }
    const char* RomId() const { return m_romId; }

private:
    // Loads
    ULONG LoadBank(IasMIDISpaceInstance* space, ULONG presetState, ULONG* outHandle);
    ULONG LoadSingle(IasMIDISpaceInstance* space, ULONG presetState, ULONG* outHandle);
    ULONG _LoadSetup(ASSPOBJECTPROPERTIES* properties);
    void LoadCleanup();
    // selector: bit 16 the whole bank (low 16 bits the destination bank
    // word), else the preset index.
    ULONG _GetPresetRanges(ULONG selector);
    ULONG _GetInstRanges();
    ULONG _GetSampleRanges();
    // A new sample object of a slot (owned by the load until handed over):
    // its data at dataOffset of the source, or of the file at path.
    ULONG NewSample(SF2SampleSlot* slot, ULONG dataOffset, ULONG_PTR locator, const TVCHAR* path);
    // A sample of the sample ROM: found or made over the ROM image.
    ULONG RomSample(SF2SampleSlot* slot, ULONG index);
    ULONG BuildHolder(bool preset, ULONG index, SF2Holder** out);
    ULONG ProcessBag(bool preset, ULONG bag, ULONG firstBag, LONG* set, FuncOrderedLinkedList* mods);
    ULONG MakeRange(bool preset, LONG* set, FuncOrderedLinkedList* mods, SF2Range** out);
    ULONG CheckInstStereoPairs();
    // *known: the preset is one the device's list already held (used
    // again, not made).
    ULONG _ReadPresetData(bool whole, ULONG index, const ASMIDIINDEX& location, ULONG presetState,
                          ASPRESETOBJECT** preset, ASMIDIINDEX** attach, bool* known);
    ULONG _AddRange(void* regionList, const SF2Range* presetZone, const SF2Range* instZone, void* links);
    ULONG _AddSampleData(ULONG* handedOver);

    ULONG GetNumCks();
    ULONG SetBankInfo();
    ULONG GetROMid();
    // The current chunk's data, in full, into a zeroed buffer of size + 1.
    char* ReadChunkText();

    RIFFParser* m_parser;
    IasOSSrv* m_os;
    ULONG m_counts[TABLES] = {};
    ULONG m_records[TABLES] = {};  // records held, terminal record included
    RIFFPosition m_positions[TABLES + 1];
    void* m_pages = nullptr;
    UCHAR* m_pdta = nullptr;
    UCHAR* m_tables[TABLES] = {};
    ULONG m_sampleDataStart = 0;
    char* m_romId = nullptr;
    QFBankInfo m_info{};

    SF2Holder** m_presetHolders = nullptr;
    SF2Holder** m_instHolders = nullptr;
    SF2SampleSlot** m_slots = nullptr;
};
