// VxD images, their device descriptor block and service calls.
//
// A VxD image is a shared object in the machine's VxD directory that
// exports its device descriptor block as `DDB`. VXDLDR_LoadDevice
// loads it by plain file name (no directory part), registers the device
// under its id and sends Sys_Dynamic_Device_Init; loading a loaded device
// counts the load and returns it. The unload that brings the count to 0
// sends Sys_Dynamic_Device_Exit and unregisters the device. Images stay
// mapped, so a VxD keeps its state in a record it sets up at
// Sys_Dynamic_Device_Init.
#pragma once

#include "vmmbase.h"

// Registers as a service or control procedure sees them; Carry set means
// failure.
typedef struct {
    DWORD EAX, EBX, ECX, EDX, ESI, EDI;
    BOOL Carry;
} VXD_REGS;

typedef VOID (*VXD_SERVICE)(VXD_REGS* regs);
// Returns TRUE (carry) to refuse the message.
typedef BOOL (*VXD_CONTROL_PROC)(DWORD message, VXD_REGS* regs);

typedef struct {
    WORD DDB_Req_Device_Number;
    BYTE DDB_Dev_Major_Version;
    BYTE DDB_Dev_Minor_Version;
    char DDB_Name[8];  // blank-padded, no terminator
    DWORD DDB_Init_Order;
    VXD_CONTROL_PROC DDB_Control_Proc;
    const VXD_SERVICE* DDB_Service_Table_Ptr;
    DWORD DDB_Service_Table_Size;
} VXD_DDB;

#define Sys_Dynamic_Device_Init 0x1B
#define Sys_Dynamic_Device_Exit 0x1C

#define VXDLDR_ERR_OUT_OF_MEMORY 1
#define VXDLDR_ERR_FILE_OPEN_ERROR 4
#define VXDLDR_ERR_DEVICE_UNLOADABLE 6
#define VXDLDR_ERR_DUPLICATE_DEVICE 3
#define VXDLDR_ERR_DEVICE_NOT_FOUND 7
#define VXDLDR_ERR_BAD_DEVICE_FILE 8

// 0 on success with the device's block in *ddb, else a VXDLDR_ERR_ code.
VXDAPI DWORD VXDLDR_LoadDevice(const char* fileName, DWORD flags, const VXD_DDB** ddb);
// By id, or with id 0xFFFFFFFF by the name in the block (blank-padded
// names compare without the blanks and without regard to case).
VXDAPI DWORD VXDLDR_UnloadDevice(DWORD deviceId, const char* name);

// Machine side: a device built into the machine rather than an image,
// registered as if VXDLDR_LoadDevice had loaded it from fileName (one load,
// Sys_Dynamic_Device_Init sent); the same errors.
VXDAPI DWORD Tv9xRegisterDevice(const char* fileName, const VXD_DDB* block, const VXD_DDB** ddb);

// Calls service `service` of device `deviceId`; FALSE (and carry set) for
// a device that is not loaded or a service outside its table.
VXDAPI BOOL Tv9xVxDCall(DWORD deviceId, DWORD service, VXD_REGS* regs);
// Sends a control message to every loaded device in init order; TRUE when
// one refused it.
VXDAPI BOOL Tv9xSystemControl(DWORD message, VXD_REGS* regs);
// The loaded device of that name (blank-padded names compare without the
// blanks and without regard to case), or null.
VXDAPI const VXD_DDB* Tv9xFindDevice(const char* name);
// The directory VxD images are loaded from (the machine sets it). File
// names match its entries without regard to case.
VXDAPI VOID Tv9xSetVxdDirectory(const char* directory);
