// The wave stream's volume converts levels only between a save of the
// floating-point state that succeeded and its restore. This program binds
// its own save and restore routines in place of the audio driver's, so
// that a save can fail and every save and restore is seen.
#include <gtest/gtest.h>

#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

struct FpuRecord {
    NTSTATUS saveAnswer = STATUS_SUCCESS;
    int saves = 0, restores = 0;
} g_fpu;

}  // namespace

NTKERNELAPI NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE)
{
    ++g_fpu.saves;
    return g_fpu.saveAnswer;
}

NTKERNELAPI NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE)
{
    ++g_fpu.restores;
    return STATUS_SUCCESS;
}

namespace {

using pctest::EventTap;
using pctest::Pcm;
using pctest::WaveMiniportDouble;

// A stream whose miniport has a volume node; the volume is set and read
// with the save succeeding and failing.
TEST(FloatingPointSave, VolumeConvertsOnlyWhenTheStateWasSaved)
{
    auto* miniport = new WaveMiniportDouble;
    IPort* port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
    ASSERT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    IPortExt* ext = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortExt, reinterpret_cast<void**>(&ext)), STATUS_SUCCESS);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(ext->NewIrpTarget(&unknown), STATUS_SUCCESS);
    IPortWavePciStreamExt* stream = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IPortWavePciStreamExt, reinterpret_cast<void**>(&stream)), STATUS_SUCCESS);
    unknown->Release();
    WAVEFORMATEX format = Pcm(2, 16);
    ASSERT_EQ(stream->AcquireStream(&format, FALSE), STATUS_SUCCESS);

    struct Case {
        const char* name;
        NTSTATUS save;
    } const cases[] = {
        {"saved", STATUS_SUCCESS},
        {"not saved", STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_fpu = {};
        g_fpu.saveAnswer = c.save;
        pctest::gVolume = {};
        ULONG volume = 0x8000FFFF;
        EXPECT_EQ(stream->SetProperty(PCSTREAM_PROPERTY_VOLUME, &volume, sizeof volume), c.save);
        ULONG readBack = 0x12345678;
        EXPECT_EQ(stream->GetProperty(PCSTREAM_PROPERTY_VOLUME, &readBack, sizeof readBack), c.save);
        EXPECT_EQ(g_fpu.saves, 2);
        EXPECT_EQ(g_fpu.restores, NT_SUCCESS(c.save) ? 2 : 0) << "a restore without its save";
        if (NT_SUCCESS(c.save)) {
            ASSERT_EQ(pctest::gVolume.calls.size(), 4u);  // two sets, two gets
            EXPECT_EQ(pctest::gVolume.calls[1].level, -394557);
            EXPECT_EQ(readBack, 0x8000FFFFu);
        } else {
            // No level was computed: nothing went to the miniport, and the
            // levels read were not converted into the caller's word.
            for (const auto& call : pctest::gVolume.calls) EXPECT_EQ(call.verb, ULONG(KSPROPERTY_TYPE_GET));
            EXPECT_EQ(readBack, 0x12345678u);
        }
    }

    stream->ReleaseStream();
    EXPECT_EQ(stream->Release(), 0u);
    ext->Release();
    EXPECT_EQ(port->Release(), 0u);
    miniport->Release();
}

}  // namespace
