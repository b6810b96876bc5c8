// Short and long messages sent through the NT4 user-mode MIDI driver, with
// the bytes sent kept in order for an outside parser to split.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "mmepeer.h"

namespace booted {

class MidiSender {
public:
    explicit MidiSender(tvmme::MidiDevice* device) : m_device(device) {}
    // The first length bytes of the packed message, status lowest.
    void Short(ULONG message, int length)
    {
        ASSERT_EQ(m_device->Send(message), 0u);
        for (int i = 0; i < length; ++i) m_sent.push_back(UCHAR(message >> (8 * i)));
    }
    void Long(const std::vector<UCHAR>& bytes, ULONG context = 0)
    {
        ASSERT_EQ(m_device->SendLong(bytes, context), 0u);
        m_sent.insert(m_sent.end(), bytes.begin(), bytes.end());
    }
    const std::vector<UCHAR>& Sent() const { return m_sent; }

private:
    tvmme::MidiDevice* m_device;
    std::vector<UCHAR> m_sent;
};

}  // namespace booted
