// hnswlib compiled for AVX only: the instruction set of tulvo's own widest
// kernels, for a comparison at the same vector width.
#define TULVO_HNSW_FACTORY make_hnswlib_avx
#define TULVO_HNSW_AVAILABLE hnswlib_avx_available
#define TULVO_HNSW_NS avx_build
#include "peer_hnswlib_impl.hpp"
