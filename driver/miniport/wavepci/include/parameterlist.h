// CParameterList: a small list of parameter objects, such as the emitters
// connected to one controller. Items are appended at the tail; each knows
// the list that owns it, so a walk stops at an item that has left the list
// meanwhile. The list does not lock: its owner does.
#pragma once

#include "tvtypes.h"

class CParameterList;

struct CParameterListItem {
    CParameterListItem* prev;
    CParameterListItem* next;
    CParameterList* owner;  // null while the item is in no list
    void* payload;

    // A new item ('PcNw', non-paged pool, zero-filled) carrying payload;
    // null when the pool is out.
    static CParameterListItem* New(void* payload);
};
static_assert(sizeof(CParameterListItem) == 4 * sizeof(void*), "previous, next, owner, payload");

class CParameterList {
public:
    CParameterList() = default;
    // Frees every item still linked; their payloads are not touched.
    ~CParameterList();
    CParameterList(const CParameterList&) = delete;
    CParameterList& operator=(const CParameterList&) = delete;

    // Appends item (its old links are dropped); the new count.
    ULONG Put(CParameterListItem* item);
    // Unlinks item when this list owns it; the count after.
    ULONG Remove(CParameterListItem* item);
    // Frees an item (null is allowed); it must be in no list.
    static void DeleteItem(CParameterListItem* item);

    CParameterListItem* First() const { return m_head; }
    // The item after item, or null at the end or when item has left the list.
    CParameterListItem* Next(const CParameterListItem* item) const
    {
        return item != nullptr && item->owner == this && item->next != nullptr && item->next->owner == this ? item->next
                                                                                                            : nullptr;
    }
    // The item carrying payload, or null.
    CParameterListItem* Find(const void* payload) const;
    ULONG Count() const { return m_count; }

private:
    CParameterListItem* m_tail = nullptr;
    CParameterListItem* m_head = nullptr;
    ULONG m_count = 0;
};
TV_I386_ASSERT(sizeof(CParameterList) == 12, "tail, head, count");
