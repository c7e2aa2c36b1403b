// Record layout, codebook section and the per-version flag table, against
// bytes written by hand from the layout tables.
#include <gtest/gtest.h>

#include <sstream>

#include "storage/format_bytes_helpers.hpp"
#include "storage/format_records_helpers.hpp"
#include "tulvo/quant.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {
namespace {

using test::FormatBytes;
using test::message_of;

std::string put_record_bytes(const Record& r) {
  std::ostringstream out(std::ios::binary);
  detail::put_record(out, r);
  return std::move(out).str();
}

// The two flags come in the opposite order to FormatBytes::record, which takes the codec flag
// first; swapped arguments would still compile. Bytes left over after the record are not checked.
Record get_record_from(const std::string& bytes, bool with_attachments, bool with_codec) {
  std::istringstream in(bytes, std::ios::binary);
  return detail::get_record(in, with_attachments, with_codec);
}

// The message argument is empty here and in the tests below, because they compare bytes and never
// ask which message a cut would give.
TEST(FormatRecords, WriterProducesTheVersion3Layout) {
  for (const Record& r : test::sample_records()) {
    FormatBytes expected;
    expected.record(r, true, true, "");
    EXPECT_EQ(put_record_bytes(r), expected.bytes());
  }
}

// The sum is 42 bytes: an empty payload still costs its count, and each absent attachment still
// costs its presence byte.
TEST(FormatRecords, FloatRecordLengthIsFixedByTheLayout) {
  Record r;
  r.vector = {1, 2, 3, 4};
  // id 16, tag 1, count 2, floats 16, payload count 4, three presence bytes.
  EXPECT_EQ(put_record_bytes(r).size(), 16u + 1 + 2 + 4 * 4 + 4 + 3);
}

// The cases use three of the four flag combinations. A codec tag without attachments is left out,
// as no file version in the table at the end has it.
struct LayoutCase {
  const char* name;
  bool with_codec;
  bool with_attachments;
};

TEST(FormatRecords, ReaderReadsEveryVersionLayout) {
  const LayoutCase cases[] = {
      {"v1 snapshot", false, false}, {"v2 snapshot, v1-2 segment", false, true},
      {"v3", true, true}};
  for (const auto& c : cases) {
    for (const Record& r : test::sample_records()) {
      if (!c.with_codec && r.codec != quant::CodecId::none) continue;  // codes need v3
      // Attachments are dropped before the bytes are built, so the same record serves as both the
      // input and the expected result.
      Record expected = r;
      if (!c.with_attachments) test::drop_attachments(expected);
      FormatBytes bytes;
      bytes.record(expected, c.with_codec, c.with_attachments, "");
      EXPECT_EQ(get_record_from(bytes.bytes(), c.with_attachments, c.with_codec), expected)
          << c.name;
    }
  }
}

TEST(FormatRecords, CodecTagZeroReadsFloatsAndFourIsRefused) {
  const Record r = test::sample_records().front();
  FormatBytes bytes;
  bytes.record(r, true, true, "");
  EXPECT_EQ(get_record_from(bytes.bytes(), true, true).vector, r.vector);

  std::string tagged = bytes.bytes();
  // The id fills bytes 0 to 15, so the codec tag is byte 16.
  tagged[16] = 4;
  EXPECT_EQ(message_of<StorageError>([&] { get_record_from(tagged, true, true); }),
            "unknown record codec tag");
}

TEST(FormatRecords, NonZeroDocumentPresenceByteMeansPresent) {
  Record r = test::sample_records().front();
  FormatBytes bytes;
  bytes.mark("start").record(r, true, true, "");
  std::string raw = bytes.bytes();
  // Offset of the document presence byte: after the id, tag, floats and payload.
  Record plain = r;
  plain.document.reset();
  plain.chunk.reset();
  plain.lineage.reset();
  FormatBytes head;
  // Written without attachments, the record ends right after its payload, so head.size() is the
  // index of the document presence byte in raw. Only that byte is changed; a reader that accepted
  // just the value 1 would not give back the same record.
  head.record(plain, true, false, "");
  raw[head.size()] = 7;
  EXPECT_EQ(get_record_from(raw, true, true), r);
}

// A 16-bit count holds at most 0xFFFF. The two refused records are one element over, one in its
// floats and one in its code, and the last record sits exactly at the limit.
TEST(FormatRecords, WriterRefusesLengthsItsFieldsCannotHoldBeforeWritingAnything) {
  Record wide;
  wide.vector.assign(0x10000, 0.0f);
  Record long_code;
  long_code.codec = quant::CodecId::sq8;
  long_code.code.assign(0x10000, 1);
  Record at_limit;
  at_limit.vector.assign(0xFFFF, 0.0f);
  for (const Record* r : {&wide, &long_code}) {
    std::ostringstream out(std::ios::binary);
    EXPECT_EQ(message_of<StorageError>([&] { detail::put_record(out, *r); }),
              "field length exceeds its length prefix");
    // The id comes first in the layout, so an empty stream shows that the lengths are checked
    // before even the id is written.
    EXPECT_TRUE(out.str().empty());
  }
  EXPECT_EQ(put_record_bytes(at_limit).size(), 16u + 1 + 2 + 4u * 0xFFFF + 4 + 3);
}

// ---- codebook section

std::string serialized(const quant::Quantizer& q) {
  std::ostringstream out(std::ios::binary);
  q.serialize(out);
  return std::move(out).str();
}

std::string put_codebook_bytes(const std::shared_ptr<const quant::Quantizer>& q) {
  std::ostringstream out(std::ios::binary);
  detail::put_codebook(out, q);
  return std::move(out).str();
}

std::shared_ptr<const quant::Quantizer> get_codebook_from(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return detail::get_codebook(in);
}

// No quantizer is a single zero byte, and that byte reads back as null. Reading builds a new
// object, so the quantizers are compared by their serialized bytes, not by pointer.
TEST(FormatCodebook, SectionLayoutWithAndWithoutQuantizer) {
  EXPECT_EQ(put_codebook_bytes(nullptr), std::string(1, '\0'));
  for (const auto& q : {test::sample_sq8(), test::sample_pq()}) {
    FormatBytes expected;
    expected.codebook(static_cast<std::uint8_t>(q->codec()), serialized(*q), "");
    EXPECT_EQ(put_codebook_bytes(q), expected.bytes());
    const auto back = get_codebook_from(expected.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->codec(), q->codec());
    EXPECT_EQ(serialized(*back), serialized(*q));
  }
  EXPECT_EQ(get_codebook_from(std::string(1, '\0')), nullptr);
}

TEST(FormatCodebook, OuterTagIsNotComparedAndExtraBytesInsideAreIgnored) {
  const auto q = test::sample_sq8();
  FormatBytes bytes;
  // The outer tag says 1 while the body is an sq8 quantizer, and the section's length covers the
  // five extra bytes too. The result is sq8, so the quantizer's own tag decides.
  bytes.codebook(1, serialized(*q) + "extra", "");
  const auto back = get_codebook_from(bytes.bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->codec(), quant::CodecId::sq8);
}

// The section is a tag at byte 0, a length at bytes 1 to 4 and the body from byte 5. Each damaged
// copy changes one of these and leaves the others intact, so each reaches a different check.
TEST(FormatCodebook, DamagedSectionsAreRefused) {
  const std::string body = serialized(*test::sample_sq8());
  FormatBytes good;
  good.codebook(3, body, "");
  std::string tag4 = good.bytes();
  tag4[0] = 4;
  std::string past_end = good.bytes();
  FormatBytes len;
  // One more than the body holds, so the length runs a single byte past the end of the input.
  // FormatBytes is used only to encode the number as the file does.
  len.u32(static_cast<std::uint32_t>(body.size() + 1), "");
  past_end.replace(1, 4, len.bytes());
  std::string bad_body = good.bytes();
  bad_body[5] = 9;  // the quantizer's own tag
  EXPECT_EQ(message_of<StorageError>([&] { get_codebook_from(tag4); }),
            "unknown codebook codec tag");
  EXPECT_EQ(message_of<StorageError>([&] { get_codebook_from(past_end); }),
            "length prefix exceeds remaining input");
  EXPECT_EQ(message_of<StorageError>([&] { get_codebook_from(bad_body); }),
            "unknown quantizer codec tag");
}

// ---- which parts each file version carries

TEST(FormatFlags, TableOfVersions) {
  using detail::RecordLayout;
  using detail::StoredFile;
  struct Row {
    StoredFile file;
    std::uint32_t version;
    RecordLayout layout;  // with_codec, with_attachments, codebook
  };
  // Snapshots and segments differ only at versions 0 and 1, where segments already carry
  // attachments. The codec tag and the codebook both arrive at version 3.
  const Row rows[] = {
      {StoredFile::snapshot, 0, {false, false, false}},
      {StoredFile::snapshot, 1, {false, false, false}},
      {StoredFile::snapshot, 2, {false, true, false}},
      {StoredFile::snapshot, 3, {true, true, true}},
      {StoredFile::segment, 0, {false, true, false}},
      {StoredFile::segment, 1, {false, true, false}},
      {StoredFile::segment, 2, {false, true, false}},
      {StoredFile::segment, 3, {true, true, true}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(detail::record_layout(row.file, row.version), row.layout)
        << (row.file == StoredFile::snapshot ? "snapshot " : "segment ") << row.version;
  }
}

TEST(FormatFlags, PlainSegmentNames) {
  // Dots are refused only when they are the whole name, "." or "..", so "..a" and "a.." pass.
  for (const char* good : {"vault_0_812.segment", "a", "..a", "a..", ".hidden"}) {
    EXPECT_TRUE(detail::is_plain_segment_name(good)) << good;
  }
  for (std::string bad : {"", ".", "..", "../x", "/etc/passwd", "a/b", "a/"}) {
    EXPECT_FALSE(detail::is_plain_segment_name(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the string. Built from the literal alone it would
  // stop at "a", which is accepted above.
  EXPECT_FALSE(detail::is_plain_segment_name(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tulvo
