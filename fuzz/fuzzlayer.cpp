/*
 * Boots the emulated NT layer once per process and puts input files on its disk. FuzzBootLayer
 * fills a function-static layer; a non-null sys marks it booted, so later calls return it and
 * ignore their registry text. FuzzInstall then writes below that layer's disk folder.
 */
#include "fuzzlayer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "hwreg.h"
#include "modservices.h"
#include "ossrv.h"
#include "system.h"

const FuzzLayer& FuzzBootLayer(const std::string& registry)
{
    static FuzzLayer layer = {nullptr, nullptr, std::string()};
    if (layer.sys != nullptr) return layer;
    TvRegReset();
    std::string text =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n" +
        registry;
    std::string error;
    if (TvRegLoadText(text.data(), text.size(), &error) != STATUS_SUCCESS) std::abort();
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/tvfuzzXXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    layer.disk = pattern;
    // The disk goes with the process: a replay leaves nothing in /tmp.
    atexit([] {
        // layer was constructed before this handler was registered, so the handler runs before its
        // disk string is destroyed.
        std::error_code ec;
        std::filesystem::remove_all(layer.disk, ec);
    });
    if (TvFileSetDiskRoot(layer.disk.c_str()) != STATUS_SUCCESS) std::abort();
    if (OSSrvCreate(&layer.root) != S_OK) std::abort();
    // Both creators must be set before OSSrvInit runs.
    OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
    OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
    if (OSSrvInit(layer.root) != S_OK) std::abort();
    if (layer.root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&layer.sys)) != S_OK) std::abort();
    dllservicesinit(layer.sys, 0);
    return layer;
}

void FuzzInstall(const FuzzLayer& layer, const std::string& path, const unsigned char* data, size_t size)
{
    std::filesystem::path host = layer.disk + "/" + path;
    std::filesystem::create_directories(host.parent_path());
    // trunc drops the old contents, so a shorter input leaves no earlier tail.
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}
