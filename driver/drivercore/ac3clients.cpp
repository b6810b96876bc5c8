// The AC-3 API clients handed out to user mode, in a locked table of the
// live clients {entry, owner process, generation} in the image's data: a
// handle is a 32-bit id {generation, slot}, and the ids a closed handle had
// stay dead for as long as the driver is loaded.
//
// Each client handed out has an entry with a request lock: requests on one
// client are served one at a time (the client's own locks guard it against
// its data path, not one request against another), and a close waits for
// the request in the client. A request holds its own reference on the
// entry, so the cleanup of its process when the last handle closes cannot
// free the client under the call: it goes when that call is done.
#include "coreinternal.h"
#include "handout.h"
#include "iac3api.h"
#include "iha.h"
#include "ntkern.h"

void (*g_ac3ClientBusyHook)(ULONG id) = nullptr;

struct Ac3ClientEntry {
    explicit Ac3ClientEntry(IhaAC3Api* client) : Client(client), Refs(1) { KeInitializeMutex(&Serial, 0); }
    IhaAC3Api* Client;  // one reference, the entry's
    LONG Refs;          // the handle's and each request's
    KMUTEX Serial;      // held by the request in the client
};

namespace {

const ULONG kSlots = 256;

struct ClientSlot {
    Ac3ClientEntry* entry;  // one reference, the handle's
    ULONG owner;
    USHORT generation;
    USHORT live;
    ULONGLONG serial;  // when it was handed out (HandOutTable::NextSerial)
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
    slot->entry = nullptr;
    slot->live = 0;
    slot->owner = 0;
    slot->generation = next != 0 ? next : 1;
}

// Drops a reference on the entry; the last one releases the client (which
// stops its output) and frees the entry.
void Drop(Ac3ClientEntry* entry)
{
    if (InterlockedDecrement(&entry->Refs) != 0) return;
    entry->Client->Release();
    delete entry;
}

// Closes the clients of `owner` handed out up to `mark` (every client with
// `all`): each handle goes under the lock, its reference outside it.
void ReleaseClients(bool all, ULONG owner, ULONGLONG mark)
{
    for (ULONG i = 0; i < kSlots; ++i) {
        Ac3ClientEntry* entry = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&g_slotLock, &old);
        ClientSlot* slot = &g_slots[i];
        if (slot->live && (all || (slot->owner == owner && slot->serial <= mark))) {
            entry = slot->entry;
            Retire(slot);
        }
        KeReleaseSpinLock(&g_slotLock, old);
        if (entry != nullptr) Drop(entry);
    }
}

}  // namespace

// Live clients: the requester's in *mine. The lock is held.
ULONG CountLive(ULONG requester, ULONG* mine)
{
    ULONG live = 0;
    *mine = 0;
    for (const ClientSlot& slot : g_slots) {
        if (!slot.live) continue;
        ++live;
        if (slot.owner == requester) ++*mine;
    }
    return live;
}

// Hands the client out to the requester: the caller's reference becomes the
// handle's. E_OUTOFMEMORY (and the reference dropped) when the table is
// full or no entry can be made; AC3API_E_BUSY when the requester holds its
// share meanwhile (another request of it opened one).
HRESULT Ac3ClientHandOut(IhaAC3Api* client, ULONG* id)
{
    auto* entry = new Ac3ClientEntry(client);
    if (entry == nullptr) {
        client->Release();
        return E_OUTOFMEMORY;
    }
    const ULONG requester = Requester();
    const ULONGLONG serial = HandOutTable::NextSerial();
    HRESULT hr = E_OUTOFMEMORY;
    KIRQL old;
    KeAcquireSpinLock(&g_slotLock, &old);
    ULONG mine = 0;
    CountLive(requester, &mine);
    ULONG index = 0;
    while (index < kSlots && g_slots[index].live) ++index;
    if (mine >= kAc3ClientShare) {
        hr = AC3API_E_BUSY;
    } else if (index < kSlots) {
        ClientSlot& slot = g_slots[index];
        if (slot.generation == 0) slot.generation = 1;
        slot.entry = entry;
        slot.owner = requester;
        slot.live = 1;
        slot.serial = serial;
        *id = IdOf(index);
        hr = S_OK;
    }
    KeReleaseSpinLock(&g_slotLock, old);
    if (FAILED(hr)) Drop(entry);
    return hr;
}

ULONG Ac3ClientsLive(ULONG* mine)
{
    KIRQL old;
    KeAcquireSpinLock(&g_slotLock, &old);
    const ULONG live = CountLive(Requester(), mine);
    KeReleaseSpinLock(&g_slotLock, old);
    return live;
}

// The requester's client named by id, with a reference for the request and
// its request lock held; with take, the handle is withdrawn and its
// reference goes to the request too. Null when the id names none.
Ac3ClientEntry* Ac3ClientBegin(ULONG id, bool take)
{
    Ac3ClientEntry* entry = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&g_slotLock, &old);
    ClientSlot* slot = Find(id);
    if (slot != nullptr && slot->owner == Requester()) {
        entry = slot->entry;
        if (take) {
            Retire(slot);
        } else {
            InterlockedIncrement(&entry->Refs);
        }
    }
    KeReleaseSpinLock(&g_slotLock, old);
    if (entry == nullptr) return nullptr;
    LARGE_INTEGER now;
    now.QuadPart = 0;
    if (KeWaitForSingleObject(&entry->Serial, Executive, KernelMode, FALSE, &now) != STATUS_SUCCESS) {
        // Another request is in the client: this one waits for it.
        if (g_ac3ClientBusyHook != nullptr) g_ac3ClientBusyHook(id);
        KeWaitForSingleObject(&entry->Serial, Executive, KernelMode, FALSE, nullptr);
    }
    return entry;
}

IhaAC3Api* Ac3ClientOf(Ac3ClientEntry* entry) { return entry->Client; }

// The request is done: the next one may enter, and its reference goes.
void Ac3ClientEnd(Ac3ClientEntry* entry)
{
    KeReleaseMutex(&entry->Serial, FALSE);
    Drop(entry);
}

void Ac3ClientsReleaseOwner(ULONG process, ULONGLONG mark) { ReleaseClients(false, process, mark); }
void Ac3ClientsReleaseAll() { ReleaseClients(true, 0, 0); }
