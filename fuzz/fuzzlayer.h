// The NT layer with the OS-services root object, booted once per harness
// process on a registry text and a temporary disk folder.
#pragma once

#include <string>

#include "iasossrv.h"
#include "iassystem.h"

struct FuzzLayer {
    IasOSSrv* root;
    IasSystem* sys;
    std::string disk;  // host folder of drive C:
};

const FuzzLayer& FuzzBootLayer(const std::string& registry);
// Writes bytes to a file below the disk folder (folders made as needed).
void FuzzInstall(const FuzzLayer& layer, const std::string& path, const unsigned char* data, size_t size);
