#include "peers.hpp"

#if TULVO_BENCH_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace bench {

#if TULVO_BENCH_HNSWLIB
namespace {
class Hnsw final : public GraphPeer {
 public:
  Hnsw(std::size_t dim, std::size_t capacity, bool ip, std::size_t m, std::size_t efc) {
    if (ip) {
      space_ = std::make_unique<hnswlib::InnerProductSpace>(dim);
    } else {
      space_ = std::make_unique<hnswlib::L2Space>(dim);
    }
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), capacity, m, efc);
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
}  // namespace

bool hnswlib_available() { return true; }
std::unique_ptr<GraphPeer> make_hnswlib(std::size_t dim, std::size_t capacity, bool ip,
                                        std::size_t m, std::size_t efc) {
  return std::make_unique<Hnsw>(dim, capacity, ip, m, efc);
}
#else
bool hnswlib_available() { return false; }
std::unique_ptr<GraphPeer> make_hnswlib(std::size_t, std::size_t, bool, std::size_t,
                                        std::size_t) {
  return nullptr;
}
#endif

}  // namespace bench
