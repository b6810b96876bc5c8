// The global operator new and operator delete of a driver image. Linked only
// into images, where hidden visibility and -Bsymbolic bind every use inside
// the image to these; a failed allocation gives null (callers test for it).
#include "tvnew.h"

#include <new>

void* operator new(std::size_t size) { return TvDriverNew(size); }
void* operator new[](std::size_t size) { return TvDriverNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return TvDriverNew(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return TvDriverNew(size); }
void operator delete(void* p) noexcept { TvDriverDelete(p); }
void operator delete[](void* p) noexcept { TvDriverDelete(p); }
void operator delete(void* p, std::size_t) noexcept { TvDriverDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { TvDriverDelete(p); }
