// The table of what the bank manager hands to user mode. A reply never
// carries a kernel address: it carries a 32-bit id {generation, slot} of an
// entry here, and every id a request names is looked up with the kind it
// must have and the requester (the open handle) as owner before its word is
// used. An id whose entry went (its object freed, its owner closed) stays
// dead: the generation changes.
//
// Word entries name kernel objects the driver keeps (bank slots, samples,
// paths, navigation lists, device handles, callback cookies) and hold
// nothing; they go when the object goes (Forget) or their owner closes.
// Object entries (the service object, API objects, callback managers) hold
// one reference per reference user mode was given; user mode gives back
// only those, and closing the handle gives back the rest.
#pragma once

#include "iasossrv.h"

enum WtmsIdKind : ULONG {
    WTID_SERVICE = 1,  // the WtmsSrv object
    WTID_API,          // a CWtmsMgr object
    WTID_CBKMGR,       // a callback manager
    WTID_COOKIE,       // an advise of a callback manager
    WTID_BANK,         // a bank slot (bank and preset handles)
    WTID_SAMPLE,       // a sample object (editor sample ids)
    WTID_PATH,         // a search path
    WTID_NAVLIST,      // a bank's object list (legacy navigator handle)
    WTID_DEVHANDLE,    // a device's identity handle
};

// Frees what a word entry names when its owner closes.
typedef void (*WTIDRELEASE)(ULONG_PTR word);

class WtmsIds {
public:
    static const ULONG kCapacity = 4096;

    bool Init(IasOSSrv* os);
    // Gives back every reference and frees every entry.
    void Clear();

    // One id per word, kind and owner. release (may be null) runs for the
    // word if its owner closes while the entry lives.
    HRESULT HandOutWord(ULONG_PTR word, ULONG kind, ULONG owner, ULONG* id, WTIDRELEASE release = nullptr);
    // The word of a live entry of that kind and owner.
    bool Word(ULONG id, ULONG kind, ULONG owner, ULONG_PTR* word);
    // Ends every entry naming the word as that kind.
    void Forget(ULONG_PTR word, ULONG kind);
    // Ends one word entry of an owner (no release routine runs).
    void Drop(ULONG id, ULONG kind, ULONG owner);

    // Takes over the caller's reference on object as user mode's.
    HRESULT HandOutObject(ITvUnknown* object, ULONG kind, ULONG owner, ULONG* id);
    // The object of a live entry (any object kind when kind is 0), with a
    // reference for the caller.
    ITvUnknown* Object(ULONG id, ULONG kind, ULONG owner);
    // User mode takes or gives back one reference; false for a bad id or
    // one it holds none of. *count is the object's count afterwards.
    bool AddUserRef(ULONG id, ULONG owner, ULONG* count);
    bool ReleaseUserRef(ULONG id, ULONG owner, ULONG* count);

    // Everything the owner still holds.
    void CloseOwner(ULONG owner);
    ULONG Live();

private:
    struct Slot {
        ULONG_PTR word;
        ITvUnknown* object;
        WTIDRELEASE release;
        ULONG kind;
        ULONG owner;
        ULONG userRefs;
        USHORT generation;
        USHORT live;
    };
    Slot* Find(ULONG id);
    // The live slot that matches (*found), or a free one, or null.
    template <class Match>
    Slot* FindOrFree(Match match, bool* found);
    ULONG IdOf(const Slot* s) const { return ULONG(s->generation) << 16 | ULONG(s - m_slots + 1); }
    void Free(Slot* s);
    void Lock() { m_os->WaitMutex(m_mutex); }
    void Unlock() { m_os->ReleaseMutex(m_mutex); }

    IasOSSrv* m_os = nullptr;
    void* m_mutex = nullptr;
    Slot* m_slots = nullptr;
};

extern WtmsIds* g_pWtmsIds;
