/*
 * Adapts faiss's exact flat index to FlatPeer; without TULVO_BENCH_FAISS the same two functions
 * still link, but the factory returns null.
 */
#include "peers.hpp"

#if TULVO_BENCH_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace bench {

#if TULVO_BENCH_FAISS
namespace {
class Flat final : public FlatPeer {
 public:
  Flat(std::size_t dim, bool ip) {
    // Applies to the calling thread's later OpenMP regions too, and outlives this object.
    omp_set_num_threads(1);  // single-threaded, like the engine
    if (ip) {
      index_ = std::make_unique<faiss::IndexFlatIP>(static_cast<faiss::Index::idx_t>(dim));
    } else {
      index_ = std::make_unique<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dim));
    }
  }
  // Labels are insertion positions: after a first batch of 1000, the next starts at 1000.
  void add(const float* v, std::size_t n) override {
    index_->add(static_cast<faiss::Index::idx_t>(n), v);
  }
  // Both outputs need nq * k slots, query i's starting at i * k; with fewer than k vectors stored,
  // spare labels are -1.
  void search(const float* q, std::size_t nq, std::size_t k, float* d,
              std::int64_t* labels) override {
    index_->search(static_cast<faiss::Index::idx_t>(nq), q, static_cast<faiss::Index::idx_t>(k), d, labels);
  }

 private:
  std::unique_ptr<faiss::IndexFlat> index_;
};
}  // namespace

bool faiss_available() { return true; }
std::unique_ptr<FlatPeer> make_faiss_flat(std::size_t dim, bool ip) {
  return std::make_unique<Flat>(dim, ip);
}
#else
bool faiss_available() { return false; }
std::unique_ptr<FlatPeer> make_faiss_flat(std::size_t, bool) { return nullptr; }
#endif

}  // namespace bench
