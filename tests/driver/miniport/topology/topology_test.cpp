// The topology miniport through the real topology port over the software
// card on the default machine: the card's mixer is the miniport's mixer
// component, the real OS services give it the RIFX facet, the registry and
// the string table. The installer and the adapter are small doubles.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cardrig.h"
#include "ihamixer.h"
#include "iminiport.h"
#include "installer_double.h"
#include "minitopo.h"
#include "ntregistry.h"
#include "port_doubles.h"
#include "resources_fixture.h"
#include "stubtvstring.h"
#include "topohandlers.h"
#include "tvfeatures.h"

namespace {

using cardtest::Rig;

const std::u16string kMaker = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";
// The fake device object carries no identity: every word of it is 0.
const std::u16string kStateKey =
    kMaker + u"\\OrvoQ7x\\MME\\Mixer\\{00000000-00000000-00000000-00000000-00000000-00000000}";
const std::u16string kNamesKey = kMaker + u"\\MixerName\\PCI\\VEN_0000&DEV_0000&SUBSYS_00000000";

using minitest::Installer;

void SetDefaultState(Installer* installer, const std::vector<BYTE>& state)
{
    const ULONG size = ULONG(state.size());
    installer->SetFeature(FEATUREUID_MixerDefaultState, state.data(), state.size());
    installer->SetFeature(FEATUREUID_MixerDefaultStateSize, &size, sizeof size);
}

// The OS services' string table, as far as the names need it: texts by id,
// joined to the OS services as an aggregate for the test's length.
class StringTable : public StubTvString {
public:
    std::map<std::string, std::u16string> texts;

    WCHAR* STDMETHODCALLTYPE TvGetLocalizedStringW(REFGUID id, ULONG capacity, WCHAR* out) override
    {
        auto found = texts.find(Installer::Text(id));
        if (found == texts.end() || (found->second.size() + 1) * 2 > capacity) return nullptr;
        std::copy(found->second.begin(), found->second.end(), out);
        out[found->second.size()] = 0;
        return out;
    }
};

// Deletes a key and everything below it.
void DeleteTree(const std::u16string& path)
{
    UNICODE_STRING name = tvtest::Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) return;
    for (;;) {
        alignas(8) UCHAR buffer[512];
        ULONG length = 0;
        if (!NT_SUCCESS(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &length))) break;
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        DeleteTree(path + u"\\" + std::u16string(info->Name, info->NameLength / sizeof(WCHAR)));
    }
    ZwDeleteKey(key);
    ZwClose(key);
}

void SetRefresh(ULONG value)
{
    const std::string text =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\BMix]\n"
        "\"Refresh\"=dword:" +
        std::to_string(value) + "\n";
    std::string error;
    ASSERT_EQ(TvRegLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
}

std::vector<UCHAR> Saved(const char16_t* value)
{
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!tvtest::ReadValue(kStateKey, value, &type, &data)) data.clear();
    return data;
}

// The saved record as Python's chunk module reads it.
std::string ReadWithPython(const std::vector<UCHAR>& record)
{
    const std::string path = cardtest::Out("topology_state.bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(record.data()), long(record.size()));
    const std::string command = std::string(CARD_PYTHON3) + " " + cardtest::SourceDir() +
                                "/tests/driver/miniport/topology/read_state.py " + path;
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    EXPECT_EQ(pclose(pipe), 0) << out;
    return out;
}

// The topology port with the miniport, as the installer binds them.
struct Filter {
    Installer* installer = new Installer;
    IPort* port = nullptr;
    IUnknown* miniport = nullptr;
    IPortTopologyExt* mixer = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    explicit Filter(bool withMixer = true)
    {
        if (withMixer) {
            installer->BindCard(0, IID_IhaBMixer, u"Mixer");
            mixer_ = static_cast<IhaBMixer*>(installer->components[0]);
        }
    }
    NTSTATUS Start()
    {
        EXPECT_EQ(CreateMiniportTopologyQ7X(&miniport, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        status = port->Init(nullptr, nullptr, miniport, installer, nullptr);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(port->QueryInterface(IID_IPortTopologyExt, reinterpret_cast<void**>(&mixer)), STATUS_SUCCESS);
        }
        return status;
    }
    // The request a port would hand the handler for this node.
    PCPROPERTY_REQUEST Request(ULONG node, ULONG verb, const PCPROPERTY_ITEM* item, void* instance, ULONG instanceSize,
                               void* value, ULONG valueSize) const
    {
        return {miniport, nullptr, node, item, verb, instanceSize, instance, valueSize, value, nullptr};
    }
    void Power(DEVICE_POWER_STATE state)
    {
        IPowerNotify* notify = nullptr;
        ASSERT_EQ(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<void**>(&notify)), STATUS_SUCCESS);
        POWER_STATE s;
        s.DeviceState = state;
        notify->PowerChangeNotify(s);
        notify->Release();
    }
    // The first node of this type, or PCFILTER_NODE.
    ULONG Node(const GUID& type) const
    {
        const PCFILTER_DESCRIPTOR* d = nullptr;
        static_cast<IMiniportTopology*>(miniport)->GetDescription(&d);
        for (ULONG i = 0; i < d->NodeCount; ++i)
            if (*d->Nodes[i].Type == type) return i;
        return PCFILTER_NODE;
    }
    IhaBMixerLine* Line(ULONG index) const
    {
        IhaBMixerLine* line = nullptr;
        EXPECT_GE(mixer_->GetLine(index, &line), 0);
        return line;
    }
    // The card's line recorded now, by its index; -1 for none.
    int RecordedLine() const
    {
        IhaBMixerLine* record = Line(kRecordLine);
        IhaBMixerLine* source = nullptr;
        mixer_->GetRecordLine(record, &source);
        int found = -1;
        for (ULONG i = 0; source != nullptr && i < 4; ++i) {
            IhaBMixerLine* line = Line(i);
            if (line == source) found = int(i);
            line->Release();
        }
        if (source != nullptr) source->Release();
        record->Release();
        return found;
    }
    void Record(ULONG index)
    {
        IhaBMixerLine* record = Line(kRecordLine);
        IhaBMixerLine* source = Line(index);
        EXPECT_EQ(mixer_->RecordLine(source, record), S_OK);
        source->Release();
        record->Release();
    }
    ~Filter()
    {
        if (mixer != nullptr) {
            mixer->ReleaseChildren();
            mixer->Release();
        }
        if (miniport != nullptr) {
            EXPECT_EQ(miniport->Release(), 0u);
        }
        if (port != nullptr) {
            EXPECT_EQ(port->Release(), 0u);
        }
        installer->Release();
    }
    static constexpr ULONG kWaveLine = 1, kRecordLine = 2, kCdLine = 3;
    IhaBMixer* mixer_ = nullptr;  // the installer's component 0
};

class TopologyMiniportTest : public pctest::PoolCheckedTest {
protected:
    static void SetUpTestSuite()
    {
        tvcard::CardDescription d;
        d.MixerLines = {{"Master", 17, false, 2}, {"Wave", 1, true, 2}, {"Record", 20, false, 2}, {"CD", 11, true, 2}};
        Rig::Start(d);
        // The OS services' string table caches the names a start looks up
        // for the suite's life: one start before the pool is counted.
        Filter f;
        f.Start();
    }
    static void TearDownTestSuite() { Rig::Finish(); }
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        ASSERT_NE(Rig::Current()->mgr, nullptr);
        DeleteTree(kMaker + u"\\OrvoQ7x");
        DeleteTree(kMaker + u"\\MixerName");
    }
};

// A volume set through the mixer's client face reaches the card's line and
// reads back; a change made at the card comes back as a control event.
TEST_F(TopologyMiniportTest, ValuesReachTheCardAndChangesComeBack)
{
    Filter f;
    ASSERT_EQ(f.Start(), STATUS_SUCCESS);
    pctest::EventTap tap;
    ASSERT_EQ(f.mixer->Advise(tap.Client()), STATUS_SUCCESS);

    MIXERLINEW line{};
    line.cbStruct = sizeof line;
    line.dwComponentType = 0x1005;  // the compact disc source
    ASSERT_EQ(f.mixer->GetLineInfo(&line, 3), STATUS_SUCCESS);
    auto* user = static_cast<PUCHAR>(TvUserAlloc(PAGE_SIZE));
    MIXERLINECONTROLSW controls{sizeof controls,       line.dwLineID,
                                {0x50030001},          1,
                                sizeof(MIXERCONTROLW), ULONG(reinterpret_cast<ULONG_PTR>(user))};
    ASSERT_EQ(f.mixer->GetLineControls(&controls, 2), STATUS_SUCCESS);
    const MIXERCONTROLW volume = *reinterpret_cast<MIXERCONTROLW*>(user);
    auto* values = reinterpret_cast<ULONG*>(user);
    values[0] = 0x8000;
    MIXERCONTROLDETAILS details{
        sizeof details, volume.dwControlID, 1, {0}, 4, ULONG(reinterpret_cast<ULONG_PTR>(user))};
    ASSERT_EQ(f.mixer->SetControlDetails(&details, 0), STATUS_SUCCESS);
    EXPECT_NEAR(double(Rig::Current()->card->MixerState()[Filter::kCdLine].Level), 32768.0, 2.0);
    values[0] = 0;
    ASSERT_EQ(f.mixer->GetControlDetails(&details, 0), STATUS_SUCCESS);
    EXPECT_NEAR(double(values[0]), 32768.0, 2.0);
    tap.Take();

    // Someone else turns the card's line down.
    IhaBMixerLine* cd = f.Line(Filter::kCdLine);
    BMIXPARAMVALUE quiet = {};
    quiet.Value[0] = 0x1000;
    ASSERT_EQ(cd->SetParam(BMIXPARAM_LEVEL, quiet), S_OK);
    cd->Release();
    const std::vector<MMEXLAT_EVENT> records = tap.Take();
    ASSERT_FALSE(records.empty()) << "the card's change reaches the client";
    EXPECT_EQ(records.back().Message, 977u);  // MM_MIXM_CONTROL_CHANGE
    EXPECT_EQ(records.back().Param2, volume.dwControlID);
    f.mixer->UnAdvise(tap.Client());
    TvUserFree(user);
}

// Requests the handlers refuse or answer before the descriptor is asked,
// one row each: handler, property id, verb, node kind, instance bytes and
// channel, value bytes; the status and the length of the answer.
TEST_F(TopologyMiniportTest, HandlersCheckTheRequestsShape)
{
    Filter f;
    ASSERT_EQ(f.Start(), STATUS_SUCCESS);
    enum Kind { Volume, Mute, Mux, Filter_ };
    struct Row {
        const char* what;
        PCPFNPROPERTY_HANDLER handler;
        ULONG id, verb;
        Kind node;
        ULONG instanceBytes, channel, valueBytes;
        NTSTATUS status;
        ULONG answered;  // bytes of the answer, when it succeeds
    };
    const ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, B = KSPROPERTY_TYPE_BASICSUPPORT;
    const Row rows[] = {
        {"level get", PropertyHandler_Level, 4, G, Volume, 4, 0, 4, STATUS_SUCCESS, 4},
        {"level get on channel 2", PropertyHandler_Level, 4, G, Volume, 4, 2, 4, STATUS_INVALID_PARAMETER, 0},
        {"level get without instance", PropertyHandler_Level, 4, G, Volume, 0, 0, 4, STATUS_INVALID_PARAMETER, 0},
        {"level set of 3 bytes", PropertyHandler_Level, 4, S, Volume, 4, 0, 3, STATUS_INVALID_PARAMETER, 0},
        {"level set of 8 bytes", PropertyHandler_Level, 4, S, Volume, 4, 0, 8, STATUS_INVALID_PARAMETER, 0},
        {"level set on every channel", PropertyHandler_Level, 4, S, Volume, 4, 0xFFFFFFFF, 4, STATUS_SUCCESS, 4},
        {"mid level", PropertyHandler_Level, 15, G, Volume, 4, 0, 4, STATUS_INVALID_PARAMETER, 0},
        {"level support, 72 bytes", PropertyHandler_Level, 4, B, Volume, 4, 0, 72, STATUS_SUCCESS, 72},
        {"level support, 48 bytes", PropertyHandler_Level, 4, B, Volume, 4, 0, 48, STATUS_SUCCESS, 40},
        {"level support, 8 bytes", PropertyHandler_Level, 4, B, Volume, 4, 0, 8, STATUS_SUCCESS, 4},
        {"level support, 3 bytes", PropertyHandler_Level, 4, B, Volume, 4, 0, 3, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"mute get on channel 1", PropertyHandler_OnOff, 13, G, Mute, 4, 1, 4, STATUS_NOT_SUPPORTED, 0},
        {"mute get", PropertyHandler_OnOff, 13, G, Mute, 4, 0, 4, STATUS_SUCCESS, 4},
        {"mute support, 72 bytes", PropertyHandler_OnOff, 13, B, Mute, 4, 0, 72, STATUS_SUCCESS, 40},
        {"mux support", PropertyHandler_Mux, 12, B, Mux, 4, 0, 72, STATUS_INVALID_PARAMETER, 0},
        {"mux get of 2 bytes", PropertyHandler_Mux, 12, G, Mux, 0, 0, 2, STATUS_INVALID_PARAMETER, 0},
        {"peak meter set", PropertyHandler_Peakmeter, 37, S, Volume, 4, 0, 4, STATUS_NOT_SUPPORTED, 0},
        {"peak meter get on channel 2", PropertyHandler_Peakmeter, 37, G, Volume, 4, 2, 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"peak meter support", PropertyHandler_Peakmeter, 37, B, Volume, 4, 0, 80, STATUS_SUCCESS, 72},
        {"super-mix table", PropertyHandler_SuperMixTable, 10, G, Volume, 4, 0, 4, STATUS_INVALID_PARAMETER, 0},
        {"CPU resources of a node", PropertyHandler_CpuResources, 33, G, Volume, 0, 0, 4, STATUS_SUCCESS, 4},
        {"CPU resources, 2 bytes", PropertyHandler_CpuResources, 33, G, Volume, 0, 0, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"CPU resources of the filter", PropertyHandler_CpuResources, 33, G, Filter_, 0, 0, 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"CPU resources support", PropertyHandler_CpuResources, 33, B, Filter_, 0, 0, 40, STATUS_SUCCESS, 40},
        {"CPU resources support, 20 bytes", PropertyHandler_CpuResources, 33, B, Filter_, 0, 0, 20, STATUS_SUCCESS, 4},
        {"CPU resources set", PropertyHandler_CpuResources, 33, S, Volume, 0, 0, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    const ULONG nodes[] = {f.Node(KSNODETYPE_VOLUME), f.Node(KSNODETYPE_MUTE), f.Node(KSNODETYPE_MUX), PCFILTER_NODE};
    ASSERT_NE(nodes[Volume], PCFILTER_NODE);
    ASSERT_NE(nodes[Mute], PCFILTER_NODE);
    ASSERT_NE(nodes[Mux], PCFILTER_NODE);
    for (const Row& row : rows) {
        const PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, row.id, G | S | B, row.handler};
        ULONG channel = row.channel;
        alignas(8) BYTE value[96] = {};
        *reinterpret_cast<LONG*>(value) = -0x60000;  // -6 dB, or "muted" for a switch
        if (row.node == Mute) *reinterpret_cast<LONG*>(value) = 0;
        PCPROPERTY_REQUEST r =
            f.Request(nodes[row.node], row.verb, &item, &channel, row.instanceBytes, value, row.valueBytes);
        EXPECT_EQ(row.handler(&r), row.status) << row.what;
        if (NT_SUCCESS(row.status)) {
            EXPECT_EQ(r.ValueSize, row.answered) << row.what;
        }
        if (row.verb == B && NT_SUCCESS(row.status) && row.answered >= 40) {
            const auto* d = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(value);
            EXPECT_EQ(d->DescriptionSize, row.handler == PropertyHandler_OnOff || row.id == 33 ? 40u : 72u) << row.what;
            EXPECT_EQ(d->PropTypeSet, KSPROPTYPESETID_General) << row.what;
        }
    }
}

// D0 to D3 saves the recording side, D3 to D0 puts it back; D1 does neither.
TEST_F(TopologyMiniportTest, PowerDownSavesAndPowerUpRestores)
{
    SetRefresh(0);
    Filter f;
    ASSERT_EQ(f.Start(), STATUS_SUCCESS);
    f.Record(Filter::kCdLine);
    f.Power(PowerDeviceD3);
    const std::vector<UCHAR> saved = Saved(u"State");
    ASSERT_FALSE(saved.empty());
    const std::string text = ReadWithPython(saved);
    EXPECT_NE(text.find("source {7A1E0B80-000B-4E0A-9F3B-2C5A0D1E4B01} state 1"), std::string::npos) << text;
    EXPECT_NE(text.find("source {7A1E0B80-0001-4E0A-9F3B-2C5A0D1E4B01} state 0"), std::string::npos) << text;
    ULONG type = 0;
    std::vector<UCHAR> size;
    ASSERT_TRUE(tvtest::ReadValue(kStateKey, u"Size", &type, &size));
    EXPECT_EQ(type, ULONG(REG_DWORD));
    EXPECT_EQ(*reinterpret_cast<const ULONG*>(size.data()), saved.size());

    f.Record(Filter::kWaveLine);  // lost while the card slept
    f.Power(PowerDeviceD0);
    EXPECT_EQ(f.RecordedLine(), int(Filter::kCdLine));

    // A light sleep neither saves nor restores.
    DeleteTree(kStateKey);
    f.Record(Filter::kWaveLine);
    f.Power(PowerDeviceD1);
    f.Record(Filter::kCdLine);
    f.Power(PowerDeviceD0);
    EXPECT_TRUE(Saved(u"State").empty());
    EXPECT_EQ(f.RecordedLine(), int(Filter::kCdLine));
}

// A first start stores the configured default and applies it; "Refresh"
// replaces a saved state with the default at every start.
TEST_F(TopologyMiniportTest, DefaultStateAtFirstStartAndOnRefresh)
{
    std::vector<UCHAR> cdRecorded, waveRecorded;
    {
        Filter f;
        ASSERT_EQ(f.Start(), STATUS_SUCCESS);
        f.Record(Filter::kCdLine);
        f.Power(PowerDeviceD3);
        cdRecorded = Saved(u"State");
        f.Power(PowerDeviceD0);
        f.Record(Filter::kWaveLine);
        f.Power(PowerDeviceD3);
        waveRecorded = Saved(u"State");
        f.Power(PowerDeviceD0);
    }
    ASSERT_FALSE(cdRecorded.empty());
    ASSERT_NE(cdRecorded, waveRecorded);

    DeleteTree(kMaker + u"\\OrvoQ7x");
    {
        Filter f;
        SetDefaultState(f.installer, cdRecorded);
        f.Record(Filter::kWaveLine);
        ASSERT_EQ(f.Start(), STATUS_SUCCESS);
        EXPECT_EQ(Saved(u"State"), cdRecorded) << "the default is stored";
        EXPECT_EQ(f.RecordedLine(), int(Filter::kCdLine)) << "and applied";
        f.Record(Filter::kWaveLine);
        f.Power(PowerDeviceD3);
        f.Power(PowerDeviceD0);
    }
    // Leaving saved the wave state; a start without refresh keeps it.
    EXPECT_EQ(Saved(u"State"), waveRecorded);
    SetRefresh(1);
    {
        Filter f;
        SetDefaultState(f.installer, cdRecorded);
        ASSERT_EQ(f.Start(), STATUS_SUCCESS);
        EXPECT_EQ(Saved(u"State"), cdRecorded);
        EXPECT_EQ(f.RecordedLine(), int(Filter::kCdLine));
    }
    SetRefresh(0);

    // A default larger than a state record is not stored.
    DeleteTree(kMaker + u"\\OrvoQ7x");
    {
        Filter f;
        std::vector<UCHAR> huge(TOPO_STATE_MAX + 4, 0);
        std::copy(cdRecorded.begin(), cdRecorded.end(), huge.begin());
        SetDefaultState(f.installer, huge);
        ASSERT_EQ(f.Start(), STATUS_SUCCESS);
        ULONG type = 0;
        std::vector<UCHAR> size;
        EXPECT_TRUE(Saved(u"State").size() != huge.size());
        if (tvtest::ReadValue(kStateKey, u"Size", &type, &size)) {
            EXPECT_LE(*reinterpret_cast<const ULONG*>(size.data()), TOPO_STATE_MAX);
        }
    }
}

// Damaged saved states change nothing: the recording source stays, and the
// filter starts.
TEST_F(TopologyMiniportTest, DamagedSavedStatesChangeNothing)
{
    std::vector<UCHAR> cdRecorded;
    {
        Filter f;
        ASSERT_EQ(f.Start(), STATUS_SUCCESS);
        f.Record(Filter::kCdLine);
        f.Power(PowerDeviceD3);
        cdRecorded = Saved(u"State");
        f.Power(PowerDeviceD0);
    }
    ASSERT_GT(cdRecorded.size(), 40u);
    struct Row {
        const char* what;
        ULONG size;
        std::vector<UCHAR> state;
    };
    std::vector<UCHAR> garbage(cdRecorded.size(), 0xA5);
    std::vector<UCHAR> truncated(cdRecorded.begin(), cdRecorded.begin() + 40);
    std::vector<UCHAR> longSize = cdRecorded;
    longSize[7] = 0xFF;  // the root list claims more than the record holds
    const Row rows[] = {
        {"size 0", 0, cdRecorded},
        {"size above a record", TOPO_STATE_MAX + 1, cdRecorded},
        {"size beyond the state read", ULONG(cdRecorded.size()), truncated},
        {"not a state record", ULONG(garbage.size()), garbage},
        {"root larger than the record", ULONG(longSize.size()), longSize},
    };
    for (const Row& row : rows) {
        DeleteTree(kMaker + u"\\OrvoQ7x");
        std::string text =
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\MME\\Mixer\\"
            "{00000000-00000000-00000000-00000000-00000000-00000000}]\n\"Size\"=dword:";
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", unsigned(row.size));
        text += std::string(hex) + "\n\"State\"=hex:";
        for (size_t i = 0; i < row.state.size(); ++i) {
            std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : ",", row.state[i]);
            text += hex;
        }
        text += "\n";
        std::string error;
        ASSERT_EQ(TvRegLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
        Filter f;
        f.Record(Filter::kWaveLine);
        EXPECT_EQ(f.Start(), STATUS_SUCCESS) << row.what;
        EXPECT_EQ(f.RecordedLine(), int(Filter::kWaveLine)) << row.what;
    }
}

// Readable names of the pins and nodes the string table knows appear under
// the card's name key; names it does not know are left out.
TEST_F(TopologyMiniportTest, ReadableNamesUnderTheCardsKey)
{
    StringTable strings;
    // The wave line's long and short names, as the card reports them.
    const GUID waveLong = {0x7A1E0B80, 0x0001, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
    const GUID waveShort = {0x7A1E0B80, 0x0081, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
    strings.texts[Installer::Text(waveLong)] = u"Wave Output Volume";
    strings.texts[Installer::Text(waveShort)] = u"Wave";
    // The other lines' short names, and the three names written besides the pins'
    // and nodes': pin 0's legacy connector and wave-out mix, the last pin's
    // alias {132842CF-6422-4BC4-AAE4-A9CBE025D2D6}.
    for (USHORT strip : {11, 17, 20}) {
        const GUID name = {0x7A1E0B80, USHORT(0x80 | strip), 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
        strings.texts[Installer::Text(name)] = u"S" + std::u16string(1, char16_t(u'A' + strip));
    }
    const GUID legacy = {0xDFF21FE4, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID waveOutMix = {0x185FEE00, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
    const GUID lastPin = {0x132842CF, 0x6422, 0x4BC4, {0xAA, 0xE4, 0xA9, 0xCB, 0xE0, 0x25, 0xD2, 0xD6}};
    strings.texts[Installer::Text(legacy)] = u"Legacy Connector";
    strings.texts[Installer::Text(waveOutMix)] = u"Wave Out Mix";
    strings.texts[Installer::Text(lastPin)] = u"Last Pin Alias";
    // The table stands in for the OS services' own string facet meanwhile.
    IasOSSrv* os = Rig::Current()->os;
    IasTvString* own = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&own)), S_OK);
    own->Release();
    auto* ownUnknown = reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(own));
    ASSERT_EQ(os->UnregisterAggregate(ownUnknown), S_OK);
    ASSERT_EQ(os->RegisterAggregate(reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(&strings))), S_OK);
    {
        Filter f;
        EXPECT_EQ(f.Start(), STATUS_SUCCESS);
    }
    os->UnregisterAggregate(reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(&strings)));
    EXPECT_EQ(os->RegisterAggregate(ownUnknown), S_OK);
    ULONG type = 0;
    std::u16string text;
    ASSERT_TRUE(tvtest::ReadText(kNamesKey, u"Wave Output Volume", &type, &text)) << TvRegDumpText(kNamesKey.c_str());
    EXPECT_EQ(type, ULONG(REG_SZ));
    EXPECT_EQ(text, std::u16string(u"Wave\0", 5));
    for (const char16_t* alias : {u"Legacy Connector", u"Wave Out Mix", u"Last Pin Alias"}) {
        ASSERT_TRUE(tvtest::ReadText(kNamesKey, alias, &type, &text)) << TvRegDumpText(kNamesKey.c_str());
        EXPECT_GT(text.size(), 1u) << "a line's short name and its terminator";
    }
    std::vector<UCHAR> none;
    EXPECT_FALSE(tvtest::ReadValue(kNamesKey, u"", &type, &none));
}

// Without its mixer the miniport fails to start and holds nothing.
TEST_F(TopologyMiniportTest, NoMixerFailsAndHoldsNothing)
{
    Filter f(false);
    const LONG adapterRefs = f.installer->adapter->Refs();
    EXPECT_EQ(f.Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(f.installer->adapter->Refs(), adapterRefs);
    EXPECT_EQ(f.installer->Refs(), 1);
}

}  // namespace
