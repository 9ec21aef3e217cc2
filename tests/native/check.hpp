// A minimal check harness for the kernel tests: CHECK records failures, main
// returns non-zero when any check failed.
#pragma once

#include <cmath>
#include <cstdio>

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

#include <stdexcept>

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
