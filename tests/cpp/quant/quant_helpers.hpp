// Helpers of the quantizer tests: a little-endian byte builder for hand-made
// blobs, an input stream that cannot tell its position, deterministic sample
// data, error measures, a quantizer's serialized bytes and exact error checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <span>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "support/common_helpers.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::test {

// Appends fields little-endian, byte by byte, independent of the codec code.
class Blob {
 public:
  Blob& u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Blob& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Blob& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Blob& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  Blob& floats(std::span<const float> values) {
    for (float v : values) f32(v);
    return *this;
  }
  Blob& floats(std::size_t count, float v) {
    for (std::size_t i = 0; i < count; ++i) f32(v);
    return *this;
  }
  const std::string& str() const { return bytes_; }
  std::string cut(std::size_t drop_last) const {
    return bytes_.substr(0, bytes_.size() - drop_last);
  }

 private:
  std::string bytes_;
};

// A read-only stream buffer with no seeking, like a pipe: tellg is -1.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(std::string data) : data_(std::move(data)) {
    char* p = data_.data();
    setg(p, p, p + data_.size());
  }

 private:
  std::string data_;
};

class PipeStream : public std::istream {
 public:
  explicit PipeStream(std::string data) : std::istream(nullptr), buf_(std::move(data)) {
    rdbuf(&buf_);
  }

 private:
  PipeBuf buf_;
};

// Deterministic uniform values in [-1, 1) from a 64-bit LCG (Knuth's MMIX
// constants), so data never depends on the standard library's distributions.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto top = static_cast<std::uint32_t>(state_ >> 40);  // 24 bits
    return static_cast<float>(top) / 8388608.0f - 1.0f;
  }

 private:
  std::uint64_t state_;
};

// n points around `clusters` centres spread over [-4, 4), each component
// perturbed by at most `noise`.
inline std::vector<float> clustered_data(std::size_t n, std::size_t d, std::size_t clusters,
                                         float noise, std::uint64_t seed) {
  Lcg rng(seed);
  std::vector<float> centres(clusters * d);
  for (float& c : centres) c = 4.0f * rng.next();
  std::vector<float> data(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i % clusters;
    for (std::size_t t = 0; t < d; ++t) data[i * d + t] = centres[k * d + t] + noise * rng.next();
  }
  return data;
}

inline double mean_squared_error(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double diff = static_cast<double>(a[i]) - b[i];
    s += diff * diff;
  }
  return s / static_cast<double>(a.size());
}

inline double max_abs_diff(std::span<const float> a, std::span<const float> b) {
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  }
  return worst;
}

// max |R R^T - I|
inline double orthogonality_error(std::span<const float> r, std::size_t d) {
  double worst = 0;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      double s = 0;
      for (std::size_t t = 0; t < d; ++t) s += static_cast<double>(r[i * d + t]) * r[j * d + t];
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

// sum over rows i of |R a_i - b_i|^2, all in double.
inline double rotation_misfit(std::span<const float> r, std::span<const float> a,
                              std::span<const float> b, std::size_t n, std::size_t d) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t row = 0; row < d; ++row) {
      double y = 0;
      for (std::size_t t = 0; t < d; ++t) y += static_cast<double>(r[row * d + t]) * a[i * d + t];
      const double diff = y - b[i * d + row];
      s += diff * diff;
    }
  }
  return s;
}

// The serialized bytes of a quantizer.
inline std::string bytes_of(const quant::Quantizer& q) {
  std::ostringstream out;
  q.serialize(out);
  return out.str();
}

// fn must throw exactly Error with exactly this message.
template <class Error, class Fn>
void expect_error(Fn&& fn, const std::string& message) {
  EXPECT_EQ(message_of<Error>(std::forward<Fn>(fn)), message);
}

}  // namespace tulvo::test
