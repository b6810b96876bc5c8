// The bank manager's user requests through WtmsCore_Dispatch, on a core with
// one synth device and its MIDI space (made.sf2 of tests/data/wtman on the
// layer's disk, at C:\made.sf2). The input: byte 0 picks the code (one of
// the legacy codes, or the proxy code), byte 1 bit 0 puts the space's
// handle in the payload's word 0 and bit 1 in its word 3 (a proxy API
// call's), bytes 2-3 are the output length; the payload follows. Input and
// output share one buffer, as the NT shell hands them over, with guard
// bytes after it that must stay as they were.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "doubles.h"
#include "fuzzharness.h"
#include "fuzzlayer.h"
#include "ntkern.h"
#include "wtmsops.h"

namespace {

const ULONG kCodes[] = {
    WTMS_IOCTL_PROXY,
    WTMS_HLX_INIT,
    WTMS_HLX_TERMINATE,
    WTMS_HLX_GETVERSION,
    WTMS_HLX_CLOSE,
    WTMS_HLX_QUERYSYNTHSUPPORT,
    WTMS_HLX_SELECTSYNTHEMULATION,
    WTMS_HLX_GETSYNTHEMULATION,
    WTMS_HLX_LOADBANK,
    WTMS_HLX_UNLOADBANK,
    WTMS_HLX_CLEARBANK,
    WTMS_HLX_REPLACEBANK,
    WTMS_HLX_GETBANKDESCRIPTOR,
    WTMS_HLX_ISMIDIBANKUSED,
    WTMS_HLX_GETBANKNAME,
    WTMS_HLX_GETBANKPATHNAME,
    WTMS_HLX_GETBANKPATHBYHANDLE,
    WTMS_HLX_LOADPRESET,
    WTMS_HLX_CLEARPRESET,
    WTMS_HLX_DELETEPRESET,
    WTMS_HLX_GETPRESETDESCRIPTOR,
    WTMS_HLX_GETPRESETPATHNAME,
    WTMS_HLX_GETPRESETNAME,
    WTMS_HLX_GETTOPPRESETNAME,
    WTMS_HLX_LOADWAVEFORM,
    WTMS_HLX_CLEARWAVEFORM,
    WTMS_HLX_SETSAMPLELOCKMETHOD,
    WTMS_HLX_GETSAMPLELOCKMETHOD,
    WTMS_HLX_QUERYSTATICMEMSIZE,
    WTMS_HLX_QUERYLOADEDSMPLSIZE,
    WTMS_HLX_ISMEMORYAVAILABLE,
    WTMS_HLX_ISFILEBANKLOADED,
    WTMS_HLX_GETFIRSTINSTANCE,
    WTMS_HLX_GETNEXTINSTANCE,
    WTMS_HLX_GETFIRSTINSTANCEEX,
    WTMS_HLX_GETNEXTINSTANCEEX,
    WTMS_HLX_GETFIRSTBANK,
    WTMS_HLX_GETNEXTBANK,
    WTMS_HLX_GETFIRSTPRESETINFO,
    WTMS_HLX_GETNEXTPRESETINFO,
    WTMS_HLX_GETNUMDEVS,
    WTMS_HLX_GETDEVCAPS,
    WTMS_HLX_GETWTSUPPORTVER,
    WTMS_HLX_GETDEVHANDLE,
    WTMS_HLX_LINDORSTART,
    WTMS_HLX_LINDOREND,
    WTMS_HLX_LINDORLOADSAMPLE,
    WTMS_HLX_LINDORLOADSAMPLEDATA,
    WTMS_HLX_LINDORFREESAMPLE,
    WTMS_HLX_LINDORLOADPRESET,
    WTMS_HLX_LINDORFREEPRESET,
    WTMS_HLX_LINDOROPENCLIENT,
    WTMS_HLX_LINDORCLOSECLIENT,
    WTMS_HLX_LINDORSENDCTRLINFO,
    WTMS_HLX_ADDPATHINFO,
    WTMS_HLX_CLEARPATHINFO,
    WTMS_HLX_GETFIRSTPATHINFO,
    WTMS_HLX_GETNEXTPATHINFO,
    WTMS_HLX_MODIFYPATHINFO,
    WTMS_HLX_GLOBALPATHINFO,
    WTMS_HLX_NOOP_FIRST,
    WTMS_HLX_NAVINIT,
    WTMS_HLX_NAVTERMINATE,
    WTMS_HLX_NAVGETOBJECT,
    WTMS_HLX_LOADUSERBANK,
    WTMS_CTL(0x7FF),
};

struct Core {
    TranslatorFactory factory;
    DEVICE_OBJECT identity = {};
    IasWTPresetSampleMgmt* device = nullptr;
    ULONG space = 0;
};

Core& Shared()
{
    static Core* core = nullptr;
    if (core == nullptr) {
        const FuzzLayer& layer = FuzzBootLayer("");
        const char* src = std::getenv("TV_SOURCE_DIR");
        std::ifstream in(std::string(src != nullptr ? src : ".") + "/tests/data/wtman/made.sf2", std::ios::binary);
        std::vector<unsigned char> bank((std::istreambuf_iterator<char>(in)), {});
        FuzzInstall(layer, "made.sf2", bank.data(), bank.size());
        if (!WtmsCore_InitDriver(layer.root)) std::abort();
        core = new Core;
        OSENGDEVHEADER header = {};
        header.TranslatorFactory = static_cast<IhaInitTransSynthParamsFactory*>(&core->factory);
        header.DeviceHandle = &core->identity;
        OSENGDEVPAYLOAD payload = {};
        OSENGDEVCAPS caps = {&header, OSSP_INTERFACE_WTMAN, &payload};
        if (g_pWTManReg->Register(&caps, &core->device) != S_OK) std::abort();
        if (core->device->CreateMIDISpaceInstance(&core->space) != S_OK) std::abort();
    }
    return *core;
}

void Put(unsigned char* at, ULONG value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    Core& core = Shared();
    // The owner's objects go with its close, as a user client's do, every
    // few inputs: sequences still meet objects of earlier requests, and
    // what they made does not pile up across the run.
    static ULONG inputs = 0;
    if (++inputs % 16 == 0) WtmsCore_CloseOwner(7);
    // A small cache bounds what memory tests and editor samples take (an
    // input may have raised it): the sanitizer's runtime under emulation
    // does not survive thousands of multi-megabyte page runs.
    g_pWTMSClass->SetWTDevCacheSize(core.device, 0x40000);
    if (size < 4) return;
    const ULONG code = kCodes[data[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
    const ULONG outLength = ULONG(data[2] | data[3] << 8) % 4096;
    std::vector<unsigned char> in(data + 4, data + size);
    if ((data[1] & 1) && in.size() >= 4) Put(in.data(), core.space);
    if ((data[1] & 2) && in.size() >= 16) Put(in.data() + 12, core.space);
    const size_t room = in.size() > outLength ? in.size() : outLength;
    std::vector<unsigned char> buffer(room + 16, 0x5A);
    if (!in.empty()) std::memcpy(buffer.data(), in.data(), in.size());
    ULONG returned = 0;
    WTMSREQUEST r = {code,
                     in.empty() ? nullptr : buffer.data(),
                     outLength ? buffer.data() : nullptr,
                     ULONG(in.size()),
                     outLength,
                     &returned};
    WtmsCore_DispatchFor(7, &r);
    if (returned > outLength) std::abort();
    for (size_t i = room; i < buffer.size(); ++i)
        if (buffer[i] != 0x5A) std::abort();
}
