// A port object that only counts its references: every other method
// answers E_NOTIMPL unless a test's port overrides it.
#pragma once

#include "iplugin.h"

// Gives tests an IPluginPort whose working part is a reference count starting at 1, which stands
// for the test's own reference. Release lowers the count and frees nothing, so a port can be a
// plain member or local, and a test can still read refs after the code it drives has let go: back
// at 1 means every reference taken was returned.
class CountedPort : public IPluginPort {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetPlugin(IPlugin**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInfo(_PORT_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetID(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Connect(IPluginPort*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Receive(IPluginPort*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Disconnect(IPluginPort*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectedPort(ULONG, IPluginPort**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink*, void*, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unadvise(void*) override { return E_NOTIMPL; }
    ULONG refs = 1;
};
