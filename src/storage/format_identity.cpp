// IDENTITY: magic, version, dimension, metric, index type; 12 bytes, written
// once, as the last file of a database's creation: a directory holds a
// database exactly when it holds IDENTITY.
#include <istream>
#include <ostream>

#include "format_io.hpp"

namespace tulvo {
namespace detail {

void put_identity(std::ostream& out, const DatabaseIdentity& identity) {
  put_u32(out, kIdentityMagic);
  put_u32(out, kFormatVersion);
  put_u16(out, identity.dimension);
  put_u8(out, static_cast<std::uint8_t>(identity.metric));
  put_u8(out, static_cast<std::uint8_t>(identity.index));
}

}  // namespace detail

DatabaseIdentity read_identity(const std::filesystem::path& path) {
  detail::WholeFile read =
      detail::read_whole_file(path, detail::Links::refuse, detail::Blocking::never_block);
  detail::raise_if_read_failed(read, path);
  if (read.status != detail::FileStatus::ok || read.bytes.size() < 4) {
    throw StorageError("corrupt IDENTITY");
  }
  detail::ByteParser parser(std::move(read.bytes));
  std::istream& in = parser.in();
  if (detail::get_u32(in) != detail::kIdentityMagic) throw StorageError("corrupt IDENTITY");
  DatabaseIdentity identity;
  identity.version = detail::get_u32(in);
  identity.dimension = detail::get_u16(in);
  const std::uint8_t metric = detail::get_u8(in);
  const std::uint8_t index = detail::get_u8(in);
  // A short file would otherwise read as zeros (dimension 0, cosine, graph);
  // a longer one is not an identity this format wrote.
  if (in.fail() || parser.remaining() != 0) throw StorageError("corrupt IDENTITY");
  // Taken as they are, values outside their sets would make every distance
  // of the database nonsense (a metric no kernel computes) or pick an index
  // by accident.
  if (!detail::is_metric_value(metric)) {
    throw StorageError(detail::unknown_value("IDENTITY", "metric", path));
  }
  if (index > static_cast<std::uint8_t>(IndexType::exact)) {
    throw StorageError(detail::unknown_value("IDENTITY", "index type", path));
  }
  identity.metric = static_cast<Metric>(metric);
  identity.index = static_cast<IndexType>(index);
  return identity;
}

void write_identity(const std::filesystem::path& path, const DatabaseIdentity& identity) {
  // Whole or absent, never empty or short: a cut write leaves at most
  // IDENTITY.tmp, and the directory stays one that the next open creates.
  detail::replace_file(path, "cannot write IDENTITY", "error while writing IDENTITY",
                       [&](std::ostream& out) { detail::put_identity(out, identity); });
}

}  // namespace tulvo
