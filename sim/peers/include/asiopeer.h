// An ASIO-style program of the simulated machine: the user-mode half of a
// low-latency driver, speaking kind 1 of the proxy channel
// (include/iasasio.h). It opens the audio driver's ASIO device, reads what
// it offers, makes double buffers that the driver maps into the process,
// and on a thread of its own waits for each buffer switch: it writes the
// next half of a tone into every output half the switch names, reads the
// input halves, and answers OUTPUTREADY.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "iasasio.h"
#include "panel.h"

namespace tvasio {

// One request and its reply (always ASIOREPLY_BYTES unless said). A
// request the proxy refused has no reply: its result is Refused,
// ASE_NoMemory when the machine had no memory for it, else
// ASE_HWMalfunction.
struct Reply {
    tvpanel::Bytes Bytes_;
    LONG Refused = ASE_HWMalfunction;
    LONG Result() const { return Bytes_.size() < ASIOREPLY_RESULT + 4 ? Refused : LONG(Word(ASIOREPLY_RESULT)); }
    ULONG Word(size_t offset) const;
};

// The tone of output channel k: amplitude × sin(2π × frequency × n / rate),
// rounded, n counting the channel's samples from 0.
struct Tone {
    double Frequency;
    double Amplitude;
    SHORT Sample(ULONGLONG n) const;
};

// What the loop saw.
struct LoopReport {
    std::string DriverName;
    ULONG Version = 0;
    LONG Inputs = 0, Outputs = 0;
    LONG InputLatency = 0, OutputLatency = 0;
    LONG MinSize = 0, MaxSize = 0, Preferred = 0, Granularity = 0;
    std::vector<ASIOChannelInfo> InputInfos, OutputInfos;
    std::vector<ULONG> Indices;    // half index of each switch, in order
    std::vector<ULONG> Positions;  // GETSAMPLEPOSITION after each switch
    std::vector<SHORT> Input[2];   // what the input halves held, switch by switch
    ULONG OutputHalves = 0;        // halves written, the two before START included
    LONG Failure = ASE_OK;         // the first ASIO error, with what failed
    std::string FailedStep;
};

class AsioPeer {
public:
    AsioPeer() = default;
    ~AsioPeer() { Close(); }
    AsioPeer(const AsioPeer&) = delete;
    AsioPeer& operator=(const AsioPeer&) = delete;

    bool Open() { return m_channel.Open(); }
    void Close() { m_channel.Close(); }

    // One request: command, client handle, two values, inline data. False
    // when the proxy refuses it.
    bool Call(ULONG command, ULONG client, ULONG value1, ULONG value2, const void* data, size_t length, Reply* reply,
              ULONG replyLength = ASIOREPLY_BYTES);
    // Shorthand: the result, the reply's Refused when the proxy refused it.
    LONG Command(ULONG command, ULONG client, ULONG value1 = 0, ULONG value2 = 0, Reply* reply = nullptr);

    // The whole road: open device `device`, read everything, make buffers
    // of `halfSamples` for inputs 0 and 1 and outputs 0 and 1 (the tones),
    // (with the insert, input 0 alone: the card has four streams), prefill
    // both halves, start (then `served`(0)), and serve `switches`
    // buffer switches on a thread of its own, calling `served`(n) after
    // the n-th (on that thread);
    // then STOPCALLBACKS, DisposeBuffers, CLOSE. With `insert`, the insert
    // path loops the card's insert input back (the application hands back
    // what it got, negated).
    bool RunLoop(ULONG device, ULONG halfSamples, const Tone tones[2], ULONG switches,
                 const std::function<void(ULONG served)>& served, LoopReport* report, bool insert = false);

    // The connection RunLoop opened (0 before OPEN and after CLOSE).
    ULONG Client() const { return m_client.load(); }
    HANDLE ProxyHandle() const { return m_channel.Handle(); }

private:
    tvpanel::ProxyChannel m_channel;
    std::atomic<ULONG> m_client{0};
};

}  // namespace tvasio
