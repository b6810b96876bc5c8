"""FluidSynth (libfluidsynth, loaded through ctypes) for the tests that hold
the machine's synthesizers against it: a synth at 48 kHz with reverb and
chorus off, on one bank, rendered a stretch at a time."""
import ctypes

import numpy as np

RATE = 48000


def library():
    fl = ctypes.CDLL("libfluidsynth.so.3")
    vp, cp, ci = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
    for name, restype, argtypes in [
        ("new_fluid_settings", vp, []), ("new_fluid_synth", vp, [vp]),
        ("fluid_settings_setnum", ci, [vp, cp, ctypes.c_double]), ("fluid_settings_setint", ci, [vp, cp, ci]),
        ("fluid_synth_sfload", ci, [vp, cp, ci]), ("fluid_synth_program_change", ci, [vp, ci, ci]),
        ("fluid_synth_cc", ci, [vp, ci, ci, ci]), ("fluid_synth_channel_pressure", ci, [vp, ci, ci]),
        ("fluid_synth_pitch_bend", ci, [vp, ci, ci]), ("fluid_synth_noteon", ci, [vp, ci, ci, ci]),
        ("fluid_synth_noteoff", ci, [vp, ci, ci]), ("fluid_synth_write_float", ci, [vp, ci, vp, ci, ci, vp, ci, ci]),
        ("delete_fluid_synth", None, [vp]), ("delete_fluid_settings", None, [vp]),
    ]:
        getattr(fl, name).restype, getattr(fl, name).argtypes = restype, argtypes
    return fl


class Synth:
    """A FluidSynth synth on `bank` (gain None: FluidSynth's default); calls
    go through as fl's functions less the synth: synth.noteon(0, 60, 100)."""

    def __init__(self, fl, bank, gain=None):
        self.fl = fl
        self.settings = fl.new_fluid_settings()
        fl.fluid_settings_setnum(self.settings, b"synth.sample-rate", float(RATE))
        if gain is not None:
            fl.fluid_settings_setnum(self.settings, b"synth.gain", gain)
        fl.fluid_settings_setint(self.settings, b"synth.reverb.active", 0)
        fl.fluid_settings_setint(self.settings, b"synth.chorus.active", 0)
        self.synth = fl.new_fluid_synth(self.settings)
        assert fl.fluid_synth_sfload(self.synth, bank.encode(), 1) >= 0, "FluidSynth does not load " + bank

    def __getattr__(self, name):
        call = getattr(self.fl, "fluid_synth_" + name)
        return lambda *args: call(self.synth, *args)

    def render(self, frames):
        """The next `frames` frames: (left, right) float arrays, of 1."""
        left, right = np.zeros(frames, dtype=np.float32), np.zeros(frames, dtype=np.float32)
        if frames > 0:
            self.fl.fluid_synth_write_float(self.synth, frames, left.ctypes.data, 0, 1, right.ctypes.data, 0, 1)
        return left.astype(float), right.astype(float)

    def close(self):
        self.fl.delete_fluid_synth(self.synth)
        self.fl.delete_fluid_settings(self.settings)
