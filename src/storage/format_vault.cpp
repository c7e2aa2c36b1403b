// One vault's stored body, shared by segment files and snapshot vault
// blocks: codebook section (version 3), record count, records in id order.
#include <istream>
#include <ostream>

#include "format_io.hpp"

namespace tulvo::detail {

PreparedVault prepare_vault(const VaultImage& vault) {
  PreparedVault prepared;
  checked_length(vault.name.size(), 0xFFFFFFFFu);
  prepared.codebook = codebook_section(vault.quantizer);
  prepared.record_count = checked_length(vault.records.size(), 0xFFFFFFFFu);
  for (const auto& [id, record] : vault.records) check_record_fits(record);
  return prepared;
}

void put_vault_body(std::ostream& out, const VaultImage& vault, const PreparedVault& prepared) {
  put_bytes(out, prepared.codebook.data(), prepared.codebook.size());
  put_u32(out, prepared.record_count);
  for (const auto& [id, record] : vault.records) put_record(out, record);
}

void get_vault_body(ByteParser& parser, RecordLayout layout, const char* truncated,
                    const std::string& what, const std::filesystem::path& path,
                    VaultContents& vault) {
  std::istream& in = parser.in();
  if (layout.codebook) vault.quantizer = get_codebook(in);
  // The codebook's metric decides every table distance of the vault's codes.
  if (vault.quantizer &&
      !is_metric_value(static_cast<std::uint8_t>(vault.quantizer->metric()))) {
    throw StorageError(unknown_value(what, "codebook metric", path));
  }
  const std::uint32_t count = get_u32(in);
  if (in.fail()) throw StorageError(truncated);
  // Records are appended as they are read, never reserved from the count: a
  // count larger than the file ends at the first record that is not there.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (parser.remaining() == 0) throw StorageError(truncated);
    Record record = get_record(in, layout.with_attachments, layout.with_codec);
    if (!record_text_is_utf8(record.data, record.document, record.chunk, record.lineage)) {
      throw StorageError(text_not_utf8(what, path));
    }
    vault.records.push_back(std::move(record));
  }
}

}  // namespace tulvo::detail
