// tvsim play-ac3: an AC-3 file played from user mode through the AC-3 API.
#include "ac3apiclient.h"
#include "ac3play.h"
#include "ac3session.h"
#include "harness.h"
#include "play.h"
#include "verb.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

namespace {

// Feeds the file to the first AC-3 device through the proxy and the audio
// driver's AC-3 API, as an AC-3 playing program does; OUT is what the card
// played.
int PlayAc3(const tvsim::Verb& verb, const tvsim::Args& args)
{
    if (args.operands.size() != 2) return tvsim::UsageError(verb);
    const std::string& in = args.operands[0];
    const std::string& out = args.operands[1];
    tvsim::Ac3Session session(in, out);
    if (int rc = session.Open()) return rc;
    std::string why;
    std::vector<BYTE> data;
    if (!tvsim::ReadInput(in, tvsim::kLargestAc3, &data, &why)) return tvsim::Fail(in, why);
    // The stream is judged as decode-ac3 judges it, before the machine boots.
    tvpeers::Ac3PlayResult judged;
    if (!tvpeers::DecodeAc3Data(data, in, &judged, &why)) return session.DecoderFailed(why);
    why = tvpeers::Unplayable(judged);
    if (!why.empty()) return tvsim::Fail(in, why);
    if (!session.Start()) return 1;
    tvac3api::Ac3ApiClient client;
    ULONG devices = 0;
    tvac3api::Ac3PlayStats stats;
    HRESULT hr = E_FAIL;
    const char* step = "opening the proxy";
    if (client.Connect(&hr)) {
        step = "counting the AC-3 devices";
        hr = client.DeviceCount(&devices);
        if (SUCCEEDED(hr) && devices == 0) hr = E_FAIL;
        if (SUCCEEDED(hr)) {
            step = "opening an AC-3 client";
            hr = client.Open(0);
        }
        if (SUCCEEDED(hr)) {
            step = "playing";
            tvsim::Progress progress("playing " + tvsim::Shown(in), data.size(), "bytes");
            std::function<void()> shown = [&] { progress(stats.fed); };
            hr = tvac3api::PlayThrough(&client, data, &tvsim::Ac3Session::Pump, &shown, &stats);
            client.Stop();
            client.Close();
        }
        client.Disconnect();
    }
    // The card's last periods reach the sink.
    for (int i = 0; i < 10; ++i) tvsim::Ac3Session::Pump();
    if (FAILED(hr)) {
        // A card that cannot write its output refuses the decoder's stream:
        // that is the cause.
        const std::string fault = tvsim::CardOutputFault();
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
        return tvsim::Fail(in, fault.empty() ? std::string(step) + " failed (" + code + ")" : fault);
    }
    if (stats.backwards) return tvsim::Fail(in, "the stream's position went back");
    if (!session.Finish()) return 1;
    std::cout << "played " << tvsim::Shown(in) << ": " << stats.fed << " of " << stats.bytes << " bytes fed, position "
              << stats.position << ", " << stats.events << (stats.events == 1 ? " event" : " events") << "\n";
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kPlayAc3;  // listed in main.cpp
const Verb kPlayAc3 = {
    "play-ac3",
    "IN.ac3 OUT.wav",
    "plays an AC-3 file through the AC-3 API, writes what the card played",
    "Boots the default machine's variant with a six-channel sink (on the virtual\n"
    "clock), opens an AC-3 client on the first AC-3 device through the proxy and\n"
    "the audio driver's AC-3 API, feeds it the file's syncframes, starts it and\n"
    "feeds more as its events come, then stops and closes it; the software\n"
    "decoder plays through the card, whose six-channel 48 kHz output goes to\n"
    "OUT.wav, beside it first and renamed into place only when the card played\n"
    "something (IN and OUT are checked before the machine boots). Shows the bytes\n"
    "fed on standard error; prints the bytes fed, the final position and the\n"
    "events. A stream is judged first as decode-ac3 judges it: one in which no\n"
    "frame decodes cleanly (not AC-3, E-AC-3, frames the decoder refuses or\n"
    "mutes in part) is refused before the machine boots. Exits 1 with one line\n"
    "naming the file when it cannot be read or is refused, a request fails, the\n"
    "position went back or the card's output is silent.\n",
    PlayAc3,
};
}  // namespace tvsim
