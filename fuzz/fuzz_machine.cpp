// The readers of an NT machine description (`tvsim run`'s machines/ folders
// and a user's own): the registry text of its *.reg files, the PCI
// functions of its *.pci files, and the card's card.cfg. Byte 0 of the
// input picks the reader (its value modulo 3: registry, PCI, card); the
// rest is the file. A refusal says why; a card description taken has the
// values a card can be made with.
#include <cstdlib>
#include <string>

#include "cardmodel.h"
#include "fuzzharness.h"
#include "hal.h"
#include "ntregistry.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    if (size == 0) return;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why;
    switch (data[0] % 3) {
    case 0:
        TvRegReset();
        if (!NT_SUCCESS(TvRegLoadText(text.data(), text.size(), &why)) && why.empty()) std::abort();
        break;
    case 1:
        TvHalPciReset();
        if (!NT_SUCCESS(TvHalPciLoadText(text.data(), text.size(), &why)) && why.empty()) std::abort();
        break;
    default: {
        tvcard::CardDescription card;
        if (!tvcard::ParseDescription(text, "/nonexistent", &card, &why) && why.empty()) std::abort();
        break;
    }
    }
}
