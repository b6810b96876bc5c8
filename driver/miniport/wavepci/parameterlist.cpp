// CParameterList and its items.
#include "parameterlist.h"

#include "ntkern.h"
#include "tvnew.h"

// Keeps payload pointers in a doubly linked list whose items name their owning list, so Put,
// Remove and DeleteItem can check or change membership without a walk.
CParameterListItem* CParameterListItem::New(void* payload)
{
    auto* item = static_cast<CParameterListItem*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CParameterListItem), TV_TAG_OBJECT));
    if (item == nullptr) return nullptr;
    *item = {nullptr, nullptr, nullptr, payload};
    return item;
}

// Frees the items only; whatever their payloads point to is left alone.
CParameterList::~CParameterList()
{
    CParameterListItem* item = m_head;
    while (item != nullptr && item->owner == this) {
        // Read before the free, since the item's memory is gone afterwards.
        CParameterListItem* next = item->next;
        ExFreePool(item);
        item = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
}

// Putting an item already listed here moves it to the tail: with A, B, putting A gives B, A and
// the count stays 2.
ULONG CParameterList::Put(CParameterListItem* item)
{
    if (item == nullptr) return m_count;
    // An item still in another list would leave that list pointing here.
    if (item->owner != nullptr) item->owner->Remove(item);
    item->next = nullptr;
    item->prev = m_tail;
    item->owner = this;
    if (m_tail != nullptr)
        m_tail->next = item;
    else
        m_head = item;
    m_tail = item;
    return ++m_count;
}

ULONG CParameterList::Remove(CParameterListItem* item)
{
    // A foreign item's neighbours belong to another list, so unlinking it here would corrupt both.
    if (item == nullptr || item->owner != this) return m_count;
    if (item->prev != nullptr)
        item->prev->next = item->next;
    else
        m_head = item->next;
    if (item->next != nullptr)
        item->next->prev = item->prev;
    else
        m_tail = item->prev;
    item->prev = item->next = nullptr;
    item->owner = nullptr;
    return --m_count;
}

// Unlinks from whichever list owns the item, not necessarily this one.
void CParameterList::DeleteItem(CParameterListItem* item)
{
    if (item == nullptr) return;
    if (item->owner != nullptr) item->owner->Remove(item);
    ExFreePool(item);
}

// Compares addresses, not contents; the match nearest the head wins.
CParameterListItem* CParameterList::Find(const void* payload) const
{
    for (CParameterListItem* item = m_head; item != nullptr; item = Next(item))
        if (item->payload == payload) return item;
    return nullptr;
}
