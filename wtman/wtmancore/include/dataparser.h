// The bank data parser: the transient object through which the bank
// manager reads any bank source for one request. It opens the source (a
// path, a file URL or a memory image; a path that does not open is retried
// in every search directory), picks the reader that recognises the format,
// and lets it load an object into a MIDI space or describe the bank.
#pragma once

#include "qfreader.h"

// Bank-manager codes.
#define WT_E_BANKLOAD 0x8000006AUL
#define WT_E_SOURCEOPEN 0x8000006BUL
#define WT_E_UNKNOWNFORMAT 0x8000006CUL
#define WT_E_OBJECTLOAD 0x8000006DUL
#define WT_E_SAMPLEDATA 0x8000007BUL

// A search directory; its path pointer is also its handle.
struct PARSERPATH {
    TVCHAR* path;
    static void dealloc(void* item);
    static void* ccons(void* item);
};

class PARSERPATHLIST : public UnorderedLinkedList {
public:
    PARSERPATHLIST() : UnorderedLinkedList(&PARSERPATH::dealloc, &PARSERPATH::ccons, 0) {}
};

// {C0ED8FA4-F81D-11D2-BA9A-0060970543BF}
TV_DEFINE_GUID(IID_IasWTDataParser, 0xC0ED8FA4, 0xF81D, 0x11D2, 0xBA, 0x9A, 0x00, 0x60, 0x97, 0x05, 0x43, 0xBF);

class IasWTDataParser : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES* properties, ULONG size,
                                                       IasMIDISpaceInstance* space, void* context,
                                                       ULONG* handle) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES* properties, ULONG size,
                                                     IasMIDISpaceInstance* space, ULONG* handle) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE ParseAndDownloadObject(ASSPOBJECTPROPERTIES* properties,
                                                             IasMIDISpaceInstance* space, ULONG* handle) = 0;  // 5
    // The name goes to properties->name, at most nameCapacity bytes with
    // its terminator.
    virtual HRESULT STDMETHODCALLTYPE GetObjectProperties(ASSPOBJECTPROPERTIES* properties,
                                                          ULONG nameCapacity) = 0;  // 6
};

class CasWTDataParser final : public IasWTDataParser {
public:
    explicit CasWTDataParser(IasOSSrv* os);
    ~CasWTDataParser();
    CasWTDataParser(const CasWTDataParser&) = delete;
    CasWTDataParser& operator=(const CasWTDataParser&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES* properties, ULONG size,
                                               IasMIDISpaceInstance* space, void* context, ULONG* handle) override;
    HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES* properties, ULONG size, IasMIDISpaceInstance* space,
                                             ULONG* handle) override;
    HRESULT STDMETHODCALLTYPE ParseAndDownloadObject(ASSPOBJECTPROPERTIES* properties, IasMIDISpaceInstance* space,
                                                     ULONG* handle) override;
    HRESULT STDMETHODCALLTYPE GetObjectProperties(ASSPOBJECTPROPERTIES* properties, ULONG nameCapacity) override;

    HRESULT SetupParameters(ASPRESETOBJECTLIST* presets, IasWTSampleManager* samples,
                            IhaInitTransSynthParamsFactory* factory, PARSERPATHLIST* paths);
    HRESULT GetObjectList(ASSPOBJECTPROPERTIES* properties, QFObjectInfoList** list);
    HRESULT GetObjectItem(QFObjectInfoList* list, ASSPOBJECTPROPERTIES* properties, ULONG nameCapacity);
    HRESULT ClearObjectList(QFObjectInfoList* list);

    static ULONG _TranslateQFError(ULONG code);

private:
    struct LoadState {
        ASPRESETOBJECTLIST* presets = nullptr;
        IasWTSampleManager* samples = nullptr;
        IhaInitTransSynthParamsFactory* factory = nullptr;
        QFWTReaderBase* reader = nullptr;
        RIFFParser parser;
        PARSERPATHLIST* paths = nullptr;
    };
    // Copies the properties, opens the source and picks the reader; 0 or
    // WT_E_SOURCEOPEN / WT_E_UNKNOWNFORMAT / E_OUTOFMEMORY (the copy is then
    // freed).
    ULONG Begin(ASSPOBJECTPROPERTIES* properties, ASSPOBJECTPROPERTIES** copy);
    // Begin, then the reader's load (preset state 2); 0 or Begin's code. A
    // load whose walk of the source met refused memory fails with
    // E_OUTOFMEMORY in the reader's record, whatever the reader made of it.
    // cached: when given, a file source stays open in the registry's file
    // cache for the commit (*cached its handle, or null).
    ULONG Load(ASSPOBJECTPROPERTIES* properties, IasMIDISpaceInstance* space, ULONG* handle, void** cached = nullptr);
    // 0 with the source open, WT_E_SOURCEOPEN or E_OUTOFMEMORY.
    ULONG _SetDataFormatReader(ASSPOBJECTPROPERTIES* copy);
    // 0 with the next search path's file in the copy, QF_NOT_FOUND when
    // none is left, or E_OUTOFMEMORY.
    ULONG _GetNextPath(ASSPOBJECTPROPERTIES* copy, TVCHAR** previous);
    // 0 with the reader made, WT_E_UNKNOWNFORMAT or E_OUTOFMEMORY.
    ULONG _FindDataFormatParser();
    void DropReader();

    LoadState* m_state;
    IasOSSrv* m_os;
    ULONG m_refs = 1;
    ULONG m_setup = 0;
};
