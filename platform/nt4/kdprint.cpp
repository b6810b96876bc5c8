// Debug output to a sink that the machine or a test installs.
#include "kdprint.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex sinkLock;
PTV_DBG_SINK sink = nullptr;
PVOID sinkContext = nullptr;

// Longest message passed on; longer ones are cut, as the kernel debugger's
// buffer cuts them.
constexpr size_t kMaxMessage = 512;

}  // namespace

extern "C" ULONG CDECL DbgPrint(PCSTR format, ...)
{
    char text[kMaxMessage];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(sinkLock);
    if (sink != nullptr) sink(text, sinkContext);
    return STATUS_SUCCESS;
}

extern "C" PTV_DBG_SINK TvDbgSetSink(PTV_DBG_SINK newSink, PVOID context)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    PTV_DBG_SINK old = sink;
    sink = newSink;
    sinkContext = context;
    return old;
}
