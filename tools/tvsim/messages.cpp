// The one-line failure and the words it is made of.
#include "messages.h"

#include "hostmem.h"

#include <cctype>
#include <cstdio>
#include <iostream>

namespace tvsim {

// Builds failure text and prints it on one path: Fail and MachineFailed only compose a string, and
// Failed alone writes it and gives the exit code. MachineFailed first passes the status codes it
// finds through StatusWords.
int Failed(const std::string& what)
{
    char memory[512];
    const bool refused = TvHostMemoryLastRefused(memory, sizeof memory) != 0;
    std::cerr << "tvsim: " << Escaped(what, false) << (refused ? ": " + Escaped(memory, false) : "") << "\n";
    return 1;
}

bool MemoryRefused() { return TvHostMemoryLastRefused(nullptr, 0) != 0; }

int Fail(const std::string& file, const std::string& why) { return Failed(Shown(file) + ": " + why); }

std::string StatusWords(long status)
{
    // clang-format off
    static const struct { unsigned long code; const char* words; } kWords[] = {
        {0xC0000001, "failed"},
        {0xC0000002, "not implemented"},
        {0xC0000008, "an invalid handle"},
        {0xC000000D, "an invalid parameter"},
        {0xC000000E, "no such device"},
        {0xC0000010, "a request the device does not take"},
        {0xC0000017, "out of memory"},
        {0xC0000022, "access denied"},
        {0xC0000034, "not found"},
        {0xC000003A, "a path that does not exist"},
        {0xC000007B, "not a driver image of this machine"},
        {0xC000009A, "out of resources"},
        {0xC00000BB, "not supported"},
        {0xC000010E, "already loaded"},
        {0xC0000135, "an image it needs is missing"},
        {0xC0000139, "an entry point it needs is missing"},
        {0xC0000182, "the device's configuration is wrong"},
        {0xC0000185, "a device error"},
        {0x00000102, "timed out"},
    };
    // clang-format on
    char code[32];
    // An NT error code has its top bit set, so in a 32-bit long it is negative; as unsigned long
    // it prints as eight digits and equals the table's entry.
    std::snprintf(code, sizeof code, "status 0x%08lX", static_cast<unsigned long>(status));
    for (const auto& w : kWords)
        if (w.code == static_cast<unsigned long>(status)) return std::string(w.words) + " (" + code + ")";
    return code;
}

int MachineFailed(const std::string& name, const std::string& error)
{
    std::string text;
    const std::string kStatus = "status 0x";
    size_t from = 0;
    // Each pass copies the text before a match, then the status, and resumes after it: "open:
    // status 0xC0000034." becomes "open: not found (status 0xC0000034).".
    for (size_t at; (at = error.find(kStatus, from)) != std::string::npos;) {
        const size_t digits = at + kStatus.size();
        // Stops after eight digits, so a ninth stays as plain text; the cast is needed because
        // isxdigit is undefined for negative values.
        size_t end = digits;
        while (end < error.size() && end - digits < 8 && std::isxdigit(static_cast<unsigned char>(error[end]))) ++end;
        text += error.substr(from, at - from);
        // A shorter run, such as "status 0x12", is copied unchanged; with no digits at all stoul
        // would throw.
        if (end - digits == 8)
            text += StatusWords(long(std::stoul(error.substr(digits, 8), nullptr, 16)));
        else
            text += error.substr(at, end - at);
        from = end;
    }
    text += error.substr(from);
    return Failed("machine " + name + ": " + text);
}

}  // namespace tvsim
