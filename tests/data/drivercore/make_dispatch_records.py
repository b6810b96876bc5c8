#!/usr/bin/env python3
"""Golden request and reply records of the proxy channel, one session.

Builds every request of the session with struct from the record layouts
and the reply each must get from the dispatcher, given the rules of the
test doubles (tests/driver/drivercore/fakedevice.h) and the card the test
adds (vendor 7A1E, device 0B72, subsystem 00217A1E, revision 01). GUIDs are
written with uuid's little-endian byte order. Object words are ids of the
dispatcher's table; a fresh table hands out 0x00010001, 0x00010002, ... in
order. Output: dispatch_records.txt, one step a line:
    name out_length dispatch_result request_hex reply_hex

Run: python3 make_dispatch_records.py > dispatch_records.txt
"""
import struct
import uuid

S_OK = 0
E_FAIL = 0x80004005
E_NOINTERFACE = 0x80004002
E_HANDLE = 0x80070006
E_NOTIMPL = 0x80004001
UNSERVED = 0xFFFFFFFF


def g(text):
    return uuid.UUID(text).bytes_le


IID_IDrvProfile = g("3FCEC1A1-7667-11D3-82D2-0050DA0D96CA")
IID_IDrvFeatureSet = g("990BECA1-CDD5-11D3-82D2-0050DA0D96CA")
IID_IhaBMixer = g("5685E222-0D17-11D3-9EEF-00C0F02DD390")
IID_IDrvTHVivo = g("FB92DC20-B314-11D3-A66E-00A0C98E7B97")
IID_IDrvRemote = g("2F3F8B80-0AE1-11D4-917B-00902744961F")
IID_ICallbackManager = g("4BB1ED02-5D34-11D2-B612-006097D1FC31")
STANDARD_IUNKNOWN = g("00000000-0000-0000-C000-000000000046")


def renderer(r):
    return g("%08X-1111-2222-3344-556677889900" % (0x0E0E0E00 + r))


def component(r, c):
    return g("%08X-1111-2222-3344-556677889900" % (0x0C0C0C00 + 16 * r + c))


class Ids:
    """The table's ids: one per new entry, in order."""

    def __init__(self):
        self.next = 1
        self.named = {}

    def __call__(self, name):
        if name not in self.named:
            self.named[name] = 0x00010000 | self.next
            self.next += 1
        return self.named[name]


ids = Ids()
steps = []


def req(kind, method, obj, args=b""):
    return struct.pack("<III", kind, method, obj) + args


def step(name, request, out_length, reply, result=S_OK):
    reply = reply + bytes(out_length - len(reply))
    assert len(reply) == out_length, name
    steps.append("%s %d %08X %s %s" % (name, out_length, result, request.hex(), reply.hex()))


def words(*values):
    return struct.pack("<%dI" % len(values), *values)


A = ids("adaptermgr")
step("driversrv", req(6, 0, 0), 4, words(A))
D = ids("device")
step("enum_device", req(2, 1, A, words(0)), 8, words(S_OK, D))
P = ids("profile")
step("qi_profile", req(3, 0, D, IID_IDrvProfile + words(0, 5)), 8, words(S_OK, P))
H = ids("devhandle")
I = ids("intsync")
profile = struct.pack("<10I60s", H, 7, 0, 0x220, I, 0x7A1E, 0x0B72, 0x00217A1E, 1, 1, b"{FAKE-KEY}")
assert len(profile) == 100
step("profile", req(8, 0, P, bytes(100)), 104, words(S_OK) + profile)
step("query_by_handle", req(2, 0, A, words(H, 0)), 8, words(S_OK, D))
R = ids("renderer1")
name = "R1".encode("utf-16-le").ljust(64, b"\0")
step("renderer", req(8, 1, P, words(1)), 88, words(S_OK) + renderer(1) + name + words(R))
X = ids("component10")
step("component", req(8, 2, P, words(R, 0)), 24, words(S_OK) + component(1, 0) + words(X))
feature = bytes((64 * 1 + 16 * 0 + 2 + i) & 0xFF for i in range(1024))
step("feature_clamped", req(8, 3, P, words(1, 0, 2, 2000)), 1032, words(S_OK, 1024) + feature)
F = ids("featureset")
step("qi_featureset", req(3, 0, X, IID_IDrvFeatureSet + words(0, 3)), 8, words(S_OK, F))
feature_id = g("00000040-0000-0000-0000-000000000000")
step("featureset_clamped", req(13, 0, F, feature_id + words(600)), 536,
     words(S_OK) + feature_id + words(40) + bytes(0x40 + i for i in range(40)))
step("qi_standard_unknown", req(3, 0, X, STANDARD_IUNKNOWN + words(0, 3)), 8, words(S_OK, X))

M = ids("mixer")
step("mixer", req(5, 0, D, IID_IhaBMixer + words(0)), 8, words(S_OK, M))
step("mixer_info", req(9, 3, M, bytes(52)), 56, words(S_OK) + bytes(range(1, 53)))
L2 = ids("line2")
step("get_line2", req(9, 0, M, words(2, 0)), 8, words(S_OK, L2))
L1 = ids("line1")
step("get_line1", req(9, 0, M, words(1, 0)), 8, words(S_OK, L1))
step("record_line", req(9, 1, M, words(L1, L2)), 4, words(S_OK))
step("get_record_line", req(9, 2, M, words(L2, 0)), 8, words(S_OK, L1))
value = words(*range(1000, 1012))
step("record_and_set", req(9, 4, M, words(L1, L2, 0x10) + value), 4, words(S_OK))
# A method a served kind has no case for gets E_NOTIMPL.
step("mixer_no_method", req(9, 7, M), 8, words(E_NOTIMPL, 0))
step("line_info", req(10, 0, L2, bytes(116)), 120, words(S_OK) + bytes((32 + i) & 0xFF for i in range(116)))
step("get_param", req(10, 1, L2, words(5, 0)), 52, words(S_OK, *range(500, 512)))
step("set_param", req(10, 2, L2, words(7) + words(*range(70, 82))), 4, words(S_OK))
step("param_desc", req(10, 3, L2, words(3, 0)), 760, words(S_OK) + bytes((3 + i) & 0xFF for i in range(756)))
step("select_line", req(10, 6, L2), 4, words(0x102))
step("line_no_method", req(10, 4, L2, words(0, 0, 0)), 8, words(E_NOTIMPL, 0))

V = ids("vivo")
step("vivo", req(5, 0, D, IID_IDrvTHVivo + words(0)), 8, words(S_OK, V))
data = bytes([1, 2, 3])
step("vivo_control", req(12, 0, V, words(0x0F, 3) + data + words(5)), 9,
     words(0x0305) + bytes(data[i % 3] ^ 0x0F for i in range(5)))
RM = ids("remote")
step("remote", req(5, 0, D, IID_IDrvRemote + words(0)), 8, words(S_OK, RM))
step("remote_query", req(16, 0, RM, words(0xDEADBEEF)), 8, words(S_OK, 0xC0DE0001))
step("remote_exchange", req(16, 1, RM, words(4) + bytes([1, 2, 3, 4])), 8, words(4) + bytes([4, 3, 2, 1]))

# The component (1, 0): the device's reference, the entries of X and F with
# their own references, and the three user mode holds (X twice, F once).
step("addref", req(3, 1, F, words(13)), 4, words(7))
step("release", req(3, 2, F, words(13)), 4, words(6))
step("release_null", req(3, 2, 0, words(3)), 4, words(1))

C1 = ids("client1")
step("client_1", req(3, 0, 0xA5A50000, IID_ICallbackManager + words(0, 7)), 8, words(E_FAIL, 1))
C2 = ids("client2")
step("client_2", req(3, 0, 0xA5A5FFFF, IID_ICallbackManager + words(0, 7)), 8, words(E_FAIL, 2))
CB = ids("manager1")
step("manager_1", req(3, 0, 1, IID_ICallbackManager + words(0, 7)), 8, words(S_OK, CB))
step("cbk_start", req(7, 5, CB), 4, words(S_OK))
step("cbk_stop", req(7, 4, CB), 4, words(S_OK))

for kind in (0, 4, 11, 17, 200):
    step("unserved_%d" % kind, req(kind, 0, 0), 8, words(UNSERVED), E_FAIL)
# Kinds 14 and 15 (OpenAL) are served: an object word that names no context
# or device of the caller gets E_HANDLE, a method past the table E_NOTIMPL.
for kind in (14, 15):
    step("openal_no_object_%d" % kind, req(kind, 0, 0), 8, words(E_HANDLE, 0))
step("openal_no_method_14", req(14, 51, 0), 8, words(E_NOTIMPL, 0))
step("openal_no_method_15", req(15, 13, 0), 8, words(E_NOTIMPL, 0))
# Kind 1 (ASIO) is served; a reply shorter than its 1,688-byte record gets
# ASE_InvalidParameter (-998) alone.
step("asio_short_reply", req(1, 0, 0), 8, words(0xFFFFFC1A, 0))
step("driversrv_no_method", req(6, 1, 0), 4, words(E_NOTIMPL))

print("\n".join(steps))
