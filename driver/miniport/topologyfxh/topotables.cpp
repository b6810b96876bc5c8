/*
 * Supplies the constant templates from which the mixer topology takes its nodes and pins. Property
 * lists and one shared event list are wrapped in automation tables, the automation tables are
 * referenced by node templates, and the chain table maps each mixer parameter to a node template.
 * Pin templates are reached in the same way through the strip table, which TopoPinTemplate
 * searches by strip number and direction. A property request on a node is thus led through its
 * automation table to a handler, which uses the property id to tell apart the nodes that share it.
 * Everything is linked by address, so each object must have static storage, and lower layers are
 * defined before the ones that point to them.
 */
#include "topotables.h"

#include "ihamixer.h"
#include "topohandlers.h"

namespace {

// Verb masks for the property items: GSB for values that can be written, GB for read-only ones
// such as the CPU resources and the peak meter.
#define ITEM_GSB (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)
#define ITEM_GB (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)

// Every node with controls raises the control-change event.
const PCEVENT_ITEM kControlEvent[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, EventHandler_Control},
};

// Expands to one braced array element, so it can only stand inside a property list. Each list
// below ends with it, which gives every node that has an automation table the CPU resources
// property.
#define CPU_ITEM                                                                                  \
    {                                                                                             \
        &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, ITEM_GB, PropertyHandler_CpuResources \
    }

const PCPROPERTY_ITEM kVolumeProps[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, ITEM_GSB, PropertyHandler_Level}, CPU_ITEM};
// Mute and AGC share one handler, which accepts both property ids and treats the value as a
// boolean.
const PCPROPERTY_ITEM kMuteProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ITEM_GSB, PropertyHandler_OnOff},
                                      CPU_ITEM};
const PCPROPERTY_ITEM kAgcProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, ITEM_GSB, PropertyHandler_OnOff},
                                     CPU_ITEM};
// Treble and bass nodes have the same node type, KSNODETYPE_TONE. The property id in the list is
// what sets them apart.
const PCPROPERTY_ITEM kTrebleProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, ITEM_GSB, PropertyHandler_Level},
                                        CPU_ITEM};
const PCPROPERTY_ITEM kBassProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, ITEM_GSB, PropertyHandler_Level},
                                      CPU_ITEM};
const PCPROPERTY_ITEM kMidProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, ITEM_GSB, PropertyHandler_Level},
                                     CPU_ITEM};
const PCPROPERTY_ITEM kEqProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_EQ_LEVEL, ITEM_GSB, PropertyHandler_Level},
                                    CPU_ITEM};
const PCPROPERTY_ITEM kMuxProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, ITEM_GSB, PropertyHandler_Mux},
                                     CPU_ITEM};
const PCPROPERTY_ITEM kPeakProps[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_PEAKMETER, ITEM_GB, PropertyHandler_Peakmeter}, CPU_ITEM};
const PCPROPERTY_ITEM kSupermixProps[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, ITEM_GB, PropertyHandler_SuperMixTable},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, ITEM_GSB, PropertyHandler_SuperMixTable},
    CPU_ITEM};

// Counts the entries with sizeof, so props must be the array itself; a pointer would give a wrong
// count. kVolumeProps yields 2, for example. The method part is empty and the event part is the
// single kControlEvent entry.
#define AUTOMATION(props)                                                                                    \
    {                                                                                                        \
        sizeof(PCPROPERTY_ITEM), sizeof(props) / sizeof(props[0]), props, sizeof(PCMETHOD_ITEM), 0, nullptr, \
            sizeof(PCEVENT_ITEM), 1, kControlEvent, 0                                                        \
    }

const PCAUTOMATION_TABLE kVolumeTable = AUTOMATION(kVolumeProps);
const PCAUTOMATION_TABLE kMuteTable = AUTOMATION(kMuteProps);
const PCAUTOMATION_TABLE kAgcTable = AUTOMATION(kAgcProps);
const PCAUTOMATION_TABLE kTrebleTable = AUTOMATION(kTrebleProps);
const PCAUTOMATION_TABLE kBassTable = AUTOMATION(kBassProps);
const PCAUTOMATION_TABLE kMidTable = AUTOMATION(kMidProps);
const PCAUTOMATION_TABLE kEqTable = AUTOMATION(kEqProps);
const PCAUTOMATION_TABLE kMuxTable = AUTOMATION(kMuxProps);
const PCAUTOMATION_TABLE kPeakTable = AUTOMATION(kPeakProps);
const PCAUTOMATION_TABLE kSupermixTable = AUTOMATION(kSupermixProps);

// kVolumeA and kVolumeB have equal contents but different addresses, and the chain table gives
// them to different parameters. Merging them would make those rows point to the same template.
const PCNODE_DESCRIPTOR kVolumeA = {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr};
const PCNODE_DESCRIPTOR kVolumeB = {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr};
const PCNODE_DESCRIPTOR kMute = {0, &kMuteTable, &KSNODETYPE_MUTE, nullptr};
// Serves as the general on/off node: the chain table uses it for the boost, digital-out and toggle
// parameters. The node type alone therefore doesn't tell which hardware control is behind a node.
const PCNODE_DESCRIPTOR kAgc = {0, &kAgcTable, &KSNODETYPE_AGC, nullptr};
const PCNODE_DESCRIPTOR kTreble = {0, &kTrebleTable, &KSNODETYPE_TONE, nullptr};
const PCNODE_DESCRIPTOR kBass = {0, &kBassTable, &KSNODETYPE_TONE, nullptr};
const PCNODE_DESCRIPTOR kMid = {0, &kMidTable, &KSNODETYPE_TONE, nullptr};
const PCNODE_DESCRIPTOR kEqualizer = {0, &kEqTable, &KSNODETYPE_EQUALIZER, nullptr};
const PCNODE_DESCRIPTOR kMux = {0, &kMuxTable, &KSNODETYPE_MUX, nullptr};
// A sum node has nothing to control, so it has no automation table and offers neither properties
// nor the control-change event. Code that reads a template's table must allow for null.
const PCNODE_DESCRIPTOR kSum = {0, nullptr, &KSNODETYPE_SUM, nullptr};

// The pins carry no data: one analog audio range, no instances.
KSDATARANGE g_analogRange = {sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE};
// PKSDATARANGE points to a non-const KSDATARANGE, which is why g_analogRange isn't const although
// the array of pointers is.
const PKSDATARANGE kRanges[] = {&g_analogRange};

// Takes the address of category, so the argument must be a named GUID object and not an
// expression. The count of 1 before kRanges must follow the length of that array.
// KSPIN_COMMUNICATION_NONE together with the zero instance limits keeps clients from opening the
// pin.
#define PIN_TEMPLATE(flow, category)                                                                           \
    {                                                                                                          \
        0, 0, 0, nullptr,                                                                                      \
        {                                                                                                      \
            0, nullptr, 0, nullptr, 1, kRanges, flow, KSPIN_COMMUNICATION_NONE, &category, nullptr, 0, nullptr \
        }                                                                                                      \
    }
// Directions are seen from the filter: a source line brings sound in, a destination line lets it
// out.
#define SOURCE_PIN(category) PIN_TEMPLATE(KSPIN_DATAFLOW_IN, category)
#define DEST_PIN(category) PIN_TEMPLATE(KSPIN_DATAFLOW_OUT, category)

const PCPIN_DESCRIPTOR kSrcAudio = SOURCE_PIN(KSCATEGORY_AUDIO);
const PCPIN_DESCRIPTOR kSrcSynth = SOURCE_PIN(KSNODETYPE_SYNTHESIZER);
const PCPIN_DESCRIPTOR kSrcSpdif = SOURCE_PIN(KSNODETYPE_SPDIF_INTERFACE);
// kSrcDigital and kSrcDigital2 are equal in content but serve different strips, 7 and 8 against 9
// and 10. The analog connector templates are repeated in the same way.
const PCPIN_DESCRIPTOR kSrcDigital = SOURCE_PIN(KSNODETYPE_DIGITAL_AUDIO_INTERFACE);
const PCPIN_DESCRIPTOR kSrcDigital2 = SOURCE_PIN(KSNODETYPE_DIGITAL_AUDIO_INTERFACE);
const PCPIN_DESCRIPTOR kSrcCd = SOURCE_PIN(KSNODETYPE_CD_PLAYER);
const PCPIN_DESCRIPTOR kSrcSpdif2 = SOURCE_PIN(KSNODETYPE_SPDIF_INTERFACE);
const PCPIN_DESCRIPTOR kSrcMic = SOURCE_PIN(KSNODETYPE_MICROPHONE);
const PCPIN_DESCRIPTOR kSrcLine = SOURCE_PIN(KSNODETYPE_LINE_CONNECTOR);
const PCPIN_DESCRIPTOR kSrcAnalog = SOURCE_PIN(KSNODETYPE_ANALOG_CONNECTOR);
const PCPIN_DESCRIPTOR kSrcPhone = SOURCE_PIN(KSNODETYPE_PHONE_LINE);
const PCPIN_DESCRIPTOR kSrcAnalog2 = SOURCE_PIN(KSNODETYPE_ANALOG_CONNECTOR);
const PCPIN_DESCRIPTOR kSrcAnalog3 = SOURCE_PIN(KSNODETYPE_ANALOG_CONNECTOR);
const PCPIN_DESCRIPTOR kSrcAnalog4 = SOURCE_PIN(KSNODETYPE_ANALOG_CONNECTOR);
// Used for strip 26, whose category a registry value may replace. The template is const, so such a
// replacement has to be made in a copy.
const PCPIN_DESCRIPTOR kSrcAnalogMix = SOURCE_PIN(KSNODETYPE_LINE_CONNECTOR);
const PCPIN_DESCRIPTOR kDstSpeaker = DEST_PIN(KSNODETYPE_SPEAKER);
const PCPIN_DESCRIPTOR kDstAnalog = DEST_PIN(KSNODETYPE_ANALOG_CONNECTOR);
// Shares its category with kSrcAudio; only the data flow differs, so the category alone doesn't
// identify the record pin.
const PCPIN_DESCRIPTOR kDstRecord = DEST_PIN(KSCATEGORY_AUDIO);
const PCPIN_DESCRIPTOR kDstAnalog2 = DEST_PIN(KSNODETYPE_ANALOG_CONNECTOR);
const PCPIN_DESCRIPTOR kDstAnalog3 = DEST_PIN(KSNODETYPE_ANALOG_CONNECTOR);

}  // namespace

// This node and the supermix node have no row in the chain table, so they must be picked by name.
// The peak meter is also the one template here that carries a name GUID of its own.
const PCNODE_DESCRIPTOR g_TopoPeakmeterNode = {0, &kPeakTable, &KSNODETYPE_PEAKMETER, &KSAUDFNAME_PEAKMETER};
const PCNODE_DESCRIPTOR g_TopoSupermixNode = {0, &kSupermixTable, &KSNODETYPE_SUPERMIX, nullptr};

// Maps a mixer parameter to the template of its node. Several parameters may share a template, so
// the way back from template to parameter isn't unique. The array size is fixed by
// TOPO_NODE_CHAIN_ROWS: with too few rows the rest would be zero-filled with null templates, and
// with too many the build fails.
const TopoNodeChainRow g_TopoNodeChain[TOPO_NODE_CHAIN_ROWS] = {
    {BMIXPARAM_MIX, 0, &kSum},
    {BMIXPARAM_RECORDSELECT, 0, &kMux},
    {BMIXPARAM_SELECT, 0, &kMux},
    {BMIXPARAM_BOOST, 0, &kAgc},
    {BMIXPARAM_RECORDLEVEL, 1, &kVolumeA},
    {BMIXPARAM_CHANNELLEVELS, 0, &kVolumeA},
    {BMIXPARAM_LEVEL, 0, &kVolumeA},
    {0x00000800, 0, &kVolumeA},
    {BMIXPARAM_TREBLE, 0, &kTreble},
    {BMIXPARAM_BASS, 0, &kBass},
    {BMIXPARAM_MID, 0, &kMid},
    {BMIXPARAM_EQ, 0, &kEqualizer},
    {0x00000100, 0, &kVolumeB},
    {0x00000002, 0, &kVolumeB},
    {BMIXPARAM_DIGITALOUT, 0, &kAgc},
    {BMIXPARAM_MUTE, 0, &kMute},
    {BMIXPARAM_TOGGLE, 0, &kAgc},
};

// The key is the strip number together with the direction, because strips 21 and 22 occur both as
// source and as destination. Rows aren't in numeric order (23 follows 14, and 24 follows 15), so
// the table must be searched, not indexed by strip. Neighbouring strips often share a template, as
// 1 and 2 do.
const TopoStripRow g_TopoStripTable[TOPO_STRIP_ROWS] = {
    {1, &kSrcAudio, 1},    {2, &kSrcAudio, 1},     {3, &kSrcSynth, 1},      {4, &kSrcSynth, 1},
    {5, &kSrcSpdif, 1},    {6, &kSrcSpdif, 1},     {7, &kSrcDigital, 1},    {8, &kSrcDigital, 1},
    {9, &kSrcDigital2, 1}, {10, &kSrcDigital2, 1}, {11, &kSrcCd, 1},        {12, &kSrcSpdif2, 1},
    {13, &kSrcMic, 1},     {14, &kSrcLine, 1},     {23, &kSrcLine, 1},      {15, &kSrcAnalog, 1},
    {24, &kSrcAnalog, 1},  {16, &kSrcPhone, 1},    {21, &kSrcAnalog2, 1},   {27, &kSrcAnalog2, 1},
    {22, &kSrcAnalog3, 1}, {25, &kSrcAnalog4, 1},  {26, &kSrcAnalogMix, 1}, {17, &kDstSpeaker, 0},
    {18, &kDstAnalog, 0},  {19, &kDstAnalog, 0},   {20, &kDstRecord, 0},    {21, &kDstAnalog2, 0},
    {22, &kDstAnalog3, 0},
};

// Strip 21 gives kSrcAnalog2 when isSource is true and kDstAnalog2 when it is false. Strip 17 has
// only a destination row, so asking for it as a source gives null.
const PCPIN_DESCRIPTOR* TopoPinTemplate(ULONG strip, bool isSource)
{
    // IsSource is turned into a bool before the comparison, so any nonzero value counts as a
    // source. The first matching row wins.
    for (const TopoStripRow& row : g_TopoStripTable)
        if (row.Strip == strip && (row.IsSource != 0) == isSource) return row.Template;
    // An unknown strip or a missing direction ends here, so callers must test the result before
    // using it.
    return nullptr;
}
