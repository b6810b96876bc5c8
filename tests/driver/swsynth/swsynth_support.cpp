/*
 * Stands in for the host around the software synthesizer and measures what it plays. Files and
 * page runs live in maps, and the handles given out are the addresses of objects those maps own,
 * so a handle is good until it is closed or freed. An engine loads a set through these calls,
 * locks its wave data and starts a synthesizer on it; MIDI bytes then go in as packed messages and
 * sound comes out in whole blocks. The remaining functions turn that stereo output into a
 * frequency or a level per block.
 */
#include "swsynth_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace swtest {

HRESULT MemoryKtsServices::OpenFile(const WCHAR* path, ULONG mode, HANDLE* file)
{
    auto it = files_.find(path);
    if (mode != TVFILEIO_MODE_READ || it == files_.end()) return E_FAIL;
    auto open = std::make_unique<Open>(Open{&it->second, 0});
    *file = open.get();
    // std::move is only a cast here, so open.get() still yields the key; the pointer is handed
    // over inside the assignment.
    open_[open.get()] = std::move(open);
    return S_OK;
}

void MemoryKtsServices::CloseFile(HANDLE file) { open_.erase((Open*)file); }

ULONG MemoryKtsServices::ReadFile(HANDLE file, PVOID buffer, ULONG itemSize, ULONG count)
{
    auto it = open_.find((Open*)file);
    if (it == open_.end() || itemSize == 0) return 0;
    Open* o = it->second.get();
    // A seek may have put the position past the end, where the unsigned subtraction would wrap.
    const size_t left = o->pos < o->data->size() ? o->data->size() - o->pos : 0;
    // Only whole items count: with 10 bytes left, items of 4 and a count of 5, two are read and
    // the position moves by 8.
    const size_t items = std::min<size_t>(count, left / itemSize);
    std::memcpy(buffer, o->data->data() + o->pos, items * itemSize);
    o->pos += items * itemSize;
    return (ULONG)items;
}

HRESULT MemoryKtsServices::SeekFile(HANDLE file, LONG offset, ULONG origin)
{
    auto it = open_.find((Open*)file);
    if (it == open_.end() || origin > TVFILEIO_SEEK_END) return E_FAIL;
    Open* o = it->second.get();
    const long long base = origin == TVFILEIO_SEEK_SET   ? 0
                           : origin == TVFILEIO_SEEK_CUR ? (long long)o->pos
                                                         : (long long)o->data->size();
    if (base + offset < 0) return E_FAIL;
    o->pos = (size_t)(base + offset);
    return S_OK;
}

HRESULT MemoryKtsServices::GetFileSize(HANDLE file, ULONG* size)
{
    auto it = open_.find((Open*)file);
    if (it == open_.end()) return E_FAIL;
    *size = (ULONG)it->second->data->size();
    return S_OK;
}

HANDLE MemoryKtsServices::AllocPages(ULONG size, ULONG flags)
{
    // Counts down to one failure and then disarms at -1: a value of 2 lets two allocations pass
    // and fails the third.
    if (failAlloc_ == 0) {
        failAlloc_ = -1;
        return nullptr;
    }
    if (failAlloc_ > 0) --failAlloc_;
    auto run = std::make_unique<Run>();
    // Rounds up to whole pages; the nonzero fill shows up code that expects cleared memory.
    run->bytes.assign((size + KTS_PAGE_SIZE - 1) / KTS_PAGE_SIZE * KTS_PAGE_SIZE, 0xCD);
    Run* handle = run.get();
    runs_[handle] = std::move(run);
    return handle;
}

HRESULT MemoryKtsServices::LockPages(HANDLE run)
{
    auto it = runs_.find((Run*)run);
    if (it == runs_.end()) return E_FAIL;
    ++it->second->locks;
    return S_OK;
}

void MemoryKtsServices::UnlockPages(HANDLE run)
{
    auto it = runs_.find((Run*)run);
    if (it != runs_.end()) --it->second->locks;
}

PVOID MemoryKtsServices::GetPageVirtAddr(HANDLE run)
{
    auto it = runs_.find((Run*)run);
    return it == runs_.end() ? nullptr : it->second->bytes.data();
}

void MemoryKtsServices::FreePages(HANDLE run) { runs_.erase((Run*)run); }

// Matches only the start address of a live run; -1 tells an unknown address from an unlocked run's
// 0.
int MemoryKtsServices::LockCount(const void* address) const
{
    for (const auto& [handle, run] : runs_) {
        if (run->bytes.data() == address) return run->locks;
    }
    return -1;
}

std::vector<uint8_t> ReadHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

static std::string EnvDir(const char* name)
{
    const char* dir = std::getenv(name);
    return dir ? dir : ".";
}

std::string SourcePath(const std::string& relative) { return EnvDir("TV_SOURCE_DIR") + "/" + relative; }
std::string BinaryPath(const std::string& relative) { return EnvDir("TV_BINARY_DIR") + "/" + relative; }

std::vector<ULONG> PackMidi(const std::vector<uint8_t>& bytes)
{
    std::vector<ULONG> out;
    ULONG status = 0, data[2] = {0, 0};
    ULONG have = 0;
    for (uint8_t b : bytes) {
        // Tested before the other status bytes, because these may fall inside a message and must
        // leave its status and data untouched.
        if (b >= 0xF8) continue;  // real-time
        if (b >= 0xF0) {
            status = 0;  // system common: no running status
            continue;
        }
        if (b & 0x80) {
            status = b;
            have = 0;
            continue;
        }
        if (!status) continue;
        data[have++] = b;
        // 0xC0 and 0xD0 messages carry one data byte, the other channel messages two.
        const ULONG need = (status & 0xE0) == 0xC0 ? 1 : 2;
        if (have == need) {
            // 0x90, 69, 100 becomes 0x644590. The status stays set, so further data bytes form the
            // next message.
            out.push_back(status | (data[0] << 8) | (need == 2 ? data[1] << 16 : 0));
            have = 0;
        }
    }
    return out;
}

Engine::Engine(const std::vector<uint8_t>& set, ULONG voices)
{
    services_.AddFile(u"DEFAULT.KTS", set);
    // On failure synth_ stays null; check ok() before Midi or Render, which dereference it.
    if (FAILED(kts_.LoadKTS(u"DEFAULT.KTS")) || FAILED(kts_.LockWaveData())) return;
    tKTSDATA data;
    kts_.GetKTSData(&data);
    synth_ = SYNTH::Create(voices);
    if (synth_) synth_->Start(&data);
}

Engine::~Engine()
{
    if (synth_) {
        // Sound ends before the wave data it was started on is unlocked.
        synth_->Stop();
        kts_.UnlockWaveData();
    }
    delete synth_;
}

void Engine::Midi(const std::vector<uint8_t>& bytes)
{
    for (ULONG m : PackMidi(bytes)) synth_->process_MIDI(m);
}

std::vector<int16_t> Engine::Render(ULONG blocks)
{
    std::vector<int16_t> out(blocks * NOTTO_BLOCK_FRAMES * 2);
    for (ULONG b = 0; b < blocks; ++b) synth_->update(out.data() + b * NOTTO_BLOCK_FRAMES * 2);
    return out;
}

std::vector<float> Mono(const std::vector<int16_t>& stereo)
{
    std::vector<float> m(stereo.size() / 2);
    for (size_t i = 0; i < m.size(); ++i) m[i] = (float)stereo[2 * i] + (float)stereo[2 * i + 1];
    return m;
}

static double Magnitude(const std::vector<double>& w, double f, double rate)
{
    double re = 0, im = 0;
    const double step = 2 * M_PI * f / rate;
    // Rotate a phasor instead of calling sin and cos per sample.
    double c = 1, s = 0;
    const double dc = std::cos(step), ds = std::sin(step);
    for (size_t n = 0; n < w.size(); ++n) {
        re += w[n] * c;
        im -= w[n] * s;
        // The sine's update still needs the old cosine, hence the temporary.
        const double nc = c * dc - s * ds;
        s = s * dc + c * ds;
        c = nc;
    }
    return std::hypot(re, im);
}

double PeakFrequency(const std::vector<float>& x, double rate, double low, double high)
{
    std::vector<double> w(x.size());
    for (size_t n = 0; n < x.size(); ++n) w[n] = x[n] * (0.5 - 0.5 * std::cos(2 * M_PI * n / (x.size() - 1)));
    // Half a DFT bin, 2.69 Hz for 4096 samples at 22050 Hz; the Hann window's main lobe is four
    // bins wide, so the scan cannot step over it.
    const double coarse = rate / x.size() / 2;
    double best = low, bestMag = -1;
    for (double f = low; f <= high; f += coarse) {
        const double m = Magnitude(w, f, rate);
        if (m > bestMag) {
            bestMag = m;
            best = f;
        }
    }
    // Ternary search: each pass drops the third beyond the weaker probe, which relies on a single
    // maximum within one coarse step of the best.
    double a = best - coarse, b = best + coarse;
    while (b - a > 1e-7 * b) {  // under a thousandth of a cent
        const double m1 = a + (b - a) / 3, m2 = b - (b - a) / 3;
        if (Magnitude(w, m1, rate) < Magnitude(w, m2, rate))
            a = m1;
        else
            b = m2;
    }
    return (a + b) / 2;
}

std::vector<double> BlockPeakDb(const std::vector<int16_t>& stereo)
{
    std::vector<double> db;
    // An incomplete last block is left out.
    for (size_t b = 0; b + 2 * NOTTO_BLOCK_FRAMES <= stereo.size(); b += 2 * NOTTO_BLOCK_FRAMES) {
        int peak = 0;
        for (size_t i = b; i < b + 2 * NOTTO_BLOCK_FRAMES; ++i) peak = std::max(peak, std::abs((int)stereo[i]));
        // A peak of at least 1 keeps the logarithm finite, so silence reads as about -90.3 dB.
        db.push_back(20 * std::log10(std::max(peak, 1) / 32768.0));
    }
    return db;
}

}  // namespace swtest
