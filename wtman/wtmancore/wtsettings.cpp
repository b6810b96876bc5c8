// The settings files of a device: read, recorded from a space, written,
// backed up, and restored into a new space. A file is read whole (at most
// WTMS_SETTINGS_MAX_BYTES) and every size and index in it is checked
// against what it holds before use.
#include <cstring>
#include <new>

#include "wtdevice.h"
#include "wttrace.h"

namespace {

// Packs four characters in the order Word reads them, so an id compares as one number: "RWTM" is
// 0x4D545752. The text must have at least four characters.
ULONG FourCC(const char* id) { return ULONG(id[0]) | ULONG(id[1]) << 8 | ULONG(id[2]) << 16 | ULONG(id[3]) << 24; }
// Reads a little-endian word at any alignment. It checks no length: the caller first proves that
// four bytes are left.
ULONG Word(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

// The INFO list as WriteSaveFile lays it out: 4 bytes of type and four sub-chunks of an 8-byte
// header and one word, 4 + 4 * 12 = 52. Another sub-chunk there must raise this number too.
const ULONG kInfoPayload = 52;

// A bank record's two paths: both halves hold whole characters and end in a
// terminator.
bool PathsFit(ULONG bytes) { return bytes >= 2 * sizeof(TVCHAR) && bytes % (2 * sizeof(TVCHAR)) == 0; }

// Puts a zero over the last character, so text from a file ends inside its buffer even if it came
// without a terminator. With 2-byte characters and 10 bytes, bytes 8 and 9 are cleared. Text
// already terminated is unchanged.
void Terminate(UCHAR* text, ULONG bytes)
{
    if (bytes >= sizeof(TVCHAR)) std::memset(text + bytes - sizeof(TVCHAR), 0, sizeof(TVCHAR));
}

// The copy belongs to the caller, who frees it with delete[]. A length of 0 still allocates one
// byte, so null means that memory was refused and not that there was nothing to copy.
UCHAR* CopyBytes(const UCHAR* from, ULONG bytes)
{
    auto* copy = new (std::nothrow) UCHAR[bytes ? bytes : 1];
    if (copy != nullptr) std::memcpy(copy, from, bytes);
    return copy;
}

// The sub-chunks of a list payload (after its type): f(id, data, size)
// returns S_OK to go on; a sub-chunk longer than what is left fails.
template <class F>
HRESULT WalkChunks(const UCHAR* payload, ULONG size, F f)
{
    // Starts behind the 4-byte list type, which is part of size. A list of just its type has no
    // sub-chunks and succeeds without calling f.
    ULONG pos = 4;
    while (pos < size) {
        // A tail too short for a header fails the walk. The difference cannot wrap, because pos is
        // below size here.
        if (size - pos < 8) return E_FAIL;
        const ULONG id = Word(payload + pos);
        const ULONG bytes = Word(payload + pos + 4);
        pos += 8;
        // Compares with what is left and does not add to pos: a length of 0xFFFFFFFF would wrap a
        // sum and pass.
        if (bytes > size - pos) return E_FAIL;
        const HRESULT hr = f(id, payload + pos, bytes);
        if (hr != S_OK) return hr;
        // There is no padding to an even offset. A 5-byte sub-chunk with data at 12 is followed by
        // a header at 17, and WriteSaveFile writes them the same way.
        pos += bytes;
    }
    return S_OK;
}

// The lists found in a file, in the order of kTypes: information, devices, banks, paths. The
// pointers lead into the file's buffer and own nothing, so they are good only while that buffer
// lives. A null one means the file has no such list.
struct Lists {
    const UCHAR* data[4] = {};
    ULONG size[4] = {};
};

// Appends little-endian words and bytes to a growing buffer.
class Writer {
public:
    ~Writer() { delete[] m_bytes; }
    // Sets the whole capacity; later appends do not enlarge it. Call it once, before the first
    // append, as it frees no earlier buffer. After a refusal the capacity is 0.
    bool Reserve(ULONG bytes)
    {
        m_bytes = new (std::nothrow) UCHAR[bytes ? bytes : 1];
        m_capacity = m_bytes != nullptr ? bytes : 0;
        return m_bytes != nullptr;
    }
    void Put(ULONG word)
    {
        const UCHAR b[4] = {UCHAR(word), UCHAR(word >> 8), UCHAR(word >> 16), UCHAR(word >> 24)};
        Bytes(b, 4);
    }
    void Id(const char* id) { Bytes(reinterpret_cast<const UCHAR*>(id), 4); }
    void Bytes(const void* from, ULONG n)
    {
        // An append that does not fit is dropped whole, not cut. Used() then falls short of the
        // computed size, which WriteSaveFile checks before it touches a file.
        if (n > m_capacity - m_used) return;  // sized exactly beforehand
        std::memcpy(m_bytes + m_used, from, n);
        m_used += n;
    }
    const UCHAR* Data() const { return m_bytes; }
    ULONG Used() const { return m_used; }

private:
    UCHAR* m_bytes = nullptr;
    ULONG m_capacity = 0;
    ULONG m_used = 0;
};

// Compares the first seven words of two entries, which hold the hardware identity. Two devices of
// the same kind are equal here, so both callers also compare the instance word.
bool SameIdentity(const ULONG* a, const ULONG* b)
{
    for (ULONG w = 0; w < 7; ++w)
        if (a[w] != b[w]) return false;
    return true;
}

// A plain file name (no directory, drive or parent step).
bool PlainName(const char* name)
{
    if (name[0] == 0) return false;
    // Looks for two dots anywhere, not just as a whole step, so "a..b" is refused as well as
    // "..\\b", while "bank.sf2" passes. Reading p[1] at the last character meets the terminator.
    for (const char* p = name; *p != 0; ++p)
        if (*p == '\\' || *p == '/' || *p == ':' || (p[0] == '.' && p[1] == '.')) return false;
    return true;
}

}  // namespace

// Frees the paths that the two counts cover, so whoever fills an entry raises a count only after
// that record's copy succeeded. An entry given up halfway can then be freed here. Null is
// accepted.
void WtmsFreeEntry(WtmsDeviceEntry* entry)
{
    if (entry == nullptr) return;
    for (ULONG i = 0; i < entry->bankCount; ++i) delete[] entry->banks[i].paths;
    for (ULONG i = 0; i < entry->pathCount; ++i) delete[] entry->paths[i].path;
    delete[] entry->banks;
    delete[] entry->paths;
    delete entry;
}

// Empties the context but leaves the context itself and its path, so a path chosen before a read
// is still there after a failed one.
void WtmsFreeEntries(WtmsSettings* context)
{
    for (WtmsDeviceEntry*& e : context->entries) {
        // The current entry may also stand in the table. Forgetting it before the free keeps the
        // one below from freeing it a second time.
        if (e == context->current) context->current = nullptr;
        WtmsFreeEntry(e);
        e = nullptr;
    }
    WtmsFreeEntry(context->current);
    context->current = nullptr;
    context->hasInit = false;
    context->infoVersion = 0;
}

// The two paths lie one after the other in equal halves: with pathBytes 80 the second starts at
// byte 40. The pointer belongs to the record and goes with it.
const TVCHAR* WtmsBankPath(const WtmsBankRecord& record, bool second)
{
    return reinterpret_cast<const TVCHAR*>(record.paths + (second ? record.pathBytes / 2 : 0));
}

// ---- Reading ----------------------------------------------------------------------------------

HRESULT WTPresetSampleMgmt::ParseSettings(const UCHAR* bytes, ULONG size, bool legacyReader, WtmsSettings* ctx)
{
    WtmsFreeEntries(ctx);
    if (bytes == nullptr || size < 12 || Word(bytes) != FourCC("RWTM") || Word(bytes + 8) != FourCC("WTMS"))
        return E_FAIL;
    // The declared length counts from offset 8 and includes the "WTMS" word, hence at least 4. For
    // a file of 112 bytes the most it may be is 104; bytes behind the declared end are ignored.
    const ULONG declared = Word(bytes + 4);
    if (declared < 4 || declared > size - 8) return E_FAIL;
    const ULONG end = declared + 8;
    static const char* const kTypes[4] = {"INFO", "DDTA", "BDTA", "PDTA"};
    Lists lists;
    for (ULONG pos = 12; pos < end;) {
        if (end - pos < 8) return E_FAIL;
        const ULONG id = Word(bytes + pos);
        const ULONG n = Word(bytes + pos + 4);
        pos += 8;
        if (id != FourCC("LIST")) return E_UNEXPECTED;
        // An empty list has no type word and is passed over; the next header follows at once.
        if (n == 0) continue;
        if (n > end - pos) return E_FAIL;
        // The first list of each type is taken, a later one of the same type is ignored, and lists
        // of other types are skipped. The kept size includes the type word, as WalkChunks expects.
        for (ULONG t = 0; t < 4 && n >= 4; ++t)
            if (Word(bytes + pos) == FourCC(kTypes[t]) && lists.data[t] == nullptr) {
                lists.data[t] = bytes + pos;
                lists.size[t] = n;
            }
        pos += n;
    }
    // Just the information list is required. A file without the other three reads as one that
    // holds no records of that sort.
    if (lists.data[0] == nullptr) return E_FAIL;

    ULONG version = 0, deviceCount = 0, bankCount = 0, pathCount = 0;
    // Collects the counts, which start at 0 and stay so when their sub-chunk is absent. Of two
    // sub-chunks with one id the last counts, and unknown ids are passed over.
    HRESULT hr = WalkChunks(lists.data[0], lists.size[0], [&](ULONG id, const UCHAR* data, ULONG n) -> HRESULT {
        ULONG* word = id == FourCC("vers")   ? &version
                      : id == FourCC("colh") ? &deviceCount
                      : id == FourCC("bank") ? &bankCount
                      : id == FourCC("path") ? &pathCount
                                             : nullptr;
        if (word != nullptr) {
            if (n < 4) return E_FAIL;
            *word = Word(data);
        } else if (id == FourCC("init")) {
            if (n < 16) return E_FAIL;
            // RestoreFromInit reads the first three of these words as cache mode, cache size and
            // synth mode.
            for (ULONG w = 0; w < 4; ++w) ctx->init[w] = Word(data + 4 * w);
            // The name lies inside the chunk; one that does not end there
            // is cut at the buffer or the chunk, whichever comes first.
            ULONG i = 0;
            for (; 16 + i < n && i + 1 < sizeof(ctx->initName) && data[16 + i] != 0; ++i)
                ctx->initName[i] = char(data[16 + i]);
            ctx->initName[i] = 0;
            ctx->hasInit = true;
        }
        return S_OK;
    });
    if (hr != S_OK) return E_FAIL;
    ctx->infoVersion = version;
    // A result of its own, because callers treat it unlike damage: SaveMIDISpaceInstance then
    // leaves the file alone, and ReadFileNamed does not report it as unread.
    if (version > WTMS_SETTINGS_VERSION) return WTMS_E_NEWER_SETTINGS;
    if (version == 0x10000 || version == 0x10001 || (!legacyReader && version == 0x10002)) return E_FAIL;

    // The record tables, at most as long as the counts and the lists allow.
    const ULONG bankRoom = lists.size[2] / (8 + WTMS_BANK_HEADER);
    // A path record takes at least 12 bytes, a header of 8 and a length word. A 124-byte list has
    // room for 10, so a count of a million in the file still allocates 10 records.
    const ULONG pathRoom = lists.size[3] / 12;
    const ULONG banksWanted = bankCount < bankRoom ? bankCount : bankRoom;
    const ULONG pathsWanted = pathCount < pathRoom ? pathCount : pathRoom;
    auto* banks = new (std::nothrow) WtmsBankRecord[banksWanted ? banksWanted : 1]{};
    auto* paths = new (std::nothrow) WtmsPathRecord[pathsWanted ? pathsWanted : 1]{};
    ULONG banksTaken = 0, pathsTaken = 0;
    // Frees the tables with their strings. It runs on success as well, because the entries get
    // copies of what they use.
    auto freeTables = [&]() {
        for (ULONG i = 0; i < banksTaken; ++i) delete[] banks[i].paths;
        for (ULONG i = 0; i < pathsTaken; ++i) delete[] paths[i].path;
        delete[] banks;
        delete[] paths;
    };
    if (banks == nullptr || paths == nullptr) {
        freeTables();
        return E_OUTOFMEMORY;
    }
    if (lists.data[2] != nullptr)
        hr = WalkChunks(lists.data[2], lists.size[2], [&](ULONG id, const UCHAR* data, ULONG n) -> HRESULT {
            if (id != FourCC("bhdr")) return S_OK;
            if (n < WTMS_BANK_HEADER) return E_FAIL;
            // The path length is the seventh word, behind the six kept in words. The test before
            // it makes both this read and the subtraction below valid.
            const ULONG pathBytes = Word(data + 24);
            if (pathBytes > n - WTMS_BANK_HEADER || !PathsFit(pathBytes)) return E_FAIL;
            // Records beyond the announced count are ignored but have already been checked, so a
            // malformed extra one still fails the file.
            if (banksTaken == banksWanted) return S_OK;
            WtmsBankRecord& r = banks[banksTaken];
            for (ULONG w = 0; w < 6; ++w) r.words[w] = Word(data + 4 * w);
            r.pathBytes = pathBytes;
            r.paths = CopyBytes(data + WTMS_BANK_HEADER, pathBytes);
            if (r.paths == nullptr) return E_OUTOFMEMORY;
            // Each half is ended separately, because WtmsBankPath hands them out as two strings.
            // Ending only the second would let the first run on into it.
            Terminate(r.paths, pathBytes / 2);
            Terminate(r.paths + pathBytes / 2, pathBytes / 2);
            ++banksTaken;
            return S_OK;
        });
    if (hr == S_OK && lists.data[3] != nullptr)
        hr = WalkChunks(lists.data[3], lists.size[3], [&](ULONG id, const UCHAR* data, ULONG n) -> HRESULT {
            if (id != FourCC("phdr")) return S_OK;
            if (n < 4) return E_FAIL;
            const ULONG length = Word(data);
            // The text must lie inside its sub-chunk and hold at least one whole character, so
            // that Terminate has a place for the zero.
            if (length > n - 4 || length < sizeof(TVCHAR) || length % sizeof(TVCHAR) != 0) return E_FAIL;
            if (pathsTaken == pathsWanted) return S_OK;
            paths[pathsTaken].bytes = length;
            paths[pathsTaken].path = CopyBytes(data + 4, length);
            if (paths[pathsTaken].path == nullptr) return E_OUTOFMEMORY;
            Terminate(paths[pathsTaken].path, length);
            ++pathsTaken;
            return S_OK;
        });
    ULONG entries = 0;
    if (hr == S_OK && lists.data[1] != nullptr)
        hr = WalkChunks(lists.data[1], lists.size[1], [&](ULONG id, const UCHAR* data, ULONG n) -> HRESULT {
            if (id != FourCC("dhdr")) return S_OK;
            if (n < 4 * WTMS_ENTRY_WORDS) return E_FAIL;
            if (entries == WTMS_SETTINGS_ENTRIES) return S_OK;
            auto* e = new (std::nothrow) WtmsDeviceEntry{};
            if (e == nullptr) return E_OUTOFMEMORY;
            // Goes into the context before it is filled, so any failure further down is cleaned up
            // by WtmsFreeEntries. Entries take the slots from the front without gaps, which
            // ModifySaveFile and RestoreFromEntries rely on.
            ctx->entries[entries++] = e;
            for (ULONG w = 0; w < WTMS_ENTRY_WORDS; ++w) e->words[w] = Word(data + 4 * w);
            // An entry's records must lie inside the tables read.
            const ULONG nb = e->words[WTMS_W_BANKS], fb = e->words[WTMS_W_FIRSTBANK];
            const ULONG np = e->words[WTMS_W_PATHS], fp = e->words[WTMS_W_FIRSTPATH];
            // The first index is tested before it is subtracted, so nothing wraps. With 5 banks
            // read, first 3 and count 3 fail, as only 2 are left, while first 3 and count 2 pass.
            // The first index of an empty run is not looked at.
            if ((nb != 0 && (fb > banksTaken || nb > banksTaken - fb)) ||
                (np != 0 && (fp > pathsTaken || np > pathsTaken - fp)))
                return E_FAIL;
            e->banks = new (std::nothrow) WtmsBankRecord[nb ? nb : 1]{};
            e->paths = new (std::nothrow) WtmsPathRecord[np ? np : 1]{};
            if (e->banks == nullptr || e->paths == nullptr) return E_OUTOFMEMORY;
            for (; e->bankCount < nb; ++e->bankCount) {
                // Copies the record with the table's path pointer, which is then replaced by a
                // copy of its own. The count rises after that, so when memory is refused the
                // table's string is not freed twice.
                e->banks[e->bankCount] = banks[fb + e->bankCount];
                e->banks[e->bankCount].paths =
                    CopyBytes(banks[fb + e->bankCount].paths, e->banks[e->bankCount].pathBytes);
                if (e->banks[e->bankCount].paths == nullptr) return E_OUTOFMEMORY;
            }
            for (; e->pathCount < np; ++e->pathCount) {
                e->paths[e->pathCount] = paths[fp + e->pathCount];
                e->paths[e->pathCount].path = CopyBytes(paths[fp + e->pathCount].path, e->paths[e->pathCount].bytes);
                if (e->paths[e->pathCount].path == nullptr) return E_OUTOFMEMORY;
            }
            return S_OK;
        });
    freeTables();
    if (hr != S_OK) {
        WtmsFreeEntries(ctx);
        // Keeps the refusal of memory apart from damage: a save stops on the first but may start a
        // fresh table after the second.
        return hr == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_FAIL;
    }
    ctx->version = version;
    return S_OK;
}

namespace {

// The whole file into a new buffer; false when it cannot be read.
// What a file step's failure was: memory refused (E_OUTOFMEMORY, the
// OS services' own answer too), or any other (E_FAIL).
HRESULT Cause(HRESULT hr) { return hr == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_FAIL; }

// On success the buffer belongs to the caller; on failure *bytes is null. The length comes from
// seeking to the end and back, and a file that is empty or over the limit fails before anything is
// allocated.
HRESULT ReadWhole(IasOSSrv* os, TVCHAR* path, UCHAR** bytes, ULONG* size)
{
    *bytes = nullptr;
    *size = 0;
    void* file = nullptr;
    const HRESULT opened = os->OpenFile(path, TVFILEIO_READBINARY, &file);
    if (opened < 0 || file == nullptr) return Cause(opened);
    bool ok = os->SeekFile(file, 0, TVFILEIO_SEEKEND) >= 0;
    const LONG length = ok ? os->TellFile(file) : -1;
    ok = length > 0 && ULONG(length) <= WTMS_SETTINGS_MAX_BYTES && os->SeekFile(file, 0, TVFILEIO_SEEKSET) >= 0;
    HRESULT hr = ok ? S_OK : E_FAIL;
    if (ok) {
        *bytes = new (std::nothrow) UCHAR[length];
        // A read of fewer bytes than the measured length is a failure, so no part of a file is
        // passed on as the whole.
        hr = *bytes == nullptr ? E_OUTOFMEMORY : os->ReadFile(file, *bytes, 1, length) == length ? S_OK : E_FAIL;
    }
    os->CloseFile(file);
    if (hr < 0) {
        delete[] * bytes;
        *bytes = nullptr;
        return hr;
    }
    *size = ULONG(length);
    return S_OK;
}

HRESULT WriteWhole(IasOSSrv* os, TVCHAR* path, const UCHAR* bytes, ULONG size)
{
    void* file = nullptr;
    const HRESULT opened = os->OpenFile(path, TVFILEIO_WRITEBINARY, &file);
    if (opened < 0 || file == nullptr) return Cause(opened);
    const bool ok = os->WriteFile(file, bytes, 1, LONG(size)) == LONG(size);
    // The close stands first so that it runs after a failed write too. Success needs both, the
    // full length written and a close without error.
    return os->CloseFile(file) >= 0 && ok ? S_OK : E_FAIL;
}

}  // namespace

// Reads the file named by context->path, which one of the Setup...FileName methods must have set.
// The parser's result is passed on unchanged, the one for a newer version included, and the buffer
// can go because the entries hold copies.
HRESULT WtmsReadSettingsFile(IasOSSrv* os, WtmsSettings* context, bool legacyReader)
{
    UCHAR* bytes = nullptr;
    ULONG size = 0;
    const HRESULT read = ReadWhole(os, context->path, &bytes, &size);
    if (read < 0) return read == E_OUTOFMEMORY ? read : E_FAIL;
    const HRESULT hr = WTPresetSampleMgmt::ParseSettings(bytes, size, legacyReader, context);
    delete[] bytes;
    return hr;
}

namespace {

// The file at path read whole, when it reads as a restore reads it; null
// otherwise. *length is the end its header gives.
UCHAR* ReadSettings(IasOSSrv* os, TVCHAR* path, ULONG* length)
{
    UCHAR* bytes = nullptr;
    ULONG size = 0;
    // Parses into a context of its own, so the check leaves the table that is about to be written
    // untouched.
    auto* scratch = new (std::nothrow) WtmsSettings{};
    bool reads = scratch != nullptr && ReadWhole(os, path, &bytes, &size) >= 0 &&
                 WTPresetSampleMgmt::ParseSettings(bytes, size, false, scratch) == S_OK;
    if (scratch != nullptr) WtmsFreeEntries(scratch);
    delete scratch;
    if (!reads) {
        delete[] bytes;
        return nullptr;
    }
    *length = 8 + Word(bytes + 4);
    return bytes;
}

// settings.wtm (at path) is about to be rewritten in place, and a rewrite
// cut short leaves it unread: the backup must hold a whole save first.
// When it does not read (cut short by an earlier save's copy, damaged,
// missing), it is written now, from the settings.wtm there when that
// reads, else from the new bytes. False when the backup could not be
// written and settings.wtm reads: that one is then the only whole save,
// and is not to be rewritten.
HRESULT BackupFirst(IasOSSrv* os, TVCHAR* path, const UCHAR* bytes, ULONG size)
{
    TVCHAR backup[260] = {};
    ULONG length = sizeof(backup);
    const bool named = os->AddStringToDriverPreferencePath(backup, "settingsbkup.wtm", &length) != nullptr;
    ULONG held = 0;
    UCHAR* whole = named ? ReadSettings(os, backup, &held) : nullptr;
    // A backup that already reads stays as it is; it is replaced after the rewrite, by
    // CreateSettingBkupSaveFile.
    if (whole != nullptr) {
        delete[] whole;
        return S_OK;
    }
    UCHAR* old = ReadSettings(os, path, &held);
    const bool oldReads = old != nullptr;
    // The old file is copied up to its declared end, without bytes behind it. When it does not
    // read there is nothing in it to lose, so the new bytes go in and even a failed write lets the
    // save go on.
    const HRESULT written = named ? WriteWhole(os, backup, oldReads ? old : bytes, oldReads ? held : size) : E_FAIL;
    delete[] old;
    return written >= 0 || !oldReads ? S_OK : written;
}

}  // namespace

// ---- The context and its files ----------------------------------------------------------------

HRESULT WTPresetSampleMgmt::SetupSaveFile()
{
    if (g_pWTMSClass == nullptr) return E_FAIL;
    ULONG type = 0;
    if (!g_pWTMSClass->GetWTDevInterfaceType(this, &type) ||
        (type != OSSP_INTERFACE_WTMAN && type != OSSP_INTERFACE_WTMAN_LIKE))
        return E_FAIL;
    // A context that is there is used again with what it holds, so a second call does not lose
    // entries.
    if (m_context == nullptr) {
        m_context = new (std::nothrow) WtmsSettings{};
        if (m_context == nullptr) return E_OUTOFMEMORY;
    }
    m_context->version = WTMS_SETTINGS_VERSION;
    return S_OK;
}

void WTPresetSampleMgmt::CleanupSaveFile()
{
    if (m_context == nullptr) return;
    WtmsFreeEntries(m_context);
    delete m_context;
    m_context = nullptr;
}

// Needs the context that SetupSaveFile makes. The length goes in as the buffer's size in bytes,
// and the path is emptied first so that an earlier name does not survive a failure.
HRESULT WTPresetSampleMgmt::SetupSettingFileName()
{
    ULONG length = sizeof(m_context->path);
    m_context->path[0] = 0;
    return m_os->AddStringToDriverPreferencePath(m_context->path, "settings.wtm", &length) != nullptr ? S_OK : E_FAIL;
}

// Uses the same path field as the other two name methods. Whoever reads the backup and then writes
// must set the first name again, as SaveMIDISpaceInstance does.
HRESULT WTPresetSampleMgmt::SetupSettingBkupFileName()
{
    ULONG length = sizeof(m_context->path);
    m_context->path[0] = 0;
    return m_os->AddStringToDriverPreferencePath(m_context->path, "settingsbkup.wtm", &length) != nullptr ? S_OK
                                                                                                          : E_FAIL;
}

HRESULT WTPresetSampleMgmt::SetupDefaultFileName()
{
    m_context->path[0] = 0;
    WCHAR value[260] = {};
    bool fromRegistry = false;
    void* key = nullptr;
    TVCHAR keyName[] = TVTEXT("OrvoQ7x\\Wavetome");
    TVCHAR valueName[] = TVTEXT("WavetomeBank");
    if (m_settings != nullptr && m_settings->OpenKey(IASSET_ROOT_CONTROL, keyName, &key) >= 0) {
        IASSET_TYPE type = IASSET_SZ;
        // One character is kept back from the size, so the zeroed buffer still ends in a
        // terminator when the value fills the rest.
        ULONG size = sizeof(value) - sizeof(WCHAR);
        fromRegistry = m_settings->QueryValue(key, valueName, &type, value, &size) >= 0 && value[0] != 0;
        m_settings->CloseKey(key);
    }
    if (fromRegistry) {
        TVCHAR name[260] = {};
        ULONG i = 0;
        // Stops at 259 characters, which leaves the zero at the end of name. If a character does
        // not narrow, the loop runs on but the name is not used and the file falls back to
        // default.wtm.
        for (; value[i] != 0 && i + 1 < 260; ++i) {
            // The 8-bit build takes only names that narrow without loss.
            if (sizeof(TVCHAR) == 1 && value[i] > 0xFF) fromRegistry = false;
            name[i] = TVCHAR(value[i]);
        }
        ULONG length = sizeof(m_context->path);
        if (fromRegistry && m_os->AddPathToDriverDataPath(m_context->path, name, &length) != nullptr) {
            WtTrace("Using Installer Registry BankFile setting\n");
            return S_OK;
        }
    }
    ULONG length = sizeof(m_context->path);
    return m_os->AddStringToDriverDataPath(m_context->path, "default.wtm", &length) != nullptr ? S_OK : E_FAIL;
}

// Reads as a restore does, with legacyReader false, so a file of version 0x10002 is refused here.
HRESULT WTPresetSampleMgmt::ReadSaveFile() { return WtmsReadSettingsFile(m_os, m_context, false); }

// Builds the device's entry from its record and space, as the context's current entry.
// ModifySaveFile then moves it into the table. The space must not change between counting and
// filling, which the guard in SaveMIDISpaceInstance provides.
HRESULT WTPresetSampleMgmt::RecordSaveFile(_wtmidiinstancelist_tag* node)
{
    _wtdevlist_tag* record = node->device;
    auto* e = new (std::nothrow) WtmsDeviceEntry{};
    if (e == nullptr || record == nullptr) {
        delete e;
        return E_OUTOFMEMORY;
    }
    std::memcpy(e->words, &record->hardware, sizeof(record->hardware));
    e->words[WTMS_W_INSTANCE] = record->instance;
    e->words[WTMS_W_CACHEMODE] = record->cacheMode;
    e->words[WTMS_W_CACHESIZE] = record->cacheSize;
    e->words[WTMS_W_SYNTHMODE] = node->synthMode;
    // From here the context owns the entry, so the failures below simply return and
    // CleanupSaveFile frees what was built.
    WtmsFreeEntry(m_context->current);
    m_context->current = e;

    ULONG paths = 0;
    node->paths.Walk([&](void*) { return ++paths, true; });
    WTBankSlot* slots[256];
    // Oldest first, because the records are written in this order and RestoreFromEntries loads
    // them in it again.
    const ULONG slotCount = g_pWTMSClass->SlotsOldestFirst(node, slots, 256);
    e->paths = new (std::nothrow) WtmsPathRecord[paths ? paths : 1]{};
    e->banks = new (std::nothrow) WtmsBankRecord[slotCount ? slotCount : 1]{};
    if (e->paths == nullptr || e->banks == nullptr) return E_OUTOFMEMORY;
    bool ok = true;
    node->paths.Walk([&](void* item) {
        const TVCHAR* path = static_cast<PARSERPATH*>(item)->path;
        WtmsPathRecord& r = e->paths[e->pathCount];
        // Counts the terminator: 11 characters of 2 bytes give (11 + 1) * 2 = 24.
        r.bytes = (tvtext::Length(path) + 1) * sizeof(TVCHAR);
        r.path = CopyBytes(reinterpret_cast<const UCHAR*>(path), r.bytes);
        ok = r.path != nullptr;
        // Adds 1 only when the copy was made; returning false ends the walk at the first refusal.
        e->pathCount += ok;
        return ok;
    });
    for (ULONG i = 0; i < slotCount && ok; ++i) {
        WTBankSlot* s = slots[i];
        // The editor's slot and slots without presets are not recorded, so bankCount may end below
        // the size of the table.
        if (s->index == WTMS_SLOT_EDITOR || s->groups == nullptr || s->groups->records == nullptr) continue;
        const wtmanMIDIPresetObject* first = s->groups->records->record;
        const ASPRESETOBJECT* preset = first->preset;
        // A preset with another kind of source is left out, because its source is not taken to be
        // a path that a restore could open.
        if (preset == nullptr || (preset->properties.sourceKind != ASSP_SOURCE_FILE &&
                                  preset->properties.sourceKind != ASSP_SOURCE_COMMITTED))
            continue;
        const auto* path = static_cast<const TVCHAR*>(preset->properties.source);
        const ULONG chars = tvtext::Length(path) + 1;
        auto* system = new (std::nothrow) TVCHAR[chars];
        if (system == nullptr) return E_OUTOFMEMORY;
        std::memcpy(system, path, chars * sizeof(TVCHAR));
        ULONG systemLength = chars * sizeof(TVCHAR);
        // Without a system form the original path is written again, whatever the failed call left
        // in the buffer, and both halves then name the same file.
        if (m_os->GetSystemStylePathName(system, &systemLength) == nullptr)
            std::memcpy(system, path, chars * sizeof(TVCHAR));
        const ULONG half = chars * sizeof(TVCHAR);  // the system form is never longer
        WtmsBankRecord& r = e->banks[e->bankCount];
        // Both halves get the length of the original path: 20 characters with the terminator, at 2
        // bytes, make a half of 40 and pathBytes of 80. A shorter system form is followed by the
        // zeros of the new buffer.
        r.pathBytes = 2 * half;
        r.paths = new (std::nothrow) UCHAR[r.pathBytes]{};
        if (r.paths == nullptr) {
            delete[] system;
            return E_OUTOFMEMORY;
        }
        std::memcpy(r.paths, path, half);
        WtmsCopyPath(reinterpret_cast<TVCHAR*>(r.paths + half), chars, system);
        delete[] system;
        // Several groups or several presets in the slot count as a whole bank; a slot with exactly
        // one preset is recorded as that preset.
        const bool whole = s->groups->next != nullptr || s->groups->records->next != nullptr;
        const auto* own = reinterpret_cast<const ASMIDIINDEX*>(preset->properties.locator);
        if (whole) {
            // The words are type, slot, bank and program in the file, bank and program in the
            // space. A whole bank in slot 3 becomes {0, 3, 0, 0, 3, 0}.
            const ULONG w[6] = {0, s->index, 0, 0, s->index, 0};
            std::memcpy(r.words, w, sizeof(w));
        } else {
            // A single preset keeps both places: program 5 of bank 0 in the file, loaded to bank
            // 3, program 7, through slot 3, becomes {1, 3, 0, 5, 3, 7}. RestoreFromEntries reads
            // the words back in this order.
            const ULONG w[6] = {
                1,           s->index,      own != nullptr ? own->bank : 0, own != nullptr ? own->program : 0,
                first->bank, first->program};
            std::memcpy(r.words, w, sizeof(w));
        }
        ++e->bankCount;
    }
    return ok ? S_OK : E_OUTOFMEMORY;
}

HRESULT WTPresetSampleMgmt::ModifySaveFile()
{
    WtmsDeviceEntry* e = m_context->current;
    if (e == nullptr) return E_UNEXPECTED;
    // Takes the first slot that is empty or belongs to this device, matched by hardware and
    // instance. As the table has no gaps, an earlier entry of the device is met before an empty
    // slot.
    for (WtmsDeviceEntry*& slot : m_context->entries) {
        if (slot != nullptr &&
            !(SameIdentity(slot->words, e->words) && slot->words[WTMS_W_INSTANCE] == e->words[WTMS_W_INSTANCE]))
            continue;
        WtmsFreeEntry(slot);
        slot = e;
        // The table owns the entry now; left in current as well, it would have two owners.
        m_context->current = nullptr;
        return S_OK;
    }
    return E_OUTOFMEMORY;
}

HRESULT WTPresetSampleMgmt::WriteSaveFile()
{
    // The byte counts start at 4 for the type word of their lists. The sizes are summed first
    // because each length stands in the file before the data it covers.
    ULONG devices = 0, banks = 0, paths = 0, bankBytes = 4, pathBytes = 4;
    for (const WtmsDeviceEntry* e : m_context->entries) {
        if (e == nullptr) continue;
        ++devices;
        banks += e->bankCount;
        paths += e->pathCount;
        for (ULONG i = 0; i < e->bankCount; ++i) bankBytes += 8 + WTMS_BANK_HEADER + e->banks[i].pathBytes;
        for (ULONG i = 0; i < e->pathCount; ++i) pathBytes += 8 + 4 + e->paths[i].bytes;
    }
    if (devices == 0) return E_UNEXPECTED;
    const ULONG deviceBytes = 4 + devices * (8 + 4 * WTMS_ENTRY_WORDS);
    // The declared length is "WTMS" and two lists with 8-byte headers: 4 + 60 + 8 + deviceBytes =
    // 72 + deviceBytes, before any bank or path list. The file is 8 bytes longer, for "RWTM" and
    // the length word.
    ULONG rest = 4 + (8 + kInfoPayload) + (8 + deviceBytes);
    if (banks != 0) rest += 8 + bankBytes;
    if (paths != 0) rest += 8 + pathBytes;
    Writer w;
    if (!w.Reserve(8 + rest)) return E_OUTOFMEMORY;
    w.Id("RWTM");
    w.Put(rest);
    w.Id("WTMS");
    w.Id("LIST");
    w.Put(kInfoPayload);
    w.Id("INFO");
    const char* const ids[4] = {"vers", "colh", "bank", "path"};
    const ULONG values[4] = {WTMS_SETTINGS_VERSION, devices, banks, paths};
    for (ULONG i = 0; i < 4; ++i) {
        w.Id(ids[i]);
        w.Put(4);
        w.Put(values[i]);
    }
    w.Id("LIST");
    w.Put(deviceBytes);
    w.Id("DDTA");
    ULONG firstBank = 0, firstPath = 0;
    for (const WtmsDeviceEntry* e : m_context->entries) {
        if (e == nullptr) continue;
        ULONG words[WTMS_ENTRY_WORDS];
        std::memcpy(words, e->words, sizeof(words));
        words[WTMS_W_BANKS] = e->bankCount;
        // Entries name their banks by position in the one shared list. If the first device has 2
        // banks and the second 3, the first indexes are 0 and 2. A device without banks gets 0.
        words[WTMS_W_FIRSTBANK] = e->bankCount != 0 ? firstBank : 0;
        words[WTMS_W_PATHS] = e->pathCount;
        words[WTMS_W_FIRSTPATH] = e->pathCount != 0 ? firstPath : 0;
        firstBank += e->bankCount;
        firstPath += e->pathCount;
        w.Id("dhdr");
        w.Put(4 * WTMS_ENTRY_WORDS);
        for (ULONG word : words) w.Put(word);
    }
    // An empty list is left out entirely, which the parser reads as no records.
    if (banks != 0) {
        w.Id("LIST");
        w.Put(bankBytes);
        w.Id("BDTA");
        // Must go through devices and records in the order used above for the first indexes, or
        // each entry would name the banks of another.
        for (const WtmsDeviceEntry* e : m_context->entries)
            for (ULONG i = 0; e != nullptr && i < e->bankCount; ++i) {
                const WtmsBankRecord& r = e->banks[i];
                w.Id("bhdr");
                w.Put(WTMS_BANK_HEADER + r.pathBytes);
                for (ULONG word : r.words) w.Put(word);
                w.Put(r.pathBytes);
                w.Bytes(r.paths, r.pathBytes);
            }
    }
    if (paths != 0) {
        w.Id("LIST");
        w.Put(pathBytes);
        w.Id("PDTA");
        for (const WtmsDeviceEntry* e : m_context->entries)
            for (ULONG i = 0; e != nullptr && i < e->pathCount; ++i) {
                w.Id("phdr");
                w.Put(4 + e->paths[i].bytes);
                w.Put(e->paths[i].bytes);
                w.Bytes(e->paths[i].path, e->paths[i].bytes);
            }
    }
    // The computed and the written size must agree. This catches a layout changed in one place but
    // not the other, and an append that was dropped, before either file is opened.
    if (w.Used() != 8 + rest) return E_FAIL;
    const HRESULT hr = BackupFirst(m_os, m_context->path, w.Data(), w.Used());
    return hr < 0 ? hr : WriteWhole(m_os, m_context->path, w.Data(), w.Used());
}

HRESULT WTPresetSampleMgmt::CreateSettingBkupSaveFile()
{
    TVCHAR from[260] = {}, to[260] = {};
    ULONG length = sizeof(from);
    if (m_os->AddStringToDriverPreferencePath(from, "settings.wtm", &length) == nullptr) return E_FAIL;
    length = sizeof(to);
    if (m_os->AddStringToDriverPreferencePath(to, "settingsbkup.wtm", &length) == nullptr) return E_FAIL;
    UCHAR* bytes = nullptr;
    ULONG size = 0;
    HRESULT hr = ReadWhole(m_os, from, &bytes, &size);
    if (hr < 0) return hr;
    hr = E_FAIL;
    // The header alone is checked, and just the declared part is copied: of a 300-byte file that
    // declares 280, 288 bytes go to the backup.
    if (size >= 8 && Word(bytes) == FourCC("RWTM") && Word(bytes + 4) <= size - 8)
        hr = WriteWhole(m_os, to, bytes, 8 + Word(bytes + 4));
    delete[] bytes;
    return hr;
}

// ---- Saving a space ---------------------------------------------------------------------------

HRESULT WTPresetSampleMgmt::SaveMIDISpaceInstance(ULONG handle)
{
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr) return E_FAIL;
    ForgetProtectedPaths(handle);
    // A space restored in part would drop the banks it lacks.
    if (node->restoredInPart != 0) return E_OUTOFMEMORY;
    // A device of an interface type that keeps no settings saves nothing.
    HRESULT hr = SetupSaveFile();
    if (hr < 0) return hr == E_OUTOFMEMORY ? hr : S_FALSE;
    // The entries of other devices come from the file, or from its backup
    // when the file does not read; a fresh table only when neither does.
    SetupSettingFileName();
    hr = ReadSaveFile();
    if (hr < 0 && hr != WTMS_E_NEWER_SETTINGS) {
        SetupSettingBkupFileName();
        // Kept because the second read replaces hr. If the first file failed for want of memory
        // and the backup does not read either, its entries may still be whole on the disk.
        const HRESULT first = hr;
        hr = ReadSaveFile();
        // Neither read for want of memory: a fresh table would drop the
        // other devices' entries.
        if (hr == E_OUTOFMEMORY || (hr < 0 && first == E_OUTOFMEMORY)) {
            CleanupSaveFile();
            return E_OUTOFMEMORY;
        }
        // Neither file reads and memory was not the cause, so the save goes on with an empty
        // table.
        if (hr < 0 && hr != WTMS_E_NEWER_SETTINGS) WtmsFreeEntries(m_context);
        // The path still names the backup; the write below must go to settings.wtm.
        SetupSettingFileName();
    }
    if (hr == WTMS_E_NEWER_SETTINGS) {
        // A file of a newer version is never overwritten.
        CleanupSaveFile();
        return S_FALSE;
    }
    hr = RecordSaveFile(node);
    if (hr >= 0 && ModifySaveFile() < 0) {
        // A ninth device finds the table full: its settings are not kept,
        // which is no failure of the save.
        CleanupSaveFile();
        return S_FALSE;
    }
    if (hr >= 0) hr = WriteSaveFile();
    // The context can go before the backup is made, as that step builds both file names itself.
    // The copy comes after a complete write, and its result is the result of the save.
    CleanupSaveFile();
    if (hr < 0) return hr;
    return CreateSettingBkupSaveFile();
}

// ---- Restoring a space ------------------------------------------------------------------------

ULONG WTPresetSampleMgmt::RegistryWord(const char* keyName, const char* valueName)
{
    // Zero stands for every failure, so a missing key or value, one of another type and a stored 0
    // look the same to the caller.
    if (m_settings == nullptr) return 0;
    TVCHAR key[64] = {}, value[64] = {};
    for (ULONG i = 0; keyName[i] != 0 && i < 63; ++i) key[i] = TVCHAR(keyName[i]);
    for (ULONG i = 0; valueName[i] != 0 && i < 63; ++i) value[i] = TVCHAR(valueName[i]);
    void* handle = nullptr;
    if (m_settings->OpenKey(IASSET_ROOT_CONTROL, key, &handle) < 0) return 0;
    ULONG word = 0, size = sizeof(word);
    IASSET_TYPE type = IASSET_DWORD;
    if (m_settings->QueryValue(handle, value, &type, &word, &size) < 0 || type != IASSET_DWORD) word = 0;
    m_settings->CloseKey(handle);
    return word;
}

// Passes the result through and remembers a refusal of memory. RestoreSpace clears the mark at its
// start and looks at it at its end, so steps between may go on after a failure.
HRESULT WTPresetSampleMgmt::Restoring(HRESULT hr)
{
    if (hr == E_OUTOFMEMORY) m_restoreRefused = true;
    return hr;
}

bool WTPresetSampleMgmt::ReadFileNamed(HRESULT (WTPresetSampleMgmt::*name)(), bool* unread)
{
    // Runs the given name method, which sets the path that ReadSaveFile and the open below use.
    if ((this->*name)() < 0) return false;
    const HRESULT hr = Restoring(ReadSaveFile());
    if (hr >= 0) return true;
    if (hr == E_OUTOFMEMORY) return false;  // not a file that does not read
    // A file of a newer version is not damaged: it is kept as it is.
    void* file = nullptr;
    // The file is opened once more to tell a damaged one from a missing one. The flag is set but
    // not cleared, so one flag can serve two files in turn.
    if (unread != nullptr && hr != WTMS_E_NEWER_SETTINGS &&
        m_os->OpenFile(m_context->path, TVFILEIO_READBINARY, &file) >= 0 && file != nullptr) {
        m_os->CloseFile(file);
        *unread = true;
    }
    return false;
}

HRESULT WTPresetSampleMgmt::LoadBankFile(ULONG handle, const TVCHAR* path, ULONG type, USHORT slot,
                                         const ASMIDIINDEX& location, const ASMIDIINDEX* locator)
{
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr || path == nullptr || path[0] == 0) return E_FAIL;
    // Local copies, since the properties hold addresses and both inputs are const. They live until
    // ParseAndDownloadObject has returned.
    ASMIDIINDEX where = location;
    ASMIDIINDEX inFile = locator != nullptr ? *locator : ASMIDIINDEX{0, 0};
    ASSPOBJECTPROPERTIES properties{};
    properties.objectType = type;
    properties.sourceKind = ASSP_SOURCE_FILE;
    properties.source = const_cast<TVCHAR*>(path);
    properties.location = &where;
    properties.locator = locator != nullptr ? reinterpret_cast<ULONG_PTR>(&inFile) : 0;
    // Mode and slot are set on the space before the load and put back after it, on success and
    // failure alike, so the next load does not start with this bank's slot.
    g_pWTMSClass->SetBankMode(node, 0);
    g_pWTMSClass->SetBankIdx(node, slot);
    ULONG object = 0;
    const HRESULT hr = ParseAndDownloadObject(&properties, handle, &object);
    // A failed load may have left bank information behind. It is removed under the object's
    // handle, or under loadHandle0 when no object was reported.
    if (hr < 0) g_pWTMSClass->RemoveBankInfo(node, object != 0 ? object : node->loadHandle0);
    g_pWTMSClass->ClearBankMode(node, 0);
    g_pWTMSClass->SetBankIdx(node, 0);
    return hr;
}

void WTPresetSampleMgmt::WarnNotRestored(const WtmsBankRecord& record)
{
    // The space starts without the bank and its next save of the settings
    // drops it: said once, to the kernel debugger, naming the bank's file in
    // 8-bit text. The restore tried both paths (the second is the first in
    // system form), so the cause is told for each where they differ: the
    // first gone and the second there but damaged is a file that does not
    // load, not one missing from the disk.
    const TVCHAR* paths[2] = {WtmsBankPath(record, false), WtmsBankPath(record, true)};
    char names[2][260] = {};
    bool there[2] = {};
    const char* causes[2] = {};
    for (int p = 0; p < 2; ++p) {
        // The name is cut at 259 characters and any character from 0x80 up becomes '?', so the
        // message stays plain 8-bit text.
        for (ULONG i = 0; i + 1 < sizeof names[p] && paths[p][i] != 0; ++i)
            names[p][i] = ULONG(paths[p][i]) < 0x80 ? char(paths[p][i]) : '?';
        void* file = nullptr;
        there[p] = paths[p][0] != 0 && m_os->OpenFile(const_cast<TVCHAR*>(paths[p]), TVFILEIO_READBINARY, &file) >= 0 &&
                   file != nullptr;
        if (there[p]) m_os->CloseFile(file);
        causes[p] = there[p] ? "does not load" : "is not on the disk";
    }
    if (paths[1][0] == 0 || there[0] == there[1])
        WtWarn(
            "WTMan: the bank %s, which the settings list, is not loaded: its file %s; the next save of the settings "
            "drops it\n",
            names[0], causes[0]);
    else
        WtWarn(
            "WTMan: the bank %s, which the settings list, is not loaded: its file %s, and %s, its system path, %s; "
            "the next save of the settings drops it\n",
            names[0], causes[0], names[1], causes[1]);
}

void WTPresetSampleMgmt::LoadGMBank(ULONG handle)
{
    TVCHAR path[260] = {};
    ULONG length = sizeof(path);
    if (m_os->AddStringToDriverDataPath(path, "TV2MGM.SF2", &length) != nullptr)
        Restoring(LoadBankFile(handle, path, ASSP_BANK, 0, {0, 0}, nullptr));
    // Read after the load, so the sum includes the bank just loaded.
    const ULONG loaded = WTSampleManager::LoadedBytes();
    g_pWTMSClass->Lock();
    _wtdevlist_tag* record = g_pWTMSClass->FindDevLocked(this);
    const ULONG cache = record != nullptr ? record->cacheSize : 0;
    g_pWTMSClass->Unlock();
    // Raises a cache too small for what is loaded, with 0x100000 bytes to spare: 0x600000 loaded
    // and a cache of 0x400000 give 0x700000. The record is just compared with null here, since its
    // size was read under the lock.
    if (record != nullptr && cache < loaded) g_pWTMSClass->SetWTDevCacheSize(this, loaded + 0x100000);
}

HRESULT WTPresetSampleMgmt::RestoreFromInit(ULONG handle, const WtmsSettings& file)
{
    g_pWTMSClass->SetWTDevCacheSize(this, file.init[1]);
    SetCacheMode(file.init[0]);
    SetMIDISynthMode(handle, file.init[2]);
    // Only a plain file name of the driver data directory is loaded.
    TVCHAR path[260] = {};
    ULONG length = sizeof(path);
    HRESULT hr = E_FAIL;
    if (PlainName(file.initName) && m_os->AddStringToDriverDataPath(path, file.initName, &length) != nullptr)
        hr = Restoring(LoadBankFile(handle, path, ASSP_BANK, 0, {0, 0}, nullptr));
    // A bank that is missing or does not load is replaced by the GM bank. After a refusal of
    // memory no other load is tried.
    if (hr < 0 && hr != E_OUTOFMEMORY) LoadGMBank(handle);
    return S_OK;
}

int WTPresetSampleMgmt::RestoreFromEntries(ULONG handle, const WtmsSettings& file, bool* loaded)
{
    *loaded = false;
    // Identity and instance are copied under the lock, so the bank loads below run without holding
    // it.
    g_pWTMSClass->Lock();
    _wtdevlist_tag* record = g_pWTMSClass->FindDevLocked(this);
    ULONG identity[7] = {};
    if (record != nullptr) std::memcpy(identity, &record->hardware, sizeof(identity));
    const ULONG instance = record != nullptr ? record->instance : 0;
    g_pWTMSClass->Unlock();
    for (const WtmsDeviceEntry* e : file.entries) {
        // The results are 1 when the device's entry was found, 0 when an empty slot ended the
        // search, and -1 when the whole table belongs to other devices. RestoreSpace tries the
        // default file for 0 but not for -1.
        if (e == nullptr) return 0;
        if (!SameIdentity(e->words, identity) || e->words[WTMS_W_INSTANCE] != instance) continue;
        // The entry's paths are added before its banks load, so they are in place for those loads.
        for (ULONG i = 0; i < e->pathCount; ++i) {
            PVOID path = nullptr;
            Restoring(AddWTPathInfo(handle, reinterpret_cast<const TVCHAR*>(e->paths[i].path), &path));
        }
        g_pWTMSClass->SetWTDevCacheSize(this, e->words[WTMS_W_CACHESIZE]);
        SetCacheMode(e->words[WTMS_W_CACHEMODE]);
        SetMIDISynthMode(handle, e->words[WTMS_W_SYNTHMODE]);
        for (ULONG i = 0; i < e->bankCount; ++i) {
            const WtmsBankRecord& b = e->banks[i];
            const ASMIDIINDEX location = {b.words[4], b.words[5]};
            const ASMIDIINDEX locator = {b.words[2], b.words[3]};
            // The place in the file is passed on for a single preset; a whole bank has none, and
            // null tells LoadBankFile to leave the locator 0.
            const ASMIDIINDEX* own = b.words[0] == ASSP_PRESET ? &locator : nullptr;
            const USHORT slot = USHORT(b.words[1]);
            // The original path comes first, and the system form is tried when that fails for a
            // reason other than memory. A bank refused for memory still counts as loaded below, so
            // no GM bank is put in its place.
            HRESULT hr = Restoring(LoadBankFile(handle, WtmsBankPath(b, false), b.words[0], slot, location, own));
            if (hr < 0 && hr != E_OUTOFMEMORY)
                hr = Restoring(LoadBankFile(handle, WtmsBankPath(b, true), b.words[0], slot, location, own));
            if (hr < 0 && hr != E_OUTOFMEMORY) WarnNotRestored(b);
            *loaded = *loaded || hr >= 0 || hr == E_OUTOFMEMORY;
        }
        return 1;
    }
    return -1;
}

HRESULT WTPresetSampleMgmt::RestoreSpace(ULONG handle)
{
    // Needs the context made by SetupSaveFile, as the name methods write into it at once.
    m_restoreRefused = false;
    enum { kDone, kDefault, kGM, kGMStatic };
    int next = kGMStatic;
    // With this registry word set, the saved settings are not looked at and the default file alone
    // decides. If that does not read, next stays kGMStatic.
    if (RegistryWord("OrvoQ7x\\BMix", "Refresh") != 0) {
        if (ReadFileNamed(&WTPresetSampleMgmt::SetupDefaultFileName))
            next = m_context->hasInit ? (RestoreFromInit(handle, *m_context), kDone) : kGM;
    } else {
        HRESULT(WTPresetSampleMgmt::*const chain[3])
        () = {&WTPresetSampleMgmt::SetupSettingFileName, &WTPresetSampleMgmt::SetupSettingBkupFileName,
              &WTPresetSampleMgmt::SetupDefaultFileName};
        // Settings files that are there but do not read (cut short, damaged):
        // the banks they list are not restored, though their files are
        // still on the disk, and the space's next save replaces them. That
        // is said once, to the kernel debugger, when neither reads.
        bool unread = false;
        for (int i = 0; i < 3; ++i) {
            if (!ReadFileNamed(chain[i], i < 2 ? &unread : nullptr)) {
                if (i == 1 && unread)
                    WtWarn(
                        "WTMan: neither settings.wtm nor settingsbkup.wtm reads: the banks they list are not "
                        "loaded, though their files are still on the disk, and the next save of the settings "
                        "drops them\n");
                continue;
            }
            // A file with an init chunk settles the restore by itself, and its device entries are
            // not looked at.
            if (m_context->hasInit) {
                RestoreFromInit(handle, *m_context);
                next = kDone;
                break;
            }
            bool loaded = false;
            const int found = RestoreFromEntries(handle, *m_context, &loaded);
            if (found == 1) {
                // An entry without banks, or with none that loaded, still ends the search, and the
                // space gets the GM bank.
                next = loaded ? kDone : kGM;
                break;
            }
            next = kGM;
            if (found < 0 || i == 2) break;
            // No entry for this device: the default file is next.
            i = 1;
            // Setting i to 1 makes the loop go on with 2, the default file, so the backup is
            // skipped after a settings.wtm that reads. If the default file does not read, this
            // value leads to the GM bank with a static cache.
            next = kGMStatic;
        }
    }
    if (next == kGMStatic) SetCacheMode(ASSP_CACHE_STATIC);
    if (next == kGM || next == kGMStatic) LoadGMBank(handle);
    CleanupSaveFile();
    // Done last, so a refusal in any step counts, the GM bank included. SaveMIDISpaceInstance then
    // refuses to save this space. The node may be null, which RestoredInPart accepts.
    if (m_restoreRefused) RestoredInPart(QueryWTMidi(handle));
    return S_OK;
}

void WTPresetSampleMgmt::RestoredInPart(_wtmidiinstancelist_tag* node)
{
    // The space may lack banks the settings list: it is not saved over
    // them, and the user hears of it.
    if (node != nullptr) node->restoredInPart = 1;
    WtWarn(
        "WTMan: the banks the settings list are not all loaded: out of memory; the settings are kept as they "
        "are\n");
}
