// Test doubles of what the bank readers call out to: a translator that
// records each zone's calls, its factory, and a MIDI space that keeps what
// is attached (a failing one takes the first preset and fails).
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "asobjects.h"

namespace {

// Translator double: records the calls of each zone; the combined value
// of a generator is the sum of what its two levels received.
class RecordingTranslator : public IhaInitTransSynthParams {
public:
    struct Zone {
        GUID model{};
        HASAMPLEPARAMS sample{};
        std::string sampleName;  // the record's name, read during the call
        ULONG stereo = 0;
        std::vector<std::array<LONG, 3>> generators;  // op, amount, level
        std::vector<std::array<LONG, 3>> modulators;  // destination, amount, level
        std::vector<HAMODULATOR> modulatorRecords;    // each record as it came, in call order
        ULONG handle = 0;
    };
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginZone(REFGUID model, _HASAMPLEPARAMS* sample, ULONG stereo) override
    {
        models.push_back(model);
        current = Zone{};
        current.model = model;
        if (sample != nullptr) TakeSample(*sample);
        current.stereo = stereo;
        return 0;
    }
    HRESULT STDMETHODCALLTYPE SetZoneSample(_HASAMPLEPARAMS* sample, ULONG) override
    {
        TakeSample(*sample);
        return 0;
    }
    void TakeSample(const HASAMPLEPARAMS& sample)
    {
        current.sample = sample;
        current.sample.name = nullptr;  // valid only during the call
        current.sampleName = sample.name != nullptr ? sample.name : "";
    }
    HRESULT STDMETHODCALLTYPE SetGenerator(USHORT op, LONG amount, ULONG level) override
    {
        current.generators.push_back({op, amount, LONG(level)});
        return 0;
    }
    HRESULT STDMETHODCALLTYPE AddModulator(HAMODULATOR m, LONG amount, ULONG level) override
    {
        current.modulators.push_back({m.Destination, amount, LONG(level)});
        current.modulatorRecords.push_back(m);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE EndZone(ULONG* params) override
    {
        current.handle = *params = ++handles;
        zones.push_back(current);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE FreeZoneParams(ULONG h) override { return freed.push_back(h), 0; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGenerator(USHORT op, LONG* value, ULONG*, ULONG*) override
    {
        *value = 0;
        for (auto& g : current.generators)
            if (g[0] == op) *value += g[1];
        return 0;
    }
    ULONG refs = 1, handles = 0;
    Zone current;
    std::vector<Zone> zones;
    std::vector<GUID> models;
    std::vector<ULONG> freed;
};

class TranslatorFactory : public IhaInitTransSynthParamsFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateTransSynthParams(IhaInitTransSynthParams** out) override
    {
        translator.AddRef();
        *out = &translator;
        return S_OK;
    }
    ULONG refs = 1;
    RecordingTranslator translator;
};

// MIDI space double: keeps what is attached; detaching destroys presets no
// longer attached anywhere.
class RecordingSpace : public IasMIDISpaceInstance {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(void*, void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMIDISpaceInstanceHandle(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PreparePreset(ASMIDIINDEX*, ULONG, ASPRESETOBJECT**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPresetZones(ASPRESETOBJECT*, ULONG, ULONG, ASPRESETZONE**, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleasePreset(ASPRESETOBJECT*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ReleaseAllPresets() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AttachPresets(ASPRESETOBJECT** presets, ASMIDIINDEX** locations, ULONG count,
                                            ULONG* handle) override
    {
        // A failing space has already taken the first preset.
        for (ULONG i = 0; i < (fail ? 1 : count); ++i) {
            presets[i]->attachCount++;
            attached.push_back({presets[i], *locations[i]});
        }
        *handle = 7;
        return fail ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE CommitPresets(ULONG h) override { return committed.push_back(h), S_OK; }
    HRESULT STDMETHODCALLTYPE DetachPreset(ASPRESETOBJECT*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DetachPreset(ASMIDIINDEX*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DetachPresets(ULONG) override { return DetachAllPresets(); }
    HRESULT STDMETHODCALLTYPE DetachAllPresets() override
    {
        for (auto& [preset, where] : attached)
            if (--preset->attachCount == 0) delete preset;
        attached.clear();
        return S_OK;
    }
    bool fail = false;
    std::vector<std::pair<ASPRESETOBJECT*, ASMIDIINDEX>> attached;
    std::vector<ULONG> committed;
};

}  // namespace
