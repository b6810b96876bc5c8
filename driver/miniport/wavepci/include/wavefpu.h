// The wave miniports' bracket around floating-point work (the room-effects
// engine's calls): the FPU state is saved for the scope and restored after,
// at any IRQL up to DISPATCH_LEVEL.
#pragma once

#include "ospatches.h"

class WaveFpuBracket {
public:
    WaveFpuBracket() : m_saved(KeSaveFloatingPointState(&m_save)) {}
    ~WaveFpuBracket()
    {
        if (NT_SUCCESS(m_saved)) KeRestoreFloatingPointState(&m_save);
    }
    WaveFpuBracket(const WaveFpuBracket&) = delete;
    WaveFpuBracket& operator=(const WaveFpuBracket&) = delete;

private:
    KFLOATING_SAVE m_save;
    NTSTATUS m_saved;
};
