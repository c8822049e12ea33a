// Scratch memory an analysing thread keeps from one recording to the next, left uninitialised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace bonkel
{
// The fits' large blocks (a band of the normal matrix, folded frames,
// carriers) are written in full before they are read, and reach tens of
// megabytes on long recordings. Zeroing them, or fresh pages for them on
// every fit, costs more than the arithmetic on a short recording; so the
// memory is not initialised and is kept while the thread lives. (Huge pages were tried: the system zeroes each one whole on first
// touch, which cost more than it saved.)
template <typename T>
class ScratchBuffer
{
    static_assert(std::is_trivial<T>::value, "scratch memory holds plain values");

public:
    // Room for `count` values; what the buffer held before is not kept.
    T* Room(size_t count)
    {
        if (count <= capacity_ && data_)
            return data_.get();
        data_.reset();
        capacity_ = 0;
        const size_t bytes = std::max<size_t>(1, count) * sizeof(T);
        void* const p = std::malloc(bytes);
        if (!p)
            throw std::bad_alloc();
        data_.reset(static_cast<T*>(p));
        capacity_ = bytes / sizeof(T);
        return data_.get();
    }

private:
    struct Free
    {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
    size_t capacity_ = 0;
};
}  // namespace bonkel
