// PE modules through the loader on the NT layer: the input is installed as
// a module and loaded (sections mapped, relocations applied, imports bound),
// its exports looked up, and it is unloaded. The harness clears the entry
// point word first: the loader's tables are under test, not code that a
// mutation made.
#include <cstring>
#include <string>
#include <vector>

#include "fuzzharness.h"
#include "fuzzlayer.h"

namespace {

ULONG Word(const std::vector<unsigned char>& b, size_t at)
{
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    const FuzzLayer& layer = FuzzBootLayer("");
    std::vector<unsigned char> bytes(data, data + size);
    if (bytes.size() >= 64) {
        ULONG pe = Word(bytes, 60);
        ULONG entry = pe + 24 + 16;
        if (pe < bytes.size() && entry + 4 <= bytes.size()) std::memset(bytes.data() + entry, 0, 4);
    }
    FuzzInstall(layer, "fuzz.dll", bytes.data(), bytes.size());
    std::u16string path = u"C:\\fuzz.dll";
    void* module = nullptr;
    if (layer.sys->LoadModule(path.data(), &module) != S_OK || module == nullptr) return;
    for (const char* name : {"Add", "Greeting", "DllMain", "", "a"}) {
        std::string n = name;
        void* f = nullptr;
        layer.sys->GetProcAddress(module, n.data(), &f);
    }
    layer.sys->UnloadModule(module);
}
