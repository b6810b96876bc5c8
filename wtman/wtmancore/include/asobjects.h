// Bank object records: the property record helpers (propManipulate), the
// ordering and matching callbacks of the bank manager's lists, and the
// preset object with its zone search structure and sample locking.
//
// A preset's zones are found through a list of search entries (key ranges
// in search mode 0, velocity ranges in mode 1), each holding its regions in
// (key low, velocity low, order) order. Every region holds one reference on
// its sample; zone parameter handles are shared between a preset and its
// copies through a count, so the translator frees each handle once.
#pragma once

#include "iha.h"
#include "linkedlist.h"
#include "wtmsobjects.h"

class propManipulate {
public:
    // Fills a zeroed record (allocated when destination is null) from source
    // with the given name, type, location and locator; null on failure,
    // leaving nothing allocated.
    static ASSPOBJECTPROPERTIES* CopyProperties(ASSPOBJECTPROPERTIES* destination, const ASSPOBJECTPROPERTIES* source,
                                                const char* name, ULONG objectType, const ASMIDIINDEX* location,
                                                ULONG_PTR locator);
    // Frees the owned path, location and name; the record when freeRecord.
    static void DeleteProperties(ASSPOBJECTPROPERTIES* record, ULONG freeRecord);
};

// Owned copies of 8-bit and platform text; null for null or no memory.
char* WtmsDupString(const char* text);
TVCHAR* WtmsDupPath(const TVCHAR* path);

int askvrngorder(void* a, void* b);
int asprngorder(void* a, void* b);
int asfindpresetobject(void* preset, void* key);
int asfindsampleobject(void* sample, void* key);
// Search-path entries start with their handle word.
int dpfindpath(void* item, void* handle);

// A sample object's properties, wherever the record keeps them.
ASSPOBJECTPROPERTIES* SampleProperties(ASSAMPLEOBJECT* sample);

struct ASPRESETREGIONLOC {
    UCHAR keyLow, keyHigh, velLow, velHigh;
    ULONG order;
    ASSAMPLEOBJECT* sample;  // one reference counted
    ASPRESETZONE zone;
    ULONG* zoneShare;  // presets sharing zone.zoneParams; null: this one only

    static void* ccons(void* item);
    static void dealloc(void* item);
};

class ASPRESETREGIONLOCLIST : public FuncOrderedLinkedList {
public:
    ASPRESETREGIONLOCLIST()
        : FuncOrderedLinkedList(&ASPRESETREGIONLOC::dealloc, &ASPRESETREGIONLOC::ccons, &asprngorder, DUP_AFTER, 1)
    {}
};

struct ASPRESETREGIONSEARCH {
    UCHAR rangeLow, rangeHigh;
    ASPRESETREGIONLOCLIST regions;

    static void* ccons(void* item);
    static void dealloc(void* item);
};

class ASPRESETREGIONSEARCHLIST : public FuncOrderedLinkedList {
public:
    ASPRESETREGIONSEARCHLIST()
        : FuncOrderedLinkedList(&ASPRESETREGIONSEARCH::dealloc, &ASPRESETREGIONSEARCH::ccons, &askvrngorder, DUP_AFTER,
                                1)
    {}
};

class ASPRESETOBJECT {
public:
    ASPRESETOBJECT(IhaInitTransSynthParams* translator, IasWTSampleManager* sampleManager);
    ~ASPRESETOBJECT();
    ASPRESETOBJECT& operator=(const ASPRESETOBJECT&) = delete;

    // 1 on success, 0 on failure (what was locked is unlocked again).
    int LockSampleRef();
    int UnLockSampleRef();
    void DecrementSampleRef();
    void GetPresetZones(ULONG key, ULONG velocity, ULONG* count, ASPRESETZONE** zones);

    // A deep copy with its own references; null when memory ran out.
    static void* ccons(void* item);
    static void dealloc(void* item);

    ULONG reserved = 0;
    ULONG presetState = 0;
    ASSPOBJECTPROPERTIES properties{};
    char* bankName = nullptr;
    ULONG attachCount = 0;
    ULONG searchMode = 0;  // 0 key ranges, 1 velocity ranges
    ASPRESETREGIONSEARCHLIST searchList;
    ULONG lockCount = 0;
    ULONG zonesInUse = 0;
    IhaInitTransSynthParams* translator;
    IasWTSampleManager* sampleManager;

private:
    ASPRESETOBJECT(const ASPRESETOBJECT& other);
    // Calls f(region) for every region in order until it returns false.
    template <class F>
    bool ForEachRegion(F f);
    bool m_copyComplete = true;
};

// A device's presets (and a space's audit list): an unordered list that
// does not own its items. Find answers what First() and FindMain with
// asfindpresetobject answer, the first match in list order, through an
// index by the presets' locators and ids instead of a walk, so that a load
// of n presets, each looked up before it is appended, takes time in
// proportion to n, not n squared. The index is built at the first Find,
// kept by Append, and built again at the next Find after any other change
// of the chain (Changes()); when memory for it runs out, Find walks.
class ASPRESETOBJECTLIST : public UnorderedLinkedList {
public:
    ASPRESETOBJECTLIST() : UnorderedLinkedList(&ASPRESETOBJECT::dealloc, &ASPRESETOBJECT::ccons, 0) {}
    ~ASPRESETOBJECTLIST();
    ASPRESETOBJECTLIST(const ASPRESETOBJECTLIST&) = delete;
    ASPRESETOBJECTLIST& operator=(const ASPRESETOBJECTLIST&) = delete;

    // The first preset in list order that matches key under
    // asfindpresetobject, or null. The cursor does not move; the presets'
    // ids and locators must not change while they are listed.
    ASPRESETOBJECT* Find(const ASSPOBJECTPROPERTIES* key);
    // Insert(preset, LL_END), the index kept: 1 when appended.
    int Append(ASPRESETOBJECT* preset);

private:
    struct Index;
    bool IndexCurrent() const;
    Index* m_index = nullptr;
};
