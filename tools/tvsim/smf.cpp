// The Standard MIDI File reader of `tvsim play-midi`, and the buffers of
// events at one time that it sends.
#include "smf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tvsim {

namespace {

// Reads a Standard MIDI File (formats 0 and 1; tempo changes; division in
// ticks per quarter note or SMPTE frames) into events in time order, and
// the time of its end. False with the reason in *why at the first inconsistency.
class SmfReader {
public:
    explicit SmfReader(const std::vector<BYTE>& data) : m_data(data) {}

    bool Read(MidiFile* file, std::string* why)
    {
        m_why = why;
        size_t at = 0;
        ULONG length = 0;
        if (!Chunk(&at, "MThd", &length)) return Fail("not a Standard MIDI File (no MThd header)");
        if (length < 6) return Fail("the MThd header is " + std::to_string(length) + " bytes, not 6");
        const ULONG format = Be16(at), tracks = Be16(at + 2), division = Be16(at + 4);
        if (format > 1) return Fail("MThd format " + std::to_string(format) + " (formats 0 and 1 are played)");
        // The header counts the file's track chunks: a format 0 file holds
        // one, a format 1 file one or more. A count of 0 leaves nothing to
        // play, whatever chunks follow; they are not the song's tracks.
        if (tracks == 0)
            return Fail(std::string("the MThd header counts 0 tracks; a format ") + (format == 0 ? "0" : "1") +
                        " file holds " + (format == 0 ? "one" : "one or more"));
        if (division == 0) return Fail("MThd division is 0");
        m_division = division;
        at += length;
        struct Tick {
            ULONGLONG tick;
            ULONG track, order;
            MidiEvent event;
            ULONG tempo;  // a tempo change (microseconds per quarter note), else 0
            bool end;     // the track's end
        };
        std::vector<Tick> ticks;
        for (ULONG t = 0; t < tracks; ++t) {
            if (!NextTrack(&at, t, tracks, &length)) return false;
            const size_t end = at + length;
            ULONGLONG tick = 0;
            BYTE running = 0;
            while (at < end) {
                ULONG delta = 0;
                if (!VarLen(&at, end, &delta)) return TrackFail(t, at, "delta time runs past the track");
                tick += delta;
                if (at >= end) return TrackFail(t, at, "an event is missing after its delta time");
                BYTE status = m_data[at];
                Tick item{tick, t, ULONG(ticks.size()), {0, 0, {}}, 0, false};
                if (status == 0xFF) {
                    if (at + 2 > end) return TrackFail(t, at, "a meta event runs past the track");
                    const BYTE type = m_data[at + 1];
                    at += 2;
                    ULONG size = 0;
                    if (!VarLen(&at, end, &size) || size > end - at)
                        return TrackFail(t, at, "a meta event's data runs past the track");
                    if (type == 0x51) {
                        if (size != 3) return TrackFail(t, at, "a tempo event of " + std::to_string(size) + " bytes");
                        item.tempo = (ULONG(m_data[at]) << 16) | (ULONG(m_data[at + 1]) << 8) | m_data[at + 2];
                        if (item.tempo == 0) return TrackFail(t, at, "a tempo of 0");
                        ticks.push_back(item);
                    }
                    at += size;
                    running = 0;
                    if (type == 0x2F) break;  // end of track
                    continue;
                }
                if (status == 0xF0 || status == 0xF7) {
                    ++at;
                    ULONG size = 0;
                    if (!VarLen(&at, end, &size) || size > end - at)
                        return TrackFail(t, at, "a system-exclusive event runs past the track");
                    if (status == 0xF0) item.event.sysex.push_back(0xF0);
                    item.event.sysex.insert(item.event.sysex.end(), m_data.begin() + long(at),
                                            m_data.begin() + long(at + size));
                    if (!item.event.sysex.empty()) ticks.push_back(item);
                    at += size;
                    running = 0;
                    continue;
                }
                if (status & 0x80) {
                    if (status >= 0xF0) return TrackFail(t, at, "a system message in a track");
                    ++at;
                    running = status;
                } else if (running == 0) {
                    return TrackFail(t, at, "a data byte without a status");
                }
                const ULONG count = (running & 0xF0) == 0xC0 || (running & 0xF0) == 0xD0 ? 1 : 2;
                if (count > end - at) return TrackFail(t, at, "a channel message runs past the track");
                ULONG message = running;
                for (ULONG i = 0; i < count; ++i) {
                    if (m_data[at + i] & 0x80) return TrackFail(t, at + i, "a status byte inside a channel message");
                    message |= ULONG(m_data[at + i]) << (8 * (i + 1));
                }
                at += count;
                item.event.shortMessage = message;
                if ((running & 0xF0) == 0x90 && (message >> 16) != 0) ++file->notes;
                ticks.push_back(item);
            }
            // The track ends at its end-of-track event, or without one at
            // its last event.
            ticks.push_back(Tick{tick, t, ULONG(ticks.size()), {0, 0, {}}, 0, true});
            at = end;
        }
        // In time order; at one tick in track order, then file order.
        std::stable_sort(ticks.begin(), ticks.end(), [](const Tick& a, const Tick& b) { return a.tick < b.tick; });
        ULONG tempo = 500000;
        ULONGLONG time = 0, lastTick = 0;
        for (Tick& t : ticks) {
            time += t.tick - lastTick > 0xFFFFFFFFULL ? kLongestMidi + 1 : TicksToTime(t.tick - lastTick, tempo);
            lastTick = t.tick;
            if (time > kLongestMidi)
                return Fail("lasts more than " + std::to_string(kLongestMidi / 10000000) +
                            " s, the longest play whose output one WAV file holds");
            if (t.tempo != 0) {
                tempo = t.tempo;
                continue;
            }
            if (t.end) {
                file->end = time;
                continue;
            }
            t.event.time = time;
            file->events.push_back(std::move(t.event));
        }
        file->tracks = tracks;
        return true;
    }

private:
    ULONG Be16(size_t at) const { return (ULONG(m_data[at]) << 8) | m_data[at + 1]; }
    ULONG Be32(size_t at) const { return (Be16(at) << 16) | Be16(at + 2); }
    // A chunk of this type at *at: its length, with *at at its data; a
    // chunk that does not fit the file is none.
    bool Chunk(size_t* at, const char* type, ULONG* length) const
    {
        if (m_data.size() < 8 || *at > m_data.size() - 8 || std::memcmp(&m_data[*at], type, 4) != 0) return false;
        *length = Be32(*at + 4);
        if (*length > m_data.size() - *at - 8) return false;
        *at += 8;
        return true;
    }
    // The next track's chunk from *at: its length, with *at at its data.
    // Chunks of other types are passed over, as readers of the format do.
    bool NextTrack(size_t* at, ULONG track, ULONG tracks, ULONG* length)
    {
        const std::string which = "track " + std::to_string(track + 1) + " of " + std::to_string(tracks);
        for (;;) {
            const size_t left = m_data.size() - *at;
            if (left == 0) return Fail(which + ": the file ends before its MTrk chunk");
            if (left < 8)
                return Fail(which + ": the file ends " + std::to_string(left) + " bytes into a chunk's 8-byte header");
            *length = Be32(*at + 4);
            const bool isTrack = std::memcmp(&m_data[*at], "MTrk", 4) == 0;
            if (*length > left - 8) {
                const std::string sizes = std::to_string(*length) + " bytes, but the file holds " +
                                          std::to_string(left - 8) + " after its header (at byte " +
                                          std::to_string(*at) + ")";
                if (isTrack) return Fail(which + ": its MTrk chunk is cut short: it claims " + sizes);
                return Fail("the chunk \"" + TypeText(*at) + "\" before " + which +
                            " runs past the file's end: it claims " + sizes);
            }
            *at += 8;
            if (isTrack) return true;
            *at += *length;
        }
    }
    // A chunk's type as text, a byte that is not printable as \xNN.
    std::string TypeText(size_t at) const
    {
        std::string text;
        for (size_t i = at; i < at + 4; ++i) {
            static const char kHex[] = "0123456789ABCDEF";
            const BYTE c = m_data[i];
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
                text += char(c);
            else
                text += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        }
        return text;
    }
    bool VarLen(size_t* at, size_t end, ULONG* value) const
    {
        *value = 0;
        for (int i = 0; i < 4; ++i) {
            if (*at >= end) return false;
            const BYTE b = m_data[(*at)++];
            *value = (*value << 7) | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return false;  // longer than the four bytes a quantity may have
    }
    ULONGLONG TicksToTime(ULONGLONG ticks, ULONG tempo) const
    {
        if (m_division & 0x8000) {
            // SMPTE: frames per second in the high byte (negative), ticks per frame in the low.
            const ULONG fps = ULONG(-int8_t(m_division >> 8)), perFrame = m_division & 0xFF;
            return fps == 0 || perFrame == 0 ? 0 : ticks * 10000000ULL / (ULONGLONG(fps) * perFrame);
        }
        return ticks * tempo * 10ULL / m_division;
    }
    bool Fail(const std::string& why)
    {
        *m_why = why;
        return false;
    }
    bool TrackFail(ULONG track, size_t at, const std::string& why)
    {
        return Fail("track " + std::to_string(track + 1) + ", byte " + std::to_string(at) + ": " + why);
    }

    const std::vector<BYTE>& m_data;
    ULONG m_division = 96;
    std::string* m_why = nullptr;
};

}  // namespace

bool ReadSmf(const std::vector<BYTE>& data, MidiFile* file, std::string* why)
{
    *file = MidiFile();
    return SmfReader(data).Read(file, why);
}

std::vector<BYTE> SameTime(const std::vector<MidiEvent>& events, size_t* next)
{
    std::vector<BYTE> bytes;
    const ULONGLONG time = events[*next].time;
    for (; *next < events.size() && events[*next].time == time && events[*next].sysex.empty(); ++*next) {
        const ULONG message = events[*next].shortMessage;
        const size_t length = (message & 0xE0) == 0xC0 ? 2 : 3;  // program change and channel pressure: one data byte
        if (bytes.size() + length > kLongestBuffer) break;
        for (size_t i = 0; i < length; ++i) bytes.push_back(BYTE(message >> (8 * i)));
    }
    return bytes;
}

}  // namespace tvsim
