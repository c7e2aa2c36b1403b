// Metadata filtering: the Filter predicate tree over a record's Payload, its
// reduction to exact constraints, and the MetadataIndex that turns such
// constraints into candidate record sets.
//
// Thread safety: nodes are immutable once made by Filter::make_node and are
// shared through shared pointers with atomic counts, so any number of threads
// may evaluate, copy, combine and reduce filters that share nodes. A fluent
// member (field, equals, ..., and_leaf) changes its own Filter object and must
// not run while another thread uses that same object. MetadataIndex has no
// lock: its owner (the vault) calls exact_candidates under a shared lock and
// insert/remove under an exclusive one.
//
// Depth: fluent chains and query text build trees that are deep along their
// left side (100,000 chained terms are legal). Evaluation, reduction and
// destruction walk such trees with explicit stacks or loops, never with
// recursion along the long side, so no depth exhausts the call stack.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo {

// Stored values outside the table make a comparison false.
enum class Comparator : std::int32_t {
  eq = 0,
  ne = 1,
  lt = 2,
  le = 3,
  gt = 4,
  ge = 5,
};

// A payload satisfies it when it holds `field` with a value equal (under the
// filter's comparison rules) to one of `values`.
struct ExactConstraint {
  std::string field;
  std::vector<PayloadValue> values;
  friend bool operator==(const ExactConstraint&,
                         const ExactConstraint&) = default;
};

class Filter {
 public:
  struct Node {
    enum class Kind : std::int32_t {
      compare = 0,
      in_set = 1,
      has_substring = 2,
      and_ = 3,
      or_ = 4,
      not_ = 5,
      match_none = 6,
    };

    Kind kind = Kind::match_none;
    std::string field;                  // leaves only
    Comparator op = Comparator::eq;     // compare leaves only
    PayloadValue value{std::int64_t{0}};  // compare value, substring needle
    std::vector<PayloadValue> values;   // in_set leaves only
    std::shared_ptr<const Node> left;   // and_/or_ first operand, not_ operand
    std::shared_ptr<const Node> right;  // and_/or_ second operand

    Node() = default;
    Node(const Node&) = default;
    Node(Node&&) noexcept = default;
    Node& operator=(const Node&) = default;
    Node& operator=(Node&&) noexcept = default;
    // Releases the operands without recursing: a left-deep chain of any
    // length is taken apart in a loop (see filter_node.cpp).
    ~Node();
  };

  // The only way nodes are made: one allocation for node and count. Nodes
  // must come from here (the destructor's loop relies on the pointee being
  // a non-const object that it may take apart once it is the last holder).
  static std::shared_ptr<const Node> make_node(Node node);

  // An empty root matches every payload.
  std::shared_ptr<const Node> root;
  // The payload key that the next fluent leaf tests.
  std::string current_field;

  // ---- fluent members: each changes this filter and returns it.
  Filter& field(std::string name);
  Filter& equals(PayloadValue v);
  Filter& not_equals(PayloadValue v);
  Filter& lt(PayloadValue v);
  Filter& le(PayloadValue v);
  Filter& gt(PayloadValue v);
  Filter& ge(PayloadValue v);
  Filter& add_cmp(Comparator op, PayloadValue v);
  Filter& one_of(std::vector<PayloadValue> values);
  Filter& contains(std::string text);
  // No root: the leaf becomes the root; otherwise the root becomes
  // and_(old root, leaf). current_field is left as it is.
  void and_leaf(std::shared_ptr<const Node> leaf);

  // ---- factories: one leaf, empty current_field.
  static Filter compare(std::string field, Comparator op, PayloadValue value);
  static Filter in_set(std::string field, std::vector<PayloadValue> values);
  static Filter has_substring(std::string field, std::string text);

  // ---- combinators: new filters, operands unchanged.
  // A rootless side yields the other side (with its current_field).
  Filter and_(const Filter& other) const;
  // A rootless side yields a default filter (matches everything).
  Filter or_(const Filter& other) const;
  // A rootless operand yields a match_none root.
  static Filter not_(const Filter& f);

  // ---- evaluation: allocates nothing for trees whose left side is shallow.
  bool matches(const Payload& payload) const;
  static bool eval_node(const Node& node, const Payload& payload);
  // True exactly when there is no root; current_field does not count.
  bool matches_all() const noexcept { return !root; }

  // ---- reduction: absent when the filter has no exact form, present and
  // empty when it has no constraint, otherwise the constraints of its eq and
  // in_set leaves in left-to-right order (a tree of and_ nodes over them).
  std::optional<std::vector<ExactConstraint>> exact_constraints() const;
  static std::optional<std::vector<ExactConstraint>> exact_constraints_of(
      const std::shared_ptr<const Node>& node);
};

// In-memory map from (field, value key) to the ids of the records holding
// it. Never persisted: refilled whenever records are loaded or replayed.
//
// Invariant: no empty id set and no empty per-field map is kept; an id stands
// under (field, key) exactly when a payload inserted for it and not removed
// since holds that field with a value of that key.
//
// Keys agree with filter evaluation so that every plan returns the same
// records: integers and doubles share a key exactly when they are equal as
// doubles, -0 is folded into 0 ("n:0"), and every NaN is keyed "n:nan".
// Because evaluation counts a NaN equal to every number, a numeric
// constraint value also finds the records keyed "n:nan", and a NaN
// constraint value finds every numeric key of its field.
class MetadataIndex {
 public:
  using IdSet = std::set<RecordID>;
  using KeyMap = std::map<std::string, IdSet>;
  using FieldMap = std::map<std::string, KeyMap>;

  // "b:0"/"b:1", "s:" + bytes, or "n:" + the number as a double in general
  // notation with 17 significant digits (independent of the process locale).
  static std::string encode_value(const PayloadValue& value);

  void insert(const RecordID& id, const Payload& payload);
  // REQUIRES: `payload` is the one inserted for `id`; entries not found are
  // skipped.
  void remove(const RecordID& id, const Payload& payload);
  // Absent when the filter has no exact form; otherwise a superset of the
  // matching ids among those inserted (equal to it for exact-form filters).
  std::optional<IdSet> exact_candidates(const Filter& filter) const;
  // The size of exact_candidates(filter), absent in the same cases; for a
  // filter on one field it is counted without building the set.
  std::optional<std::size_t> exact_candidate_count(const Filter& filter) const;

  const FieldMap& fields() const noexcept { return fields_; }

 private:
  FieldMap fields_;
};

}  // namespace tulvo
