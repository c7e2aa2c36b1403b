// The rank_by reordering of a seek's hits.
#pragma once

#include <string>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo::tql::detail {

// Stable sort of `results` by rank_by_less on `field`, in the same vector.
// rank_by_less is not a strict weak order when a NaN is present, which the
// standard sorts do not allow; this merge sort only ever compares two
// elements inside their runs, so for any predicate it stays in bounds and
// yields a permutation of its input: no result is lost or repeated.
void rank_stable(std::vector<SearchResult>& results, const std::string& field);

}  // namespace tulvo::tql::detail
