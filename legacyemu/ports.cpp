// Port traps: which VM owns the card, and the port map from each trapped
// range to the DSP, mixer, FM and MPU-401 handlers.
#include "th16card.h"

namespace {

// Names the action behind a port in one direction. RunRead and RunWrite each act on their own
// subset, and a value without a case there falls to the default, just as None does.
enum PortHandler : UCHAR {
    None,
    FmStatus,
    FmAddress0,
    FmAddress1,
    FmData,
    MixerIndex,
    MixerData,
    DspResetPort,
    DspData,
    DspCommand,
    DspStatus,
    DspIrqAck8,
    DspIrqAck16,
    MpuData,
    MpuCommandStatus,
};

// One port's pair of handlers. They are independent, so one offset can mean different things by
// direction: card offset 12 reads DspStatus but writes DspCommand.
struct PortRow {
    PortHandler read, write;
};

// The 16 ports at the card base.
const PortRow kCardTable[16] = {
    {FmStatus, FmAddress0},  {None, FmData},          {FmStatus, FmAddress1}, {None, FmData},
    {None, MixerIndex},      {MixerData, MixerData},  {None, DspResetPort},   {None, DspResetPort},
    {FmStatus, FmAddress0},  {None, FmData},          {DspData, None},        {DspData, None},
    {DspStatus, DspCommand}, {DspStatus, DspCommand}, {DspIrqAck8, None},     {DspIrqAck16, None},
};

// The 4 ports at the FM base and the 2 at the MPU-401 base.
const PortRow kFmTable[4] = {{FmStatus, FmAddress0}, {None, FmData}, {FmStatus, FmAddress1}, {None, FmData}};
const PortRow kMpuTable[2] = {{MpuData, MpuData}, {MpuCommandStatus, MpuCommandStatus}};

// The FM and MPU handlers get the guest's byte pointer itself, while the mixer and DSP ones return
// a value that is stored here.
void RunRead(TH16Card* card, PortHandler h, UCHAR* data)
{
    switch (h) {
    case FmStatus:
        FmReadStatus(card, data);
        break;
    case MixerData:
        *data = MixerReadData(card);
        break;
    case DspData:
        *data = DspReadData(card);
        break;
    case DspStatus:
        *data = DspWriteStatus(card);
        break;
    case DspIrqAck8:
        *data = DspReadStatus(card);
        break;
    case DspIrqAck16:
        *data = DspAck16(card);
        break;
    case MpuData:
        MpuReadData(card, data);
        break;
    case MpuCommandStatus:
        MpuReadStatus(card, data);
        break;
    default:
        break;  // the guest's byte stays as it was
    }
}

// FmAddress0 and FmAddress1 share one function and differ in the 0 or 1 passed, whereas FmData
// passes no such number, whichever data port was written.
void RunWrite(TH16Card* card, PortHandler h, UCHAR* data)
{
    switch (h) {
    case FmAddress0:
        FmWriteAddress(card, 0, data);
        break;
    case FmAddress1:
        FmWriteAddress(card, 1, data);
        break;
    case FmData:
        FmWriteData(card, data);
        break;
    case MixerIndex:
        MixerWriteIndex(card, *data);
        break;
    case MixerData:
        MixerWriteData(card, *data);
        break;
    case DspResetPort:
        DspReset(card, *data);
        break;
    case DspCommand:
        DspWriteCommand(card, *data);
        break;
    case MpuData:
        MpuWriteData(card, data);
        break;
    case MpuCommandStatus:
        MpuWriteCommand(card, data);
        break;
    default:
        break;
    }
}

}  // namespace

// Picks the table row by range and offset, then the handler by direction. The offset is relative
// to the range's base and unsigned, so one upper-bound test per table is enough.
void PortDispatch(TH16Card* card, TH16PortRange range, ULONG offset, UCHAR* data, ULONG read)
{
    const PortRow* row = nullptr;
    switch (range) {
    case TH16RangeCard:
        row = offset < 16 ? &kCardTable[offset] : nullptr;
        break;
    case TH16RangeFm:
        row = offset < 4 ? &kFmTable[offset] : nullptr;
        break;
    case TH16RangeMpu:
        row = offset < 2 ? &kMpuTable[offset] : nullptr;
        break;
    }
    // An offset past its table, or an unlisted range, does nothing and leaves the data byte
    // unchanged.
    if (!row) return;
    if (read)
        RunRead(card, row->read, data);
    else
        RunWrite(card, row->write, data);
}

ULONG PortTrapHandler(TH16Card* card, TH16TrapRecord* trap)
{
    TH16Locked lock(card->platform);
    // This must precede the owner comparison, so that an access finding the card unowned is judged
    // against the owner as set by then.
    if (card->unowned) TakeOverCard(card, trap->vm);
    if (trap->vm != card->ownerVm) {
        // A VM that isn't the owner reads 0xFF and its writes are dropped; no handler runs, so it
        // can't disturb the owner's device state.
        if (trap->read) *trap->data = 0xFF;
        return 0;
    }
    // A port is routed by the range it was trapped in and its offset there.
    ULONG port = trap->port;
    // The card range is tested first and wins any overlap. With cardBase 0x220, a read of port
    // 0x22A gives offset 10, which is DspData. The MPU and FM bases count only while their have
    // flags are set.
    if (port >= card->cardBase && port < ULONG(card->cardBase) + 16)
        PortDispatch(card, TH16RangeCard, port - card->cardBase, trap->data, trap->read);
    else if (card->haveMpu && port >= card->mpuBase && port < ULONG(card->mpuBase) + 2)
        PortDispatch(card, TH16RangeMpu, port - card->mpuBase, trap->data, trap->read);
    else if (card->haveFm && port >= card->fmBase && port < ULONG(card->fmBase) + 4)
        PortDispatch(card, TH16RangeFm, port - card->fmBase, trap->data, trap->read);
    // The result is 0 on every path, including a port that matched no range.
    return 0;
}
