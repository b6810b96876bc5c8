#!/usr/bin/env python3
"""midi_check.py FILE HEX

Exit status 0 when the Standard MIDI File FILE holds, in order, exactly the
messages that mido's own parser splits the byte stream HEX into; the two
lists are printed otherwise."""
import sys

import mido


def main(path, stream):
    parser = mido.Parser()
    parser.feed(bytes.fromhex(stream))
    want = [m.bytes() for m in parser]
    got = [m.bytes() for m in mido.MidiFile(path) if not m.is_meta]
    if got != want:
        print("got  %s\nwant %s" % (got, want))
        return 1
    return 0


sys.exit(main(sys.argv[1], sys.argv[2]))
