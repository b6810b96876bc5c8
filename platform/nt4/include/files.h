// Files of the machine's disk: the Zw file routines over a folder of the
// host (the disk root, set when the machine boots).
//
// Names: "\SystemRoot\..." is <disk>/WINNT/..., "\DosDevices\C:\..." and
// "\??\C:\..." are <disk>/...; the prefixes and every name below them match
// without regard to case (each name is looked up by a case-insensitive scan
// of its directory; a name that is created keeps the case it was given).
// "." and ".." names, empty names and characters NT does not allow in a file
// name give STATUS_OBJECT_NAME_INVALID; a path that would leave the disk
// (through a host symbolic link) gives STATUS_ACCESS_DENIED. Other drives
// and object directories give STATUS_OBJECT_PATH_NOT_FOUND. RootDirectory
// in the object attributes is not supported (STATUS_INVALID_PARAMETER).
//
// I/O is synchronous; each handle keeps its own current byte offset. The
// Event, ApcRoutine, ApcContext and Key arguments are not used.
#pragma once

#include <string>

#include "handles.h"
#include "io.h"

#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#endif

#define FILE_LIST_DIRECTORY 0x0001
#define FILE_TRAVERSE 0x0020
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

// Create options (the dispositions FILE_SUPERSEDE..FILE_OVERWRITE_IF and
// FILE_SYNCHRONOUS_IO_NONALERT, FILE_NON_DIRECTORY_FILE come with io.h).
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000

// IO_STATUS_BLOCK.Information of ZwCreateFile.
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// ByteOffset values with HighPart -1: the handle's current offset, or the
// end of the file (writes only).
#define FILE_USE_FILE_POINTER_POSITION 0xFFFFFFFE
#define FILE_WRITE_TO_END_OF_FILE 0xFFFFFFFF

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080

typedef enum _FILE_INFORMATION_CLASS {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
} FILE_INFORMATION_CLASS;

typedef struct alignas(8) _FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;
static_assert(offsetof(FILE_BASIC_INFORMATION, FileAttributes) == 32 && sizeof(FILE_BASIC_INFORMATION) == 40,
              "FILE_BASIC_INFORMATION");

typedef struct alignas(8) _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
static_assert(offsetof(FILE_STANDARD_INFORMATION, Directory) == 21 && sizeof(FILE_STANDARD_INFORMATION) == 24,
              "FILE_STANDARD_INFORMATION");

typedef struct alignas(8) _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8, "FILE_POSITION_INFORMATION");

typedef struct alignas(8) _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;
static_assert(sizeof(FILE_END_OF_FILE_INFORMATION) == 8, "FILE_END_OF_FILE_INFORMATION");

typedef VOID(NTAPI* PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Sharing follows NT: an open that asks for read, write or delete access
// must be allowed by the sharing of every open already there, and must
// itself share what those opens use; else STATUS_SHARING_VIOLATION. A file
// opened with FILE_DELETE_ON_CLOSE (which needs DELETE access) is deleted
// when its last handle closes; from the close of that handle on, new opens
// fail with STATUS_DELETE_PENDING.
NTKERNELAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                        PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                        ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
// A read at or past the end of the file gives STATUS_END_OF_FILE; a read
// that reaches it returns the bytes there were.
NTKERNELAPI NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                      PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                      PLARGE_INTEGER ByteOffset, PULONG Key);
NTKERNELAPI NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                       PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                       PLARGE_INTEGER ByteOffset, PULONG Key);
// Query: basic, standard and position information. Set: basic (times),
// position and end of file.
NTKERNELAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                  PVOID FileInformation, ULONG Length,
                                                  FILE_INFORMATION_CLASS FileInformationClass);
NTKERNELAPI NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                PVOID FileInformation, ULONG Length,
                                                FILE_INFORMATION_CLASS FileInformationClass);

// Stand-in helpers for the machine and tests.
//
// Sets the host folder that is the machine's disk (it must exist). An empty
// path detaches the disk: every open then fails.
NTKERNELAPI NTSTATUS TvFileSetDiskRoot(const char* HostPath);
// The host path of an existing file or directory named by an NT path.
NTSTATUS TvFileHostPath(PCWSTR NtPath, std::string* HostPath);
