// Thin wrappers around the peer libraries, each compiled in its own
// translation unit (hnswlib with its own SIMD flags). A peer that is not
// installed reports itself unavailable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

class GraphPeer {
 public:
  virtual ~GraphPeer() = default;
  virtual void add(const float* vector, std::uint64_t label) = 0;
  virtual void set_ef(std::size_t ef) = 0;
  // Labels of the k nearest, nearest first.
  virtual void search(const float* query, std::size_t k, std::uint64_t* labels) = 0;
};

class FlatPeer {
 public:
  virtual ~FlatPeer() = default;
  virtual void add(const float* vectors, std::size_t n) = 0;
  virtual void search(const float* queries, std::size_t nq, std::size_t k, float* distances,
                      std::int64_t* labels) = 0;
};

bool hnswlib_available();
// inner_product: hnswlib's 1 - dot space (for normalised vectors); else L2.
// seed: its level generator's (100 is hnswlib's own default).
std::unique_ptr<GraphPeer> make_hnswlib(std::size_t dim, std::size_t capacity, bool inner_product,
                                        std::size_t m, std::size_t ef_construction,
                                        std::size_t seed = 100);

// The same peer built for AVX only (tulvo's widest kernels).
bool hnswlib_avx_available();
std::unique_ptr<GraphPeer> make_hnswlib_avx(std::size_t dim, std::size_t capacity,
                                            bool inner_product, std::size_t m,
                                            std::size_t ef_construction, std::size_t seed = 100);

bool faiss_available();
std::unique_ptr<FlatPeer> make_faiss_flat(std::size_t dim, bool inner_product);

}  // namespace bench
