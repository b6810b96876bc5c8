// FxhIdTable: the kernel objects the plug-in host has handed to user mode.
// A reply never carries a kernel address: it carries a 32-bit id {index,
// generation} of an entry here, which names the object, the kind user mode
// received it as (the interface code of the requests it may send on it)
// and the owner it was handed to (the open handle). Every id a request
// names is looked up with the kind its request needs and the requester as
// owner before anything is called; an unknown, stale, foreign or wrong-kind
// id gives nothing.
//
// An object entry holds one reference of its own plus one per reference
// user mode holds (its user count); user mode gives back only what it was
// given, and the entry goes with its last. Word entries (callback cookies,
// engine callback handles, callback client numbers) hold no reference and
// name a word that is only handed back to the object that made it.
//
// Every call runs at the passive level; the table is guarded by one
// OS-services mutex, and releases run outside it.
#pragma once

#include "iasossrv.h"

enum FxhKind : ULONG {
    FXHK_CBKMGR = 7,
    FXHK_PLUGIN = 197,
    FXHK_PORT = 198,
    FXHK_PARAMSET = 199,
    FXHK_CONTAINER = 201,
    FXHK_ENGINE = 202,
    FXHK_MANAGER = 203,
    FXHK_FXENGINE = 209,
    FXHK_PROGRAM = 210,
    FXHK_IOENGINE = 213,
    FXHK_BACKDOOR = 214,
    FXHK_UNKNOWN = 0x100,  // an interface user mode may only query, add and release
    FXHK_ANY = 0x101,      // lookup only: an object entry of any kind
    FXHK_COOKIE = 0x200,   // word: a callback-manager advise
    FXHK_HANDLE = 0x201,   // word: an engine's callback handle
    FXHK_CLIENT = 0x202,   // word: a callback-manager client number
};

class FxhIdTable {
public:
    static const ULONG kCapacity = 4096;

    FxhIdTable() = default;
    ~FxhIdTable();
    FxhIdTable(const FxhIdTable&) = delete;
    FxhIdTable& operator=(const FxhIdTable&) = delete;

    // Makes the slots and the mutex; false when either cannot be had.
    bool Init(IasOSSrv* os);
    // Frees every entry of the owner (all owners when all is set), giving
    // back the references they hold.
    void Close(ULONG owner, bool all = false);

    // Hands an interface out as kind to owner: the caller's reference
    // becomes user mode's. A null face gives id 0. On failure the caller's
    // reference is given back and the id is 0.
    HRESULT Give(void* face, ULONG kind, ULONG owner, ULONG* id);
    // Hands a word out (no reference); one id per word, kind and owner.
    HRESULT GiveWord(ULONG word, ULONG kind, ULONG owner, ULONG* id);
    // The object the owner's id names as kind (FXHK_ANY: any object
    // entry), with a reference for the caller; null otherwise.
    void* Object(ULONG id, ULONG kind, ULONG owner, ULONG* foundKind = nullptr);
    // The word the owner's id names as kind.
    bool Word(ULONG id, ULONG kind, ULONG owner, ULONG* word);
    // Whether the owner was handed the word as kind.
    bool HoldsWord(ULONG word, ULONG kind, ULONG owner);
    // Drops a word entry.
    void Forget(ULONG id, ULONG owner);
    // User mode takes one more reference, or gives one back (the entry
    // goes with its last); *count is what the object's AddRef or Release
    // returned. False for an id the owner does not hold.
    bool AddUser(ULONG id, ULONG owner, ULONG* count);
    bool ReleaseUser(ULONG id, ULONG owner, ULONG* count);

    ULONG Live();

private:
    struct Entry {
        void* face;  // null for a word entry
        ULONG word;
        ULONG kind;
        ULONG owner;
        ULONG users;
        USHORT generation;
        USHORT live;
    };
    class Hold;
    ULONG IdOf(const Entry* e) const { return ULONG(e->generation) << 16 | ULONG(e - m_entries + 1); }
    Entry* Find(ULONG id, ULONG owner);
    Entry* Free();
    void Clear(Entry* e);

    IasOSSrv* m_os = nullptr;
    void* m_mutex = nullptr;
    Entry* m_entries = nullptr;
};
