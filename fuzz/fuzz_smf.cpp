// Standard MIDI Files through `tvsim play-midi`'s reader: a file it takes
// gives events in time order, within the longest play, each a channel
// message or a system-exclusive message, no more than the file has bytes.
#include <cstdlib>

#include "fuzzharness.h"
#include "smf.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    const std::vector<BYTE> bytes(data, data + size);
    tvsim::MidiFile file;
    std::string why;
    if (!tvsim::ReadSmf(bytes, &file, &why)) {
        if (why.empty()) std::abort();  // every refusal says why
        return;
    }
    if (file.events.size() > size || file.notes > file.events.size()) std::abort();
    ULONGLONG last = 0;
    for (const tvsim::MidiEvent& e : file.events) {
        if (e.time < last || e.time > tvsim::kLongestMidi) std::abort();
        last = e.time;
        const ULONG status = e.shortMessage & 0xFF;
        if (e.sysex.empty() ? status < 0x80 || status >= 0xF0 || (e.shortMessage & 0x80808000) != 0
                            : e.shortMessage != 0 || e.sysex.size() > size)
            std::abort();
    }
}
