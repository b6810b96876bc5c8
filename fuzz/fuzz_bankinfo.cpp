// Bank files through `tvsim bank info`'s whole read: the bank manager's data
// parser, the SF2 tables walked as the load walks them, the load into a MIDI
// space and the sample data read. The input is written to a file first, as
// the reader takes a path; then read again under a name made of its last
// bytes (any bytes but '/' and NUL: non-ASCII, invalid UTF-8, \ : * ?),
// which must read as the plain name does and give a name the machine's disk
// takes; a DLS collection the load refuses must be named by its record;
// and the reader is given a FIFO, with a writer and without, which it
// refuses at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bankinfo.h"
#include "fuzzharness.h"

namespace {

// A name the machine's disk takes: printable ASCII without \ / : * ? " < > |,
// short, not empty, "." or "..".
bool MachineTakes(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > tvpeers::kBankNameChars) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c >= 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
    return true;
}

void ReadFifo(const unsigned char* data, size_t size)
{
    static std::string fifo;
    if (fifo.empty()) {
        fifo = TvFuzzOutputPath("bankinfo-fifo");
        if (::unlink(fifo.c_str()) != 0 || ::mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    }
    // With a writer holding it open and some of the input in it, or none.
    const int writer = size & 1 ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    if (writer >= 0 && ::write(writer, data, std::min<size_t>(size, 512)) < 0) std::abort();
    tvpeers::BankFileInfo info;
    std::string error;
    if (tvpeers::ReadBankFile(fifo, &info, &error) || error.find("not a regular file") == std::string::npos)
        std::abort();
    if (writer >= 0) ::close(writer);
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    const std::string& path = TvFuzzWriteInput("bankinfo", data, size);
    tvpeers::BankFileInfo info;
    std::string error;
    const bool read = tvpeers::ReadBankFile(path, &info, &error);
    if (!read && error.empty()) std::abort();  // a refusal says why
    // A DLS collection the load refuses is named by its record: the bank
    // manager's words alone ("... do not load", "... does not read") are
    // followed by the chunk and field the walk of the file finds.
    const bool dls = size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "DLS ", 4) == 0;
    for (const char* bare : {"do not load", "does not read"})
        if (dls && !read && error.size() >= std::strlen(bare) &&
            error.compare(error.size() - std::strlen(bare), std::string::npos, bare) == 0)
            std::abort();

    // The same bytes under a name of the input's last bytes.
    const size_t from = size - std::min<size_t>(size, 80);
    std::string leaf(reinterpret_cast<const char*>(data) + from, size - from);
    std::replace(leaf.begin(), leaf.end(), '/', '_');
    std::replace(leaf.begin(), leaf.end(), '\0', '_');
    if (leaf.empty() || leaf == "." || leaf == "..") leaf.assign(1, '_');
    std::string odd(path, 0, path.rfind('/') + 1);
    odd.append(leaf);
    const std::string name = tvpeers::BankNameOnDisk(odd);
    if (!MachineTakes(name) || (MachineTakes(leaf) && name != leaf)) std::abort();
    if (::link(path.c_str(), odd.c_str()) == 0) {
        tvpeers::BankFileInfo again;
        const bool same = tvpeers::ReadBankFile(odd, &again, &error) == read &&
                          again.presets.size() == info.presets.size() && again.samples == info.samples;
        ::unlink(odd.c_str());
        if (!same) std::abort();
    }
    ReadFifo(data, size);
}
