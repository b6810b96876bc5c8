/*
 * Answers device property queries from the values under a PDO's enumeration key, and WDM version
 * checks from fixed limits. A query opens the key, picks the value name, asks for the record's
 * size, then reads the whole record into paged pool and copies out only its data.
 */
#include "ospatches.h"

// Pool tag of the value record: 'Ddk ' as it reads in memory.
#define DEVPROP_TAG 0x206B6444UL

NTKERNELAPI NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY Property,
                                               ULONG BufferLength, PVOID Buffer, PULONG ResultLength)
{
    HANDLE key = nullptr;
    NTSTATUS status = PnpOpenDeviceEnumerationKey(&key, DeviceObject);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING name;
    if (Property == DevicePropertyHardwareID) {
        RtlInitUnicodeString(&name, u"HardwareID");
    } else if (Property == DevicePropertyLocationInformation) {
        RtlInitUnicodeString(&name, u"LocationInformation");
    } else {
        ZwClose(key);
        return STATUS_INVALID_PARAMETER_2;
    }

    ULONG size = 0;
    // With no buffer this call can only report the size; any other failure, such as a missing
    // value, skips the read and is returned.
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, nullptr, 0, &size);
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
        auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, DEVPROP_TAG));
        if (info != nullptr) {
            status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, size, &size);
            if (NT_SUCCESS(status)) {
                // The record's own offsets are checked against what was read.
                if (info->DataOffset > size || info->DataLength > size - info->DataOffset) {
                    // Testing the offset first keeps the subtraction from wrapping: with size 60
                    // and offset 40, at most 20 data bytes pass.
                    status = STATUS_UNSUCCESSFUL;
                } else {
                    *ResultLength = info->DataLength;
                    // The length is already stored, so a caller can learn it by passing a
                    // BufferLength of zero.
                    if (info->DataLength > BufferLength)
                        status = STATUS_BUFFER_TOO_SMALL;
                    else
                        RtlCopyMemory(Buffer, reinterpret_cast<UCHAR*>(info) + info->DataOffset, info->DataLength);
                }
            }
            ExFreePool(info);
        }
    }
    ZwClose(key);
    return status;
}

NTKERNELAPI BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    // The minor number is compared in hexadecimal: 1 with 0x10 passes, 1 with 0x20 fails.
    return MajorVersion == 0 || (MajorVersion == 1 && MinorVersion <= 0x10);
}
