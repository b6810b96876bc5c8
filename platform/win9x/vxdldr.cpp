// The VxD loader: images by file name, load counts, control messages and
// service calls by (device id, service).
#include "vxdldr.h"

#include "hostmem.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// File is the name given at load and is compared without regard to case. Ddb points into the
// device's image or the registrant's own block; it is not a copy.
struct Device {
    std::string File;
    const VXD_DDB* Ddb;
    DWORD Loads;
};

struct LoaderState {
    // Recursive because control procedures and services run with it held and may load, unload or
    // call other devices.
    std::recursive_mutex Lock;
    std::string Directory = ".";
    std::vector<Device> Devices;  // init order
};

LoaderState& L()
{
    static LoaderState l;
    return l;
}

std::string Trimmed(const char* name, size_t max)
{
    // Reads at most max bytes, so a DDB name that fills its eight characters without a terminator
    // is handled.
    std::string s(name, strnlen(name, max));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
    // can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A plain file name: no directory part, so a name cannot reach outside
// the VxD directory.
bool PlainName(const char* f)
{
    return f && *f && !std::strchr(f, '/') && !std::strchr(f, '\\') && std::strcmp(f, ".") != 0 &&
           std::strcmp(f, "..") != 0;
}

// The directory entry named like fileName without regard to case (an exact
// match first); empty when there is none.
std::string FindImage(const std::string& directory, const char* fileName)
{
    DIR* d = opendir(directory.c_str());
    if (!d) return {};
    std::string found;
    while (dirent64* e = readdir64(d)) {
        if (std::strcmp(e->d_name, fileName) == 0) {
            found = e->d_name;
            break;
        }
        // Only the first inexact match is kept, and the scan goes on because an exact one may
        // follow. The entry's own spelling goes into the path, as the host file system may tell
        // cases apart.
        if (found.empty() && strcasecmp(e->d_name, fileName) == 0) found = e->d_name;
    }
    closedir(d);
    return found.empty() ? std::string() : directory + "/" + found;
}

// Compares the first eight characters without case or trailing spaces: "vmm" equals "VMM     ",
// and "LONGNAME1" equals "LONGNAME". A null name matches nothing.
bool SameName(const VXD_DDB* ddb, const char* name) { return name && Trimmed(ddb->DDB_Name, 8) == Trimmed(name, 8); }

}  // namespace

// A file already in the list only gets its count raised, with no second init message. Otherwise
// the image is mapped and registered under the same lock, so two threads cannot both load it.
VXDAPI DWORD VXDLDR_LoadDevice(const char* fileName, DWORD /*flags*/, const VXD_DDB** ddb)
{
    if (!PlainName(fileName)) return VXDLDR_ERR_FILE_OPEN_ERROR;
    LoaderState& l = L();
    std::lock_guard<std::recursive_mutex> g(l.Lock);
    for (Device& d : l.Devices) {
        if (strcasecmp(d.File.c_str(), fileName) == 0) {
            ++d.Loads;
            if (ddb) *ddb = d.Ddb;
            return 0;
        }
    }
    const std::string path = FindImage(l.Directory, fileName);
    if (path.empty()) return VXDLDR_ERR_FILE_OPEN_ERROR;
    // An image the host has no memory to map is refused for that, not as a
    // file that does not open.
    int noMemory = 0;
    void* image = TvHostMemoryLoadImage(path.c_str(), &noMemory);
    if (!image) return noMemory ? VXDLDR_ERR_OUT_OF_MEMORY : VXDLDR_ERR_FILE_OPEN_ERROR;
    // An image without a DDB symbol gives null here, which Tv9xRegisterDevice answers with
    // VXDLDR_ERR_BAD_DEVICE_FILE.
    return Tv9xRegisterDevice(fileName, static_cast<const VXD_DDB*>(dlsym(image, "DDB")), ddb);
}

// Adds a device from a block already in memory. Unlike VXDLDR_LoadDevice, it treats a known file
// name as an error and does not count another load.
VXDAPI DWORD Tv9xRegisterDevice(const char* fileName, const VXD_DDB* block, const VXD_DDB** ddb)
{
    if (!PlainName(fileName)) return VXDLDR_ERR_FILE_OPEN_ERROR;
    if (!block || !block->DDB_Control_Proc) return VXDLDR_ERR_BAD_DEVICE_FILE;
    LoaderState& l = L();
    std::lock_guard<std::recursive_mutex> g(l.Lock);
    for (const Device& d : l.Devices)
        if (strcasecmp(d.File.c_str(), fileName) == 0) return VXDLDR_ERR_DUPLICATE_DEVICE;
    // Device number 0 is exempt, so several devices may carry it; other numbers must be unique
    // because Tv9xVxDCall finds its target by them.
    for (const Device& d : l.Devices)
        if (d.Ddb->DDB_Req_Device_Number == block->DDB_Req_Device_Number && block->DDB_Req_Device_Number != 0)
            return VXDLDR_ERR_DUPLICATE_DEVICE;
    VXD_REGS regs{};
    // Runs before the insertion: a device that answers nonzero never enters the list, and calls
    // made during its init do not find it yet.
    if (block->DDB_Control_Proc(Sys_Dynamic_Device_Init, &regs)) return VXDLDR_ERR_DEVICE_UNLOADABLE;
    // Searched after the init call, which may itself have changed the list. Equal orders keep
    // their load order: a new 20 among 10, 20, 30 goes behind the existing 20.
    auto at = std::upper_bound(l.Devices.begin(), l.Devices.end(), block->DDB_Init_Order,
                               [](DWORD order, const Device& d) { return order < d.Ddb->DDB_Init_Order; });
    l.Devices.insert(at, Device{fileName, block, 1});
    if (ddb) *ddb = block;
    return 0;
}

// Looks by device number, or by name when deviceId is 0xFFFFFFFF. Each call takes off one load,
// and only the last one removes the device.
VXDAPI DWORD VXDLDR_UnloadDevice(DWORD deviceId, const char* name)
{
    LoaderState& l = L();
    std::lock_guard<std::recursive_mutex> g(l.Lock);
    auto it = std::find_if(l.Devices.begin(), l.Devices.end(), [&](const Device& d) {
        if (deviceId != 0xFFFFFFFFUL) return d.Ddb->DDB_Req_Device_Number == deviceId;
        return SameName(d.Ddb, name);
    });
    if (it == l.Devices.end()) return VXDLDR_ERR_DEVICE_NOT_FOUND;
    if (--it->Loads == 0) {
        const VXD_DDB* block = it->Ddb;
        // Erased before the exit message, so calls made while it runs no longer find the device.
        // The block pointer is saved first because erasing invalidates the iterator.
        l.Devices.erase(it);
        VXD_REGS regs{};
        block->DDB_Control_Proc(Sys_Dynamic_Device_Exit, &regs);
    }
    return 0;
}

// TRUE means that the service exists and was called, not that it succeeded; the service reports
// that in regs, where carry starts out clear. A missing device or service gives FALSE with carry
// set.
VXDAPI BOOL Tv9xVxDCall(DWORD deviceId, DWORD service, VXD_REGS* regs)
{
    LoaderState& l = L();
    std::unique_lock<std::recursive_mutex> g(l.Lock);
    for (const Device& d : l.Devices) {
        if (d.Ddb->DDB_Req_Device_Number != deviceId) continue;
        if (service >= d.Ddb->DDB_Service_Table_Size || !d.Ddb->DDB_Service_Table_Ptr[service]) break;
        regs->Carry = FALSE;
        d.Ddb->DDB_Service_Table_Ptr[service](regs);
        return TRUE;
    }
    regs->Carry = TRUE;
    return FALSE;
}

// Sends the message in init order and stops at the first nonzero answer, so later devices do not
// see it. They all share regs, and changes by one handler are visible to the next.
VXDAPI BOOL Tv9xSystemControl(DWORD message, VXD_REGS* regs)
{
    LoaderState& l = L();
    std::lock_guard<std::recursive_mutex> g(l.Lock);
    // Walks a copy, because a handler may load or unload devices and so invalidate iterators into
    // the real list.
    const std::vector<Device> devices = l.Devices;
    for (const Device& d : devices)
        if (d.Ddb->DDB_Control_Proc(message, regs)) return TRUE;
    return FALSE;
}

// Does not raise the load count, so the pointer gives no hold on the device.
VXDAPI const VXD_DDB* Tv9xFindDevice(const char* name)
{
    LoaderState& l = L();
    std::lock_guard<std::recursive_mutex> g(l.Lock);
    for (const Device& d : l.Devices)
        if (SameName(d.Ddb, name)) return d.Ddb;
    return nullptr;
}

// Applies to later loads only; devices already in the list stay. Null goes back to the current
// directory.
VXDAPI VOID Tv9xSetVxdDirectory(const char* directory)
{
    LoaderState& l = L();
    std::lock_guard<std::recursive_mutex> g(l.Lock);
    l.Directory = directory ? directory : ".";
}
