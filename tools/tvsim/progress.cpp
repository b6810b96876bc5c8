// Progress on standard error.
#include "progress.h"
#include "shown.h"

#include "gates.h"
#include "ketimer.h"
#include "runrecord.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace tvsim {

bool g_progressShown = false;

Progress::Progress(std::string what, uint64_t total, std::string unit)
    : m_what(Escaped(what, false)),
      m_unit(std::move(unit)),
      m_total(total),
      m_terminal(::isatty(STDERR_FILENO) != 0)
{
    // A machine that stops making progress names the job in its message.
    TvKeSetStallNote(("tvsim: " + m_what).c_str());
    // The tests' way to the stall's exit: the seconds without progress
    // after which the machine stops (30 unless set).
    if (const char* seconds = std::getenv("TVSIM_STALL_SECONDS")) TvKeSetWatchdog(ULONG(std::atoi(seconds)));
}

Progress::~Progress()
{
    if (m_terminal && m_shown) std::cerr << "\n";
}

void Progress::operator()(uint64_t done)
{
    done = std::min(done, m_total);
    const uint64_t tenths = m_total ? done * 10 / m_total : 10;
    if (m_shown && !m_terminal && tenths == m_tenths) return;
    m_tenths = tenths;
    const bool first = !m_shown;
    m_shown = g_progressShown = true;
    std::cerr << (m_terminal ? "\r" : "") << m_what << ": " << done << " of " << m_total << " " << m_unit << " ("
              << (m_total ? done * 100 / m_total : 100) << "%)" << (m_terminal ? "" : "\n") << std::flush;
    // A test's gate: the run holds at its first progress line, its files in
    // place, until a signal ends it.
    if (first) HoldAtFirstProgress();
}

}  // namespace tvsim
