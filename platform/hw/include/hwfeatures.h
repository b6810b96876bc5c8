// The card's built-in feature manager: without a feature database the
// audio device configures the card from this fixed content, the Topology,
// Wave and MIDI renderers, each a port and its miniport; the Wave renderer
// also holds the AC-3 manager, the software AC-3 decoder and the S/PDIF
// decoder with the card's devices they use; and two MIDI
// synthesizer renderers: the driver core's software synthesizer (playing
// through the card's wave output) and the card's wavetable engine. The same content
// is kept as database text in machines/default/hwfeatures.txt.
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

// A new built-in feature manager (one reference). S_OK, E_POINTER,
// E_OUTOFMEMORY.
HRESULT NewHwFeatureMgr(ITvFeatureMgr** out);
