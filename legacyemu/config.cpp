// Configuration of the emulation devnodes: their identity and resources,
// the device manager's list of instances, the "HARBOR" environment string
// and the 16-bit synthesizer driver's settings in "TVSYN.INI".
#include <stdarg.h>
#include <string.h>

#include "shell.h"
#include "th16vxd.h"
#include "vmmreg.h"

namespace {

// CONFIG_START fills this, and CreateDevice then overwrites it with the resources the instance
// really got, a borrowed interrupt included.
TH16RESOURCES g_record;        // the devnode being started
TH16RESOURCES g_parentRecord;  // its parent, the real card

// A record of the emulation devnode's (not the joystick's), which gets an
// instance.
bool Emulated(ULONG marker) { return marker - kTH16MarkerEmulation < 16; }

// Counting the terminator of b makes this a whole-string match: a text that merely begins with b
// differs at that last character.
bool SameText(const char* a, const char* b) { return TH16StrNICmp(a, b, ULONG(strlen(b)) + 1) == 0; }

// The hexadecimal number after `tag` in the id ("VEN_" or "DEV_").
ULONG HexAfter(const char* id, const char* tag)
{
    // A missing tag and digits that do not parse both give 0, so a caller cannot tell them from a
    // real id of 0.
    const char* at = strstr(id, tag);
    ULONG value = 0;
    if (!at || TH16ParseHex(at + strlen(tag), &value) != 0) return 0;
    return value;
}

// Formats through the OS services' formatter (UTF-16 text), narrowed.
int FormatWithOss(IasOSSrv* oss, char* buffer, ULONG size, const char* format, ...)
{
    // The format has to be shorter than 64 characters. The result is the length without the
    // terminator, or -1 when the services are missing or the text does not fit the caller's
    // buffer.
    WCHAR wideFormat[64];
    WCHAR wide[128];
    const ULONG n = ULONG(strlen(format));
    if (!oss || n >= 64 || size == 0) return -1;
    // The loop runs to n inclusive to take the terminator along. The UCHAR cast keeps characters
    // above 0x7F from being sign-extended into the wide text.
    for (ULONG i = 0; i <= n; ++i) wideFormat[i] = WCHAR(UCHAR(format[i]));
    va_list args;
    va_start(args, format);
    const int written = oss->vsprintf(wide, wideFormat, args);
    va_end(args);
    if (written < 0 || ULONG(written) >= size || ULONG(written) >= 128) return -1;
    for (int i = 0; i <= written; ++i) buffer[i] = char(wide[i]);
    return written;
}

IasOSSrv* OsServices()
{
    // With no users there is no connection to borrow, and the result is null. The returned pointer
    // holds no reference of its own, so it must not be kept beyond the life of the instances.
    IasOSSrv* root = nullptr;
    ILegacyAudioDevice* device = nullptr;
    // The connection is only borrowed: the instances hold it.
    if (LegacyDeviceUsers() == 0 || GetLegacyDevice(0, &root, &device) != 0) return nullptr;
    ReleaseLegacyDevice();
    return root;
}

// The path of "TVSYN.INI" in the Windows folder.
bool SynthIniPath(IasOSSrv* oss, char* path, ULONG size)
{
    const char* windir = MMDEVLDR_GetEnvironmentString("windir");
    if (!oss || !windir || strlen(windir) + 1 > size) return false;
    strcpy(path, windir);
    // AddPathToPath is given the size of the whole buffer, not the room left behind the folder
    // name.
    ULONG length = size;
    char name[] = "TVSYN.INI";
    return oss->AddPathToPath(path, name, &length) != nullptr;
}

// WritePrivateProfileString(section, key, value, file) in the system VM.
void WriteProfileString(const char* file, const char* key, const char* value)
{
    // KERNEL is 16-bit code and cannot follow flat pointers, so each string is copied into memory
    // from the shell's 16-bit heap first.
    const DWORD f = _SHELL_LocalAllocEx(LMEM_STRING | LMEM_ZEROINIT, 0, file);
    const DWORD v = _SHELL_LocalAllocEx(LMEM_STRING | LMEM_ZEROINIT, 0, value);
    const DWORD k = _SHELL_LocalAllocEx(LMEM_STRING | LMEM_ZEROINIT, 0, key);
    const DWORD s = _SHELL_LocalAllocEx(LMEM_STRING | LMEM_ZEROINIT, 0, "tvsyn.drv");
    // If one copy fails the key is not written at all; the copies that did succeed are still freed
    // below.
    if (f && v && k && s) {
        const DWORD args[4] = {f, v, k, s};  // Pascal order: the last argument first
        _SHELL_CallDll("KERNEL", "WritePrivateProfileString", sizeof(args), args);
    }
    for (DWORD p : {f, v, k, s})
        if (p) _SHELL_LocalFree(p);
}

}  // namespace

// Packs an id such as "*PNP0400" into 32 bits: three letters of five bits each in the upper half,
// the hexadecimal number in the lower. P, N, P are 16, 14, 16, which make 0x41D0, so the result is
// 0x41D00400. 0 means that no usable id was found.
ULONG CompressPnpId(const char* hardwareId)
{
    const char* star = strchr(hardwareId, '*');
    if (!star) return 0;
    const char* p = star + 1;
    ULONG code = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = p[i];
        // The terminator fails this test too, so a string that ends early stops the loop before
        // anything beyond its end is read.
        if (c < 'A' || c > 'Z') return 0;
        code = code * 32 + ULONG(c - 64);
    }
    ULONG number = 0;
    // A number above 0xFFFF would spill into the letters' half of the code.
    if (TH16ParseHex(p + 3, &number) != 0 || number > 0xFFFF) return 0;
    return (code << 16) + number;
}

// Returns 0 with the record filled, or 1 with the record zeroed when one of the three queries
// fails. CONFIG_START relies on the latter for a parent it cannot identify.
ULONG TH16_IdentifyDevnode(DEVNODE devnode, TH16RESOURCES* record)
{
    memset(record, 0, sizeof(*record));
    DWORD bus = 0;
    CMCONFIG config;
    char id[256];
    if (CONFIGMG_Get_Bus_Info(devnode, &bus, nullptr, 0, 0) != CR_SUCCESS ||
        CONFIGMG_Get_Alloc_Log_Conf(&config, devnode, 0) != CR_SUCCESS ||
        CONFIGMG_Get_Device_ID(devnode, id, sizeof(id), 0) != CR_SUCCESS)
        return 1;
    record->kind = 1;
    if (bus == BusType_None) {
        // The device id, with or without its instance part.
        char device[256];
        strcpy(device, id);
        // Cuts at the second backslash, so "A\B\0000" becomes "A\B". With a single backslash
        // nothing is found behind it and the text stays whole.
        if (char* instance = strchr(strchr(device, '\\') ? strchr(device, '\\') + 1 : device, '\\')) *instance = 0;
        const bool emulation = SameText(device, "VIRTUAL\\ORVOQ7X_TH16EMULATION");
        if (emulation || SameText(device, "VIRTUAL\\ORVOQ7X_JOYSTICKEMULATION")) {
            record->vendor = kTH16VendorId;
            record->device = 3;
            record->marker = emulation ? kTH16MarkerEmulation : kTH16MarkerJoystick;
        }
    } else if (bus == BusType_ISAPNP || bus == BusType_PCMCIA) {
        record->vendor = record->device = record->marker = 0xFFFFFFFFUL;
    } else if (bus == BusType_PCI) {
        record->kind = 2;
        record->vendor = HexAfter(id, "VEN_");
        record->device = HexAfter(id, "DEV_");
        // The zeroed buffer and a length one short of it keep the text terminated even when the
        // value fills it. If the read fails, the marker stays 0 from the memset.
        char hardwareId[128] = {};
        DWORD length = sizeof(hardwareId) - 1;
        if (CONFIGMG_Read_Registry_Value(devnode, nullptr, "HardwareID", REG_SZ, hardwareId, &length,
                                         CM_REGISTRY_HARDWARE) == CR_SUCCESS)
            record->marker = CompressPnpId(hardwareId);
    }
    record->memCount = 0;
    // At most four port ranges, one interrupt and two DMA channels are taken over; further ones in
    // the configuration are dropped.
    record->ioCount = USHORT(config.wNumIOPorts < 4 ? config.wNumIOPorts : 4);
    for (ULONG i = 0; i < record->ioCount; ++i) {
        record->ioBase[i] = config.wIOPort_Base[i];
        record->ioLength[i] = config.wIOPort_Length[i];
    }
    record->irqCount = USHORT(config.wNumIRQs ? 1 : 0);
    record->irq = config.wNumIRQs ? config.bIRQRegisters[0] : 0;
    record->dmaCount = USHORT(config.wNumDMAs < 2 ? config.wNumDMAs : 2);
    for (ULONG i = 0; i < record->dmaCount; ++i) record->dma[i] = config.bDMALst[i];
    return 0;
}

// Fills out with at most maximum devnodes and returns how many. A registry entry that cannot be
// opened, read or located is skipped rather than ending the search.
ULONG FindLptDevnodes(DEVNODE* out, ULONG maximum)
{
    HKEY enumKey = 0;
    if (RegOpenKey(HKEY_DYN_DATA, "Config Manager\\Enum", &enumKey) != ERROR_SUCCESS) return 0;
    ULONG found = 0;
    char name[64];
    for (DWORD index = 0; found < maximum; ++index) {
        const LONG e = RegEnumKey(enumKey, index, name, sizeof(name));
        if (e == ERROR_NO_MORE_ITEMS) break;
        if (e != ERROR_SUCCESS) continue;
        HKEY sub = 0;
        if (RegOpenKey(enumKey, name, &sub) != ERROR_SUCCESS) continue;
        char hardware[256] = {};
        DWORD size = sizeof(hardware) - 1, type = 0;
        const bool read = RegQueryValueEx(sub, "HardWareKey", nullptr, &type, reinterpret_cast<BYTE*>(hardware),
                                          &size) == ERROR_SUCCESS;
        RegCloseKey(sub);
        if (!read) continue;
        bool lpt = false;
        // PNP0400 and PNP0401 are the standard and the ECP printer port. The backslashes on both
        // sides make the id match as a whole component of the path, as in "BIOS\*PNP0400\0".
        for (const char* p = hardware; *p && !lpt; ++p)
            lpt = *p == '\\' && (TH16StrNICmp(p, "\\*PNP0400\\", 10) == 0 || TH16StrNICmp(p, "\\*PNP0401\\", 10) == 0);
        DEVNODE dn = 0;
        // The loop condition has already checked found against maximum, so this store stays inside
        // the array.
        if (lpt && CONFIGMG_Locate_DevNode(&dn, hardware, 0) == CR_SUCCESS) out[found++] = dn;
    }
    RegCloseKey(enumKey);
    return found;
}

// Returns 0 with 7 or 5 in *irq, 7 winning when both are in use. Otherwise it returns 1 and leaves
// *irq untouched.
ULONG ProbeLptIrq(ULONG* irq)
{
    DEVNODE ports[4];
    const ULONG n = FindLptDevnodes(ports, 4);
    bool five = false, seven = false;
    for (ULONG i = 0; i < n; ++i) {
        CMCONFIG config;
        if (CONFIGMG_Get_Alloc_Log_Conf(&config, ports[i], 0) != CR_SUCCESS) continue;
        // A port qualifies only with exactly one interrupt and at least one I/O range.
        if (config.wNumIRQs != 1 || config.wNumIOPorts < 1) continue;
        seven = seven || config.bIRQRegisters[0] == 7;
        five = five || config.bIRQRegisters[0] == 5;
    }
    if (!seven && !five) return 1;
    *irq = seven ? 7 : 5;
    return 0;
}

ULONG SetHarborEnvironment(const TH16RESOURCES* record)
{
    // By the classified bases, as the settings file has them: P is the
    // MPU-401 port wherever its range stands in the record.
    TH16Parsed p;
    ClassifyResources(record, &p);
    const ULONG irq = p.irq == 9 ? 2 : p.irq;
    char text[64];
    IasOSSrv* oss = OsServices();
    // Base 0x220, IRQ 5, DMA 1 and 5 and an MPU port at 0x330 give "A220 I5 D1 H5 P330 T6";
    // without the MPU-401 the P part is left out.
    const int n = (p.flags & kTH16HaveMpu)
                      ? FormatWithOss(oss, text, sizeof(text), "A%x I%d D%d H%d P%x T6", ULONG(p.cardBase), irq,
                                      ULONG(p.dma8), ULONG(p.dma16), ULONG(p.mpuBase))
                      : FormatWithOss(oss, text, sizeof(text), "A%x I%d D%d H%d T6", ULONG(p.cardBase), irq,
                                      ULONG(p.dma8), ULONG(p.dma16));
    // Without OS services the formatting fails as well, and the variable keeps its former value.
    if (n < 0) return 1;
    return MMDEVLDR_SetEnvironmentString("HARBOR", text) ? 0 : 1;
}

// The resources a settings write is for, kept apart from the global
// records, which the next start overwrites before a deferred write runs.
struct SynthSettings {
    TH16RESOURCES record, parent;
};
static void WriteSettings(const SynthSettings* settings);

// Writes the settings of the heap block `refData` (a SynthSettings, taken
// by the start), then frees it; deferred to application time.
void WriteSynthIni(DWORD refData, DWORD)
{
    auto* settings = reinterpret_cast<SynthSettings*>(static_cast<ULONG_PTR>(refData));
    if (!settings) return;
    // The 16-bit KERNEL call needs application time. Outside it the function schedules itself with
    // the same block, which then belongs to the pending call; if the scheduling fails, the block
    // is freed and the settings are not written.
    if (!_SHELL_QueryAppyTimeAvailable()) {
        if (!_SHELL_CallAtAppyTime(WriteSynthIni, DWORD(reinterpret_cast<ULONG_PTR>(settings)), 2, 0xFFFF))
            _HeapFree(settings, 0);
        return;
    }
    WriteSettings(settings);
    _HeapFree(settings, 0);
}

static void WriteSettings(const SynthSettings* settings)
{
    IasOSSrv* oss = OsServices();
    char path[260];
    if (!SynthIniPath(oss, path, sizeof(path))) return;
    const TH16RESOURCES& r = settings->record;
    const TH16RESOURCES& parent = settings->parent;
    // Ports by their classified bases; THDMAHI is the 16-bit channel in use.
    TH16Parsed probe;
    ClassifyResources(&r, &probe);
    char waveset[260];
    ULONG length = sizeof(waveset);
    // When the path cannot be built, the Waveset key is still written, with an empty value.
    if (!oss->AddStringToDriverDataPath(waveset, "default.kts", &length)) waveset[0] = 0;
    char values[8][24];
    // Ports are written in hexadecimal without a prefix, interrupts and channels in decimal: 0x330
    // becomes "330". Unlike in the environment string, IRQ 9 stays 9 here.
    TH16Format(values[0], 24, "%x", ULONG(probe.fmBase));
    TH16Format(values[1], 24, "%x", ULONG(probe.mpuBase));
    TH16Format(values[2], 24, "%x", ULONG(probe.cardBase));
    TH16Format(values[3], 24, "%d", ULONG(probe.irq));
    TH16Format(values[4], 24, "%d", ULONG(probe.dma8));
    TH16Format(values[5], 24, "%d", ULONG(probe.dma16));
    // The parent's record is zeroed when it could not be identified, so PCIPort and PCIIRQ then
    // become 0.
    TH16Format(values[6], 24, "%x", ULONG(parent.ioCount ? parent.ioBase[0] : 0));
    TH16Format(values[7], 24, "%d", ULONG(parent.irqCount ? parent.irq : 0));
    const char* const keys[12][2] = {
        {"OPLPort", values[0]}, {"MPUPort", values[1]}, {"THPort", values[2]}, {"THIRQ", values[3]},
        {"THDMALO", values[4]}, {"THDMAHI", values[5]}, {"THEnable", "true"},  {"JOYEnable", "true"},
        {"Waveset", waveset},   {"PCIPort", values[6]}, {"PCIIRQ", values[7]}, {"JOYPort", "200"},
    };
    for (const auto& kv : keys) WriteProfileString(path, kv[0], kv[1]);
}

void DisableSynthIni()
{
    char path[260];
    // Only THEnable changes. The other keys keep their values until the next start rewrites them
    // and sets this one back to "true".
    if (SynthIniPath(OsServices(), path, sizeof(path))) WriteProfileString(path, "THEnable", "false");
}

// ---- Device manager ------------------------------------------------------

extern const TH16DeviceManagerOps kDeviceManagerOps;

ULONG CreateDeviceManager(TH16DeviceManager** out)
{
    auto* m = static_cast<TH16DeviceManager*>(_HeapAllocate(sizeof(TH16DeviceManager), HEAPZEROINIT));
    *out = m;
    if (!m) return 1;
    m->ops = &kDeviceManagerOps;
    m->first = nullptr;
    return 0;
}

void DestroyDeviceManager(TH16DeviceManager* manager)
{
    // RemoveDevice unlinks the first instance with the given devnode, which here is the head
    // itself, so each pass shortens the list and the loop ends.
    if (!manager) return;
    while (manager->first) manager->ops->RemoveDevice(manager, manager->first->devnode);
    _HeapFree(manager, 0);
}

ULONG CreateDevice(TH16DeviceManager* manager, DEVNODE devnode, const TH16RESOURCES* record)
{
    if (!Emulated(record->marker)) return 1;  // no emulation for the joystick
    // The interrupt may be replaced below. Working on a copy leaves the caller's record as it was
    // if the creation fails.
    TH16RESOURCES resources = *record;
    if (resources.irqCount == 0) {
        DEVNODE parent = 0;
        if (CONFIGMG_Get_Parent(&parent, devnode, 0) == CR_SUCCESS &&
            TH16_IdentifyDevnode(parent, &g_parentRecord) == 0 && g_parentRecord.irqCount) {
            // The card's own interrupt is not an ISA one: borrow a parallel port's.
            ULONG irq = 5;
            // 5 serves as the fallback when no parallel port uses 7 or 5.
            if (ProbeLptIrq(&irq) != 0) irq = 5;
            resources.irq = USHORT(irq);
            resources.irqCount = 1;
        }
    }
    TH16Instance* instance = AllocateInstance();
    // This code is told apart from other failures by TH16_ConfigHandler, which turns it into
    // CR_OUT_OF_MEMORY.
    if (!instance) return kTH16ErrNoMemory;
    const ULONG created = CreateInstance(instance, devnode, &resources);
    if (created != 0) {
        FreeInstance(instance);
        return created;
    }
    instance->devnode = devnode;
    // Appending at the tail keeps the instances in the order they were started, which is the order
    // GetNthDevice counts in.
    TH16Instance** tail = &manager->first;
    while (*tail) tail = &(*tail)->next;
    *tail = instance;
    // CONFIG_START copies g_record into the settings block after this returns, so a borrowed
    // interrupt has to be stored here to reach the THIRQ key.
    g_record = resources;
    // The result is ignored: a start does not fail because the environment string could not be
    // set.
    SetHarborEnvironment(&resources);
    return 0;
}

ULONG RemoveDevice(TH16DeviceManager* manager, DEVNODE devnode)
{
    // Walks the links rather than the nodes, so that removing the head needs no special case.
    for (TH16Instance** at = &manager->first; *at; at = &(*at)->next) {
        TH16Instance* instance = *at;
        if (instance->devnode != devnode) continue;
        TH16INFO info;
        // The marker is read while the instance still exists, since it decides whether the
        // instance is destroyed.
        instance->ops->GetInfo(instance, &info);
        *at = instance->next;
        instance->next = nullptr;
        if (Emulated(info.marker)) {
            DestroyInstance(instance);
            FreeInstance(instance);
        }
        return 0;
    }
    return 1;
}

ULONG GetDeviceCount(TH16DeviceManager* manager, ULONG* count)
{
    ULONG n = 0;
    for (TH16Instance* i = manager->first; i; i = i->next) ++n;
    *count = n;
    return 0;
}

ULONG GetNthDevice(TH16DeviceManager* manager, ULONG n, TH16Instance** instance)
{
    // n counts from 0. Past the end of the list the caller gets a null instance along with the
    // error.
    TH16Instance* i = manager->first;
    while (i && n--) i = i->next;
    *instance = i;
    return i ? 0 : kTH16ErrNoEntry;
}

namespace {

// True when the instance's key table holds the entry {key, value}.
bool HoldsEntry(TH16Instance* instance, ULONG key, ULONG value)
{
    // Starts at 0 so that a count which fails without storing anything makes the search come up
    // empty.
    ULONG entries = 0, v = 0;
    instance->ops->CountByKey(instance, key, &entries);
    for (ULONG n = 0; n < entries; ++n)
        if (instance->ops->NthByKey(instance, key, n, &v) == 0 && v == value) return true;
    return false;
}

}  // namespace

ULONG CountByKey(TH16DeviceManager* manager, ULONG key, ULONG key2, ULONG* count)
{
    // Counts instances, not entries: one that holds the pair twice still counts once.
    ULONG n = 0;
    for (TH16Instance* i = manager->first; i; i = i->next)
        if (HoldsEntry(i, key, key2)) ++n;
    *count = n;
    return 0;
}

ULONG NthByKey(TH16DeviceManager* manager, ULONG key, ULONG n, ULONG key2, TH16Instance** node)
{
    // n is decremented only for instances that hold the pair, because && skips it for the others.
    // With n = 1 the first match is passed over and the second returned.
    for (TH16Instance* i = manager->first; i; i = i->next)
        if (HoldsEntry(i, key, key2) && n-- == 0) {
            *node = i;
            return 0;
        }
    *node = nullptr;
    return kTH16ErrNoEntry;
}

ULONG SetDeviceValue(TH16DeviceManager* manager, DEVNODE devnode, ULONG value)
{
    for (TH16Instance* i = manager->first; i; i = i->next)
        if (i->devnode == devnode) {
            i->ops->SetValue(i, value);
            return 0;
        }
    return 1;
}

// The entries are matched to the table's slots by position, so their order has to follow the
// declaration of TH16DeviceManagerOps.
const TH16DeviceManagerOps kDeviceManagerOps = {CreateDevice, RemoveDevice, GetDeviceCount, GetNthDevice,
                                                CountByKey,   NthByKey,     SetDeviceValue};

CONFIGRET TH16_ConfigHandler(DWORD function, DWORD subFunction, DEVNODE devnode, PVOID refData, DWORD)
{
    auto* manager = static_cast<TH16DeviceManager*>(refData);
    switch (function) {
    case CONFIG_FILTER:
        return 0;
    case CONFIG_START: {
        if (subFunction > 1) return 1;
        if (TH16_IdentifyDevnode(devnode, &g_record) != 0) return 36;
        DEVNODE parent = 0;
        // Zeroed first so that a devnode without a parent does not inherit the port and interrupt
        // of an earlier start's parent.
        memset(&g_parentRecord, 0, sizeof(g_parentRecord));
        if (CONFIGMG_Get_Parent(&parent, devnode, 0) == CR_SUCCESS) TH16_IdentifyDevnode(parent, &g_parentRecord);
        // The settings' block is taken before the device is made, so that a
        // start short of memory fails whole: started without it, the
        // synthesizer driver would keep another configuration's settings.
        SynthSettings* settings = nullptr;
        if (Emulated(g_record.marker)) {
            settings = static_cast<SynthSettings*>(_HeapAllocate(sizeof(SynthSettings), 0));
            if (!settings) return CR_OUT_OF_MEMORY;
        }
        const ULONG created = manager->ops->CreateDevice(manager, devnode, &g_record);
        if (created != 0) {
            if (settings) _HeapFree(settings, 0);
            return created == kTH16ErrNoMemory ? CR_OUT_OF_MEMORY : 36;
        }
        if (settings) {
            *settings = SynthSettings{g_record, g_parentRecord};
            // Ownership of the block passes on here; it may already be freed when the call
            // returns.
            WriteSynthIni(DWORD(reinterpret_cast<ULONG_PTR>(settings)), 0);
        }
        return 0;
    }
    case CONFIG_STOP:
        // Has to precede RemoveDevice: finding the INI path needs the OS services, which are
        // reached through the connection that the instances hold.
        DisableSynthIni();
        manager->ops->RemoveDevice(manager, devnode);
        return 0;
    case CONFIG_TEST:
        return subFunction <= 1 ? 0 : 1;
    case CONFIG_REMOVE:
    case CONFIG_SHUTDOWN:
        manager->ops->RemoveDevice(manager, devnode);
        return 0;
    default:
        return 1;
    }
}
