// The bank manager core on the real OS services over the platform layer the
// program is built for: the NT layer on the kernel stand-in (UTF-16 text)
// or the Windows 9x layer C9xSys on the VMM stand-in (8-bit text).
// The OS services' fixture of tests/ossrv/win9x boots the machine and the
// root object (contract_nt.cpp or contract_9x.cpp); layer_nt.cpp or
// layer_9x.cpp gives the memory account and the faults a suite injects.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "services_fixture.h"
#include "tvtext_test.h"

namespace wtlayer {

// Driver memory held: pool blocks on NT; heap blocks, page runs, the
// layer's pool blocks, open files and keys on Windows 9x.
ULONG HeldBlocks();
// Memory held by page runs alone.
ULONG HeldPageMemory();
// Faults, each until ClearFaults; each answers whether the platform can
// give it. Page runs cannot be had: the next pool allocation fails on NT,
// physical memory is used up on Windows 9x.
bool FailPageRuns();
// The next lock of a page run fails (NT); the VMM locks any allocated page,
// so Windows 9x has no such failure to give.
bool FailPageLock();
void ClearFaults();

}  // namespace wtlayer

// A fresh machine with a disk and the root object up; faults end with the
// test.
class CoreLayerTest : public OsServicesTest {
protected:
    void SetUp() override { Boot(); }
    void TearDown() override
    {
        wtlayer::ClearFaults();
        OsServicesTest::TearDown();
    }
};

// A copy of a field of a sample record: the Windows 9x build packs it, and
// an assertion's reference parameter must not bind to an unaligned field.
template <class T>
T Copy(T field)
{
    return field;
}

// An 8-bit name or path in the platform text.
inline tvtest::TvString PlatformText(const std::string& s) { return tvtest::TvString(s.begin(), s.end()); }
