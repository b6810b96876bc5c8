// The WAVE reader: a PCM file becomes a one-preset bank "User Bank" whose
// single full-range zone plays the file's "data" chunk, exactly.
#pragma once

#include "qfreader.h"

class QFWAVReader : public QFWTReaderBase {
public:
    static int CheckFileType(RIFFParser* parser);
    static QFWTReaderBase* Alloc(RIFFParser* parser);

    explicit QFWAVReader(RIFFParser* parser);
    ~QFWAVReader() override;

    QFBankInfo* GetBankInfo() override { return &m_info; }
    ULONG GetObjectInfo(QFObjectInfoList* list, ULONG type) override;
    ULONG LoadObject(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                     void* outHandle) override;

    const char* ObjectName() const { return m_objectName; }

private:
    ULONG SetBankInfo();
    ULONG LoadPreset(IasMIDISpaceInstance* space, ASSPOBJECTPROPERTIES* properties, ULONG presetState,
                     ULONG* outHandle);

    ULONG m_dataStart = 0;
    RIFFPosition m_dataPosition;
    RIFFParser* m_parser;
    QFBankInfo m_info{};
    char* m_objectName = nullptr;
};
