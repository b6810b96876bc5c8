// The topology port over the real topology descriptor of a small card (the
// hardware abstraction's mixer faked as in the descriptor's own tests): the
// handlers route node requests into the descriptor as the topology
// miniport does, so mixer values cross both conversions and reach the
// card's lines, and a change on the card reaches an advised client.
#include <gtest/gtest.h>

#include "card.h"
#include "port_doubles.h"
#include "topohandlers.h"

namespace {

CMixerFilterDescriptor* gDescriptor = nullptr;

NTSTATUS Route(PPCPROPERTY_REQUEST r)
{
    return r->Verb == KSPROPERTY_TYPE_SET ? gDescriptor->Set(r) : gDescriptor->Get(r);
}

}  // namespace

NTSTATUS PropertyHandler_Level(PPCPROPERTY_REQUEST r) { return Route(r); }
NTSTATUS PropertyHandler_OnOff(PPCPROPERTY_REQUEST r) { return Route(r); }
NTSTATUS PropertyHandler_Mux(PPCPROPERTY_REQUEST r) { return Route(r); }
NTSTATUS PropertyHandler_Peakmeter(PPCPROPERTY_REQUEST r) { return Route(r); }
NTSTATUS PropertyHandler_SuperMixTable(PPCPROPERTY_REQUEST) { return STATUS_NOT_SUPPORTED; }
NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST) { return STATUS_NOT_SUPPORTED; }
NTSTATUS EventHandler_Control(PPCEVENT_REQUEST) { return STATUS_SUCCESS; }

namespace {

// The descriptor's change events go to the port, as the miniport registers them.
void ToPort(MIXEREVENT_REQUEST* r)
{
    static_cast<IPortEvents*>(r->Context)
        ->GenerateEventList(nullptr, r->EventId, r->PinEvent, r->PinId, r->NodeEvent, r->NodeId);
}

TEST(TopologyOverTheCard, ValuesReachTheCardAndChangesComeBack)
{
    TvRegReset();
    topotest::CardA card;
    auto* descriptor = new CMixerFilterDescriptor;
    ASSERT_EQ(descriptor->Initialize(&card.mixer), STATUS_SUCCESS);
    gDescriptor = descriptor;
    const PCFILTER_DESCRIPTOR filter = {0,
                                        nullptr,
                                        sizeof(PCPIN_DESCRIPTOR),
                                        descriptor->PinCount(),
                                        descriptor->Pins(),
                                        sizeof(PCNODE_DESCRIPTOR),
                                        descriptor->NodeCount(),
                                        descriptor->Nodes(),
                                        descriptor->ConnectionCount(),
                                        descriptor->Connections(),
                                        0,
                                        nullptr};
    auto* miniport = new pctest::TopologyMiniportDouble(&filter);
    IPort* port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    ASSERT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    IPortTopologyExt* mixer = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortTopologyExt, reinterpret_cast<void**>(&mixer)), STATUS_SUCCESS);
    IPortEvents* events = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&events)), STATUS_SUCCESS);
    ASSERT_EQ(descriptor->SetEventHandler(ToPort, events), STATUS_SUCCESS);
    pctest::EventTap tap;
    ASSERT_EQ(mixer->Advise(tap.Client()), STATUS_SUCCESS);

    // The speakers come first; one of their sources is the compact disc.
    MIXERLINEW line{};
    line.cbStruct = sizeof line;
    ASSERT_EQ(mixer->GetLineInfo(&line, 0), STATUS_SUCCESS);
    EXPECT_EQ(line.dwComponentType, 4u);
    line.dwComponentType = 0x1005;
    ASSERT_EQ(mixer->GetLineInfo(&line, 3), STATUS_SUCCESS);
    const ULONG cdLine = line.dwLineID;
    EXPECT_EQ(line.dwDestination, 0u);
    auto* user = static_cast<PUCHAR>(TvUserAlloc(PAGE_SIZE));
    MIXERLINECONTROLSW controls{
        sizeof controls, cdLine, {0x50030001}, 1, sizeof(MIXERCONTROLW), ULONG(reinterpret_cast<ULONG_PTR>(user))};
    ASSERT_EQ(mixer->GetLineControls(&controls, 2), STATUS_SUCCESS);
    const MIXERCONTROLW volume = *reinterpret_cast<MIXERCONTROLW*>(user);

    // Set left and right: the card's line is written, and the values read back.
    auto* values = reinterpret_cast<ULONG*>(user);
    values[0] = 32768;
    values[1] = 65535;
    MIXERCONTROLDETAILS details{
        sizeof details, volume.dwControlID, 2, {0}, 4, ULONG(reinterpret_cast<ULONG_PTR>(user))};
    const size_t writes = card.cd->writes.size();
    ASSERT_EQ(mixer->SetControlDetails(&details, 0), STATUS_SUCCESS);
    EXPECT_GT(card.cd->writes.size(), writes);
    values[0] = values[1] = 0;
    ASSERT_EQ(mixer->GetControlDetails(&details, 0), STATUS_SUCCESS);
    EXPECT_NEAR(double(values[0]), 32768.0, 2.0);
    EXPECT_NEAR(double(values[1]), 65535.0, 2.0);
    std::vector<MMEXLAT_EVENT> records = tap.Take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().Message, 977u);
    EXPECT_EQ(records.front().Param2, volume.dwControlID);

    // A change on the card: the line tells its sink.
    card.cd->sink->OnEvent(BMIXEVENT_PARAM_CHANGED, BMIXPARAM_CHANNELLEVELS, card.cd->context);
    records = tap.Take();
    ASSERT_FALSE(records.empty()) << "the card's change reaches the client";
    EXPECT_EQ(records.back().Message, 977u);
    EXPECT_EQ(records.back().Param2, volume.dwControlID);

    mixer->UnAdvise(tap.Client());
    descriptor->SetEventHandler(nullptr, nullptr);
    events->Release();
    mixer->Release();
    EXPECT_EQ(port->Release(), 0u);
    miniport->Release();
    TvUserFree(user);
    delete descriptor;
    gDescriptor = nullptr;
}

}  // namespace
