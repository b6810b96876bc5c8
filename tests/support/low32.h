// tvtest::Low32<T>: a T in memory whose address fits a 32-bit word, for a
// test that plays a caller which hands the system an address in a word of
// a byte-exact record (a request's frame data, a callback record). In the
// i386 build every address fits and the object comes from the heap, where
// the sanitizers watch it; a native build maps it below 2 GiB (MAP_32BIT),
// a range ThreadSanitizer counts as application memory.
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "tvtypes.h"

namespace tvtest {

template <class T>
class Low32 {
public:
    template <class... Args>
    explicit Low32(Args&&... args) : m_object(new (Allocate()) T(std::forward<Args>(args)...))
    {}
    Low32(const Low32&) = delete;
    Low32& operator=(const Low32&) = delete;
    ~Low32()
    {
        m_object->~T();
        Free(m_object);
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    // The address as the record's word carries it.
    ULONG Word() const { return ULONG(reinterpret_cast<ULONG_PTR>(m_object)); }

private:
    static void* Allocate()
    {
        void* p = nullptr;
        if constexpr (sizeof(void*) == 4) {
            static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
            p = ::operator new(sizeof(T));
        } else {
            p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            // A test cannot go on without it: every address it hands over
            // would be cut.
            if (p == MAP_FAILED) std::abort();
        }
        return p;
    }
    static void Free(void* p)
    {
        if constexpr (sizeof(void*) == 4)
            ::operator delete(p);
        else
            munmap(p, sizeof(T));
    }

    T* m_object;
};

}  // namespace tvtest
