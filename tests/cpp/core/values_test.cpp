/*
 * Pins the defaults, comparison, ordering and copy behaviour of the core value types, the common
 * base of the library's errors, and the defaults of the configuration. The tests build their
 * objects on the stack and share no state, so their order does not matter. Default checks read a
 * freshly made const object, while the copy and attach tests first fill in fields and then look
 * for what changed and what did not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo {
namespace {

TEST(Values, AttachmentDefaults) {
  const DocumentAttachment doc;
  EXPECT_EQ(doc.mime_type, "text/plain");
  EXPECT_TRUE(doc.text.empty());
  EXPECT_TRUE(doc.uri.empty());
  const ChunkInfo chunk;
  EXPECT_TRUE(chunk.document_key.empty());
  EXPECT_EQ(chunk.ordinal + chunk.char_start + chunk.char_end, 0u);
  const Record rec;
  EXPECT_EQ(rec.id, RecordID{});
  EXPECT_EQ(rec.codec, quant::CodecId::none);
  EXPECT_FALSE(rec.document || rec.chunk || rec.lineage);
  static_assert(sizeof(quant::CodecId) == 1);
}

// Keys go in as b, a, ab and a two-byte key, and must come out by unsigned byte value, a prefix
// before the longer key. If bytes were compared as signed char, 0xC3 would be negative and its key
// would come first.
TEST(Values, PayloadIteratesBytewise) {
  Payload p;
  p["b"] = std::int64_t{1};
  p["a"] = 2.5;
  p["ab"] = true;
  p["\xC3\xA9"] = std::string("x");  // a byte above 127 sorts after ASCII
  std::vector<std::string> keys;
  for (const auto& [k, v] : p) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xC3\xA9"}));
  // Fixes the order of the variant's alternatives: integer 0, double 1, bool 2, string 3.
  // Reordering them would break code that relies on index().
  EXPECT_EQ(PayloadValue(std::int64_t{3}).index(), 0u);
  EXPECT_EQ(PayloadValue(3.0).index(), 1u);
  EXPECT_EQ(PayloadValue(true).index(), 2u);
  EXPECT_EQ(PayloadValue(std::string("s")).index(), 3u);
}

TEST(Values, RecordCopyIsDeep) {
  Record src;
  src.id = RecordID::generate();
  src.vector = {1.0f, 2.0f};
  src.data["k"] = std::string("v");
  src.document = DocumentAttachment{"text", "uri", "text/markdown"};
  src.chunk = ChunkInfo{"doc", 1, 2, 3};
  src.lineage = EmbeddingLineage{"p", "m", "r", {{"a", std::int64_t{1}}}};
  // The copy must first equal the source. It is then changed through the payload, the document and
  // the lineage, and the source must keep its old values; shared storage behind one of them would
  // show here.
  Record copy = src;
  EXPECT_EQ(copy, src);
  copy.data["k"] = std::string("changed");
  copy.document->text = "other";
  copy.lineage->attributes["a"] = std::int64_t{2};
  EXPECT_EQ(std::get<std::string>(src.data["k"]), "v");
  EXPECT_EQ(src.document->text, "text");
  EXPECT_EQ(std::get<std::int64_t>(src.lineage->attributes["a"]), 1);
}

TEST(Values, VectorView) {
  Vector v{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(v.size(), 3u);
  v[1] = 5.0f;
  EXPECT_EQ(v.view()[1], 5.0f);
  EXPECT_EQ(Vector(std::vector<float>{1.0f, 5.0f, 3.0f}), v);
}

TEST(Errors, HierarchyAndMessages) {
  // The parameter is taken by value as its concrete type, so the throw uses that type and the
  // handler matches only through the base class.
  auto check = [](auto error) {
    try {
      throw error;
    } catch (const TulvoError& e) {
      EXPECT_STREQ(e.what(), "the message");
      return;
    }
    ADD_FAILURE();
  };
  check(ConfigError("the message"));
  check(StorageError("the message"));
  check(NotFound("the message"));
  check(InvalidVector("the message"));
  check(DimensionMismatch("the message"));
  check(LockConflict("the message"));
  check(TulvoError("the message"));
  try {
    throw ConfigError("x");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "x");
  }
}

TEST(Config, Defaults) {
  const Config c;
  EXPECT_EQ(c.dimension, 0);
  EXPECT_EQ(c.metric, Metric::cosine);
  EXPECT_EQ(c.index, IndexType::graph);
  EXPECT_EQ(c.graph_params, (GraphParams{16, 200, 50, 0.2f}));
  // The other parameters are non-zero although the codec is none, so has_quantization() cannot be
  // judged by them. Setting the codec alone turns it on, as the attach test below checks.
  EXPECT_EQ(c.quantization, (quant::QuantParams{quant::CodecId::none, 0, 8, 10, 4}));
  EXPECT_FALSE(c.has_quantization());
  EXPECT_EQ(c.durability, Durability::standard);
  EXPECT_EQ(c.access_mode, AccessMode::read_write);
  EXPECT_TRUE(c.segmented_storage && c.metadata_acceleration && c.auto_text_embedder);
  EXPECT_FALSE(c.quantizer || c.text_embedder || c.local_text_embedder || c.text_embedder_info);
  EXPECT_EQ(TextEmbedderInfo{}.kind, TextEmbedderKind::external);
  EXPECT_EQ(LocalTextEmbedderOptions{}.model, "default");
  EXPECT_EQ(LocalTextEmbedderOptions{}.revision, "v1");
}

TEST(Config, AttachRuntimeEmbedderClearsPendingState) {
  Config c;
  c.local_text_embedder = LocalTextEmbedderOptions{};
  c.text_embedder_info = TextEmbedderInfo{};
  // Only the pointer matters here; no embedder operation is called.
  std::shared_ptr<TextEmbedderPort> e(reinterpret_cast<TextEmbedderPort*>(&c), [](TextEmbedderPort*) {});
  // Both pending fields were filled above, so finding them empty afterwards proves that the call
  // cleared them. The nullopt supplies no new description to replace the old one.
  c.attach_runtime_text_embedder(e, std::nullopt);
  EXPECT_EQ(c.text_embedder, e);
  EXPECT_FALSE(c.local_text_embedder || c.text_embedder_info);
  const Config copy = c;
  EXPECT_EQ(copy.text_embedder.get(), e.get());  // copies share the embedder
  c.quantization.codec = quant::CodecId::sq8;
  EXPECT_TRUE(c.has_quantization());
}

}  // namespace
}  // namespace tulvo
