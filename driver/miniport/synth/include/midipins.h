// What the MIDI miniports' filters share: a stream pin set up from its
// device's capabilities, with one music data range of its own, and the
// bridge pin's MIDI-bus range.
#pragma once

#include "iha.h"
#include "iminiport.h"
#include "iservicegroup.h"
#include "portcls.h"

// The name of the external MIDI miniports' stream pins.
TV_DEFINE_GUID(KSAUDFNAME_MIDI, 0x185FEDF8, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// The technology a stream pin advertises: 1 wavetable, 2 software
// synthesizer, anything else (0, 3 and values past the known ones) a port.
const GUID& MidiTechnology(ULONG technology);

// Instances from the capabilities (1 when the instance word is 0, else no
// limit; minimum `minimum`) and one KSDATARANGE_MUSIC per subtype (MIDI
// unless given) from nonpaged pool (tag 'Ddk '); when the pool is out, the
// pin has no data ranges.
void MidiStreamPinFromCaps(PCPIN_DESCRIPTOR* pin, const HAMIDIDEVCAPS& caps, ULONG minimum,
                           const GUID* const* subtypes = nullptr, ULONG count = 1);
// Frees what MidiStreamPinFromCaps allocated; nothing for a pin without.
void MidiFreeDataRanges(PCPIN_DESCRIPTOR* pin);
// A bridge pin: no instances, the MIDI-bus range, category audio.
void MidiBridgePin(PCPIN_DESCRIPTOR* pin, KSPIN_DATAFLOW flow);

// Converts wide text to the system's 8-bit code page and copies at most
// n - 1 characters and a terminating zero into destination (n bytes); an
// empty string when the conversion fails. The synthesizer miniports write
// their descriptions into the bank manager's registration with it.
void wcsncvtcpy(char* destination, const WCHAR* source, ULONG n);

// The adapter-common object (referenced) and its device object, and the
// service group of the capture streams, new and registered with the port:
// the steps every external MIDI miniport's Init starts with.
template <typename Port>
NTSTATUS MidiAdapterAndServiceGroup(IDeviceInstaller* installer, Port* port, IAdapterCommon** adapter,
                                    PDEVICE_OBJECT* deviceObject, IServiceGroup** group)
{
    NTSTATUS status = installer->QueryAdapter(IID_IAdapterCommon, reinterpret_cast<void**>(adapter));
    if (!NT_SUCCESS(status)) return status;
    *deviceObject = (*adapter)->GetDeviceObject();
    if (!NT_SUCCESS(PcNewServiceGroup(group, nullptr)) || *group == nullptr) {
        *group = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->RegisterServiceGroup(*group);
    return STATUS_SUCCESS;
}

// Components 0 (MIDI out) and 1 (MIDI in), both required:
// STATUS_INVALID_DEVICE_REQUEST when either is missing.
NTSTATUS MidiQueryDevices(IDeviceInstaller* installer, IhaMidiOutDevice** out, IhaMidiInDevice** in);

// An external MIDI miniport's Init around its steps: keeps and references
// the port, runs steps(installer) with the adapter's device installer, and
// hands out the service group the steps made (*group) with a reference; on
// failure undo() lets go of everything.
template <typename Port, typename Steps, typename Undo>
NTSTATUS MidiInit(IUnknown* unknownAdapter, Port* port, Port** keptPort, IServiceGroup* const* group,
                  IServiceGroup** serviceGroup, Steps steps, Undo undo)
{
    if (serviceGroup != nullptr) *serviceGroup = nullptr;
    if (unknownAdapter == nullptr || port == nullptr || serviceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *keptPort = port;
    port->AddRef();
    NTSTATUS status = PcWithDeviceInstaller(unknownAdapter, steps);
    if (!NT_SUCCESS(status)) {
        undo();
        return status;
    }
    (*group)->AddRef();
    *serviceGroup = *group;
    return STATUS_SUCCESS;
}
