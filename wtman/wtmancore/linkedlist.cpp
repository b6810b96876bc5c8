/*
 * Items sit in a circular singly linked list: m_tail is the last node and m_tail->next the first.
 * The cursor holds the node before the current one, so the current node can be unlinked or
 * preceded without a search; a null cursor means past the end. Inserting and removing go through
 * LinkNode and UnlinkCurNode. The unordered list moves the cursor to the wanted place first, while
 * the ordered one walks it to where the compare function and the duplicate policy put the item.
 */
#include "linkedlist.h"

#include <new>

LinkedList::LinkedList(LLDEALLOC dealloc, ULONG ownsItems) : m_dealloc(dealloc), m_owns(ownsItems) {}

void LinkedList::Next()
{
    if (m_cursor == nullptr) return;
    // The cursor sits before the current node, so m_cursor->next == m_tail means the last item was
    // current and the walk is over.
    m_cursor = (m_cursor->next == m_tail) ? nullptr : m_cursor->next;
}

// Counts by moving the cursor: the caller's position is lost and the cursor ends past the last
// item.
USHORT LinkedList::GetNumItems()
{
    USHORT n = 0;
    for (First(); m_cursor != nullptr; Next()) ++n;
    return n;
}

void LinkedList::DeleteAll()
{
    if (m_tail != nullptr) {
        LLNode* node = m_tail->next;
        m_tail->next = nullptr;
        while (node != nullptr) {
            LLNode* next = node->next;
            FreeItem(node->item);
            delete node;
            node = next;
        }
    }
    m_tail = nullptr;
    m_cursor = nullptr;
    ++m_changes;
}

void LinkedList::LinkNode(LLNode* node)
{
    ++m_changes;
    if (m_tail == nullptr) {
        node->next = node;
        m_tail = node;
        return;
    }
    // Past the end, the node becomes the new tail, and the cursor moves to the old tail so that
    // the new item is current.
    if (m_cursor == nullptr) {
        node->next = m_tail->next;
        m_tail->next = node;
        m_cursor = m_tail;
        m_tail = node;
        return;
    }
    node->next = m_cursor->next;
    m_cursor->next = node;
}

LLNode* LinkedList::UnlinkCurNode()
{
    if (m_cursor == nullptr) return nullptr;
    ++m_changes;
    LLNode* node = m_cursor->next;
    if (node == m_cursor) {
        m_tail = nullptr;
        m_cursor = nullptr;
        return node;
    }
    m_cursor->next = node->next;
    // Without the old tail there is no following item, so the cursor goes past the end; otherwise
    // the item after the removed one is now current.
    if (node == m_tail) {
        m_tail = m_cursor;
        m_cursor = nullptr;
    }
    return node;
}

int UnorderedLinkedList::Insert(void* item, LONG where)
{
    if (where < LL_FRONT || where > LL_END) return 0;
    auto* node = new (std::nothrow) LLNode{item, nullptr};
    if (node == nullptr) return 0;
    if (m_tail != nullptr) {
        // LinkNode inserts before the current item, so LL_AFTER steps on once; if the last item
        // was current, that step goes past the end and the node is appended.
        if (where == LL_FRONT)
            m_cursor = m_tail;
        else if (where == LL_END)
            m_cursor = nullptr;
        else if (where == LL_AFTER)
            Next();
    }
    LinkNode(node);
    return 1;
}

void UnorderedLinkedList::DeleteCurItem()
{
    LLNode* node = UnlinkCurNode();
    if (node == nullptr) return;
    FreeItem(node->item);
    delete node;
}

void* UnorderedLinkedList::RemoveCurItem()
{
    LLNode* node = UnlinkCurNode();
    if (node == nullptr) return nullptr;
    void* item = node->item;
    delete node;
    return item;
}

UnorderedLinkedList& UnorderedLinkedList::operator=(const UnorderedLinkedList& other)
{
    if (this == &other) return *this;
    DeleteAll();
    if (other.m_tail == nullptr) return *this;
    const LLNode* node = other.m_tail->next;
    for (;;) {
        void* copy = m_ccons != nullptr ? m_ccons(node->item) : nullptr;
        if (copy != nullptr && !Insert(copy, LL_END)) {
            if (m_dealloc != nullptr) m_dealloc(copy);
        }
        if (node == other.m_tail) break;
        node = node->next;
    }
    return *this;
}

void UnorderedLinkedList::Swap(UnorderedLinkedList& other)
{
    LLNode* tail = m_tail;
    LLNode* cursor = m_cursor;
    m_tail = other.m_tail;
    m_cursor = other.m_cursor;
    other.m_tail = tail;
    other.m_cursor = cursor;
    ++m_changes;
    ++other.m_changes;
}

FuncOrderedLinkedList::FuncOrderedLinkedList(const FuncOrderedLinkedList& other)
    : UnorderedLinkedList(other.m_dealloc, other.m_ccons, 1),
      m_dup(other.m_dup),
      m_compare(other.m_compare)
{
    UnorderedLinkedList::operator=(other);
}

// The first two policies test for exactly -1 and 1, so the compare function must return just -1, 0
// or 1. With 1, 2, 2, 3 in the list and a new 2, DUP_BEFORE stops at the first 2 and DUP_AFTER at
// the 3.
void FuncOrderedLinkedList::InsertNode(LLNode* node)
{
    void* item = node->item;
    First();
    void* cur;
    switch (m_dup) {
    case DUP_BEFORE:
        while ((cur = GetCurItem()) != nullptr && m_compare(cur, item) == -1) Next();
        break;
    case DUP_AFTER:
        while ((cur = GetCurItem()) != nullptr && m_compare(cur, item) != 1) Next();
        break;
    default:
        while ((cur = GetCurItem()) != nullptr && m_compare(cur, item) < 0) Next();
        if (cur != nullptr && m_compare(cur, item) == 0) {
            // A refused item is freed here whatever the ownership flag says, and Insert still
            // returns 1, so the caller cannot count on item afterwards.
            if (m_dup == DUP_REFUSE) {
                delete node;
                if (m_dealloc != nullptr) m_dealloc(item);
                return;
            }
            DeleteCurItem();
        }
        break;
    }
    LinkNode(node);
}

int FuncOrderedLinkedList::Insert(void* item)
{
    auto* node = new (std::nothrow) LLNode{item, nullptr};
    if (node == nullptr) return 0;
    InsertNode(node);
    return 1;
}

int FuncOrderedLinkedList::InsertCopies(const FuncOrderedLinkedList& other)
{
    if (other.m_tail == nullptr || this == &other || m_ccons == nullptr) return 1;
    const LLNode* node = other.m_tail->next;
    for (;;) {
        void* copy = m_ccons(node->item);
        if (copy == nullptr) return 0;
        if (!Insert(copy)) {
            if (m_dealloc != nullptr) m_dealloc(copy);
            return 0;
        }
        if (node == other.m_tail) return 1;
        node = node->next;
    }
}

// Moves the nodes themselves, so nothing is allocated and the merge cannot run out of memory.
void FuncOrderedLinkedList::Merge(FuncOrderedLinkedList& other)
{
    if (this == &other) return;
    other.First();
    while (LLNode* node = other.UnlinkCurNode()) InsertNode(node);
}

void FuncOrderedLinkedList::Swap(FuncOrderedLinkedList& other)
{
    UnorderedLinkedList::Swap(other);
    LONG dup = m_dup;
    LLCOMPARE compare = m_compare;
    m_dup = other.m_dup;
    m_compare = other.m_compare;
    other.m_dup = dup;
    other.m_compare = compare;
}

void FuncOrderedLinkedList::SetDuplicates(LONG dup)
{
    const bool keptDuplicates = m_dup == DUP_BEFORE || m_dup == DUP_AFTER;
    m_dup = dup;
    if (keptDuplicates && (dup == DUP_REPLACE || dup == DUP_REFUSE)) Sort();
}

void FuncOrderedLinkedList::Sort()
{
    // The temporary owns what it resolves away, so a duplicate dropped by
    // the policy is freed even when this list does not own its items.
    FuncOrderedLinkedList sorted(m_dealloc, m_ccons, m_compare, m_dup, 1);
    sorted.Merge(*this);
    // The temporary is left with this list's emptied chain, so its destruction frees none of the
    // sorted items.
    Swap(sorted);
}

// Searches from the current item on, so callers that want the whole list call First() before it.
// The cursor stays on the match, ready for RemoveCurItem.
void* FindFuncClass::FindMain(LinkedList* list, void* key, LLMATCH match)
{
    void* item;
    while ((item = list->GetCurItem()) != nullptr && !match(item, key)) list->Next();
    return item;
}
