// The handle table, and the calls that take a handle of more than one kind.
#include "handles.h"

#include <atomic>
#include <mutex>
#include <new>

#include "osbase.h"

namespace osbase {

// A handle is (generation << 32) | index. The generation of a slot grows each time the slot is
// reused, so a stale handle does not reach the slot's next object.
//
// The slot's state word packs what a lookup must check and change in one atomic step:
//   bits 63..32  generation
//   bit  31      live: the handle has not been closed
//   bits 30..0   references: lookups that currently hold the object
// A lookup adds a reference only while the generation is its own and the slot is live, so once
// a close has cleared the live bit no new reference appears, and whoever drops the last one of a
// closed slot owns it alone: it destroys the object and frees the slot. Lookups take no lock;
// only making and freeing slots share the table's mutex.
//
// Aligned to a cache line: the slots of different callers' events sit side by side, and each
// lookup writes its slot's state.
struct alignas(64) Slot {
  std::atomic<uint64_t> state{uint64_t{1} << 32};
  Object* object = nullptr;       // the owner's object while live; read by reference holders
  std::shared_ptr<Object> owner;  // touched only by whoever has the slot to itself
  uint32_t index = 0;             // the slot's own index, fixed
  uint32_t next_free = 0;         // the free list's link; guarded by the table's mutex
};

namespace {

constexpr uint64_t kLive = uint64_t{1} << 31;
constexpr uint64_t kRefs = kLive - 1;
constexpr uint32_t kMaxGeneration = 0x7fffffff;  // keeps handles positive, never -1
constexpr uint32_t kNoSlot = 0xffffffffu;

// Slots live in chunks that are never moved or freed, so a lookup may read a slot while another
// thread adds one. Chunk k holds kFirstChunk << k slots and starts at kFirstChunk * (2^k - 1):
// the first chunks are small (an idle process needs only a few dozen handles), and 24 chunks
// reach about a thousand million slots.
constexpr uint32_t kFirstChunkLog = 6;
constexpr uint32_t kFirstChunk = uint32_t{1} << kFirstChunkLog;
constexpr int kChunks = 24;
constexpr uint64_t kCapacity = uint64_t{kFirstChunk} * ((uint64_t{1} << kChunks) - 1);

int ChunkOf(uint64_t index) {
  const uint64_t j = (index >> kFirstChunkLog) + 1;  // 1 in chunk 0, 2..3 in chunk 1, ...
  return 63 - __builtin_clzll(j);
}

uint64_t ChunkStart(int chunk) {
  return uint64_t{kFirstChunk} * ((uint64_t{1} << chunk) - 1);
}

uint64_t ChunkSize(int chunk) {
  return uint64_t{kFirstChunk} << chunk;
}

struct Table {
  std::atomic<Slot*> chunks[kChunks] = {};  // published with release, never replaced
  std::mutex mu;                            // guards the members below and Slot::next_free
  uint32_t free_head = kNoSlot;
  uint64_t used = 0;  // slots handed out at least once: the next fresh index
};

// Never destroyed: threads that outlive main may still close their handles during exit.
Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

// The slot of `index` if its chunk exists; lock-free.
Slot* SlotAt(Table& t, uint64_t index) {
  if (index >= kCapacity) return nullptr;
  const int chunk = ChunkOf(index);
  Slot* base = t.chunks[chunk].load(std::memory_order_acquire);
  return base == nullptr ? nullptr : base + (index - ChunkStart(chunk));
}

// Takes a reference on the slot of a live handle; null for anything else.
Slot* Acquire(int64_t handle) {
  if (handle < 0) return nullptr;
  const uint64_t h = static_cast<uint64_t>(handle);
  const uint64_t generation = h >> 32;
  if (generation == 0) return nullptr;
  Slot* slot = SlotAt(TheTable(), h & 0xffffffffu);
  if (slot == nullptr) return nullptr;
  uint64_t s = slot->state.load(std::memory_order_relaxed);
  for (;;) {
    if ((s >> 32) != generation || (s & kLive) == 0) return nullptr;
    if ((s & kRefs) == kRefs) return nullptr;  // more holders than the count can hold
    // Acquire pairs with the release that made the slot live, so the object is visible.
    if (slot->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      return slot;
    }
  }
}

// The slot was closed and its last reference is gone: nobody else can reach it.
void FreeSlot(Slot* slot) {
  std::shared_ptr<Object> object = std::move(slot->owner);
  slot->object = nullptr;
  object.reset();  // outside the table's lock: a destructor may use handles of its own
  const uint32_t generation =
      static_cast<uint32_t>(slot->state.load(std::memory_order_relaxed) >> 32);
  const uint64_t next = generation >= kMaxGeneration ? 1 : generation + 1;
  slot->state.store(next << 32, std::memory_order_relaxed);
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  slot->next_free = t.free_head;
  t.free_head = slot->index;
}

}  // namespace

void Unref(Slot* slot) {
  // Acquire and release: the thread that drops the last reference sees every use of the object
  // by the other holders before it destroys it.
  const uint64_t before = slot->state.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & (kLive | kRefs)) == 1) FreeSlot(slot);
}

int64_t AddHandle(std::shared_ptr<Object> object) {
  if (!object) return OSBASE_NO_HANDLE;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  Slot* slot;
  if (t.free_head != kNoSlot) {
    slot = SlotAt(t, t.free_head);
    t.free_head = slot->next_free;
  } else {
    if (t.used >= kCapacity) return OSBASE_NO_HANDLE;
    const int chunk = ChunkOf(t.used);
    Slot* base = t.chunks[chunk].load(std::memory_order_relaxed);
    if (base == nullptr) {
      base = new (std::nothrow) Slot[ChunkSize(chunk)];
      if (base == nullptr) return OSBASE_NO_HANDLE;
      for (uint64_t i = 0; i < ChunkSize(chunk); ++i) {
        base[i].index = static_cast<uint32_t>(ChunkStart(chunk) + i);
      }
      t.chunks[chunk].store(base, std::memory_order_release);
    }
    slot = base + (t.used - ChunkStart(chunk));
    ++t.used;
  }
  // The slot is free: no reference, not live, so no other thread touches more than its state.
  slot->object = object.get();
  slot->owner = std::move(object);
  const uint64_t generation = slot->state.load(std::memory_order_relaxed) >> 32;
  slot->state.store((generation << 32) | kLive, std::memory_order_release);
  return static_cast<int64_t>((generation << 32) | slot->index);
}

Ref<Object> FindHandle(int64_t handle) {
  Slot* slot = Acquire(handle);
  if (slot == nullptr) return Ref<Object>();
  return Ref<Object>(slot, slot->object);
}

Ref<Object> FindHandle(int64_t handle, Kind kind) {
  Ref<Object> ref = FindHandle(handle);
  if (ref && ref->kind() != kind) ref.reset();
  return ref;
}

bool RemoveHandle(int64_t handle, Kind kind) {
  Ref<Object> ref = FindHandle(handle, kind);
  if (!ref) return false;
  // The reference keeps the slot's generation fixed, so only the live bit can change under us.
  Slot* slot = SlotAt(TheTable(), static_cast<uint64_t>(handle) & 0xffffffffu);
  uint64_t s = slot->state.load(std::memory_order_relaxed);
  do {
    if ((s & kLive) == 0) return false;  // closed by another thread meanwhile
  } while (!slot->state.compare_exchange_weak(s, s & ~kLive, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
  return true;  // the reference, dropped here or by the last other holder, frees the slot
}

}  // namespace osbase

using osbase::Kind;

extern "C" OSBASE_API int sys_WaitForSingleObject(int64_t handle, int ms) {
  osbase::Ref<osbase::Object> object = osbase::FindHandle(handle);
  if (!object || (object->kind() != Kind::kEvent && object->kind() != Kind::kThread)) {
    return ERR_INVALID_HANDLE;
  }
  return static_cast<osbase::Waitable&>(*object).Wait(ms < 0 ? -1 : ms);
}

extern "C" OSBASE_API void sys_CloseHandle(int64_t handle) {
  // The object dies here or, when a waiter still holds it, as that waiter returns; a thread's
  // object detaches the thread as it dies.
  if (!osbase::RemoveHandle(handle, Kind::kEvent)) osbase::RemoveHandle(handle, Kind::kThread);
}
