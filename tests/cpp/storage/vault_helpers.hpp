// Small fixtures shared by the vault suites: configurations, deterministic
// vectors and the ids of search results.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tulvo/storage.hpp"

namespace tulvo::test {

inline Config vault_config(std::uint16_t dimension, Metric metric = Metric::euclidean,
                           IndexType index = IndexType::exact) {
  Config c;
  c.dimension = dimension;
  c.metric = metric;
  c.index = index;
  return c;
}

// Components uniform in [-1, 1), the same for the same seed.
inline Vector random_vector(std::mt19937& rng, std::uint16_t dimension) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Vector v(dimension);
  for (std::size_t i = 0; i < dimension; ++i) v[i] = u(rng);
  return v;
}

// The id that starts with the bytes a, b and ends with 1 (zero between).
inline RecordID leading_id(std::uint8_t a, std::uint8_t b = 0) {
  RecordID id;
  id.bytes[0] = a;
  id.bytes[1] = b;
  id.bytes[15] = 1;
  return id;
}

inline std::vector<RecordID> ids_of(const std::vector<SearchResult>& results) {
  std::vector<RecordID> out;
  for (const SearchResult& r : results) out.push_back(r.id);
  return out;
}

}  // namespace tulvo::test
