// Driver objects and driver images: ZwLoadDriver, ZwUnloadDriver.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "expool.h"
#include "hostmem.h"
#include "iop.h"
#include "keinternal.h"
#include "keirql.h"
#include "ntregistry.h"
#include "verifier.h"

namespace {

// Loads and unloads drivers as NT does by service key, with ELF shared objects as the images.
// ZwLoadDriver turns the key into a file in the image folder, maps it, builds a driver object and
// runs its DriverEntry; TvIoCreateDriver joins at the object step with an entry point the caller
// supplies. A driver whose entry succeeds joins the loader's list, and RetireDriver later takes it
// off and drops the creator's reference. The loader's lock guards the list and the folder, and
// both Zw routines hold it from the name lookup to the end.
constexpr ULONG kDriverTag = IopTag("IDrv");

// The list takes no reference of its own: it relies on the one ObpCreateObject gave, which
// RetireDriver drops after erasing the entry.
struct Loader {
    std::recursive_mutex Lock;  // DriverEntry may load other drivers
    std::string ImageDirectory;
    std::vector<PDRIVER_OBJECT> Drivers;  // in load order
};

Loader& TheLoader()
{
    // Built once, on first use, and never freed, so it outlives static destructors. The
    // environment is read only then; later changes of folder go through TvIoSetImageDirectory.
    static Loader* loader = [] {
        auto* l = new Loader;
        if (const char* dir = std::getenv("TV_BINARY_DIR")) l->ImageDirectory = std::string(dir) + "/images";
        return l;
    }();
    return *loader;
}

std::u16string Upcase(std::u16string s)
{
    for (auto& c : s) c = RtlUpcaseUnicodeChar(c);
    return s;
}

// The text after the last backslash (or slash).
std::u16string LastComponent(const std::u16string& path)
{
    // A path without a separator is returned whole, and one that ends in a separator gives an
    // empty string, which ZwLoadDriver and FindImageFile both refuse.
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Reads the service key's "ImagePath" (REG_SZ or REG_EXPAND_SZ). A key
// without the value gets NT's default path for the service.
NTSTATUS ReadImagePath(PUNICODE_STRING serviceKey, const std::u16string& service, std::u16string* imagePath)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, serviceKey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ImagePath");
    ULONG needed = 0;
    // Asks for the size only. Just the missing value is decided here; any other failure shows
    // again in the second query, whose status counts.
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        ZwClose(key);
        *imagePath = u"\\SystemRoot\\System32\\drivers\\" + service + u".sys";
        return STATUS_SUCCESS;
    }
    // Rounds up to whole ULONGs, which also aligns the structure, and adds one so that the buffer
    // is never empty: 21 bytes needed give (21 + 3) / 4 + 1 = 7 elements, 28 bytes.
    std::vector<ULONG> buffer((needed + sizeof(ULONG) - 1) / sizeof(ULONG) + 1);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, buffer.size() * sizeof(ULONG), &needed);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return status;
    // The length comes from the value itself, so it must fit behind the header in the buffer
    // before anything is copied.
    if ((info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) ||
        info->DataLength > buffer.size() * sizeof(ULONG) - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string text(info->DataLength / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), info->Data, text.size() * sizeof(WCHAR));
    // Cuts at the first null, since the data normally includes its terminator: "a.sys" stored in
    // 12 bytes gives 6 characters, then 5. Left in, the null would keep the name from matching a
    // file.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    *imagePath = text;
    return STATUS_SUCCESS;
}

// The image file for ImagePath: its last component, found without regard
// to case in the image folder.
bool FindImageFile(const std::u16string& imagePath, std::string* file)
{
    std::u16string wanted = Upcase(LastComponent(imagePath));
    if (wanted.empty()) return false;
    const std::string& dir = TheLoader().ImageDirectory;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    // The 64-bit form: a 32-bit readdir fails on file systems with wide inode numbers.
    while (dirent64* entry = readdir64(d)) {
        std::u16string name;
        // Each byte becomes one character. The cast through unsigned char keeps bytes from 0x80 up
        // from being sign-extended to 0xFF80 and above.
        for (const char* p = entry->d_name; *p; ++p) name += static_cast<char16_t>(static_cast<unsigned char>(*p));
        // The first match in directory order wins when two names differ only in case. The path is
        // built from the entry's own spelling, because the host's file system may be
        // case-sensitive.
        if (Upcase(name) == wanted) {
            *file = dir + "/" + entry->d_name;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

NTSTATUS CreateDriverObject(const std::u16string& name, const std::u16string& service, PDRIVER_OBJECT* out)
{
    // Object and extension share one block, so that DeleteDriverObject frees both at once.
    SIZE_T total = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION);
    auto* driver = static_cast<PDRIVER_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, total, kDriverTag));
    if (!driver) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(driver, 0, total);
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    driver->DriverExtension->DriverObject = driver;
    // Unset major functions then hold a callable routine rather than null, and DriverEntry
    // overwrites those it supports.
    for (auto& entry : driver->MajorFunction) entry = IopInvalidDeviceRequest;
    NTSTATUS status = IopMakeString(name, &driver->DriverName);
    if (NT_SUCCESS(status)) status = IopMakeString(service, &driver->DriverExtension->ServiceKeyName);
    if (NT_SUCCESS(status)) {
        ObpCreateObject(driver, &ObpDriverType);
        status = ObpInsertName(name, driver);
        if (!NT_SUCCESS(status)) ObDereferenceObject(driver);
    } else {
        // The object is not registered yet and has no reference to drop, so its delete routine is
        // called directly. After ObpCreateObject, dropping the creator's reference does the same
        // work.
        ObpDriverType.Delete(driver);
    }
    if (!NT_SUCCESS(status)) return status;
    *out = driver;
    return STATUS_SUCCESS;
}

// Calls the entry point; keeps the driver on success, deletes it otherwise.
NTSTATUS RunDriverEntry(PDRIVER_OBJECT driver, PDRIVER_INITIALIZE entry, const std::u16string& registryPath)
{
    UNICODE_STRING path;
    NTSTATUS status = IopMakeString(registryPath, &path);
    if (NT_SUCCESS(status)) {
        driver->DriverInit = entry;
        // The registry path lives only for this call; a driver that needs it later must copy it.
        status = entry(driver, &path);
        IopFreeString(&path);
    }
    if (!NT_SUCCESS(status)) {
        // DriverEntry may have created devices before it failed, so they are deleted too. The
        // driver is not on the list yet, which RetireDriver tolerates.
        TvIoDeleteDriver(driver);
        return status;
    }
    // ZwLoadDriver already holds this lock on the same thread, TvIoCreateDriver does not; a
    // recursive mutex serves both.
    std::lock_guard<std::recursive_mutex> guard(TheLoader().Lock);
    TheLoader().Drivers.push_back(driver);
    return status;
}

// Takes the driver off the list and out of the namespace; the object goes
// when its last device does.
VOID RetireDriver(PDRIVER_OBJECT driver)
{
    IopCheckNoPendingIrps(driver);
    {
        Loader& loader = TheLoader();
        std::lock_guard<std::recursive_mutex> guard(loader.Lock);
        for (auto it = loader.Drivers.begin(); it != loader.Drivers.end(); ++it) {
            if (*it == driver) {
                loader.Drivers.erase(it);
                break;
            }
        }
    }
    // The name goes even when devices keep the object alive, so the same service can be loaded
    // again.
    ObpRemoveObjectName(driver);
    ObDereferenceObject(driver);
}

// The address range that the loaded image `file` occupies: from its first
// loadable segment to the end of its last.
struct ImageRange {
    const char* File;
    ULONG_PTR Start = 0;
    ULONG_PTR End = 0;
};

// Callback of dl_iterate_phdr: 0 goes on to the next image, 1 ends the walk. The name must equal
// the path the image was loaded by, character for character.
int FindImageRange(struct dl_phdr_info* info, size_t, void* data)
{
    auto* range = static_cast<ImageRange*>(data);
    if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, range->File) != 0) return 0;
    ULONG_PTR lo = ~ULONG_PTR(0), hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // Segment addresses are relative to the load base. With base 0x40000000, segments at
        // 0x1000 (size 0x200) and 0x3000 (size 0x500) give the range 0x40001000 to 0x40003500,
        // gaps included.
        const ULONG_PTR start = info->dlpi_addr + ph.p_vaddr;
        if (start < lo) lo = start;
        if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
    }
    if (hi <= lo) return 0;
    range->Start = lo;
    range->End = hi;
    return 1;
}

// Stops the machine when pool that the driver's image allocated is still
// allocated once its unload routine has run, after naming each tag.
VOID CheckPoolLeftAtUnload(PDRIVER_OBJECT driver)
{
    // Drivers made by TvIoCreateDriver have no image range, so their pool cannot be told from that
    // of other code.
    if (driver->DriverStart == nullptr || driver->DriverSize == 0) return;
    const std::vector<tvke::PoolUse> left = tvke::PoolAllocatedFrom(driver->DriverStart, driver->DriverSize);
    if (left.empty()) return;
    ULONG blocks = 0;
    SIZE_T bytes = 0;
    const std::u16string name = IopString(&driver->DriverName);
    const std::string driverName(name.begin(), name.end());
    for (const tvke::PoolUse& use : left) {
        // Low byte first, the reverse of IopTag: 0x76724449 prints as 'IDrv'.
        const char tag[5] = {char(use.Tag), char(use.Tag >> 8), char(use.Tag >> 16), char(use.Tag >> 24), 0};
        std::fprintf(stderr, "pool left by %s at unload: tag '%s', %lu block(s), %lu byte(s)\n", driverName.c_str(),
                     tag, static_cast<unsigned long>(use.Blocks), static_cast<unsigned long>(use.Bytes));
        blocks += use.Blocks;
        bytes += use.Bytes;
    }
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_POOL_LEFT_AT_UNLOAD,
                 reinterpret_cast<ULONG_PTR>(driver), bytes, blocks);
}

// Only an exact match counts: a name that resolves to another type of object, or leaves a
// remainder, gives null. The lookup's reference is dropped here, so the caller gets a borrowed
// pointer and must not dereference the object for it.
PDRIVER_OBJECT FindDriver(const std::u16string& name)
{
    PVOID body;
    std::u16string rest;
    if (!NT_SUCCESS(ObpLookupObject(name, &body, &rest))) return nullptr;
    ObDereferenceObject(body);
    if (ObpTypeOf(body) != &ObpDriverType || !rest.empty()) return nullptr;
    return static_cast<PDRIVER_OBJECT>(body);
}

}  // namespace

// The strings go first, as their descriptors lie inside the block freed last.
static VOID DeleteDriverObject(PVOID body)
{
    auto* driver = static_cast<PDRIVER_OBJECT>(body);
    IopFreeString(&driver->DriverName);
    IopFreeString(&driver->DriverExtension->ServiceKeyName);
    ExFreePoolWithTag(driver, kDriverTag);
}

OBJECT_TYPE ObpDriverType = {"Driver", DeleteDriverObject};

extern "C" {

VOID TvIoSetImageDirectory(const char* Path)
{
    std::lock_guard<std::recursive_mutex> guard(TheLoader().Lock);
    TheLoader().ImageDirectory = Path ? Path : "";
}

// Runs DriverEntry without holding the loader's lock. *DriverObject stays null on failure, when
// the driver object is already gone.
NTSTATUS TvIoCreateDriver(PCWSTR Name, PDRIVER_INITIALIZE Entry, PCWSTR RegistryPath, PDRIVER_OBJECT* DriverObject)
{
    *DriverObject = nullptr;
    std::u16string name = IopString(Name);
    PDRIVER_OBJECT driver;
    NTSTATUS status = CreateDriverObject(name, LastComponent(name), &driver);
    if (!NT_SUCCESS(status)) return status;
    status = RunDriverEntry(driver, Entry, IopString(RegistryPath));
    if (NT_SUCCESS(status)) *DriverObject = driver;
    return status;
}

VOID TvIoDeleteDriver(PDRIVER_OBJECT DriverObject)
{
    while (DriverObject->DeviceObject) IoDeleteDevice(DriverObject->DeviceObject);
    RetireDriver(DriverObject);
}

// Visits a copy of the list with the lock released, so Visit may call back into the loader. The
// copy holds no references: a driver must stay loaded until its visit.
VOID TvIoEnumerateDrivers(VOID (*Visit)(PDRIVER_OBJECT Driver, PVOID Context), PVOID Context)
{
    std::vector<PDRIVER_OBJECT> drivers;
    {
        std::lock_guard<std::recursive_mutex> guard(TheLoader().Lock);
        drivers = TheLoader().Drivers;
    }
    for (PDRIVER_OBJECT driver : drivers) Visit(driver, Context);
}

NTSTATUS NTAPI ZwLoadDriver(PUNICODE_STRING DriverServiceName)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0, reinterpret_cast<ULONG_PTR>(DriverServiceName));
    std::u16string key = IopString(DriverServiceName);
    std::u16string service = LastComponent(key);
    if (service.empty()) return STATUS_OBJECT_NAME_INVALID;
    Loader& loader = TheLoader();
    // Held through DriverEntry, so two threads loading one service cannot both pass the check
    // below.
    std::lock_guard<std::recursive_mutex> guard(loader.Lock);
    // A key ending in "\Services\Beep" gives the service "Beep" and the object "\Driver\Beep".
    std::u16string driverName = u"\\Driver\\" + service;
    if (FindDriver(driverName)) return STATUS_IMAGE_ALREADY_LOADED;

    std::u16string imagePath;
    NTSTATUS status = ReadImagePath(DriverServiceName, service, &imagePath);
    if (!NT_SUCCESS(status)) return status;
    std::string file;
    if (!FindImageFile(imagePath, &file)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Images are never unloaded: the handle is kept for the process's life.
    // One the host has no memory to map is refused for that, not for what
    // the file holds.
    int noMemory = 0;
    void* image = TvHostMemoryLoadImage(file.c_str(), &noMemory);
    if (!image) return noMemory ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_IMAGE_FORMAT;
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image, "DriverEntry"));
    if (!entry) return STATUS_INVALID_IMAGE_FORMAT;

    ImageRange range;
    range.File = file.c_str();
    dl_iterate_phdr(FindImageRange, &range);

    PDRIVER_OBJECT driver;
    status = CreateDriverObject(driverName, service, &driver);
    if (!NT_SUCCESS(status)) return status;
    // Set before DriverEntry runs, so the driver can read its own range; the unload check later
    // matches pool to the driver by it.
    driver->DriverStart = reinterpret_cast<PVOID>(range.Start);
    driver->DriverSize = ULONG(range.End - range.Start);
    return RunDriverEntry(driver, entry, key);
}

NTSTATUS NTAPI ZwUnloadDriver(PUNICODE_STRING DriverServiceName)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0, reinterpret_cast<ULONG_PTR>(DriverServiceName));
    std::u16string service = LastComponent(IopString(DriverServiceName));
    std::lock_guard<std::recursive_mutex> guard(TheLoader().Lock);
    PDRIVER_OBJECT driver = FindDriver(u"\\Driver\\" + service);
    if (!driver) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A driver without an unload routine cannot be unloaded and stays as it was.
    if (!driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
    // The checks follow the unload routine, which is the driver's chance to finish its requests
    // and free its pool. They come before RetireDriver, which may free the object whose name and
    // range they read.
    driver->DriverUnload(driver);
    IopCheckNoPendingIrps(driver);
    CheckPoolLeftAtUnload(driver);
    // Devices the driver left keep its object alive, unnamed, as on NT.
    RetireDriver(driver);
    return STATUS_SUCCESS;
}

}  // extern "C"
