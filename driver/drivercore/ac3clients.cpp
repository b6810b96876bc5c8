// The AC-3 API clients handed out to user mode, in a locked table of the
// live clients {client, owner process, generation} in the image's data: a
// handle is a 32-bit id {generation, slot}, and the ids a closed handle had
// stay dead for as long as the driver is loaded.
//
// A command holds its own reference on the client for the call, so a close
// from another thread, or the cleanup of its process when the last handle
// closes, cannot free the client under the call: it goes when that call is
// done.
#include "coreinternal.h"
#include "iha.h"
#include "ntkern.h"

namespace {

const ULONG kSlots = 256;

struct ClientSlot {
    IhaAC3Api* client;  // one reference, the handle's
    ULONG owner;
    USHORT generation;
    USHORT live;
};

ClientSlot g_slots[kSlots];
KSPIN_LOCK g_slotLock;

ULONG Requester() { return ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }

ULONG IdOf(ULONG index) { return ULONG(g_slots[index].generation) << 16 | (index + 1); }

// The slot an id names, or null. The lock is held.
ClientSlot* Find(ULONG id)
{
    const ULONG index = (id & 0xFFFF) - 1;
    if ((id & 0xFFFF) == 0 || index >= kSlots) return nullptr;
    ClientSlot* slot = &g_slots[index];
    if (!slot->live || slot->generation != USHORT(id >> 16)) return nullptr;
    return slot;
}

// Takes a live slot out of use: its id stays dead. The lock is held.
void Retire(ClientSlot* slot)
{
    const USHORT next = USHORT(slot->generation + 1);
    slot->client = nullptr;
    slot->live = 0;
    slot->owner = 0;
    slot->generation = next != 0 ? next : 1;
}

// Closes the clients of `owner` (every client with `all`): each handle goes
// under the lock, its reference outside it, as a client's last release
// stops its output.
void ReleaseClients(bool all, ULONG owner)
{
    for (ULONG i = 0; i < kSlots; ++i) {
        IhaAC3Api* client = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&g_slotLock, &old);
        ClientSlot* slot = &g_slots[i];
        if (slot->live && (all || slot->owner == owner)) {
            client = slot->client;
            Retire(slot);
        }
        KeReleaseSpinLock(&g_slotLock, old);
        if (client != nullptr) client->Release();
    }
}

}  // namespace

// Hands the client out to the requester: the caller's reference becomes the
// handle's. E_OUTOFMEMORY (and the reference dropped) when the table is full.
HRESULT Ac3ClientHandOut(IhaAC3Api* client, ULONG* id)
{
    KIRQL old;
    KeAcquireSpinLock(&g_slotLock, &old);
    ULONG index = 0;
    while (index < kSlots && g_slots[index].live) ++index;
    if (index < kSlots) {
        ClientSlot& slot = g_slots[index];
        if (slot.generation == 0) slot.generation = 1;
        slot.client = client;
        slot.owner = Requester();
        slot.live = 1;
        *id = IdOf(index);
    }
    KeReleaseSpinLock(&g_slotLock, old);
    if (index < kSlots) return S_OK;
    client->Release();
    return E_OUTOFMEMORY;
}

// The requester's client named by id with a reference for the call; with
// take, the handle is withdrawn and its reference goes to the caller too.
IhaAC3Api* Ac3ClientLookup(ULONG id, bool take)
{
    IhaAC3Api* client = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&g_slotLock, &old);
    ClientSlot* slot = Find(id);
    if (slot != nullptr && slot->owner == Requester()) {
        client = slot->client;
        if (take) {
            Retire(slot);
        } else {
            client->AddRef();
        }
    }
    KeReleaseSpinLock(&g_slotLock, old);
    return client;
}

void Ac3ClientsReleaseOwner(ULONG process) { ReleaseClients(false, process); }
void Ac3ClientsReleaseAll() { ReleaseClients(true, 0); }
