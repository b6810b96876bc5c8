// The ASIO-style program (asiopeer.h).
#include "asiopeer.h"

#include <cmath>
#include <cstring>
#include <functional>

#include "ketimer.h"
#include "ps.h"

namespace tvasio {

ULONG Reply::Word(size_t offset) const
{
    ULONG v = 0;
    if (offset + 4 <= Bytes_.size()) memcpy(&v, Bytes_.data() + offset, 4);
    return v;
}

SHORT Tone::Sample(ULONGLONG n) const
{
    const double kPi = 3.14159265358979323846;
    return SHORT(std::lrint(Amplitude * std::sin(2 * kPi * Frequency * double(n) / TVASIO_SAMPLE_RATE)));
}

bool AsioPeer::Call(ULONG command, ULONG client, ULONG value1, ULONG value2, const void* data, size_t length,
                    Reply* reply, ULONG replyLength)
{
    tvpanel::Request request(IFACE_ASIO, command, client);
    request.Word(value1).Word(value2);
    if (length != 0) request.Raw(data, length);
    tvpanel::Reply raw;
    const bool ok = m_channel.Call(request, replyLength, &raw);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    reply->Bytes_ = ok ? raw.Bytes_ : tvpanel::Bytes();
    reply->Refused =
        error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_NOT_ENOUGH_MEMORY ? ASE_NoMemory : ASE_HWMalfunction;
    return ok;
}

LONG AsioPeer::Command(ULONG command, ULONG client, ULONG value1, ULONG value2, Reply* reply)
{
    Reply local;
    Reply* r = reply != nullptr ? reply : &local;
    Call(command, client, value1, value2, nullptr, 0, r);
    return r->Result();
}

namespace {

// Writes halves of the tones in order: each call the next half of each.
struct ToneWriter {
    const Tone* Tones;
    ULONG Half;
    ULONGLONG Next = 0;  // sample number of the next half
    void Write(SHORT* const outputs[2][2], ULONG index)
    {
        for (ULONG k = 0; k < 2; ++k)
            for (ULONG i = 0; i < Half; ++i) outputs[k][index][i] = Tones[k].Sample(Next + i);
        Next += Half;
    }
};

}  // namespace

bool AsioPeer::RunLoop(ULONG device, ULONG halfSamples, const Tone tones[2], ULONG switches,
                       const std::function<void(ULONG served)>& served, LoopReport* report, bool insert)
{
    LoopReport& r = *report;
    // A step that failed with no ASIO error of its own (an answer of
    // another kind) is a malfunction: every failure is recorded.
    auto fail = [&](const char* step, LONG result) {
        if (r.Failure == ASE_OK) {
            r.Failure = result != ASE_OK ? result : ASE_HWMalfunction;
            r.FailedStep = step;
        }
        return false;
    };
    Reply reply;
    ULONG client = 0;
    LONG result = Command(ASIO_CMD_OPEN, 0, device, 0, &reply);
    client = reply.Word(ASIOREPLY_VALUE1);
    if (result != ASE_OK || client == 0) return fail("OPEN", result);
    m_client = client;
    bool ok = true;
    auto step = [&](const char* name, ULONG command, ULONG v1 = 0, ULONG v2 = 0) {
        LONG got = Command(command, client, v1, v2, &reply);
        if (got != ASE_OK) ok = fail(name, got);
        return got == ASE_OK;
    };
    if (step("GETDRIVERNAME", ASIO_CMD_GETDRIVERNAME))
        r.DriverName.assign(reinterpret_cast<const char*>(reply.Bytes_.data() + ASIOREPLY_DATA));
    if (step("GETDRIVERVERSION", ASIO_CMD_GETDRIVERVERSION)) r.Version = reply.Word(ASIOREPLY_VALUE1);
    if (step("GETCHANNELS", ASIO_CMD_GETCHANNELS)) {
        r.Inputs = LONG(reply.Word(ASIOREPLY_VALUE1));
        r.Outputs = LONG(reply.Word(ASIOREPLY_VALUE2));
    }
    if (step("GETLATENCIES", ASIO_CMD_GETLATENCIES)) {
        r.InputLatency = LONG(reply.Word(ASIOREPLY_VALUE1));
        r.OutputLatency = LONG(reply.Word(ASIOREPLY_VALUE2));
    }
    if (step("GETBUFFERSIZE", ASIO_CMD_GETBUFFERSIZE)) {
        r.MinSize = LONG(reply.Word(ASIOREPLY_VALUE1));
        r.MaxSize = LONG(reply.Word(ASIOREPLY_VALUE2));
        r.Preferred = LONG(reply.Word(ASIOREPLY_VALUE3));
        r.Granularity = LONG(reply.Word(ASIOREPLY_VALUE4));
    }
    for (LONG side = 0; ok && side < 2; ++side)
        for (LONG n = 0; n < (side == 0 ? r.Inputs : r.Outputs); ++n) {
            ASIOChannelInfo info = {};
            info.channel = n;
            info.isInput = side == 0;
            if (!Call(ASIO_CMD_GETCHANNELINFO, client, 0, 0, &info, sizeof info, &reply) || reply.Result() != ASE_OK) {
                ok = fail("GETCHANNELINFO", reply.Result());
                break;
            }
            memcpy(&info, reply.Bytes_.data() + ASIOREPLY_DATA, sizeof info);
            (side == 0 ? r.InputInfos : r.OutputInfos).push_back(info);
        }
    // Outputs 0 and 1, then inputs 0 and 1 (input 0 alone with the insert,
    // which takes a stream of the card's four).
    const ULONG count = insert ? 3 : 4;
    ASIOBufferInfo infos[4] = {{0, 0, {0, 0}}, {0, 1, {0, 0}}, {1, 0, {0, 0}}, {1, 1, {0, 0}}};
    if (ok && (!Call(ASIO_CMD_CREATEBUFFERS, client, count, halfSamples, infos, count * sizeof infos[0], &reply) ||
               reply.Result() != ASE_OK))
        ok = fail("CREATEBUFFERS", reply.Result());
    SHORT* inputs[2][2] = {};
    SHORT* outputs[2][2] = {};
    ULONG inputCount = count - 2;
    if (ok) {
        memcpy(infos, reply.Bytes_.data() + ASIOREPLY_DATA, count * sizeof infos[0]);
        for (ULONG k = 0; k < 2; ++k)
            for (ULONG h = 0; h < 2; ++h) {
                outputs[k][h] = reinterpret_cast<SHORT*>(ULONG_PTR(infos[k].buffers[h]));
                if (k < inputCount) inputs[k][h] = reinterpret_cast<SHORT*>(ULONG_PTR(infos[2 + k].buffers[h]));
            }
    }
    TVASIOFutureParams params = {};
    if (ok && insert &&
        (!Call(ASIO_CMD_FUTURE, client, TVASIO_FUTURE_INSERT, 0, &params, sizeof params, &reply) ||
         reply.Result() != ASE_OK))
        ok = fail("FUTURE", reply.Result());
    if (ok && insert) memcpy(&params, reply.Bytes_.data() + ASIOREPLY_DATA, sizeof params);
    ToneWriter writer{tones, halfSamples};
    if (ok) {
        // Both halves hold the tone's start before the card plays.
        writer.Write(outputs, 0);
        writer.Write(outputs, 1);
        r.OutputHalves = 2;
        if (step("START", ASIO_CMD_START) && served) served(0);
    }
    if (ok) {
        // The callback thread: one switch after another, as an ASIO host's
        // driver thread would serve them.
        // The thread is the program's: it names the program's process.
        const HANDLE process = PsGetCurrentProcessId();
        // The clock knows it from its start: no switch falls before it asks.
        const std::function<void()> callbacks = [&] {
            TvPsSetCurrentProcessId(process);
            Reply next;
            for (ULONG n = 0; n < switches; ++n) {
                if (!Call(ASIO_CMD_GETNEXTCALLBACK, client, 0, 0, nullptr, 0, &next) || next.Result() != ASE_OK ||
                    next.Word(ASIOREPLY_DATA) != ASIO_CALLBACK_BUFFERSWITCH) {
                    fail("GETNEXTCALLBACK", next.Result());
                    break;
                }
                const ULONG index = next.Word(ASIOREPLY_VALUE2) & 1;
                writer.Write(outputs, index);
                ++r.OutputHalves;
                for (ULONG k = 0; k < inputCount; ++k)
                    r.Input[k].insert(r.Input[k].end(), inputs[k][index], inputs[k][index] + halfSamples);
                if (insert) {
                    // The insert's input for this half goes back negated.
                    const auto* in = reinterpret_cast<const SHORT*>(ULONG_PTR(params.info.inputs[index]));
                    auto* out = reinterpret_cast<SHORT*>(ULONG_PTR(params.info.outputs[index]));
                    for (ULONG i = 0; i < params.info.blockSamples; ++i) out[i] = SHORT(-in[i]);
                }
                r.Indices.push_back(index);
                // A request refused leaves a gap in what the card plays:
                // the loop fails (the driver's OutputReady answers
                // ASE_NotPresent, as it has nothing to do).
                Reply position, ready;
                const LONG got = Command(ASIO_CMD_GETSAMPLEPOSITION, client, 0, 0, &position);
                if (got != ASE_OK) {
                    fail("GETSAMPLEPOSITION", got);
                    break;
                }
                r.Positions.push_back(position.Word(ASIOREPLY_DATA + 4));
                if (!Call(ASIO_CMD_OUTPUTREADY, client, 0, 0, nullptr, 0, &ready)) {
                    fail("OUTPUTREADY", ready.Result());
                    break;
                }
                if (served) served(n + 1);
            }
        };
        TvKeJoinThread(TvKeStartThread(
            "ASIO callbacks", [](PVOID body) { (*static_cast<const std::function<void()>*>(body))(); },
            const_cast<std::function<void()>*>(&callbacks)));
        step("STOP", ASIO_CMD_STOP);
    }
    // Their results are not judged (buffers made or not), a refusal is.
    Reply stopped, disposed;
    if (!Call(ASIO_CMD_STOPCALLBACKS, client, 0, 0, nullptr, 0, &stopped)) fail("STOPCALLBACKS", stopped.Result());
    if (!Call(ASIO_CMD_DISPOSEBUFFERS, client, 0, 0, nullptr, 0, &disposed)) fail("DISPOSEBUFFERS", disposed.Result());
    m_client = 0;
    LONG closed = Command(ASIO_CMD_CLOSE, client);
    if (closed != ASE_OK) fail("CLOSE", closed);
    return r.Failure == ASE_OK;
}

}  // namespace tvasio
