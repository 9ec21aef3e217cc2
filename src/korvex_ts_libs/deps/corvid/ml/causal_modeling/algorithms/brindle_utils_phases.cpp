// The two phases of the parents-and-children search of brindleBase.
//
// Phase 1 grows each target's candidate parents greedily: every remaining
// candidate gets its minimum association with the target over the
// conditioning sets tried so far (subsets of the candidates, each holding the
// newest member, of sizes within K of the whole set), and the candidate with
// the largest minimum joins while that maximum is above zero. Phase 2 gives
// every candidate the largest p-value over all subsets of the target's other
// candidates and drops it when that maximum is 1.
#include "brindle_utils_parts.hpp"

namespace brindle {

using namespace kvx;
using namespace nb::literals;

namespace {

// Runs the two phases through attributes of the instance rather than through direct calls.
// run_phase1 fills the CPC and minassocs dicts target by target by calling _run_phase1_single,
// which scores candidates through _minassoc. run_phase2 reads CPC, so phase 1 must have run first,
// and it prunes each list through _run_phase2_single and _maxpval. Every test ends in the
// instance's _pval, called with parent, target, conditioning set and tau_max. Within one target,
// phase 1 keeps its state on the instance in last_node_added and _minassocs. Verbosity is read on
// each call: above 0 prints headers and summaries, above 1 prints every test.
int64_t verbosity(handle self) { return to_int64(self.attr("verbosity")); }

object pval(handle self, handle parent, handle target, handle cond, handle tau_max) {
    return self.attr("_pval")(parent, target, cond, tau_max);
}

// Maps subset positions to the pool's members by index, so for pool [4, 7, 9] the positions [0, 2]
// give [4, 9].
nb::list subset_list(handle pool, const std::vector<size_t> &pos) {
    nb::list s;
    for (size_t p : pos) s.append(item(pool, (int64_t)p));
    return s;
}

// Membership uses Python's in, which compares by equality, so a node given as 3.0 matches 3.
bool contains(handle seq, handle value) { return PySequence_Contains(seq.ptr(), value.ptr()) == 1; }

}  // namespace

// Turns a p-value into an association that is never negative and never exceeds alpha: alpha minus
// the smaller of alpha and p. With alpha 0.05, p 0.01 gives 0.04, while p 0.2 gives 0; p equal to
// alpha also gives 0.
object assoc(handle self, handle parent, handle target, handle cond, handle alpha,
             handle tau_max) {
    object p = pval(self, parent, target, cond, tau_max);
    object least = lt(alpha, p) ? nb::borrow(alpha) : p;
    return alpha - least;
}

object minassoc(handle self, handle var, handle target, handle loc_cpc, handle alpha,
                handle tau_max) {
    const bool talk = verbosity(self) > 1;
    const size_t L = (size_t)length(loc_cpc);
    // With no candidates yet there is a single unconditioned test, and the stored minimum is not
    // consulted.
    if (L == 0) {
        object m = assoc(self, var, target, nb::list(), alpha, tau_max);
        if (talk) print_format("\t\t link X{} --> X{} , S: [], assoc: {}", {nb::borrow(var), nb::borrow(target), m});
        return m;
    }
    // The stored minimum carries the results of earlier rounds; capping it at alpha keeps the
    // starting value within assoc's range.
    object stored = item(self.attr("_minassocs"), var);
    object m = lt(stored, alpha) ? stored : nb::borrow(alpha);
    object last = self.attr("last_node_added");
    int64_t K = to_int64(self.attr("K"));
    // Sizes run from L down to L - K, floored at 0; with L 5 and K 2 that is sizes 5, 4 and 3. A K
    // of at least L reaches the empty set, which the filter below then skips because it cannot
    // hold the newest member.
    int64_t lowest = (int64_t)L - K > 0 ? (int64_t)L - K : 0;
    for (int64_t size = (int64_t)L; size >= lowest; --size) {
        // A minimum of exactly 0 cannot fall further, so the search stops; the check runs only
        // between sizes, so every subset of the current size is still tried.
        if (eq(m, nb::float_(0.0))) return m;
        for_each_subset(L, (size_t)size, [&](const std::vector<size_t> &pos) {
            nb::list s = subset_list(loc_cpc, pos);
            // Subsets without the newest member are skipped, since the stored minimum already
            // carries what earlier rounds found for them.
            if (!contains(s, last)) return;
            object a = assoc(self, var, target, s, alpha, tau_max);
            if (talk)
                print_format("\t\t link X{} --> X{} , S: {}, assoc: {}",
                             {nb::borrow(var), nb::borrow(target), s, a});
            if (lt(a, m)) m = a;
        });
    }
    return m;
}

// Each call handles one target j and returns its grown candidate list and a copy of every pool
// member's minimum association.
object run_phase1_single(handle self, handle j, handle phase1_alpha, handle tau_max) {
    nb::list nodes;
    object chosen = self.attr("selected_parents");
    // When selected_parents is set it fixes the pool for every target; otherwise the pool is every
    // index from 0 to N - 1 except j itself.
    if (!is_none(chosen)) {
        for (handle n : chosen) nodes.append(n);
    } else {
        int64_t N = to_int64(self.attr("N"));
        for (int64_t n = 0; n < N; ++n)
            if (!eq(py_int(n), j)) nodes.append(py_int(n));
    }
    nb::list cpc;
    // Both attributes are per-target state read by minassoc, so they are reset here. Every pool
    // member starts at phase1_alpha, which makes its first stored minimum the cap itself.
    set_attr(self, "last_node_added", none());
    nb::dict mins;
    for (handle n : nodes) mins[n] = phase1_alpha;
    set_attr(self, "_minassocs", mins);

    while (true) {
        // max_assoc starts at 0 and is replaced only by a strictly larger value, so a round in
        // which every candidate scores 0 adds nothing, and ties go to the earlier node in pool
        // order.
        object max_assoc = py_int(0), max_node = none();
        nb::list candidates;
        for (handle x : nodes)
            if (!contains(cpc, x)) candidates.append(x);
        object own = self.attr("_minassocs");
        for (handle x : candidates) {
            object a = self.attr("_minassoc")(x, j, cpc, phase1_alpha, tau_max);
            // Every remaining candidate's minimum is written back each round, not only the
            // winner's, so the next round continues from it.
            set_item(own, x, a);
            if (lt(max_assoc, a)) {
                max_assoc = a;
                max_node = nb::borrow(x);
            }
        }
        // The loop ends when no candidate has a positive minimum or when the pool is exhausted;
        // each round adds one node, so there is at most one more round than pool members.
        if (!(lt(py_int(0), max_assoc) && !is_none(max_node))) break;
        cpc.append(max_node);
        // The newest member decides which conditioning sets minassoc tries in the next round.
        set_attr(self, "last_node_added", max_node);
        if (verbosity(self) > 1)
            print_percent("Node X%d added to candidate parents of X%d", nb::make_tuple(max_node, j));
    }
    nb::dict out;
    out["parents"] = cpc;
    // A shallow copy, so the returned dict is not the instance's working dict.
    out["minassocs"] = builtin("dict")(self.attr("_minassocs"));
    return out;
}

object run_phase1(handle self, handle phase1_alpha, handle tau_max) {
    const bool talk = verbosity(self) > 0;
    object targets = self.attr("selected_variables");
    if (talk) {
        const char *rule = "##########################";
        print({nb::str(rule)});
        print({nb::str("# Starting phase 1 of Brindle")});
        print({nb::str(rule)});
        print({nb::str("\n\nParameters:")});
        if (length(targets) < to_int64(self.attr("N")))
            print_percent("selected_variables = %s", nb::make_tuple(targets));
        object test = self.attr("cond_ind_test");
        print({nb::str("independence test = %s").attr("__mod__")(test.attr("measure")) +
               nb::str("\ntau_max = %d").attr("__mod__")(tau_max) +
               nb::str("\nphase1_alpha = %s").attr("__mod__")(nb::make_tuple(phase1_alpha))});
        print({nb::str("\n")});
    }
    nb::dict cpc, minassocs;
    for (handle j : targets) minassocs[j] = nb::dict();
    // Both dicts are attached to the instance before the loop and filled in place, so CPC and
    // minassocs grow on the instance target by target; the returned values are shallow copies.
    set_attr(self, "CPC", cpc);
    set_attr(self, "minassocs", minassocs);
    for (handle j : targets) {
        if (talk) print_percent("\n## Variable %s", nb::make_tuple(j));
        // Passed by keyword, so an override of _run_phase1_single must accept tau_max and
        // phase1_alpha under those names.
        object results = self.attr("_run_phase1_single")(j, "tau_max"_a = tau_max,
                                                          "phase1_alpha"_a = phase1_alpha);
        cpc[j] = item(results, "parents");
        minassocs[j] = item(results, "minassocs");
        if (talk) {
            print_percent("#candidate parents of variable X%d after Phase 1:", nb::make_tuple(j));
            object own = item(minassocs, j);
            for (handle p : item(cpc, j))
                print_percent("variable: %d minassoc=%.6f", nb::make_tuple(p, item(own, p)));
            print({nb::str("")});
        }
    }
    nb::dict out;
    out["parents"] = builtin("dict")(cpc);
    out["minassocs"] = builtin("dict")(minassocs);
    return out;
}

object run_phase2(handle self, handle tau_max) {
    const bool talk = verbosity(self) > 0;
    nb::dict pvalues, trimmed;
    // As in phase 1, the result dicts are attached first and filled in place.
    set_attr(self, "pvalues_of_edges", pvalues);
    set_attr(self, "trimmed_CPC", trimmed);
    if (talk) {
        const char *rule = "##########################";
        print({nb::str(rule)});
        print({nb::str("# Starting phase 2 of Brindle")});
        print({nb::str(rule)});
    }
    object phase1 = self.attr("CPC");
    for (handle j : self.attr("selected_variables")) {
        if (talk) print_percent("## Variable $X^%d$", nb::make_tuple(j));
        // A copy, because the per-target step pops and appends on the list; CPC keeps the phase-1
        // lists unchanged.
        object cpc = builtin("list")(item(phase1, j));
        // _run_phase2_single must return a pair: the surviving candidates and a dict of their
        // p-values.
        auto [kept, pv] = unpack<2>(self.attr("_run_phase2_single")(j, cpc, tau_max));
        trimmed[j] = kept;
        pvalues[j] = pv;
        if (talk)
            for (handle p : kept)
                print_percent("p-value of no edge between X^%d --> X^%d : %.6f",
                              nb::make_tuple(builtin("int")(p), builtin("int")(j), item(pv, p)));
    }
    nb::dict out;
    out["parents"] = builtin("dict")(trimmed);
    out["pvalues"] = builtin("dict")(pvalues);
    return out;
}

object run_phase2_single(handle self, handle j, handle cpc, handle tau_max) {
    const Py_ssize_t n = length(cpc);
    nb::dict pv;
    // Every candidate starts at 0.0; a dropped candidate loses its entry, so the keys of pv match
    // the survivors.
    for (handle c : cpc) pv[c] = nb::float_(0.0);
    // Each pass pops the front candidate, tests it against all others still present and appends it
    // back if it survives. After n passes every original candidate has been tested once, and the
    // survivors keep their order. With [a, b, c], a is tested given subsets of [b, c]; if a is
    // dropped, b is then tested given subsets of [c] alone.
    for (Py_ssize_t visited = 0; visited < n; ++visited) {
        object var = cpc.attr("pop")(0);
        object best = self.attr("_maxpval")(var, j, cpc, tau_max);
        pv[var] = best;
        // Only a maximum equal to 1 drops the candidate; 1.0 compares equal to the integer 1.
        if (eq(best, py_int(1)))
            PyDict_DelItem(pv.ptr(), var.ptr());
        else
            cpc.attr("append")(var);
    }
    return nb::make_tuple(nb::borrow(cpc), pv);
}

object maxpval(handle self, handle parent, handle target, handle cpc, handle tau_max) {
    const int64_t v = verbosity(self);
    const size_t m = (size_t)length(cpc);
    // With no other candidates there is one unconditioned test; on this branch the line is printed
    // only above verbosity 1.
    if (m == 0) {
        object p = pval(self, parent, target, nb::list(), tau_max);
        if (v > 1)
            print_format("\t\t no link X{} --> X{} , S: [], pval: {}",
                         {nb::borrow(parent), nb::borrow(target), p});
        return p;
    }
    object max_p = nb::float_(0.0);
    nb::list last;
    // Sizes go from the whole list down to the empty set, so the largest conditioning sets are
    // tried first; with 3 candidates that is 1 + 3 + 3 + 1 = 8 tests unless the early stop fires.
    for (int64_t size = (int64_t)m; size >= 0; --size) {
        // A maximum of exactly 1.0 cannot grow, so the search stops before the next size and
        // reports the last subset tried; because the check sits between sizes, all subsets of a
        // size run first.
        if (eq(max_p, nb::float_(1.0))) {
            if (v > 0)
                print_format("\t\t no link X{} --> X{} , S: {}, pval: {}",
                             {nb::borrow(parent), nb::borrow(target), last, max_p});
            return max_p;
        }
        for_each_subset(m, (size_t)size, [&](const std::vector<size_t> &pos) {
            // last keeps the most recent subset for the early-stop message.
            last = subset_list(cpc, pos);
            // Non-empty sets go to _pval as tuples, the empty set as an empty list.
            object cond = size > 0 ? object(builtin("tuple")(last)) : object(nb::list());
            object p = pval(self, parent, target, cond, tau_max);
            if (v > 1)
                print_format("\t\t no link X{} --> X{} , S: {}, pval: {}",
                             {nb::borrow(parent), nb::borrow(target), last, p});
            if (lt(max_p, p)) max_p = p;
        });
    }
    // Reached when no size boundary saw 1.0, including after the empty set has been tested.
    return max_p;
}

}  // namespace brindle
