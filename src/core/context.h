#pragma once

#include <memory>
#include <optional>

#include "core/error.h"
#include "core/sync.h"

namespace kavo::core {

// Sentinels reported by Context::Err().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A node of a cancellation tree. Cancelling a context cancels all contexts
// derived from it; a deadline cancels it when it passes. Copies are handles
// to the same node. Every context can be cancelled by any holder.
class Context {
 public:
  // A new root context without deadline.
  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  void Cancel() const;
  bool Cancelled() const;
  // The signal that is set when the context is cancelled or its deadline passed.
  const Event& Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until cancelled; returns true when cancelled.
  bool Wait(Duration d) const;
  // Registers fn to run once when the context is done (see Event::OnSet).
  Event::CallbackId OnDone(std::function<void()> fn) const;
  void RemoveOnDone(Event::CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Context derive(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

}  // namespace kavo::core
