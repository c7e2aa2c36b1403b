// GraphParams and QuantParams: plain tuning records copied whole into a
// Config. Nothing here checks ranges or combinations; only
// QuantParams.validate and the engine's quantize path judge a QuantParams.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "conversions.hpp"
#include "module.hpp"
#include "repr.hpp"
#include "tulvo/core.hpp"
#include "tulvo/quant.hpp"

namespace py = pybind11;

namespace tulvo::python {

namespace {

std::string repr_graph_params(const GraphParams& p) {
  // The left operand becomes a std::string through the first to_string, which makes the rest of
  // the chain concatenation. With the keyword defaults the text begins <GraphParams M=16 ef_c=200
  // ef_s=50.
  return "<GraphParams M=" + std::to_string(p.max_connections) +
         " ef_c=" + std::to_string(p.ef_construction) + " ef_s=" + std::to_string(p.ef_search) +
         " compaction=" + repr_fixed6(p.compaction_ratio) + ">";
}

// train_iters and opq_iters are left out, so two records that differ only there print alike.
// QuantParams(codec="pq", pq_dim=24) shows pq_dim=24 and pq_bits=8.
std::string repr_quant_params(const quant::QuantParams& p) {
  return std::string("<QuantParams codec=") + quant::to_string(p.codec) +
         " pq_dim=" + std::to_string(p.pq_dim) + " pq_bits=" + std::to_string(p.pq_bits) + ">";
}

// Attached to the keyword constructor, not to the class, so it appears in the help of __init__.
// The names under Args must stay equal to the py::arg names, which are what callers type. A ratio
// of 0.2 stands for 200 tombstoned nodes among 1000.
constexpr const char* kGraphParamsDoc =
    "Tuning parameters for the HNSW graph index.\n\n"
    "Args:\n"
    "    max_connections: HNSW ``M``, the neighbours kept per node per layer. More\n"
    "        connections improve recall and cost memory and build time.\n"
    "    ef_construction: beam width while the graph is built. Larger values give a\n"
    "        better-connected graph at the cost of insert throughput.\n"
    "    ef_search: beam width while searching, trading recall against query latency.\n"
    "    compaction_ratio: fraction of tombstoned nodes that triggers an automatic\n"
    "        index rebuild. 0.0 disables it, so :meth:`Vault.vacuum` must be called\n"
    "        explicitly.";

// Also the help of the keyword constructor. The limit of 8 on pq_bits goes with one byte per
// subspace: 8 bits number 256 centroids, the most a byte can tell apart, while 4 bits number 16
// and still take a whole byte.
constexpr const char* kQuantParamsDoc =
    "Vector compression parameters.\n\n"
    "Choosing a codec compresses nothing by itself: a codebook must first be trained\n"
    "on real data with :meth:`Vault.quantize` or :meth:`Database.quantize`.\n\n"
    "Codecs:\n"
    "    ``pq``: product quantization, one byte per subspace whatever the dimension;\n"
    "        the highest compression and the largest recall cost.\n"
    "    ``opq``: the same code width with a learned rotation; better recall when\n"
    "        dimensions are correlated.\n"
    "    ``sq8``: an 8-bit code per dimension; a flat fourfold reduction with\n"
    "        near-exact recall and no codebook.\n\n"
    "Args:\n"
    "    codec: ``none``, ``pq``, ``opq`` or ``sq8``.\n"
    "    pq_dim: subspace count, which is also the code width in bytes; it must divide\n"
    "        the dimension. 0 picks the largest divisor at or below an eighth of the\n"
    "        dimension. Ignored by ``sq8``.\n"
    "    pq_bits: 4 to 8; each subspace has 2**pq_bits centroids. Ignored by ``sq8``.\n"
    "    train_iters: Lloyd iterations per subspace codebook.\n"
    "    opq_iters: rotation and codebook alternations; used only by ``opq``.\n\n"
    "Examples:\n"
    "    QuantParams(codec=\"pq\", pq_dim=24)  # 768-dim vectors in 24 bytes: 32x smaller\n"
    "    QuantParams(codec=\"sq8\")            # nearly lossless, 4x smaller";

}  // namespace

void register_graph_params(py::module_& m) {
  // pybind11 tries overloads in the order of registration, so GraphParams() takes the C++ defaults
  // of the struct, and the py::arg defaults apply only once an argument is given. A default
  // changed in one place must be changed in the other, or the two forms diverge. The ratio is
  // narrowed to float: a Python 0.2 reads back as 0.20000000298023224, the same value as the
  // widened default.
  py::class_<GraphParams>(m, "GraphParams")
      .def(py::init<>())
      .def(py::init([](std::size_t max_connections, std::size_t ef_construction,
                       std::size_t ef_search, float compaction_ratio) {
             // Argument conversion has already refused negative numbers for the three std::size_t
             // parameters; a zero passes and is stored as given. A field added to the struct later
             // would keep its own default here until it gets a parameter too.
             GraphParams p;
             p.max_connections = max_connections;
             p.ef_construction = ef_construction;
             p.ef_search = ef_search;
             p.compaction_ratio = compaction_ratio;
             return p;
           }),
           py::arg("max_connections") = std::size_t{16}, py::arg("ef_construction") = std::size_t{200},
           py::arg("ef_search") = std::size_t{50},
           py::arg("compaction_ratio") = static_cast<double>(0.2f), kGraphParamsDoc)
      .def_readwrite("max_connections", &GraphParams::max_connections,
                     "HNSW ``M``: neighbours kept per node per layer.")
      .def_readwrite("ef_construction", &GraphParams::ef_construction,
                     "Beam width used while building the graph.")
      .def_readwrite("ef_search", &GraphParams::ef_search,
                     "Beam width used while searching the graph.")
      .def_readwrite("compaction_ratio", &GraphParams::compaction_ratio,
                     "Tombstone fraction that triggers automatic compaction; 0.0 disables it.")
      .def("__repr__", &repr_graph_params);
}

void register_quant_params(py::module_& m) {
  using quant::QuantParams;
  // As with GraphParams, the empty constructor is matched first and uses the struct's own
  // defaults. The codec field has two views: codec reads and writes it by name, codec_enum only
  // reads it. Reading codec_enum needs the Python Codec class to be registered by then.
  py::class_<QuantParams>(m, "QuantParams")
      .def(py::init<>())
      .def(py::init([](const std::string& codec, std::uint32_t pq_dim, std::uint32_t pq_bits,
                       std::uint32_t train_iters, std::uint32_t opq_iters) {
             QuantParams p;
             // If codec_from_name throws, no Python object comes into being. The codec setter is
             // as strict: the conversion finishes before the assignment, so a refused name leaves
             // the old codec in place.
             p.codec = codec_from_name(codec);
             // A 0 is stored as 0 and shown so by the representation, because the record does not
             // know the dimension it will serve. By the documented rule, dimension 768 would lead
             // to 96, and dimension 100 to 10, the largest divisor not above 12.5.
             p.pq_dim = pq_dim;
             p.pq_bits = pq_bits;
             p.train_iters = train_iters;
             p.opq_iters = opq_iters;
             return p;
           }),
           py::arg("codec") = "none", py::arg("pq_dim") = std::uint32_t{0},
           py::arg("pq_bits") = std::uint32_t{8}, py::arg("train_iters") = std::uint32_t{10},
           py::arg("opq_iters") = std::uint32_t{4}, kQuantParamsDoc)
      .def_property(
          "codec", [](const QuantParams& p) { return std::string(quant::to_string(p.codec)); },
          [](QuantParams& p, const std::string& name) { p.codec = codec_from_name(name); },
          "Codec name: ``none``, ``pq``, ``opq``, or ``sq8``.")
      .def_readwrite("pq_dim", &QuantParams::pq_dim,
                     "Subspace count, which is also the code width in bytes. 0 selects "
                     "automatically.")
      .def_readwrite("pq_bits", &QuantParams::pq_bits, "Bits per subquantizer code, 4 to 8.")
      .def_readwrite("train_iters", &QuantParams::train_iters,
                     "Lloyd iterations per subspace codebook.")
      .def_readwrite("opq_iters", &QuantParams::opq_iters,
                     "Rotation/codebook alternations; ``opq`` only.")
      .def_property_readonly(
          "codec_enum", [](const QuantParams& p) { return p.codec; },
          "The codec as a :class:`Codec` enum member.")
      .def(
          "code_bytes",
          [](const QuantParams& p, std::uint16_t dimension) {
            // The dimension arrives as std::uint16_t, so 65536 is refused during argument matching
            // and the engine is not called. The record is only read, here and in validate, which
            // returns None when the engine accepts the parameters and otherwise lets its exception
            // reach the registered translators.
            return quant::code_bytes_for(p, dimension);
          },
          py::arg("dimension"),
          "Bytes one vector will occupy at ``dimension``, for computing a compression ratio "
          "before training.")
      .def(
          "validate",
          [](const QuantParams& p, std::uint16_t dimension) { quant::validate(p, dimension); },
          py::arg("dimension"),
          "Raises :class:`ConfigError` if these parameters cannot describe a valid codec at "
          "``dimension``.")
      .def("__repr__", &repr_quant_params);
}

}  // namespace tulvo::python
