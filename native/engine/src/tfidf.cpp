/*
 * Fits a weight per term from term series and anchor ticks. For each key used, every anchor tick
 * makes one document from the observations in [t - left_delta, t + right_delta]. Observations that
 * no anchored document took are grouped into background documents by tiles of width left_delta +
 * right_delta, counted from the first tick. Term frequency counts only anchored documents, while
 * document frequency counts every document. The weights are stored sorted by term so that weight
 * and score can binary-search them, and a term that is not stored weighs 0.
 */
#include <kvx/ml/tfidf.hpp>

#include <kvx/core/errors.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace kvx::ml {

double TfIdfModel::weight(Term t) const {
    // The search relies on weights being sorted by term, which tfidf_fit does before returning.
    auto it = std::lower_bound(weights.begin(), weights.end(), t,
                               [](const std::pair<Term, double> &p, Term v) { return p.first < v; });
    return (it != weights.end() && it->first == t) ? it->second : 0.0;
}

double TfIdfModel::score(std::span<const Term> terms) const {
    double s = 0.0;
    for (Term t : terms) s += weight(t);
    return s;
}

namespace {

// A double as people write it (%g): "0.5", "nan", "1e+20".
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

template <class S>
std::map<std::string, const S *> by_key(std::span<const S> items, const char *side) {
    std::map<std::string, const S *> out;
    for (const auto &s : items)
        if (!out.emplace(s.key, &s).second)
            throw ArgumentError(std::string("tfidf: key '") + s.key + "' appears twice in the " + side);
    return out;
}

}  // namespace

TfIdfModel tfidf_fit(std::span<const TermSeries> data, std::span<const AnchorSeries> anchors, double left_delta,
                     double right_delta, std::span<const std::string> keys, bool with_replacement) {
    // The negated comparisons also reject NaN.
    if (!(left_delta >= 0.0) || !(right_delta >= 0.0) || !std::isfinite(left_delta) || !std::isfinite(right_delta))
        throw ArgumentError("tfidf: left_delta = " + num(left_delta) + " and right_delta = " +
                            num(right_delta) + " must be finite and 0 or more");
    const auto dmap = by_key(data, "data");
    const auto amap = by_key(anchors, "labels");
    for (const auto &d : data)
        if (d.ticks.size() != d.terms.size())
            throw ArgumentError("tfidf: key '" + d.key + "' has " + std::to_string(d.ticks.size()) + " ticks but " +
                                std::to_string(d.terms.size()) + " terms");
    std::vector<std::string> use;
    // With no keys given, every data key that has anchors is used, in data order; given keys must
    // appear in both inputs, and a repeated key is used once.
    if (keys.empty()) {
        for (const auto &d : data)
            if (amap.count(d.key)) use.push_back(d.key);
    } else {
        for (const auto &k : keys) {
            if (!dmap.count(k)) throw ArgumentError("tfidf: key '" + k + "' is not in the data");
            if (!amap.count(k)) throw ArgumentError("tfidf: key '" + k + "' is not in the labels");
            if (std::find(use.begin(), use.end(), k) == use.end()) use.push_back(k);
        }
    }

    std::unordered_map<Term, double> tf;
    std::unordered_map<Term, std::size_t> df;
    std::unordered_set<Term> seen;
    std::size_t documents = 0, anchored = 0;
    // Counts one document made of the given observations of s.
    auto add_document = [&](const TermSeries &s, const std::vector<std::size_t> &members, bool is_anchor) {
        // A term adds to df once per document however often it appears, and an anchored document
        // with no members still counts.
        ++documents;
        if (is_anchor) ++anchored;
        seen.clear();
        for (std::size_t i : members) {
            const Term t = s.terms[i];
            if (is_anchor) tf[t] += 1.0;
            if (seen.insert(t).second) ++df[t];
        }
    };

    const double width = left_delta + right_delta;
    for (const auto &key : use) {
        const TermSeries &s = *dmap.at(key);
        std::vector<double> at = amap.at(key)->ticks;
        // Anchors are taken in tick order, so without replacement an observation goes to the
        // earliest anchor whose window holds it.
        std::sort(at.begin(), at.end());
        std::vector<std::size_t> order(s.ticks.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // stable_sort keeps the input order for observations with equal ticks.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return s.ticks[a] < s.ticks[b]; });
        std::vector<double> sorted(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = s.ticks[order[i]];
        std::vector<char> used(order.size(), 0);
        std::vector<std::size_t> members;
        for (const double t : at) {
            // The window includes both ends.
            const auto lo = std::lower_bound(sorted.begin(), sorted.end(), t - left_delta) - sorted.begin();
            const auto hi = std::upper_bound(sorted.begin(), sorted.end(), t + right_delta) - sorted.begin();
            members.clear();
            for (auto p = lo; p < hi; ++p) {
                if (!with_replacement && used[static_cast<std::size_t>(p)]) continue;
                used[static_cast<std::size_t>(p)] = 1;
                members.push_back(order[static_cast<std::size_t>(p)]);
            }
            add_document(s, members, true);
        }
        // background tiles over what no anchored document took
        if (sorted.empty()) continue;
        const double t0 = sorted.front();
        members.clear();
        double tile = 0.0;
        bool open = false;
        for (std::size_t p = 0; p < sorted.size(); ++p) {
            if (used[p]) continue;
            // Example: t0 = 10 and width 4 put ticks 10, 13 and 15 in tiles 0, 0 and 1. With width
            // 0 each distinct tick is its own tile.
            const double this_tile = width > 0.0 ? std::floor((sorted[p] - t0) / width) : sorted[p];
            if (open && this_tile != tile) {
                add_document(s, members, false);
                members.clear();
            }
            tile = this_tile;
            open = true;
            members.push_back(order[p]);
        }
        if (open) add_document(s, members, false);
    }

    TfIdfModel m;
    m.documents = documents;
    m.anchored_documents = anchored;
    const double n = static_cast<double>(documents);
    for (const auto &[t, count] : tf)
        m.weights.emplace_back(t, count * (std::log((1.0 + n) / (1.0 + static_cast<double>(df[t]))) + 1.0));
    // tf has one entry per term, so sorting the pairs orders them by term alone.
    std::sort(m.weights.begin(), m.weights.end());
    return m;
}

}  // namespace kvx::ml
