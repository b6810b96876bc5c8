#include "portbase.h"

void PcPortPowerChange(DEVICE_POWER_STATE* current, POWER_STATE requested, IUnknown* miniport)
{
    const DEVICE_POWER_STATE to = requested.DeviceState;
    const bool sleeping = to >= PowerDeviceD1 && to <= PowerDeviceD3;
    if ((*current == PowerDeviceD0 && sleeping) ||
        (*current >= PowerDeviceD1 && *current <= PowerDeviceD3 && to == PowerDeviceD0))
        *current = to;
    if (miniport == nullptr) return;
    IPowerNotify* notify = nullptr;
    if (NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<void**>(&notify)))) {
        notify->PowerChangeNotify(requested);
        notify->Release();
    }
}

void PcPortNotify(IServiceGroup* group)
{
    if (group != nullptr) group->RequestDelayedService(0x00000000FFFFFFFFULL);
}
