// File access shared by the readers and writers of the directory formats:
// the rule for a whole-file read that fails, an in-memory parser whose length
// guards measure the bytes left in the file, and the temporary-file writer of
// the durable replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>

#include "tulvo/encoding.hpp"
#include "directory_format.hpp"

namespace tulvo::detail {

// Every directory file is read whole (read_whole_file, never blocking, so a
// FIFO planted in the directory cannot stall the open) and then passed here:
// a read that failed after the open is StorageError "error while reading
// <path>" for all of them. Every other status is the reader's to report.
void raise_if_read_failed(const WholeFile& file, const std::filesystem::path& path);

// Parses bytes held in memory through the field readers. The guards of the
// field readers seek only inside this buffer.
class ByteParser {
 public:
  explicit ByteParser(std::string bytes);
  std::istream& in() noexcept { return in_; }
  // Bytes not yet read; 0 once the stream has failed.
  std::uint64_t remaining();

 private:
  std::uint64_t size_;
  std::istringstream in_;
};

// `<path>.tmp`.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes `path` through `write` into a file it creates: exclusively and
// without following a link, so anything already at the name (a link
// included) is refused with StorageError `open_message` and left as it is.
// Then flushed and closed; any failed write, the flush or the close removes
// the file again and raises `write_message`. REQUIRES: every length was
// checked before, so a StorageError from `write` can only be a write that
// failed.
void write_file(const std::filesystem::path& path, const char* open_message,
                const char* write_message, const std::function<void(std::ostream&)>& write);
// Removes whatever file or link is at `<path>.tmp` (never what a link points
// to), write_file into it, then the durable replacement of `path`. When the
// replacement fails before its rename, the temporary file is removed too.
void replace_file(const std::filesystem::path& path, const char* open_message,
                  const char* write_message, const std::function<void(std::ostream&)>& write);

// The codebook section in memory: one 0 byte, or tag, uint32 length and the
// serialized quantizer. StorageError when the serialized form is too long.
std::string codebook_section(const std::shared_ptr<const quant::Quantizer>& quantizer);

// Raises StorageError "field length exceeds its length prefix" when any
// length or count of the record cannot be expressed in its field.
void check_record_fits(const Record& record);

// The prepared form of one vault image: its codebook section and record
// count, with every length of the image checked.
struct PreparedVault {
  std::string codebook;
  std::uint32_t record_count = 0;
};
PreparedVault prepare_vault(const VaultImage& vault);
// Writes the codebook section, the record count and the records.
void put_vault_body(std::ostream& out, const VaultImage& vault, const PreparedVault& prepared);

// The refusal of a file whose stored text is not UTF-8, naming it: "<what>
// holds text that is not UTF-8: <path>". The format carries no checksum, so
// a damaged byte inside a text is found only by this rule.
std::string text_not_utf8(const std::string& what, const std::filesystem::path& path);

// The refusal of a file holding a byte outside its enumeration, naming it:
// "<what> holds an unknown <field>: <path>". Nothing else checks these bytes:
// a value outside its set would be taken as it is and compute nonsense.
std::string unknown_value(const std::string& what, const std::string& field,
                          const std::filesystem::path& path);
// Whether a stored byte is one of the values of Metric.
bool is_metric_value(std::uint8_t value) noexcept;

// Reads one vault's codebook section (when the layout has one), record count
// and records of the file `path`, which messages call `what` ("vault
// segment", "snapshot"). `truncated` is the message for a count that cannot
// be read and for a record count running past the end of the file; a record
// holding text that is not UTF-8 and a codebook of an unknown metric are
// refused naming the file.
void get_vault_body(ByteParser& parser, RecordLayout layout, const char* truncated,
                    const std::string& what, const std::filesystem::path& path,
                    VaultContents& vault);

}  // namespace tulvo::detail
