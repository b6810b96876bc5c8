// Helpers shared by the platform layer's handle-based services: handles
// from non-paged pool with tag 'Ddk ', and the common device extension
// behind an ITvDevice.
#pragma once

#include "itvdevice.h"
#include "ntkern.h"
#include "tvnew.h"

// A handle block of type T from non-paged pool, zero-filled; null when
// memory is short.
template <class T>
T* AllocateZeroedHandle()
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), TV_TAG_DDK);
    if (block != nullptr) RtlZeroMemory(block, sizeof(T));
    return static_cast<T*>(block);
}

// The common device extension of the device's functional device object;
// null without a device or device handle.
inline _COMMON_DEVICE_EXTENSION* DeviceExtensionOf(ITvDevice* device)
{
    if (device == nullptr) return nullptr;
    auto* object = static_cast<PDEVICE_OBJECT>(device->GetDeviceHandle());
    if (object == nullptr) return nullptr;
    return static_cast<_COMMON_DEVICE_EXTENSION*>(object->DeviceExtension);
}
