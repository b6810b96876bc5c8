#!/usr/bin/env python3
"""Writes tests/data/dos/game.dos: the script of a DOS game's sound for
`tvsim dos` (DSP reset and identification, 8-bit and 16-bit single-cycle and
auto-init DMA playback with double-buffer refills, OPL notes, MPU-401 UART
output). Run from the tree's root: python3 scripts/gen-dos-script.py"""

BUF8, BUF16 = 0x20000, 0x40000
lines = []
seed = [100]


def emit(*words):
    lines.append(" ".join(str(w) for w in words))


def dsp(*values):
    for v in values:
        emit("out", "A+0xC", hex(v))


def pcm(name, addr, count):
    seed[0] += 1
    emit("pcm", name, hex(addr), count, seed[0])


def ack(sixteen):
    emit("in", "A+0xF" if sixteen else "A+0xE")
    emit("out", "0x20", "0x20")


def rate(hz):
    dsp(0x41, hz >> 8, hz & 0xFF)


emit("# A DOS game's sound, written by scripts/gen-dos-script.py.")
emit("harbor")
emit("# DSP reset: 0xAA answers; version 4.13")
emit("out A+6 1")
emit("delay 1")
emit("out A+6 0")
emit("wait A+0xE 0x80 0x80")
emit("in A+0xA 0xAA")
dsp(0xE1)
emit("in A+0xA 4")
emit("in A+0xA 13")
dsp(0xD1)
emit("# master and voice at full")
for reg in (0x30, 0x31, 0x32, 0x33):
    emit("out A+4", hex(reg))
    emit("out A+5 0xFF")

emit("# 8-bit single-cycle, 22050 Hz mono, two transfers")
name = "pcm-22050Hz-8bit-mono"
rate(22050)
for _ in range(2):
    pcm(name, BUF8, 4096)
    emit("dma D", hex(BUF8), 4096, "0x48")
    dsp(0x14, 0xFF, 0x0F)
    emit("waitirq")
    ack(False)
    emit("# the 8237's status register: channel 1 at terminal count")
    emit("in 0x08 0x02")


def auto_init(name, sixteen, hz, half, blocks, command, mode, end):
    buf = BUF16 if sixteen else BUF8
    channel = "H" if sixteen else "D"
    pcm(name, buf, half)
    pcm(name, buf + half, half)
    emit("dma", channel, hex(buf), 2 * half, "0x58")
    rate(hz)
    count = (half // 2 if sixteen else half) - 1
    dsp(command, mode, count & 0xFF, count >> 8)
    for k in range(blocks - 2):
        emit("waitirq")
        ack(sixteen)
        pcm(name, buf + (k % 2) * half, half)
    emit("waitirq")
    ack(sixteen)
    dsp(end)
    emit("waitirq")
    ack(sixteen)


emit("# 8-bit auto-init, 11025 Hz mono, double-buffered, 6 blocks, 0xDA to end")
auto_init("pcm-11025Hz-8bit-mono", False, 11025, 2048, 6, 0xC6, 0x00, 0xDA)

emit("# 16-bit single-cycle, 44100 Hz mono, signed")
rate(44100)
pcm("pcm-44100Hz-16bit-mono", BUF16, 8192)
emit("dma H", hex(BUF16), 8192, "0x48")
dsp(0xB0, 0x10, 0xFF, 0x0F)
emit("waitirq")
ack(True)

emit("# 16-bit auto-init, 22050 Hz stereo, double-buffered, 6 blocks, 0xD9 to end")
auto_init("pcm-22050Hz-16bit-stereo", True, 22050, 4096, 6, 0xB6, 0x30, 0xD9)

emit("# OPL: two sine notes (additive channel 0, modulator silent)")
for reg, value in ((0x01, 0x20), (0x20, 0x21), (0x23, 0x21), (0x40, 0x3F), (0x43, 0x00), (0x60, 0xF0),
                   (0x63, 0xF0), (0x80, 0x0F), (0x83, 0x0F), (0xC0, 0x31)):
    emit("out 0x388", hex(reg))
    emit("out 0x389", hex(value))
for fnum, block in ((580, 4), (690, 4)):
    emit("# note: F-number", fnum, "block", block)
    emit("out 0x388 0xA0")
    emit("out 0x389", hex(fnum & 0xFF))
    emit("out 0x388 0xB0")
    emit("out 0x389", hex(0x20 | (block << 2) | (fnum >> 8)))
    emit("delay 400")
    emit("out 0x388 0xB0")
    emit("out 0x389", hex((block << 2) | (fnum >> 8)))
    emit("delay 200")

emit("# MPU-401 UART: program, notes, controller, pitch bend")
emit("wait P+1 0x40 0x00")
emit("out P+1 0x3F")
emit("in P 0xFE")
for message, pause in (((0xC0, 5), 10), ((0x90, 60, 100), 200), ((0x80, 60, 0), 10), ((0xB0, 7, 100), 10),
                       ((0xE0, 0, 64), 10), ((0x91, 64, 90), 100), ((0x81, 64, 0), 0)):
    for byte in message:
        emit("out P", hex(byte))
    if pause:
        emit("delay", pause)

open("tests/data/dos/game.dos", "w").write("\n".join(lines) + "\n")
