// tvsim spdif-in: IEC 61937 data on the card's S/PDIF input, decoded.
#include "ac3session.h"
#include "cardmodel.h"
#include "drvlinks.h"
#include "harness.h"
#include "idrivercore.h"
#include "tvfeatures.h"
#include "verb.h"

#include <filesystem>
#include <iostream>
#include <string>

namespace {

const uint32_t kNonAudioStatus = 0x2;  // channel status: data, not linear PCM

// The S/PDIF decoder component of the machine's audio device (a reference
// to its feature set), or null.
ITvFeatureSet* SpdifDecoder(IasOSSrv* os)
{
    IAdapterMgr* manager = nullptr;
    if (FAILED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) || manager == nullptr)
        return nullptr;
    ITvFeatureSet* decoder = nullptr;
    ITvDevice* device = nullptr;
    for (ULONG d = 0; decoder == nullptr && SUCCEEDED(manager->Enum(d, &device)) && device != nullptr; ++d) {
        ITvAudioDevice* audio = nullptr;
        if (SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)))) {
            GUID renderer = {}, id = {};
            WCHAR name[64] = {};
            void* list = nullptr;
            for (ULONG r = 0; decoder == nullptr && SUCCEEDED(audio->EnumRenderers(r, &renderer, name, &list)); ++r) {
                ITvUnknown* object = nullptr;
                for (ULONG c = 0; decoder == nullptr && SUCCEEDED(audio->EnumComponents(list, c, &id, &object)); ++c) {
                    if (id == DEVICE_SPDIFDecoder &&
                        FAILED(object->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&decoder))))
                        decoder = nullptr;
                    object->Release();
                }
            }
            audio->Release();
        }
        device->Release();
    }
    manager->Release();
    return decoder;
}

HRESULT SwitchDecoder(ITvFeatureSet* decoder, ULONG on)
{
    Property_Value_Format value = {sizeof on, 4, &on, 1};
    return decoder->SetFeature(FEATUREUID_SpdifInDecoderControl, &value);
}

// Switches the S/PDIF decoder on, plugs the file into the card's digital
// input with a non-audio channel status, runs the machine until the file
// and the decoder's lead have played, and unplugs it.
int SpdifIn(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    const std::string& in = args[0];
    const std::string& out = args[1];
    tvsim::OutputFile output;
    if (int rc = tvsim::OpenInOut(in, out, tvsim::kLargestAc3, false, "file", &output)) return rc;
    std::string why;
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(in, ec);
    if (ec) return tvsim::Fail(in, ec.message());
    if (bytes < 4) return tvsim::Fail(in, "holds no whole 16-bit stereo word (" + std::to_string(bytes) + " bytes)");
    tvsim::Ac3Session session;
    if (!session.Start()) return 1;
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) {
        std::cerr << "tvsim: the OS services do not answer\n";
        return 1;
    }
    ITvFeatureSet* decoder = SpdifDecoder(os);
    int rc = 1;
    ULONG received = 0;
    tvcard::Card* card = tvcard::Card::Default();
    if (decoder == nullptr || card == nullptr) {
        std::cerr << "tvsim: the machine's card has no S/PDIF decoder\n";
    } else if (HRESULT hr = SwitchDecoder(decoder, 1); FAILED(hr)) {
        std::cerr << "tvsim: the S/PDIF decoder cannot be switched on (0x" << std::hex << ULONG(hr) << std::dec
                  << ")\n";
    } else if (!card->ConnectSpdifInput(in, kNonAudioStatus)) {
        rc = tvsim::Fail(in, "cannot be read");
    } else {
        // The file's 10 ms periods, then time for the 16 buffers the decoder
        // holds back before it starts and for its own lead.
        const uintmax_t periods = bytes / 4 / 480 + 60;
        tvsim::Progress progress("decoding " + in, periods, "card periods");
        for (uintmax_t i = 0; i < periods; ++i) {
            tvsim::Ac3Session::Pump();
            progress(i + 1);
        }
        card->DisconnectSpdifInput();
        for (int i = 0; i < 10; ++i) tvsim::Ac3Session::Pump();
        received = card->GetAccount().SpdifFrames;
        rc = received == 0 ? tvsim::Fail(in, "the card's S/PDIF input received no frame") : 0;
    }
    if (decoder != nullptr) {
        SwitchDecoder(decoder, 0);
        decoder->Release();
    }
    os->Release();
    OsSrv_SYS_Disconnect();
    if (rc != 0) return rc;
    if (!session.Finish(in, out, &output)) return 1;
    std::cout << "decoded " << in << ": " << received << " frames received\n";
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kSpdifIn;  // listed in main.cpp
const Verb kSpdifIn = {
    "spdif-in",
    "IN.spdif OUT.wav",
    "decodes IEC 61937 data on the card's S/PDIF input, writes what the card played",
    "Boots the default machine's variant with a six-channel sink (on the virtual\n"
    "clock), switches the audio device's S/PDIF decoder on and plugs IN.spdif\n"
    "(16-bit stereo words at 48 kHz carrying IEC 61937 AC-3 bursts, such as the\n"
    "spdif muxer writes) into the card's digital input with a non-audio channel\n"
    "status; the decoder forwards what the input receives to the software AC-3\n"
    "decoder, which plays through the card. Unplugs the input once the file has\n"
    "played and writes the card's six-channel 48 kHz output to OUT.wav, beside\n"
    "it first and renamed into place only when the card played something (IN\n"
    "and OUT are checked before the machine boots). Shows the card periods run\n"
    "on standard error; prints the frames received. Exits 1 with one line naming\n"
    "the file when it cannot be read, is empty or shorter than a word, the\n"
    "machine has no S/PDIF decoder, or the card's output is silent (no AC-3\n"
    "burst decoded: random bytes, DTS or MPEG bursts, pauses only); on Ctrl-C,\n"
    "a hang-up or a termination it removes what it wrote and exits 128 + the\n"
    "signal.\n",
    SpdifIn,
};
}  // namespace tvsim
