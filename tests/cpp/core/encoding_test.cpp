// Field encoding: golden bytes written out by hand from the layout, round
// trips of every value type, and the guards with their exact messages on
// seekable streams, streams without a position and failed streams.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tulvo/encoding.hpp"

namespace tulvo {
namespace {

// Takes ints so that values such as 0xFF can be written in braces; as char constants they would be
// a narrowing error where char is signed.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Builds the bytes by shifts, lowest first, so expected values depend neither on the host's byte
// order nor on the encoder under test. For example, le32(9) is 09 00 00 00.
std::string le32(std::uint32_t v) {
  return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// A stream buffer that can be read but cannot tell its position, like a pipe:
// std::streambuf's own seekoff answers -1.
class PipeBuf : public std::streambuf {
 public:
  // The whole string becomes the read area, and it points into this object's own data_. Once it is
  // used up, the base class's underflow reports end of input.
  explicit PipeBuf(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 private:
  std::string data_;
};

// Runs fn on a fresh in-memory stream and returns exactly the bytes it wrote, ready to compare
// with a golden string.
template <typename Fn>
std::string write_with(Fn&& fn) {
  std::ostringstream out(std::ios::binary);
  fn(out);
  return out.str();
}

// Catches StorageError alone, so an exception of another type escapes and fails the test. The
// marker returned when nothing is thrown matches none of the expected messages.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const StorageError& e) {
    return e.what();
  }
  return "<no StorageError>";
}

TEST(EncodingScalars, LittleEndianGoldenBytes) {
  using namespace detail;
  EXPECT_EQ(write_with([](std::ostream& o) { put_u8(o, 0xAB); }), bytes({0xAB}));
  EXPECT_EQ(write_with([](std::ostream& o) { put_u16(o, 0x1234); }), bytes({0x34, 0x12}));
  EXPECT_EQ(write_with([](std::ostream& o) { put_u32(o, 0x5C0B7A01); }),
            bytes({0x01, 0x7A, 0x0B, 0x5C}));
  // Signed values are stored in two's complement, so -2 is FE followed by seven FF bytes.
  EXPECT_EQ(write_with([](std::ostream& o) { put_i64(o, -2); }),
            bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(write_with([](std::ostream& o) { put_u64(o, 0x0102030405060708ULL); }),
            bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  // 1.0f = 0x3F800000, 1.5 = 0x3FF8000000000000.
  EXPECT_EQ(write_with([](std::ostream& o) { put_f32(o, 1.0f); }), bytes({0, 0, 0x80, 0x3F}));
  EXPECT_EQ(write_with([](std::ostream& o) { put_f64(o, 1.5); }),
            bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
}

TEST(EncodingWriters, AssembledBytesAreWhole) {
  using namespace detail;
  // The 2 passed as first argument neither appears in the result nor limits it: the nine bytes are
  // 2 for the u16, 4 for the length prefix and 3 for the text.
  const auto b = encode_to_bytes(2, [](std::ostream& o) {
    put_u16(o, 0x0102);
    put_string(o, "xyz");
  });
  EXPECT_EQ(b, (std::vector<std::uint8_t>{2, 1, 3, 0, 0, 0, 'x', 'y', 'z'}));
  EXPECT_EQ(encode_to_string([](std::ostream& o) { put_u32(o, 0x5C0B7A21u); }),
            bytes({0x21, 0x7A, 0x0B, 0x5C}));
}

// Values are compared as bits because a NaN is unequal to itself and -0.0 equals 0.0. The
// signalling NaN would also reveal a detour through arithmetic, which may turn it into a quiet
// one.
TEST(EncodingScalars, RawBitsSurviveRoundTrip) {
  using namespace detail;
  const float nan_f = std::bit_cast<float>(0x7FC01234u);
  const double nan_d = std::bit_cast<double>(0xFFF0000000000ABCULL);  // signalling, negative
  std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
  put_f32(s, nan_f);
  put_f32(s, -0.0f);
  put_f64(s, nan_d);
  put_f64(s, -0.0);
  put_i64(s, std::numeric_limits<std::int64_t>::min());
  const float floats[3] = {1e-38f, -3.5f, 1e38f};
  put_f32_array(s, floats);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(get_f32(s)), 0x7FC01234u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(get_f32(s)), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(get_f64(s)), 0xFFF0000000000ABCULL);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(get_f64(s)), 0x8000000000000000ULL);
  EXPECT_EQ(get_i64(s), std::numeric_limits<std::int64_t>::min());
  float back[3];
  // The array has no length prefix in the stream; the reader takes as many floats as the
  // destination holds, so both sides must agree on the 3.
  get_f32_array(s, back);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]),
                                        std::bit_cast<std::uint32_t>(floats[i]));
  EXPECT_FALSE(s.fail());
}

TEST(EncodingScalars, BytesPastTheEndReadAsZeroAndFailTheStream) {
  std::istringstream in(bytes({0x01, 0x02}));
  // The bytes read are 01 02 and two zeros in place of the missing ones, which gives 0x0201.
  // Scalar readers do not throw, so a caller has to look at the stream's state to tell this from
  // real data.
  EXPECT_EQ(detail::get_u32(in), 0x0201u);
  EXPECT_TRUE(in.fail());
}

TEST(EncodingStrings, EmptyAndShortStrings) {
  EXPECT_EQ(write_with([](std::ostream& o) { detail::put_string(o, ""); }), bytes({0, 0, 0, 0}));
  EXPECT_EQ(write_with([](std::ostream& o) { detail::put_string(o, "ab"); }),
            bytes({2, 0, 0, 0, 'a', 'b'}));
  // Two fields back to back: the empty one must consume just its prefix for the second to be read
  // correctly. The zero byte inside the second shows that the length decides where it ends, not a
  // terminator.
  std::istringstream in(bytes({0, 0, 0, 0}) + bytes({3, 0, 0, 0, 'x', 0, 'y'}));
  EXPECT_EQ(detail::get_string(in), "");
  EXPECT_EQ(detail::get_string(in), std::string("x\0y", 3));
  EXPECT_FALSE(in.fail());
}

struct StringCase {
  const char* name;
  std::string input;
  bool seekable;
  const char* message;
};

TEST(EncodingStrings, FailureTable) {
  // With a position, a short input is caught by the guard before the text is read; without one,
  // the guard can just cap the size and the read itself finds the shortage, hence the two
  // messages. Empty input gives a prefix of 0, which passes the guard, and is then caught by the
  // failed stream. 0x4000001 is one byte above 64 MiB.
  const StringCase cases[] = {
      {"prefix 5, 4 left, seekable", le32(5) + "abcd", true,
       "length prefix exceeds remaining input"},
      {"prefix 5, 4 left, no position", le32(5) + "abcd", false, "truncated string field"},
      // The two missing prefix bytes count as zero, and a failed stream has
      // nothing left for the 5 bytes.
      {"prefix cut short", bytes({5, 0}), true, "length prefix exceeds remaining input"},
      {"empty input", "", true, "truncated string field"},
      {"huge prefix, seekable", le32(0xFFFFFFFFu), true,
       "length prefix exceeds remaining input"},
      {"above 64 MiB, no position", le32(0x4000001u), false,
       "length prefix exceeds maximum field size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seekable) {
      std::istringstream in(c.input);
      EXPECT_EQ(message_of([&] { detail::get_string(in); }), c.message);
    } else {
      PipeBuf buf(c.input);
      std::istream in(&buf);
      EXPECT_EQ(message_of([&] { detail::get_string(in); }), c.message);
    }
  }
}

// Nothing can be read from a failed stream, so the prefix counts as 0 and passes the guard.
// Without a check of the state afterwards, the caller would get an empty string that looks like
// valid data.
TEST(EncodingStrings, ZeroLengthOnFailedStreamIsTruncated) {
  std::istringstream in(bytes({0, 0, 0, 0}));
  in.setstate(std::ios::failbit);
  EXPECT_EQ(message_of([&] { detail::get_string(in); }), "truncated string field");
}

TEST(EncodingGuard, SeekableStreamMeasuresWhatIsLeft) {
  std::istringstream in(std::string(10, 'x'));
  in.ignore(3);
  // 10 bytes less the 3 skipped leave 7, so 7 is the largest length accepted and 8 the first
  // refused.
  EXPECT_NO_THROW(detail::check_length(in, 7));
  EXPECT_EQ(message_of([&] { detail::check_length(in, 8); }),
            "length prefix exceeds remaining input");
  // The guard leaves position and state alone.
  EXPECT_EQ(in.tellg(), std::streampos(3));
  EXPECT_TRUE(in.good());
}

// Three bytes are there, yet a length of 64 MiB passes: without a position the guard bounds the
// allocation but cannot promise the data exists. The reader still has to check its read.
TEST(EncodingGuard, StreamWithoutPositionOnlyCapsTheSize) {
  PipeBuf buf("abc");
  std::istream in(&buf);
  EXPECT_NO_THROW(detail::check_length(in, 0x4000000));  // exactly 64 MiB
  EXPECT_EQ(message_of([&] { detail::check_length(in, 0x4000001); }),
            "length prefix exceeds maximum field size");
  EXPECT_EQ(in.get(), 'a');  // nothing consumed
}

// A failed stream cannot tell its position either, but it must not be treated like a pipe: the 64
// MiB cap would let a length of 1 pass. It counts as having nothing left, even with 100 bytes in
// the buffer.
TEST(EncodingGuard, FailedStreamPassesOnlyZero) {
  std::istringstream in(std::string(100, 'x'));
  in.setstate(std::ios::failbit);
  EXPECT_NO_THROW(detail::check_length(in, 0));
  EXPECT_EQ(message_of([&] { detail::check_length(in, 1); }),
            "length prefix exceeds remaining input");
}

TEST(EncodingGuard, AtEndOfInputNothingIsLeft) {
  std::istringstream in("ab");
  in.ignore(2);
  // End of input without failbit is a state of its own. It has to count as zero bytes left, not as
  // a stream without a position, or a length of 1 would pass under the cap.
  in.peek();  // sets eofbit only
  EXPECT_NO_THROW(detail::check_length(in, 0));
  EXPECT_EQ(message_of([&] { detail::check_length(in, 1); }),
            "length prefix exceeds remaining input");
}

TEST(EncodingGuard, FileStreamIsSeekable) {
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("tulvo_enc_" + std::to_string(::getpid()) + ".bin");
  {
    // The inner block closes the stream, which flushes its buffer, before the file is opened for
    // reading.
    std::ofstream out(path, std::ios::binary);
    out << le32(9) << "12345678";  // one byte short
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(message_of([&] { detail::get_string(in); }), "length prefix exceeds remaining input");
  std::filesystem::remove(path);
}

// A payload is a u32 count, then for each entry the key with its length prefix, a type tag byte
// and the value. Entries go out in key order whatever order they were listed in, so equal payloads
// give equal bytes.
TEST(EncodingPayload, GoldenBytesInKeyOrder) {
  const Payload p{{"b", true}, {"a", 1.5}};
  const std::string expected = le32(2) + le32(1) + "a" + bytes({1}) +
                               bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) + le32(1) + "b" +
                               bytes({2, 1});
  EXPECT_EQ(write_with([&](std::ostream& o) { detail::put_payload(o, p); }), expected);
  // 4 for the count, 4+1+1+8 = 14 for "a" with its double, and 4+1+1+1 = 7 for "b" with its
  // boolean.
  EXPECT_EQ(expected.size(), 25u);
}

TEST(EncodingPayload, EveryValueTypeGolden) {
  const Payload p{{"i", std::int64_t{-1}}, {"s", std::string("hi")}, {"f", false}};
  // Key order f, i, s.
  const std::string expected = le32(3) + le32(1) + "f" + bytes({2, 0}) + le32(1) + "i" +
                               bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) +
                               le32(1) + "s" + bytes({3}) + le32(2) + "hi";
  EXPECT_EQ(write_with([&](std::ostream& o) { detail::put_payload(o, p); }), expected);
}

TEST(EncodingPayload, RoundTripOfEveryType) {
  const Payload p{{"", std::int64_t{0}},
                  {"big", std::numeric_limits<std::int64_t>::max()},
                  {"neg", std::numeric_limits<std::int64_t>::min()},
                  {"d", -0.0},
                  {"inf", std::numeric_limits<double>::infinity()},
                  {"t", true},
                  {"f", false},
                  {"s", std::string("a\0b\xff", 4)},
                  {"empty", std::string()}};
  std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
  detail::put_payload(s, p);
  const Payload back = detail::get_payload(s);
  EXPECT_EQ(back, p);
  // The comparison above cannot see a lost sign, since -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(std::get<double>(back.at("d"))));
  // The reader must stop exactly where the writer did, because other fields may follow a payload.
  EXPECT_EQ(s.peek(), EOF);
}

TEST(EncodingPayload, NanValueKeepsItsBits) {
  const Payload p{{"x", std::bit_cast<double>(0x7FF8000000000042ULL)}};
  std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
  detail::put_payload(s, p);
  const Payload back = detail::get_payload(s);
  // Compared as bits: a payload holding a NaN would not equal its own copy, which is why this
  // value is kept out of the round trip above.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(back.at("x"))), 0x7FF8000000000042ULL);
}

struct PayloadCase {
  const char* name;
  std::string input;
  bool seekable;
  const char* message;
};

TEST(EncodingPayload, FailureTable) {
  // The count is checked against the smallest entry, 6 bytes: an empty key's prefix, a tag and a
  // boolean. So 3 entries need 18 and 17 are refused. In "second entry missing", 7 + 5 = 12 bytes
  // just satisfy a count of 2; the five zeros then read as an empty key and tag 0, with no integer
  // behind them. Without a position the cap is 64 MiB / 6 = 11184810 entries, and one more is
  // refused.
  const PayloadCase cases[] = {
      {"count 3 with 17 bytes left", le32(3) + std::string(17, '\0'), true,
       "length prefix exceeds remaining input"},
      {"unknown tag 4", le32(1) + le32(1) + "k" + bytes({4, 0, 0, 0, 0, 0, 0, 0, 0}), true,
       "unknown payload value type tag"},
      {"last integer has 5 of 8 bytes", le32(1) + le32(1) + "k" + bytes({0, 1, 2, 3, 4, 5}), true,
       "truncated payload"},
      {"second entry missing", le32(2) + le32(1) + "k" + bytes({2, 1}) + std::string(5, '\0'),
       true, "truncated payload"},
      {"count cut short", bytes({1, 0}), true, "length prefix exceeds remaining input"},
      {"key prefix beyond input", le32(1) + le32(100) + "ab", true,
       "length prefix exceeds remaining input"},
      {"count above cap, no position", le32(0x4000000u / 6 + 1), false,
       "length prefix exceeds maximum field size"},
      {"count at cap, no position, input ends", le32(0x4000000u / 6), false,
       "truncated string field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seekable) {
      std::istringstream in(c.input);
      EXPECT_EQ(message_of([&] { detail::get_payload(in); }), c.message);
    } else {
      PipeBuf buf(c.input);
      std::istream in(&buf);
      EXPECT_EQ(message_of([&] { detail::get_payload(in); }), c.message);
    }
  }
}

// All four count bytes are present, so the stream has not failed, and a count of 0 needs nothing
// after it.
TEST(EncodingPayload, ZeroCountWithNothingLeftIsEmpty) {
  std::istringstream in(le32(0));
  EXPECT_TRUE(detail::get_payload(in).empty());
}

// The value of the ignored duplicate must still be read: its 8 integer bytes lie before "b", and
// leaving them in the stream would make the next entry start in the wrong place.
TEST(EncodingPayload, FirstOfDuplicateKeysWins) {
  const std::string input = le32(3) + le32(1) + "a" + bytes({2, 1}) + le32(1) + "a" +
                            bytes({0, 7, 0, 0, 0, 0, 0, 0, 0}) + le32(1) + "b" + bytes({2, 0});
  std::istringstream in(input);
  const Payload p = detail::get_payload(in);
  EXPECT_EQ(p, (Payload{{"a", true}, {"b", false}}));
  EXPECT_EQ(in.peek(), EOF);
}

// Key order is a habit of the writer, not a condition for reading; the map sorts the entries
// itself.
TEST(EncodingPayload, ReaderAcceptsAnyEntryOrder) {
  const std::string input = le32(2) + le32(1) + "z" + bytes({2, 1}) + le32(1) + "a" + bytes({2, 0});
  std::istringstream in(input);
  EXPECT_EQ(detail::get_payload(in), (Payload{{"a", false}, {"z", true}}));
}

TEST(EncodingPayload, BooleanByteAboveOneIsTrue) {
  std::istringstream in(le32(1) + le32(1) + "k" + bytes({2, 9}));
  EXPECT_EQ(detail::get_payload(in), (Payload{{"k", true}}));
}

// Each block keeps its presence byte even when absent, which lets a reader find the next block
// without any other marker.
TEST(EncodingAttachments, AbsentBlocksAreOneZeroByteEach) {
  EXPECT_EQ(write_with([](std::ostream& o) {
              detail::put_attachments(o, std::nullopt, std::nullopt, std::nullopt);
            }),
            bytes({0, 0, 0}));
}

TEST(EncodingAttachments, GoldenBlocks) {
  const DocumentAttachment doc{"t", "u", "m"};
  EXPECT_EQ(write_with([&](std::ostream& o) { detail::put_document(o, doc); }),
            bytes({1}) + le32(1) + "t" + le32(1) + "u" + le32(1) + "m");
  // The chunk is its key followed by three u32 fields, between the zero bytes of the absent
  // document and lineage. The last field, 0x01020304, would expose a swapped byte order.
  const ChunkInfo chunk{"dk", 1, 2, 0x01020304};
  EXPECT_EQ(write_with([&](std::ostream& o) {
              detail::put_attachments(o, std::nullopt, chunk, std::nullopt);
            }),
            bytes({0, 1}) + le32(2) + "dk" + le32(1) + le32(2) + bytes({4, 3, 2, 1}) + bytes({0}));
  // A lineage is three strings followed by a full payload: here count 1, key "k", tag 0 and the
  // eight bytes of the integer 1.
  const EmbeddingLineage lineage{"p", "m", "r", {{"k", std::int64_t{1}}}};
  EXPECT_EQ(write_with([&](std::ostream& o) { detail::put_lineage(o, lineage); }),
            bytes({1}) + le32(1) + "p" + le32(1) + "m" + le32(1) + "r" + le32(1) + le32(1) + "k" +
                bytes({0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EncodingAttachments, RoundTripOfEveryCombination) {
  const DocumentAttachment doc{"some text", "file:///x", "text/markdown"};
  const ChunkInfo chunk{"key", 7, 0xFFFFFFFFu, 12};
  const EmbeddingLineage lineage{"prov", "model", "rev", {{"dim", std::int64_t{384}}, {"n", 0.5}}};
  // Bits 1, 2 and 4 of the mask select document, chunk and lineage, so 0 to 7 covers all eight
  // combinations; mask 5, for example, leaves out just the chunk.
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    std::optional<DocumentAttachment> d;
    std::optional<ChunkInfo> c;
    std::optional<EmbeddingLineage> l;
    if (mask & 1) d = doc;
    if (mask & 2) c = chunk;
    if (mask & 4) l = lineage;
    std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
    detail::put_attachments(s, d, c, l);
    // A marker behind the blocks: reading it back shows that the three readers, called in the
    // order of writing, consumed neither too much nor too little.
    s.put('!');
    EXPECT_EQ(detail::get_document(s), d);
    EXPECT_EQ(detail::get_chunk_info(s), c);
    EXPECT_EQ(detail::get_embedding_lineage(s), l);
    EXPECT_EQ(s.get(), '!');
  }
}

// The byte after a zero presence byte belongs to whatever follows, so it must still be in the
// stream.
TEST(EncodingAttachments, PresenceByteZeroConsumesNothingMore) {
  std::istringstream in(bytes({0, 0x55}));
  EXPECT_FALSE(detail::get_chunk_info(in).has_value());
  EXPECT_EQ(in.get(), 0x55);
}

TEST(EncodingAttachments, AnyNonZeroPresenceByteIsPresent) {
  std::istringstream in(bytes({7}) + le32(1) + "k" + le32(3) + le32(4) + le32(5));
  const auto chunk = detail::get_chunk_info(in);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk, (ChunkInfo{"k", 3, 4, 5}));
  std::istringstream lin(bytes({0xFF}) + le32(0) + le32(0) + le32(0) + le32(0));
  // A present lineage with empty fields is a value equal to a default one, which is different from
  // an absent lineage; comparing with nullopt here would fail.
  EXPECT_EQ(detail::get_embedding_lineage(lin), EmbeddingLineage{});
}

// The missing byte reads as zero, and zero means absent, so nothing is thrown. A caller that must
// tell a cut input from an absent block has to check the stream's state.
TEST(EncodingAttachments, PresenceByteMissingMeansAbsent) {
  std::istringstream in("");
  EXPECT_FALSE(detail::get_chunk_info(in).has_value());
  EXPECT_FALSE(detail::get_embedding_lineage(in).has_value());
  EXPECT_FALSE(detail::get_document(in).has_value());
}

// The limit itself is still allowed. One above it would be cut to 0 by a plain cast, for
// 0x100000000 in 32 bits as for 65536 in 16, and the data after the prefix would then be read as
// other fields.
TEST(EncodingWriters, LengthsThatDoNotFitTheirPrefixAreRefused) {
  EXPECT_EQ(detail::checked_length(0xFFFFFFFFull, 0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(message_of([] { detail::checked_length(0x100000000ull, 0xFFFFFFFFull); }),
            "field length exceeds its length prefix");
  EXPECT_EQ(detail::checked_length(65535, 0xFFFF), 65535u);
  EXPECT_EQ(message_of([] { detail::checked_length(65536, 0xFFFF); }),
            "field length exceeds its length prefix");
}

}  // namespace
}  // namespace tulvo
