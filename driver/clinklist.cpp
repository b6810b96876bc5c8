/*
 * Keeps opaque pointers in a doubly linked list and walks them with one cursor stored in the list
 * itself. A walk starts with Top, reads GetCurItem and steps with Next until End, so nested walks
 * of the same list would disturb each other. The nodes belong to the list but the items do not:
 * neither the destructor nor removal frees them.
 */
#include "clinklist.h"

#include "tvnew.h"

CLinkList::CLinkList() : mpCur(nullptr), mpHead(nullptr), mpEnd(nullptr), mNumItems(0) {}

CLinkList::~CLinkList()
{
    CLinkListItem* node = mpHead;
    while (node != nullptr) {
        CLinkListItem* next = node->mpNext;
        TvDriverDelete(node);
        node = next;
    }
}

void CLinkList::Insert(void* item)
{
    auto* node = static_cast<CLinkListItem*>(TvDriverNew(sizeof(CLinkListItem)));
    if (node == nullptr) return;
    node->mpClient = item;
    if (mpHead == nullptr) {
        mpHead = node;
    } else {
        CLinkListItem* last = mpEnd != nullptr ? mpEnd : mpHead;
        while (last->mpNext != nullptr) last = last->mpNext;
        last->mpNext = node;
        node->mpPrev = last;
    }
    ++mNumItems;
    mpEnd = node;
}

void* CLinkList::GetCurItem() const { return mpCur != nullptr ? mpCur->mpClient : nullptr; }

void CLinkList::Top() { mpCur = mpHead; }

void CLinkList::Next()
{
    if (mpCur != nullptr) mpCur = mpCur->mpNext;
}

BOOL CLinkList::End() const { return mpCur == nullptr; }

void* CLinkList::RemoveCurItem()
{
    CLinkListItem* node = mpCur;
    if (node == nullptr) return nullptr;
    if (node->mpPrev != nullptr) node->mpPrev->mpNext = node->mpNext;
    if (node->mpNext != nullptr) node->mpNext->mpPrev = node->mpPrev;
    if (node == mpEnd) mpEnd = node->mpPrev;
    if (node == mpHead) {
        mpHead = node->mpNext;
        if (mpHead != nullptr) mpHead->mpPrev = nullptr;
    }
    void* item = node->mpClient;
    // The cursor moves on to the following node, so a loop that removes must not also call Next,
    // or it skips an item.
    mpCur = node->mpNext;
    TvDriverDelete(node);
    if (--mNumItems == 0) {
        mpCur = nullptr;
        mpHead = nullptr;
        mpEnd = nullptr;
    }
    return item;
}
