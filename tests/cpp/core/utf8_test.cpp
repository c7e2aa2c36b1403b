// The UTF-8 rule of stored text: the table of well-formed byte sequences
// (Unicode, table 3-7), written out by hand at the edges of every range, and
// the record check that applies it to each text a record carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tulvo/encoding.hpp"

namespace tulvo {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// The length comes from the list, so a zero byte would not end the string. The elements are
// unsigned char because values from 0x80 up would be a narrowing error in a list of signed chars.
std::string b(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Utf8, WellFormedSequencesAndNothingElse) {
  // Several leads narrow the range of the second byte, and the cases stand on both sides of those
  // limits. E0 9F BF would decode to U+07FF, which fits in two bytes, so E0 needs A0 or more; ED
  // A0 80 would be the surrogate U+D800; F4 90 80 80 would be U+110000, past the last code point.
  // The runs of 5, 16 and 37 ASCII bytes would expose a checker that takes ASCII in groups and
  // misses a bad byte inside or just after one.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "plain text, 0-9", true},
      {"NUL", std::string("a\0b", 3), true},
      {"DEL", b({0x7F}), true},
      {"long ascii run", std::string(37, 'x'), true},
      {"two bytes, lowest", b({0xC2, 0x80}), true},
      {"two bytes, highest", b({0xDF, 0xBF}), true},
      {"three bytes after E0, lowest", b({0xE0, 0xA0, 0x80}), true},
      {"three bytes, below the surrogates", b({0xED, 0x9F, 0xBF}), true},
      {"three bytes, above the surrogates", b({0xEE, 0x80, 0x80}), true},
      {"three bytes, highest", b({0xEF, 0xBF, 0xBF}), true},
      {"four bytes after F0, lowest", b({0xF0, 0x90, 0x80, 0x80}), true},
      {"four bytes, F1 to F3", b({0xF3, 0xBF, 0xBF, 0xBF}), true},
      {"U+10FFFF", b({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {"mixed, ascii run after a sequence", "caf\xC3\xA9 au lait, and more ascii", true},
      {"lone continuation", b({0x80}), false},
      {"continuation after ascii", "abc\xBF", false},
      {"C0 overlong", b({0xC0, 0xAF}), false},
      {"C1 overlong", b({0xC1, 0xBF}), false},
      {"E0 overlong", b({0xE0, 0x9F, 0xBF}), false},
      {"F0 overlong", b({0xF0, 0x8F, 0xBF, 0xBF}), false},
      {"high surrogate", b({0xED, 0xA0, 0x80}), false},
      {"low surrogate", b({0xED, 0xBF, 0xBF}), false},
      {"above U+10FFFF", b({0xF4, 0x90, 0x80, 0x80}), false},
      {"F5", b({0xF5, 0x80, 0x80, 0x80}), false},
      {"FF", b({0xFF}), false},
      {"lead followed by ascii", b({0xC3, '('}), false},
      {"cut two-byte sequence", b({0xC3}), false},
      {"cut three-byte sequence", b({0xE2, 0x82}), false},
      {"cut four-byte sequence", b({0xF0, 0x9F, 0x98}), false},
      {"third byte not a continuation", b({0xE2, 0x82, 0x41}), false},
      {"fourth byte not a continuation", b({0xF0, 0x9F, 0x98, 0xC0}), false},
      {"bad byte after an ascii run", std::string(16, 'a') + "\xFF", false},
      {"bad byte inside an ascii run", std::string(5, 'a') + "\xFF" + std::string(5, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::is_utf8(c.bytes), c.valid) << c.name;
}

// C3 announces a two-byte sequence, but '(' is 0x28, outside the continuation range 80 to BF.
const std::string kBad = "\xC3(";

bool text_is_utf8(const Record& r) {
  return detail::record_text_is_utf8(r.data, r.document, r.chunk, r.lineage);
}

TEST(Utf8, EveryTextOfARecordIsChecked) {
  // Every optional part is filled in, because the damages below write through them without a
  // check. The record must pass first, or a later refusal would prove nothing about the damaged
  // field.
  Record intact;
  intact.data = {{"k", std::string("v")}, {"n", std::int64_t{1}}};
  intact.document = DocumentAttachment{"text", "uri", "text/plain"};
  intact.chunk = ChunkInfo{"key", 1, 2, 3};
  intact.lineage = EmbeddingLineage{"p", "m", "r", {{"a", std::string("x")}}};
  ASSERT_TRUE(text_is_utf8(intact));
  // A record without the optional parts has to pass as well.
  ASSERT_TRUE(text_is_utf8(Record{}));

  struct Damage {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; kBad is at namespace
    // scope.
    void (*apply)(Record&);
  };
  // The two key cases add a new entry whose value is a number or a bool, so the key is the only
  // bad text. The value cases overwrite entries that intact already has under valid keys.
  const Damage damages[] = {
      {"payload key", [](Record& r) { r.data[kBad] = 1.0; }},
      {"payload value", [](Record& r) { r.data["k"] = kBad; }},
      {"document text", [](Record& r) { r.document->text = kBad; }},
      {"document uri", [](Record& r) { r.document->uri = kBad; }},
      {"document mime type", [](Record& r) { r.document->mime_type = kBad; }},
      {"chunk key", [](Record& r) { r.chunk->document_key = kBad; }},
      {"lineage provider", [](Record& r) { r.lineage->provider = kBad; }},
      {"lineage model", [](Record& r) { r.lineage->model = kBad; }},
      {"lineage revision", [](Record& r) { r.lineage->revision = kBad; }},
      {"lineage attribute key", [](Record& r) { r.lineage->attributes[kBad] = true; }},
      {"lineage attribute value", [](Record& r) { r.lineage->attributes["a"] = kBad; }},
  };
  for (const Damage& damage : damages) {
    // Each damage gets a fresh copy; on a shared record the first bad text would hide a field that
    // is never checked.
    Record r = intact;
    damage.apply(r);
    EXPECT_FALSE(text_is_utf8(r)) << damage.name;
  }
}

}  // namespace
}  // namespace tulvo
