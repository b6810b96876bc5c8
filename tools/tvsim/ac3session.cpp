#include "ac3session.h"

#include "buildpaths.h"
#include "machine.h"
#include "mmepeer.h"
#include "ntkern.h"
#include "playcheck.h"

#include <iostream>

namespace tvsim {

Ac3Session::~Ac3Session()
{
    if (m_machine != nullptr) m_machine->Shutdown();
    delete m_machine;
}

bool Ac3Session::Start()
{
    if (!m_scratch.Make("ac3")) return false;
    m_machine = new Machine(std::string(tvsim::kMachinesDir) + "/default-6ch");
    std::string error;
    bool ok = m_machine->Boot(&error);
    if (ok) {
        // Time moves only as the verb moves it: the decoder and the card
        // keep pace with the player whatever the host's speed.
        TvKeSetManualClock(TRUE);
        ok = m_machine->StartAudioDriver(&error);
    }
    if (!ok) MachineFailed(m_machine->Name(), error);
    return ok;
}

bool Ac3Session::Pump(void* context)
{
    TvKeAdvanceClock(100000);
    TvExRunWorkItems();
    if (context != nullptr) (*static_cast<const std::function<void()>*>(context))();
    return true;
}

bool Ac3Session::Finish(const std::string& in, const std::string& out, OutputFile* output)
{
    if (m_machine != nullptr) m_machine->Shutdown();
    delete m_machine;
    m_machine = nullptr;
    tvmme::WavData sink;
    std::string why;
    if (tvmme::ReadWav(m_scratch.Sink().string(), &sink, &why) != 0)
        return Fail(in, "the card's output does not read: " + why) == 0;
    const Sound heard = SoundOf(sink);
    if (heard.End == heard.First)
        return Fail(in, "the card's output is silent: nothing of the file was decoded and played") == 0;
    if (!output->Commit(m_scratch.Sink(), &why)) return Fail(out, why) == 0;
    return true;
}

}  // namespace tvsim
