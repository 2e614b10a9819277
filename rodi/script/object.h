// script/object.h: the reference-counted base of every script-visible object,
// and CRef, the counted pointer that holds one.
//
// An object starts with a count of one that belongs to whoever called new;
// MakeRef adopts that count. Script engines add a count for every script value
// that refers to the object and drop it when the value is collected, so an
// object lives as long as C++ or any script still holds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace scr {

class DispatchMap;

class CDispObject {
public:
  CDispObject(const CDispObject&) = delete;
  CDispObject& operator=(const CDispObject&) = delete;

  /// Counts are atomic: an object may be handed from one thread's engine to another's.
  long AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  /// Deletes the object when the count reaches 0; returns the new count.
  long Release() {
    long left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  long RefCount() const { return refs_.load(std::memory_order_relaxed); }

  /// The members scripts see. Classes with members override this through
  /// SCR_DECLARE_DISPATCH (script/dispatch.h).
  virtual const DispatchMap& GetDispatchMap() const;
  /// The empty map every class map derives from.
  static const DispatchMap& ClassDispatchMap();

protected:
  CDispObject() = default;
  // Only Release deletes: objects are shared with script engines.
  virtual ~CDispObject() = default;

private:
  std::atomic<long> refs_{1};
};

/// Counted pointer to a CDispObject (or a class derived from it).
template <class T>
class CRef {
public:
  CRef() = default;
  CRef(std::nullptr_t) {}
  /// Takes a new count on p.
  explicit CRef(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  CRef(const CRef& other) : CRef(other.p_) {}
  CRef(CRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  CRef(const CRef<U>& other) : CRef(static_cast<T*>(other.get())) {}
  template <class U>
  CRef(CRef<U>&& other) noexcept : p_(other.Detach()) {}
  ~CRef() {
    if (p_) p_->Release();
  }
  CRef& operator=(CRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  /// Takes over a count the caller already owns (a fresh new, or a Detach).
  static CRef Adopt(T* p) {
    CRef ref;
    ref.p_ = p;
    return ref;
  }
  /// Gives up the count without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const CRef& a, const CRef& b) { return a.p_ == b.p_; }

private:
  T* p_ = nullptr;
};

/// new T(args...) with its initial count adopted.
template <class T, class... A>
CRef<T> MakeRef(A&&... args) {
  return CRef<T>::Adopt(new T(std::forward<A>(args)...));
}

}  // namespace scr
