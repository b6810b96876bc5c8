// What an ASIO connection leaves behind on the booted default machine: the
// pool the OS-services image (where the driver core runs) and the software
// card's image hold comes back to where it stood once a connection has
// opened, made buffers, played and gone, whether the program closed it, or
// only closed its proxy handle, or left it running when its process ended.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "asiopeer.h"
#include "booted.h"
#include "expool.h"
#include "io.h"
#include "mm.h"
#include "ps.h"

using namespace booted;
using tvasio::AsioPeer;
using tvasio::Reply;

namespace {

const ULONGLONG kTick = 100000;  // 10 ms in 100 ns units
const ULONG kProcess = 0x700;
const tvasio::Tone kTones[2] = {{440.0, 8000.0}, {660.0, 6000.0}};

void EnterProcess(ULONG id) { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(id))); }

// The pool one image's code holds: blocks and bytes over every tag.
struct Held {
    ULONG Blocks = 0;
    SIZE_T Bytes = 0;
    bool operator==(const Held&) const = default;
};

Held HeldBy(const char16_t* service)
{
    struct Search {
        std::u16string Service;
        PDRIVER_OBJECT Found = nullptr;
    } search{service};
    TvIoEnumerateDrivers(
        [](PDRIVER_OBJECT driver, PVOID context) {
            auto* s = static_cast<Search*>(context);
            const UNICODE_STRING& key = driver->DriverExtension->ServiceKeyName;
            if (driver->DriverStart != nullptr && std::u16string(key.Buffer, key.Length / sizeof(WCHAR)) == s->Service)
                s->Found = driver;
        },
        &search);
    Held held;
    if (search.Found == nullptr) return held;
    TvPoolOutstandingFrom(
        search.Found->DriverStart, search.Found->DriverSize,
        [](ULONG, ULONG blocks, SIZE_T bytes, PVOID context) {
            static_cast<Held*>(context)->Blocks += blocks;
            static_cast<Held*>(context)->Bytes += bytes;
        },
        &held);
    return held;
}

// The OS services' and the card's pool (the page runs, the card's streams),
// the audio driver's (the connection's objects) and the kernel's whole pool
// (the descriptors of locked pages among it).
struct Snapshot {
    Held Services, Card, Audio, Total;
    bool operator==(const Snapshot&) const = default;
};
Snapshot Take()
{
    return {HeldBy(u"TVOSSNT"), HeldBy(u"TVHWSIM"), HeldBy(u"TVAUDNT"), {TvPoolTotalBlocks(), TvPoolTotalBytes()}};
}

std::ostream& operator<<(std::ostream& out, const Snapshot& s)
{
    const std::pair<const char*, const Held*> parts[] = {
        {"services", &s.Services}, {"card", &s.Card}, {"audio", &s.Audio}, {"total", &s.Total}};
    for (const auto& [name, held] : parts) out << name << " " << held->Blocks << " blocks " << held->Bytes << " B; ";
    return out;
}

// A connection of device 0 with buffers for inputs 0-1 and outputs 0-1,
// started; its handle in *client, its first buffer's user address in
// *view.
void OpenAndStart(AsioPeer& asio, ULONG half, ULONG* client, ULONG* view)
{
    Reply reply;
    ASSERT_EQ(asio.Command(ASIO_CMD_OPEN, 0, 0, 0, &reply), ASE_OK);
    *client = reply.Word(ASIOREPLY_VALUE1);
    std::vector<ASIOBufferInfo> infos = {{1, 0, {0, 0}}, {1, 1, {0, 0}}, {0, 0, {0, 0}}, {0, 1, {0, 0}}};
    ASSERT_TRUE(asio.Call(ASIO_CMD_CREATEBUFFERS, *client, ULONG(infos.size()), half, infos.data(),
                          infos.size() * sizeof(ASIOBufferInfo), &reply));
    ASSERT_EQ(reply.Result(), ASE_OK);
    ASIOBufferInfo first;
    memcpy(&first, reply.Bytes_.data() + ASIOREPLY_DATA, sizeof first);
    *view = first.buffers[0];
    ASSERT_TRUE(TvIsUserRange(reinterpret_cast<void*>(ULONG_PTR(*view)), 4 * half, TRUE));
    ASSERT_EQ(asio.Command(ASIO_CMD_START, *client), ASE_OK);
    for (int i = 0; i < 5; ++i) Pass(kTick);
}

class AsioRelease : public Booted {
protected:
    void SetUp() override
    {
        Booted::SetUp();
        EnterProcess(kProcess);
    }
    void TearDown() override { EnterProcess(0); }
};

}  // namespace

TEST_F(AsioRelease, AConnectionsPoolComesBackWhenItGoes)
{
    // One connection first, so that what the driver keeps for the first
    // one of all (the device's own objects) is in the start.
    {
        AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        ULONG client = 0;
        ULONG view = 0;
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(asio, 960, &client, &view));
        EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_OK);
    }
    Pass(kTick);

    struct Case {
        const char* name;
        std::function<void(ULONG* view)> run;  // the view of a buffer it made in *view
    } const cases[] = {
        {"the peer's whole loop: play, stop, dispose, close",
         [](ULONG*) {
             AsioPeer asio;
             ASSERT_TRUE(asio.Open());
             tvasio::LoopReport report;
             EXPECT_TRUE(asio.RunLoop(
                 0, 960, kTones, 6, [](ULONG) {}, &report))
                 << report.FailedStep << " " << report.Failure;
         }},
        {"closed while it plays",
         [](ULONG* view) {
             AsioPeer asio;
             ASSERT_TRUE(asio.Open());
             ULONG client = 0;
             ASSERT_NO_FATAL_FAILURE(OpenAndStart(asio, 4096, &client, view));
             EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_OK);
         }},
        {"left playing when the process's handle closes",
         [](ULONG* view) {
             AsioPeer asio;
             ASSERT_TRUE(asio.Open());
             ULONG client = 0;
             ASSERT_NO_FATAL_FAILURE(OpenAndStart(asio, 4096, &client, view));
         }},
        {"left playing by another process that ends",
         [](ULONG* view) {
             EnterProcess(kProcess + 1);
             {
                 AsioPeer asio;
                 ASSERT_TRUE(asio.Open());
                 ULONG client = 0;
                 ASSERT_NO_FATAL_FAILURE(OpenAndStart(asio, 480, &client, view));
             }
             EnterProcess(kProcess);
         }},
    };
    for (const Case& c : cases) {
        const Snapshot before = Take();
        ULONG view = 0;
        c.run(&view);
        Pass(kTick);
        EXPECT_EQ(Take(), before) << c.name;
        if (view != 0) {
            EXPECT_FALSE(TvIsUserRange(reinterpret_cast<void*>(ULONG_PTR(view)), 1, FALSE)) << c.name;
        }
    }
}
