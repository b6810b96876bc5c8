// CONFIGMG: the device nodes of the machine and MMDEVLDR's environment
// strings. A devnode has a device id ("PCI\VEN_1102&DEV_0008&...\BUS_00&...")
// and a parent; its hardware key is "Enum\<device id>" under
// HKEY_LOCAL_MACHINE. Devnode handles are checked.
#pragma once

#include "vmm.h"

typedef DWORD DEVNODE;
typedef DWORD CONFIGRET;

#define CR_SUCCESS 0x00
#define CR_OUT_OF_MEMORY 0x02
#define CR_INVALID_DEVNODE 0x05
#define CR_INVALID_POINTER 0x03
#define CR_NO_SUCH_DEVNODE 0x0D
#define CR_BUFFER_SMALL 0x1A

#define CM_REGISTRY_HARDWARE 0x00
#define CM_REGISTRY_SOFTWARE 0x01

// Finds the devnode of a device id (without regard to case); a null or
// empty id gives the root.
VXDAPI CONFIGRET CONFIGMG_Locate_DevNode(DEVNODE* devnode, const char* deviceId, DWORD flags);
VXDAPI CONFIGRET CONFIGMG_Get_Device_ID(DEVNODE devnode, char* buffer, DWORD length, DWORD flags);
VXDAPI CONFIGRET CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE devnode, DWORD flags);
// The name of the devnode's registry key below HKEY_LOCAL_MACHINE, with
// "\subKey" when one is given: the hardware key "Enum\<id>", or with
// CM_REGISTRY_SOFTWARE the "Driver" value of that key below
// "System\CurrentControlSet\Services\Class". CR_BUFFER_SMALL when it does
// not fit length bytes with the terminator (nothing is written then).
VXDAPI CONFIGRET CONFIGMG_Get_DevNode_Key(DEVNODE devnode, const char* subKey, char* buffer, DWORD length, DWORD flags);

// The resources allocated to a devnode (a part of the platform's record:
// I/O ranges, IRQs and DMA channels).
typedef struct {
    WORD wNumIOPorts;
    WORD wIOPort_Base[20];
    WORD wIOPort_Length[20];
    WORD wNumIRQs;
    BYTE bIRQRegisters[7];
    WORD wNumDMAs;
    BYTE bDMALst[7];
} CMCONFIG;

VXDAPI CONFIGRET CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE devnode, DWORD flags);

// The bus a devnode sits on, as CONFIGMG_Get_Bus_Info reports it.
#define BusType_None 0x00
#define BusType_ISAPNP 0x01
#define BusType_PCI 0x10
#define BusType_PCMCIA 0x40
// The bus type (from the device id's enumerator: "PCI", "ISAPNP",
// "PCMCIA", else none) and, when busInfo is given, no further information
// (0 bytes are written).
VXDAPI CONFIGRET CONFIGMG_Get_Bus_Info(DEVNODE devnode, DWORD* busType, PVOID busInfo, DWORD size, DWORD flags);
// A value of the devnode's hardware (or software) key, or of its subKey:
// as RegQueryValueEx (CR_NO_SUCH_VALUE when it is missing, CR_BUFFER_SMALL
// with *length set when it does not fit).
#define CR_NO_SUCH_VALUE 0x25
VXDAPI CONFIGRET CONFIGMG_Read_Registry_Value(DEVNODE devnode, const char* subKey, const char* valueName,
                                              DWORD expectedType, PVOID buffer, DWORD* length, DWORD flags);

// A driver's handler of configuration events for its devnode.
#define CONFIG_FILTER 0
#define CONFIG_START 1
#define CONFIG_STOP 2
#define CONFIG_TEST 3
#define CONFIG_REMOVE 4
#define CONFIG_SHUTDOWN 13
typedef CONFIGRET (*CMCONFIGHANDLER)(DWORD function, DWORD subFunction, DEVNODE devnode, PVOID refData, DWORD flags);
// One handler a devnode; CR_INVALID_DEVNODE for an unknown devnode.
VXDAPI CONFIGRET CONFIGMG_Register_Device_Driver(DEVNODE devnode, CMCONFIGHANDLER handler, PVOID refData, DWORD flags);

// Machine side: a devnode below parent (0: the root); 0 for an empty id, a
// duplicate id or an unknown parent. Each devnode also gets its key
// "Config Manager\Enum\<devnode in hex>" under HKEY_DYN_DATA with its
// "HardWareKey" (the device id) and "Problem" 0.
VXDAPI DEVNODE Tv9xCreateDevNode(const char* deviceId, DEVNODE parent);
// Sets a devnode's allocated resources.
VXDAPI BOOL Tv9xSetDevNodeConfig(DEVNODE devnode, const CMCONFIG* config);
// Sends a configuration event (subfunction 0) to the devnode's registered
// driver: its answer, or CR_NO_SUCH_DEVNODE when none is registered.
VXDAPI CONFIGRET Tv9xSendConfigEvent(DEVNODE devnode, DWORD function);
VXDAPI CONFIGRET Tv9xSendConfigEventEx(DEVNODE devnode, DWORD function, DWORD subFunction);
// Removes every devnode but the root.
VXDAPI VOID Tv9xResetDevNodes(void);

// MMDEVLDR: the value of an environment string of the system ("windir"),
// or null. The machine sets them (a null value removes one).
VXDAPI const char* MMDEVLDR_GetEnvironmentString(const char* name);
VXDAPI VOID Tv9xSetEnvironmentString(const char* name, const char* value);
// A driver's setting of an environment string (seen by the DOS sessions
// started after it); FALSE for a null or empty name.
VXDAPI BOOL MMDEVLDR_SetEnvironmentString(const char* name, const char* value);
// Registers a multimedia driver's configuration handler for its devnode.
VXDAPI CONFIGRET MMDEVLDR_Register_Device_Driver(DEVNODE devnode, CMCONFIGHANDLER handler, PVOID refData);
