// CLinkList: a doubly linked list of untyped items with one cursor. Nodes
// come from operator new; the items belong to the caller and are never
// freed by the list. Not locked: its owner guards it where needed.
#pragma once

#include "tvtypes.h"

struct CLinkListItem {
    void* mpClient;
    CLinkListItem* mpNext;
    CLinkListItem* mpPrev;
};

class CLinkList {
public:
    CLinkList();
    ~CLinkList();
    CLinkList(const CLinkList&) = delete;
    CLinkList& operator=(const CLinkList&) = delete;

    // Appends an item at the end; the cursor does not move. Nothing happens
    // when no node can be allocated.
    void Insert(void* item);
    void* GetCurItem() const;
    void Top();
    void Next();
    BOOL End() const;
    // Unlinks the cursor's node, moves the cursor to its successor and
    // returns its item; null when the cursor is null.
    void* RemoveCurItem();

    ULONG Count() const { return mNumItems; }

private:
    CLinkListItem* mpCur;
    CLinkListItem* mpHead;
    CLinkListItem* mpEnd;
    ULONG mNumItems;
};
TV_I386_ASSERT(sizeof(CLinkList) == 16, "cursor, head, tail, count");
TV_I386_ASSERT(sizeof(CLinkListItem) == 12, "item, next, previous");
