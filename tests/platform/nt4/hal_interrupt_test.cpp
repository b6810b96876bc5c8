// Interrupt lines: vectors and levels, shared level-sensitive delivery,
// synchronisation with the service routines and connection rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal.h"
#include "keirql.h"
#include "kelocks.h"

namespace {

// The line that the delivery and connection tests share. By the table in VectorsAndLevels it has
// vector 0x3B and level 16, the numbers these tests expect.
constexpr ULONG kIrq = 11;

// A simulated device on the line and the record of what its routine saw.
struct Device {
    // Tells apart the devices that hold the same line, as each source raises and drops it
    // separately.
    ULONG source;
    bool claims;             // whether the routine checks its device (else it never claims)
    bool asserting = false;  // the device holds its line up
    // Compared with calls, which counts each run of the routine, so a test that reuses a device
    // must reset calls first.
    int releaseAfter = 1;    // claimed calls after which the device drops its line
    int calls = 0;
    std::vector<KIRQL> irqls = {};
    std::string* log = nullptr;
    char tag = '?';
};

// The flag is set before the line goes up because the service routine can run inside
// TvHalSetInterruptLine; set later, it would make the routine decline its own interrupt.
void Raise(Device* d)
{
    d->asserting = true;
    TvHalSetInterruptLine(kIrq, d->source, TRUE);
}

// Notes the call and its level first, so that declined calls are recorded too. It claims only for
// a checking device that is asserting, and still returns TRUE on the call that drops the line.
BOOLEAN NTAPI Service(PKINTERRUPT, PVOID context)
{
    auto* d = static_cast<Device*>(context);
    ++d->calls;
    d->irqls.push_back(KeGetCurrentIrql());
    if (d->log != nullptr) {
        d->log->push_back(d->tag);
    }
    if (!d->claims || !d->asserting) {
        return FALSE;
    }
    if (d->calls >= d->releaseAfter) {
        d->asserting = false;
        TvHalSetInterruptLine(kIrq, d->source, FALSE);
    }
    return TRUE;
}

// The lock's address is passed to IoConnectInterrupt, so the Connection must stay in place until
// it is disconnected.
struct Connection {
    PKINTERRUPT interrupt = nullptr;
    KSPIN_LOCK lock;
};

// Looks up vector, level and affinity for the line and connects Service with d as its context. The
// one level serves as both Irql and SynchronizeIrql.
NTSTATUS Connect(Connection* c, Device* d, KINTERRUPT_MODE mode = LevelSensitive, BOOLEAN shared = TRUE)
{
    KIRQL irql;
    KAFFINITY affinity;
    ULONG vector = HalGetInterruptVector(PCIBus, 0, kIrq, kIrq, &irql, &affinity);
    KeInitializeSpinLock(&c->lock);
    return IoConnectInterrupt(&c->interrupt, Service, d, &c->lock, vector, irql, irql, mode, shared, affinity, FALSE);
}

TEST(Interrupts, VectorsAndLevels)
{
    // The vector is 0x30 plus the level and the IRQL is 27 minus it: level 11 gives 0x3B and 16.
    // Level 16 and the VME bus give zeros throughout.
    struct Case {
        INTERFACE_TYPE type;
        ULONG level;
        ULONG vector;
        KIRQL irql;
        KAFFINITY affinity;
    } cases[] = {
        {PCIBus, 11, 0x3B, 16, 1}, {Isa, 5, 0x35, 22, 1}, {PCIBus, 0, 0x30, 27, 1},
        {PCIBus, 16, 0, 0, 0},     {VMEBus, 5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Filled with a value that no row expects, so the zeros in the last rows prove that the
        // call wrote them.
        KIRQL irql = 0xEE;
        KAFFINITY affinity = 0xEE;
        EXPECT_EQ(HalGetInterruptVector(c.type, 0, c.level, c.level, &irql, &affinity), c.vector) << c.level;
        EXPECT_EQ(irql, c.irql);
        EXPECT_EQ(affinity, c.affinity);
    }
}

TEST(Interrupts, SharedLineRunsRoutinesUntilOneClaims)
{
    std::string log;
    Device first{0, false};
    Device second{1, true};
    first.log = second.log = &log;
    first.tag = 'A';
    second.tag = 'B';
    Connection a, b;
    ASSERT_EQ(Connect(&a, &first), STATUS_SUCCESS);
    ASSERT_EQ(Connect(&b, &second), STATUS_SUCCESS);
    // The counts may already include other tests' interrupts, so only the differences from here
    // are checked.
    ULONG claimed0, unclaimed0;
    TvHalInterruptCounts(kIrq, &claimed0, &unclaimed0);

    Raise(&second);
    EXPECT_EQ(log, "AB");
    EXPECT_EQ(second.irqls, std::vector<KIRQL>{16}) << "routines run at the line's level";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // A device that keeps its level-sensitive line up is served again.
    log.clear();
    // One call is left over from the first raise. Without the reset the device would drop its line
    // after two more rounds, and the log would read ABAB.
    second.calls = 0;
    second.releaseAfter = 3;
    Raise(&second);
    EXPECT_EQ(log, "ABABAB");

    // Nobody claims: the line is served once and counted as unclaimed.
    log.clear();
    // Source 5 has no Device here, and second is no longer asserting, so both routines decline.
    TvHalSetInterruptLine(kIrq, 5, TRUE);
    EXPECT_EQ(log, "AB");
    TvHalSetInterruptLine(kIrq, 5, FALSE);
    ULONG claimed, unclaimed;
    TvHalInterruptCounts(kIrq, &claimed, &unclaimed);
    // One claim came from the first raise and three from the line that stayed up.
    EXPECT_EQ(claimed - claimed0, 4u);
    EXPECT_EQ(unclaimed - unclaimed0, 1u);

    IoDisconnectInterrupt(b.interrupt);
    log.clear();
    Raise(&second);
    EXPECT_EQ(log, "A") << "a disconnected routine is not called";
    // With its routine disconnected nothing drops the line for second, so the test does it before
    // going on.
    TvHalSetInterruptLine(kIrq, second.source, FALSE);
    IoDisconnectInterrupt(a.interrupt);
}

struct SyncCall {
    Device* device;
    KIRQL irql = 0;
    std::string* log;
};

// Raises the interrupt from within the synchronized routine and logs only afterwards. If the
// service routine could break in, the log would read Is instead of sI.
BOOLEAN NTAPI RaiseInside(PVOID context)
{
    auto* s = static_cast<SyncCall*>(context);
    s->irql = KeGetCurrentIrql();
    Raise(s->device);
    s->log->push_back('s');  // the interrupt waits until this routine is done
    return TRUE;
}

TEST(Interrupts, SynchronizedRoutinesExcludeTheServiceRoutine)
{
    std::string log;
    Device device{2, true};
    device.log = &log;
    device.tag = 'I';
    Connection c;
    ASSERT_EQ(Connect(&c, &device), STATUS_SUCCESS);
    SyncCall call{&device, 0, &log};
    EXPECT_TRUE(KeSynchronizeExecution(c.interrupt, RaiseInside, &call));
    EXPECT_EQ(call.irql, 16);
    EXPECT_EQ(log, "sI");
    EXPECT_FALSE(KeSynchronizeExecution(nullptr, RaiseInside, &call)) << "no interrupt object, no call";
    IoDisconnectInterrupt(c.interrupt);
}

TEST(Interrupts, ConnectionRules)
{
    Device d{3, true};
    Connection shared;
    ASSERT_EQ(Connect(&shared, &d), STATUS_SUCCESS);
    Connection other;
    EXPECT_EQ(Connect(&other, &d, LevelSensitive, FALSE), STATUS_INVALID_PARAMETER) << "an exclusive connection";
    EXPECT_EQ(Connect(&other, &d, Latched, TRUE), STATUS_INVALID_PARAMETER) << "another mode";
    PKINTERRUPT i = nullptr;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Vector, level, mode and sharing all fit the live connection, so the 15 below 16 is the only
    // ground for refusal.
    EXPECT_EQ(IoConnectInterrupt(&i, Service, &d, &lock, 0x3B, 16, 15, LevelSensitive, TRUE, 1, FALSE),
              STATUS_INVALID_PARAMETER)
        << "SynchronizeIrql below Irql";
    EXPECT_EQ(IoConnectInterrupt(&i, Service, &d, &lock, 0x20, 16, 16, LevelSensitive, TRUE, 1, FALSE),
              STATUS_INVALID_PARAMETER)
        << "no IRQ's vector";
    // Once the last shared connection is gone, the exclusive request refused above succeeds.
    IoDisconnectInterrupt(shared.interrupt);
    ASSERT_EQ(Connect(&other, &d, LevelSensitive, FALSE), STATUS_SUCCESS) << "the line is free again";
    IoDisconnectInterrupt(other.interrupt);
}

}  // namespace
