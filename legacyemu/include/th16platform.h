// What the card core needs of the platform below it: the virtual interrupt,
// the DMA controller's default handling, deferred global events, the one
// emulation lock and the owner VM's bounds-checked guest memory. The VxD's
// platform layer implements it on the VMM; tests give a double.
#pragma once

#include "tvtypes.h"

struct TH16Card;

typedef void (*TH16EventProc)(PVOID context);

class TH16Platform {
public:
    virtual void RaiseVirtualIrq(TH16Card* card) = 0;
    virtual void LowerVirtualIrq(TH16Card* card) = 0;
    // The DMA controller's own handling of a channel event for the VM.
    virtual void DmaDefaultHandler(TH16Card* card, ULONG channel, ULONG vm) = 0;
    // The guest's buffer is reached by its linear address from now on.
    virtual void DmaDisableTranslation(TH16Card* card, ULONG channel, ULONG vm) = 0;
    // Runs proc(context) later on the VMM's thread, outside any callback.
    virtual void ScheduleGlobalEvent(TH16EventProc proc, PVOID context) = 0;

    // The emulation lock: port traps, DMA events, stream callbacks and global
    // events take it, as the VMM's thread and stream interrupts would
    // exclude one another. Not recursive.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    // Guest memory of a VM by linear address. Each call checks the whole
    // range against that VM's memory and returns FALSE, touching nothing,
    // when any byte lies outside it.
    virtual BOOL GuestRangeValid(ULONG vm, ULONG linear, ULONG bytes) = 0;
    virtual BOOL GuestRead(ULONG vm, ULONG linear, PVOID dest, ULONG bytes) = 0;
    virtual BOOL GuestWrite(ULONG vm, ULONG linear, const void* src, ULONG bytes) = 0;
    virtual BOOL GuestFill(ULONG vm, ULONG linear, UCHAR value, ULONG bytes) = 0;

protected:
    ~TH16Platform() = default;
};

// Holds the emulation lock for a scope.
class TH16Locked {
public:
    explicit TH16Locked(TH16Platform* platform) : platform_(platform) { platform_->Lock(); }
    ~TH16Locked() { platform_->Unlock(); }
    TH16Locked(const TH16Locked&) = delete;
    TH16Locked& operator=(const TH16Locked&) = delete;

private:
    TH16Platform* platform_;
};
