// Log inspection without a database: replay_wal reads a log file the way
// recovery does and hands back its surviving records as read-only WalEntry
// objects. No lock file, no engine lock, nothing written.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/wal.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

using Entry = WAL::Entry;

constexpr const char* kReplayDoc = R"doc(Replay a write-ahead log file without opening the database.

Args:
    path: Path to a ``wal.log`` file.

Returns:
    The entries in log order. Records inside a transaction window that was
    never committed are omitted, as recovery omits them; a corrupt or
    truncated tail is dropped rather than raised, so a partial log yields its
    valid prefix. A record whose text is not valid UTF-8 ends that prefix
    like a corrupt one. Only a regular file is read: a symbolic link, a FIFO
    or a device at ``path`` yields an empty list, as a missing file does.

Meant for crash forensics and recovery tooling: it shows what the database
acknowledged before it died, and reads the file without changing anything.
)doc";

}  // namespace

void register_wal_entry(py::module_& m) {
  // The attachment getters return views into the entry. An entry's optional
  // parts are never replaced (every property is read-only), and each view
  // keeps its entry alive, so a view cannot outlive what it points into.
  py::class_<Entry>(m, "WalEntry", "One replayed write-ahead log record.")
      .def_readonly("op", &Entry::op)
      .def_readonly("vault", &Entry::vault)
      .def_property_readonly(
          "id", [](const Entry& e) { return e.id.to_string(); },
          "Record identifier this entry applies to.")
      .def_property_readonly(
          "vector", [](const Entry& e) { return vector_to_tuple(e.vector); },
          "Vector payload; empty for erases and transaction markers.")
      .def_property_readonly(
          "data", [](const Entry& e) { return payload_to_dict(e.data); }, "Metadata payload.")
      .def_property_readonly("document",
                             [](const Entry& e) { return e.document ? &*e.document : nullptr; })
      .def_property_readonly("chunk",
                             [](const Entry& e) { return e.chunk ? &*e.chunk : nullptr; })
      .def_property_readonly("lineage",
                             [](const Entry& e) { return e.lineage ? &*e.lineage : nullptr; })
      .def("__repr__", [](const Entry& e) {
        return "<WalEntry vault='" + e.vault + "' id='" + e.id.to_string() + "'>";
      });
}

void register_replay_wal(py::module_& m) {
  m.def(
      "replay_wal",
      [](const LogPath& path) {
        std::vector<Entry> entries;
        {
          py::gil_scoped_release release;
          const std::filesystem::path file(path.value);
          entries = WAL::replay(file);
        }
        py::list out(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) out[i] = py::cast(std::move(entries[i]));
        return out;
      },
      py::arg("path"), kReplayDoc);
}

}  // namespace tulvo::python
