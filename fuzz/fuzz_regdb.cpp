// Registry database files through the engine: opened read-only and
// read-write, every key walked (values read, subkeys enumerated and opened),
// then changed (keys made and deleted, values set and deleted).
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_ossrv.h"
#include "fuzzharness.h"
#include "registry.h"

namespace {

using TvString = std::basic_string<TVCHAR>;

TvString T(const std::string& s) { return TvString(s.begin(), s.end()); }

// Reads the values of a key, then descends into its subkeys. Name and data buffers belong to each
// call, so the recursion does not overwrite its caller's.
void Walk(CRegistry& r, DEVREG_HKEY key, int depth)
{
    // The root is depth 0, so keys down to depth 16 are read; the limit also ends the walk if a
    // damaged file makes a key its own descendant.
    if (depth > 16) return;
    DWORD subKeys = 0, values = 0, maxData = 0;
    r.RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, &maxData, nullptr,
                      nullptr);
    TVCHAR name[REG_MAX_PATH];
    std::vector<BYTE> data(4096);
    for (DWORD i = 0; i < 64; ++i) {
        // The sizes go in as capacities and come back as lengths, so they are set anew for each
        // value.
        DWORD nameSize = REG_MAX_PATH, dataSize = DWORD(data.size()), type = 0;
        LONG res = r.RegEnumValue(key, i, name, &nameSize, nullptr, &type, data.data(), &dataSize);
        // 234 is ERROR_MORE_DATA: a value too big for the buffer is passed over and the
        // enumeration goes on, while any other error ends it.
        if (res != 0 && res != 234) break;
        if (res == 0) {
            // The enumeration left the value's length here; the query needs the full capacity
            // again.
            dataSize = DWORD(data.size());
            r.RegQueryValueEx(key, name, nullptr, &type, data.data(), &dataSize);
        }
    }
    for (DWORD i = 0; i < 64; ++i) {
        if (r.RegEnumKey(key, i, name, REG_MAX_PATH) != 0) break;
        DEVREG_HKEY sub = nullptr;
        if (r.RegOpenKey(key, name, &sub) == 0 && sub != nullptr) {
            Walk(r, sub, depth + 1);
            r.RegCloseKey(sub);
        }
    }
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    static tvfake::FakeOsSrv os;
    static const std::string path = "/tmp/tvfuzz-regdb-" + std::to_string(getpid()) + ".db";
    // The file is written afresh for each kind, so both opens start from the exact input. The
    // process id in its name keeps fuzzers running side by side apart.
    for (ULONG kind : {TAVREL_KIND_OPEN, TAVREL_KIND_READWRITE}) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        }
        CRegistrySecure r;
        r.Init(&os, os.System());
        TavrelHeaderTag tag = {};
        tag.id = 0x10000;
        tag.kind = kind;
        tag.protection = TAVREL_PROTECTED;
        tag.keyNameEncryptor = tag.valueNameEncryptor = tag.valueDataEncryptor = CLSID_TvRegScrambler;
        // A file the engine refuses in one kind is still tried in the other.
        if (!r.Init(T(path).c_str(), &tag)) continue;
        DEVREG_HKEY root = r.RootKey();
        Walk(r, root, 0);
        if (kind == TAVREL_KIND_READWRITE) {
            DEVREG_HKEY k = nullptr;
            std::vector<BYTE> big(300, 0x42);
            ULONG v = 7;
            if (r.RegCreateKey(root, T("New\\Deep").c_str(), &k) == 0 && k != nullptr) {
                r.RegSetValueEx(k, T("n").c_str(), 0, DEVREG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
                r.RegCloseKey(k);
            }
            r.RegSetValueEx(root, T("Version").c_str(), 0, DEVREG_BINARY, big.data(), DWORD(big.size()));
            r.RegDeleteValue(root, T("Version").c_str());
            TVCHAR name[REG_MAX_PATH];
            // Deletes whichever subkey comes first, be it one from the input or the New key made
            // above.
            if (r.RegEnumKey(root, 0, name, REG_MAX_PATH) == 0) r.RegDeleteKey(root, name);
            r.File()->VBDeleted();
            // The second walk reads the tree as the changes left it, while the database is still
            // open.
            Walk(r, root, 0);
        }
        r.Shutdown();
    }
    unlink(path.c_str());
}
