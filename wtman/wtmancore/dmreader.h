// The DirectMusic download reader: an image whose first memory segment is a
// RIFF form "TVDM" with a "dlid" chunk and whose second segment is a
// download buffer (download header, offset table, the instrument or wave
// records). Waves become memory samples of the sample manager, instruments
// presets with the DLS translator calls. Every count, offset and index is
// checked against the buffer, chains stop at a record already visited, and
// the caller's buffer is only read. The Windows 9x build takes no image.
#pragma once

#include "qfreader.h"

// {AC2204C0-5A15-11D3-B0BD-00A0C92C17A1}
TV_DEFINE_GUID(GUID_TvDownloadImage, 0xAC2204C0, 0x5A15, 0x11D3, 0xB0, 0xBD, 0x00, 0xA0, 0xC9, 0x2C, 0x17, 0xA1);

#define DMUS_DOWNLOADINFO_INSTRUMENT 1UL
#define DMUS_DOWNLOADINFO_WAVE 2UL
#define DMUS_DOWNLOADINFO_INSTRUMENT2 3UL

class QFDMReader : public QFWTReaderBase {
public:
    static int CheckFileType(RIFFParser* parser);
    static QFWTReaderBase* Alloc(RIFFParser* parser);

    explicit QFDMReader(RIFFParser* parser);
    ~QFDMReader() override;

    QFBankInfo* GetBankInfo() override { return &m_info; }
    ULONG GetObjectInfo(QFObjectInfoList*, ULONG) override { return 0; }
    ULONG LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                     void* outHandle) override;

private:
    // The record of size bytes that entry index points at, or null.
    const UCHAR* Entry(ULONG index, ULONG size) const;
    ULONG DownloadInstrument(IasMIDISpaceInstance* space, ULONG* handle, bool level2);
    ULONG DownloadRegion(ULONG index, ASPRESETREGIONLOCLIST* regions, FuncOrderedLinkedList* instArt, bool level2,
                         ULONG* next);
    ULONG DownloadWave(ULONG* handle);
    ULONG ReadConnBlocks(FuncOrderedLinkedList* list, ULONG index, bool level2);

    RIFFParser* m_parser;
    QFBankInfo m_info{};
    const UCHAR* m_buffer = nullptr;
    ULONG m_size = 0;
    ULONG m_entries = 0;
};
