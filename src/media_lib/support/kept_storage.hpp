// Storage of large working vectors kept from one call to the next. A pass over a whole library
// fills vectors of megabytes; fresh pages cost a fault each, and on a virtual machine a fault
// costs far more than filling the page, so the storage of the last call is kept (one vector's
// worth per slot) and taken again by the next. A call that finds the slot taken (another call
// runs) starts from an empty vector. A vector larger than kKeptBytes is let go: a very large
// library would otherwise hold its scratch memory for the life of the process.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace kz::media_lib {

template <class T>
class KeptStorage {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;

  // An empty vector, with the kept storage when there is some.
  std::vector<T> take() {
    std::vector<T> out;
    {
      std::lock_guard lock(mu_);
      out.swap(kept_);
    }
    out.clear();
    return out;
  }
  // Keeps `v`'s storage when it is larger than what is kept and not over kKeptBytes.
  void give(std::vector<T>&& v) {
    if (v.capacity() > kKeptBytes / sizeof(T)) return;
    std::lock_guard lock(mu_);
    if (v.capacity() > kept_.capacity()) kept_ = std::move(v);
  }

 private:
  std::mutex mu_;
  std::vector<T> kept_;
};

// A vector on storage taken from a KeptStorage, given back when it goes.
template <class T>
class ReusedVector {
 public:
  explicit ReusedVector(KeptStorage<T>& from) : from_(&from), v_(from.take()) {}
  ~ReusedVector() {
    if (from_ != nullptr) from_->give(std::move(v_));
  }
  ReusedVector(ReusedVector&& other) noexcept : from_(std::exchange(other.from_, nullptr)), v_(std::move(other.v_)) {}
  ReusedVector& operator=(ReusedVector&&) = delete;
  ReusedVector(const ReusedVector&) = delete;
  ReusedVector& operator=(const ReusedVector&) = delete;

  std::vector<T>& operator*() { return v_; }
  const std::vector<T>& operator*() const { return v_; }
  std::vector<T>* operator->() { return &v_; }
  const std::vector<T>* operator->() const { return &v_; }

 private:
  KeptStorage<T>* from_;
  std::vector<T> v_;
};

}  // namespace kz::media_lib
