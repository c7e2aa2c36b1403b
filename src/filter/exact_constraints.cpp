// Reduction of a filter to exact constraints: a tree of and_ nodes over eq
// comparisons and set-membership leaves. Walked with an explicit stack so a
// fluent chain of any length reduces without deep recursion.
#include "node_stack.hpp"
#include "tulvo/filter.hpp"

namespace tulvo {

std::optional<std::vector<ExactConstraint>> Filter::exact_constraints() const {
  return exact_constraints_of(root);
}

std::optional<std::vector<ExactConstraint>> Filter::exact_constraints_of(
    const std::shared_ptr<const Node>& node) {
  using Kind = Node::Kind;
  std::vector<ExactConstraint> out;
  if (!node) return out;
  // Pre-order with the right operand pushed first, so leaves come out in
  // their left-to-right order. An empty operand contributes nothing.
  detail::NodeStack todo;
  todo.push(node.get());
  while (!todo.empty()) {
    const Node* n = todo.pop();
    switch (n->kind) {
      case Kind::compare:
        if (n->op != Comparator::eq) return std::nullopt;
        out.push_back(ExactConstraint{n->field, {n->value}});
        break;
      case Kind::in_set:
        out.push_back(ExactConstraint{n->field, n->values});
        break;
      case Kind::and_:
        if (n->right) todo.push(n->right.get());
        if (n->left) todo.push(n->left.get());
        break;
      default:  // other comparisons' kinds, substring, or_, not_, match_none
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace tulvo
