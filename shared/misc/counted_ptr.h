// shared/misc/counted_ptr.h: smart pointer to a reference-counted object that
// threads pass to each other (capability sets between the application and the
// SIP stack). Every count change in the process is made under one global debug
// mutex, "&mutex", so that an add-reference and a release of the same object
// never interleave; the pointee's own operations expect that mutex held.
// The object's type supplies its count operations by specialising
// CountedPtrOps<T> with `static void add_ref(T*)` and `static void release(T*)`
// (release frees the object at the last reference).
// A pointer becomes a raw reference for a queue message (marshall) and a
// CountedPtr again at the receiver (unmarshall).
// Threads: any; one CountedPtr object is used by one thread at a time.
// Lock order: "&mutex" is the innermost lock a count change takes; the pointee's
// release runs with it held.
// Start-up: the global mutex is registered by the module that owns the counted
// objects (counted_ptr_global_mutex); a count change before that is a lock of an
// unregistered debug mutex and ends the process.
#pragma once
#include <cstdint>

#include "platform/mutex.h"

template <typename T>
struct CountedPtrOps;

platform_mutex* counted_ptr_global_mutex();
// Calls of marshall and unmarshall since the last reset.
uint32_t counted_ptr_marshall_calls();
uint32_t counted_ptr_unmarshall_calls();
void counted_ptr_reset_counters();

// Out of line, so that the header needs no view of the debug layer.
void counted_ptr_lock_global(const char* file, unsigned line);
void counted_ptr_unlock_global(const char* file, unsigned line);
void counted_ptr_count_marshall();
void counted_ptr_count_unmarshall();

template <typename T>
class CountedPtr {
 public:
  CountedPtr() = default;
  CountedPtr(const CountedPtr& other) {
    GlobalLock lock(__LINE__);
    object_ = other.object_;
    if (object_) CountedPtrOps<T>::add_ref(object_);
  }
  // A move hands the reference over: no count changes.
  CountedPtr(CountedPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ~CountedPtr() {
    if (!object_) return;
    GlobalLock lock(__LINE__);
    CountedPtrOps<T>::release(object_);
  }
  CountedPtr& operator=(const CountedPtr& other) {
    assign(other);
    return *this;
  }
  CountedPtr& operator=(CountedPtr&& other) noexcept {
    if (this != &other) {
      CountedPtr doomed(static_cast<CountedPtr&&>(*this));
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }

  // Adds a reference to the other's object first, so that assigning a pointer
  // to itself never drops the last reference.
  void assign(const CountedPtr& other) {
    GlobalLock lock(__LINE__);
    if (other.object_) CountedPtrOps<T>::add_ref(other.object_);
    if (object_) CountedPtrOps<T>::release(object_);
    object_ = other.object_;
  }

  // The raw pointer with one reference added for the receiver, or null.
  [[nodiscard]] T* marshall() const {
    GlobalLock lock(__LINE__);
    if (object_) CountedPtrOps<T>::add_ref(object_);
    counted_ptr_count_marshall();
    return object_;
  }
  // Adopts a pointer from marshall, with the reference it carries.
  void unmarshall(T* raw) {
    GlobalLock lock(__LINE__);
    if (object_) CountedPtrOps<T>::release(object_);
    object_ = raw;
    counted_ptr_count_unmarshall();
  }

  // Takes over a reference the caller already holds (the first reference of a
  // freshly made object): no count change, and not counted as an unmarshall.
  [[nodiscard]] static CountedPtr adopt(T* raw) {
    CountedPtr pointer;
    pointer.object_ = raw;
    return pointer;
  }

  // Releases the global mutex once. The scoped lock below ends with it, also
  // when a release throws, so the mutex is never left held.
  static void unlockGlobal() { counted_ptr_unlock_global(__FILE__, __LINE__); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const CountedPtr& other) const { return object_ == other.object_; }

 private:
  class GlobalLock {
   public:
    explicit GlobalLock(unsigned line) { counted_ptr_lock_global(__FILE__, line); }
    ~GlobalLock() { CountedPtr::unlockGlobal(); }
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
  };

  T* object_ = nullptr;
};
