#include "ac3session.h"

#include "buildpaths.h"
#include "machine.h"
#include "mmepeer.h"
#include "ntkern.h"
#include "play.h"
#include "playcheck.h"

namespace tvsim {

Ac3Session::~Ac3Session()
{
    if (m_machine != nullptr) m_machine->Shutdown();
    delete m_machine;
}

int Ac3Session::Open() { return OpenInOut(m_in, m_out, kLargestAc3, false, "file", &m_output); }

int Ac3Session::DecoderFailed(const std::string& why) const
{
    // The decoder names IN, or the file beside OUT, which is OUT to the
    // user; a write of it that failed is named by the system's reason alone,
    // as every verb names one ("OUT: No space left on device").
    const std::string temp = Temp() + ": ", in = m_in + ": ", unwritten = "cannot be written: ";
    if (why.rfind(temp, 0) != 0) return Fail(m_in, why.rfind(in, 0) == 0 ? why.substr(in.size()) : why);
    const std::string rest = why.substr(temp.size());
    return Fail(m_out, rest.rfind(unwritten, 0) == 0 ? rest.substr(unwritten.size()) : rest);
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

bool Ac3Session::Finish()
{
    const std::string fault = CardOutputFault();
    if (m_machine != nullptr) m_machine->Shutdown();
    delete m_machine;
    m_machine = nullptr;
    if (!fault.empty()) return Fail(m_in, fault) == 0;
    tvmme::WavData sink;
    std::string why;
    if (tvmme::ReadWav(m_scratch.Sink().string(), &sink, &why) != 0)
        return Fail(m_in, "the card's output does not read: " + why) == 0;
    const Sound heard = SoundOf(sink);
    if (heard.End == heard.First)
        return Fail(m_in, "the card's output is silent: nothing of the file was decoded and played") == 0;
    return Put(m_scratch.Sink());
}

bool Ac3Session::Put(const std::filesystem::path& from)
{
    std::string why;
    if (m_output.Commit(from, &why)) return true;
    Fail(m_out, why);
    return false;
}

}  // namespace tvsim
