// The port-class library's creation routines and shared identifiers, under
// the names of the Windows 2000 port-class driver.
#pragma once

#include "idmachannel.h"
#include "iinterruptsync.h"
#include "iregistrykey.h"
#include "iresourcelist.h"
#include "iservicegroup.h"
#include "ntkern.h"

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
TV_DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// Resource lists: a copy of the first full descriptor of each list, or an
// empty sublist with room for every entry of the parent.
NTSTATUS PcNewResourceList(IResourceList** OutResourceList, IUnknown* OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
NTSTATUS PcNewResourceSublist(IResourceList** OutResourceList, IUnknown* OuterUnknown, POOL_TYPE PoolType,
                              IResourceList* ParentList, ULONG MaximumEntries);

// A registry key of the kind RegistryKeyType (PORT_CLASS_REGISTRY_KEY).
// DeviceObject is the adapter's functional device, SubDevice the port whose
// device-interface key is wanted (kind 4).
NTSTATUS PcNewRegistryKey(IRegistryKey** OutRegistryKey, IUnknown* OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);

// The interrupt of the first interrupt descriptor of ResourceList.
NTSTATUS PcNewInterruptSync(IInterruptSync** OutInterruptSync, IUnknown* OuterUnknown, IResourceList* ResourceList,
                            ULONG ResourceIndex, INTERRUPTSYNCMODE Mode);

// A bus-master DMA channel.
NTSTATUS PcNewDmaChannel(IDmaChannel** OutDmaChannel, IUnknown* OuterUnknown, POOL_TYPE PoolType,
                         IResourceList* ResourceList, BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                         BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount, DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed,
                         ULONG MaximumLength, ULONG DmaPort);
// A system DMA channel: the DmaIndex-th DMA descriptor of ResourceList.
NTSTATUS PcNewDmaChannelSlave(IDmaChannelSlave** OutDmaChannel, IUnknown* OuterUnknown, IResourceList* ResourceList,
                              ULONG DmaIndex, ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed,
                              PDEVICE_OBJECT DeviceObject);

// A service group with one reference; STATUS_UNSUCCESSFUL without memory.
NTSTATUS PcNewServiceGroup(IServiceGroup** OutServiceGroup, IUnknown* OuterUnknown);
