// Everything a feature manager answers, as text: for each database kind and
// scale the Prepare result and, when prepared, every renderer, component,
// connection and feature value the configuration walk could read, so that
// two managers can be compared answer for answer.
#pragma once

#include <cstdio>
#include <string>

#include "itvfeaturemgr.h"

namespace cardtest {

// Turns a manager's answers into one string, so that comparing two managers is comparing two
// texts. Walk prepares each pair of mode and scale, WalkProfile goes down from the profile key to
// renderers and their components, and WalkFeatures reads the values at each component. The names
// an enumeration returns are the ones used to open the next key down. A refusal becomes a line of
// text and the walk goes on, so failures are compared too. Keys are closed before the preparation
// they belong to ends.
inline std::string GuidText(const GUID& g)
{
    // The text takes 38 characters, braces and hyphens included, and the closing zero makes 39.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1), g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

inline std::string Narrow(const WCHAR* text)
{
    std::string out;
    // Anything from 0x80 up becomes a single question mark, which keeps the output plain ASCII.
    // The text must end with a zero.
    for (; *text != 0; ++text) out += *text < 0x80 ? char(*text) : '?';
    return out;
}

// The features asked of every component (the card description is in no
// database).
inline const GUID* const kWalkFeatures[] = {
    &FEATUREUID_SubDeviceName,        &FEATUREUID_IsDefaultAudioPlayback, &FEATUREUID_IsDefaultAudioRecord,
    &FEATUREUID_IsDefaultMixer,       &FEATUREUID_IsDefaultMIDIPlayback,  &FEATUREUID_IsDefaultMIDIRecord,
    &FEATUREUID_CardDescription,      &FEATUREUID_MixerDefaultState,      &FEATUREUID_DeviceName,
    &FEATUREUID_MIDIMaxVoices,        &FEATUREUID_PluginEngineRndr,       &FEATUREUID_MixerRndr,
    &FEATUREUID_HardwareAcceleration,
};

inline std::string WalkFeatures(ITvFeatureMgr* m, void* key)
{
    std::string out;
    for (const GUID* id : kWalkFeatures) {
        BYTE data[256] = {};
        // The 0xEEEE fillers make an untouched field visible: it prints as 61166, where a manager
        // that wrote zero prints 0.
        Property_Value_Format value{sizeof(data), 0xEEEE, data, 0xEEEE};
        HRESULT hr = m->GetFeature(key, *id, &value);
        char line[96];
        std::snprintf(line, sizeof(line), "    feature %s: %08X found=%u size=%u type=%u data=", GuidText(*id).c_str(),
                      unsigned(hr), unsigned(value.found), unsigned(value.size), unsigned(value.type));
        out += line;
        // Data is printed only on success, byte by byte in memory order: a four-byte value of 3
        // reads 03000000 on a little-endian machine.
        if (hr == S_OK)
            for (ULONG i = 0; i < value.size; ++i) {
                std::snprintf(line, sizeof(line), "%02x", data[i]);
                out += line;
            }
        // A record too small for the value: E_INVALIDARG with the size needed.
        BYTE small[2] = {};
        Property_Value_Format tight{sizeof(small), 0, small, 0};
        hr = m->GetFeature(key, *id, &tight);
        std::snprintf(line, sizeof(line), " small: %08X size=%u\n", unsigned(hr), unsigned(tight.size));
        out += line;
    }
    return out;
}

inline std::string WalkProfile(ITvFeatureMgr* m)
{
    std::string out;
    void* root = nullptr;
    // A null key with a null name opens the profile itself, the parent of the renderers.
    if (m->Open(nullptr, nullptr, &root) != S_OK) return "  no profile key\n";
    WCHAR name[TVFMGR_KEY_NAME_CHARS], config[TVFMGR_CONFIG_NAME_CHARS];
    GUID id{}, classId{}, list[TV_MAX_CONNECTIONS];
    ULONG flags = 0, count = 0, reserved = 0;
    // The comparison is written as 1 or 0. Neither is judged here; the two managers only have to
    // agree.
    out += "  components at the profile: " +
           std::to_string(m->EnumComponent(root, 0, name, &id, &classId, list, &count, &reserved) == S_OK) + "\n";
    // Ends at the first index refused, so the order and number of renderers are part of the text.
    for (ULONG r = 0; m->EnumRenderer(root, r, name, &id, config, &flags) == S_OK; ++r) {
        out += "  renderer " + Narrow(name) + " " + GuidText(id) + " \"" + Narrow(config) +
               "\" flags=" + std::to_string(flags) + "\n";
        void* rkey = nullptr;
        if (m->Open(root, name, &rkey) != S_OK) {
            out += "   cannot open\n";
            continue;
        }
        // This call may overwrite name, id, config and flags, so the renderer's line must be
        // written and its key opened before it.
        out +=
            "   renderers below: " + std::to_string(m->EnumRenderer(rkey, 0, name, &id, config, &flags) == S_OK) + "\n";
        for (ULONG c = 0; m->EnumComponent(rkey, c, name, &id, &classId, list, &count, &reserved) == S_OK; ++c) {
            out += "   component " + Narrow(name) + " " + GuidText(id) + " class " + GuidText(classId) +
                   " connections " + std::to_string(count) + ":";
            // The count is printed as answered, but the loop also stops at the size of list, so a
            // larger count reads nothing beyond the array.
            for (ULONG i = 0; i < count && i < TV_MAX_CONNECTIONS; ++i) {
                out += ' ';
                out += GuidText(list[i]);
            }
            out += "\n";
            void* ckey = nullptr;
            // Component names are looked up below their renderer's key, not below the profile.
            if (m->Open(rkey, name, &ckey) != S_OK) {
                out += "    cannot open\n";
                continue;
            }
            out += WalkFeatures(m, ckey);
            m->Close(ckey);
        }
        m->Close(rkey);
    }
    m->Close(root);
    return out;
}

inline std::string Walk(ITvFeatureMgr* m)
{
    // Read before the first Prepare, so it shows the manager as it was handed in.
    std::string out = "init count " + std::to_string(m->GetInitCount()) + "\n";
    // Tries all 49 pairs of 0 to 6, including those a manager refuses.
    for (LONG mode = 0; mode < 7; ++mode)
        for (LONG scale = 0; scale < 7; ++scale) {
            HRESULT hr = m->Prepare(FEATUREMODE(mode), FEATURESCALE(scale));
            out += "mode " + std::to_string(mode) + " scale " + std::to_string(scale) + ": " +
                   (hr == S_OK ? "prepared\n" : "fails\n");
            if (hr != S_OK) continue;
            out += WalkProfile(m);
            // Balances the successful Prepare above. Preparations are counted, so one left over
            // would keep the manager prepared into the next pair.
            m->Unprepare();
        }
    return out;
}

}  // namespace cardtest
