/*
 * An Error is a shared pointer to a node that is not changed once wrapped in one, so copies are
 * cheap and keep their identity. Wrapping adds a node pointing at the cause's node, and is() and
 * find() walk that chain by address.
 */
#include "base/error.h"

namespace qm {

Error Error::make(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::typed(const ErrorType& type, std::string message, int code) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->type = &type;
  node->code = code;
  return Error(std::move(node));
}

Error Error::withCause(std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause.node_);
  return Error(std::move(node));
}

Error Error::wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  // The message already holds a copy of the cause's text, so the cause can be moved from here.
  return withCause(std::move(message), std::move(cause));
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::find(const ErrorType& type) const {
  // Walks with owning pointers, unlike is(), because the match is returned as an Error sharing
  // that node.
  for (auto n = node_; n != nullptr; n = n->cause) {
    if (n->type == &type) return Error(n);
  }
  return std::nullopt;
}

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

const Error errTimedOut = Error::make("timed out");

}  // namespace qm
