// Bank lister of the simulated machine's command line.
#include "bankinfo.h"

#include "dataparser.h"
#include "dlsreader.h"
#include "fake_ossrv.h"
#include "fileio.h"
#include "sf2reader.h"
#include "wavreader.h"

#include <cstdio>
#include <memory>
#include <new>

namespace tvpeers {
namespace {

// The host OS services with page runs in host memory, which the SF2 reader
// keeps its preset tables in. Host memory stays resident: locking succeeds.
class HostOsSrv final : public tvfake::FakeOsSrv {
public:
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG) override
    {
        return size == 0 ? nullptr : new (std::nothrow) unsigned char[size]();
    }
    HRESULT STDMETHODCALLTYPE FreePages(void* pages) override
    {
        delete[] static_cast<unsigned char*>(pages);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockPages(void* pages) override { return pages != nullptr ? S_OK : E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) override { return pages != nullptr ? S_OK : E_FAIL; }
    void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) override { return pages; }
};

std::string Describe(HRESULT hr)
{
    switch (ULONG(hr)) {
    case WT_E_SOURCEOPEN:
        return "cannot be opened";
    case WT_E_UNKNOWNFORMAT:
        return "is neither an SF2, DLS nor WAVE bank the parser can read, or is damaged";
    case WT_E_OBJECTLOAD:
    case WT_E_BANKLOAD:
        return "is damaged: its objects do not read";
    case WT_E_SAMPLEDATA:
        return "is damaged: its sample data does not read";
    case ULONG(E_OUTOFMEMORY):
        return "does not fit in memory";
    default: {
        char code[16];
        std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(ULONG(hr)));
        return std::string("does not read (code 0x") + code + ")";
    }
    }
}

struct ParserRelease {
    void operator()(CasWTDataParser* p) const { p->Release(); }
};

// The bank's header record (format, name, counts) from the reader that
// accepts the file, the same choice the data parser makes.
bool ReadHeader(HostOsSrv* os, const std::string& path, BankFileInfo* info)
{
    RIFFParser parser;
    if (parser.OpenRIFF(&iosFileIO::Allocate, path.c_str(), os) != 0 || !parser.IsOpen()) return false;
    struct Candidate {
        const char* format;
        QFWTReaderBase* (*alloc)(RIFFParser*, IasOSSrv*);
    } candidates[] = {
        {"SF2", [](RIFFParser* p, IasOSSrv* o) { return QFSF2Reader::Alloc(p, o); }},
        {"DLS", [](RIFFParser* p, IasOSSrv*) { return QFDLSReader::Alloc(p); }},
        {"WAV", [](RIFFParser* p, IasOSSrv*) { return QFWAVReader::Alloc(p); }},
    };
    bool found = false;
    for (const Candidate& c : candidates) {
        std::unique_ptr<QFWTReaderBase> reader(c.alloc(&parser, os));
        if (reader == nullptr) continue;
        if (!QFFailed(reader->m_error)) {
            if (QFBankInfo* bank = reader->GetBankInfo()) {
                info->format = c.format;
                info->samples = bank->samples;
                found = true;
            }
        }
        break;
    }
    parser.CloseRIFF();
    return found;
}

}  // namespace

bool ReadBankFile(const std::string& path, BankFileInfo* info, std::string* error)
{
    *info = BankFileInfo();
    HostOsSrv os;
    std::unique_ptr<CasWTDataParser, ParserRelease> dp(new CasWTDataParser(&os));
    PARSERPATHLIST noSearchPaths;
    if (dp->SetupParameters(nullptr, nullptr, nullptr, &noSearchPaths) != S_OK) {
        *error = "cannot start the bank data parser";
        return false;
    }
    std::string source = path;  // the parser takes a writable path
    char name[256] = {};
    ASMIDIINDEX where{0, 0};
    ASSPOBJECTPROPERTIES p{};
    p.objectType = ASSP_BANK;
    p.sourceKind = ASSP_SOURCE_FILE;
    p.source = &source[0];
    p.name = name;
    p.location = &where;
    HRESULT hr = dp->GetObjectProperties(&p, sizeof name);
    if (hr != S_OK) {
        *error = path + " " + Describe(hr);
        // The parser opens only RIFF files: tell a file that is there apart.
        if (ULONG(hr) == WT_E_SOURCEOPEN) {
            if (FILE* f = std::fopen(path.c_str(), "rb")) {
                std::fclose(f);
                *error = path + " is not a RIFF file";
            }
        }
        return false;
    }
    info->name = name;

    p.objectType = ASSP_PRESET;
    QFObjectInfoList* list = nullptr;
    hr = dp->GetObjectList(&p, &list);
    if (hr != S_OK) {
        *error = path + " " + Describe(hr);
        return false;
    }
    while (dp->GetObjectItem(list, &p, sizeof name) == S_OK) info->presets.push_back({where.bank, where.program, name});
    dp->ClearObjectList(list);

    if (!ReadHeader(&os, path, info)) {
        *error = path + " " + Describe(E_FAIL);
        return false;
    }
    return true;
}

}  // namespace tvpeers
