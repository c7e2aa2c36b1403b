// The index snapshot records as plain Python data holders. Nothing in the
// module fills or consumes them; every member holds the interpreter lock.
//
// Lifetime: an IndexSnapshot's optional parts are held through shared
// ownership, and a part read from Python shares that ownership. Assigning the
// property again (a new part or None) only drops the snapshot's share, so an
// object obtained earlier keeps the old part alive and never points at freed
// memory.
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module.hpp"
#include "tulvo/index.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

// What the Python class IndexSnapshot owns: the engine record for the plain
// fields (its own ivf and pq stay absent) and the two parts shared with the
// Python objects read from it.
struct IndexSnapshotHolder {
  IndexSnapshot record;
  std::shared_ptr<IvfSnapshot> ivf;
  std::shared_ptr<PqSnapshot> pq;
};

// Assignment copies: later changes to the assigned object do not reach the
// snapshot. None (a null pointer) removes the part.
template <class Part>
std::shared_ptr<Part> copy_part(const Part* part) {
  return part ? std::make_shared<Part>(*part) : nullptr;
}

void register_ivf(py::module_& m) {
  py::class_<IvfSnapshot, std::shared_ptr<IvfSnapshot>>(
      m, "IvfSnapshot", "Inverted-file clustering state from an IVF index.")
      .def(py::init<>())
      .def_readwrite("n_lists", &IvfSnapshot::n_lists, "Number of coarse clusters.")
      .def_readwrite("n_probe", &IvfSnapshot::n_probe, "Clusters visited per query.")
      .def_readwrite("centroids", &IvfSnapshot::centroids, "Row-major cluster centroids.")
      .def_readwrite("assignments", &IvfSnapshot::assignments,
                     "Per-vector cluster assignment.")
      .def("__repr__", [](const IvfSnapshot& s) {
        return "<IvfSnapshot n_lists=" + std::to_string(s.n_lists) + ">";
      });
}

void register_pq(py::module_& m) {
  py::class_<PqSnapshot, std::shared_ptr<PqSnapshot>>(
      m, "PqSnapshot", "Product-quantization codebook and codes.")
      .def(py::init<>())
      .def_readwrite("pq_dim", &PqSnapshot::pq_dim, "Number of subquantizers.")
      .def_readwrite("pq_bits", &PqSnapshot::pq_bits, "Bits per subquantizer code.")
      .def_readwrite("codebook", &PqSnapshot::codebook,
                     "Trained centroids for every subquantizer.")
      .def_readwrite("codes", &PqSnapshot::codes, "Encoded vectors.")
      .def("__repr__", [](const PqSnapshot& s) {
        return "<PqSnapshot pq_dim=" + std::to_string(s.pq_dim) +
               " pq_bits=" + std::to_string(s.pq_bits) + ">";
      });
}

void register_index_snapshot(py::module_& m) {
  using H = IndexSnapshotHolder;
  py::class_<H>(m, "IndexSnapshot",
                "A portable dump of an index's contents: record ids, their row-major "
                "vectors and optional IVF and product-quantization state.")
      .def(py::init<>())
      .def_property(
          "kind", [](H& h) -> IndexSnapshotKind& { return h.record.kind; },
          [](H& h, IndexSnapshotKind kind) { h.record.kind = kind; })
      .def_property(
          "metric", [](H& h) -> Metric& { return h.record.metric; },
          [](H& h, Metric metric) { h.record.metric = metric; })
      .def_property(
          "dimension", [](const H& h) { return h.record.dimension; },
          [](H& h, std::uint16_t dimension) { h.record.dimension = dimension; })
      .def_property_readonly(
          "ids",
          [](const H& h) {
            std::vector<std::string> ids;
            ids.reserve(h.record.ids.size());
            for (const RecordID& id : h.record.ids) ids.push_back(id.to_string());
            return ids;
          },
          "Record identifiers, aligned with :attr:`vectors`.")
      .def_property(
          "vectors", [](const H& h) { return h.record.vectors; },
          [](H& h, std::vector<float> vectors) { h.record.vectors = std::move(vectors); },
          "Row-major vector data.")
      .def_property(
          "ivf", [](const H& h) { return h.ivf; },
          [](H& h, const IvfSnapshot* ivf) { h.ivf = copy_part(ivf); },
          "IVF clustering state, when present.")
      .def_property(
          "pq", [](const H& h) { return h.pq; },
          [](H& h, const PqSnapshot* pq) { h.pq = copy_part(pq); },
          "Product-quantization state, when present.")
      .def("__len__", [](const H& h) { return h.record.ids.size(); })
      .def("__repr__", [](const H& h) {
        return "<IndexSnapshot vectors=" + std::to_string(h.record.ids.size()) +
               " dimension=" + std::to_string(h.record.dimension) + ">";
      });
}

}  // namespace

void register_snapshots(py::module_& m) {
  register_ivf(m);
  register_pq(m);
  register_index_snapshot(m);
}

}  // namespace tulvo::python
