// A minimal check harness for the C++ tests of the kernels and the engine: CHECK
// records failures, main returns non-zero when any check failed.
#pragma once

#include <cmath>
#include <cstdio>
#include <stdexcept>

inline int &kvx_failures() {
    static int n = 0;
    return n;
}

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++kvx_failures();                                                        \
        }                                                                            \
    } while (0)

#define CHECK_NEAR(a, b, tol) CHECK(std::fabs((a) - (b)) <= (tol))

// Checks that the statement throws the exception type E.
#define CHECK_THROWS(E, stmt)                                                             \
    do {                                                                                  \
        bool kvx_thrown = false;                                                          \
        try {                                                                             \
            stmt;                                                                         \
        } catch (const E &) {                                                             \
            kvx_thrown = true;                                                            \
        } catch (...) {                                                                   \
        }                                                                                 \
        if (!kvx_thrown) {                                                                \
            std::fprintf(stderr, "%s:%d: expected %s from: %s\n", __FILE__, __LINE__, #E, \
                         #stmt);                                                          \
            ++kvx_failures();                                                             \
        }                                                                                 \
    } while (0)

#define CHECK_MAIN_END() return kvx_failures() == 0 ? 0 : 1

// True when fn() throws std::invalid_argument: a kernel refusing a call whose
// preconditions do not hold.
template <typename F> bool rejects(F &&fn) {
    try {
        fn();
    } catch (const std::invalid_argument &) {
        return true;
    }
    return false;
}
