// Bank files through `tvsim bank info`'s whole read: the bank manager's data
// parser, the SF2 tables walked as the load walks them, the load into a MIDI
// space and the sample data read. The input is written to a file first, as
// the reader takes a path.
#include <cstdlib>
#include <string>

#include "bankinfo.h"
#include "fuzzharness.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    const std::string& path = TvFuzzWriteInput("bankinfo", data, size);
    tvpeers::BankFileInfo info;
    std::string error;
    if (!tvpeers::ReadBankFile(path, &info, &error) && error.empty()) std::abort();  // a refusal says why
}
