// Test helper: a compact text form of a (shallow) filter tree, so parsed
// filters can be compared with expectations written by hand.
#pragma once

#include <string>
#include <variant>

#include "tulvo/filter.hpp"

namespace tulvo::test {

// Turns a filter tree into one line of text: node_text recurses from the root and writes operators
// and grouping, and value_text writes each constant. The marks i and d and the single quotes keep
// an integer 1, a double 1.0 and a string "1" apart. Each level of the tree takes a call frame.
inline std::string value_text(const PayloadValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return "i" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    // to_string writes six decimals, so 2.5 becomes d2.500000 and doubles that differ only further
    // down look alike.
    std::string s = std::to_string(*d);
    return "d" + s;
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return "'" + std::get<std::string>(v) + "'";
}

inline std::string node_text(const Filter::Node* n) {
  using K = Filter::Node::Kind;
  if (n == nullptr) return "all";
  // Indexed by the numeric value of n->op, so this order must follow the comparator enumerators.
  static const char* const ops[] = {"=", "!=", "<", "<=", ">", ">="};
  switch (n->kind) {
    case K::compare:
      return n->field + ops[static_cast<int>(n->op)] + value_text(n->value);
    case K::in_set: {
      std::string s = n->field + " in [";
      for (std::size_t i = 0; i < n->values.size(); ++i) {
        s += (i ? "," : "") + value_text(n->values[i]);
      }
      return s + "]";
    }
    case K::has_substring:
      return n->field + " contains " + value_text(n->value);
    case K::and_:
      return "and(" + node_text(n->left.get()) + ", " + node_text(n->right.get()) + ")";
    case K::or_:
      return "or(" + node_text(n->left.get()) + ", " + node_text(n->right.get()) + ")";
    case K::not_:
      return "not(" + node_text(n->left.get()) + ")";
    case K::match_none:
      return "none";
  }
  return "?";
}

inline std::string filter_text(const Filter& f) { return node_text(f.root.get()); }

}  // namespace tulvo::test
