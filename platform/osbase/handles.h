// The table that turns osbase's 64-bit handles into the objects behind them.
#pragma once

#include <cstdint>
#include <memory>

namespace osbase {

// What a handle stands for; a handle of one kind is never accepted where another is expected.
enum class Kind { kLock, kEvent, kThread, kLibrary };

// An object that a handle names. The table holds it through shared ownership, so a call that
// looked it up keeps it alive even when another thread closes the handle meanwhile.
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

// A new handle for `object`, or OSBASE_NO_HANDLE when the table cannot grow.
int64_t AddHandle(std::shared_ptr<Object> object);

// The object of a live handle of `kind`, or null for a stale, bogus or mistyped handle.
std::shared_ptr<Object> FindHandle(int64_t handle, Kind kind);

// Ends a live handle of `kind` and hands back its object (null when there was none), so that the
// object is destroyed outside the table's lock.
std::shared_ptr<Object> RemoveHandle(int64_t handle, Kind kind);

// FindHandle with the object's own type; T names the class that every object of `kind` has.
template <typename T>
std::shared_ptr<T> Find(int64_t handle, Kind kind) {
  return std::static_pointer_cast<T>(FindHandle(handle, kind));
}

}  // namespace osbase
