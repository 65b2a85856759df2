// The table that turns osbase's 64-bit handles into the objects behind them.
//
// Every lock and event operation looks its handle up here, so a lookup takes no lock that other
// handles share: it counts itself into the handle's own slot, and that count keeps the object
// alive while the caller uses it, even when another thread closes the handle meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace osbase {

// What a handle stands for; a handle of one kind is never accepted where another is expected.
enum class Kind { kLock, kEvent, kThread, kLibrary };

// An object that a handle names. It lives until its handle is closed and the last lookup that
// reached it has let go.
class Object {
 public:
  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Kind kind() const { return kind_; }

 private:
  const Kind kind_;
};

// An object that sys_WaitForSingleObject can wait for: an event or a thread.
class Waitable : public Object {
 public:
  using Object::Object;
  // 0 when signalled or ended, OSBASE_WAIT_TIMEOUT when `ms` (-1: no limit) passed first.
  virtual int Wait(int ms) = 0;
};

struct Slot;  // one entry of the table; defined in handles.cc

// Lets go of a reference that a lookup took; the last one of a closed handle destroys its object.
void Unref(Slot* slot);

// What a lookup gives: the object of a live handle, kept alive until this goes out of scope.
// Empty for a stale, bogus or mistyped handle. Moves, never copies.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(Slot* slot, T* object) : slot_(slot), object_(object) {}
  Ref(Ref&& other) noexcept : slot_(other.slot_), object_(other.object_) {
    other.slot_ = nullptr;
    other.object_ = nullptr;
  }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      std::swap(slot_, other.slot_);
      std::swap(object_, other.object_);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  explicit operator bool() const { return object_ != nullptr; }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

  void reset() {
    if (slot_ != nullptr) Unref(slot_);
    slot_ = nullptr;
    object_ = nullptr;
  }

  // The same reference as another type; this one is left empty. U must be the object's own
  // class or one of its bases.
  template <typename U>
  Ref<U> As() && {
    Ref<U> other(slot_, static_cast<U*>(object_));
    slot_ = nullptr;
    object_ = nullptr;
    return other;
  }

 private:
  Slot* slot_ = nullptr;
  T* object_ = nullptr;
};

// A new handle for `object`, or OSBASE_NO_HANDLE when the table cannot grow.
int64_t AddHandle(std::shared_ptr<Object> object);

// The object of a live handle of any kind; empty for a stale or bogus handle.
Ref<Object> FindHandle(int64_t handle);

// The object of a live handle of `kind`; empty for a stale, bogus or mistyped handle.
Ref<Object> FindHandle(int64_t handle, Kind kind);

// Ends a live handle of `kind`: later lookups fail at once, and the object is destroyed as soon
// as no lookup holds it any more (here, when none does). False when the handle was not a live
// handle of `kind`, or another thread ended it first.
bool RemoveHandle(int64_t handle, Kind kind);

// FindHandle with the object's own type; T names the class that every object of `kind` has.
template <typename T>
Ref<T> Find(int64_t handle, Kind kind) {
  return FindHandle(handle, kind).template As<T>();
}

// True when waiting awake for a moment before sleeping pays: this process may run on at least
// four processors. With fewer, a waiter that spins mostly takes the processor from the very
// thread it waits for (measured with client and server sharing two cores: the same median round
// trip, twice the 99th percentile and half the calls per second).
bool SpinningPays();

}  // namespace osbase
