#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/sync.h"

namespace kavo::core {

enum class ChanStatus { kOk, kClosed, kTimeout, kCancelled };

// A bounded multi-producer multi-consumer queue that can be closed.
// After Close, sends fail and receivers drain what is left, then see kClosed.
template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : s_(std::make_shared<Shared>()) { s_->capacity = capacity == 0 ? 1 : capacity; }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed || s_->items.size() >= s_->capacity) {
        return false;
      }
      s_->items.push_back(std::move(v));
    }
    s_->notEmpty.notify_one();
    return true;
  }

  // Waits for room at most `timeout`, or until ctx is done.
  ChanStatus Send(T v, const Context& ctx, Duration timeout) {
    return send(std::move(v), &ctx, Clock::now() + timeout);
  }
  ChanStatus Send(T v, const Context& ctx) { return send(std::move(v), &ctx, std::nullopt); }
  ChanStatus Send(T v, Duration timeout) { return send(std::move(v), nullptr, Clock::now() + timeout); }

  // Blocks until an item arrives; nothing once closed and drained.
  std::optional<T> Recv() {
    T out;
    return recv(out, nullptr, std::nullopt) == ChanStatus::kOk ? std::optional<T>(std::move(out)) : std::nullopt;
  }
  // Waits for an item at most `timeout`, or until ctx is done.
  ChanStatus Recv(T& out, const Context& ctx, Duration timeout) { return recv(out, &ctx, Clock::now() + timeout); }
  ChanStatus Recv(T& out, const Context& ctx) { return recv(out, &ctx, std::nullopt); }
  ChanStatus Recv(T& out, Duration timeout) { return recv(out, nullptr, Clock::now() + timeout); }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mu);
      if (s_->items.empty()) {
        return std::nullopt;
      }
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->notFull.notify_one();
    return out;
  }

  // Once only matters: later calls do nothing. Returns true for the first.
  bool Close() {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) {
        return false;
      }
      s_->closed = true;
    }
    s_->notEmpty.notify_all();
    s_->notFull.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  std::size_t Capacity() const { return s_->capacity; }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<T> items;
    std::size_t capacity = 1;
    bool closed = false;
  };

  // Wakes the waiters of this channel when ctx is done, for as long as it lives.
  class CancelWake {
   public:
    CancelWake(const Context* ctx, const std::shared_ptr<Shared>& s) : ctx_(ctx) {
      if (ctx_ == nullptr) {
        return;
      }
      std::weak_ptr<Shared> weak = s;
      id_ = ctx_->OnDone([weak] {
        if (auto sh = weak.lock()) {
          { std::lock_guard lock(sh->mu); }
          sh->notEmpty.notify_all();
          sh->notFull.notify_all();
        }
      });
    }
    ~CancelWake() {
      if (ctx_ != nullptr) {
        ctx_->RemoveOnDone(id_);
      }
    }
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

   private:
    const Context* ctx_;
    Event::CallbackId id_ = 0;
  };

  ChanStatus send(T v, const Context* ctx, std::optional<Clock::time_point> deadline) {
    CancelWake wake(ctx, s_);
    {
      std::unique_lock lock(s_->mu);
      for (;;) {
        if (s_->closed) {
          return ChanStatus::kClosed;
        }
        if (s_->items.size() < s_->capacity) {
          break;
        }
        if (ctx != nullptr && ctx->Cancelled()) {
          return ChanStatus::kCancelled;
        }
        if (deadline) {
          if (s_->notFull.wait_until(lock, *deadline) == std::cv_status::timeout &&
              s_->items.size() >= s_->capacity && !s_->closed) {
            return (ctx != nullptr && ctx->Cancelled()) ? ChanStatus::kCancelled : ChanStatus::kTimeout;
          }
        } else {
          s_->notFull.wait(lock);
        }
      }
      s_->items.push_back(std::move(v));
    }
    s_->notEmpty.notify_one();
    return ChanStatus::kOk;
  }

  ChanStatus recv(T& out, const Context* ctx, std::optional<Clock::time_point> deadline) {
    CancelWake wake(ctx, s_);
    {
      std::unique_lock lock(s_->mu);
      for (;;) {
        if (!s_->items.empty()) {
          break;
        }
        if (s_->closed) {
          return ChanStatus::kClosed;
        }
        if (ctx != nullptr && ctx->Cancelled()) {
          return ChanStatus::kCancelled;
        }
        if (deadline) {
          if (s_->notEmpty.wait_until(lock, *deadline) == std::cv_status::timeout && s_->items.empty() &&
              !s_->closed) {
            return (ctx != nullptr && ctx->Cancelled()) ? ChanStatus::kCancelled : ChanStatus::kTimeout;
          }
        } else {
          s_->notEmpty.wait(lock);
        }
      }
      out = std::move(s_->items.front());
      s_->items.pop_front();
    }
    s_->notFull.notify_one();
    return ChanStatus::kOk;
  }

  std::shared_ptr<Shared> s_;
};

// The element of wake-up queues: Chan<Unit> with TrySend never blocks.
struct Unit {};

}  // namespace kavo::core
