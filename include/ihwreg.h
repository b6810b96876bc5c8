// IhwReg: the OS services' port-I/O object. Each operation is one access of
// its width to the port address; callable at any level.
#pragma once

#include "ossrvguids.h"
#include "tvunknown.h"

class IhwReg : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head.
    virtual UCHAR STDMETHODCALLTYPE ReadPortByte(void* port) = 0;                // 7
    virtual USHORT STDMETHODCALLTYPE ReadPortWord(void* port) = 0;               // 8
    virtual ULONG STDMETHODCALLTYPE ReadPortDword(void* port) = 0;               // 9
    virtual void STDMETHODCALLTYPE WritePortByte(void* port, UCHAR value) = 0;   // 10
    virtual void STDMETHODCALLTYPE WritePortWord(void* port, USHORT value) = 0;  // 11
    virtual void STDMETHODCALLTYPE WritePortDword(void* port, ULONG value) = 0;  // 12
    // Slot 13: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 13
};
