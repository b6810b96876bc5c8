// The bank manager's singly linked lists: a circular chain with a cursor on
// the node before the current item, so that inserting before the current
// item and deleting it need no backward walk. UnorderedLinkedList inserts at
// given places; FuncOrderedLinkedList keeps its items in comparator order
// under a duplicate policy. None of them locks: their owners do.
#pragma once

#include "tvtypes.h"

typedef void (*LLDEALLOC)(void* item);
typedef void* (*LLCOPY)(void* item);
// -1, 0 or 1: a before, equal to, after b.
typedef int (*LLCOMPARE)(void* a, void* b);
typedef int (*LLMATCH)(void* item, void* key);

// Where UnorderedLinkedList::Insert puts an item.
enum InsertLoc : LONG {
    LL_FRONT = 0,   // before the first item
    LL_BEFORE = 1,  // before the current item (at the end when there is none)
    LL_AFTER = 2,   // after the current item
    LL_END = 3,
};

// How FuncOrderedLinkedList::Insert treats an item equal to one present.
enum DupType : LONG {
    DUP_BEFORE = 0,   // kept, the new one before the equal ones
    DUP_AFTER = 1,    // kept, the new one after the equal ones
    DUP_REPLACE = 2,  // the present one is deleted, the new one takes its place
    DUP_REFUSE = 3,   // the present one stays, the new one goes to dealloc
};

struct LLNode {
    void* item;
    LLNode* next;
};

class LinkedList {
public:
    LinkedList(LLDEALLOC dealloc, ULONG ownsItems);
    ~LinkedList() { DeleteAll(); }
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    void First()
    {
        if (m_tail != nullptr) m_cursor = m_tail;
    }
    void Next();
    void* GetCurItem() const { return m_cursor != nullptr ? m_cursor->next->item : nullptr; }
    // Counts from the first item; leaves the cursor past the end.
    USHORT GetNumItems();
    bool IsEmpty() const { return m_tail == nullptr; }
    // Calls f(item) from the first item on until it returns false; the
    // cursor does not move, so a walk may run beside a cursor user that
    // changes nothing (a lookup at note time beside a reader's search).
    template <class F>
    bool Walk(F f) const
    {
        if (m_tail == nullptr) return true;
        for (LLNode* node = m_tail->next;; node = node->next) {
            if (!f(node->item)) return false;
            if (node == m_tail) return true;
        }
    }
    // Whether item (compared by address, never read) is in the list.
    bool Contains(const void* item) const
    {
        return !Walk([item](void* candidate) { return candidate != item; });
    }
    // A count of the changes to the chain (an item linked or unlinked, the
    // list cleared or swapped): what a side index built at one count
    // still describes, as long as the count has not moved.
    ULONG Changes() const { return m_changes; }

protected:
    void DeleteAll();
    void FreeItem(void* item)
    {
        if (m_owns && item != nullptr && m_dealloc != nullptr) m_dealloc(item);
    }
    // Links node after the cursor (at the end when past the end); the new
    // item becomes current.
    void LinkNode(LLNode* node);
    // Unlinks the current node; the following item becomes current.
    LLNode* UnlinkCurNode();

    LLDEALLOC m_dealloc;
    ULONG m_owns;
    LLNode* m_tail = nullptr;
    LLNode* m_cursor = nullptr;  // node before the current item; null past the end
    ULONG m_changes = 0;
};

class UnorderedLinkedList : public LinkedList {
public:
    UnorderedLinkedList(LLDEALLOC dealloc, LLCOPY ccons, ULONG ownsItems)
        : LinkedList(dealloc, ownsItems),
          m_ccons(ccons)
    {}
    // 1 when inserted; 0 for an unknown place or no memory for the node.
    int Insert(void* item, LONG where);
    void DeleteCurItem();
    void* RemoveCurItem();
    // Replaces the contents with copies of the other list's items.
    UnorderedLinkedList& operator=(const UnorderedLinkedList& other);
    void Swap(UnorderedLinkedList& other);

protected:
    LLCOPY m_ccons;
};

class FuncOrderedLinkedList : public UnorderedLinkedList {
public:
    FuncOrderedLinkedList(LLDEALLOC dealloc, LLCOPY ccons, LLCOMPARE compare, LONG dup, ULONG ownsItems)
        : UnorderedLinkedList(dealloc, ccons, ownsItems),
          m_dup(dup),
          m_compare(compare)
    {}
    // An empty owning list with the other's functions and policy, then copies.
    FuncOrderedLinkedList(const FuncOrderedLinkedList& other);
    FuncOrderedLinkedList& operator=(const FuncOrderedLinkedList& other)
    {
        UnorderedLinkedList::operator=(other);
        return *this;
    }
    // 1 when the item was taken (inserted, or handed to dealloc by policy
    // 3); 0 when no node could be allocated (the item stays the caller's).
    int Insert(void* item);
    // Inserts a copy of each item of other; 0 when memory for a copy or its
    // node ran out (the copies made so far stay).
    int InsertCopies(const FuncOrderedLinkedList& other);
    FuncOrderedLinkedList& operator+=(const FuncOrderedLinkedList& other)
    {
        InsertCopies(other);
        return *this;
    }
    // Moves every item of other in; other ends empty. Needs no memory.
    void Merge(FuncOrderedLinkedList& other);
    void Swap(FuncOrderedLinkedList& other);
    void SetDuplicates(LONG dup);

private:
    void InsertNode(LLNode* node);
    void Sort();
    LONG m_dup;
    LLCOMPARE m_compare;
};

class FindFuncClass {
public:
    // From the current position on, the first item that matches becomes
    // current; otherwise the list ends past its end. Returns the match or null.
    static void* FindMain(LinkedList* list, void* key, LLMATCH match);
};
