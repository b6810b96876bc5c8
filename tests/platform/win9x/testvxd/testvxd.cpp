// A test VxD: keeps its state in one record set up at
// Sys_Dynamic_Device_Init, logs every control message it gets and answers
// three services and two Win32 requests.
#include <cstring>

#include "vmmmem.h"
#include "vxdldr.h"
#include "vxdwin32.h"

namespace {

struct State {
    DWORD Calls;
};
State* g_state;

// Messages in the order received; kept across unloads (the image stays).
DWORD g_log[64];
DWORD g_logged;

// Win32 requests: 1 returns the call count in the output word; 2 copies
// the input reversed into the output. Opens and closes are allowed.
DWORD Win32Request(const DIOCPARAMETERS* p)
{
    auto* in = reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(p->lpvInBuffer));
    auto* out = reinterpret_cast<BYTE*>(static_cast<ULONG_PTR>(p->lpvOutBuffer));
    auto* returned = reinterpret_cast<DWORD*>(static_cast<ULONG_PTR>(p->lpcbBytesReturned));
    DWORD n = 0;
    switch (p->dwIoControlCode) {
    case DIOC_OPEN:
    case DIOC_CLOSEHANDLE:
        return 0;
    case 1:
        if (p->cbOutBuffer < sizeof(DWORD)) return 122;  // ERROR_INSUFFICIENT_BUFFER
        std::memcpy(out, &g_state->Calls, sizeof(DWORD));
        n = sizeof(DWORD);
        break;
    case 2:
        if (p->cbOutBuffer < p->cbInBuffer) return 122;
        for (DWORD i = 0; i < p->cbInBuffer; ++i) out[i] = in[p->cbInBuffer - 1 - i];
        n = p->cbInBuffer;
        break;
    default:
        return ERROR_NOT_SUPPORTED_W32;
    }
    if (returned) *returned = n;
    return 0;
}

BOOL Control(DWORD message, VXD_REGS* regs)
{
    if (message == W32_DEVICEIOCONTROL) {
        regs->EAX = Win32Request(reinterpret_cast<const DIOCPARAMETERS*>(static_cast<ULONG_PTR>(regs->ESI)));
        return FALSE;
    }
    if (g_logged < 64) g_log[g_logged++] = message;
    if (message == Sys_Dynamic_Device_Init) {
        g_state = static_cast<State*>(_HeapAllocate(sizeof(State), HEAPZEROINIT));
        return g_state == nullptr;
    }
    if (message == Sys_Dynamic_Device_Exit) {
        _HeapFree(g_state, 0);
        g_state = nullptr;
    }
    return FALSE;
}

// 0: counts calls since the device was initialised.
VOID CountCall(VXD_REGS* r) { r->EAX = ++g_state->Calls; }

// 1: EAX = EBX + ECX; carry on overflow.
VOID Add(VXD_REGS* r)
{
    r->EAX = r->EBX + r->ECX;
    r->Carry = r->EAX < r->EBX;
}

// 2: the ECX-th logged message in EAX, carry past the end.
VOID Logged(VXD_REGS* r)
{
    r->Carry = r->ECX >= g_logged;
    r->EAX = r->Carry ? 0 : g_log[r->ECX];
}

const VXD_SERVICE kServices[] = {CountCall, Add, Logged};

}  // namespace

extern "C" __attribute__((visibility("default")))
const VXD_DDB DDB = {0x7A51, 1, 0, {'T', 'V', 'T', 'E', 'S', 'T', ' ', ' '}, 0x80000000UL, Control, kServices, 3};
