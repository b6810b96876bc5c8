// What the audio device and the game-port device answer alike on ITvDevice:
// the identity the adapter manager gives them (device handle, hardware
// record, high-DPC mode), the OS-private context and the port operations,
// which go through the OS services' register facet at the base I/O
// address plus the offset and do nothing without the facet.
#pragma once

#include "idrivercore.h"
#include "ihwreg.h"

template <typename Primary>
class TvDeviceBase : public Primary {
public:
    void* STDMETHODCALLTYPE GetDeviceHandle() override { return m_deviceHandle; }
    HRESULT STDMETHODCALLTYPE SetDeviceHandle(void* handle) override
    {
        m_deviceHandle = handle;
        return S_OK;
    }
    _stHardwareInfo* STDMETHODCALLTYPE GetHardwareInfo() override { return &m_hwInfo; }
    HRESULT STDMETHODCALLTYPE SetHandwareInfo(_stHardwareInfo* info) override
    {
        RtlCopyMemory(&m_hwInfo, info, sizeof m_hwInfo);
        return S_OK;
    }
    void* STDMETHODCALLTYPE GetOsPrivateDeviceContext() override { return m_osContext; }
    HRESULT STDMETHODCALLTYPE SetOsPrivateDeviceContext(void* context) override
    {
        m_osContext = context;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode mode) override
    {
        m_highDpc = mode;
        return S_OK;
    }
    enHighDpcMode STDMETHODCALLTYPE GetHighDpcMode() override { return m_highDpc; }

    UCHAR STDMETHODCALLTYPE ReadPortByte(ULONG offset) override
    {
        return m_hwReg != nullptr ? m_hwReg->ReadPortByte(Port(offset)) : 0;
    }
    USHORT STDMETHODCALLTYPE ReadPortWord(ULONG offset) override
    {
        return m_hwReg != nullptr ? m_hwReg->ReadPortWord(Port(offset)) : 0;
    }
    ULONG STDMETHODCALLTYPE ReadPortDword(ULONG offset) override
    {
        return m_hwReg != nullptr ? m_hwReg->ReadPortDword(Port(offset)) : 0;
    }
    void STDMETHODCALLTYPE WritePortByte(ULONG offset, UCHAR value) override
    {
        if (m_hwReg != nullptr) m_hwReg->WritePortByte(Port(offset), value);
    }
    void STDMETHODCALLTYPE WritePortWord(ULONG offset, USHORT value) override
    {
        if (m_hwReg != nullptr) m_hwReg->WritePortWord(Port(offset), value);
    }
    void STDMETHODCALLTYPE WritePortDword(ULONG offset, ULONG value) override
    {
        if (m_hwReg != nullptr) m_hwReg->WritePortDword(Port(offset), value);
    }

protected:
    void* Port(ULONG offset) const { return reinterpret_cast<void*>(ULONG_PTR(m_baseIo + offset)); }

    void* m_deviceHandle = nullptr;
    _stHardwareInfo m_hwInfo = {};
    void* m_osContext = nullptr;
    IhwReg* m_hwReg = nullptr;
    ULONG m_baseIo = 0;
    enHighDpcMode m_highDpc = 0;
};
