// One thin four-lane float type for the render kernels, with a scalar twin.
#pragma once

#include <cstdint>
#include <cstring>

// Build with QOBONKEL_SCALAR_LANES to get the plain-array twin that tests
// compare the vector build against. The vector build uses the compiler's
// generic vectors: SSE on x86-64, NEON on ARM.
#if !defined(QOBONKEL_SCALAR_LANES) && (defined(__GNUC__) || defined(__clang__))
#define QOBONKEL_VECTOR_LANES 1
#endif

struct FourLane
{
#if QOBONKEL_VECTOR_LANES
    typedef float Native __attribute__((vector_size(16)));
    typedef int32_t NativeMask __attribute__((vector_size(16)));
    Native v;
#else
    float v[4];
#endif

    static FourLane Splat(float x)
    {
        FourLane r;
#if QOBONKEL_VECTOR_LANES
        r.v = Native{x, x, x, x};
#else
        r.v[0] = r.v[1] = r.v[2] = r.v[3] = x;
#endif
        return r;
    }

    static FourLane Set(float a, float b, float c, float d)
    {
        FourLane r;
#if QOBONKEL_VECTOR_LANES
        r.v = Native{a, b, c, d};
#else
        r.v[0] = a;
        r.v[1] = b;
        r.v[2] = c;
        r.v[3] = d;
#endif
        return r;
    }

    // `p` must be 16-byte aligned.
    static FourLane Load(const float* p)
    {
        FourLane r;
        std::memcpy(&r.v, __builtin_assume_aligned(p, 16), 16);
        return r;
    }

    static FourLane LoadUnaligned(const float* p)
    {
        FourLane r;
        std::memcpy(&r.v, p, 16);
        return r;
    }

    // `p` must be 16-byte aligned.
    void Store(float* p) const { std::memcpy(__builtin_assume_aligned(p, 16), &v, 16); }

    void StoreUnaligned(float* p) const { std::memcpy(p, &v, 16); }

    float Lane(int i) const { return v[i]; }

    // Adds `delta` in every lane whose value is at least `threshold`.
    FourLane AddWhereAtLeast(float threshold, float delta) const
    {
        FourLane r;
#if QOBONKEL_VECTOR_LANES
        const NativeMask mask = v >= Splat(threshold).v;
        const NativeMask bits = (NativeMask)Splat(delta).v & mask;
        r.v = v + (Native)bits;
#else
        for (int i = 0; i < 4; ++i)
            r.v[i] = v[i] >= threshold ? v[i] + delta : v[i];
#endif
        return r;
    }

    friend FourLane operator+(const FourLane& a, const FourLane& b)
    {
        FourLane r;
#if QOBONKEL_VECTOR_LANES
        r.v = a.v + b.v;
#else
        for (int i = 0; i < 4; ++i)
            r.v[i] = a.v[i] + b.v[i];
#endif
        return r;
    }

    friend FourLane operator-(const FourLane& a, const FourLane& b)
    {
        FourLane r;
#if QOBONKEL_VECTOR_LANES
        r.v = a.v - b.v;
#else
        for (int i = 0; i < 4; ++i)
            r.v[i] = a.v[i] - b.v[i];
#endif
        return r;
    }

    friend FourLane operator*(const FourLane& a, const FourLane& b)
    {
        FourLane r;
#if QOBONKEL_VECTOR_LANES
        r.v = a.v * b.v;
#else
        for (int i = 0; i < 4; ++i)
            r.v[i] = a.v[i] * b.v[i];
#endif
        return r;
    }

    FourLane& operator+=(const FourLane& b) { return *this = *this + b; }
    FourLane& operator*=(const FourLane& b) { return *this = *this * b; }
};
