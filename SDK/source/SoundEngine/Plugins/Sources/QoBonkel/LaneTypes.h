// Lane types for the render kernels: compiler vectors of N floats, and a plain-array twin.
// Included only inside an unnamed namespace of a kernel source, so every
// width's code keeps internal linkage and no instruction set leaks into
// another translation unit.
#pragma once

#include <cstdint>
#include <cstring>

// N floats in one compiler vector: SSE or NEON for 4, AVX for 8, AVX-512 for
// 16, as the translation unit's target allows.
template <int N>
struct VectorLane
{
    static constexpr int kWidth = N;
    typedef float Native __attribute__((vector_size(4 * N)));
    typedef int32_t NativeInt __attribute__((vector_size(4 * N)));
    Native v;

    static VectorLane Splat(float x)
    {
        VectorLane r;
        r.v = Native{} + x;
        return r;
    }
    static VectorLane Load(const float* p)
    {
        VectorLane r;
        std::memcpy(&r.v, p, sizeof(r.v));
        return r;
    }
    void Store(float* p) const { std::memcpy(p, &v, sizeof(v)); }

    friend VectorLane operator+(VectorLane a, VectorLane b) { return {a.v + b.v}; }
    friend VectorLane operator-(VectorLane a, VectorLane b) { return {a.v - b.v}; }
    friend VectorLane operator*(VectorLane a, VectorLane b) { return {a.v * b.v}; }

    VectorLane Abs() const { return {(Native)((NativeInt)v & 0x7FFFFFFF)}; }
    // The nearest whole number (ties to even), for magnitudes below 2^22:
    // adding and taking away 1.5 x 2^23 rounds away the fraction. Eight
    // lanes under AVX round in one instruction to the same value.
    VectorLane Nearest() const
    {
#if defined(__AVX__)
        if constexpr (N == 8)
        {
            typedef float Eight __attribute__((vector_size(32)));
            Eight x;
            std::memcpy(&x, &v, sizeof(x));
            x = __builtin_ia32_roundps256(x, 0x08);  // to nearest, no exception flags
            VectorLane r;
            std::memcpy(&r.v, &x, sizeof(x));
            return r;
        }
#endif
        return {(v + 12582912.0f) - 12582912.0f};
    }
    // Subtracts one turn in every lane at or above 1 (for lanes in [0, 2)).
    // Eight lanes under AVX take away the whole part, the same value there.
    VectorLane WrapTurn() const
    {
#if defined(__AVX__)
        if constexpr (N == 8)
        {
            typedef float Eight __attribute__((vector_size(32)));
            Eight x;
            std::memcpy(&x, &v, sizeof(x));
            x = x - __builtin_ia32_roundps256(x, 0x09);  // down, no exception flags
            VectorLane r;
            std::memcpy(&r.v, &x, sizeof(x));
            return r;
        }
#endif
        const NativeInt over = v >= (Native{} + 1.0f);
        return {v - (Native)(over & (NativeInt)(Native{} + 1.0f))};
    }
    // 0 in every lane where `level` is below `threshold`, else this lane.
    VectorLane ZeroWhereBelow(VectorLane level, float threshold) const
    {
        const NativeInt keep = level.v >= (Native{} + threshold);
        return {(Native)((NativeInt)v & keep)};
    }

    // The sum of N floats at `p`, halves added pairwise.
    static float Sum(const float* p)
    {
        if constexpr (N == 4)
        {
            return (p[0] + p[2]) + (p[1] + p[3]);
        }
        else
        {
            float half[N / 2];
            (VectorLane<N / 2>::Load(p) + VectorLane<N / 2>::Load(p + N / 2)).Store(half);
            return VectorLane<N / 2>::Sum(half);
        }
    }
};

// The scalar twin: the same operations on four plain floats, one at a time.
struct ArrayLane
{
    static constexpr int kWidth = 4;
    float v[4];

    static ArrayLane Splat(float x) { return {{x, x, x, x}}; }
    static ArrayLane Load(const float* p)
    {
        ArrayLane r;
        std::memcpy(r.v, p, sizeof(r.v));
        return r;
    }
    void Store(float* p) const { std::memcpy(p, v, sizeof(v)); }

    template <class F>
    static ArrayLane Each(F f)
    {
        ArrayLane r;
        for (int i = 0; i < 4; ++i)
            r.v[i] = f(i);
        return r;
    }
    friend ArrayLane operator+(ArrayLane a, ArrayLane b) { return Each([&](int i) { return a.v[i] + b.v[i]; }); }
    friend ArrayLane operator-(ArrayLane a, ArrayLane b) { return Each([&](int i) { return a.v[i] - b.v[i]; }); }
    friend ArrayLane operator*(ArrayLane a, ArrayLane b) { return Each([&](int i) { return a.v[i] * b.v[i]; }); }

    ArrayLane Abs() const { return Each([&](int i) { return v[i] < 0.0f ? -v[i] : v[i]; }); }
    ArrayLane Nearest() const { return Each([&](int i) { return (v[i] + 12582912.0f) - 12582912.0f; }); }
    ArrayLane WrapTurn() const { return Each([&](int i) { return v[i] >= 1.0f ? v[i] - 1.0f : v[i]; }); }
    ArrayLane ZeroWhereBelow(ArrayLane level, float threshold) const
    {
        return Each([&](int i) { return level.v[i] >= threshold ? v[i] : 0.0f; });
    }
    static float Sum(const float* p) { return (p[0] + p[2]) + (p[1] + p[3]); }
};
