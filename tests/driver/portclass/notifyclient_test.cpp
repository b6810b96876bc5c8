// Notify clients: event records and pending event requests pair up first in
// first out; cancellation while queued, before queueing and while an event
// arrives; destruction with requests pending; events dropped when the pool
// is out; the manager's broadcast and its references.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "notifyclient.h"

namespace {

// The priority boost each request was completed with.
std::mutex gBoostLock;
std::map<PIRP, CCHAR> gBoosts;

CCHAR BoostOf(PIRP irp)
{
    std::lock_guard<std::mutex> hold(gBoostLock);
    auto it = gBoosts.find(irp);
    return it != gBoosts.end() ? it->second : CCHAR(-1);
}

}  // namespace

// The kernel's routine as this program sees it: noted, then the stand-in's own.
extern "C" VOID FASTCALL IofCompleteRequest(PIRP irp, CCHAR boost)
{
    {
        std::lock_guard<std::mutex> hold(gBoostLock);
        gBoosts[irp] = boost;
    }
    using Routine = VOID(FASTCALL*)(PIRP, CCHAR);
    static const auto kernel = reinterpret_cast<Routine>(dlsym(RTLD_NEXT, "IofCompleteRequest"));
    kernel(irp, boost);
}

namespace {

constexpr ULONG kEventCode = CTL_CODE(0xA1FF, 0x47, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Runs inside the cancel routine before the request goes to DequeueIrp, as
// when an event arrives on another processor at that moment.
void (*gBeforeDequeue)(CNotifyClient* client) = nullptr;

CNotifyClient* ClientOf(PDEVICE_OBJECT device) { return *static_cast<CNotifyClient**>(device->DeviceExtension); }

VOID NTAPI CancelEventRequest(PDEVICE_OBJECT device, PIRP irp)
{
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    if (gBeforeDequeue != nullptr) gBeforeDequeue(ClientOf(device));
    EXPECT_EQ(ClientOf(device)->DequeueIrp(irp), STATUS_CANCELLED);
}

NTSTATUS NTAPI QueueEventRequest(PDEVICE_OBJECT device, PIRP irp)
{
    return ClientOf(device)->QueueIrp(irp, CancelEventRequest);
}

NTSTATUS NTAPI EventDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QueueEventRequest;
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(CNotifyClient*), nullptr, FILE_DEVICE_SOUND, 0, FALSE, &device);
    if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

// One event request. The IRP stays the test's after completion (its
// completion routine keeps it), so that it can be inspected and cancelled
// late without harm; the output bytes that were not written keep 0xEE.
struct EventRequest {
    PIRP Irp = nullptr;
    UCHAR Output[32];
    std::atomic<int> Completions{0};
    NTSTATUS Returned = STATUS_PENDING;

    ~EventRequest()
    {
        if (Irp != nullptr) IoFreeIrp(Irp);
    }
    bool Completed() const { return Completions.load() != 0; }
    NTSTATUS Status() const { return Irp->IoStatus.Status; }
    ULONG_PTR Information() const { return Irp->IoStatus.Information; }
    MMEXLAT_EVENT Record() const
    {
        MMEXLAT_EVENT record;
        std::memcpy(&record, Output, sizeof(record));
        return record;
    }
};

NTSTATUS NTAPI KeepRequest(PDEVICE_OBJECT, PIRP, PVOID context)
{
    static_cast<EventRequest*>(context)->Completions.fetch_add(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class NotifyClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gBeforeDequeue = nullptr;
        objects_ = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
        records_ = TvPoolOutstandingBlocks(TV_TAG_DDK);
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TvNotifyTest", EventDriverEntry, u"", &driver_), STATUS_SUCCESS);
        device_ = driver_->DeviceObject;
        ASSERT_TRUE(FreshClient());
    }

    void TearDown() override
    {
        if (client_ != nullptr) {
            EXPECT_EQ(client_->Release(), 0u);
        }
        requests_.clear();
        TvIoDeleteDriver(driver_);
        gBeforeDequeue = nullptr;
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects_) << "'PcNw' blocks leaked";
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), records_) << "'Ddk ' records leaked";
    }

    static CNotifyClient* NewClient()
    {
        auto* client = PcNewObject<CNotifyClient>(NonPagedPool, nullptr);
        if (client == nullptr) return nullptr;
        client->AddRef();
        EXPECT_EQ(client->Init(), STATUS_SUCCESS);
        return client;
    }

    // A new client for the device in place of the current one.
    bool FreshClient()
    {
        if (client_ != nullptr) client_->Release();
        client_ = NewClient();
        *static_cast<CNotifyClient**>(device_->DeviceExtension) = client_;
        return client_ != nullptr;
    }

    static LONG RefCount(CNotifyClient* client)
    {
        LONG count = LONG(client->AddRef()) - 1;
        client->Release();
        return count;
    }

    // Sends an event request; preCancelled marks it cancelled before it
    // reaches the client.
    EventRequest& Send(ULONG outputLength = sizeof(MMEXLAT_EVENT), bool preCancelled = false)
    {
        requests_.push_back(std::make_unique<EventRequest>());
        EventRequest& r = *requests_.back();
        Build(r, outputLength);
        r.Irp->Cancel = preCancelled;
        r.Returned = IoCallDriver(device_, r.Irp);
        return r;
    }

    // The request's IRP, ready to be sent to the device.
    void Build(EventRequest& r, ULONG outputLength)
    {
        std::memset(r.Output, 0xEE, sizeof(r.Output));
        r.Irp = IoAllocateIrp(device_->StackSize, FALSE);
        ASSERT_NE(r.Irp, nullptr);
        r.Irp->AssociatedIrp.SystemBuffer = r.Output;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(r.Irp);
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = kEventCode;
        sp->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        IoSetCompletionRoutine(r.Irp, KeepRequest, &r, TRUE, TRUE, TRUE);
    }

    // Posts event number n at DISPATCH_LEVEL, as the ports do.
    static NTSTATUS Post(CNotifyClient* client, ULONG n)
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status =
            client->OnEvent(MMEXLAT_MSG_WAVE_BUFFER_DONE, reinterpret_cast<PVOID>(ULONG_PTR(0x1000 + n)), 100 + n, 0);
        KeLowerIrql(old);
        return status;
    }

    // The request completed with event number n, and wrote nothing more.
    static void ExpectDelivered(const EventRequest& r, ULONG n)
    {
        ASSERT_EQ(r.Completions, 1);
        EXPECT_EQ(r.Status(), STATUS_SUCCESS);
        EXPECT_EQ(r.Information(), sizeof(MMEXLAT_EVENT));
        MMEXLAT_EVENT e = r.Record();
        EXPECT_EQ(e.Message, MMEXLAT_MSG_WAVE_BUFFER_DONE);
        EXPECT_EQ(e.Param1, 0x1000 + n);
        EXPECT_EQ(e.Param2, 100 + n);
        EXPECT_EQ(e.Param3, 0u);
        for (size_t i = sizeof(MMEXLAT_EVENT); i < sizeof(r.Output); ++i) EXPECT_EQ(r.Output[i], 0xEE) << i;
        EXPECT_EQ(BoostOf(r.Irp), IO_SOUND_INCREMENT) << "the waiting client runs at once";
    }

    static void ExpectCancelled(const EventRequest& r)
    {
        ASSERT_EQ(r.Completions, 1);
        EXPECT_EQ(r.Status(), STATUS_CANCELLED);
        EXPECT_EQ(r.Information(), 0u);
        EXPECT_EQ(r.Output[0], 0xEE);
        EXPECT_EQ(BoostOf(r.Irp), IO_NO_INCREMENT);
    }

    ULONG QueuedRecords() const { return TvPoolOutstandingBlocks(TV_TAG_DDK) - records_; }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    CNotifyClient* client_ = nullptr;
    std::vector<std::unique_ptr<EventRequest>> requests_;
    ULONG objects_ = 0;
    ULONG records_ = 0;
};

// R sends a request, E posts the next event: whatever the interleaving, the
// k-th request gets the k-th event; the rest wait.
TEST_F(NotifyClientTest, EventsAndRequestsPairFirstInFirstOut)
{
    const char* sequences[] = {"RE", "ER", "RRREE", "EEERR", "RERERE", "EERERRRE", "RRE"};
    for (const char* sequence : sequences) {
        SCOPED_TRACE(sequence);
        requests_.clear();
        ASSERT_TRUE(FreshClient());
        ULONG events = 0;
        for (const char* op = sequence; *op; ++op) {
            if (*op == 'R') {
                EventRequest& r = Send();
                // A request that meets a waiting event completes before
                // the dispatch returns, which still reports it pending.
                EXPECT_EQ(r.Returned, STATUS_PENDING);
                EXPECT_EQ(r.Completed(), requests_.size() <= events);
            } else {
                ++events;
                EXPECT_EQ(Post(client_, events), requests_.size() >= events ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
            }
        }
        for (ULONG k = 0; k < requests_.size(); ++k) {
            if (k < events) {
                ExpectDelivered(*requests_[k], k + 1);
            } else {
                EXPECT_FALSE(requests_[k]->Completed()) << k;
            }
        }
        ULONG waiting = events > requests_.size() ? events - ULONG(requests_.size()) : 0;
        EXPECT_EQ(QueuedRecords(), waiting);
        // The client goes: waiting records are freed, waiting requests
        // cancelled.
        EXPECT_EQ(client_->Release(), 0u);
        client_ = nullptr;
        EXPECT_EQ(QueuedRecords(), 0u);
        for (ULONG k = events; k < requests_.size(); ++k) ExpectCancelled(*requests_[k]);
    }
}

TEST_F(NotifyClientTest, CancelledWhileQueued)
{
    EventRequest& first = Send();
    EventRequest& second = Send();
    EXPECT_TRUE(IoCancelIrp(first.Irp));
    ExpectCancelled(first);
    EXPECT_FALSE(second.Completed());
    EXPECT_EQ(Post(client_, 1), STATUS_SUCCESS);
    ExpectDelivered(second, 1);
    // Both are finished: a late cancel finds no routine.
    EXPECT_FALSE(IoCancelIrp(first.Irp));
    EXPECT_FALSE(IoCancelIrp(second.Irp));
    EXPECT_EQ(first.Completions + second.Completions, 2);
}

TEST_F(NotifyClientTest, CancelledBeforeItIsQueued)
{
    EXPECT_EQ(Post(client_, 1), STATUS_UNSUCCESSFUL);
    EventRequest& cancelled = Send(sizeof(MMEXLAT_EVENT), true);
    EXPECT_EQ(cancelled.Returned, STATUS_CANCELLED);
    ExpectCancelled(cancelled);
    EXPECT_EQ(QueuedRecords(), 1u);  // the event waits for the next request
    ExpectDelivered(Send(), 1);
}

// The cancel routine of the oldest request runs while an event arrives: the
// event may not go to the request being cancelled, which completes as
// cancelled, and goes to the next request, waiting or yet to come.
TEST_F(NotifyClientTest, EventArrivingWhileTheCancelRoutineRuns)
{
    for (int waiting : {0, 1}) {
        SCOPED_TRACE(waiting ? "another request waits" : "no other request");
        requests_.clear();
        ASSERT_TRUE(FreshClient());
        EventRequest& first = Send();
        if (waiting) Send();
        gBeforeDequeue = [](CNotifyClient* client) { Post(client, 1); };
        EXPECT_TRUE(IoCancelIrp(first.Irp));
        gBeforeDequeue = nullptr;
        ExpectCancelled(first);
        if (waiting) {
            ExpectDelivered(*requests_[1], 1);
            EXPECT_EQ(QueuedRecords(), 0u);
        } else {
            EXPECT_EQ(QueuedRecords(), 1u);
            ExpectDelivered(Send(), 1);
        }
        EXPECT_EQ(client_->Release(), 0u);
        client_ = nullptr;
    }
}

TEST_F(NotifyClientTest, DestructionCancelsPendingRequests)
{
    EventRequest& first = Send();
    EventRequest& second = Send();
    EXPECT_FALSE(first.Completed());
    EXPECT_EQ(client_->Release(), 0u);
    client_ = nullptr;
    ExpectCancelled(first);
    ExpectCancelled(second);
    // Their cancel routines were taken back: a late cancel does nothing.
    EXPECT_FALSE(IoCancelIrp(first.Irp));
    EXPECT_EQ(first.Completions, 1);
}

TEST_F(NotifyClientTest, EventDroppedWhenThePoolIsOut)
{
    TvPoolFailNextAllocationsWithTag(TV_TAG_DDK, 1);
    EXPECT_EQ(Post(client_, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QueuedRecords(), 0u);
    EventRequest& r = Send();
    EXPECT_FALSE(r.Completed());
    TvPoolFailNextAllocationsWithTag(TV_TAG_DDK, 1);
    EXPECT_EQ(Post(client_, 2), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(r.Completed());
    EXPECT_EQ(Post(client_, 3), STATUS_SUCCESS);
    ExpectDelivered(r, 3);
}

// The record is written into the request's system buffer: a request whose
// output cannot take it is refused at once and the event keeps waiting.
TEST_F(NotifyClientTest, OutputTooShortForARecord)
{
    EXPECT_EQ(Post(client_, 1), STATUS_UNSUCCESSFUL);
    EventRequest& shortRequest = Send(sizeof(MMEXLAT_EVENT) - 1);
    EXPECT_EQ(shortRequest.Returned, STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(shortRequest.Completions, 1);
    EXPECT_EQ(shortRequest.Status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortRequest.Output[0], 0xEE);
    EXPECT_EQ(QueuedRecords(), 1u);
    // A longer output gets the record's 16 bytes and no more.
    ExpectDelivered(Send(sizeof(EventRequest::Output)), 1);
}

// Real threads: a poster, a sender and a canceller. Every request finishes
// exactly once, delivered events keep their order, and no event is lost or
// handed out twice.
TEST_F(NotifyClientTest, ConcurrentEventsRequestsAndCancels)
{
    constexpr ULONG kEvents = 300;
    constexpr ULONG kRequests = 400;
    for (ULONG i = 0; i < kRequests; ++i) requests_.push_back(std::make_unique<EventRequest>());
    std::atomic<ULONG> sent{0};
    std::thread poster([this] {
        for (ULONG n = 1; n <= kEvents; ++n) Post(client_, n);
    });
    std::thread canceller([&] {
        std::minstd_rand random(7);
        while (sent < kRequests) {
            ULONG limit = sent;
            if (limit != 0) IoCancelIrp(requests_[random() % limit]->Irp);
        }
    });
    for (ULONG i = 0; i < kRequests; ++i) {
        EventRequest& r = *requests_[i];
        Build(r, sizeof(MMEXLAT_EVENT));
        IoCallDriver(device_, r.Irp);
        sent = i + 1;
    }
    poster.join();
    canceller.join();

    ULONG delivered = 0;
    ULONG last = 0;
    for (auto& r : requests_) {
        if (!r->Completed()) continue;
        EXPECT_EQ(r->Completions, 1);
        if (r->Status() == STATUS_SUCCESS) {
            ULONG n = r->Record().Param2 - 100;
            EXPECT_GT(n, last);
            last = n;
            ++delivered;
        } else {
            EXPECT_EQ(r->Status(), STATUS_CANCELLED);
        }
    }
    ULONG waiting = QueuedRecords();
    EXPECT_EQ(delivered + waiting, kEvents);
    EXPECT_EQ(client_->Release(), 0u);
    client_ = nullptr;
    for (auto& r : requests_) EXPECT_EQ(r->Completions, 1);
}

class NotifyClientMgrTest : public NotifyClientTest {};

TEST_F(NotifyClientMgrTest, BroadcastsInOrderAndHoldsOneReferencePerClient)
{
    CNotifyClient* other = NewClient();
    ASSERT_NE(other, nullptr);
    {
        CNotifyClientMgr manager;
        EXPECT_EQ(manager.AddClient(client_), STATUS_SUCCESS);
        EXPECT_EQ(manager.AddClient(other), STATUS_SUCCESS);
        EXPECT_EQ(RefCount(client_), 2);
        EXPECT_EQ(RefCount(other), 2);

        EventRequest& r = Send();
        EXPECT_EQ(manager.OnEvent(MMEXLAT_MSG_WAVE_BUFFER_DONE, reinterpret_cast<PVOID>(0x1001), 101, 0),
                  STATUS_SUCCESS);
        ExpectDelivered(r, 1);
        EXPECT_EQ(QueuedRecords(), 1u);  // other has no request yet

        EXPECT_EQ(manager.RemoveClient(client_), STATUS_SUCCESS);
        EXPECT_EQ(RefCount(client_), 1);
        EXPECT_EQ(manager.RemoveClient(client_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(RefCount(client_), 1);

        // With no room for its list node the client is not added and keeps
        // its count.
        TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);
        EXPECT_EQ(manager.AddClient(client_), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(RefCount(client_), 1);

        // Only the creator's reference and the manager's hold other now.
        EXPECT_EQ(other->Release(), 1u);
    }
    // The manager's end released the last reference on other: its record
    // and its object are gone (checked in TearDown).
    EXPECT_EQ(QueuedRecords(), 0u);
}

}  // namespace
