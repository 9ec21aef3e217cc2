// Nearest-neighbour filling of a table's missing cells from the rows of a
// donor table, with the partial ("nan-Euclidean") distance: between two rows,
// over the d columns known in both,
//
//     dist = sqrt(d / present * sum (a_c - b_c)^2),
//
// NaN when no column is known in both. Tables are row-major, NaN marks a
// missing cell.
//
// A missing cell (r, c) of the query table takes the plain mean of column c
// over the k donors nearest to row r among the donor rows that know column c
// (k = min(n_neighbors, their count); nearer first, NaN distances last, equal
// distances by donor row order), counting only donors at a finite distance.
// When every such donor lies at a NaN distance the cell takes the mean of the
// column's known donor values. Distances come from the query rows as given,
// before any cell is filled.
#pragma once

#include <cstddef>

namespace kvx::kernels {

// Fills q (nq x d) in place from the donors (nf x d); n_neighbors >= 1.
// Returns false, with q partly filled, when a column holds no known donor
// value, when a row is wider than 4096 columns, or when the k-th nearest
// donor and the nearest one left out lie at squared distances within
// 1e-12 * d * (|row|^2 + largest |donor|^2) of each other (norms over the
// known cells): a tie, which a distance computed in another order of
// rounding could break either way. The caller then fills by another route.
bool nearest_fill(const double *donors, size_t nf, double *q, size_t nq, size_t d, size_t n_neighbors);

}  // namespace kvx::kernels
