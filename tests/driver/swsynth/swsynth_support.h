// Test and benchmark support for the software synthesizer: file and page
// calls over memory, a MIDI byte-stream packer, rendering and a DFT.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "synth.h"

namespace swtest {

// File and page calls over in-memory files, counting live runs and locks.
class MemoryKtsServices : public IKtsServices {
public:
    void AddFile(const std::u16string& path, std::vector<uint8_t> bytes) { files_[path] = std::move(bytes); }

    HRESULT OpenFile(const WCHAR* path, ULONG mode, HANDLE* file) override;
    void CloseFile(HANDLE file) override;
    ULONG ReadFile(HANDLE file, PVOID buffer, ULONG itemSize, ULONG count) override;
    HRESULT SeekFile(HANDLE file, LONG offset, ULONG origin) override;
    HRESULT GetFileSize(HANDLE file, ULONG* size) override;
    HANDLE AllocPages(ULONG size, ULONG flags) override;
    HRESULT LockPages(HANDLE run) override;
    void UnlockPages(HANDLE run) override;
    PVOID GetPageVirtAddr(HANDLE run) override;
    void FreePages(HANDLE run) override;

    size_t LiveRuns() const { return runs_.size(); }
    int LockCount(const void* address) const;
    size_t OpenFiles() const { return open_.size(); }
    // The n-th AllocPages from now (0 the next) fails.
    void FailAllocAfter(int n) { failAlloc_ = n; }

private:
    struct Open {
        const std::vector<uint8_t>* data;
        size_t pos;
    };
    struct Run {
        std::vector<uint8_t> bytes;
        int locks = 0;
    };
    std::map<std::u16string, std::vector<uint8_t>> files_;
    std::map<Open*, std::unique_ptr<Open>> open_;
    std::map<Run*, std::unique_ptr<Run>> runs_;
    int failAlloc_ = -1;
};

std::vector<uint8_t> ReadHostFile(const std::string& path);
// TV_SOURCE_DIR/tests/data/swsynth/<name>, or TV_BINARY_DIR/... for generated sets.
std::string SourcePath(const std::string& relative);
std::string BinaryPath(const std::string& relative);

// Packs a MIDI byte stream (running status allowed; system common messages
// cancel it; real-time bytes are skipped) into short messages, status byte
// in the low 8 bits.
std::vector<ULONG> PackMidi(const std::vector<uint8_t>& bytes);

// An engine playing a set loaded from memory.
class Engine {
public:
    explicit Engine(const std::vector<uint8_t>& set, ULONG voices = SYNTH_DEFAULT_VOICES);
    ~Engine();
    bool ok() const { return synth_ != nullptr; }
    SYNTH* synth() { return synth_; }
    void Midi(const std::vector<uint8_t>& bytes);
    // Renders blocks; returns interleaved 16-bit stereo.
    std::vector<int16_t> Render(ULONG blocks);

private:
    MemoryKtsServices services_;
    KTS kts_{&services_};
    SYNTH* synth_ = nullptr;
};

// Left + right of interleaved stereo, as floats.
std::vector<float> Mono(const std::vector<int16_t>& stereo);
// Frequency of the strongest component in [low, high] Hz (Hann window,
// continuous DFT refined to under a thousandth of a cent).
double PeakFrequency(const std::vector<float>& x, double rate, double low, double high);
// Peak absolute sample of each 256-frame block, in dB relative to full scale.
std::vector<double> BlockPeakDb(const std::vector<int16_t>& stereo);

}  // namespace swtest
