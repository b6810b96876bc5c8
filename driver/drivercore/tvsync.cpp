/*
 * Keeps one driver-wide list of sync handler factories and lets each sync object draw its handler
 * from it. Register queries an object for its factory interface and stores that reference in the
 * list, and Unregister takes it out again. AddClient picks a handler through the list for the
 * first client, and Start, Stop and FlushBuffers then forward to that handler, failing with E_FAIL
 * while there is none. The list is created on demand and freed once it is empty.
 */
#include "tvsync.h"

#include "tvnew.h"

namespace {

FactoryMgr* g_factories = nullptr;

// Frees the driver-wide list once it holds no factory.
void DropEmptyList()
{
    if (g_factories != nullptr && g_factories->Count() == 0) {
        delete g_factories;
        g_factories = nullptr;
    }
}

}  // namespace

void* FactoryMgr::operator new(size_t size) noexcept { return TvDriverNew(size); }
void FactoryMgr::operator delete(void* block) { TvDriverDelete(block); }

FactoryMgr::~FactoryMgr()
{
    // Each entry still listed holds one reference, taken by the query in Register, so it is given
    // back here.
    for (ULONG i = 0; i < m_count; ++i) m_factories[i]->Release();
    TvDriverDelete(m_factories);
}

// Takes over the caller's reference on success only; on E_OUTOFMEMORY the old array and count are
// untouched and the caller still owns it. A full array of 4 grows to 8 before the fifth factory is
// stored.
HRESULT FactoryMgr::ManageFactory(IhaSyncHandlerFactory* factory)
{
    if (m_count == m_capacity) {
        auto** grown =
            static_cast<IhaSyncHandlerFactory**>(TvDriverNew((m_capacity + 4) * sizeof(IhaSyncHandlerFactory*)));
        if (grown == nullptr) return E_OUTOFMEMORY;
        for (ULONG i = 0; i < m_count; ++i) grown[i] = m_factories[i];
        TvDriverDelete(m_factories);
        m_factories = grown;
        m_capacity += 4;
    }
    m_factories[m_count++] = factory;
    return S_OK;
}

HRESULT FactoryMgr::UnmanageFactory(IhaSyncHandlerFactory* factory)
{
    for (ULONG i = 0; i < m_count; ++i) {
        if (m_factories[i] != factory) continue;
        // Closing the gap keeps registration order, which decides who is asked first in
        // FindSyncHandler: removing A from A, B, C leaves B, C and a null third slot.
        for (ULONG j = i + 1; j < m_count; ++j) m_factories[j - 1] = m_factories[j];
        m_factories[--m_count] = nullptr;
        factory->Release();
        return S_OK;
    }
    return E_FAIL;
}

IhaSyncHandler* FactoryMgr::FindSyncHandler(ITvUnknown* client)
{
    for (ULONG i = 0; i < m_count; ++i) {
        if (!m_factories[i]->CanServeClient(client)) continue;
        IhaSyncHandler* handler = nullptr;
        // The first factory that accepts the client is final: if its creation fails, later ones
        // are not tried.
        if (FAILED(m_factories[i]->CreateSyncHandler(&handler))) return nullptr;
        return handler;
    }
    return nullptr;
}

void* TvSync::operator new(size_t size) noexcept { return TvDriverNew(size); }
void TvSync::operator delete(void* block) { TvDriverDelete(block); }

FactoryMgr* TvSync::Factories() { return g_factories; }

HRESULT TvSync::Register(ITvUnknown* object)
{
    if (g_factories == nullptr) {
        g_factories = new FactoryMgr;
        // The class's operator new is noexcept, so a failed allocation yields null here instead of
        // running the constructor.
        if (g_factories == nullptr) return E_FAIL;
    }
    IhaSyncHandlerFactory* factory = nullptr;
    if (object == nullptr ||
        FAILED(object->QueryInterface(IID_IhaSyncHandlerFactory, reinterpret_cast<void**>(&factory)))) {
        DropEmptyList();
        return E_NOINTERFACE;
    }
    HRESULT hr = g_factories->ManageFactory(factory);
    if (FAILED(hr)) {
        // Not recorded: the reference from the query goes back, and a list
        // made for this registration goes with it.
        factory->Release();
        DropEmptyList();
    }
    return hr;
}

HRESULT TvSync::Unregister(ITvUnknown* object)
{
    IhaSyncHandlerFactory* factory = nullptr;
    if (object == nullptr ||
        FAILED(object->QueryInterface(IID_IhaSyncHandlerFactory, reinterpret_cast<void**>(&factory))))
        return E_NOINTERFACE;
    HRESULT hr = E_FAIL;
    if (g_factories != nullptr) hr = g_factories->UnmanageFactory(factory);
    // This returns the reference from the query above; the list's own was released in
    // UnmanageFactory.
    factory->Release();
    DropEmptyList();
    return hr;
}

TvSync::~TvSync()
{
    if (m_handler != nullptr) m_handler->Release();
}

HRESULT TvSync::AddClient(ITvUnknown* client)
{
    // Once a handler is chosen it stays until destruction, even if its first AddClient failed, and
    // further clients must be compatible with it.
    if (m_handler != nullptr) return m_handler->CanAddClient(client) ? m_handler->AddClient(client) : E_FAIL;
    if (g_factories == nullptr) return E_FAIL;
    m_handler = g_factories->FindSyncHandler(client);
    if (m_handler == nullptr) return E_FAIL;
    return m_handler->AddClient(client);
}

HRESULT TvSync::Start() { return m_handler != nullptr ? m_handler->Start() : E_FAIL; }
HRESULT TvSync::Stop() { return m_handler != nullptr ? m_handler->Stop() : E_FAIL; }
HRESULT TvSync::FlushBuffers() { return m_handler != nullptr ? m_handler->FlushBuffers() : E_FAIL; }
