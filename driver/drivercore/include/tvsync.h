// Sync groups: the driver-wide list of the hardware abstraction's
// sync-handler factories, and TvSync, a group of hardware streams that one
// handler starts, stops and refills together. Not locked: registration runs
// in the audio device's start and stop, groups are built in the ASIO
// device's buffer creation, all at PASSIVE_LEVEL.
#pragma once

#include "iha.h"

// The registered factories in registration order, one reference held per
// entry. Exists while at least one factory is registered.
class FactoryMgr {
public:
    FactoryMgr() = default;
    ~FactoryMgr();
    FactoryMgr(const FactoryMgr&) = delete;
    FactoryMgr& operator=(const FactoryMgr&) = delete;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block);

    // Takes over the caller's reference. E_OUTOFMEMORY leaves the list as
    // it was (and the reference with the caller).
    HRESULT ManageFactory(IhaSyncHandlerFactory* factory);
    // Removes the first entry equal to factory and releases the list's
    // reference on it; E_FAIL when it is not registered.
    HRESULT UnmanageFactory(IhaSyncHandlerFactory* factory);
    // A new handler from the first factory that serves the client, or null.
    IhaSyncHandler* FindSyncHandler(ITvUnknown* client);

    ULONG Count() const { return m_count; }
    ULONG Capacity() const { return m_capacity; }

private:
    ULONG m_count = 0;
    ULONG m_capacity = 0;
    IhaSyncHandlerFactory** m_factories = nullptr;
};

class TvSync {
public:
    TvSync() = default;
    ~TvSync();
    TvSync(const TvSync&) = delete;
    TvSync& operator=(const TvSync&) = delete;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block);

    // Adds or removes a sync-handler factory (the object is queried for
    // IID_IhaSyncHandlerFactory; E_NOINTERFACE when it is none).
    static HRESULT Register(ITvUnknown* object);
    static HRESULT Unregister(ITvUnknown* object);
    // The driver-wide list, or null.
    static FactoryMgr* Factories();

    // The first client chooses the group's handler; later ones must be
    // accepted by it.
    HRESULT AddClient(ITvUnknown* client);
    HRESULT Start();
    HRESULT Stop();
    HRESULT FlushBuffers();

private:
    IhaSyncHandler* m_handler = nullptr;
};
