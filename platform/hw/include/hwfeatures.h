// The card's built-in feature manager: without a feature database the
// audio device configures the card from this fixed content, the Topology,
// Wave and MIDI renderers, each a port and its miniport; the Wave renderer
// also holds the AC-3 manager, the software AC-3 decoder and the S/PDIF
// decoder with the card's devices they use; two MIDI
// synthesizer renderers: the driver core's software synthesizer (playing
// through the card's wave output) and the card's wavetable engine, ASIO,
// and MIDI automation of the card's plug-in engine. The same content
// is kept as database text in machines/default/hwfeatures.txt, and that
// of a card that renders 3D in machines/default-3d/hwfeatures.txt.
#pragma once

#include "itvfeaturemgr.h"

// The component id under which the Wave renderer holds the software AC-3
// decoder device (the decoder's own interface id).
// {15E308C0-48E8-11D4-9F8E-00D0B726B699}
TV_DEFINE_GUID(HWSIM_COMPONENT_SoftAc3, 0x15E308C0, 0x48E8, 0x11D4, 0x9F, 0x8E, 0x00, 0xD0, 0xB7, 0x26, 0xB6, 0x99);

// The renderers the built-in content lists.
TV_DEFINE_GUID(HWSIM_RENDERER_Topology, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
TV_DEFINE_GUID(HWSIM_RENDERER_Wave, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);
TV_DEFINE_GUID(HWSIM_RENDERER_Midi, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);
TV_DEFINE_GUID(HWSIM_RENDERER_SwSynth, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04);
TV_DEFINE_GUID(HWSIM_RENDERER_Synth, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05);
TV_DEFINE_GUID(HWSIM_RENDERER_Asio, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06);
TV_DEFINE_GUID(HWSIM_RENDERER_MidiAutoFx, 0x5B1C0A01, 0x7A1E, 0x4B72, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// A new built-in feature manager (one reference) for a card built with
// these options (TVC_OPTION_*, cardregs.h): with TVC_OPTION_WAVE3D the wave
// miniport offers 3D (its acceleration feature 3, with the mixer and
// plug-in engine renderers it needs); with TVC_OPTION_WAVE_CYCLIC the Wave
// renderer's port and miniport are the cyclic ones. S_OK, E_POINTER,
// E_OUTOFMEMORY.
HRESULT NewHwFeatureMgr(ITvFeatureMgr** out, ULONG options = 0);
