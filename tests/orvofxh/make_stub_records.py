#!/usr/bin/env python3
"""Writes the golden records of the plug-in host's user-request stubs: each
a request laid out with Python's struct from the published offsets of its
interface code and method, the reply it must get and the call it must make.

  make_stub_records.py OUT

One case per line: name | request | reply bytes | reply | call
  request  hex; {NAME} stands for the 32-bit id of a live object
  reply    hex of the reply's first bytes; ?? any byte; {NAME} an id;
           "untouched": nothing written, no bytes returned
  call     "" or Target:Method:args, args 32-bit words in hex or {NAME*},
           the address of a live object
Ids: MANAGER (code 192 method 4), ENGINE (the engine double), FX (its
effects-engine face), PROGRAM (a program it loaded), PLUGIN (the gain/echo
plug-in), PARAMS (its parameter set), DOOR (the engine's back door)."""
import struct
import sys
import uuid

S_OK = 0
E_FAIL = 0x80004005
UNSERVED = 0xFFFFFFFF
UNTOUCHED = "untouched"
IID_IRealUnknown = "00000000-0000-0000-C000-000000000046"
IID_ICallbackManager = "4BB1ED02-5D34-11D2-B612-006097D1FC31"
CLSID_GAINECHO = "9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01"


class Rec:
    def __init__(self, code, method, obj=0):
        self.parts = []
        self.u32(code).u32(method).obj(obj)

    def u32(self, v):
        self.parts.append(struct.pack("<I", v).hex())
        return self

    def u16(self, v):
        self.parts.append(struct.pack("<H", v).hex())
        return self

    def f32(self, v):
        self.parts.append(struct.pack("<f", v).hex())
        return self

    def guid(self, text):
        self.parts.append(uuid.UUID(text).bytes_le.hex())
        return self

    def zero(self, n):
        self.parts.append("00" * n)
        return self

    def obj(self, v):
        self.parts.append("{%s}" % v if isinstance(v, str) else struct.pack("<I", v).hex())
        return self

    def text(self):
        return "".join(self.parts)


def reply(*words):
    """32-bit words, {NAME} ids, or raw hex strings of other widths."""
    out = []
    for w in words:
        if isinstance(w, int):
            out.append(struct.pack("<I", w).hex())
        else:
            out.append(w)
    return "".join(out)


def h16(v):
    return struct.pack("<H", v).hex()


CASES = [
    # A code without a stub gets all ones; a method a stub does not serve
    # leaves the reply as it was.
    ("unknown code", Rec(196, 0), 4, reply(UNSERVED), ""),
    ("manager advise not served", Rec(203, 13, "MANAGER"), 8, UNTOUCHED, ""),
    ("plug-in save not served", Rec(197, 13, "PLUGIN"), 8, UNTOUCHED, ""),
    ("parameter-set unadvise not served", Rec(199, 14, "PARAMS").u32(0), 8, UNTOUCHED, ""),
    ("method past the engine's table", Rec(202, 4, "ENGINE"), 8, UNTOUCHED, ""),
    # Code 192: the manager's id in word 0, the same each time.
    ("manager id", Rec(192, 4), 4, reply("{MANAGER}"), ""),
    # Code 195: queries and counts.
    ("IUnknown asked as the system's", Rec(195, 0, "ENGINE").guid(IID_IRealUnknown).zero(4).u32(0), 8,
     reply(S_OK, "????????"), "Engine:QueryInterface:IUnknown"),
    ("first client number", Rec(195, 0, 0xA5A50000).guid(IID_ICallbackManager).zero(4).u32(0), 8,
     reply(E_FAIL, 1), ""),
    ("second client number", Rec(195, 0, 0xA5A5FFFF).guid(IID_ICallbackManager).zero(4).u32(0), 8,
     reply(E_FAIL, 2), ""),
    ("add with kind 9 calls nothing", Rec(195, 1, "ENGINE").u32(9), 4, reply(1), ""),
    ("release of object 0", Rec(195, 2, 0).u32(0), 4, reply(1), ""),
    ("check unadvised", Rec(195, 6, "ENGINE"), 4, reply(0), ""),
    # Code 203: a restore with no map fails before the manager is called.
    ("restore without a map", Rec(203, 7, "MANAGER").zero(16).u32(0).u32(0).u32(0).u32(0).u32(0), 8,
     reply(E_FAIL), ""),
    # Code 197: the class id.
    ("plug-in class", Rec(197, 12, "PLUGIN").zero(16), 20, reply(S_OK, uuid.UUID(CLSID_GAINECHO).bytes_le.hex()),
     ""),
    # Code 199: values as 32-bit floats.
    ("parameter value", Rec(199, 9, "PARAMS").u32(0).zero(4), 8, reply(S_OK, struct.pack("<f", 0.8).hex()), ""),
    ("parameter change", Rec(199, 10, "PARAMS").u32(0).f32(0.5), 4, reply(S_OK),
     "Program:WriteGPRArray:0,3"),
    # Code 202: extra information into a kernel buffer of the size given.
    ("engine extra info", Rec(202, 3, "ENGINE").guid(CLSID_GAINECHO).u32(8).zero(8), 12,
     reply(S_OK, "0001020304050607"), "Engine:GetExtraInfo:9e0a1f51,8"),
    # Code 209: words at 12 and 14, pointers to values, programs by id.
    ("engine op 6", Rec(209, 3, "FX").u16(0x1234).u16(0x5678).u32(0), 8, reply(S_OK, 0x6666), "Fx:Op6:1234,5678"),
    ("engine op 8", Rec(209, 5, "FX").u32(7).u32(9), 12, reply(S_OK, 8, 11), "Fx:Op8:7,9"),
    ("patch port", Rec(209, 9, "FX").obj("PROGRAM").u16(3).obj("PROGRAM").u16(4), 4, reply(S_OK),
     "Fx:PatchPort:{PROGRAM*},3,{PROGRAM*},4"),
    ("engine op 15", Rec(209, 12, "FX").u32(0xABCD).u16(0), 6, reply(S_OK, h16(0x1515)), "Fx:Op15:abcd"),
    ("release constant", Rec(209, 13, "FX").u16(0x42), 4, reply(S_OK), "Fx:ReleaseConstant:42"),
    # Code 210: method index = slot - 3.
    ("program op 12", Rec(210, 9, "PROGRAM").u16(0x21).u32(0), 8, reply(S_OK, 0x1212), "Program:Op12:21"),
    ("read registers", Rec(210, 10, "PROGRAM").u16(0).u32(3).zero(12), 16,
     reply(S_OK, struct.pack("<3f", 0.5, 25.0, 0.4).hex()), "Program:ReadGPRArray:0,3"),
    ("write registers", Rec(210, 12, "PROGRAM").u16(5).u32(2).u32(0x11).u32(0x22), 4, reply(S_OK),
     "Program:WriteGPRArray:5,2"),
    ("read instruction", Rec(210, 16, "PROGRAM").u16(0x30).zero(10), 14,
     reply(S_OK, "a0a1a2a3a4a5a6a7a8a9"), "Program:ReadInstruction:30"),
    ("read instruction field", Rec(210, 17, "PROGRAM").u16(0x31).u32(2).u16(0), 6, reply(S_OK, h16(0xF1E1)),
     "Program:ReadInstructionField:31,2"),
    ("physical output registers", Rec(210, 26, "PROGRAM").u16(7).u16(0).u16(0), 8,
     reply(S_OK, h16(0x0A0A) + h16(0x0B0B)), "Program:GetPhysicalOutputGPR:7"),
    # Code 214: the back door's values pass as words.
    ("force event", Rec(214, 1, "DOOR").u32(3).u32(0x10).u32(0x20), 4, reply(S_OK), "Door:ForceEvent:3,10,20"),
]


def main(out):
    with open(out, "w") as f:
        for name, rec, length, rep, call in CASES:
            f.write("%s | %s | %d | %s | %s\n" % (name, rec.text(), length, rep, call))


if __name__ == "__main__":
    main(sys.argv[1])
