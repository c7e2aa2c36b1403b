// Whole directory files built by hand from the layout tables, with the
// reader's message for every cut (see FormatBytes), and two sample vaults.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quant/quant_helpers.hpp"
#include "storage/format_bytes_helpers.hpp"
#include "storage/format_records_helpers.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace tulvo::test {

// Twelve bytes in all: 4 + 4 + 2 + 1 + 1. The magic shares its message with the other fields,
// unlike the other files here, where a wrong magic has a message of its own.
inline FormatBytes identity_bytes(std::uint32_t version, std::uint16_t dimension,
                                  std::uint8_t metric, std::uint8_t index) {
  const std::string m = "corrupt IDENTITY";
  FormatBytes b;
  b.u32(0x5C7D0001, m).u32(version, m).u16(dimension, m).u8(metric, m).u8(index, m);
  return b;
}

// The version only fills its header field and changes nothing else in the layout. Entries keep the
// caller's order, and an empty list gives a count of 0 with nothing after it.
inline FormatBytes manifest_bytes(std::uint32_t version, std::uint16_t dimension,
                                  std::uint8_t metric, const std::vector<ManifestEntry>& entries) {
  const std::string cut = "truncated manifest";
  FormatBytes b;
  b.u32(0x5C0B7A02, "manifest magic mismatch").u32(version, cut).u16(dimension, cut).u8(metric, cut);
  b.mark("count").u32(static_cast<std::uint32_t>(entries.size()), cut);
  for (const auto& e : entries) b.at_start(cut).str(e.vault).str(e.file);
  return b;
}

// One sample vault: its name, quantizer (may be empty) and records.
struct SampleVault {
  std::string name;
  std::shared_ptr<const quant::Quantizer> quantizer;
  std::map<RecordID, Record> records;

  VaultImage image() const { return VaultImage{name, quantizer, records}; }
};

// "alpha": an sq8 codebook and the three sample records; "beta": no
// codebook and one float record.
inline std::vector<SampleVault> sample_vaults() {
  SampleVault alpha{"alpha", sample_sq8(), {}};
  // Keyed by the record's own id, so the map's order, not the order of insertion here, decides how
  // the records follow each other in a file.
  for (const Record& r : sample_records()) alpha.records[r.id] = r;
  SampleVault beta{"beta", nullptr, {}};
  Record r;
  r.id = patterned_id(0x7F, 0x01);
  // Four values, like the float vector in "alpha", so both vaults fit one snapshot of dimension 4.
  // All four are exact in a float.
  r.vector = {0.5f, 0.25f, 0.125f, 1e8f};
  r.data = {{"tag", std::string("b")}};
  beta.records[r.id] = r;
  return {alpha, beta};
}

// Records as a file of `version` holds them: without attachments in a
// version-1 snapshot, and only float records before version 3.
inline std::vector<Record> stored_records(const SampleVault& v, std::uint32_t version,
                                          bool attachments) {
  // For "alpha" at version 2 this gives two of its three records, since the sq8 one is skipped.
  // Attachments are a separate argument because a version-1 segment keeps them while a version-1
  // snapshot does not. Each record is copied first, so the sample stays whole.
  std::vector<Record> out;
  for (const auto& [id, r] : v.records) {
    if (version < 3 && r.codec != quant::CodecId::none) continue;
    Record copy = r;
    if (!attachments) drop_attachments(copy);
    out.push_back(copy);
  }
  return out;
}

// The part that segments and snapshots share: codebook section, record count, records. The caller
// must already have written the vault's name.
inline void vault_body(FormatBytes& b, const SampleVault& v, std::uint32_t version,
                       bool attachments, const std::string& cut, const std::string& count_mark) {
  const bool v3 = version >= 3;
  if (v3) {
    if (v.quantizer) {
      b.codebook(static_cast<std::uint8_t>(v.quantizer->codec()),
                 bytes_of(*v.quantizer), cut);
    } else {
      // A version-3 vault without a quantizer still needs its section, with tag 0; without it a
      // reader would take the record count for a codebook. Before version 3 the section is absent
      // even if the vault has a quantizer.
      b.codebook(0, "", cut);
    }
  }
  const auto records = stored_records(v, version, attachments);
  // The count is that of the filtered list, not of v.records: "alpha" at version 2 writes 2, not
  // 3.
  b.mark(count_mark).u32(static_cast<std::uint32_t>(records.size()), cut);
  for (const Record& r : records) b.record(r, v3, attachments, cut);
}

inline FormatBytes segment_bytes(std::uint32_t version, const SampleVault& v) {
  const std::string cut = "truncated vault segment";
  FormatBytes b;
  b.u32(0x5C0B7A03, "segment magic mismatch").u32(version, cut).str(v.name);
  vault_body(b, v, version, true, cut, "count");
  return b;
}

inline FormatBytes snapshot_bytes(std::uint32_t version, std::uint16_t dimension,
                                  std::uint8_t metric, const std::vector<SampleVault>& vaults) {
  const std::string cut = "truncated snapshot";
  FormatBytes b;
  b.u32(0x5C0B7A01, "snapshot magic mismatch").u32(version, cut).u16(dimension, cut).u8(metric, cut);
  b.mark("count").u32(static_cast<std::uint32_t>(vaults.size()), cut);
  for (std::size_t i = 0; i < vaults.size(); ++i) {
    b.at_start(cut).str(vaults[i].name);
    // Attachments start at version 2 here, whereas segment_bytes passes true for every version.
    // The marks become "count0", "count1" and so on, which keeps them apart from the header's
    // "count".
    vault_body(b, vaults[i], version, version >= 2, cut, "count" + std::to_string(i));
  }
  return b;
}

// The fixed fields take 14 bytes: magic at 0, version at 4, kind at 8, the three flags at 9 to 11
// and the dimension at 12. Tests patch flags by these offsets, so the order matters. The loaded
// flag has no field.
inline FormatBytes embedder_manifest_bytes(std::uint32_t version, const PersistedTextEmbedder& p) {
  // A file cut inside the fixed fields fails in the first string read.
  const std::string cut = kTruncatedString;
  const TextEmbedderInfo& i = p.info;
  FormatBytes b;
  b.u32(0x5C7D0002, "text embedder manifest magic mismatch").u32(version, cut);
  b.u8(static_cast<std::uint8_t>(i.kind), cut).u8(p.storage_path_relative ? 1 : 0, cut);
  b.u8(i.rehydratable ? 1 : 0, cut).u8(i.auto_attached ? 1 : 0, cut).u16(i.dimension, cut);
  b.str(i.provider).str(i.model).str(i.revision).str(i.backend).str(i.fingerprint).str(i.storage_path);
  return b;
}

// All three stored flags are true, so a test can put other non-zero bytes in their place and still
// expect an equal result.
inline PersistedTextEmbedder sample_persisted_embedder() {
  PersistedTextEmbedder p;
  p.info.kind = TextEmbedderKind::local_builtin;
  p.info.provider = "tulvo-local";
  p.info.model = "default";
  p.info.revision = "v1";
  p.info.backend = "builtin-hash";
  p.info.dimension = 384;
  p.info.fingerprint = "0123456789abcdef";
  p.info.storage_path = "text_embedder/default_v1_384.localembed";
  p.info.rehydratable = true;
  p.info.auto_attached = true;
  p.storage_path_relative = true;
  return p;
}

}  // namespace tulvo::test
