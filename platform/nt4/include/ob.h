// Object manager: reference-counted kernel objects and the object namespace.
//
// The namespace holds named objects (devices under "\Device", driver objects
// under "\Driver") and symbolic links (under "\??", which "\DosDevices"
// names too). Names are compared without regard to case. A symbolic link
// holds the name of its target, which is looked up when the link is
// followed, as on NT.
#pragma once

#include "ntbase.h"
#include "rtl.h"

typedef struct _OBJECT_TYPE OBJECT_TYPE, *POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// An object's name, followed by its text.
typedef struct _OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

#define REFERENCE_BY_POINTER 0x00000018UL
#define INVALID_OBJECT_REFERENCE 0x00000018UL

extern "C" {

// Object types of the objects a driver may reference by handle or pointer.
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* ExEventObjectType;

// Referencing an object that the object manager does not know, or dropping
// a reference it does not hold, is the bug check REFERENCE_BY_POINTER.
NTKERNELAPI VOID FASTCALL ObfReferenceObject(PVOID Object);
NTKERNELAPI VOID FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// Takes a reference on Object after checking that it is of ObjectType (null:
// any): STATUS_OBJECT_TYPE_MISMATCH otherwise.
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                      KPROCESSOR_MODE AccessMode);
// Looks a handle up (file and event handles of user mode) and takes a
// reference on its object: STATUS_INVALID_HANDLE for a value that is no
// live handle, STATUS_OBJECT_TYPE_MISMATCH for another type of object,
// STATUS_ACCESS_DENIED when a UserMode caller asks for access the handle
// was not granted.
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                     KPROCESSOR_MODE AccessMode, PVOID* Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation);

// The object's full name (empty for an unnamed object) in
// ObjectNameInfo, the text right after the record. STATUS_INFO_LENGTH_MISMATCH
// when Length is too small; *ReturnLength always tells the size needed.
NTKERNELAPI NTSTATUS NTAPI ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                                             PULONG ReturnLength);

// Symbolic links: STATUS_OBJECT_NAME_COLLISION when the name is taken,
// STATUS_OBJECT_NAME_NOT_FOUND when deleting a link that does not exist.
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

}  // extern "C"
