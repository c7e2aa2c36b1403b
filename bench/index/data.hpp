// Data and measuring helpers shared by the index benchmarks: the synthetic
// sets, .fvecs files, record ids that carry a row number, wall-clock and
// memory readings.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tulvo/core.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Bytes the allocator has handed out (heap plus mmapped chunks).
inline double allocated_bytes() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// CPU time of the calling thread: unlike the wall clock it leaves out the
// time other processes on the same core take, so that builds timed on a busy
// machine stay comparable.
inline double thread_cpu_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096.0;
}

// Clusters with a low intrinsic dimension, like embedding data: each point is
// a cluster centre plus a combination of 16 cluster-specific directions plus
// a little isotropic noise.
inline void clustered(std::size_t n, std::size_t dim, std::uint32_t seed, std::vector<float>& out) {
  const std::size_t clusters = 256, latent = 16;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim), basis(clusters * latent * dim);
  for (float& c : centres) c = g(rng);
  for (float& b : basis) b = g(rng) * 0.25f;
  out.resize(n * dim);
  std::vector<float> z(latent);
  std::mt19937 prng(seed * 7919u + 1u);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = prng() % clusters;
    for (float& v : z) v = g(prng);
    for (std::size_t j = 0; j < dim; ++j) {
      float v = centres[c * dim + j] + 0.05f * g(prng);
      for (std::size_t l = 0; l < latent; ++l) v += z[l] * basis[(c * latent + l) * dim + j];
      out[i * dim + j] = v;
    }
  }
}

inline std::vector<float> read_fvecs(const std::string& path, std::size_t& dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<float> out;
  std::int32_t d = 0;
  while (in.read(reinterpret_cast<char*>(&d), 4)) {
    if (d <= 0 || d > 65535) throw std::runtime_error("bad dimension in " + path);
    if (dim == 0) dim = static_cast<std::size_t>(d);
    if (static_cast<std::size_t>(d) != dim) throw std::runtime_error("mixed dimensions in " + path);
    const std::size_t at = out.size();
    out.resize(at + dim);
    if (!in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(dim * 4)))
      throw std::runtime_error("truncated " + path);
  }
  return out;
}

inline void normalise_rows(std::vector<float>& data, std::size_t dim) {
  for (std::size_t i = 0; i < data.size() / dim; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += double(data[i * dim + j]) * data[i * dim + j];
    if (s == 0) continue;
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (std::size_t j = 0; j < dim; ++j) data[i * dim + j] *= inv;
  }
}

inline tulvo::RecordID id_of(std::size_t n) {
  tulvo::RecordID id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

inline std::size_t number_of(const tulvo::RecordID& id) {
  std::size_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::size_t>(id.bytes[15 - i]) << (8 * i);
  return n;
}

// Like sentence embeddings: unit vectors whose components have a decaying
// spectrum (component j spreads as 1 / sqrt(1 + j / 8)), a mean direction
// every vector shares, and topic clusters (each point a topic centre plus
// noise of the same spectrum), normalised.
inline void sentence_like(std::size_t n, std::size_t dim, std::uint32_t seed,
                          std::vector<float>& out) {
  const std::size_t topics = 300;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> spread(dim), mean(dim), centres(topics * dim);
  for (std::size_t j = 0; j < dim; ++j) spread[j] = 1.0f / std::sqrt(1.0f + float(j) / 8.0f);
  for (std::size_t j = 0; j < dim; ++j) mean[j] = 0.6f * g(rng) * spread[j];
  for (std::size_t t = 0; t < topics; ++t)
    for (std::size_t j = 0; j < dim; ++j) centres[t * dim + j] = g(rng) * spread[j];
  out.resize(n * dim);
  std::mt19937 prng(seed * 7919u + 3u);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = prng() % topics;
    for (std::size_t j = 0; j < dim; ++j)
      out[i * dim + j] = mean[j] + centres[t * dim + j] + 0.7f * g(prng) * spread[j];
  }
  normalise_rows(out, dim);
}

// The value after option argv[i] (advancing i); exits with a message when
// there is none.
inline const char* option_value(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "missing value after %s\n", argv[i]);
    std::exit(2);
  }
  return argv[++i];
}

inline void write_fvecs(const std::string& path, const std::vector<float>& data,
                        std::size_t dim) {
  std::ofstream out(path, std::ios::binary);
  const std::int32_t d = static_cast<std::int32_t>(dim);
  for (std::size_t i = 0; i < data.size() / dim; ++i) {
    out.write(reinterpret_cast<const char*>(&d), 4);
    out.write(reinterpret_cast<const char*>(data.data() + i * dim),
              static_cast<std::streamsize>(dim * 4));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace bench
