// Doubles of the DirectMusic port and what it hands a DirectMusic
// miniport's streams (the event allocator, the master clock, a sink), shared
// by the DirectMusic miniports' tests.
#pragma once

#include <deque>
#include <vector>

#include "dmusks.h"
#include "midi_doubles.h"

namespace miditest {

class PortDMus : public pctest::UnusedPortMethods<IPortDMus> {
public:
    int notifies = 0;
    IServiceGroup* registered = nullptr;
    void STDMETHODCALLTYPE Notify(IServiceGroup*) override { ++notifies; }
    void STDMETHODCALLTYPE RegisterServiceGroup(IServiceGroup* group) override { registered = group; }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPortDMus}; }
};

// What a chain handed over held, event by event.
struct Seen {
    Bytes bytes;
    REFERENCE_TIME time;
    USHORT group, flags;
    PDMUS_KERNEL_EVENT event;
};

inline std::vector<Seen> Flatten(PDMUS_KERNEL_EVENT chain)
{
    std::vector<Seen> seen;
    for (PDMUS_KERNEL_EVENT e = chain; e != nullptr; e = e->pNextEvt) {
        const BYTE* data = e->cbEvent <= sizeof(e->uData.abData) ? e->uData.abData : e->uData.pbData;
        seen.push_back({Bytes(data, data + e->cbEvent), e->ullPresTime100ns, e->usChannelGroup, e->usFlags, e});
    }
    return seen;
}

// A sink that keeps what it was given.
class Sink : public pctest::Double<IMXF> {
public:
    std::vector<Seen> got;
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT chain) override
    {
        for (const Seen& s : Flatten(chain)) got.push_back(s);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(IMXF*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(IMXF*) override { return STATUS_SUCCESS; }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMXF}; }
};

// A fixed pool of events; what comes back is recorded and free again.
class Allocator : public pctest::Double<IAllocatorMXF> {
public:
    explicit Allocator(size_t count) : events(count)
    {
        for (DMUS_KERNEL_EVENT& e : events) free.push_back(&e);
    }
    std::vector<DMUS_KERNEL_EVENT> events;
    std::deque<PDMUS_KERNEL_EVENT> free;
    std::vector<Seen> back;  // in the order given back

    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT chain) override
    {
        for (const Seen& s : Flatten(chain)) {
            back.push_back(s);
            free.push_back(s.event);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(IMXF*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(IMXF*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetMessage(PDMUS_KERNEL_EVENT* out) override
    {
        *out = nullptr;
        if (free.empty()) return STATUS_INSUFFICIENT_RESOURCES;
        *out = free.front();
        free.pop_front();
        **out = {};
        return STATUS_SUCCESS;
    }
    USHORT STDMETHODCALLTYPE GetBufferSize() override { return 0; }
    NTSTATUS STDMETHODCALLTYPE GetBuffer(PBYTE*) override { return STATUS_NOT_IMPLEMENTED; }
    void STDMETHODCALLTYPE PutBuffer(PBYTE) override {}

    // An event of these bytes (inline up to the data word's size, else kept
    // here), before next in a chain.
    PDMUS_KERNEL_EVENT Make(const Bytes& bytes, PDMUS_KERNEL_EVENT next = nullptr)
    {
        PDMUS_KERNEL_EVENT e = nullptr;
        EXPECT_EQ(GetMessage(&e), STATUS_SUCCESS);
        if (e == nullptr) return next;
        e->cbStruct = sizeof(DMUS_KERNEL_EVENT);
        e->cbEvent = USHORT(bytes.size());
        if (bytes.size() <= sizeof(e->uData.abData)) {
            std::copy(bytes.begin(), bytes.end(), e->uData.abData);
        } else {
            kept.push_back(bytes);
            e->uData.pbData = kept.back().data();
        }
        e->pNextEvt = next;
        return e;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMXF, &IID_IAllocatorMXF}; }
    std::deque<Bytes> kept;
};

// PutMessage as the port calls it, at DISPATCH_LEVEL.
inline void PutAtDispatch(IMXF* stream, PDMUS_KERNEL_EVENT chain)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(stream->PutMessage(chain), STATUS_SUCCESS);
    KeLowerIrql(old);
}

class Clock : public pctest::Double<IMasterClock> {
public:
    REFERENCE_TIME now = 0;
    NTSTATUS STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) override
    {
        *time = now;
        return STATUS_SUCCESS;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMasterClock}; }
};

}  // namespace miditest
