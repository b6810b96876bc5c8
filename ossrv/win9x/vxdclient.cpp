/*
 * Ties a VxD to the OS services VxD and routes its callers' requests to its core. Initialisation
 * loads that VxD, connects, and hands the interface it gets to the core. Only once this has
 * succeeded is m_up set, and device-control requests reach the core's dispatch only while it is.
 * Shutdown goes the other way: the core is torn down first and the connection given up last. The
 * allocation helpers use the services' heap when given an interface, else the VMM's.
 */
#include "vxdclient.h"

#include <cstring>

#include "tvossrvvxd.h"
#include "vmmmem.h"

namespace {

template <typename T>
T* Pointer(DWORD word)
{
    return reinterpret_cast<T*>(static_cast<ULONG_PTR>(word));
}

IasOSSrv* Connect()
{
    VXD_REGS r{};
    // A call that fails, a carry set on return and a zero EAX all come out as null, so the caller
    // has one case to test.
    if (!Tv9xVxDCall(TVOSSRV_Device_ID, TVOSSRV_Connect, &r) || r.Carry) return nullptr;
    return Pointer<IasOSSrv>(r.EAX);
}

void Disconnect()
{
    VXD_REGS r{};
    Tv9xVxDCall(TVOSSRV_Device_ID, TVOSSRV_Disconnect, &r);
}

}  // namespace

void VxdClientTrace(const char*, ...) {}

BOOL VxdClientDevice::OnSysDynamicDeviceInit()
{
    if (m_up) return TRUE;
    const VXD_DDB* ddb = nullptr;
    if (VXDLDR_LoadDevice(TVOSSRV_FILE_NAME, 1, &ddb) != 0) return FALSE;
    // A connect counts a client even when it gets null.
    IasOSSrv* os = Connect();
    if (os == nullptr) {
        Disconnect();
        return FALSE;
    }
    m_services = os;
    if (!m_core.bringUp(os)) {
        // The core has already been given the services, so it is torn down while the connection
        // still stands.
        m_core.tearDown();
        m_services = nullptr;
        Disconnect();
        return FALSE;
    }
    m_up = TRUE;
    // Lets a later shutdown run again after a new initialisation.
    m_cleanedUp = FALSE;
    return TRUE;
}

DWORD VxdClientDevice::OnW32DeviceIoControl(DIOCPARAMETERS* p)
{
    const ULONG code = p->dwIoControlCode;
    if (code == DIOC_OPEN || code == DIOC_CLOSEHANDLE) {
        if (m_core.traceName != nullptr)
            VxdClientTrace("%s::OnW32DeviceIoControl() - %s", m_core.traceName,
                           code == DIOC_OPEN ? "DIOC_GETVERSION" : "DIOC_CLOSEHANDLE");
        if (code == DIOC_CLOSEHANDLE && m_up && m_core.closeOwner != nullptr) m_core.closeOwner(p->hDevice);
        return 0;
    }
    // The block may come from another VxD rather than through the Win32
    // stand-in's probe: the core gets only the caller's own memory.
    if (!Tv9xProbeUser(p->lpvInBuffer, p->cbInBuffer) || !Tv9xProbeUser(p->lpvOutBuffer, p->cbOutBuffer) ||
        (p->lpcbBytesReturned != 0 && !Tv9xProbeUser(p->lpcbBytesReturned, sizeof(DWORD))))
        return ERROR_INVALID_PARAMETER_W32;
    if (!m_up) return 0;
    // Gives the core a count to write to even when the caller asked for none.
    ULONG ignored = 0;
    ULONG* returned = p->lpcbBytesReturned != 0 ? Pointer<ULONG>(p->lpcbBytesReturned) : &ignored;
    // A buffer of length zero is passed as null, whatever address came with it.
    m_core.dispatch(p->hDevice, code, p->cbInBuffer != 0 ? Pointer<void>(p->lpvInBuffer) : nullptr,
                    p->cbOutBuffer != 0 ? Pointer<void>(p->lpvOutBuffer) : nullptr, p->cbInBuffer, p->cbOutBuffer,
                    returned);
    return 0;
}

BOOL VxdClientDevice::ShutdownCore()
{
    // Two messages lead here; whichever comes second finds the flag set and does nothing.
    if (m_cleanedUp) return TRUE;
    m_cleanedUp = TRUE;
    if (!m_up) return TRUE;
    m_core.tearDown();
    m_up = FALSE;
    m_services = nullptr;
    Disconnect();
    return TRUE;
}

BOOL VxdClientDevice::Control(DWORD message, VXD_REGS* regs)
{
    if (message == System_Exit2 || message == Device_Reboot_Notify2) return ShutdownCore() ? FALSE : TRUE;
    return VxdControlDispatch(this, message, regs);
}

VOID VxdClientDevice::GetVersionService(VXD_REGS* regs)
{
    regs->EAX = VXDCLIENT_VERSION;
    regs->Carry = FALSE;
}

VOID VxdClientDevice::GetClassObjectService(VXD_REGS* regs)
{
    // The outcome goes back as an HRESULT in EAX; carry stays clear even for E_POINTER.
    regs->Carry = FALSE;
    if (regs->EBX == 0 || regs->ECX == 0 || regs->EDX == 0) {
        regs->EAX = static_cast<DWORD>(E_POINTER);
        return;
    }
    regs->EAX = static_cast<DWORD>(m_core.getClassObject(*Pointer<const GUID>(regs->EBX),
                                                         *Pointer<const GUID>(regs->ECX), Pointer<void*>(regs->EDX)));
}

void* VxdClientAlloc(IasOSSrv* os, ULONG size, BOOL zero)
{
    if (size == 0) return nullptr;
    void* block = os != nullptr ? os->LockedHeapAlloc(size) : _HeapAllocate(size, 0);
    // Neither heap is asked for zeroed memory, so it is cleared here.
    if (block != nullptr && zero) std::memset(block, 0, size);
    return block;
}

void VxdClientFree(IasOSSrv* os, void* block)
{
    if (block == nullptr) return;
    // A negative result falls through to the VMM's heap, where a block allocated without an
    // interface came from.
    if (os != nullptr && os->LockedHeapFree(block) >= 0) return;
    if (_HeapFree(block, 0) == 0) VxdClientTrace("a block of neither heap was freed");
}
