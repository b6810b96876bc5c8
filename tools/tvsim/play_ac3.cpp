// tvsim play-ac3: an AC-3 file played from user mode through the AC-3 API.
#include "ac3apiclient.h"
#include "ac3session.h"
#include "files.h"
#include "verb.h"

#include <iostream>
#include <string>

namespace {

// Feeds the file to the first AC-3 device through the proxy and the audio
// driver's AC-3 API, as an AC-3 playing program does; OUT is what the card
// played.
int PlayAc3(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    const std::string& in = args[0];
    if (!tvsim::UsableFiles(in, args[1])) return 1;
    std::vector<BYTE> data;
    std::string error;
    if (!tvac3api::ReadAc3File(in, &data, &error)) {
        std::cerr << "tvsim: " << error << "\n";
        return 1;
    }
    tvsim::Ac3Session session;
    if (!session.Start()) return 1;
    tvac3api::Ac3ApiClient client;
    ULONG devices = 0;
    tvac3api::Ac3PlayStats stats;
    HRESULT hr = E_FAIL;
    const char* step = "opening the proxy";
    if (client.Connect()) {
        step = "counting the AC-3 devices";
        hr = client.DeviceCount(&devices);
        if (SUCCEEDED(hr) && devices == 0) hr = E_FAIL;
        if (SUCCEEDED(hr)) {
            step = "opening an AC-3 client";
            hr = client.Open(0);
        }
        if (SUCCEEDED(hr)) {
            step = "playing";
            hr = tvac3api::PlayThrough(&client, data, &tvsim::Ac3Session::Pump, nullptr, &stats);
            client.Stop();
            client.Close();
        }
        client.Disconnect();
    }
    // The card's last periods reach the sink.
    for (int i = 0; i < 10; ++i) tvsim::Ac3Session::Pump();
    if (FAILED(hr)) {
        std::cerr << "tvsim: " << in << ": " << step << " failed (0x" << std::hex << ULONG(hr) << std::dec << ")\n";
        return 1;
    }
    if (!session.Finish(args[1])) return 1;
    std::cout << "played " << in << ": " << stats.fed << " of " << stats.bytes << " bytes fed, position "
              << stats.position << ", " << stats.events << (stats.events == 1 ? " event" : " events") << "\n";
    return stats.backwards ? 1 : 0;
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
    "OUT.wav. Prints the bytes fed, the final position and the events; exits 1\n"
    "when the file cannot be read, a request fails or the position went back.\n",
    PlayAc3,
};
}  // namespace tvsim
