// tulvo.snapshot: every vault of the database in one file, in name order.
#include <istream>
#include <ostream>

#include "format_io.hpp"

namespace tulvo {
namespace detail {
namespace {

// Returns one result per vault in the order of the span; that index is the only link between the
// two. Nothing is written here, so a vault that fails its checks leaves the output untouched.
std::vector<PreparedVault> prepare_vaults(std::span<const VaultImage> vaults) {
  checked_length(vaults.size(), 0xFFFFFFFFu);
  std::vector<PreparedVault> prepared;
  prepared.reserve(vaults.size());
  for (const auto& vault : vaults) prepared.push_back(prepare_vault(vault));
  return prepared;
}

void put_prepared_snapshot(std::ostream& out, std::uint16_t dimension, Metric metric,
                           std::span<const VaultImage> vaults,
                           const std::vector<PreparedVault>& prepared) {
  put_u32(out, kSnapshotMagic);
  put_u32(out, kFormatVersion);
  put_u16(out, dimension);
  put_u8(out, static_cast<std::uint8_t>(metric));
  // The cast cannot cut the count short, because prepare_vaults has already held it to 0xFFFFFFFF.
  put_u32(out, static_cast<std::uint32_t>(vaults.size()));
  // Both sequences are indexed together, so `prepared` must come from prepare_vaults on this same
  // span.
  for (std::size_t i = 0; i < vaults.size(); ++i) {
    put_string(out, vaults[i].name);
    put_vault_body(out, vaults[i], prepared[i]);
  }
}

}  // namespace

void put_snapshot(std::ostream& out, std::uint16_t dimension, Metric metric,
                  std::span<const VaultImage> vaults) {
  // The argument is evaluated before the call, so a failed check throws before the magic is
  // written.
  put_prepared_snapshot(out, dimension, metric, vaults, prepare_vaults(vaults));
}

}  // namespace detail

void write_snapshot(const std::filesystem::path& path, std::uint16_t dimension, Metric metric,
                    std::span<const VaultImage> vaults) {
  // Every length of every vault is checked before the file exists.
  const auto prepared = detail::prepare_vaults(vaults);
  detail::replace_file(path, "cannot open snapshot for writing", "error while writing snapshot",
                       [&](std::ostream& out) {
                         detail::put_prepared_snapshot(out, dimension, metric, vaults, prepared);
                       });
}

std::vector<VaultContents> read_snapshot(const std::filesystem::path& path) {
  detail::WholeFile read =
      detail::read_whole_file(path, detail::Links::refuse, detail::Blocking::never_block);
  detail::raise_if_read_failed(read, path);
  if (read.status != detail::FileStatus::ok) throw StorageError("cannot open snapshot for reading");
  detail::ByteParser parser(std::move(read.bytes));
  std::istream& in = parser.in();
  if (detail::get_u32(in) != detail::kSnapshotMagic || in.fail()) {
    throw StorageError("snapshot magic mismatch");
  }
  const std::uint32_t version = detail::get_u32(in);
  if (in.fail()) throw StorageError("truncated snapshot");
  if (version > detail::kFormatVersion) throw StorageError("unsupported snapshot version");
  // These two reads must stay although their values are dropped: they move the stream past three
  // bytes to the vault count.
  detail::get_u16(in);  // dimension and metric of the database: not used
  detail::get_u8(in);
  const std::uint32_t count = detail::get_u32(in);
  if (in.fail()) throw StorageError("truncated snapshot");
  // One version governs the whole file, so the layout is worked out once. Version 1 has no
  // attachments, codec tags or codebook, version 2 adds attachments, and version 3 has all three.
  const auto layout = detail::record_layout(detail::StoredFile::snapshot, version);
  std::vector<VaultContents> vaults;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A count larger than the vaults present stops here, and since nothing is reserved from it, a
    // huge count costs no memory up front.
    if (parser.remaining() == 0) throw StorageError("truncated snapshot");
    VaultContents vault;
    // Vault blocks carry no version of their own, unlike segment files, so each takes the one from
    // the header.
    vault.version = version;
    vault.name = detail::get_string(in);
    if (!detail::is_utf8(vault.name)) throw StorageError(detail::text_not_utf8("snapshot", path));
    detail::get_vault_body(parser, layout, "truncated snapshot", "snapshot", path, vault);
    vaults.push_back(std::move(vault));
  }
  if (parser.remaining() != 0) throw StorageError("trailing bytes in snapshot");
  return vaults;
}

}  // namespace tulvo
