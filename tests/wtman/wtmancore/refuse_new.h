// The core's own allocations (new (std::nothrow)) refused at will: while
// above 0, g_refuseNew counts them down, and the one it reaches 0 at is
// refused. refuse_new.cpp replaces the program's nothrow operator new.
#pragma once

#include <atomic>

extern std::atomic<long> g_refuseNew;
