// The emulation VxD TvTH16: its platform layer over the VMM (port traps,
// DMA channel virtualization, the IRQ, DOS-application notices, memory,
// the VxD loader), the emulation instances and their resources, the
// configuration handler of the emulation devnodes and the device manager.
// Everything runs on the VMM's one thread of control; the per-card
// emulation lock (TH16Platform) also excludes the audio driver's stream
// callbacks.
#pragma once

#include <mutex>

#include "configmg.h"
#include "iasossrv.h"
#include "th16card.h"
#include "vdmad.h"
#include "vmmmem.h"
#include "vpicd.h"
#include "vxdldr.h"

// The card maker's PCI vendor id (the card identities of the audio driver).
constexpr ULONG kTH16VendorId = 0x7A1E;
constexpr ULONG kTH16MarkerEmulation = 0xAA550000;
constexpr ULONG kTH16MarkerJoystick = 0x55AA0000;
constexpr DWORD kTH16DeviceId = 0x3A70;
constexpr DWORD kOssDeviceId = 0x3FF8;

// A devnode's identity and resources, little-endian, as the configuration
// handler fills it.
#pragma pack(push, 1)
struct TH16RESOURCES {
    ULONG kind;  // 1 root-enumerated or ISA class, 2 PCI
    ULONG vendor;
    ULONG device;
    ULONG marker;
    ULONG reserved0;
    USHORT memCount;
    ULONG memBase;
    ULONG memLength;
    USHORT reserved1;
    USHORT ioCount;
    USHORT ioBase[4];
    USHORT ioLength[4];
    USHORT irqCount;
    USHORT irq;
    USHORT reserved2;
    USHORT dmaCount;
    UCHAR dma[2];
};
#pragma pack(pop)
static_assert(sizeof(TH16RESOURCES) == 60, "the resource record is 60 bytes");

// ---- Platform layer ------------------------------------------------------

typedef ULONG (*TH16TrapProc)(ULONG reserved, PVOID context, TH16TrapRecord* trap);
typedef ULONG (*TH16DmaProc)(TH16DmaEventType type, PVOID context, TH16DmaEvent* event);
typedef void (*TH16AppProc)(ULONG value, PVOID context, VMHANDLE vm);

struct TH16IoTrap {
    TH16IoTrap* next;
    USHORT first, count;
    TH16TrapProc callback;
    PVOID context;
};

constexpr ULONG kTH16DmaVirtualized = 0x1;
constexpr ULONG kTH16DmaHooked = 0x2;

struct TH16DmaChannel {
    ULONG flags;
    ULONG channel;
    DMAHANDLE handle;
    TH16DmaProc callback;
    PVOID context;
    USHORT maskPort, modePort, flipFlopPort, addressPort, countPort, pagePort;
    struct {
        MEMHANDLE handle;
        ULONG linear, size, physical;
    } buffer;
};

struct TH16Irq {
    ULONG flags;
    ULONG irq;
    IRQHANDLE handle;
    PVOID callback;
    PVOID context;
};

struct TH16PageRun {
    MEMHANDLE handle;
    ULONG linear, physical, bytes;
};

ULONG TrapPortRange(TH16IoTrap* trap, USHORT first, USHORT count, TH16TrapProc callback, PVOID context);
void UntrapPortRange(TH16IoTrap* trap);
ULONG DispatchTrap(VMHANDLE vm, USHORT port, UCHAR* data, ULONG read);
ULONG VirtualizeDmaChannel(TH16DmaChannel* record, ULONG channel, ULONG bufferSize, PVOID context);
void ReleaseDmaChannel(TH16DmaChannel* record);
ULONG HookDmaChannel(TH16DmaChannel* record, TH16DmaProc callback, PVOID context);
void UnhookDmaChannel(TH16DmaChannel* record);
ULONG VirtualizeIrq(TH16Irq* record, ULONG irq, PVOID callback, PVOID context);
void ReleaseIrq(TH16Irq* record);
// The IRQ's physical mask; 1 when the record holds no virtualized IRQ.
ULONG MaskIrq(TH16Irq* record);
ULONG UnmaskIrq(TH16Irq* record);
// Trapping of a trapped port in one VM; 1 for a VM that is not live or a
// port nobody traps.
ULONG EnableLocalTrapping(VMHANDLE vm, USHORT port);
ULONG DisableLocalTrapping(VMHANDLE vm, USHORT port);
ULONG RegisterAppEnd(TH16AppProc callback, PVOID context);
ULONG RegisterAppBegin(TH16AppProc callback, PVOID context);
void UnregisterAppEnd(TH16AppProc callback, PVOID context);
void UnregisterAppBegin(TH16AppProc callback, PVOID context);
void ClearAppCallbacks();
void TH16_NotifyAppEnd(VMHANDLE vm, ULONG flags);
void TH16_NotifyAppBegin(VMHANDLE vm, ULONG value);
ULONG AllocatePages(ULONG bytes, TH16PageRun* run);
void FreePages(TH16PageRun* run);
// Formats with the conversions c, d, s and x into at most size bytes.
int TH16Format(char* buffer, ULONG size, const char* format, ...);
ULONG TH16ParseHex(const char* text, ULONG* value);
// Singly linked lists whose link is the first word of each record; head is
// the address of the word that points to the first record.
void TH16ListAppend(void* head, void* record);
// 1 when the record is not on the list.
ULONG TH16ListRemove(void* head, void* record);
// 0 when equal, else the sign of the first difference.
int TH16StrCmp(const char* a, const char* b);
char TH16ToUpper(char c);
// Compares at most n characters without regard to case; 0 when equal.
int TH16StrNICmp(const char* a, const char* b, ULONG n);

// TH16Platform over the VMM for one instance.
struct TH16Instance;
class TH16VxdPlatform final : public TH16Platform {
public:
    TH16Instance* instance = nullptr;
    void RaiseVirtualIrq(TH16Card* card) override;
    void LowerVirtualIrq(TH16Card* card) override;
    void DmaDefaultHandler(TH16Card* card, ULONG channel, ULONG vm) override;
    void DmaDisableTranslation(TH16Card* card, ULONG channel, ULONG vm) override;
    void ScheduleGlobalEvent(TH16EventProc proc, PVOID context) override;
    void Lock() override { lock_.lock(); }
    void Unlock() override { lock_.unlock(); }
    BOOL GuestRangeValid(ULONG vm, ULONG linear, ULONG bytes) override;
    BOOL GuestRead(ULONG vm, ULONG linear, PVOID dest, ULONG bytes) override;
    BOOL GuestWrite(ULONG vm, ULONG linear, const void* src, ULONG bytes) override;
    BOOL GuestFill(ULONG vm, ULONG linear, UCHAR value, ULONG bytes) override;
    // Takes back the global events still waiting, before the instance goes.
    void CancelEvents();

    struct Pending {
        ULONG event;  // HEVENT, 0 when the slot is free
        TH16EventProc proc;
        PVOID data;
        TH16VxdPlatform* owner;
    };
    Pending pending[4] = {};

private:
    std::mutex lock_;
};

// ---- Emulation instance --------------------------------------------------

constexpr UCHAR kTH16HaveCard = 0x1, kTH16HaveMpu = 0x2, kTH16HaveFm = 0x4, kTH16HaveIrq = 0x8, kTH16HaveDma1 = 0x10,
                kTH16HaveDma2 = 0x20;

// What GetInfo gives of an instance.
struct TH16INFO {
    ULONG dmaRecords;
    ULONG kind, vendor, device, marker;
    USHORT cardBase, mpuBase, fmBase;
    UCHAR irq, dma8, dma16, resourceFlags;
};

// The instance's key table: the entries of its resource record, keyed by
// the configuration manager's resource types, in record order (the memory
// window, the I/O ranges by base, the IRQ, the DMA channels).
constexpr ULONG kTH16KeyMemory = 1, kTH16KeyIo = 2, kTH16KeyDma = 3, kTH16KeyIrq = 4;
// No entry, or no device, answers the n-th lookup.
constexpr ULONG kTH16ErrNoEntry = 8;
// Memory refused: a DMA buffer, an instance's block or its FM buffer (the
// creation of an instance and of a device answer it; other failures 1).
constexpr ULONG kTH16ErrNoMemory = 4;

struct TH16Instance;
struct TH16InstanceOps {
    void (*GetInfo)(TH16Instance* instance, TH16INFO* info);
    ULONG (*CountByKey)(TH16Instance* instance, ULONG key, ULONG* count);
    // kTH16ErrNoEntry and 0 when fewer than n + 1 entries have the key.
    ULONG (*NthByKey)(TH16Instance* instance, ULONG key, ULONG n, ULONG* value);
    void (*SetValue)(TH16Instance* instance, ULONG value);
};

struct TH16Instance {
    const TH16InstanceOps* ops;
    DEVNODE devnode;
    TH16Instance* next;
    TH16RESOURCES resources;
    ULONG dmaRecords;
    TH16IoTrap traps[3];  // card base, FM base, MPU base
    TH16Irq irq;
    TH16DmaChannel dma[2];  // 8-bit, 16-bit
    USHORT cardBase, mpuBase, fmBase;
    UCHAR irqNumber, dma8, dma16, resourceFlags;
    TH16PageRun fm;
    TH16VxdPlatform platform;
    TH16Card card;
    ULONG value;
};

// The resources classified: bases by their second hexadecimal digit (a
// later range of a class replaces an earlier one), IRQ 2 as 9, the first
// DMA channel for 8-bit and the second (else the first) for 16-bit data.
struct TH16Parsed {
    USHORT cardBase, mpuBase, fmBase;
    UCHAR irq, dma8, dma16, flags;
};
// 0 when the card base, the IRQ and the first DMA channel were found.
ULONG ClassifyResources(const TH16RESOURCES* record, TH16Parsed* out);
ULONG ParseResources(TH16Instance* instance, const TH16RESOURCES* record);
// 0, kTH16ErrNoMemory when its FM buffer cannot be had, else 1; a failed
// creation holds nothing.
ULONG CreateInstance(TH16Instance* instance, DEVNODE devnode, const TH16RESOURCES* record);
void DestroyInstance(TH16Instance* instance);
TH16Instance* AllocateInstance();
void FreeInstance(TH16Instance* instance);
void DosAppBegin(ULONG value, PVOID context, VMHANDLE vm);
void TH16_CountAppBegin(VMHANDLE vm);
void TH16_CountAppEnd(ULONG flags, VMHANDLE vm);
void DosAppEnd(ULONG flags, PVOID context, VMHANDLE vm);
// The application table, cleared once at dynamic init.
void ClearApplicationTable();
ULONG ApplicationCount(VMHANDLE vm);

HRESULT ConnectOsServices(IasOSSrv** out);
HRESULT DisconnectOsServices();
// Shared and counted: the first call connects, the last release disconnects.
ULONG GetLegacyDevice(DEVNODE parent, IasOSSrv** root, ILegacyAudioDevice** device);
void ReleaseLegacyDevice();
// Connections held (tests).
ULONG LegacyDeviceUsers();

// ---- Configuration --------------------------------------------------------

// The device manager's operations. Lookups by key find the instances whose
// key table holds the entry {key, key2}: the devices that use I/O base, IRQ
// or DMA channel key2.
struct TH16DeviceManager;
struct TH16DeviceManagerOps {
    ULONG (*CreateDevice)(TH16DeviceManager* manager, DEVNODE devnode, const TH16RESOURCES* record);
    ULONG (*RemoveDevice)(TH16DeviceManager* manager, DEVNODE devnode);
    ULONG (*GetDeviceCount)(TH16DeviceManager* manager, ULONG* count);
    ULONG (*GetNthDevice)(TH16DeviceManager* manager, ULONG n, TH16Instance** instance);
    ULONG (*CountByKey)(TH16DeviceManager* manager, ULONG key, ULONG key2, ULONG* count);
    ULONG (*NthByKey)(TH16DeviceManager* manager, ULONG key, ULONG n, ULONG key2, TH16Instance** node);
    ULONG (*SetDeviceValue)(TH16DeviceManager* manager, DEVNODE devnode, ULONG value);
};

struct TH16DeviceManager {
    const TH16DeviceManagerOps* ops;
    TH16Instance* first;
};

ULONG TH16_IdentifyDevnode(DEVNODE devnode, TH16RESOURCES* record);
CONFIGRET TH16_ConfigHandler(DWORD function, DWORD subFunction, DEVNODE devnode, PVOID refData, DWORD flags);
ULONG CreateDevice(TH16DeviceManager* manager, DEVNODE devnode, const TH16RESOURCES* record);
ULONG RemoveDevice(TH16DeviceManager* manager, DEVNODE devnode);
ULONG GetDeviceCount(TH16DeviceManager* manager, ULONG* count);
// kTH16ErrNoEntry and null past the last instance.
ULONG GetNthDevice(TH16DeviceManager* manager, ULONG n, TH16Instance** instance);
ULONG CountByKey(TH16DeviceManager* manager, ULONG key, ULONG key2, ULONG* count);
// kTH16ErrNoEntry and null when fewer than n + 1 instances match.
ULONG NthByKey(TH16DeviceManager* manager, ULONG key, ULONG n, ULONG key2, TH16Instance** node);
ULONG SetDeviceValue(TH16DeviceManager* manager, DEVNODE devnode, ULONG value);
ULONG CreateDeviceManager(TH16DeviceManager** out);
void DestroyDeviceManager(TH16DeviceManager* manager);
ULONG ProbeLptIrq(ULONG* irq);
ULONG FindLptDevnodes(DEVNODE* out, ULONG maximum);
void WriteSynthIni(DWORD refData, DWORD flags);
void DisableSynthIni();
ULONG SetHarborEnvironment(const TH16RESOURCES* record);
// The compressed form of an EISA/PnP id such as "*PNP0400": three letters
// and a hexadecimal number; 0 when the text after '*' is not one.
ULONG CompressPnpId(const char* hardwareId);

// ---- Shell ------------------------------------------------------------------

BOOL TH16_Control(DWORD message, VXD_REGS* regs);
void TH16_Get_Version(VXD_REGS* regs);
ULONG TH16_DynamicInit();
ULONG TH16_DynamicExit();
extern const VXD_SERVICE kTH16Services[1];
