// String databases through the database string service: the input is the
// product database of the card, asked for texts and display values of the
// ids the seeds carry and of ids read from the input.
#include <unistd.h>

#include <fstream>
#include <string>

#include "dbstring.h"
#include "fuzzharness.h"
#include "strings_fixture.h"

namespace {

const char kForm0[] = "PCI&VEN_7A51&DEV_0102&SUBSYS_00417A51&REV_03";

StringsOs& Os()
{
    static StringsOs* os = nullptr;
    if (os == nullptr) {
        os = new StringsOs;
        char pattern[] = "/tmp/tvfuzz-stringsXXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        os->dataDir = pattern;
        _stHardwareInfo hw = {};
        hw.vendorID = 0x7A51;
        hw.deviceID = 0x0102;
        hw.subsys = 0x00417A51;
        hw.rev = 0x03;
        os->SetHardwareInfo(hw);
        os->SetRegistryString("DATABASE", "LANGTYPE", u"ENGLISH");
        os->SetRegistryString(std::string("DATABASE\\PRODUCT\\LANG\\") + kForm0, "ENGLISH", u"product.db");
        os->SetRegistryString("Tvstring\\Defaults", "Decimal", u",");
    }
    return *os;
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    StringsOs& os = Os();
    {
        std::ofstream out(os.dataDir + "/product.db", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    CTvDbString* s = new CTvDbString(&os);
    if (s->Init(&os) == S_OK && s->SetCurrentDevice(nullptr) == S_OK && s->PrepareString() == S_OK) {
        // The seeds' ids {5E1A000n-0000-4000-8000-00000000CA2D}, and ids
        // taken from the input.
        GUID ids[8];
        for (ULONG n = 0; n < 8; ++n) {
            ids[n] = {0x5E1A0000 + n, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0xCA, 0x2D}};
            if (n >= 6 && size >= 16 * (n - 5)) __builtin_memcpy(&ids[n], data + size - 16 * (n - 5), 16);
        }
        WCHAR w[64];
        char a[64];
        for (const GUID& id : ids) {
            s->TvGetLocalizedStringW(id, sizeof(w), w);
            s->TvGetLocalizedStringA(id, sizeof(a), a);
            for (const char* format : {"%d", "%.1f", "%s", "%x"}) {
                _tvlocdisp r = Record(format, id, 0x40200000);
                s->TvGetLocalizedDisplayValueW(r, sizeof(w), w);
                s->TvGetLocalizedDisplayValueA(r, sizeof(a), a);
            }
        }
    }
    s->NondelegatingRelease();
}
