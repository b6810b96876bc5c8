/*
 * Serves nothrow new from malloc; with the counter at 3, two calls succeed and the third returns
 * null.
 */
#include "refuse_new.h"

#include <cstdlib>
#include <new>

std::atomic<long> g_refuseNew{0};

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_refuseNew.load() > 0 && g_refuseNew.fetch_sub(1) == 1) return nullptr;
    return std::malloc(size != 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
