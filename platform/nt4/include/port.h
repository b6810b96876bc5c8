// I/O ports and memory-mapped registers of the simulated machine.
//
// A simulated device claims a range of the 64 KiB port space, or a range of
// memory-mapped registers, with a read and a write handler. Port accesses
// that no device claims read as all ones and writes to them are dropped.
// Register accesses outside a claimed range are plain memory accesses, as
// they are on mapped device memory. An access goes to the range that holds
// its first byte. Handlers run in the accessing thread, outside the table's
// lock; a range is released only when no access to it can be in flight.
#pragma once

#include "ntbase.h"

// Width is 1, 2 or 4 bytes; Address is the port number or register address.
typedef ULONG (*PTV_IO_READ)(PVOID Context, ULONG_PTR Address, ULONG Width);
typedef VOID (*PTV_IO_WRITE)(PVOID Context, ULONG_PTR Address, ULONG Width, ULONG Value);

NTKERNELAPI UCHAR NTAPI READ_PORT_UCHAR(PUCHAR Port);
NTKERNELAPI USHORT NTAPI READ_PORT_USHORT(PUSHORT Port);
NTKERNELAPI ULONG NTAPI READ_PORT_ULONG(PULONG Port);
NTKERNELAPI VOID NTAPI WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
NTKERNELAPI VOID NTAPI WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
NTKERNELAPI VOID NTAPI WRITE_PORT_ULONG(PULONG Port, ULONG Value);

NTKERNELAPI UCHAR NTAPI READ_REGISTER_UCHAR(PUCHAR Register);
NTKERNELAPI USHORT NTAPI READ_REGISTER_USHORT(PUSHORT Register);
NTKERNELAPI ULONG NTAPI READ_REGISTER_ULONG(PULONG Register);
NTKERNELAPI VOID NTAPI WRITE_REGISTER_UCHAR(PUCHAR Register, UCHAR Value);
NTKERNELAPI VOID NTAPI WRITE_REGISTER_USHORT(PUSHORT Register, USHORT Value);
NTKERNELAPI VOID NTAPI WRITE_REGISTER_ULONG(PULONG Register, ULONG Value);

// Stand-in helpers for simulated devices. A claim that overlaps another, is
// empty or leaves the port space gives STATUS_CONFLICTING_ADDRESSES or
// STATUS_INVALID_PARAMETER; releasing a range nobody claimed at First,
// STATUS_NOT_FOUND.
NTKERNELAPI NTSTATUS TvHalClaimPorts(ULONG First, ULONG Count, PTV_IO_READ Read, PTV_IO_WRITE Write, PVOID Context);
NTKERNELAPI NTSTATUS TvHalReleasePorts(ULONG First);
NTKERNELAPI NTSTATUS TvHalClaimRegisters(PVOID First, ULONG Count, PTV_IO_READ Read, PTV_IO_WRITE Write, PVOID Context);
NTKERNELAPI NTSTATUS TvHalReleaseRegisters(PVOID First);
