// The record layout shared by segments and snapshots, and the codebook
// section that precedes a vault's records. Payload and attachment blocks go
// through the shared field encoding, so files and the log agree byte for
// byte.
#include <istream>
#include <ostream>
#include <sstream>

#include "format_io.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::detail {
namespace {

constexpr std::uint64_t kU16Max = 0xFFFF;
constexpr std::uint64_t kU32Max = 0xFFFFFFFF;
constexpr std::uint8_t kCodecTagCount = 4;  // none, pq, opq, sq8

void check_payload_fits(const Payload& payload) {
  checked_length(payload.size(), kU32Max);
  for (const auto& [key, value] : payload) {
    checked_length(key.size(), kU32Max);
    if (const auto* text = std::get_if<std::string>(&value)) checked_length(text->size(), kU32Max);
  }
}

}  // namespace

void check_record_fits(const Record& record) {
  if (record.codec != quant::CodecId::none) {
    checked_length(record.code.size(), kU16Max);
  } else {
    checked_length(record.vector.size(), kU16Max);
  }
  check_payload_fits(record.data);
  if (record.document) {
    checked_length(record.document->text.size(), kU32Max);
    checked_length(record.document->uri.size(), kU32Max);
    checked_length(record.document->mime_type.size(), kU32Max);
  }
  if (record.chunk) checked_length(record.chunk->document_key.size(), kU32Max);
  if (record.lineage) {
    checked_length(record.lineage->provider.size(), kU32Max);
    checked_length(record.lineage->model.size(), kU32Max);
    checked_length(record.lineage->revision.size(), kU32Max);
    check_payload_fits(record.lineage->attributes);
  }
}

void put_record(std::ostream& out, const Record& record) {
  // Checked first, so a record that cannot be expressed leaves no partial
  // bytes in the stream.
  check_record_fits(record);
  put_bytes(out, record.id.bytes.data(), record.id.bytes.size());
  put_u8(out, static_cast<std::uint8_t>(record.codec));
  if (record.codec != quant::CodecId::none) {
    put_u16(out, static_cast<std::uint16_t>(record.code.size()));
    put_bytes(out, record.code.data(), record.code.size());
  } else {
    put_u16(out, static_cast<std::uint16_t>(record.vector.size()));
    put_f32_array(out, record.vector);
  }
  put_payload(out, record.data);
  put_attachments(out, record.document, record.chunk, record.lineage);
}

Record get_record(std::istream& in, bool with_attachments, bool with_codec) {
  Record record;
  get_bytes(in, record.id.bytes.data(), record.id.bytes.size());
  std::uint8_t tag = 0;
  if (with_codec) {
    tag = get_u8(in);
    if (tag >= kCodecTagCount) throw StorageError("unknown record codec tag");
  }
  if (tag != 0) {
    const std::uint16_t length = get_u16(in);
    check_length(in, length);
    record.code.resize(length);
    get_bytes(in, record.code.data(), length);
    record.codec = static_cast<quant::CodecId>(tag);
  } else {
    const std::uint16_t count = get_u16(in);
    check_length(in, std::size_t{count} * sizeof(float));
    record.vector.resize(count);
    get_f32_array(in, record.vector);
  }
  record.data = get_payload(in);
  if (with_attachments) {
    record.document = get_document(in);
    record.chunk = get_chunk_info(in);
    record.lineage = get_embedding_lineage(in);
  }
  if (in.fail()) throw StorageError("truncated or corrupt record payload");
  return record;
}

std::string codebook_section(const std::shared_ptr<const quant::Quantizer>& quantizer) {
  if (!quantizer) return std::string(1, '\0');
  // Assembled in memory through the encoder's own buffer, so a failed
  // allocation raises instead of leaving a short section behind.
  const std::string body = encode_to_string([&](std::ostream& out) { quantizer->serialize(out); });
  const std::uint32_t length = checked_length(body.size(), kU32Max);
  return encode_to_string([&](std::ostream& out) {
    put_u8(out, static_cast<std::uint8_t>(quantizer->codec()));
    put_u32(out, length);
    put_bytes(out, body.data(), body.size());
  });
}

void put_codebook(std::ostream& out, const std::shared_ptr<const quant::Quantizer>& quantizer) {
  const std::string section = codebook_section(quantizer);
  put_bytes(out, section.data(), section.size());
}

std::shared_ptr<const quant::Quantizer> get_codebook(std::istream& in) {
  const std::uint8_t tag = get_u8(in);
  if (tag == 0) return nullptr;
  if (tag >= kCodecTagCount) throw StorageError("unknown codebook codec tag");
  const std::uint32_t length = get_u32(in);
  check_length(in, length);
  std::string bytes(length, '\0');
  get_bytes(in, bytes.data(), length);
  if (in.fail()) throw StorageError("truncated codebook section");
  // Bytes after the quantizer inside the section are not read.
  std::istringstream body(std::move(bytes), std::ios::binary);
  return quant::load(body);
}

RecordLayout record_layout(StoredFile file, std::uint32_t version) noexcept {
  const bool v3 = version >= 3;
  const bool attachments = file == StoredFile::segment || version >= 2;
  return RecordLayout{v3, attachments, v3};
}

}  // namespace tulvo::detail
