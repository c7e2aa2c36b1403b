// The hnswlib peer, included by one translation unit per instruction set
// (hnswlib picks its SIMD kernels at compile time). The includer defines
// TULVO_HNSW_FACTORY, TULVO_HNSW_AVAILABLE and TULVO_HNSW_NS.
#include "peers.hpp"

#if TULVO_BENCH_HNSWLIB
// hnswlib's templates and inline functions would be compiled once per
// instruction set under the same names, and the linker would keep only one
// copy. Wrapping the header in a namespace of its own per translation unit
// keeps the builds apart; every system header it uses is included first so
// that none of them lands inside that namespace.
#include <assert.h>
#include <cpuid.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace TULVO_HNSW_NS {
#include <hnswlib/hnswlib.h>
}  // namespace TULVO_HNSW_NS
#endif

namespace bench {

#if TULVO_BENCH_HNSWLIB
namespace TULVO_HNSW_NS {
using namespace ::TULVO_HNSW_NS;
class Hnsw final : public GraphPeer {
 public:
  Hnsw(std::size_t dim, std::size_t capacity, bool ip, std::size_t m, std::size_t efc,
       std::size_t seed) {
    if (ip) {
      space_ = std::make_unique<hnswlib::InnerProductSpace>(dim);
    } else {
      space_ = std::make_unique<hnswlib::L2Space>(dim);
    }
    index_ =
        std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), capacity, m, efc, seed);
  }
  void add(const float* v, std::uint64_t label) override { index_->addPoint(v, label); }
  void set_ef(std::size_t ef) override { index_->setEf(ef); }
  void search(const float* q, std::size_t k, std::uint64_t* labels) override {
    auto heap = index_->searchKnn(q, k);
    std::size_t n = heap.size();
    for (std::size_t i = 0; i < k; ++i) labels[i] = ~std::uint64_t{0};
    while (!heap.empty()) {
      labels[--n] = heap.top().second;
      heap.pop();
    }
  }

 private:
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};
}  // namespace TULVO_HNSW_NS

bool TULVO_HNSW_AVAILABLE() { return true; }
std::unique_ptr<GraphPeer> TULVO_HNSW_FACTORY(std::size_t dim, std::size_t capacity, bool ip,
                                        std::size_t m, std::size_t efc, std::size_t seed) {
  return std::make_unique<TULVO_HNSW_NS::Hnsw>(dim, capacity, ip, m, efc, seed);
}
#else
bool TULVO_HNSW_AVAILABLE() { return false; }
std::unique_ptr<GraphPeer> TULVO_HNSW_FACTORY(std::size_t, std::size_t, bool, std::size_t,
                                        std::size_t, std::size_t) {
  return nullptr;
}
#endif

}  // namespace bench
