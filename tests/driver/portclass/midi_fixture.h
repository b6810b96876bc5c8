// The MIDI streams decoded by mido (tests/data/portclass/midi_streams.txt,
// made by make_midi_fixture.py): input bytes, the short messages and system
// exclusive messages they carry, and mido's encoding of those messages.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pcdriver.h"

namespace pctest {

using Bytes = std::vector<UCHAR>;

struct Stream {
    Bytes in, out;
    std::vector<std::pair<bool, ULONG>> shorts;  // (is sysex, packed or index into sysexes)
    std::vector<Bytes> sysexes;
};

inline std::vector<Stream> LoadFixture()
{
    const char* root = std::getenv("TV_SOURCE_DIR");
    std::ifstream file(std::string(root != nullptr ? root : "..") + "/tests/data/portclass/midi_streams.txt");
    std::vector<Stream> streams;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "stream") {
            streams.emplace_back();
        } else if (kind == "in" || kind == "out" || kind == "sysex") {
            Bytes bytes;
            std::string hex;
            while (words >> hex) bytes.push_back(UCHAR(std::stoul(hex, nullptr, 16)));
            if (kind == "in") {
                streams.back().in = bytes;
            } else if (kind == "out") {
                streams.back().out = bytes;
            } else {
                streams.back().shorts.push_back({true, ULONG(streams.back().sysexes.size())});
                streams.back().sysexes.push_back(bytes);
            }
        } else if (kind == "short") {
            std::string hex;
            words >> hex;
            streams.back().shorts.push_back({false, ULONG(std::stoul(hex, nullptr, 16))});
        }
    }
    return streams;
}

}  // namespace pctest
