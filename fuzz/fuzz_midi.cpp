// The MIDI byte-stream parser: the input as wire bytes, then again as packed
// messages, with every channel and message type enabled and the basic
// channel taken from the input.
#include "fuzzharness.h"
#include "midiparser.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    MIDIParser parser;
    if (size > 0) parser.SetBasicChannel(enMIDIChannel(data[0] % 40) - 4);
    for (size_t i = 0; i < size; ++i) {
        if (parser.Parse(data[i]) == 0xF0) {
            // A complete system-exclusive message is read out of the ring.
            unsigned char byte;
            while (parser.GetQueue(&byte) == QueueClass::QueueOk) {}
        }
    }
    parser.ResetParser();
    for (size_t i = 0; i + 4 <= size; i += 4) {
        ULONG message = ULONG(data[i]) | ULONG(data[i + 1]) << 8 | ULONG(data[i + 2]) << 16 | ULONG(data[i + 3]) << 24;
        parser.Parse(message);
    }
    for (enMIDIChannel c = -2; c < 40; ++c) parser.ChannelGetsVoiceMessages(c);
}
