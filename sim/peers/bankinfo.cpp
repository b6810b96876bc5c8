// Bank lister of the simulated machine's command line.
#include "bankinfo.h"

#include "dataparser.h"
#include "dlsreader.h"
#include "fake_ossrv.h"
#include "fileio.h"
#include "riffchunk.h"
#include "sf2reader.h"
#include "smplmgr.h"
#include "wavreader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace tvpeers {
namespace {

constexpr ULONG kPage = 4096;

// The host OS services with page runs in host memory, which the SF2 reader
// keeps its tables in and the sample manager its samples, and spin locks
// as host mutexes. Host memory stays resident: locking succeeds.
class HostOsSrv final : public tvfake::FakeOsSrv {
public:
    ~HostOsSrv()
    {
        for (auto& run : m_runs) std::free(run.first);
    }
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG) override
    {
        if (size == 0 || size > 0xFFFFFFFFUL - kPage) return nullptr;
        const size_t rounded = (size_t(size) + kPage - 1) / kPage * kPage;
        void* pages = std::aligned_alloc(kPage, rounded);
        if (pages == nullptr) return nullptr;
        std::memset(pages, 0, rounded);
        m_runs[pages] = size;
        return pages;
    }
    HRESULT STDMETHODCALLTYPE FreePages(void* pages) override
    {
        auto run = m_runs.find(pages);
        if (run == m_runs.end()) return E_FAIL;
        std::free(run->first);
        m_runs.erase(run);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockPages(void* pages) override { return m_runs.count(pages) ? S_OK : E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) override { return m_runs.count(pages) ? S_OK : E_FAIL; }
    void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) override { return m_runs.count(pages) ? pages : nullptr; }
    ULONG STDMETHODCALLTYPE GetPageRangeSize(void* pages) override
    {
        auto run = m_runs.find(pages);
        return run != m_runs.end() ? run->second : 0;
    }

    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override
    {
        *lock = new (std::nothrow) std::mutex;
        return *lock != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override
    {
        delete static_cast<std::mutex*>(lock);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override
    {
        static_cast<std::mutex*>(lock)->lock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override
    {
        static_cast<std::mutex*>(lock)->unlock();
        return S_OK;
    }

private:
    std::map<void*, ULONG> m_runs;
};

// The parameter translator as the load sees it: each zone's sample record
// kept by the handle EndZone gives, with a copy of the sample's name.
class ZoneTranslator final : public IhaInitTransSynthParams {
public:
    struct Zone {
        HASAMPLEPARAMS params{};
        std::string name;
    };
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginZone(REFGUID, _HASAMPLEPARAMS* sample, ULONG) override
    {
        m_current = Zone{};
        m_generators.clear();
        if (sample != nullptr) Take(*sample);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE SetZoneSample(_HASAMPLEPARAMS* sample, ULONG) override
    {
        Take(*sample);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE SetGenerator(USHORT op, LONG amount, ULONG) override
    {
        m_generators[op] += amount;
        return 0;
    }
    HRESULT STDMETHODCALLTYPE AddModulator(HAMODULATOR, LONG, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE EndZone(ULONG* params) override
    {
        *params = ++m_handles;
        m_zones[*params] = m_current;
        return 0;
    }
    HRESULT STDMETHODCALLTYPE FreeZoneParams(ULONG handle) override
    {
        m_zones.erase(handle);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGenerator(USHORT op, LONG* value, ULONG*, ULONG*) override
    {
        auto g = m_generators.find(op);
        *value = g != m_generators.end() ? g->second : 0;
        return 0;
    }
    const Zone* Find(ULONG handle) const
    {
        auto z = m_zones.find(handle);
        return z != m_zones.end() ? &z->second : nullptr;
    }

private:
    void Take(const HASAMPLEPARAMS& p)
    {
        m_current.params = p;
        m_current.params.name = nullptr;  // the reader's memory: copied below
        m_current.name = p.name != nullptr ? p.name : "";
    }
    ULONG m_refs = 1, m_handles = 0;
    Zone m_current;
    std::map<USHORT, LONG> m_generators;
    std::map<ULONG, Zone> m_zones;
};

class TranslatorFactory final : public IhaInitTransSynthParamsFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    HRESULT STDMETHODCALLTYPE CreateTransSynthParams(IhaInitTransSynthParams** out) override
    {
        translator.AddRef();
        *out = &translator;
        return S_OK;
    }
    ZoneTranslator translator;

private:
    ULONG m_refs = 1;
};

// A MIDI space that keeps what a load attaches, and gives it back.
class HoldingSpace final : public IasMIDISpaceInstance {
public:
    ~HoldingSpace() { DetachAllPresets(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(void*, void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMIDISpaceInstanceHandle(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PreparePreset(ASMIDIINDEX*, ULONG, ASPRESETOBJECT**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPresetZones(ASPRESETOBJECT*, ULONG, ULONG, ASPRESETZONE**, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleasePreset(ASPRESETOBJECT*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ReleaseAllPresets() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AttachPresets(ASPRESETOBJECT** presets, ASMIDIINDEX** locations, ULONG count,
                                            ULONG* handle) override
    {
        for (ULONG i = 0; i < count; ++i) {
            presets[i]->attachCount++;
            attached.push_back({presets[i], *locations[i]});
        }
        *handle = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CommitPresets(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DetachPreset(ASPRESETOBJECT*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DetachPreset(ASMIDIINDEX*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DetachPresets(ULONG) override { return DetachAllPresets(); }
    HRESULT STDMETHODCALLTYPE DetachAllPresets() override
    {
        for (auto& [preset, where] : attached)
            if (--preset->attachCount == 0) delete preset;
        attached.clear();
        return S_OK;
    }
    std::vector<std::pair<ASPRESETOBJECT*, ASMIDIINDEX>> attached;
};

struct ParserRelease {
    void operator()(CasWTDataParser* p) const { p->Release(); }
};
struct ManagerRelease {
    void operator()(WTSampleManager* m) const { m->Release(); }
};

std::string Describe(HRESULT hr)
{
    switch (ULONG(hr)) {
    case WT_E_SOURCEOPEN:
        return "cannot be opened";
    case WT_E_UNKNOWNFORMAT:
        return "is neither an SF2, DLS nor WAVE bank the bank manager reads, or its RIFF structure is damaged";
    case WT_E_BANKLOAD:
        return "is damaged: the bank does not load";
    case WT_E_OBJECTLOAD:
        return "is damaged: its presets or instruments do not load";
    case WT_E_SAMPLEDATA:
        return "is damaged: its sample data does not read";
    case ULONG(E_OUTOFMEMORY):
        return "does not fit in memory";
    case ULONG(E_FAIL):
        return "does not load";
    default: {
        char code[16];
        std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(ULONG(hr)));
        return std::string("does not load (the bank manager's code 0x") + code + ")";
    }
    }
}

// A record's name field: up to `chars` bytes, ended by a zero byte.
std::string Name(const UCHAR* name, size_t chars)
{
    size_t n = 0;
    while (n < chars && name[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(name), n);
}

std::string Quoted(const UCHAR* name, size_t chars)
{
    std::string text(1, '"');
    text += Name(name, chars);
    text += '"';
    return text;
}

// ---- SF2: the tables as the load walks them ----------------------------------------------

// Why a zone of a sample of 0 Hz is not played: the card plays no zone of it.
const char* const kRateZero = "its sample rate is 0 Hz";

// SF2 2.01 generators the walk reads; the sample modes belong to instrument
// zones only (a preset zone's is passed over, as the load does).
constexpr ULONG kGenerators = 61;
constexpr ULONG kInstrumentGen = 41, kKeyRangeGen = 43, kVelRangeGen = 44, kSampleGen = 53, kSampleModesGen = 54;
constexpr USHORT kRomSample = 0x8000;

// A zone as the load resolves it: its key and velocity ranges (a global
// zone's values in place of those it leaves out) and what it links to.
struct Sf2Zone {
    unsigned keyLow = 0, keyHigh = 127, velLow = 0, velHigh = 127;
    ULONG link = 0;
    ULONG sampleModes = 0;  // bit 0: the sample loops
    // Its key and velocity ranges when they run backwards ("the preset
    // zone's key range 100-10 runs backwards"), else "".
    std::string keyBackwards, velBackwards;
    const std::string& Backwards() const { return !keyBackwards.empty() ? keyBackwards : velBackwards; }
};

// A key or velocity range that runs backwards ("key range 100-10"), or "".
std::string Backwards(const char* which, ULONG low, ULONG high)
{
    if (low <= high) return "";
    return std::string(which) + " range " + std::to_string(low) + "-" + std::to_string(high);
}

// Walks the SF2 tables through the reader's directory the way its load
// does, and turns each fault into a line naming the record and field: the
// faults the load refuses end the walk (fatal), those it repairs or skips
// are kept as damage.
class Sf2Walk {
public:
    Sf2Walk(QFSF2Reader& reader, BankFileInfo* info) : r(reader), m_info(info) {}

    // False when the load refuses the bank; *fatal then says why.
    bool Run(std::string* fatal)
    {
        static const char* const kEmpty[] = {"the preset table (phdr) is empty",     "", "", "",
                                             "the instrument table (inst) is empty", "", "", "",
                                             "the sample table (shdr) is empty"};
        for (QFSF2Reader::Table t : {QFSF2Reader::PHDR, QFSF2Reader::INST, QFSF2Reader::SHDR}) {
            if (r.Count(t) == 0) return Fatal(fatal, kEmpty[t]);
        }
        for (ULONG p = 0; p < r.Count(QFSF2Reader::PHDR); ++p) {
            const UCHAR* h = r.Record(QFSF2Reader::PHDR, p);
            const std::string what = "preset " + std::to_string(p) + " " + Quoted(h, 20);
            std::vector<Sf2Zone> zones;
            if (!Zones(true, p, what, &zones, fatal)) return false;
            BankPresetInfo preset;
            preset.name = Name(h, 20);
            preset.program = QFReadU16(h + 20);
            for (const Sf2Zone& pz : zones) {
                if (pz.link >= r.Count(QFSF2Reader::INST))
                    return Fatal(fatal, what + ": a zone names instrument " + std::to_string(pz.link) +
                                            "; the bank has " + std::to_string(r.Count(QFSF2Reader::INST)));
                if (!Instrument(pz, &preset, fatal)) return false;
            }
            m_walked.push_back(preset);
        }
        return true;
    }
    const std::vector<BankPresetInfo>& Presets() const { return m_walked; }

private:
    bool Fatal(std::string* fatal, const std::string& why)
    {
        *fatal = why;
        return false;
    }

    // The zones of a preset (or instrument) and their links, with the checks
    // of the load; a preset without zones has none.
    bool Zones(bool preset, ULONG index, const std::string& what, std::vector<Sf2Zone>* zones, std::string* fatal)
    {
        using T = QFSF2Reader;
        const T::Table HDR = preset ? T::PHDR : T::INST, BAG = preset ? T::PBAG : T::IBAG,
                       GEN = preset ? T::PGEN : T::IGEN, MOD = preset ? T::PMOD : T::IMOD;
        const char* bagName = preset ? "pbag" : "ibag";
        const ULONG bagAt = preset ? 24 : 20, linkGen = preset ? kInstrumentGen : kSampleGen;
        const ULONG bagStart = QFReadU16(r.Record(HDR, index) + bagAt),
                    bagEnd = QFReadU16(r.Record(HDR, index + 1) + bagAt);
        if (bagEnd < bagStart)
            return Fatal(fatal, what + ": its zones run backwards (" + bagName + " " + std::to_string(bagStart) +
                                    " to " + std::to_string(bagEnd) + ")");
        if (bagEnd > r.Count(BAG))
            return Fatal(fatal, what + ": its zones run to " + bagName + " " + std::to_string(bagEnd) +
                                    ", past the table's " + std::to_string(r.Count(BAG)));
        Sf2Zone global;
        for (ULONG bag = bagStart; bag < bagEnd; ++bag) {
            const std::string zone = what + ", zone " + std::to_string(bag - bagStart);
            const UCHAR* b = r.Record(BAG, bag);
            const UCHAR* next = r.Record(BAG, bag + 1);
            const UCHAR* first = r.Record(BAG, bagStart);
            for (int m = 0; m < 2; ++m) {
                const ULONG start = QFReadU16(b + 2 * m), end = QFReadU16(next + 2 * m),
                            base = QFReadU16(first + 2 * m), count = r.Count(m == 0 ? GEN : MOD);
                const char* table = m == 0 ? (preset ? "pgen" : "igen") : (preset ? "pmod" : "imod");
                if (start < base || end < start)
                    return Fatal(fatal, zone + ": its " + (m == 0 ? "generators" : "modulators") + " (" + table + " " +
                                            std::to_string(start) + " to " + std::to_string(end) +
                                            ") are out of order");
                if (end > count)
                    return Fatal(fatal, zone + ": its " + (m == 0 ? "generators" : "modulators") + " run to " + table +
                                            " " + std::to_string(end) + ", past the table's " + std::to_string(count));
            }
            Sf2Zone z = global;
            bool linked = false;
            for (ULONG g = QFReadU16(b); g < QFReadU16(next); ++g) {
                const UCHAR* rec = r.Record(GEN, g);
                const ULONG op = QFReadU16(rec), amount = QFReadU16(rec + 2);
                if (op >= kGenerators || (preset && op == kSampleModesGen)) continue;
                if (op == kKeyRangeGen) z.keyLow = amount & 0xFF, z.keyHigh = amount >> 8;
                if (op == kVelRangeGen) z.velLow = amount & 0xFF, z.velHigh = amount >> 8;
                if (op == linkGen) z.link = amount, linked = true;
                if (op == kSampleModesGen) z.sampleModes = amount;
                // A range that runs backwards holds no key (or velocity):
                // the load makes no region of what it covers. Said once,
                // however many presets reach the zone.
                if (op != kKeyRangeGen && op != kVelRangeGen) continue;
                const std::string backwards =
                    Backwards(op == kKeyRangeGen ? "key" : "velocity", amount & 0xFF, amount >> 8);
                (op == kKeyRangeGen ? z.keyBackwards : z.velBackwards) =
                    backwards.empty() ? ""
                                      : std::string(preset ? "the preset" : "the instrument") + " zone's " + backwards +
                                            " runs backwards";
                if (!backwards.empty() && m_backwardsSeen.insert({preset, g}).second)
                    m_info->damage.push_back(zone + ": its " + backwards + " runs backwards; nothing in it is played");
            }
            if (!linked && bag == bagStart) {
                global = z;  // the global zone: its values are the others' defaults
                continue;
            }
            if (!linked)
                return Fatal(fatal, zone + ": it names no " + (preset ? "instrument" : "sample") +
                                        " and is not the first (global) zone");
            zones->push_back(z);
        }
        return true;
    }

    bool Instrument(const Sf2Zone& pz, BankPresetInfo* preset, std::string* fatal)
    {
        const UCHAR* h = r.Record(QFSF2Reader::INST, pz.link);
        const std::string what = "instrument " + std::to_string(pz.link) + " " + Quoted(h, 20);
        std::vector<Sf2Zone> zones;
        if (!Zones(false, pz.link, what, &zones, fatal)) return false;
        for (const Sf2Zone& iz : zones) {
            if (iz.link >= r.Count(QFSF2Reader::SHDR))
                return Fatal(fatal, what + ": a zone names sample " + std::to_string(iz.link) + "; the bank has " +
                                        std::to_string(r.Count(QFSF2Reader::SHDR)));
            BankZoneInfo zone;
            zone.instrument = Name(h, 20);
            zone.keyLow = std::max(pz.keyLow, iz.keyLow);
            zone.keyHigh = std::min(pz.keyHigh, iz.keyHigh);
            zone.velLow = std::max(pz.velLow, iz.velLow);
            zone.velHigh = std::min(pz.velHigh, iz.velHigh);
            zone.looped = (iz.sampleModes & 1) != 0;
            if (!Sample(iz.link, &zone, fatal)) return false;
            if (zone.skipped.empty()) zone.skipped = !pz.Backwards().empty() ? pz.Backwards() : iz.Backwards();
            if (zone.skipped.empty() && (zone.keyLow > zone.keyHigh || zone.velLow > zone.velHigh))
                zone.skipped = "the preset zone's and the instrument zone's ranges do not meet";
            preset->zones.push_back(zone);
        }
        return true;
    }

    // The sample as the load takes it: refused when it ends before it
    // starts, skipped when it lies in ROM or past the sample data, its loop
    // brought inside it; the last two are damage.
    bool Sample(ULONG index, BankZoneInfo* zone, std::string* fatal)
    {
        const UCHAR* s = r.Record(QFSF2Reader::SHDR, index);
        const std::string what = "sample " + std::to_string(index) + " " + Quoted(s, 20);
        const ULONG start = QFReadU32(s + 20), end = QFReadU32(s + 24);
        ULONG loopStart = QFReadU32(s + 28), loopEnd = QFReadU32(s + 32);
        const ULONG dataFrames = r.GetBankInfo()->sampleDataSize / 2;
        zone->sample = Name(s, 20);
        zone->rate = QFReadU32(s + 36);
        if (end <= start)
            return Fatal(fatal, what + ": it ends at frame " + std::to_string(end) + ", not after its start " +
                                    std::to_string(start));
        zone->frames = end - start;
        const bool seen = !m_samplesSeen.insert(index).second;
        if (zone->rate == 0) {
            zone->skipped = kRateZero;
            if (!seen) m_info->damage.push_back(what + ": its rate is 0 Hz; its zones are not played");
        }
        if ((QFReadU16(s + 44) & kRomSample) != 0) {
            zone->skipped = "a ROM sample (the bank manager has no ROM)";
        } else if (end > dataFrames) {
            zone->skipped = "the sample lies past the sample data";
            if (!seen)
                m_info->damage.push_back(what + ": it ends at frame " + std::to_string(end) +
                                         ", past the sample data's " + std::to_string(dataFrames) +
                                         " frames; its zones are not played");
        }
        if (loopStart < start || loopStart > loopEnd || loopEnd > end) {
            if (!seen)
                m_info->damage.push_back(what + ": its loop " + std::to_string(loopStart) + "-" +
                                         std::to_string(loopEnd) + " lies outside the sample " + std::to_string(start) +
                                         "-" + std::to_string(end) + "; it is played cut to the sample");
            if (loopStart < start || loopStart > loopEnd) loopStart = start;
            if (loopEnd > end) loopEnd = end;
        }
        zone->loopStart = loopStart - start;
        zone->loopEnd = loopEnd - start;
        return true;
    }

    QFSF2Reader& r;
    BankFileInfo* m_info;
    std::vector<BankPresetInfo> m_walked;
    std::set<ULONG> m_samplesSeen;
    std::set<std::pair<bool, ULONG>> m_backwardsSeen;  // the generators said to run backwards
};

// ---- RIFF: a file's chunks read by offset ------------------------------------------------

// A RIFF file read a chunk header or a small field at a time.
class RiffFile {
public:
    RiffFile(FILE* f, ULONGLONG size) : m_file(f), m_size(size) {}

protected:
    bool Read(ULONGLONG at, void* out, size_t n)
    {
        return at <= m_size && n <= m_size - at && at <= 0x7FFFFFFF && std::fseek(m_file, long(at), SEEK_SET) == 0 &&
               std::fread(out, 1, n, m_file) == n;
    }
    static std::string Bytes(ULONGLONG n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

    FILE* m_file;
    ULONGLONG m_size;
};

// walk(file, size) of the file at `path`, or "" when it does not open.
template <class Walk>
std::string OnFile(const std::string& path, const Walk& walk)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    struct stat st;
    std::string why;
    if (::fstat(::fileno(f), &st) == 0) why = walk(f, ULONGLONG(st.st_size));
    std::fclose(f);
    return why;
}

// The first fault of a RIFF file's chunk tree at which the bank manager's
// RIFF reader stops, named by the chunk, its place, its size and what
// holds it: a chunk that runs past its list (the form past the file), a
// list too short for its type. Within a list that runs past the file's
// end the innermost chunk that does is named, as cut short; the pad byte
// after an odd chunk left out in the middle of a list (the next header
// then read a byte late) is named as such, as play's reader of WAV files
// names it. "" when the tree is whole.
class RiffDamage : RiffFile {
public:
    using RiffFile::RiffFile;

    std::string Find()
    {
        UCHAR head[12];
        if (!Read(0, head, 12)) return "";
        const ULONGLONG claimed = 8ULL + QFReadU32(head + 4);
        const std::string fault = Within(12, std::min(claimed, m_size), "the RIFF form", claimed > m_size, 0);
        if (!fault.empty() || claimed <= m_size) return fault;
        return "the RIFF form: " + Bytes(claimed - 8) + ", but the file holds " + std::to_string(m_size - 8) +
               " after its header (cut short?)";
    }

private:
    // The reader keeps no bound of its own on either; past these the walk
    // names nothing.
    static constexpr int kDeepest = 64;
    static constexpr ULONG kMostChunks = 1UL << 20;

    // The chunks in [from, end) of `holder`; `cut`: the holder runs past the
    // file's end, where `end` is.
    std::string Within(ULONGLONG from, ULONGLONG end, const std::string& holder, bool cut, int depth)
    {
        std::string odd;  // the chunk before, when its size is odd
        for (ULONGLONG at = from; at + 8 <= end && depth <= kDeepest && ++m_chunks <= kMostChunks;) {
            UCHAR h[12];
            if (!Read(at, h, 8)) return "";
            const ULONGLONG size = QFReadU32(h + 4), left = end - at - 8;
            const bool list = std::memcmp(h, "LIST", 4) == 0 || std::memcmp(h, "RIFF", 4) == 0;
            UCHAR early[8];
            if (!odd.empty() && (size > left || !Printable(h)) && Read(at - 1, early, 8) && Printable(early) &&
                QFReadU32(early + 4) <= left + 1)
                return NoPadAfter(odd, early, at);
            const bool typed = list && size >= 4 && left >= 4 && Read(at + 8, h + 8, 4);
            const std::string name =
                (typed ? ChunkId(h + 8) + " list" : ChunkId(h) + " chunk") + " at byte " + std::to_string(at);
            if (list && size < 4) return name + ": " + Bytes(size) + ", too few to hold its list type";
            if (size > left) {
                if (!cut)
                    return name + ": " + Bytes(size) + ", but " + holder + " holds " + std::to_string(left) +
                           " after its header";
                const std::string inner = typed ? Within(at + 12, end, "", true, depth + 1) : "";
                if (!inner.empty()) return inner;
                return name + ": " + Bytes(size) + ", but the file holds " + std::to_string(left) +
                       " after its header (cut short?)";
            }
            if (typed) {
                const std::string inner =
                    Within(at + 12, at + 8 + size, "the " + ChunkId(h + 8) + " list", false, depth + 1);
                if (!inner.empty()) return inner;
            }
            odd = (size & 1) != 0 ? name + ": " + Bytes(size) : "";
            at += 8 + size + (size & 1);
        }
        return "";
    }

    ULONG m_chunks = 0;
};

// What of a RIFF file's chunk tree the bank manager's RIFF reader stops at
// (RiffDamage), or empty.
std::string RiffFault(const std::string& path)
{
    return OnFile(path, [](FILE* f, ULONGLONG size) { return RiffDamage(f, size).Find(); });
}

// Where a RIFF file shorter than its form claims is cut (RiffDamage names
// the chunk the cut runs through), or "" when it is not. The bank manager
// walks such a file up to where it ends and loads what it holds: a DLS
// collection cut inside its last chunks would load without its name, its
// damage unseen.
std::string CutShort(const std::string& path)
{
    return OnFile(path, [](FILE* f, ULONGLONG size) {
        UCHAR head[8];
        if (std::fread(head, 1, sizeof head, f) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
            8ULL + QFReadU32(head + 4) <= size)
            return std::string();
        return RiffDamage(f, size).Find();
    });
}

// ---- DLS: the loops and rates as the file gives them -------------------------------------

// Walks a DLS collection's chunks that the load takes loops and rates from
// (each wave's format, data and wsmp chunks; each region's wlnk and wsmp)
// and names as damage what the load passes over: a loop that runs past its
// wave (the reader cuts it to the wave) and a wave of 0 Hz (the card plays
// no zone of it). Only chunk headers and small fields are read.
class DlsWalk : RiffFile {
public:
    DlsWalk(FILE* f, ULONGLONG size, BankFileInfo* info) : RiffFile(f, size), m_info(info) {}

    void Run()
    {
        UCHAR head[12];
        if (!Read(0, head, 12)) return;
        const ULONGLONG end = std::min<ULONGLONG>(m_size, 8ULL + QFReadU32(head + 4));
        const std::vector<Chunk> top = Children(12, end);
        for (const Chunk& c : top)
            if (c.IsList("wvpl")) Waves(c);
        for (const Chunk& c : top)
            if (c.IsList("lins")) Instruments(c);
    }

    // What of the collection its load refuses, naming the chunk and field,
    // in the order the DLS reader meets it: the cue table (ptbl), the
    // header (colh), the wave pool (wvpl) and the instrument list (lins)
    // with each instrument's header (insh); then each wave at its cue (its
    // fmt, data and wsmp chunks) and each instrument's articulation (art1,
    // art2), header and regions (rgnh, wlnk, wsmp). Empty when it finds
    // nothing the load refuses.
    std::string Refusal()
    {
        UCHAR head[12];
        if (!Read(0, head, 12)) return "";
        const ULONGLONG end = std::min<ULONGLONG>(m_size, 8ULL + QFReadU32(head + 4));
        std::vector<Chunk> top = Children(12, end);
        // The collection may be a list below a form of another type.
        if (std::memcmp(head + 8, "DLS ", 4) != 0) {
            const Chunk* dls = FindList(top, "DLS ");
            if (dls == nullptr) return "";
            top = Children(dls->data, dls->data + dls->size);
        }
        const Chunk *ptbl = Find(top, "ptbl"), *colh = Find(top, "colh"), *wvpl = FindList(top, "wvpl"),
                    *lins = FindList(top, "lins");
        UCHAR h[16];
        if (ptbl == nullptr) return "the cue table (ptbl) is missing";
        if (ptbl->size < 8 || !Read(ptbl->data, h, 8)) return "ptbl: " + Bytes(ptbl->size) + ", 8 needed";
        const ULONG headerSize = QFReadU32(h), cues = QFReadU32(h + 4);
        if (headerSize < 8 || headerSize > ptbl->size)
            return "ptbl: its header size " + std::to_string(headerSize) + " does not fit its " + Bytes(ptbl->size);
        if (cues > (ptbl->size - headerSize) / 4)
            return "ptbl: " + std::to_string(cues) + " cues do not fit its " + Bytes(ptbl->size);
        if (colh == nullptr) return "the collection header (colh) is missing";
        if (colh->size < 4) return "colh: " + Bytes(colh->size) + ", 4 needed";
        if (wvpl == nullptr) return "the wave pool (wvpl) is missing";
        if (lins == nullptr) return "the instrument list (lins) is missing";
        std::vector<std::pair<std::string, std::vector<Chunk>>> instruments;
        for (const Chunk& ins : Children(lins->data, lins->data + lins->size)) {
            if (!ins.IsList("ins ")) continue;
            std::vector<Chunk> parts = Children(ins.data, ins.data + ins.size);
            const std::string what =
                "instrument " + std::to_string(instruments.size()) + " \"" + NameOf(parts, "") + "\"";
            const Chunk* insh = Find(parts, "insh");
            if (insh == nullptr) return what + ": its header (insh) is missing";
            if (insh->size < 12 || !Read(insh->data, h, 12))
                return what + ": insh: " + Bytes(insh->size) + ", 12 needed";
            const ULONG bank = QFReadU32(h + 4), program = QFReadU32(h + 8);
            if ((bank & ~kDlsBankBits) != 0)
                return what + ": insh: bank word " + Hex(bank) + " sets bits besides the drum flag and bank select";
            if (program >= 128) return what + ": insh: program " + std::to_string(program) + ", past 127";
            instruments.emplace_back(what, std::move(parts));
        }
        std::vector<ULONG> offsets(cues);
        for (ULONG k = 0; k < cues; ++k) {
            if (!Read(ptbl->data + headerSize + 4ULL * k, h, 4)) return "";
            offsets[k] = QFReadU32(h);
        }
        const std::vector<Chunk> pool = Children(wvpl->data, wvpl->data + wvpl->size);
        if (pool.empty()) return "the wave pool (wvpl) is empty";
        // Waves without a frame: the load refuses one only when a region
        // plays it, once the regions are read.
        std::vector<std::string> empty(cues);
        std::set<ULONG> played;
        for (ULONG k = 0; k < cues; ++k) {
            if (k >= pool.size())
                return "ptbl: " + std::to_string(cues) + " cues, the wave pool holds " + std::to_string(pool.size());
            // Each cue gives its wave's place from the pool's first.
            const ULONGLONG at = pool[k].data - pool[0].data;
            const std::string what = "wave " + std::to_string(k);
            if (at != offsets[k] || !pool[k].IsList("wave"))
                return what + ": at byte " + std::to_string(at) + " of the wave pool, its ptbl cue gives " +
                       std::to_string(offsets[k]);
            const std::vector<Chunk> parts = Children(pool[k].data, pool[k].data + pool[k].size);
            const std::string named = what + " \"" + NameOf(parts, "Untitled Sample") + "\"";
            const Chunk *fmt = Find(parts, "fmt "), *data = Find(parts, "data"), *wsmp = Find(parts, "wsmp");
            if (fmt != nullptr) {
                if (fmt->size < 16 || !Read(fmt->data, h, 16))
                    return named + ": fmt: " + Bytes(fmt->size) + ", 16 needed";
                const ULONG tag = QFReadU16(h), channels = QFReadU16(h + 2), bits = QFReadU16(h + 14);
                if (tag != 1 || channels != 1 || (bits != 8 && bits != 16))
                    return named + ": fmt: format tag " + std::to_string(tag) + ", " + std::to_string(channels) +
                           (channels == 1 ? " channel" : " channels") + " of " + std::to_string(bits) +
                           " bits; the bank manager plays one channel of 8- or 16-bit PCM (tag 1)";
            }
            if (fmt == nullptr || data == nullptr)
                return named + ": its " + (fmt == nullptr ? "format (fmt)" : "data") + " chunk is missing";
            if (data->size < QFReadU16(h + 14) / 8U)
                empty[k] = named + ": data: " + Bytes(data->size) + ", not a frame";
            if (wsmp != nullptr) {
                const std::string why = WsmpFault(*wsmp);
                if (!why.empty()) return named + ": " + why;
            }
        }
        for (const auto& [what, parts] : instruments) {
            for (const Chunk& c : parts) {
                if (c.IsList("lart") || c.IsList("lar2")) {
                    const std::string why = ArticulationFault(c);
                    if (!why.empty()) return what + ": " + why;
                    break;
                }
            }
            bool regions = false;
            ULONG region = 0;
            for (const Chunk& c : parts) {
                if (c.Is("insh") && c.size < 12) return what + ": insh: " + Bytes(c.size) + ", 12 needed";
                if (!c.IsList("lrgn")) continue;
                for (const Chunk& rgn : Children(c.data, c.data + c.size)) {
                    if (!rgn.IsList("rgn ") && !rgn.IsList("rgn2")) continue;
                    const std::string where = what + ", region " + std::to_string(region++);
                    const std::vector<Chunk> items = Children(rgn.data, rgn.data + rgn.size);
                    const Chunk *wlnk = Find(items, "wlnk"), *rgnh = Find(items, "rgnh"), *wsmp = Find(items, "wsmp");
                    if (wlnk == nullptr) continue;  // a region without a wave is dropped
                    if (rgnh == nullptr) return where + ": its header (rgnh) is missing";
                    if (wlnk->size < 12 || !Read(wlnk->data + 8, h, 4))
                        return where + ": wlnk: " + Bytes(wlnk->size) + ", 12 needed";
                    const ULONG index = QFReadU32(h);
                    if (index >= cues)
                        return where + ": wlnk: wave " + std::to_string(index) + "; ptbl has " + std::to_string(cues) +
                               " cues";
                    if (!empty[index].empty()) played.insert(index);
                    if (rgnh->size < 12) return where + ": rgnh: " + Bytes(rgnh->size) + ", 12 needed";
                    if (wsmp != nullptr) {
                        const std::string why = WsmpFault(*wsmp);
                        if (!why.empty()) return where + ": " + why;
                    }
                    for (const Chunk& art : items) {
                        if (!art.IsList("lart") && !art.IsList("lar2")) continue;
                        const std::string why = ArticulationFault(art);
                        if (!why.empty()) return where + ": " + why;
                        break;
                    }
                    regions = true;
                }
            }
            if (!regions) return what + ": no region plays a wave";
        }
        if (!played.empty()) return empty[*played.begin()] + "; a region plays it";
        return "";
    }

private:
    struct Chunk {
        char id[4], type[4];   // type: a list's form type
        ULONGLONG data, size;  // the data after the id and size (a list's after its type)
        bool Is(const char* want) const { return std::memcmp(id, want, 4) == 0; }
        bool IsList(const char* want) const { return Is("LIST") && std::memcmp(type, want, 4) == 0; }
    };
    struct Wave {
        std::string what;  // wave N "name"
        ULONGLONG frames = 0;
    };

    // The bank word of an instrument header: the drum flag and bank select.
    static constexpr ULONG kDlsBankBits = 0x80000000UL | 0x7F00 | 0x7F;

    static const Chunk* Find(const std::vector<Chunk>& chunks, const char* id)
    {
        for (const Chunk& c : chunks)
            if (c.Is(id)) return &c;
        return nullptr;
    }
    static const Chunk* FindList(const std::vector<Chunk>& chunks, const char* type)
    {
        for (const Chunk& c : chunks)
            if (c.IsList(type)) return &c;
        return nullptr;
    }
    static std::string Hex(ULONG v)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(v));
        return text;
    }
    // What the load refuses of a wsmp chunk: a header that does not fit it,
    // or a loop past its end.
    std::string WsmpFault(const Chunk& wsmp)
    {
        UCHAR h[20];
        if (wsmp.size < 20 || !Read(wsmp.data, h, 20)) return "wsmp: " + Bytes(wsmp.size) + ", 20 needed";
        const ULONG headerSize = QFReadU32(h), loops = QFReadU32(h + 16);
        if (headerSize < 20 || headerSize > wsmp.size)
            return "wsmp: its header size " + std::to_string(headerSize) + " does not fit its " + Bytes(wsmp.size);
        if (loops >= 1 && wsmp.size - headerSize < 16)
            return "wsmp: " + std::to_string(loops) + " loops, and no room for one after its header";
        return "";
    }
    // What the load refuses of an articulator list's first art1 or art2
    // chunk: a header or connection blocks that do not fit it.
    std::string ArticulationFault(const Chunk& list)
    {
        for (const Chunk& art : Children(list.data, list.data + list.size)) {
            if (!art.Is("art1") && !art.Is("art2")) continue;
            const std::string name(art.id, 4);
            UCHAR h[8];
            if (art.size < 8 || !Read(art.data, h, 8)) return name + ": " + Bytes(art.size) + ", 8 needed";
            const ULONG headerSize = QFReadU32(h), blocks = QFReadU32(h + 4);
            if (headerSize < 8 || headerSize > art.size)
                return name + ": its header size " + std::to_string(headerSize) + " does not fit its " +
                       Bytes(art.size);
            if (blocks > (art.size - headerSize) / 12)
                return name + ": " + std::to_string(blocks) + " connection blocks do not fit its " + Bytes(art.size);
            return "";
        }
        return "";
    }

    // The chunks in [from, end); a chunk that overruns its parent ends the list.
    std::vector<Chunk> Children(ULONGLONG from, ULONGLONG end)
    {
        std::vector<Chunk> out;
        for (ULONGLONG at = from; at + 8 <= end && out.size() < 65536;) {
            UCHAR h[12];
            if (!Read(at, h, 8)) break;
            Chunk c{};
            std::memcpy(c.id, h, 4);
            c.size = QFReadU32(h + 4);
            c.data = at + 8;
            if (c.size > end - c.data) break;
            if (c.Is("LIST")) {
                if (c.size < 4 || !Read(c.data, c.type, 4)) break;
                c.data += 4;
                c.size -= 4;
            }
            out.push_back(c);
            at = c.data + c.size + ((c.size + (c.Is("LIST") ? 4 : 0)) & 1);
        }
        return out;
    }
    std::string NameOf(const std::vector<Chunk>& children, const char* fallback)
    {
        for (const Chunk& c : children) {
            if (!c.IsList("INFO")) continue;
            for (const Chunk& i : Children(c.data, c.data + c.size)) {
                UCHAR text[64] = {};
                if (i.Is("INAM") && Read(i.data, text, size_t(std::min<ULONGLONG>(i.size, sizeof text - 1))))
                    return Name(text, sizeof text);
            }
        }
        return fallback;
    }
    // A wsmp chunk's first loop against `frames`: damage when it runs past.
    void Loop(const Chunk& wsmp, ULONGLONG frames, const std::string& what, const std::string& wave)
    {
        UCHAR h[20], loop[16];
        if (wsmp.size < 20 || !Read(wsmp.data, h, 20)) return;
        const ULONG headerSize = QFReadU32(h), loops = QFReadU32(h + 16);
        if (loops == 0 || headerSize < 20 || headerSize > wsmp.size || wsmp.size - headerSize < 16 ||
            !Read(wsmp.data + headerSize, loop, 16))
            return;
        const ULONGLONG start = QFReadU32(loop + 8), end = start + QFReadU32(loop + 12);
        if (end <= frames) return;
        m_info->damage.push_back(what + ": its loop " + std::to_string(start) + "-" + std::to_string(end) +
                                 " runs past " + wave + "'s " + std::to_string(frames) +
                                 " frames; it is played cut to the wave");
    }
    void Waves(const Chunk& pool)
    {
        for (const Chunk& w : Children(pool.data, pool.data + pool.size)) {
            if (!w.IsList("wave")) continue;
            const std::vector<Chunk> parts = Children(w.data, w.data + w.size);
            Wave wave;
            wave.what = "wave " + std::to_string(m_waves.size()) + " \"" + NameOf(parts, "Untitled Sample") + "\"";
            ULONG rate = 1, bits = 16;
            ULONGLONG bytes = 0;
            Chunk wsmp{};
            bool looped = false;
            for (const Chunk& c : parts) {
                UCHAR f[16];
                if (c.Is("fmt ") && c.size >= 16 && Read(c.data, f, 16)) {
                    rate = QFReadU32(f + 4);
                    bits = QFReadU16(f + 14);
                } else if (c.Is("data")) {
                    bytes = c.size;
                } else if (c.Is("wsmp") && !looped) {
                    wsmp = c;
                    looped = true;
                }
            }
            wave.frames = bits == 16 ? bytes / 2 : bytes;
            if (rate == 0)
                m_info->damage.push_back(wave.what +
                                         ": its format chunk gives a rate of 0 Hz; its zones are not "
                                         "played");
            if (looped) Loop(wsmp, wave.frames, wave.what, "the wave");
            m_waves.push_back(wave);
        }
    }
    void Instruments(const Chunk& list)
    {
        ULONG ordinal = 0;
        for (const Chunk& ins : Children(list.data, list.data + list.size)) {
            if (!ins.IsList("ins ")) continue;
            const std::vector<Chunk> parts = Children(ins.data, ins.data + ins.size);
            const std::string what = "instrument " + std::to_string(ordinal++) + " \"" + NameOf(parts, "") + "\"";
            ULONG region = 0;
            for (const Chunk& lrgn : parts) {
                if (!lrgn.IsList("lrgn")) continue;
                for (const Chunk& rgn : Children(lrgn.data, lrgn.data + lrgn.size)) {
                    if (!rgn.IsList("rgn ") && !rgn.IsList("rgn2")) continue;
                    const std::string where = what + ", region " + std::to_string(region++);
                    Chunk wsmp{};
                    bool looped = false;
                    ULONG index = ~0UL;
                    std::string backwards;
                    for (const Chunk& c : Children(rgn.data, rgn.data + rgn.size)) {
                        UCHAR link[12];
                        if (c.Is("wlnk") && c.size >= 12 && Read(c.data, link, 12)) index = QFReadU32(link + 8);
                        if (c.Is("wsmp") && !looped) {
                            wsmp = c;
                            looped = true;
                        }
                        // Its ranges as the reader takes them: the low byte of
                        // each word.
                        UCHAR h[8];
                        if (c.Is("rgnh") && backwards.empty() && c.size >= 8 && Read(c.data, h, 8)) {
                            backwards = Backwards("key", h[0], h[2]);
                            if (backwards.empty()) backwards = Backwards("velocity", h[4], h[6]);
                        }
                    }
                    if (looped && index < m_waves.size()) Loop(wsmp, m_waves[index].frames, where, m_waves[index].what);
                    // A region without a wave is dropped: nothing to say of it.
                    if (!backwards.empty() && index != ~0UL)
                        m_info->damage.push_back(where + ": its " + backwards +
                                                 " runs backwards; nothing in it is played");
                }
            }
        }
    }

    BankFileInfo* m_info;
    std::vector<Wave> m_waves;
};

// What of a DLS collection its load refuses (DlsWalk::Refusal), or empty.
std::string DlsRefusal(const std::string& path)
{
    return OnFile(path, [](FILE* f, ULONGLONG size) {
        BankFileInfo unused;
        return DlsWalk(f, size, &unused).Refusal();
    });
}

// ---- Reading ------------------------------------------------------------------------------

// A host path (UTF-8) in the bank manager's path text (UTF-16), which the
// host OS services narrow back; a byte that is not UTF-8 passes as itself.
std::u16string Widen(const std::string& path)
{
    std::u16string out;
    for (size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const int extra = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned long code = extra == 0 ? c : c & (0x3F >> extra);
        bool ok = i + extra < path.size() || extra == 0;
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char t = static_cast<unsigned char>(path[i + k]);
            ok = (t & 0xC0) == 0x80;
            code = code << 6 | (t & 0x3F);
        }
        if (!ok || (c >= 0x80 && extra == 0)) {
            out += char16_t(c);
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += char16_t(0xD800 + (code >> 10));
            out += char16_t(0xDC00 + (code & 0x3FF));
        } else {
            out += char16_t(code);
        }
        i += size_t(extra) + 1;
    }
    return out;
}

// The first 12 bytes: "RIFF", a length and the form type; empty when the
// file is shorter or not RIFF.
std::string FormType(const std::string& path)
{
    char head[12];
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got != sizeof head || std::memcmp(head, "RIFF", 4) != 0) return "";
    return std::string(head + 8, 4);
}

// The 16-bit word that starts the chunk `id` (the first found), or -1.
long FirstWord(HostOsSrv* os, const std::string& path, const char* id, ULONG offset)
{
    RIFFParser parser;
    long value = -1;
    UCHAR bytes[64];
    const std::u16string wide = Widen(path);
    if (parser.OpenRIFF(&iosFileIO::Allocate, wide.c_str(), os) == 0 && parser.IsOpen() &&
        parser.FindChunk(QFFourCC(id), 0, 0) == 0 && parser.Current()->size >= offset + 2 &&
        parser.StartDataStream() == 0 && parser.ReadDataStream(bytes, offset + 2) == offset + 2)
        value = QFReadU16(bytes + offset);
    parser.CloseRIFF();
    return value;
}

// Why a file the parser does not take is not a bank it reads.
std::string WhyUnknown(HostOsSrv* os, const std::string& path)
{
    const std::string form = FormType(path);
    if (form.empty()) return "is not a RIFF file";
    if (form == "sfbk") {
        const long major = FirstWord(os, path, "ifil", 0);
        if (major == 3) return "is an SF3 bank: its compressed samples are not supported (SF2 banks are)";
        if (major >= 0 && major != 2)
            return "is an SoundFont of version " + std::to_string(major) + ": only version 2 (SF2) is read";
    }
    const std::string damaged = RiffFault(path);
    if (!damaged.empty()) return "has a damaged RIFF structure: " + damaged;
    const std::string refused = DlsRefusal(path);
    if (!refused.empty()) return "is a damaged DLS collection: " + refused;
    return Describe(WT_E_UNKNOWNFORMAT);
}

// Why the WAVE reader's load refuses a file, from its format chunk.
std::string WhyWaveRefused(HostOsSrv* os, const std::string& path)
{
    const long tag = FirstWord(os, path, "fmt ", 0), channels = FirstWord(os, path, "fmt ", 2),
               bits = FirstWord(os, path, "fmt ", 14);
    if (tag < 0 || channels < 0 || bits < 0) return "format chunk: missing or shorter than 16 bytes";
    if (tag != 1) return "format chunk: format tag " + std::to_string(tag) + "; the bank manager plays PCM (1)";
    if (bits != 8 && bits != 16)
        return "format chunk: " + std::to_string(bits) + " bits per sample; the bank manager plays 8 and 16";
    if (channels == 0) return "format chunk: 0 channels";
    return Describe(E_FAIL);
}

// The bank's header record (format, sample count) from the reader that
// accepts the file, the same choice the data parser makes; an SF2 bank's
// tables are walked as its load walks them, *fatal telling the first fault
// the load refuses. False when no reader takes the file.
bool ReadHeader(HostOsSrv* os, const std::string& path, BankFileInfo* info, std::vector<BankPresetInfo>* walked,
                std::string* fatal)
{
    RIFFParser parser;
    const std::u16string wide = Widen(path);
    if (parser.OpenRIFF(&iosFileIO::Allocate, wide.c_str(), os) != 0 || !parser.IsOpen()) return false;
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
                if (info->format == "SF2") {
                    Sf2Walk walk(*static_cast<QFSF2Reader*>(reader.get()), info);
                    walk.Run(fatal);
                    *walked = walk.Presets();
                }
            }
        }
        break;
    }
    parser.CloseRIFF();
    return found;
}

// The zones of a loaded preset as the load made them (DLS and WAVE banks).
std::vector<BankZoneInfo> LoadedZones(ASPRESETOBJECT* preset, const ZoneTranslator& translator)
{
    std::vector<BankZoneInfo> zones;
    std::set<ASPRESETREGIONLOC*> seen;
    ASPRESETREGIONSEARCHLIST& search = preset->searchList;
    for (search.First(); auto* entry = static_cast<ASPRESETREGIONSEARCH*>(search.GetCurItem()); search.Next()) {
        for (entry->regions.First(); auto* region = static_cast<ASPRESETREGIONLOC*>(entry->regions.GetCurItem());
             entry->regions.Next()) {
            if (!seen.insert(region).second) continue;
            BankZoneInfo z;
            z.instrument = preset->properties.name != nullptr ? preset->properties.name : "";
            z.keyLow = region->keyLow;
            z.keyHigh = region->keyHigh;
            z.velLow = region->velLow;
            z.velHigh = region->velHigh;
            if (region->sample != nullptr) {
                const ASSPOBJECTPROPERTIES* p = SampleProperties(region->sample);
                z.sample = p->name != nullptr ? p->name : "";
                z.rate = region->sample->sampleRate;
            }
            if (const ZoneTranslator::Zone* zone = translator.Find(region->zone.zoneParams)) {
                const HASAMPLEPARAMS& s = zone->params;
                if (z.sample.empty()) z.sample = zone->name;
                if (z.rate == 0) z.rate = s.sampleRate;
                z.frames = s.end > s.start ? s.end - s.start : 0;
                // A sample without a loop has both points at 0xFFFFFFFF.
                z.looped = s.startLoop != 0xFFFFFFFFUL && s.startLoop >= s.start && s.endLoop >= s.startLoop;
                if (z.looped) {
                    z.loopStart = s.startLoop - s.start;
                    z.loopEnd = s.endLoop - s.start;
                }
            }
            if (z.rate == 0) z.skipped = kRateZero;
            std::string backwards = Backwards("key", z.keyLow, z.keyHigh);
            if (backwards.empty()) backwards = Backwards("velocity", z.velLow, z.velHigh);
            if (!backwards.empty()) z.skipped = "its " + backwards + " runs backwards";
            zones.push_back(z);
        }
    }
    return zones;
}

// LacksFinalPad of the file at `path`, `fileSize` bytes long.
bool MissesFinalPad(const std::string& path, ULONGLONG fileSize)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // A chunk's id and size: a last chunk of one or three bytes has no more.
    auto header = [f](ULONGLONG at, UCHAR(&h)[8]) {
        return std::fseek(f, long(at), SEEK_SET) == 0 && std::fread(h, 1, sizeof h, f) == sizeof h;
    };
    UCHAR h[8];
    bool lacks = false;
    if (fileSize > 12 && fileSize < 0x7FFFFFFF && header(0, h) && std::memcmp(h, "RIFF", 4) == 0 &&
        ULONGLONG(QFReadU32(h + 4)) + 8 == fileSize + 1) {
        // The last chunk of each list in turn, from the form's first.
        ULONGLONG at = 12, end = fileSize + 1;
        while (at + 8 <= fileSize && header(at, h)) {
            const ULONGLONG size = QFReadU32(h + 4), next = at + 8 + size + (size & 1);
            if (next < end) {
                at = next;  // a sibling follows
            } else if (next == end && std::memcmp(h, "LIST", 4) == 0 && size >= 4) {
                at += 12;  // the list's last chunk holds the end
            } else {
                lacks = next == end && (size & 1) != 0 && at + 8 + size == fileSize;
                break;
            }
        }
    }
    std::fclose(f);
    return lacks;
}

// A file of the run's own that no folder names: made unnamed in the
// temporary folder (O_TMPFILE), or in memory where that folder's
// filesystem cannot hold such a file, and read by the path of its
// descriptor. The system takes it back with the last descriptor, so
// nothing of it is left however the process ends (a signal, a kill, a
// crash): a file with a name would outlive a run that ends before its
// destructor.
class UnnamedFile {
public:
    UnnamedFile() = default;
    ~UnnamedFile()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;

    // A new empty file open for writing and reading; false with errno.
    bool Make()
    {
        const char* dir = std::getenv("TMPDIR");
        const int fd = ::open(dir != nullptr && *dir != 0 ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        return Take(fd >= 0 ? fd : ::memfd_create("tvsim-bank", MFD_CLOEXEC));
    }
    // The file at `path` itself, opened for reading; false with errno.
    bool Open(const std::string& path) { return Take(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
    int Descriptor() const { return m_fd; }
    // A path of plain ASCII that opens the file, "" before Make or Open.
    const std::string& Path() const { return m_path; }

private:
    bool Take(int fd)
    {
        if (fd < 0) return false;
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
        m_path = "/proc/self/fd/" + std::to_string(fd);
        return true;
    }
    int m_fd = -1;
    std::string m_path;
};

// A copy of the file at `from` with one zero byte added, in `copy`.
bool PadCopy(const std::string& from, UnnamedFile* copy)
{
    if (!copy->Make()) return false;
    FILE* in = std::fopen(from.c_str(), "rb");
    bool ok = in != nullptr;
    char buffer[65536];
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = ::write(copy->Descriptor(), buffer, n) == ssize_t(n);
    ok = ok && in != nullptr && !std::ferror(in) && ::write(copy->Descriptor(), "", 1) == 1;
    if (in != nullptr) std::fclose(in);
    return ok;
}

// Reads the bank at `path` (the file, or its padded copy); `failed` gives
// the message that names the file the user gave.
template <class Failed>
bool ReadBank(const std::string& path, BankFileInfo* info, const Failed& failed)
{
    // A load refused: the bank manager's answer, and the chunk and field at
    // fault where a walk of the file finds it.
    const auto refused = [&failed, &path](HRESULT hr) {
        const std::string where = DlsRefusal(path);
        return failed(Describe(hr) + (where.empty() ? "" : ": " + where));
    };
    HostOsSrv os;
    std::unique_ptr<CasWTDataParser, ParserRelease> dp(new CasWTDataParser(&os));
    PARSERPATHLIST noSearchPaths;
    if (dp->SetupParameters(nullptr, nullptr, nullptr, &noSearchPaths) != S_OK)
        return failed("cannot start the bank data parser");
    std::u16string source = Widen(path);  // the parser takes a writable path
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
        // The parser opens only RIFF files: a file that opens is another format.
        if (ULONG(hr) == WT_E_SOURCEOPEN || ULONG(hr) == WT_E_UNKNOWNFORMAT) return failed(WhyUnknown(&os, path));
        return refused(hr);
    }
    info->name = name;

    p.objectType = ASSP_PRESET;
    QFObjectInfoList* list = nullptr;
    hr = dp->GetObjectList(&p, &list);
    if (hr != S_OK) return refused(hr);
    while (dp->GetObjectItem(list, &p, sizeof name) == S_OK) {
        BankPresetInfo preset;
        preset.bank = where.bank;
        preset.program = where.program;
        preset.name = name;
        info->presets.push_back(preset);
    }
    dp->ClearObjectList(list);

    std::vector<BankPresetInfo> walked;
    std::string fatal;
    if (!ReadHeader(&os, path, info, &walked, &fatal)) return refused(E_FAIL);

    // The whole bank loaded as the bank manager loads it, its samples placed
    // in memory with their data read.
    WTSampleManager* manager = nullptr;
    if (WTSampleManager::Create(&os, &manager) != S_OK) return failed(Describe(E_OUTOFMEMORY));
    std::unique_ptr<WTSampleManager, ManagerRelease> samples(manager);
    samples->EndDeferredState();
    TranslatorFactory factory;
    ASPRESETOBJECTLIST presets;
    {
        HoldingSpace space;
        std::unique_ptr<CasWTDataParser, ParserRelease> loader(new CasWTDataParser(&os));
        if (loader->SetupParameters(&presets, samples.get(), &factory, &noSearchPaths) != S_OK)
            return failed("cannot start the bank data parser");
        p.objectType = ASSP_BANK;
        where = {0, 0};
        ULONG handle = 0;
        hr = loader->ParseAndDownloadObject(&p, &space, &handle);
        // The load decides; the walk names the fault where it found one.
        if (hr != S_OK) {
            if (!fatal.empty()) return failed(fatal);
            if (info->format == "WAV" && ULONG(hr) == ULONG(E_FAIL)) return failed(WhyWaveRefused(&os, path));
            return refused(hr);
        }
        if (!fatal.empty()) info->damage.insert(info->damage.begin(), fatal);
        if (info->format == "DLS") {
            OnFile(path, [info](FILE* f, ULONGLONG size) {
                DlsWalk(f, size, info).Run();
                return std::string();
            });
        }
        if (samples->Commit() != S_OK) return refused(WT_E_SAMPLEDATA);
        if (info->format == "SF2") {
            // In table order, as the listing is.
            for (size_t i = 0; i < info->presets.size() && i < walked.size(); ++i)
                if (walked[i].name == info->presets[i].name && walked[i].program == info->presets[i].program)
                    info->presets[i].zones = walked[i].zones;
        } else {
            for (auto& [preset, location] : space.attached) {
                for (BankPresetInfo& listed : info->presets)
                    if (QFPercussionForm(listed.bank) == location.bank && listed.program == location.program)
                        listed.zones = LoadedZones(preset, factory.translator);
            }
        }
    }
    samples->Commit();  // the presets are gone: their samples go too
    return true;
}

}  // namespace

bool ReadBankFile(const std::string& path, BankFileInfo* info, std::string* error)
{
    *info = BankFileInfo();
    auto failed = [&](const std::string& why) {
        *error = why;
        return false;
    };
    struct stat st;
    {
        // Without blocking: a FIFO with no writer is refused, not waited on.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return failed(std::strerror(errno));
        const bool known = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!known) return failed(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) return failed("is a folder, not a bank file");
        if (!S_ISREG(st.st_mode)) return failed("is not a regular file (a device or a pipe); give a file");
    }
    // A file shorter than its RIFF form claims is refused, bar one that
    // lacks only its final pad byte, which is read as though it had it.
    const bool unpadded = MissesFinalPad(path, ULONGLONG(st.st_size));
    const std::string cut = unpadded ? "" : CutShort(path);
    if (!cut.empty()) return failed("has a damaged RIFF structure: " + cut);
    // The parser reads a path: a padded copy, or a file whose name is not
    // ASCII (the parser's path text holds a byte per character, which the
    // host file services give back as UTF-8, so a name of other bytes,
    // Latin-1 say, would not open), is read by its descriptor's path.
    UnnamedFile padded, plain;
    if (unpadded && !PadCopy(path, &padded))
        return failed(std::string("lacks its final pad byte, and no copy with it can be made: ") +
                      std::strerror(errno));
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return (c & 0x80) == 0; });
    if (padded.Path().empty() && !ascii && !plain.Open(path))
        return failed(std::string("has a name of other than ASCII characters and cannot be opened: ") +
                      std::strerror(errno));
    return ReadBank(!padded.Path().empty() ? padded.Path() : !plain.Path().empty() ? plain.Path() : path, info, failed);
}

bool LacksFinalPad(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && MissesFinalPad(path, ULONGLONG(st.st_size));
}

std::string BankNameOnDisk(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string given = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string name;
    for (unsigned char c : given)
        name += c >= 0x20 && c < 0x7F && std::strchr("\\/:*?\"<>|", c) == nullptr ? char(c) : '_';
    if (name == given && !name.empty() && name != "." && name != ".." && name.size() <= kBankNameChars) return name;
    // FNV-1a of the name as given: a changed name stays apart from others.
    unsigned long hash = 2166136261UL;
    for (unsigned char c : given) hash = ((hash ^ c) * 16777619UL) & 0xFFFFFFFFUL;
    char tag[16];
    std::snprintf(tag, sizeof tag, "-%08lx", hash);
    const size_t dot = name.find_last_of('.');
    std::string extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 8 ? name.substr(dot) : "";
    std::string stem = name.substr(0, name.size() - extension.size());
    const size_t room = kBankNameChars - extension.size() - std::strlen(tag);
    if (stem.size() > room) stem.resize(room);
    return stem + tag + extension;
}

}  // namespace tvpeers
