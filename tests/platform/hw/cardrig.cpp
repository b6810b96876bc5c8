/*
 * Builds a working card inside the simulated machine, plays the host side of its driver, and tears
 * everything down again. Rig::Start boots the machine, swaps in the test's card, loads the driver,
 * feeds the hardware manager memory, wires up the interrupt and opens the wave devices. After that
 * the interrupt path runs from Isr to a DPC to the manager's deferred work, and stream
 * notifications end up in the rig's notices list. Tests move time forward with Ticks or RunSynced
 * when the manual clock is on. One rig is current at a time, through g_rig, and Finish must run to
 * release it.
 */
#include "cardrig.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "ntregistry.h"
#include "tvguid.h"

namespace cardtest {

namespace {

// The notification routines get no context pointer, so they find the rig here. Start sets it
// before the card exists, and Finish clears it after the rig is deleted.
Rig* g_rig = nullptr;
const WCHAR kHardwareKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\HardwareID\\PCI&VEN_7A1E&DEV_0B72";

void STDMETHODCALLTYPE Deferred(void* context) { static_cast<Rig*>(context)->mgr->ProcessDeferred(); }

// The audio device's interrupt routine: the card's, taken, deferred.
BOOL STDMETHODCALLTYPE Isr(void* context)
{
    // The count goes up before the ownership test, so isrCalls includes calls that were declined.
    // Returning FALSE leaves the interrupt to another device, which matters because the line is
    // registered as shared.
    auto* rig = static_cast<Rig*>(context);
    ++rig->isrCalls;
    if (rig->mgr == nullptr || !rig->mgr->IsInterruptPending()) return FALSE;
    rig->mgr->ServiceInterrupt();
    rig->os->ScheduleDpc(rig->dpc, Deferred, rig);
    rig->system->AckInterrupt(rig->interrupt);
    return TRUE;
}

// Flattens the linked chain into a vector at the time of the call, so a test can still see which
// buffers came back if their Next pointers change later. The IRQL is recorded at the same moment.
void STDMETHODCALLTYPE Notified(IhaWaveOutStream* stream, HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
{
    Notice n{stream, LONG(message), {}, KeGetCurrentIrql()};
    for (auto* b = chain; b != nullptr; b = b->Next) n.buffers.push_back(b);
    g_rig->notices.push_back(n);
    // The callback receives a reference into the notices vector. Clearing the vector, or adding
    // another notice from inside the callback, can invalidate it.
    if (g_rig->onNotice) g_rig->onNotice(g_rig->notices.back());
}

void STDMETHODCALLTYPE NotifiedIn(IhaWaveInStream* stream, HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
{
    // The stream pointer is stored under the wave-out type only so that both directions share one
    // Notice layout. Treat it as an identity to compare and cast it back before calling through
    // it.
    Notified(reinterpret_cast<IhaWaveOutStream*>(stream), message, chain);
}

std::string ProcessFolder()
{
    // The static initialiser runs once per process, so the folder is created on the first call
    // only. The process id in its name keeps parallel processes apart.
    static const std::string folder = [] {
        std::string f = BinaryDir() + "/tests/platform/hw/run" + std::to_string(getpid());
        std::filesystem::create_directories(f);
        return f;
    }();
    return folder;
}

}  // namespace

std::string Out(const std::string& name) { return ProcessFolder() + "/" + name; }

GUID ReadClassId(const WCHAR* valueName)
{
    UNICODE_STRING path, name;
    RtlInitUnicodeString(&path, kHardwareKey);
    RtlInitUnicodeString(&name, valueName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    // Starts as the all-zero GUID, which is what the caller gets if the key can't be opened or the
    // value can't be read.
    GUID id = {};
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return id;
    UCHAR buffer[256];
    ULONG got = 0;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer) - 2, &got))) {
        buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) - 1 + info->DataLength] = 0;
        tvguid::Parse(reinterpret_cast<const WCHAR*>(info->Data), &id);
    }
    ZwClose(key);
    return id;
}

std::vector<uint8_t> WavData(const std::string& path, unsigned* channels, unsigned* bits)
{
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as empty. The loop below then never runs, the result is
    // empty, and *channels and *bits keep whatever the caller put there.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> data;
    // Skips the RIFF header: the "RIFF" tag, the 4-byte size and the "WAVE" tag.
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        uint32_t size;
        std::memcpy(&size, &file[pos + 4], 4);
        // Offsets count from the chunk's tag, whose 8-byte header precedes the body. The channel
        // count is at body offset 2, hence 10, and the bits per sample at body offset 14, hence
        // 22. Only the low byte of each is read, which is enough for values up to 255.
        if (std::memcmp(&file[pos], "fmt ", 4) == 0) {
            *channels = file[pos + 10];
            *bits = file[pos + 22];
        } else if (std::memcmp(&file[pos], "data", 4) == 0) {
            data.assign(file.begin() + long(pos + 8), file.begin() + long(pos + 8 + size));
        }
        // RIFF chunks are padded to an even length and the size field leaves the pad out. A 5-byte
        // chunk therefore advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    return data;
}

// Both links point at members of this same object, so a FakeDevice must stay where it was built. A
// copy would still refer to the original's extension.
FakeDevice::FakeDevice()
{
    fdo.DeviceExtension = &extension;
    extension.PhysicalDeviceObject = &pdo;
}

HRESULT FakeDevice::QueryInterface(REFIID iid, void** out)
{
    if (iid == IID_ITvUnknown || iid == IID_ITvDevice) {
        *out = this;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The EXPECT checks record a failure but don't stop the function. Without a manager it returns
// early, leaving the interrupt and wave devices null, and Finish tests for those nulls.
Rig* Rig::Start(tvcard::CardDescription description, bool threaded)
{
    auto* rig = new Rig;
    g_rig = rig;
    rig->machine = new tvsim::Machine(SourceDir() + "/machines/default");
    std::string error;
    EXPECT_TRUE(rig->machine->Boot(&error)) << error;
    // The test's own card in place of the machine's.
    if (tvcard::Card::Default() != nullptr) tvcard::Card::Destroy(tvcard::Card::Default());
    NTSTATUS status;
    PCI_SLOT_NUMBER slot;
    // Clears the whole union first, so the function number and the reserved bits are zero. With
    // device 10 in the low bits, AsULONG becomes 10.
    slot.u.AsULONG = 0;
    slot.u.bits.DeviceNumber = 10;
    rig->card = tvcard::Card::Create(description, 0, slot.u.AsULONG, &status);
    EXPECT_NE(rig->card, nullptr) << std::hex << status;
    if (!threaded) TvKeSetManualClock(TRUE);

    // The OS services and the card's driver, by the class id of its key.
    EXPECT_EQ(OsSrv_SYS_Connect(&rig->os, {4, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(rig->os->QueryInterface(IID_IasSystem2, reinterpret_cast<void**>(&rig->system)), S_OK);
    EXPECT_EQ(rig->system->LoadDriver(ReadClassId(u"CLSID_00"), FEATURESCALE_TYPICAL), S_OK);

    rig->device.base = rig->card->BasePort();
    DEVICE_DESCRIPTION dma{};
    dma.Version = DEVICE_DESCRIPTION_VERSION;
    dma.Master = TRUE;
    dma.ScatterGather = TRUE;
    dma.Dma32BitAddresses = TRUE;
    dma.InterfaceType = PCIBus;
    dma.MaximumLength = 0x100000;
    ULONG mapRegisters = 0;
    // The adapter has to be in the extension before CreateHardwareInstance, which is handed this
    // device.
    rig->device.extension.DmaAdapter = HalGetAdapter(&dma, &mapRegisters);
    EXPECT_EQ(rig->os->CreateHardwareInstance(ReadClassId(u"HWCLSID"), &rig->device, IID_IhaAudioHwMgr,
                                              reinterpret_cast<void**>(&rig->mgr)),
              S_OK);
    if (rig->mgr == nullptr) return rig;

    // Host memory as the audio device provides it: the minimum once for a
    // requirement of the card's own kind, halving for the delay memory.
    HAMEMREQUIREMENT req;
    // Requirements are asked for by index until the manager answers with a failure code, which
    // ends the list.
    for (ULONG i = 0; rig->mgr->GetMemoryRequirement(&req, i) >= 0; ++i) {
        void* run = rig->os->AllocContiguousPages(req.Size, &rig->device);
        // With a Size of 0x100000 and a MinimumSize of 0x40000, the full size is tried first, then
        // 0x80000, then 0x40000. The next half, 0x20000, is below the minimum and ends the search.
        for (ULONG size = req.Size / 2; run == nullptr && req.Kind == GUID_XTRAM && size >= req.MinimumSize; size /= 2)
            run = rig->os->AllocContiguousPages(size, &rig->device);
        if (run == nullptr && req.Kind != GUID_XTRAM)
            run = rig->os->AllocContiguousPages(req.MinimumSize, &rig->device);
        EXPECT_NE(run, nullptr);
        EXPECT_EQ(rig->mgr->SetMemory(&req, run), S_OK);
    }

    // The card's line through the interrupt synchronizer and the OS services.
    KIRQL irql;
    KAFFINITY affinity;
    ULONG vector = HalGetInterruptVector(PCIBus, 0, rig->card->Irq(), rig->card->Irq(), &irql, &affinity);
    rig->device.extension.DeviceIrql = irql;
    // CM_RESOURCE_LIST already has room for one full descriptor holding one partial descriptor, so
    // it fits on the stack. A second descriptor would need storage behind it.
    struct {
        CM_RESOURCE_LIST list;
    } resources{};
    resources.list.Count = 1;
    resources.list.List[0].InterfaceType = PCIBus;
    resources.list.List[0].PartialResourceList.Version = 1;
    resources.list.List[0].PartialResourceList.Revision = 1;
    resources.list.List[0].PartialResourceList.Count = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR& d = resources.list.List[0].PartialResourceList.PartialDescriptors[0];
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareShared;
    d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d.u.Interrupt.Level = irql;
    d.u.Interrupt.Vector = vector;
    d.u.Interrupt.Affinity = affinity;
    IResourceList* list = nullptr;
    // The same list serves as both the translated and the untranslated resources. Its level,
    // vector and affinity already come from HalGetInterruptVector.
    EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, &resources.list, &resources.list), STATUS_SUCCESS);
    EXPECT_EQ(PcNewInterruptSync(&rig->sync, nullptr, list, 0, InterruptSyncModeNormal), STATUS_SUCCESS);
    list->Release();
    // The DPC must exist before the interrupt is registered, because Isr schedules it. The manager
    // is enabled last, once the whole path from Isr to Deferred is in place.
    EXPECT_EQ(rig->os->CreateDpc(&rig->dpc), S_OK);
    EXPECT_EQ(rig->system->RegisterInterrupt(&rig->interrupt, rig->sync, Isr, rig), S_OK);
    EXPECT_EQ(rig->system->StartInterrupt(rig->interrupt), S_OK);
    EXPECT_EQ(rig->mgr->Enable(1), S_OK);

    EXPECT_EQ(rig->mgr->CreateComponent(IID_IhaWaveOutDevice, u"Wave", IID_IhaWaveOutDevice,
                                        reinterpret_cast<void**>(&rig->waveOut)),
              S_OK);
    EXPECT_EQ(rig->mgr->CreateComponent(IID_IhaWaveInDevice, u"Wave", IID_IhaWaveInDevice,
                                        reinterpret_cast<void**>(&rig->waveIn)),
              S_OK);
    return rig;
}

Rig* Rig::Current() { return g_rig; }

// Does nothing when no rig is current, so a second call is harmless. The order matters: the card
// is disabled and its interrupt stopped and unregistered before the DPC, the synchronizer and the
// manager that Isr uses go away. The OS services outlast the objects that are released through
// them.
void Rig::Finish()
{
    Rig* rig = g_rig;
    if (rig == nullptr) return;
    rig->FreeBuffers();
    if (rig->waveOut != nullptr) rig->waveOut->Release();
    if (rig->waveIn != nullptr) rig->waveIn->Release();
    if (rig->mgr != nullptr) rig->mgr->Enable(0);
    if (rig->interrupt != nullptr) {
        rig->system->StopInterrupt(rig->interrupt);
        rig->system->UnregisterInterrupt(rig->interrupt);
    }
    if (rig->dpc != nullptr) rig->os->DestroyDpc(rig->dpc);
    if (rig->sync != nullptr) rig->sync->Release();
    if (rig->mgr != nullptr) rig->mgr->Release();
    if (rig->system != nullptr) {
        GUID clsid = ReadClassId(u"CLSID_00");
        rig->system->UnloadDriver(clsid);
        rig->system->Release();
    }
    if (rig->os != nullptr) rig->os->Release();
    OsSrv_SYS_Disconnect();
    TvKeSetManualClock(FALSE);
    tvcard::Card::Destroy(rig->card);
    rig->machine->Shutdown();
    delete rig->machine;
    delete rig;
    g_rig = nullptr;
    if (::testing::UnitTest::GetInstance()->failed_test_count() == 0) {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(ProcessFolder(), ignored);
    }
}

void Rig::Ticks(unsigned count)
{
    // The clock counts in 100 ns units. A period of 480 frames gives 480 * 10000000 / 48000 =
    // 100000 units, or 10 ms. Multiplying first keeps the precision, and any remainder is dropped:
    // 512 frames give 106666.
    const ULONGLONG tick = ULONGLONG(card->Description().PeriodFrames) * 10000000ULL / 48000;
    for (unsigned i = 0; i < count; ++i) TvKeAdvanceClock(tick);
}

// Needs the manual clock, standing on a tick boundary. The 50000 steps are half a tick only for a
// period of 480 frames: 50000 + 50000 + 9 * 100000 makes ten ticks in all. The sink position is
// read before the clock moves.
uint64_t Rig::RunSynced(TvSync& group)
{
    const uint64_t start = card->GetAccount().SinkFrames;
    TvKeAdvanceClock(50000);
    EXPECT_EQ(group.Start(), S_OK);
    TvKeAdvanceClock(50000);
    Ticks(9);
    EXPECT_EQ(group.Stop(), S_OK);
    card->Flush();
    return start;
}

HAWAVESTREAMCONFIG StreamConfig(Rig* rig, ULONG rate, ULONG channels, ULONG bits, ULONG mask)
{
    HAWAVESTREAMCONFIG config{};
    config.Owner = rig;
    config.Reserved1 = -1;
    config.SampleRate = rate;
    // Only 8 selects PCM8. Any other bit count, 24 included, is set up as 16-bit.
    config.SampleFormat = bits == 8 ? HAWAVE_FORMAT_PCM8 : HAWAVE_FORMAT_PCM16;
    config.Channels = channels;
    config.ChannelMask = mask;
    return config;
}

IhaWaveOutStream* Rig::NewStream(ULONG rate, ULONG channels, ULONG bits, ULONG mask, ULONG flags)
{
    HAWAVESTREAMCONFIG config = StreamConfig(this, rate, channels, bits, mask);
    config.Flags = flags;
    HAWAVESTREAMCONFIG* configs[] = {&config};
    IhaWaveOutStream* stream = nullptr;
    // The rig keeps no record of the stream, so Finish doesn't release it and the caller has to.
    // This needs a rig whose Start got as far as creating waveOut.
    EXPECT_EQ(waveOut->CreateStreams(1, configs, Notified, 0, &stream), S_OK);
    return stream;
}

IhaWaveInStream* Rig::NewCaptureStream(ULONG rate, ULONG channels, ULONG bits, ULONG mask)
{
    HAWAVESTREAMCONFIG config = StreamConfig(this, rate, channels, bits, mask);
    IhaWaveInStream* stream = nullptr;
    EXPECT_EQ(waveIn->CreateStreams(&config, NotifiedIn, &stream), S_OK);
    return stream;
}

// Cuts one shared page run into descriptors: 1000 bytes with a chunk of 400 give lengths 400, 400
// and 200 at offsets 0, 400 and 800. The chunk must not be zero, or the offset would never
// advance. The descriptors are not linked to each other here.
std::vector<HAWAVEOUTSTREAMBUFFER*> Rig::Buffers(const std::vector<uint8_t>& data, ULONG chunk, ULONG flags)
{
    std::vector<HAWAVEOUTSTREAMBUFFER*> out;
    void* run = os->AllocPages(ULONG(data.size()), 2);
    EXPECT_NE(run, nullptr);
    EXPECT_EQ(os->LockPages(run), S_OK);
    pageRuns.push_back(run);
    std::memcpy(os->GetPageVirtAddr(run), data.data(), data.size());
    for (ULONG offset = 0; offset < data.size(); offset += chunk) {
        auto* b = new HAWAVEOUTSTREAMBUFFER{};
        b->Length = ULONG(std::min<size_t>(chunk, data.size() - offset));
        b->Offset = offset;
        b->Pages = run;
        b->Flags = flags;
        b->Owner = this;
        out.push_back(b);
        // The rig owns the descriptors and the caller only borrows them. They are deleted in
        // FreeBuffers.
        descriptors.push_back(b);
    }
    return out;
}

// Frees the pages and descriptors of every earlier Buffers call at once, so no stream may still be
// using any of them. Clearing both lists lets Finish call it again after a test already has.
void Rig::FreeBuffers()
{
    for (void* run : pageRuns) {
        os->UnlockPages(run);
        os->FreePages(run);
    }
    pageRuns.clear();
    for (auto* b : descriptors) delete b;
    descriptors.clear();
}

}  // namespace cardtest
