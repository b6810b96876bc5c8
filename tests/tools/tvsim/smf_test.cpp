// play-midi's Standard MIDI File reader: chunks of unknown types are passed
// over, a track cut short is named with its byte counts, a header of no
// tracks is refused, and the events' times agree with an outside reader
// (Python's mido); the buffers of events at one time that play-midi sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "smf.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Be(ULONG v, int n)
{
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(BYTE(v >> (8 * i)));
    return out;
}

Bytes Chunk(const char* type, const Bytes& body, ULONG claimed = 0xFFFFFFFF)
{
    Bytes out(type, type + 4);
    const Bytes size = Be(claimed == 0xFFFFFFFF ? ULONG(body.size()) : claimed, 4);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Header(ULONG format, ULONG tracks, ULONG division)
{
    Bytes body = Be(format, 2), t = Be(tracks, 2), d = Be(division, 2);
    body.insert(body.end(), t.begin(), t.end());
    body.insert(body.end(), d.begin(), d.end());
    return Chunk("MThd", body);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A tempo track: 0.6 s a quarter, then 0.3 s from tick 240; it ends at
// tick 1240, after every note.
const Bytes kTempo = Chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x81, 0x70, 0xFF,
                                    0x51, 0x03, 0x04, 0x93, 0xE0, 0x87, 0x68, 0xFF, 0x2F, 0x00});
// Notes on two channels, with running status and a system-exclusive message.
const Bytes kNotesA = Chunk("MTrk", {0x00, 0x91, 48,   90,   0x81, 0x40, 48,   0,    0x60, 0x91, 50,
                                     90,   0x83, 0x00, 0x81, 50,   0,    0x00, 0xFF, 0x2F, 0x00});
const Bytes kNotesB = Chunk("MTrk", {0x10, 0x99, 36,   100,  0x82, 0x00, 0xF0, 0x04, 0x7E, 0x7F,
                                     0x09, 0xF7, 0x20, 0x89, 36,   0,    0x00, 0xFF, 0x2F, 0x00});
const Bytes kUnknown = Chunk("XFIH", {1, 2, 3, 4, 5});

const Bytes kClean = Join({Header(1, 3, 120), kTempo, kNotesA, kNotesB});

tvsim::MidiFile ReadOk(const Bytes& data)
{
    tvsim::MidiFile file;
    std::string why;
    EXPECT_TRUE(tvsim::ReadSmf(data, &file, &why)) << why;
    return file;
}

// Chunks of other types, wherever they stand after the header, change nothing.
TEST(Smf, UnknownChunksArePassedOver)
{
    const tvsim::MidiFile clean = ReadOk(kClean);
    ASSERT_EQ(clean.notes, 3u);
    const Bytes empty = Chunk("abcd", {});
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"between tracks", Join({Header(1, 3, 120), kTempo, kNotesA, kUnknown, kNotesB})},
        {"after the header", Join({Header(1, 3, 120), kUnknown, kTempo, kNotesA, kNotesB})},
        {"two in a row, one empty", Join({Header(1, 3, 120), kTempo, empty, kUnknown, kNotesA, kNotesB})},
        {"after the last track", Join({kClean, kUnknown})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tvsim::MidiFile file = ReadOk(c.data);
        EXPECT_EQ(file.tracks, 3u);
        EXPECT_EQ(file.notes, clean.notes);
        ASSERT_EQ(file.events.size(), clean.events.size());
        for (size_t i = 0; i < file.events.size(); ++i) {
            EXPECT_EQ(file.events[i].time, clean.events[i].time) << i;
            EXPECT_EQ(file.events[i].shortMessage, clean.events[i].shortMessage) << i;
            EXPECT_EQ(file.events[i].sysex, clean.events[i].sysex) << i;
        }
    }
}

// A track ends at its end-of-track event: what its chunk holds after it
// (padding, or events a writer left there) is not read, as FluidSynth
// skips it; the file reads as it does without those bytes.
TEST(Smf, ATrackEndsAtItsEndOfTrackEvent)
{
    const tvsim::MidiFile clean = ReadOk(kClean);
    struct Case {
        const char* what;
        Bytes after;  // bytes after the second track's end-of-track event
    } cases[] = {
        {"zero padding", {0, 0, 0, 0}},
        {"a note", {0x00, 0x92, 60, 100, 0x60, 0x82, 60, 0}},
        {"a data byte without a status", {0x00, 0x40}},
        {"a delta time cut short", {0x81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body(kNotesA.begin() + 8, kNotesA.end());
        body.insert(body.end(), c.after.begin(), c.after.end());
        const tvsim::MidiFile file = ReadOk(Join({Header(1, 3, 120), kTempo, Chunk("MTrk", body), kNotesB}));
        EXPECT_EQ(file.notes, clean.notes);
        EXPECT_EQ(file.end, clean.end);
        ASSERT_EQ(file.events.size(), clean.events.size());
        for (size_t i = 0; i < file.events.size(); ++i) {
            EXPECT_EQ(file.events[i].time, clean.events[i].time) << i;
            EXPECT_EQ(file.events[i].shortMessage, clean.events[i].shortMessage) << i;
        }
    }
}

// A file that ends inside a track, or inside a chunk before one, is refused
// with a message naming the track (or chunk) and the byte counts.
TEST(Smf, CutShortFilesAreNamed)
{
    const Bytes head = Join({Header(1, 3, 120), kTempo, kNotesA});
    Bytes cutTrack = Join({head, kNotesB});
    cutTrack.resize(cutTrack.size() - 5);
    Bytes cutUnknown = Join({head, kUnknown});
    cutUnknown.resize(cutUnknown.size() - 2);
    struct Case {
        const char* what;
        Bytes data;
        std::string why;
    } cases[] = {
        {"track cut short", cutTrack,
         "track 3 of 3: its MTrk chunk is cut short: it claims 20 bytes, but the file holds 15 after its header (at "
         "byte " +
             std::to_string(head.size()) + ")"},
        {"unknown chunk cut short", cutUnknown,
         "the chunk \"XFIH\" before track 3 of 3 runs past the file's end: it claims 5 bytes, but the file holds 3 "
         "after its header (at byte " +
             std::to_string(head.size()) + ")"},
        {"no third track", head, "track 3 of 3: the file ends before its MTrk chunk"},
        {"a header cut short", Join({head, Bytes{'M', 'T', 'r', 'k', 0}}),
         "track 3 of 3: the file ends 5 bytes into a chunk's 8-byte header"},
        {"a type that is not text", Join({head, Chunk("\x01Z\"\x7F", {}, 9)}),
         "the chunk \"\\x01Z\\x22\\x7F\" before track 3 of 3 runs past the file's end: it claims 9 bytes, but the "
         "file holds 0 after its header (at byte " +
             std::to_string(head.size()) + ")"},
    };
    for (const Case& c : cases) {
        tvsim::MidiFile file;
        std::string why;
        EXPECT_FALSE(tvsim::ReadSmf(c.data, &file, &why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

// A header's track count is the number of its track chunks, one or more:
// a count of 0 is refused naming it, whatever chunks follow (a track of
// notes after it played nothing, exit 0).
TEST(Smf, HeadersOfNoTracksAreRefused)
{
    struct Case {
        ULONG format;
        const char* why;
    } cases[] = {
        {0, "the MThd header counts 0 tracks; a format 0 file holds one"},
        {1, "the MThd header counts 0 tracks; a format 1 file holds one or more"},
    };
    for (const Case& c : cases) {
        for (const Bytes& data : {Join({Header(c.format, 0, 120), kNotesA}), Header(c.format, 0, 120)}) {
            tvsim::MidiFile file;
            std::string why;
            EXPECT_FALSE(tvsim::ReadSmf(data, &file, &why)) << c.format << ": " << file.notes << " notes";
            EXPECT_EQ(why, c.why);
        }
    }
}

// Events at one time go to the driver in buffers of whole messages, each at
// most 64 KB (what a MIDI stream buffer holds) and each as full as the next
// message allows, in the file's order; a system-exclusive message or a
// later time ends a buffer.
TEST(Smf, EventsAtOneTimeFillBuffersOfAtMost64KB)
{
    const auto note = [](ULONG i) { return tvsim::MidiEvent{0, 0x400090 | ((i % 128) << 8), {}}; };
    const tvsim::MidiEvent program = {0, 0x05C1, {}}, sysex = {0, 0, {0xF0, 0x7E, 0xF7}};
    const tvsim::MidiEvent pressure = {0, 0x40DA, {}};
    const tvsim::MidiEvent later = {10000, 0x3C80, {}};
    struct Case {
        const char* what;
        std::vector<tvsim::MidiEvent> events;
        std::vector<size_t> buffers;  // the messages of each buffer from the first event
    } cases[] = {
        // 21,845 notes fill 65,535 bytes: the next would pass 64 KB.
        {"notes past 64 KB", {}, {21845, 21845, 310}},
        // Two program changes of two bytes let 21,844 notes fill 65,536.
        {"two- and three-byte messages to 64 KB exactly", {}, {21846, 1}},
        {"a system-exclusive message between", {}, {3}},
        {"a later time", {}, {2}},
        {"channel pressure, of one data byte as a program change", {}, {4}},
    };
    for (ULONG i = 0; i < 44000; ++i) cases[0].events.push_back(note(i));
    cases[1].events = {program, program};
    for (ULONG i = 0; i < 21845; ++i) cases[1].events.push_back(note(i));
    cases[2].events = {note(1), program, note(2), sysex, note(3)};
    cases[3].events = {note(1), note(2), later};
    cases[4].events = {pressure, note(1), program, pressure};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t next = 0;
        Bytes all;
        for (size_t want : c.buffers) {
            const size_t first = next;
            const Bytes buffer = tvsim::SameTime(c.events, &next);
            EXPECT_EQ(next - first, want);
            EXPECT_LE(buffer.size(), tvsim::kLongestBuffer);
            all.insert(all.end(), buffer.begin(), buffer.end());
        }
        // The messages whole and in order, status bytes included.
        Bytes expected;
        for (size_t i = 0; i < next; ++i) {
            const ULONG m = c.events[i].shortMessage;
            // Program change (0xCn) and channel pressure (0xDn) carry one
            // data byte, the other channel messages two.
            const bool one = (m & 0xF0) == 0xC0 || (m & 0xF0) == 0xD0;
            for (size_t k = 0; k < (one ? 2u : 3u); ++k) expected.push_back(BYTE(m >> (8 * k)));
        }
        EXPECT_EQ(all, expected);
    }
}

// A file plays whole up to the longest play whose output one WAV file holds
// (a note's end at 10 minutes and a second, at six hours and past them);
// a longer one is refused naming that length, the end of its track too. 480
// ticks a quarter note at the default 0.5 s: 960 ticks a second.
TEST(Smf, FilesPlayUpToWhatAWavFileHolds)
{
    const ULONG longest = ULONG(tvsim::kLongestMidi / 10000000);
    static_assert(tvsim::kLongestMidi / 10000000 >= 6 * 3600, "six hours at least");
    struct Case {
        ULONG seconds;  // the note's end
        ULONG rest;     // seconds from there to the end of its track
        bool plays;
    } cases[] = {{601, 0, true},          {6 * 3600, 0, true},    {longest, 0, true},
                 {longest + 1, 0, false}, {longest - 2, 2, true}, {longest - 2, 3, false}};
    // A delta of four bytes.
    const auto delta = [](ULONG seconds) {
        const ULONG ticks = seconds * 960;
        return Bytes{BYTE(0x80 | (ticks >> 21)), BYTE(0x80 | ((ticks >> 14) & 0x7F)),
                     BYTE(0x80 | ((ticks >> 7) & 0x7F)), BYTE(ticks & 0x7F)};
    };
    for (const Case& c : cases) {
        const Bytes track =
            Join({{0x00, 0x90, 60, 100}, delta(c.seconds), {0x80, 60, 0}, delta(c.rest), {0xFF, 0x2F, 0x00}});
        tvsim::MidiFile file;
        std::string why;
        EXPECT_EQ(tvsim::ReadSmf(Join({Header(0, 1, 480), Chunk("MTrk", track)}), &file, &why), c.plays) << c.seconds;
        if (c.plays) {
            ASSERT_EQ(file.events.size(), 2u) << c.seconds;
            EXPECT_EQ(file.events[1].time, ULONGLONG(c.seconds) * 10000000) << c.seconds;
            EXPECT_EQ(file.end, ULONGLONG(c.seconds + c.rest) * 10000000) << c.seconds;
        } else {
            EXPECT_EQ(why, "lasts more than " + std::to_string(longest) +
                               " s, the longest play whose output one WAV file holds");
        }
    }
}

// A gap of more ticks than 32 bits hold lasts longer than any play: it is
// refused, not turned into time by a product that wraps. Here 0.0168 s a
// tick (one tick a quarter note at the slowest tempo), and text events of
// the longest delta a file gives, to just past 2^64 / 167,772,150 ticks:
// the product of ticks and tempo wraps to less than 17 s.
TEST(Smf, GapsPastThirtyTwoBitsOfTicksAreRefused)
{
    const ULONGLONG tempo = 0xFFFFFF, product = tempo * 10;  // 100 ns a tick
    const ULONGLONG ticks = ~0ULL / product + 1;
    ASSERT_LT(ticks * product, 17 * 10000000ULL) << "the product wraps";
    Bytes track = {0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF};
    const BYTE longest[] = {0xFF, 0xFF, 0xFF, 0x7F};  // 0x0FFFFFFF ticks
    for (ULONGLONG left = ticks; left != 0;) {
        const ULONG delta = ULONG(std::min<ULONGLONG>(left, 0x0FFFFFFF));
        if (delta == 0x0FFFFFFF) {
            track.insert(track.end(), longest, longest + 4);
        } else {
            for (int shift = 21; shift > 0; shift -= 7) track.push_back(BYTE(0x80 | ((delta >> shift) & 0x7F)));
            track.push_back(BYTE(delta & 0x7F));
        }
        left -= delta;
        if (left != 0) track.insert(track.end(), {0xFF, 0x01, 0x00});  // an empty text event
    }
    track.insert(track.end(), {0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00});
    tvsim::MidiFile file;
    std::string why;
    EXPECT_FALSE(tvsim::ReadSmf(Join({Header(0, 1, 1), Chunk("MTrk", track)}), &file, &why)) << file.events.size();
    EXPECT_EQ(why, "lasts more than " + std::to_string(tvsim::kLongestMidi / 10000000) +
                       " s, the longest play whose output one WAV file holds");
}

// Every event's time against mido's reading of the same file (its
// messages' times are in seconds, tempo changes applied), for ticks per
// quarter and a tempo map; and the file's end, mido's length: the latest
// end of track, here a tempo track's that ends after the last note.
TEST(Smf, TimesAgreeWithMido)
{
    std::string folder = testing::TempDir() + "tvsim_smf-XXXXXX";  // a fresh folder of the test's own
    ASSERT_NE(mkdtemp(&folder[0]), nullptr);
    const std::string path = folder + "/clean.mid";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(kClean.data(), 1, kClean.size(), f), kClean.size());
    ASSERT_EQ(std::fclose(f), 0);
    const std::string command = std::string(TVSIM_PYTHON3) +
                                " -c \"import mido,sys\n"
                                "t=0.0\n"
                                "print(round(mido.MidiFile(sys.argv[1]).length*1e7))\n"
                                "for m in mido.MidiFile(sys.argv[1]):\n"
                                "  t+=m.time\n"
                                "  if not m.is_meta: print(round(t*1e7), m.bytes()[0])\" " +
                                path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<ULONGLONG, ULONG>> mido;
    unsigned long long time = 0, length = 0;
    unsigned status = 0;
    ASSERT_EQ(std::fscanf(pipe, "%llu", &length), 1);
    while (std::fscanf(pipe, "%llu %u", &time, &status) == 2) mido.emplace_back(time, status);
    ASSERT_EQ(pclose(pipe), 0) << command;
    std::remove(path.c_str());
    ::rmdir(folder.c_str());

    const tvsim::MidiFile file = ReadOk(kClean);
    ASSERT_EQ(file.events.size(), mido.size());
    ASSERT_EQ(mido.size(), 7u);
    for (size_t i = 0; i < mido.size(); ++i) {
        const ULONG ours = file.events[i].sysex.empty() ? file.events[i].shortMessage & 0xFF : file.events[i].sysex[0];
        EXPECT_EQ(ours, mido[i].second) << i;
        EXPECT_NEAR(double(file.events[i].time), double(mido[i].first), 10.0) << i;  // within a microsecond
    }
    EXPECT_GT(file.end, file.events.back().time);
    EXPECT_NEAR(double(file.end), double(length), 10.0);
}

}  // namespace
