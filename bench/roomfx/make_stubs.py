#!/usr/bin/env python3
"""Writes stubs.h: classes that answer every method of the interfaces the
engine reaches (OS services, math, the audio device, the hardware
abstraction's wave-out device, stream, manager and timer) with a neutral
value (0, null, E_NOTIMPL; no interface, a reference count of 1), for the native benchmark to override the few
the engine calls.

    python3 bench/roomfx/make_stubs.py > bench/roomfx/stubs.h
"""
import re
import sys
from pathlib import Path

root = Path(__file__).resolve().parents[2]


def methods(header, cls, stop):
    """The pure methods of cls and of its bases in the same header, down to
    (not including) stop."""
    text = (root / "include" / header).read_text()
    start = text.index(f"class {cls} ")
    base = re.match(r"class \w+ : public (\w+)", text[start:]).group(1)
    if base != stop and f"class {base} " in text:
        yield from methods(header, base, stop)
    body = text[start:]
    body = body[: body.index("\n};")]
    body = re.sub(r"//[^\n]*", "", body)
    for m in re.finditer(r"virtual\s+(.+?)\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0\s*;", body, re.S):
        yield m.group(1).strip(), m.group(2), " ".join(m.group(3).split())


def neutral(ret):
    if ret == "void":
        return ""
    if ret == "HRESULT":
        return "return E_NOTIMPL;"
    if "*" in ret:
        return "return nullptr;"
    return f"return {ret}();"


# (header, interface, the base whose methods the benchmark writes itself)
interfaces = (
    ("iasossrv.h", "IasOSSrv", "ITvUnknown"),
    ("iasmath.h", "IasMath", "ITvAggregatable"),
    ("iha.h", "IhaWaveOutDevice", "ITvUnknown"),
    ("iha.h", "IhaWaveOutStream", "ITvUnknown"),
    ("iha.h", "IhaAudioHwMgr", "ITvUnknown"),
    ("iha.h", "IhaTimerMgr", "ITvUnknown"),
    ("idrivercore.h", "ITvAudioDevice", "ITvDevice"),
)
out = ["// Made by bench/roomfx/make_stubs.py from the headers of include/.", "#pragma once", ""]
out += sorted({f'#include "{h}"' for h, _, _ in interfaces}) + ['#include "stubtvdevice.h"', ""]
for header, cls, stop in interfaces:
    base = "StubTvDeviceT<ITvAudioDevice>" if stop == "ITvDevice" else cls
    out.append(f"class {cls}Stub : public {base} {{")
    out.append("public:")
    if stop == "ITvUnknown":
        out.append("    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { *out = nullptr; return E_NOINTERFACE; }")
        out.append("    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }")
        out.append("    ULONG STDMETHODCALLTYPE Release() override { return 1; }")
    for ret, name, args in methods(header, cls, stop):
        named = ", ".join(a for a in args.split(", ")) if args else ""
        body = neutral(ret)
        out.append(f"    {ret} STDMETHODCALLTYPE {name}({named}) override {{ {body} }}".replace("{  }", "{}"))
    out.append("};")
    out.append("")
sys.stdout.write("\n".join(out))
