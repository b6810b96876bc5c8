// HandOutTable: the objects the driver has handed to user mode. A reply
// never carries a kernel pointer; it carries a 32-bit id of an entry here,
// and every id a request names is looked up, with the kind the request
// expects and the requesting process as owner, before anything is called.
// An id holds a generation, so a word that named a freed entry stays dead.
//
// An interface entry holds one reference of its own plus one for every
// reference user mode holds (its user count); user mode can give back only
// what it was given, and the entry goes when the user count reaches 0.
// Word entries (device handles, interrupt-sync words, renderer handles,
// client numbers) hold no reference and are never called; a word handed out
// with an interface entry as its parent goes with that entry, the others
// stay until their owner goes or the table is cleared.
//
// The table is bounded, and so is each owner's share of it, so that
// processes that keep asking cannot refuse every other: an owner holds at
// most its share, and the last free entries (the reserve) go only to
// owners that hold fewer than a newcomer's allotment, enough to find a
// device and open what it needs. A full table, an owner at its share, or
// an owner past the allotment when only the reserve is left, refuses a new
// entry with E_OUTOFMEMORY (a reference user mode already holds can still
// be added). The bound is not a guarantee for every newcomer: with the
// defaults, 6 processes that keep asking fill the table but for the
// reserve, and 16 more, each at its allotment, fill the reserve; a 23rd
// process is refused its first entry. Requests answer that refusal as
// E_OUTOFMEMORY ("no room"), never as a missing object, and no id has
// bit 31 set, so a reply word that carries an id or a failure is told
// apart (kind 6's root word).
#pragma once

#include "iasossrv.h"
#include "tvnew.h"

// Kinds of word entries, beyond the interface kinds of idrvproxy.h.
enum : ULONG {
    HANDOUT_KIND_ANY = 0,      // lookup only: any interface entry (kind 3 calls)
    HANDOUT_KIND_UNKNOWN = 3,  // an interface user mode may only query, add and release
    HANDOUT_KIND_DEVHANDLE = 0x100,
    HANDOUT_KIND_INTSYNC = 0x101,
    HANDOUT_KIND_RENDERER = 0x102,  // parent: the IDrvProfile id; aux: the renderer index
    HANDOUT_KIND_CLIENT = 0x103,    // a callback-manager client number
    // An ASIO connection: named only by ASIO requests, never by kind 3
    // (user mode cannot add or give back references of it).
    HANDOUT_KIND_ASIOCLIENT = 0x104,
};

// What a lookup found. `Object` carries a reference for the caller when the
// entry is an interface entry.
struct HandOutEntry {
    ITvUnknown* Object;
    ULONG Word;
    ULONG Kind;
    ULONG Parent;
    ULONG Aux;
};

class HandOutTable {
public:
    static constexpr ULONG kDefaultCapacity = 4096;
    // One process's entries at most: an eighth of the table.
    static constexpr ULONG kDefaultShare = kDefaultCapacity / 8;
    // The last quarter is kept for owners holding fewer than a newcomer's
    // allotment: processes at their share fill at most the other three
    // quarters (six of them), and the reserve holds 16 more processes at
    // their full allotment, or hundreds of programs that hold a context
    // each. A 17th at its full allotment finds the table full.
    static constexpr ULONG kDefaultReserve = kDefaultCapacity / 4;
    // A device walk of a card (about 22 entries) and a context, with room.
    static constexpr ULONG kDefaultNewcomer = 64;

    HandOutTable() = default;
    ~HandOutTable();
    HandOutTable(const HandOutTable&) = delete;
    HandOutTable& operator=(const HandOutTable&) = delete;

    // Makes the slots and the lock; false when either cannot be made. A
    // share or a reserve above the capacity is the capacity.
    bool Init(IasOSSrv* os, ULONG capacity = kDefaultCapacity, ULONG share = kDefaultShare,
              ULONG reserve = kDefaultReserve, ULONG newcomer = kDefaultNewcomer);
    // Gives back every reference the table holds and frees every slot.
    void Clear();

    // Hands `object` out as `kind` to `owner`: the reference the caller
    // holds becomes user mode's. A null object gives id 0. On failure the
    // caller's reference is dropped and *id is 0.
    HRESULT HandOut(ITvUnknown* object, ULONG kind, ULONG owner, ULONG* id);
    // Hands a word out (no reference); one id per word, kind, owner, parent.
    // A parent that is an interface entry's id takes the word with it when
    // it goes.
    HRESULT HandOutWord(ULONG word, ULONG kind, ULONG owner, ULONG parent, ULONG aux, ULONG* id);
    // The live entry `id` of `kind` (HANDOUT_KIND_ANY: any interface entry)
    // owned by `owner`; E_HANDLE otherwise. An interface entry's object is
    // referenced for the caller.
    HRESULT Lookup(ULONG id, ULONG kind, ULONG owner, HandOutEntry* out);
    // Whether `owner` was handed `word` as `kind`.
    bool HoldsWord(ULONG word, ULONG kind, ULONG owner);
    // User mode takes one more reference on an interface entry: *count is
    // the object's count after it.
    HRESULT AddUserRef(ULONG id, ULONG owner, ULONG* count);
    // User mode gives one back; the entry goes with the last.
    HRESULT ReleaseUserRef(ULONG id, ULONG owner, ULONG* count);

    // Takes the entry `id` of `kind` owned by `owner` out of the table (its
    // words with it); the caller gets its object with one reference.
    // E_HANDLE otherwise.
    HRESULT Withdraw(ULONG id, ULONG kind, ULONG owner, ITvUnknown** object);
    // The owner is gone: every entry of it handed out up to `mark` goes,
    // each interface entry's object first shown to `closing` (with a
    // reference, outside the lock) and then given back its references.
    void ReleaseOwner(ULONG owner, void (*closing)(ITvUnknown* object, ULONG kind), ULONGLONG mark = ~0ULL);

    // The driver's hand-outs are numbered in the order they are made (this
    // table's entries, a reference handed again on an entry, the AC-3
    // clients): NextSerial numbers a new one, Mark is the last number
    // given, readable at any IRQL. A cleanup that runs later than it was
    // asked for lets go only of what was handed out up to its mark.
    static ULONGLONG NextSerial();
    static ULONGLONG Mark();

    ULONG LiveEntries();
    // Live entries of one owner.
    ULONG OwnerEntries(ULONG owner);

private:
    // Ids are {generation, slot + 1}; generations stay below bit 15.
    static constexpr USHORT kLastGeneration = 0x7FFF;

    struct Slot {
        void* Object;  // ITvUnknown* of an interface entry, null for a word entry
        ULONG Word;
        ULONG Kind;
        ULONG Owner;
        ULONG Parent;
        ULONG Aux;
        ULONG UserRefs;
        USHORT Generation;
        USHORT Live;
        ULONGLONG Serial;  // the last hand-out on the entry
    };

    class Guard;
    ULONG IdOf(ULONG index) const { return ULONG(m_slots[index].Generation) << 16 | (index + 1); }
    // The live slot that `id` names, or null. The lock is held.
    Slot* Find(ULONG id);
    // A free slot for a new entry of `owner`, or null when the table is
    // full, the owner holds its share, or only the reserve is left and the
    // owner holds a newcomer's allotment. The lock is held.
    Slot* FreeSlot(ULONG owner);
    void Free(Slot* slot);
    // Frees an interface entry and the words handed out with it as their
    // parent. The lock is held.
    void FreeWithWords(Slot* slot);

    IasOSSrv* m_os = nullptr;
    void* m_mutex = nullptr;
    Slot* m_slots = nullptr;
    ULONG m_capacity = 0;
    ULONG m_share = 0;
    ULONG m_reserve = 0;
    ULONG m_newcomer = 0;
};
