/*
 * Spreads cancellation down a tree of contexts. Each handle shares a State holding the first error
 * and a one-shot event; derive hooks a callback into the parent's event, and that callback passes
 * the parent's error to the child. Deadlines go to a single timer thread that ends in the same
 * State::cancel. The error is stored before the event is set, so whoever the event wakes finds the
 * reason in place.
 */
#include "core/context.h"

#include <atomic>
#include <queue>
#include <thread>
#include <vector>

namespace kavo::core {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  Event done;
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::optional<Error> err;
  // Keeps the parent alive and lets the child unregister from it.
  std::shared_ptr<State> parent;
  Event::CallbackId parentCallback = 0;

  // The first reason wins and later calls change nothing. The lock is released before done.Set(),
  // because Set runs the callbacks on this thread and a child's callback locks this same mu to
  // read err.
  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) {
        return;
      }
      err = why;
    }
    done.Set();
  }

  // A parentCallback of 0 means the parent was already done at derivation, and removing it does
  // nothing.
  ~State() {
    if (parent) {
      parent->done.RemoveCallback(parentCallback);
    }
  }
};

namespace {

// One process-wide thread that cancels contexts whose deadline passed.
// It holds only weak references: a context dropped early costs nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer t;
    return t;
  }

  void Add(Clock::time_point at, const std::shared_ptr<Context::State>& s) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, s});
      // The thread starts with the first deadline; the check under mu_ keeps two callers from both
      // starting it.
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
      }
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Context::State> state;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (Clock::now() < at) {
        // Any wake-up re-reads the top entry: while waiting for a deadline 10 s away, an Add for 2
        // s shortens the wait.
        cv_.wait_until(lock, at);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (state) {
        // Cancelling runs callbacks that may call Add, which needs mu_. The reference is also
        // dropped unlocked, since it may be the last one and run ~State.
        lock.unlock();
        state->cancel(ErrDeadlineExceeded());
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

Context Context::derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->deadline = deadline;
  // The earlier deadline applies: a parent with 5 s left limits a child asking for 10 s, or for
  // none, to 5 s.
  if (parent.s_->deadline && (!deadline || *parent.s_->deadline < *deadline)) {
    s->deadline = parent.s_->deadline;
  }
  s->parent = parent.s_;
  std::weak_ptr<State> weak = s;
  // If the parent is already done, this runs at once and the child is returned cancelled. The raw
  // p stays valid because it is used only while the locked child, which owns its parent, is alive.
  s->parentCallback = parent.s_->done.OnSet([weak, p = parent.s_.get()] {
    if (auto child = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      child->cancel(why ? *why : ErrCanceled());
    }
  });
  if (s->deadline && !s->done.IsSet()) {
    // A zero or negative timeout ends here, without the timer thread.
    if (Clock::now() >= *s->deadline) {
      s->cancel(ErrDeadlineExceeded());
    } else {
      DeadlineTimer::Instance().Add(*s->deadline, s);
    }
  }
  return Context(std::move(s));
}

void Context::Cancel() const { s_->cancel(ErrCanceled()); }

bool Context::Cancelled() const { return s_->done.IsSet(); }

const Event& Context::Done() const { return s_->done; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::Wait(Duration d) const { return s_->done.WaitFor(d); }

Event::CallbackId Context::OnDone(std::function<void()> fn) const { return s_->done.OnSet(std::move(fn)); }

void Context::RemoveOnDone(Event::CallbackId id) const { s_->done.RemoveCallback(id); }

}  // namespace kavo::core
