/*
 * Gives the ports common helpers for power changes, service requests, stream formats, state
 * changes and position queries. They keep no state of their own: the caller passes in the power
 * state, plan or buffer that is updated. A state change is only planned here; the caller takes the
 * listed steps to its stream in order.
 */
#include "portbase.h"

void PcPortPowerChange(DEVICE_POWER_STATE* current, POWER_STATE requested, IUnknown* miniport)
{
    const DEVICE_POWER_STATE to = requested.DeviceState;
    const bool sleeping = to >= PowerDeviceD1 && to <= PowerDeviceD3;
    // Only moves between D0 and a sleeping state are recorded: from D1, a request for D3 leaves D1
    // stored, yet the miniport still hears of it.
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

void PcFillStreamFormat(KSDATAFORMAT_WAVEFORMATEX_ROOM* room, const WAVEFORMATEX* format)
{
    ULONG formatBytes = sizeof(WAVEFORMATEX) + format->cbSize;
    // A longer format is cut to the room, and FormatSize counts only the bytes kept.
    if (formatBytes > sizeof room->WaveFormat) formatBytes = sizeof room->WaveFormat;
    room->DataFormat.FormatSize = sizeof(KSDATAFORMAT) + formatBytes;
    room->DataFormat.Flags = 0;
    room->DataFormat.SampleSize = 0;
    room->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    room->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    room->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    RtlZeroMemory(room->WaveFormat, sizeof room->WaveFormat);
    RtlCopyMemory(room->WaveFormat, format, formatBytes);
}

NTSTATUS PcPlanStreamState(ULONG from, ULONG to, PcStatePlan* plan)
{
    static const KSSTATE kToRun[] = {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
    static const KSSTATE kToPause[] = {KSSTATE_ACQUIRE, KSSTATE_PAUSE};
    static const KSSTATE kRunToStop[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
    static const KSSTATE kPauseToStop[] = {KSSTATE_ACQUIRE, KSSTATE_STOP};
    static const KSSTATE kPauseToRun[] = {KSSTATE_RUN};
    static const KSSTATE kRunToPause[] = {KSSTATE_PAUSE};
    // Mapped before the comparison below, so RUN2 on a running stream counts as unchanged.
    if (to == MMEXLAT_STATE_RUN2) to = MMEXLAT_STATE_RUN;
    *plan = {to, nullptr, 0, to == from, to == MMEXLAT_STATE_STOP || to == MMEXLAT_STATE_RESET};
    if (plan->Unchanged) return STATUS_SUCCESS;
    if (to < MMEXLAT_STATE_RUN || to > MMEXLAT_STATE_PAUSE) return STATUS_INVALID_PARAMETER;
    auto use = [plan](const KSSTATE* steps, ULONG count) {
        plan->Steps = steps;
        plan->Count = count;
    };
    // A starting state other than these three leaves the plan without steps and still succeeds.
    if (from == MMEXLAT_STATE_STOP) {
        if (to == MMEXLAT_STATE_RUN)
            use(kToRun, 3);
        else if (to == MMEXLAT_STATE_PAUSE)
            use(kToPause, 2);
    } else if (from == MMEXLAT_STATE_RUN) {
        if (plan->Stopping)
            use(kRunToStop, 3);
        else
            use(kRunToPause, 1);
    } else if (from == MMEXLAT_STATE_PAUSE) {
        if (plan->Stopping)
            use(kPauseToStop, 2);
        else
            use(kPauseToRun, 1);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcAnswerPosition(PVOID value, ULONG size, ULONGLONG bytes, const WAVEFORMATEX* format)
{
    if (value == nullptr || size < sizeof(MMTIME_POSITION)) return STATUS_BUFFER_TOO_SMALL;
    MMTIME_POSITION position;
    RtlCopyMemory(&position, value, sizeof position);
    const ULONG sampleBytes = format->nChannels * format->wBitsPerSample / 8;
    // 16-bit stereo has 4 bytes per sample, so 4000 bytes answer 1000 samples. Other time types,
    // or a sample size of zero, are answered in bytes, and wType tells the caller so.
    if (position.wType == TIME_SAMPLES && sampleBytes != 0) {
        position.Value = static_cast<ULONG>(bytes / sampleBytes);
    } else {
        position.wType = TIME_BYTES;
        position.Value = static_cast<ULONG>(bytes);
    }
    RtlCopyMemory(value, &position, sizeof position);
    return STATUS_SUCCESS;
}
