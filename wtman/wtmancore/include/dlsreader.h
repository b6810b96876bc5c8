// The DLS reader: instrument collections of levels 1 and 2 (RIFF form
// "DLS ", or a "DLS " list directly below another RIFF form). Every wave
// of the pool becomes a sample object that points at its data in the
// source; every region a preset region whose voice parameters the
// translator builds from the wave's sample record, the region header and
// the articulation connection blocks. Cue and block counts are checked
// against their chunks; the parser stays open for the loads.
#pragma once

#include "qfreader.h"

class QFDLSReader : public QFWTReaderBase {
public:
    static int CheckFileType(RIFFParser* parser);
    static QFWTReaderBase* Alloc(RIFFParser* parser);

    explicit QFDLSReader(RIFFParser* parser);
    ~QFDLSReader() override;

    QFBankInfo* GetBankInfo() override { return &m_info; }
    ULONG GetObjectInfo(QFObjectInfoList* list, ULONG type) override;
    ULONG LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                     void* outHandle) override;

    ULONG CueCount() const { return m_cues; }

    struct WaveSlot {
        ULONG useCount;          // regions that refer to the wave
        ASSAMPLEOBJECT* object;  // made by this load
        ASSAMPLEOBJECT* found;   // a loaded sample used instead, or null
        bool handed;
        bool added;  // its regions' references were handed to the manager
    };

private:
    bool _FindBeginDLS();
    ULONG GetBankSizes();
    ULONG SetBankInfo();
    ULONG GetPresetInfo();
    ULONG _LoadSetup(ASSPOBJECTPROPERTIES* properties);
    void LoadCleanup();
    ULONG _ReadSampleData();
    ULONG GetWsmpData(HASAMPLEPARAMS* record);
    ULONG ReadConnBlocks(FuncOrderedLinkedList* list);
    ULONG _ReadInstData(bool whole, ULONG ordinal, const ASMIDIINDEX& location, ULONG presetState,
                        ASPRESETOBJECT** preset, ASMIDIINDEX** attach);
    ULONG _ReadRegionData(ASPRESETREGIONLOCLIST* regions, FuncOrderedLinkedList* instArt, bool level2);
    ULONG _AddSampleData();
    // Whether the references of regions that play sample were handed to
    // the manager (a preset then gives them back as it goes).
    bool Added(const ASSAMPLEOBJECT* sample) const;
    ULONG Attach(IasMIDISpaceInstance* space, ASPRESETOBJECT** presets, ASMIDIINDEX** locations, ULONG count,
                 ULONG* handle, ULONG failCode);
    // Reads count bytes of the current chunk's data from its start.
    bool ReadChunk(void* buffer, ULONG count);

    RIFFParser* m_parser;
    QFBankInfo m_info{};
    ULONG m_cues = 0;
    WaveSlot* m_slots = nullptr;
    HASAMPLEPARAMS* m_records = nullptr;
    QFObjectInfoList m_instruments;
};
