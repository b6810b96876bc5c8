// Tables of misuses that must each stop the machine with a bug check whose
// message matches a pattern.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

struct StopCase {
    const char* name;
    void (*misuse)();
    const char* stop;  // regular expression over the stop message
};

template <std::size_t N>
void ExpectStops(const StopCase (&cases)[N])
{
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.stop);
    }
}
