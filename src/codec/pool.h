#pragma once

// Small thread-safe object pools: Acquire hands out a pooled object (or a
// new one when the pool is empty); the lease gives it back when it ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kavo::codec {

template <typename T>
class ObjectPool {
 public:
  class Lease {
   public:
    Lease(ObjectPool* pool, std::unique_ptr<T> obj) : pool_(pool), obj_(std::move(obj)) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), obj_(std::move(other.obj_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (obj_) {
        pool_->give(std::move(obj_));
      }
    }
    // Destroys the object instead of returning it (e.g. a decoder whose
    // state an error may have left broken).
    void Discard() { obj_.reset(); }
    T* operator->() const { return obj_.get(); }
    T& operator*() const { return *obj_; }
    T* get() const { return obj_.get(); }

   private:
    ObjectPool* pool_;
    std::unique_ptr<T> obj_;
  };

  explicit ObjectPool(std::size_t maxIdle = 64) : maxIdle_(maxIdle) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // `make` builds a new object when none is idle; it may return null, in
  // which case the lease is empty.
  template <typename Make>
  Lease Acquire(Make&& make) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(obj));
      }
    }
    return Lease(this, make());
  }

  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  void give(std::unique_ptr<T> obj) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(std::move(obj));
    }
  }

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
  std::size_t maxIdle_;
};

// A byte buffer that grows without zero-filling and keeps its capacity.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t capacity = 0) { Reserve(capacity); }
  void Reserve(std::size_t n) {
    if (n > cap_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      cap_ = n;
    }
  }
  std::uint8_t* data() const { return data_.get(); }
  std::size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
};

// Raw-row buffers start at this capacity.
inline constexpr std::size_t kRawRowCapacity = 131072;

// The process-wide pool of raw-row buffers (lossless encode and decode).
ObjectPool<ByteBuffer>& rawRowPool();
inline ObjectPool<ByteBuffer>::Lease acquireRawRows(std::size_t n) {
  auto lease = rawRowPool().Acquire([] { return std::make_unique<ByteBuffer>(kRawRowCapacity); });
  lease->Reserve(n);
  return lease;
}

}  // namespace kavo::codec
