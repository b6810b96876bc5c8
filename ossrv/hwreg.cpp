/*
 * Gives drivers x86 port input and output through a reference-counted COM-style object.
 * CreateHwRegObject places it in nonpaged pool and hands back its nondelegating face; Init may
 * then name an outer object, and from there QueryInterface, AddRef and Release go through
 * m_UnknownOuter. The port methods use no object state and pass straight to the kernel's port
 * routines.
 */
#include "hwreg.h"

#include <new>

#include "ntkern.h"
#include "tvnew.h"

// On i386 this is one 4-byte vtable pointer plus the two 4-byte fields, so a second base with its
// own vtable would break it.
TV_I386_ASSERT(sizeof(hwReg) == 12, "hwReg is 12 bytes");

namespace {
const ULONG TAG_PCNW = TV_POOL_TAG('P', 'c', 'N', 'w');
}

hwReg::hwReg() : m_lRefCount(1), m_UnknownOuter(Self()) {}

ITvUnknown* hwReg::CreateHwRegObject(IasOSSrv*)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return nullptr;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(hwReg), TAG_PCNW);
    if (memory == nullptr) return nullptr;
    auto* object = new (memory) hwReg();
    return object->Self();
}

void hwReg::DeletingDestructor(UINT flags)
{
    this->~hwReg();
    if (flags & TV_DELETE_MEMORY) ExFreePool(this);
}

HRESULT hwReg::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_ITvUnknown || iid == IID_IhwReg) {
        *out = static_cast<IhwReg*>(this);
        // The caller gives this reference back through Release, which goes to m_UnknownOuter, so
        // an aggregated object must take it on the outer count.
        if (m_UnknownOuter == Self())
            NondelegatingAddRef();
        else
            AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG hwReg::NondelegatingAddRef() { return ULONG(::InterlockedIncrement(&m_lRefCount)); }

ULONG hwReg::NondelegatingRelease()
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return ULONG(m_lRefCount);
    LONG n = ::InterlockedDecrement(&m_lRefCount);
    if (n != 0) return ULONG(n);
    // With the count back at 1, a balanced AddRef and Release during destruction cannot reach zero
    // and destroy the object twice.
    m_lRefCount = 1;
    DeletingDestructor(TV_DELETE_MEMORY);
    return 0;
}

HRESULT hwReg::Init(ITvUnknown* outer)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return E_FAIL;
    if (outer != nullptr) m_UnknownOuter = outer;
    return S_OK;
}

HRESULT hwReg::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    return m_UnknownOuter->QueryInterface(iid, out);
}

ULONG hwReg::AddRef() { return m_UnknownOuter->AddRef(); }
ULONG hwReg::Release() { return m_UnknownOuter->Release(); }

UCHAR hwReg::ReadPortByte(void* port) { return READ_PORT_UCHAR(static_cast<PUCHAR>(port)); }
USHORT hwReg::ReadPortWord(void* port) { return READ_PORT_USHORT(static_cast<PUSHORT>(port)); }
ULONG hwReg::ReadPortDword(void* port) { return READ_PORT_ULONG(static_cast<PULONG>(port)); }
void hwReg::WritePortByte(void* port, UCHAR value) { WRITE_PORT_UCHAR(static_cast<PUCHAR>(port), value); }
void hwReg::WritePortWord(void* port, USHORT value) { WRITE_PORT_USHORT(static_cast<PUSHORT>(port), value); }
void hwReg::WritePortDword(void* port, ULONG value) { WRITE_PORT_ULONG(static_cast<PULONG>(port), value); }
