#!/usr/bin/env python3
"""midiauto_mido.py HEX

Prints, one a line, the channel messages that mido's own parser splits the
byte stream HEX into, as "channel packed" in hex: the channel, and the
message packed with its status in the low byte and its data bytes above.
System-exclusive and other system messages are left out: the automation
output sends only channel messages to its endpoint."""
import sys

import mido


def main(stream):
    parser = mido.Parser()
    parser.feed(bytes.fromhex(stream))
    for message in parser:
        data = message.bytes()
        if data[0] >= 0xF0:
            continue
        packed = sum(b << (8 * i) for i, b in enumerate(data))
        print("%x %x" % (data[0] & 0x0F, packed))
    return 0


sys.exit(main(sys.argv[1]))
