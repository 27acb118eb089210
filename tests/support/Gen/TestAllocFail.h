// Replaces the global allocation functions of a test binary so that the n-th
// allocation from when a test arms the count fails: the throwing form throws
// std::bad_alloc, the nothrow form gives null. Include it in exactly one
// source file of the binary (the replacements are not inline).
#ifndef VORM_TEST_TESTALLOCFAIL_H
#define VORM_TEST_TESTALLOCFAIL_H

#include <cstdlib>
#include <new>

namespace vormtest {

inline long g_failAt = -1; // allocations left before the failing one; -1: none fails
inline long g_seen = 0;    // allocations made while armed
inline bool g_hit = false; // an allocation was failed

inline bool failNow() {
    if (g_failAt < 0)
        return false;
    g_seen++;
    if (g_failAt-- != 0)
        return false;
    g_hit = true;
    return true;
}

// Lets every allocation succeed again.
inline void disarm() {
    g_failAt = -1;
}

} // namespace vormtest

// The replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (vormtest::failNow())
        throw std::bad_alloc();
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (vormtest::failNow())
        return nullptr;
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

#endif
