// hnswlib compiled for this machine's widest instruction set.
#define TULVO_HNSW_FACTORY make_hnswlib
#define TULVO_HNSW_AVAILABLE hnswlib_available
#define TULVO_HNSW_NS native_build
#include "peer_hnswlib_impl.hpp"
