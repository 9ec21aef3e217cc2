// What the sources of brindle_utils share: the frame (construction, tests,
// parameters) lives in brindle_utils.cpp, the two search phases in
// brindle_utils_phases.cpp.
#pragma once

#include <kvx/runtime.hpp>

#include <vector>

namespace brindle {

using kvx::Globals;
using kvx::handle;
using kvx::object;
namespace nb = kvx::nb;

// print(text % args) and print(text.format(*args)), the texts as the search prints them.
void print_percent(const char *text, object args);
void print_format(const char *text, std::initializer_list<object> args);

// Every size-k subset of n positions in lexicographic order, calling fn(positions).
template <typename F> void for_each_subset(size_t n, size_t k, F &&fn) {
    if (k > n) return;
    std::vector<size_t> pos(k);
    for (size_t i = 0; i < k; ++i) pos[i] = i;
    while (true) {
        fn(pos);
        if (k == 0) return;
        size_t i = k;
        while (i > 0 && pos[i - 1] == n - k + i - 1) --i;
        if (i == 0) return;
        ++pos[i - 1];
        for (size_t j = i; j < k; ++j) pos[j] = pos[j - 1] + 1;
    }
}

// Phase 1: candidate parents by max-min association.
object assoc(handle self, handle parent, handle target, handle cond, handle alpha, handle tau_max);
object minassoc(handle self, handle var, handle target, handle loc_cpc, handle alpha,
                handle tau_max);
object run_phase1_single(handle self, handle j, handle phase1_alpha, handle tau_max);
object run_phase1(handle self, handle phase1_alpha, handle tau_max);

// Phase 2: pruning by maximum p-value.
object run_phase2(handle self, handle tau_max);
object run_phase2_single(handle self, handle j, handle cpc, handle tau_max);
object maxpval(handle self, handle parent, handle target, handle cpc, handle tau_max);

}  // namespace brindle
