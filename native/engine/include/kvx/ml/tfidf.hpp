// TF-IDF of the terms found around anchor events.
//
// The data multi-series gives, per key, a run of observations whose values are terms; the
// label multi-series gives anchor events, per key, at the ticks where its observations pass
// the caller's filter (the binding evaluates the filter and hands over those ticks).
//
// Documents: each anchor at tick t of key k gives one document holding the data terms of key
// k with ticks in [t - left_delta, t + right_delta]. Anchors of a key are taken in tick order;
// with with_replacement false an observation joins only the first anchored document that
// reaches it. Background documents tile the data of each key not in any anchored document:
// tiles of width left_delta + right_delta starting at the key's first data tick
// ([t0 + i w, t0 + (i + 1) w); width 0: one tile per distinct tick); empty tiles are no
// documents.
//
// weight(w) = tf(w) * (ln((1 + N) / (1 + df(w))) + 1), tf(w) the number of occurrences of
// w over all anchored documents, df(w) the number of documents (anchored or background)
// holding w, N the number of documents. Terms that occur in no anchored document have no
// weight (0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kvx::ml {

using Term = std::int64_t;  // the binding interns the Python values to ids

struct TermSeries {
    std::string key;
    std::vector<double> ticks;  // time order; one term per observation
    std::vector<Term> terms;
};

struct AnchorSeries {
    std::string key;
    std::vector<double> ticks;  // ticks of the label observations that passed the filter
};

struct TfIdfModel {
    std::vector<std::pair<Term, double>> weights;  // ascending by term
    std::size_t documents = 0;                     // N
    std::size_t anchored_documents = 0;

    // Weight of one term (0 when it has none).
    double weight(Term t) const;
    // Sum of the weights of the given terms, each occurrence counted.
    double score(std::span<const Term> terms) const;
};

// `anchors` holds every key of the label multi-series (a key without passing observations
// with no ticks). keys: the keys to use; empty means every key present in both. A listed key
// missing from either side, a negative or non-finite delta, or ticks and terms of unequal
// length raise kvx::ArgumentError.
TfIdfModel tfidf_fit(std::span<const TermSeries> data, std::span<const AnchorSeries> anchors, double left_delta,
                     double right_delta, std::span<const std::string> keys, bool with_replacement);

}  // namespace kvx::ml
