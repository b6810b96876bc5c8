// A small card for the topology tests, and helpers to drive the descriptor
// the way the miniport's property handlers do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_bmixer.h"
#include "topodescriptor.h"
#include "tvnew.h"

namespace topotest {

const GUID kCdName = {0xC0C0C0C0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const GUID kWaveName = {0xAAAA0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const GUID kSpeakerName = {0x5BEA0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const GUID kRecordName = {0x4EC00001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

const LONG kDb = 65536;  // 1 dB in the kernel-streaming unit

// Card A: a recordable CD with channel levels, a wave source with a single
// level (listed after the CD, numbered first), speakers with a mute, and the
// recording destination. The nodes and connections it gives are worked out
// by hand in descriptor_test.cpp.
struct CardA {
    CardA()
    {
        cd = mixer.Add(11, true, BMIXPARAM_CHANNELLEVELS | BMIXPARAM_MUTE, 2, 17, true, 0, kCdName);
        wave = mixer.Add(1, true, BMIXPARAM_LEVEL | BMIXPARAM_MUTE, 2, 17, false, 0, kWaveName);
        speakers = mixer.Add(17, false, BMIXPARAM_MUTE, 2, 0, false, 0, kSpeakerName);
        record = mixer.Add(20, false, BMIXPARAM_CHANNELLEVELS, 2, 0, false, 0, kRecordName);
    }
    FakeMixer mixer;
    FakeLine* cd;
    FakeLine* wave;
    FakeLine* speakers;
    FakeLine* record;
};

// Node numbers of card A.
enum : ULONG {
    kSpkMute = 0,
    kSpkVolume = 1,
    kSpkSum = 2,
    kCdLevels = 3,
    kCdMute = 4,
    kWaveLevel = 5,
    kWaveMute = 6,
    kRecMux = 7,
    kCdRecordLevel = 8,
};

// Checks that the kernel pool items of one descriptor all come back.
class PoolCheck {
public:
    PoolCheck() : items_(TvPoolOutstandingBlocks(TV_TAG_OBJECT)), arrays_(TvPoolOutstandingBlocks(TV_TAG_DDK)) {}
    ~PoolCheck()
    {
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), items_);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), arrays_);
    }

private:
    ULONG items_, arrays_;
};

struct Request {
    ULONG channel = 0;
    LONG value = 0;
    PCPROPERTY_REQUEST pc = {};

    Request(ULONG node, ULONG ch, LONG v = 0) : channel(ch), value(v)
    {
        pc.Node = node;
        pc.Instance = &channel;
        pc.InstanceSize = sizeof(channel);
        pc.Value = &value;
        pc.ValueSize = sizeof(value);
    }
};

inline NTSTATUS SetNode(CMixerFilterDescriptor& d, ULONG node, ULONG channel, LONG value)
{
    Request r(node, channel, value);
    return d.Set(&r.pc);
}

// The node's value on channel, or the failing status in *status.
inline LONG GetNode(CMixerFilterDescriptor& d, ULONG node, ULONG channel, NTSTATUS* status = nullptr)
{
    Request r(node, channel);
    NTSTATUS s = d.Get(&r.pc);
    if (status != nullptr) {
        *status = s;
    } else {
        EXPECT_EQ(s, STATUS_SUCCESS) << "node " << node << " channel " << channel;
    }
    if (NT_SUCCESS(s)) {
        EXPECT_EQ(r.pc.ValueSize, 4u);
    }
    return r.value;
}

// Event records the descriptor raised.
struct EventLog {
    static void Handler(MIXEREVENT_REQUEST* request)
    {
        static_cast<EventLog*>(request->Context)->events.push_back(*request);
    }
    std::vector<MIXEREVENT_REQUEST> events;
};

}  // namespace topotest
