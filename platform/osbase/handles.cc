// The handle table, and the calls that take a handle of more than one kind.
#include "handles.h"

#include <mutex>
#include <new>
#include <vector>

#include "osbase.h"

namespace osbase {
namespace {

// A handle is (generation << 32) | index. The generation of a slot grows each time the slot is
// reused, so a stale handle does not reach the slot's next object.
constexpr uint32_t kMaxGeneration = 0x7fffffff;  // keeps handles positive, never -1

struct Slot {
  std::shared_ptr<Object> object;  // null while the slot is free
  uint32_t generation = 1;
};

// Shared by every thread; all members guarded by mu.
struct Table {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
};

// Never destroyed: threads that outlive main may still close their handles during exit.
Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

Slot* Lookup(Table& t, int64_t handle) {
  if (handle < 0) return nullptr;
  const uint64_t index = static_cast<uint64_t>(handle) & 0xffffffffu;
  const uint32_t generation = static_cast<uint32_t>(static_cast<uint64_t>(handle) >> 32);
  if (index >= t.slots.size()) return nullptr;
  Slot& slot = t.slots[index];
  if (!slot.object || slot.generation != generation) return nullptr;
  return &slot;
}

}  // namespace

int64_t AddHandle(std::shared_ptr<Object> object) {
  if (!object) return OSBASE_NO_HANDLE;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  try {
    uint32_t index;
    if (!t.free_slots.empty()) {
      index = t.free_slots.back();
      t.free_slots.pop_back();
    } else {
      if (t.slots.size() >= 0xffffffffu) return OSBASE_NO_HANDLE;
      t.slots.emplace_back();
      index = static_cast<uint32_t>(t.slots.size() - 1);
    }
    Slot& slot = t.slots[index];
    slot.object = std::move(object);
    return static_cast<int64_t>((static_cast<uint64_t>(slot.generation) << 32) | index);
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

std::shared_ptr<Object> FindHandle(int64_t handle, Kind kind) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  Slot* slot = Lookup(t, handle);
  if (!slot || slot->object->kind() != kind) return nullptr;
  return slot->object;
}

std::shared_ptr<Object> RemoveHandle(int64_t handle, Kind kind) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  Slot* slot = Lookup(t, handle);
  if (!slot || slot->object->kind() != kind) return nullptr;
  std::shared_ptr<Object> object = std::move(slot->object);
  slot->object.reset();
  slot->generation = slot->generation >= kMaxGeneration ? 1 : slot->generation + 1;
  const uint32_t index = static_cast<uint32_t>(static_cast<uint64_t>(handle) & 0xffffffffu);
  try {
    t.free_slots.push_back(index);
  } catch (const std::bad_alloc&) {
    // The slot is lost for reuse, which is harmless; its handle is already dead.
  }
  return object;
}

}  // namespace osbase

using osbase::Kind;

extern "C" OSBASE_API int sys_WaitForSingleObject(int64_t handle, int ms) {
  std::shared_ptr<osbase::Object> object = osbase::FindHandle(handle, Kind::kEvent);
  if (!object) object = osbase::FindHandle(handle, Kind::kThread);
  if (!object) return ERR_INVALID_HANDLE;
  return static_cast<osbase::Waitable&>(*object).Wait(ms < 0 ? -1 : ms);
}

extern "C" OSBASE_API void sys_CloseHandle(int64_t handle) {
  // The object dies here or, when a waiter still holds it, as that waiter returns; a thread's
  // object detaches the thread as it dies.
  std::shared_ptr<osbase::Object> object = osbase::RemoveHandle(handle, Kind::kEvent);
  if (!object) object = osbase::RemoveHandle(handle, Kind::kThread);
}
