// CBufferList: the AC-3 decoder's small intrusive list {first, last, count}
// with the links inside the element (pNext and pPrev unless other members
// are named). Items go in at the first end and are taken at the last end,
// so the list is a first-in first-out queue. Callers serialise changes with
// their own lock; the count may be read without it.
#pragma once

#include "tvtypes.h"

namespace tvac3 {

template <class T, T* T::*Next = &T::pNext, T* T::*Prev = &T::pPrev>
class CBufferList {
public:
    CBufferList() { Clear(); }

    // Forgets every item (the items themselves are untouched).
    void Clear()
    {
        m_first = nullptr;
        m_last = nullptr;
        SetCount(0);
    }

    void InsertFirst(T* item)
    {
        item->*Prev = nullptr;
        item->*Next = m_first;
        if (m_first != nullptr)
            m_first->*Prev = item;
        else
            m_last = item;
        m_first = item;
        SetCount(m_count + 1);
    }

    // The oldest item, unlinked; null when the list is empty.
    T* RemoveLast()
    {
        T* item = m_last;
        if (item != nullptr) Remove(item);
        return item;
    }

    // Unlinks an item that is on this list.
    void Remove(T* item)
    {
        if (item->*Prev != nullptr)
            (item->*Prev)->*Next = item->*Next;
        else
            m_first = item->*Next;
        if (item->*Next != nullptr)
            (item->*Next)->*Prev = item->*Prev;
        else
            m_last = item->*Prev;
        item->*Next = nullptr;
        item->*Prev = nullptr;
        SetCount(m_count - 1);
    }

    bool Contains(const T* item) const
    {
        for (const T* p = m_first; p != nullptr; p = p->*Next)
            if (p == item) return true;
        return false;
    }

    T* First() const { return m_first; }
    T* Last() const { return m_last; }
    ULONG Count() const { return __atomic_load_n(&m_count, __ATOMIC_RELAXED); }

private:
    void SetCount(ULONG n) { __atomic_store_n(&m_count, n, __ATOMIC_RELAXED); }

    T* m_first;
    T* m_last;
    ULONG m_count;
};

}  // namespace tvac3
