/*
 * Loads instrument collections from a file or a memory image into a space and answers queries
 * about their names and contents. Begin copies the caller's properties, opens the RIFF source and
 * picks the reader that recognises it; loads and the queries that open a source go through it. One
 * LoadState holds the parser, the current reader and the pointers from SetupParameters, so an
 * object works on one source at a time. Loads need SetupParameters first. A load's failure stays
 * in the reader's m_error, which the download methods check before samples and then presets are
 * committed.
 */
#include "dataparser.h"

#include <cstring>
#include <new>

#include "dlsreader.h"
#include "dmreader.h"
#include "iassystem.h"
#include "sf2reader.h"
#include "tvurl.h"
#include "wavreader.h"
#include "wtmsclass.h"
#include "wttrace.h"

namespace {

#if defined(TV_TEXT_ANSI)
// The limit counts TVCHAR units with the terminator, not bytes.
const ULONG kPathChars = 1024;
#else
const ULONG kPathChars = 260;
#endif

// CopyProperties allocates the structure itself when it gets no target, so 1 is passed here;
// properties embedded in another object are released with 0.
void FreeCopy(ASSPOBJECTPROPERTIES* copy) { propManipulate::DeleteProperties(copy, 1); }

// Copies name into the caller's buffer of capacity bytes, cut and
// terminated when it does not fit.
void CopyName(char* buffer, ULONG capacity, const char* name)
{
    // A zero capacity must leave before the loop, because capacity - 1 would wrap to the largest
    // ULONG.
    if (buffer == nullptr || capacity == 0) return;
    ULONG n = 0;
    // One place is held back for the terminator, so a capacity of 4 cuts Piano to Pia. A null name
    // gives an empty string.
    for (; name != nullptr && name[n] != 0 && n < capacity - 1; ++n) buffer[n] = name[n];
    buffer[n] = 0;
}

}  // namespace

// The entry owns its path array, so both go together.
void PARSERPATH::dealloc(void* item)
{
    auto* p = static_cast<PARSERPATH*>(item);
    delete[] p->path;
    delete p;
}

void* PARSERPATH::ccons(void* item)
{
    auto* from = static_cast<PARSERPATH*>(item);
    auto* copy = new (std::nothrow) PARSERPATH{WtmsDupPath(from->path)};
    // A null path copies to a null path, which is no failure. Only a lost copy of a real path is
    // one, and the half-made entry is dropped.
    if (copy != nullptr && from->path != nullptr && copy->path == nullptr) {
        delete copy;
        return nullptr;
    }
    return copy;
}

CasWTDataParser::CasWTDataParser(IasOSSrv* os) : m_os(os)
{
    m_os->AddRef();
    // A failed allocation is not reported here; SetupParameters and Begin test m_state and fail
    // instead.
    m_state = new (std::nothrow) LoadState;
}

CasWTDataParser::~CasWTDataParser()
{
    if (m_state != nullptr) {
        // The reader works on the parser, so it goes first.
        DropReader();
        m_state->parser.CloseRIFF();
        delete m_state;
    }
    m_os->Release();
}

HRESULT CasWTDataParser::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_ITvUnknown || iid == IID_IasWTDataParser) {
        *out = static_cast<IasWTDataParser*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CasWTDataParser::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG CasWTDataParser::Release()
{
    const ULONG n = m_os->InterlockedDecrement(&m_refs);
    // The count to return is held in n, since no member may be read after the delete.
    if (n == 0) delete this;
    return n;
}

// Stores what later loads work with, so the pointers must stay valid that long. A null paths means
// that no other directory is searched.
HRESULT CasWTDataParser::SetupParameters(ASPRESETOBJECTLIST* presets, IasWTSampleManager* samples,
                                         IhaInitTransSynthParamsFactory* factory, PARSERPATHLIST* paths)
{
    if (m_state == nullptr) return E_FAIL;
    m_state->presets = presets;
    m_state->samples = samples;
    m_state->factory = factory;
    m_state->paths = paths;
    m_setup = 1;
    return S_OK;
}

// Maps reader codes to those the callers get. A code outside the table becomes E_FAIL, and that
// includes an unlisted HRESULT from a commit.
ULONG CasWTDataParser::_TranslateQFError(ULONG code)
{
    switch (code) {
    case 0:
        return 0;
    case QF_NOT_RIFF:
        return WT_E_UNKNOWNFORMAT;
    case QF_BANK_LOAD:
        return WT_E_BANKLOAD;
    case QF_OBJECT_LOAD:
        return WT_E_OBJECTLOAD;
    case QF_SAMPLE_DATA:
        return WT_E_SAMPLEDATA;
    case ULONG(E_OUTOFMEMORY):
        return ULONG(E_OUTOFMEMORY);
    default:
        return ULONG(E_FAIL);
    }
}

void CasWTDataParser::DropReader()
{
    // The pointer may be null already, so this can be called at any time once the state exists.
    delete m_state->reader;
    m_state->reader = nullptr;
}

// Opening the source

ULONG CasWTDataParser::_SetDataFormatReader(ASSPOBJECTPROPERTIES* copy)
{
    // May replace copy->source by the path that opened in the end, which is why it works on a copy
    // and not on the caller's properties.
    RIFFParser& parser = m_state->parser;
    parser.CloseRIFF();
    if (copy->sourceKind == ASSP_SOURCE_MEMORY) {
        // A memory image that is not RIFF is told apart by the readers.
        if (parser.OpenRIFF(&OrvoVMemFileIO::Allocate, static_cast<VMemClass*>(copy->source)) != 0) parser.CloseRIFF();
        return parser.MemoryRefused() ? ULONG(E_OUTOFMEMORY) : 0;
    }
    if (copy->sourceKind != ASSP_SOURCE_FILE || copy->source == nullptr) return WT_E_SOURCEOPEN;
    auto* path = static_cast<TVCHAR*>(copy->source);
    if (TvURL::IsURLPath(path)) {
        auto* buffer = new (std::nothrow) TVCHAR[kPathChars];
        if (buffer == nullptr) return ULONG(E_OUTOFMEMORY);
        // The backslash stands unless the system object names another delimiter.
        TVCHAR delimiter = '\\';
        IasSystem* system = nullptr;
        if (m_os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) == S_OK && system != nullptr) {
            delimiter = system->GetPathDelimiter();
            system->Release();
        }
        if (!TvURL::URLPathToSystemPath(path, buffer, kPathChars, delimiter)) {
            delete[] buffer;
            return WT_E_SOURCEOPEN;
        }
        WtTrace("CasWTDataParser::_SetDataFormatReader: URL PATH CONVERSION!");
        WtTrace(" original path = %s", path);
        WtTrace(" new path      = %s", buffer);
        // The copy owns its path. The old array is freed only after the conversion and the traces
        // have read it, and the new one takes its place.
        delete[] path;
        copy->source = buffer;
    }
    TVCHAR* previous = nullptr;
    // Each turn tries one candidate. After a failed open, _GetNextPath puts the next search
    // directory into copy->source; the loop ends on success, on refused memory or when the
    // directories run out.
    for (;;) {
        parser.OpenRIFF(&iosFileIO::Allocate, static_cast<TVCHAR*>(copy->source), m_os);
        if (!QFFailed(parser.m_error) && parser.IsOpen()) return 0;
        parser.CloseRIFF();
        // A file that could not be opened for want of memory is not looked
        // for elsewhere: it may be there.
        if (parser.MemoryRefused()) return ULONG(E_OUTOFMEMORY);
        if (const ULONG code = _GetNextPath(copy, &previous))
            return code == ULONG(E_OUTOFMEMORY) ? code : WT_E_SOURCEOPEN;
    }
}

// Replaces the path in copy by the next search directory joined with the bare file name. *previous
// is the directory tried last, null at first; it points into the list and is not owned. Returns 0
// when there is a new candidate.
ULONG CasWTDataParser::_GetNextPath(ASSPOBJECTPROPERTIES* copy, TVCHAR** previous)
{
    PARSERPATHLIST* paths = m_state->paths;
    if (copy->sourceKind != ASSP_SOURCE_FILE || paths == nullptr || copy->source == nullptr) return QF_NOT_FOUND;
    auto* path = static_cast<TVCHAR*>(copy->source);
    TVCHAR* fileName = m_os->StripPath(path);
    // Without a stripped name the path itself serves as the file name.
    if (fileName == nullptr) fileName = path;
    paths->First();
    // Each call rewinds the list, so the last directory is looked up again and stepped over.
    if (*previous != nullptr) {
        if (FindFuncClass::FindMain(paths, *previous, &dpfindpath) == nullptr) return QF_NOT_FOUND;
        paths->Next();
    }
    auto* entry = static_cast<PARSERPATH*>(paths->GetCurItem());
    if (entry == nullptr || entry->path == nullptr) return QF_NOT_FOUND;
    *previous = entry->path;
    auto* buffer = new (std::nothrow) TVCHAR[kPathChars]();
    if (buffer == nullptr) return ULONG(E_OUTOFMEMORY);
    const ULONG dirLength = m_os->GetPathLength(entry->path);
    // AddPathToPath gets the size in bytes, unlike the URL conversion, which gets it in
    // characters: 260 characters of two bytes make 520.
    ULONG capacity = kPathChars * sizeof(TVCHAR);
    // A directory that does not fit with its terminator cannot be joined.
    if (dirLength + 1 > kPathChars) {
        delete[] buffer;
        // *previous already names this directory, so the call goes on with the one after it and
        // the recursion ends with the list.
        return _GetNextPath(copy, previous);
    }
    std::memcpy(buffer, entry->path, dirLength * sizeof(TVCHAR));
    if (m_os->AddPathToPath(buffer, fileName, &capacity) == nullptr) {
        delete[] buffer;
        return _GetNextPath(copy, previous);
    }
    // fileName can point into path, so path is freed only after the join.
    delete[] path;
    copy->source = buffer;
    return 0;
}

// The first Alloc that returns an object decides the format, even if that object carries an error.
// Such a reader is deleted here, so m_state->reader is only set to one without an error.
ULONG CasWTDataParser::_FindDataFormatParser()
{
    DropReader();
    RIFFParser* parser = &m_state->parser;
    QFWTReaderBase* reader = nullptr;
    // A check that memory stopped tells nothing of the format: no other
    // reader is tried.
    if ((reader = QFSF2Reader::Alloc(parser, m_os)) != nullptr)
        WtTrace("SF2 open success");
    else if (!parser->MemoryRefused() && (reader = QFDMReader::Alloc(parser)) != nullptr)
        WtTrace("DM open success");
    else if (!parser->MemoryRefused() && (reader = QFDLSReader::Alloc(parser)) != nullptr)
        WtTrace("DLS open success");
    else if (!parser->MemoryRefused() && (reader = QFWAVReader::Alloc(parser)) != nullptr)
        WtTrace("WAV open success");
    ULONG code = 0;
    if (parser->MemoryRefused() || (reader != nullptr && reader->m_error.code == ULONG(E_OUTOFMEMORY)))
        code = ULONG(E_OUTOFMEMORY);
    else if (reader == nullptr || QFFailed(reader->m_error))
        code = WT_E_UNKNOWNFORMAT;
    if (code != 0) {
        delete reader;
        return code;
    }
    reader->SetLoadContext(m_state->factory, m_state->presets, m_state->samples);
    m_state->reader = reader;
    return 0;
}

// On success the caller owns *copy and must free it, while parser and reader stay ready for use.
// On failure *copy is null and there is nothing to free.
ULONG CasWTDataParser::Begin(ASSPOBJECTPROPERTIES* properties, ASSPOBJECTPROPERTIES** copy)
{
    *copy = nullptr;
    if (m_state == nullptr || properties == nullptr) return ULONG(E_FAIL);
    *copy = propManipulate::CopyProperties(nullptr, properties, properties->name, properties->objectType,
                                           properties->location, properties->locator);
    if (*copy == nullptr) return ULONG(E_OUTOFMEMORY);
    // A reader left from before goes first: it may still close the parser.
    DropReader();
    ULONG code = _SetDataFormatReader(*copy);
    if (code == 0 && (code = _FindDataFormatParser()) != 0) {
        // No reader took the source: nothing stays open.
        m_state->parser.CloseRIFF();
    }
    if (code != 0) {
        FreeCopy(*copy);
        *copy = nullptr;
    }
    return code;
}

// Loads

ULONG CasWTDataParser::Load(ASSPOBJECTPROPERTIES* properties, IasMIDISpaceInstance* space, ULONG* handle, void** cached)
{
    if (!m_setup || space == nullptr || handle == nullptr) return ULONG(E_FAIL);
    ASSPOBJECTPROPERTIES* copy;
    if (ULONG code = Begin(properties, &copy)) return code;
    // The result is not used here: a failure is kept in the reader's m_error, and the reader
    // outlives this call. A return of 0 thus means that the load was tried, not that it succeeded.
    m_state->reader->LoadObject(space, copy, 2, handle);
    // Refused memory overrides what the reader noted, so it is not mistaken for a bad file.
    if (m_state->parser.MemoryRefused()) QFSetError(m_state->reader->m_error, "RIFF", ULONG(E_OUTOFMEMORY));
    m_state->parser.CloseRIFF();
    // The samples name the file by the copy's path: the commit reads them
    // through one handle kept under that path.
    if (cached != nullptr && g_pWTMSClass != nullptr && copy->sourceKind == ASSP_SOURCE_FILE)
        g_pWTMSClass->AddFileCache(static_cast<const TVCHAR*>(copy->source), cached);
    FreeCopy(copy);
    return 0;
}

// Undoes a failed load: what it attached is detached, and the samples its
// presets gave back (placed by a commit of the load, or waiting unplaced)
// go now rather than at some later commit, so the load holds nothing.
static void Detach(IasMIDISpaceInstance* space, ULONG* handle, IasWTSampleManager* samples)
{
    if (*handle != 0) space->DetachPresets(*handle);
    *handle = 0;
    if (samples != nullptr) samples->Commit();
}

HRESULT CasWTDataParser::ParseAndDownloadObject(ASSPOBJECTPROPERTIES* properties, IasMIDISpaceInstance* space,
                                                ULONG* handle)
{
    if (handle != nullptr) *handle = 0;
    // Stays null unless Load adds a cache entry, which it does only when g_pWTMSClass is set.
    void* cached = nullptr;
    if (ULONG code = Load(properties, space, handle, &cached)) return HRESULT(code);
    HRESULT result = HRESULT(m_state->reader->m_error.code);
    // Samples are committed before the presets that refer to them.
    if (result >= 0 && m_state->samples != nullptr) result = m_state->samples->Commit();
    if (result >= 0 && *handle != 0) result = space->CommitPresets(*handle);
    if (result < 0) {
        Detach(space, handle, m_state->samples);
        result = HRESULT(_TranslateQFError(ULONG(result)));
    }
    // The cache entry has to last through the commits, and it is dropped after success and failure
    // alike.
    if (cached != nullptr) g_pWTMSClass->RemoveFileCache(cached);
    return result;
}

HRESULT CasWTDataParser::DownloadPreset(ASSPOBJECTPROPERTIES* properties, ULONG, IasMIDISpaceInstance* space,
                                        ULONG* handle)
{
    if (handle != nullptr) *handle = 0;
    if (ULONG code = Load(properties, space, handle)) return HRESULT(code);
    if (QFFailed(m_state->reader->m_error)) {
        Detach(space, handle, m_state->samples);
        return HRESULT(m_state->reader->m_error.code);
    }
    // A load that attached nothing leaves the handle 0; that is a success with nothing to commit.
    if (*handle == 0) return S_OK;
    HRESULT hr = m_state->samples != nullptr ? m_state->samples->Commit() : S_OK;
    if (hr >= 0) hr = space->CommitPresets(*handle);
    if (hr < 0) {
        Detach(space, handle, m_state->samples);
        return hr;
    }
    return S_OK;
}

HRESULT CasWTDataParser::DownloadWaveform(ASSPOBJECTPROPERTIES* properties, ULONG, IasMIDISpaceInstance* space, void*,
                                          ULONG* handle)
{
    if (ULONG code = Load(properties, space, handle)) return HRESULT(code);
    // No commit takes place here; the outcome is what the reader noted.
    return QFFailed(m_state->reader->m_error) ? HRESULT(m_state->reader->m_error.code) : S_OK;
}

// Queries

HRESULT CasWTDataParser::GetObjectProperties(ASSPOBJECTPROPERTIES* properties, ULONG nameCapacity)
{
    if (!m_setup) return E_FAIL;
    ASSPOBJECTPROPERTIES* copy;
    if (ULONG code = Begin(properties, &copy)) return HRESULT(code);
    // A bank gives its own name, and a preset is found by exact bank and program. Another type, a
    // missing location or no match keeps this E_FAIL.
    HRESULT result = E_FAIL;
    QFWTReaderBase* reader = m_state->reader;
    if (copy->objectType == ASSP_BANK) {
        CopyName(properties->name, nameCapacity, reader->GetBankInfo()->bankName);
        result = S_OK;
    } else if (copy->objectType == ASSP_PRESET && properties->location != nullptr) {
        QFObjectInfoList list;
        if (reader->GetObjectInfo(&list, ASSP_PRESET) == 0) {
            for (list.First(); auto* info = static_cast<QFObjectInfo*>(list.GetCurItem()); list.Next()) {
                if (info->bank == properties->location->bank && info->program == properties->location->program) {
                    CopyName(properties->name, nameCapacity, info->name);
                    result = S_OK;
                    break;
                }
            }
        }
    }
    if (m_state->parser.MemoryRefused()) result = E_OUTOFMEMORY;
    DropReader();
    m_state->parser.CloseRIFF();
    FreeCopy(copy);
    return result;
}

HRESULT CasWTDataParser::GetObjectList(ASSPOBJECTPROPERTIES* properties, QFObjectInfoList** out)
{
    if (out == nullptr) return E_FAIL;
    *out = nullptr;
    ASSPOBJECTPROPERTIES* copy;
    if (ULONG code = Begin(properties, &copy)) return HRESULT(code);
    QFObjectInfoList found;
    HRESULT result = HRESULT(_TranslateQFError(m_state->reader->GetObjectInfo(&found, copy->objectType)));
    if (m_state->parser.MemoryRefused()) result = E_OUTOFMEMORY;
    if (result >= 0) {
        // The list outlives this call, so it is built on the heap, and the caller returns it
        // through ClearObjectList.
        auto* list = new (std::nothrow) QFObjectInfoList;
        if (list != nullptr) {
            *list = found;
            // The assignment reports no failure, so a differing count is the sign that entries
            // could not be copied.
            if (list->GetNumItems() != found.GetNumItems()) {
                delete list;
                list = nullptr;
            }
        }
        if (list == nullptr) {
            result = E_OUTOFMEMORY;
        } else {
            // GetObjectItem reads at the cursor, so it must stand on the first entry.
            list->First();
            *out = list;
        }
    }
    DropReader();
    m_state->parser.CloseRIFF();
    FreeCopy(copy);
    return result;
}

// Gives the entry at the cursor and steps on, so repeated calls walk the list. At the end it
// rewinds and returns E_FAIL, and a further call starts again at the first entry.
HRESULT CasWTDataParser::GetObjectItem(QFObjectInfoList* list, ASSPOBJECTPROPERTIES* properties, ULONG nameCapacity)
{
    if (list == nullptr || properties == nullptr) return E_FAIL;
    auto* info = static_cast<QFObjectInfo*>(list->GetCurItem());
    if (info == nullptr) {
        list->First();
        return E_FAIL;
    }
    if (properties->location != nullptr) {
        properties->location->bank = info->bank;
        properties->location->program = info->program;
    }
    CopyName(properties->name, nameCapacity, info->name);
    list->Next();
    return S_OK;
}

HRESULT CasWTDataParser::ClearObjectList(QFObjectInfoList* list)
{
    delete list;
    return S_OK;
}
