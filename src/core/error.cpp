/*
 * Builds errors as chains of immutable shared nodes: Wrap puts a new node in front of the cause's
 * own node, and Message and Is walk from the outermost inwards.
 */
#include "core/error.h"

namespace kavo::core {

Error::Error(std::string text) : impl_(std::make_shared<const Impl>(Impl{std::move(text), nullptr})) {}

Error Error::Wrap(std::string prefix, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(prefix), cause.impl_}));
}

std::string Error::Message() const {
  std::string out = impl_->text;
  for (const Impl* c = impl_->cause.get(); c != nullptr; c = c->cause.get()) {
    out += ": ";
    out += c->text;
  }
  return out;
}

std::optional<Error> Error::Cause() const {
  if (!impl_->cause) {
    return std::nullopt;
  }
  return Error(impl_->cause);
}

bool Is(const Error& err, const Error& sentinel) {
  std::optional<Error> cur = err;
  while (cur) {
    // Compares identity, not text: two errors built separately from equal strings do not match.
    if (cur->SameAs(sentinel)) {
      return true;
    }
    cur = cur->Cause();
  }
  return false;
}

}  // namespace kavo::core
