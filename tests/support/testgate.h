// tvtest::Gate: holds the one thread that reaches it until the test opens
// it, so that a test races two threads at a chosen point without timing.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tvtest {

class Gate {
public:
    // On the held thread: marks the gate reached and waits until opened.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void WaitReached()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_reached; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

}  // namespace tvtest
