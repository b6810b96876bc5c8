// Shared set-up of the storage tests: a fresh directory per test, platform
// text from 8-bit literals, raw file bytes read with the C library (not
// through the code under test).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "fake_ossrv.h"
#include "registry.h"
#include "vbdfile.h"

using TvString = std::basic_string<TVCHAR>;

inline TvString T(const std::string& s) { return tvfake::PlatformText(s); }

inline std::vector<unsigned char> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline ULONG Word(const std::vector<unsigned char>& b, size_t at)
{
    if (at + 4 > b.size()) return 0xDEADBEEF;
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

inline void PutWord(std::vector<unsigned char>& b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = (unsigned char)(v >> (8 * i));
}

// A caller's header tag; protected requests name the scrambler.
inline TavrelHeaderTag MakeTag(ULONG id, ULONG kind, ULONG protection, const GUID& enc = CLSID_TvRegScrambler)
{
    TavrelHeaderTag t = {};
    t.id = id;
    t.kind = kind;
    t.protection = protection;
    t.keyNameEncryptor = t.valueNameEncryptor = t.valueDataEncryptor = enc;
    return t;
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        // The NT and 9x builds of these tests run side by side in one folder:
        // each process keeps its own scratch space.
        dir_ = std::filesystem::current_path() / "scratch" / std::to_string(getpid()) / name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    std::string Path(const std::string& file) const { return (dir_ / file).string(); }
    std::unique_ptr<VBDFile> NewFile()
    {
        auto f = std::make_unique<VBDFile>();
        f->InitPorting(&os_, os_.System());
        return f;
    }
    std::unique_ptr<CRegistrySecure> NewReg()
    {
        auto r = std::make_unique<CRegistrySecure>();
        r->Init(&os_, os_.System());
        return r;
    }
    TvString TPath(const std::string& file) const { return T(Path(file)); }

    tvfake::FakeOsSrv os_;
    std::filesystem::path dir_;
};
