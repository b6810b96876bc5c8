// tvsim spdif-in: IEC 61937 data on the card's S/PDIF input, decoded.
#include "ac3session.h"
#include "cardmodel.h"
#include "drvlinks.h"
#include "harness.h"
#include "idrivercore.h"
#include "play.h"
#include "tvfeatures.h"
#include "verb.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

const uint32_t kNonAudioStatus = 0x2;  // channel status: data, not linear PCM
// Card frames per frame received at the slowest rate the input locks to
// (a quarter of 32 kHz): they bound the time the file may take.
const uintmax_t kSlowestPace = 48000 / 8000;
// Frames received past the file's end (zeros) before the input is
// unplugged: the decoder's 48 capture buffers (110,592 bytes) and its
// twelve output buffers of 1,536 frames play out behind them.
const uint64_t kTailFrames = 65536;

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
// input with a non-audio channel status, runs the machine until the input
// has received the whole file (at the rate its bursts carry, which the
// input locks to) and the decoder's lead has played, and unplugs it. A
// run in which the input dropped some of the file (no capture buffer was
// there to take it) fails.
int SpdifIn(const tvsim::Verb& verb, const tvsim::Args& args)
{
    if (args.operands.size() != 2) return tvsim::UsageError(verb);
    const std::string& in = args.operands[0];
    const std::string& out = args.operands[1];
    tvsim::Ac3Session session(in, out);
    if (int rc = session.Open()) return rc;
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(in, ec);
    if (ec) return tvsim::Fail(in, ec.message());
    if (bytes < 4) return tvsim::Fail(in, "holds no whole 16-bit stereo word (" + std::to_string(bytes) + " bytes)");
    if (!session.Start()) return 1;
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) {
        return tvsim::Failed("the OS services do not answer");
    }
    ITvFeatureSet* decoder = SpdifDecoder(os);
    int rc = 1;
    uint64_t received = 0;
    tvcard::Card* card = tvcard::Card::Default();
    if (decoder == nullptr || card == nullptr) {
        tvsim::Failed("the machine's card has no S/PDIF decoder");
    } else if (HRESULT hr = SwitchDecoder(decoder, 1); FAILED(hr)) {
        // A card that cannot write its output refuses the decoder's stream:
        // that is the cause.
        const std::string fault = tvsim::CardOutputFault();
        char code[16];
        std::snprintf(code, sizeof code, "0x%lX", static_cast<unsigned long>(ULONG(hr)));
        if (!fault.empty())
            tvsim::Fail(in, fault);
        else
            tvsim::Failed(std::string("the S/PDIF decoder cannot be switched on (") + code + ")");
    } else if (!card->ConnectSpdifInput(in, kNonAudioStatus)) {
        rc = tvsim::Fail(in, "cannot be read");
    } else {
        // The file's frames, then the tail that plays the decoder's lead.
        const uint64_t frames = bytes / 4;
        const uintmax_t limit = frames * kSlowestPace / 480 + 1000;
        tvsim::Progress progress("decoding " + tvsim::Shown(in), frames, "frames received");
        const tvcard::Account start = card->GetAccount();
        uint64_t zeros = 0, dropped = 0;
        for (uintmax_t i = 0; i < limit && zeros < kTailFrames; ++i) {
            tvsim::Ac3Session::Pump();
            const tvcard::Account now = card->GetAccount();
            received = now.SpdifFrames - start.SpdifFrames;
            progress(std::min(received, frames));
            // Past the file's end only zeros come: what was dropped of the
            // file is counted by the time the first of them does.
            if (zeros == 0) dropped = now.SpdifDroppedFrames - start.SpdifDroppedFrames;
            zeros = now.SpdifZeroFrames - start.SpdifZeroFrames;
            // A decoder that never captures has had a second to start.
            if (received == 0 && i >= 100) break;
        }
        card->DisconnectSpdifInput();
        for (int i = 0; i < 10; ++i) tvsim::Ac3Session::Pump();
        if (received == 0)
            rc = tvsim::Fail(in, "the card's S/PDIF input received no frame");
        else if (zeros == 0)
            rc = tvsim::Fail(in, "the card's S/PDIF input received " + std::to_string(received) + " of its " +
                                     std::to_string(frames) + " frames");
        else if (dropped != 0)
            rc = tvsim::Fail(in, "the card's S/PDIF input dropped " + std::to_string(dropped) + " of its " +
                                     std::to_string(frames) + " frames (the decoder's capture buffers were full)");
        else
            rc = 0;
    }
    if (decoder != nullptr) {
        // The decoder answers the switch-off with what went wrong on the
        // way from its capture to the AC-3 decoder (input it could not hand
        // on): the output is then not the whole input's.
        const HRESULT off = SwitchDecoder(decoder, 0);
        if (rc == 0 && FAILED(off)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%lX", static_cast<unsigned long>(ULONG(off)));
            rc = tvsim::Failed(std::string("the S/PDIF decoder did not decode the whole input (") + code + ")");
        }
        decoder->Release();
    }
    os->Release();
    OsSrv_SYS_Disconnect();
    if (rc != 0) return rc;
    if (!session.Finish()) return 1;
    std::cout << "decoded " << tvsim::Shown(in) << ": " << received << " frames received\n";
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
    "(16-bit stereo words carrying IEC 61937 AC-3 bursts, such as the spdif\n"
    "muxer writes) into the card's digital input with a non-audio channel\n"
    "status. The input locks to the stream: it receives the words at the rate\n"
    "the bursts' frames carry (48, 44.1 or 32 kHz; 48 kHz before the first\n"
    "burst), and follows a stream whose rate changes. The decoder forwards what\n"
    "the input receives to the software AC-3 decoder, which plays through the\n"
    "card. Unplugs the input once the whole file has been received and the\n"
    "decoder's lead has played, and writes the card's six-channel 48 kHz output\n"
    "to OUT.wav, beside it first and renamed into place only when the card\n"
    "played something (IN and OUT are checked before the machine boots). Shows\n"
    "the frames received on standard error; prints them. Exits 1 with one line\n"
    "naming the file when it cannot be read, is empty or shorter than a word,\n"
    "the machine has no S/PDIF decoder, the decoder could not hand all it\n"
    "received on to the AC-3 decoder, the input dropped some of the file (no\n"
    "capture buffer of the decoder was free to take it: a stream sent faster\n"
    "than its frames play) or did not receive it all, or the card's output is\n"
    "silent (no AC-3 burst decoded: random bytes, DTS or MPEG bursts, pauses\n"
    "only).\n",
    SpdifIn,
};
}  // namespace tvsim
