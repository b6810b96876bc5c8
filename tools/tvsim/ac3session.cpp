#include "ac3session.h"

#include "machine.h"
#include "ntkern.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace tvsim {

Ac3Session::Ac3Session()
{
    std::error_code ec;
    m_scratch = std::filesystem::temp_directory_path(ec) / ("tvsim-ac3-" + std::to_string(::getpid()));
}

Ac3Session::~Ac3Session()
{
    if (m_machine != nullptr) m_machine->Shutdown();
    delete m_machine;
    std::error_code ec;
    std::filesystem::remove_all(m_scratch, ec);
}

bool Ac3Session::Start()
{
    std::error_code ec;
    std::filesystem::create_directories(m_scratch, ec);
    if (ec) {
        std::cerr << "tvsim: cannot make a scratch folder: " << ec.message() << "\n";
        return false;
    }
    ::setenv("TVSIM_OUTPUT", m_scratch.c_str(), 1);
    m_machine = new Machine(std::string(TV_MACHINES_DIR) + "/default-6ch");
    std::string error;
    bool ok = m_machine->Boot(&error);
    if (ok) {
        // Time moves only as the verb moves it: the decoder and the card
        // keep pace with the player whatever the host's speed.
        TvKeSetManualClock(TRUE);
        ok = m_machine->StartAudioDriver(&error);
    }
    if (!ok) std::cerr << "tvsim: " << error << "\n";
    return ok;
}

bool Ac3Session::Pump(void*)
{
    TvKeAdvanceClock(100000);
    TvExRunWorkItems();
    return true;
}

bool Ac3Session::Finish(const std::string& out)
{
    if (m_machine != nullptr) m_machine->Shutdown();
    delete m_machine;
    m_machine = nullptr;
    std::error_code ec;
    std::filesystem::copy_file(m_scratch / "card-sink.wav", out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) std::cerr << "tvsim: " << out << ": " << ec.message() << "\n";
    return !ec;
}

}  // namespace tvsim
