// The completion-port readiness set: poll requests to the socket driver, one out per group of
// sockets.
//
// Every request the driver takes (pending or done at once) yields exactly one completion at the
// port, so a group's slots stay as they are until that completion has come: Remove marks its slot
// and cancels the group's request, and the completion frees the slot without reporting it. A
// change from another thread that wants an event the request out lacks (a new member, new
// interest) cancels the request; its completion brings the Wait under way to send it again.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "loop/win_afd_poller.h"

#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

namespace rpcwire {
namespace loop {

namespace {

// The driver's poll request and its events.
constexpr ULONG kIoctlPoll = 0x00012024;
constexpr ULONG kReceive = 0x0001;
constexpr ULONG kSend = 0x0004;
constexpr ULONG kDisconnect = 0x0008;
constexpr ULONG kAbort = 0x0010;
constexpr ULONG kLocalClose = 0x0020;
constexpr ULONG kConnect = 0x0040;
constexpr ULONG kAccept = 0x0080;
constexpr ULONG kConnectFail = 0x0100;
constexpr ULONG kReadEvents = kReceive | kDisconnect | kAbort | kAccept | kConnectFail;
constexpr ULONG kWriteEvents = kSend | kConnect | kAbort | kConnectFail;

constexpr NTSTATUS kStatusPending = 0x00000103;
constexpr NTSTATUS kStatusCancelled = static_cast<NTSTATUS>(0xC0000120);

// Completion keys: the helper handle's completions carry kPollKey and point at their state.
constexpr ULONG_PTR kPollKey = 1;
constexpr ULONG_PTR kWakeKey = 2;
constexpr ULONG_PTR kNudgeKey = 3;

constexpr int kBatch = 256;

struct HandleInfo {
  HANDLE handle;
  ULONG events;
  NTSTATUS status;
};
struct PollInfo {
  LARGE_INTEGER timeout;
  ULONG count;
  ULONG exclusive;
  HandleInfo handles[AfdPoller::kGroupSize];
};

using CreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                      PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using IoctlFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, ULONG,
                                 PVOID, ULONG, PVOID, ULONG);
using CancelFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PIO_STATUS_BLOCK);

struct NtCalls {
  CreateFileFn create = nullptr;
  IoctlFn ioctl = nullptr;
  CancelFn cancel = nullptr;
};

// Looked up once; ntdll is in every process, so no import is added for it.
const NtCalls& Nt() {
  static const NtCalls calls = [] {
    NtCalls c;
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    if (nt == nullptr) return c;
    c.create =
        reinterpret_cast<CreateFileFn>(reinterpret_cast<void*>(GetProcAddress(nt, "NtCreateFile")));
    c.ioctl = reinterpret_cast<IoctlFn>(
        reinterpret_cast<void*>(GetProcAddress(nt, "NtDeviceIoControlFile")));
    c.cancel =
        reinterpret_cast<CancelFn>(reinterpret_cast<void*>(GetProcAddress(nt, "NtCancelIoFileEx")));
    return c;
  }();
  return calls;
}

HANDLE OpenHelper() {
  const NtCalls& nt = Nt();
  if (nt.create == nullptr || nt.ioctl == nullptr || nt.cancel == nullptr) return nullptr;
  static const wchar_t kName[] = L"\\Device\\Afd\\rpcwire";
  UNICODE_STRING name;
  name.Buffer = const_cast<PWSTR>(kName);
  name.Length = static_cast<USHORT>(sizeof kName - sizeof(wchar_t));
  name.MaximumLength = static_cast<USHORT>(sizeof kName);
  OBJECT_ATTRIBUTES attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  IO_STATUS_BLOCK iosb;
  HANDLE h = nullptr;
  const ULONG kOpen = 1;  // open the existing device, never create
  const NTSTATUS st = nt.create(&h, SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, kOpen, 0, nullptr, 0);
  return st == 0 ? h : nullptr;
}

// The handle the driver knows a socket by: a layered provider may hand out its own.
HANDLE BaseHandle(int sock) {
  SOCKET s = static_cast<SOCKET>(static_cast<unsigned>(sock));
  SOCKET base = INVALID_SOCKET;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_BASE_HANDLE, nullptr, 0, &base, sizeof base, &bytes, nullptr, nullptr) == 0 &&
      base != INVALID_SOCKET) {
    return reinterpret_cast<HANDLE>(base);
  }
  return reinterpret_cast<HANDLE>(s);
}

ULONG Mask(bool read, bool write) {
  return (read ? kReadEvents : 0u) | (write ? kWriteEvents : 0u);
}

// Sends a poll request for info->handles[0, count); true when the driver took it (a completion
// will come).
bool Send(HANDLE afd, IO_STATUS_BLOCK* iosb, PollInfo* info, ULONG count) {
  info->timeout.QuadPart = LLONG_MAX;
  info->count = count;
  info->exclusive = FALSE;
  iosb->Status = kStatusPending;
  iosb->Information = 0;
  const NTSTATUS st = Nt().ioctl(afd, nullptr, nullptr, iosb, iosb, kIoctlPoll, info, sizeof *info,
                                 info, sizeof *info);
  return st >= 0;  // pending or done: either way the port gets the completion
}

// The route works here: a request on a fresh UDP socket (always writable) completes at the port.
bool Works(HANDLE port, HANDLE afd) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  IO_STATUS_BLOCK iosb;
  PollInfo info;
  std::memset(&info, 0, sizeof info);
  info.handles[0].handle = BaseHandle(static_cast<int>(s));
  info.handles[0].events = kSend;
  bool ok = Send(afd, &iosb, &info, 1);
  if (ok) {
    OVERLAPPED_ENTRY e;
    ULONG n = 0;
    ok = GetQueuedCompletionStatusEx(port, &e, 1, &n, 2000, FALSE) && n == 1 &&
         e.lpOverlapped == reinterpret_cast<OVERLAPPED*>(&iosb) && iosb.Status == 0 &&
         info.count == 1 && (info.handles[0].events & kSend) != 0;
    if (!ok && n == 0) {
      // Not completed in time: cancel, and wait for the completion before the buffers go.
      Nt().cancel(afd, &iosb, &iosb);
      GetQueuedCompletionStatusEx(port, &e, 1, &n, 2000, FALSE);
    }
  }
  closesocket(s);
  return ok;
}
}  // namespace

struct AfdPoller::Group {
  IO_STATUS_BLOCK iosb;  // first: a completion's OVERLAPPED pointer is its address
  PollInfo info;         // the request, and the events when it completes
  Slot slots[kGroupSize];
  // The request out: the handle and the slot of each of its entries.
  HANDLE sent_handle[kGroupSize];
  int sent_slot[kGroupSize];
  ULONG sent_count = 0;
  int used = 0;          // slots used
  bool pending = false;  // a request is out: its completion is still to come
  bool queued = false;   // in queued_
  bool roomy = false;    // in roomy_
  int resume = 0;        // the report of the next completion begins at this slot (or after)
};

AfdPoller* AfdPoller::Open() {
  HANDLE afd = OpenHelper();
  if (afd == nullptr) return nullptr;
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) {
    CloseHandle(afd);
    return nullptr;
  }
  if (CreateIoCompletionPort(afd, port, kPollKey, 0) == nullptr || !Works(port, afd)) {
    CloseHandle(afd);
    CloseHandle(port);
    return nullptr;
  }
  AfdPoller* p = new (std::nothrow) AfdPoller(port, afd);
  if (p == nullptr) {
    CloseHandle(afd);
    CloseHandle(port);
  }
  return p;
}

AfdPoller::~AfdPoller() {
  std::unique_lock<std::mutex> guard(mu_);
  for (Group* g : groups_) {
    if (g->pending) Cancel(g);
  }
  // Requests still out write into their group when they end: wait for their completions (they
  // were cancelled, so they come at once) before anything is freed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (outstanding_ > 0 && std::chrono::steady_clock::now() < give_up) {
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    if (!GetQueuedCompletionStatusEx(port_, entries, 64, &n, 100, FALSE)) continue;
    for (ULONG i = 0; i < n; ++i) {
      if (entries[i].lpCompletionKey != kPollKey) continue;
      reinterpret_cast<Group*>(entries[i].lpOverlapped)->pending = false;
      --outstanding_;
    }
  }
  // A request that never ended keeps its group (leaked, not freed under the driver's writes).
  for (Group* g : groups_) {
    if (!g->pending) delete g;
  }
  CloseHandle(static_cast<HANDLE>(afd_));
  CloseHandle(static_cast<HANDLE>(port_));
}

void AfdPoller::Queue(Group* g) {
  if (g->queued) return;
  g->queued = true;
  queued_.push_back(g);
}

void AfdPoller::Cancel(Group* g) {
  IO_STATUS_BLOCK ignored;
  // Not found when it has just ended: its completion is in the port already, which does as well.
  Nt().cancel(static_cast<HANDLE>(afd_), &g->iosb, &ignored);
}

void AfdPoller::FreeRemoved(Group* g) {
  for (Slot& s : g->slots) {
    if (!s.used || !s.removed) continue;
    s = Slot();
    s.group = g;
    --g->used;
  }
  if (g->used < kGroupSize && !g->roomy) {
    g->roomy = true;
    roomy_.push_back(g);
  }
}

void AfdPoller::Nudge() {
  if (waiting_ && !nudge_posted_.exchange(true)) {
    PostQueuedCompletionStatus(static_cast<HANDLE>(port_), 0, kNudgeKey, nullptr);
  }
}

bool AfdPoller::Add(int sock, void* token, bool read, bool write) {
  std::lock_guard<std::mutex> guard(mu_);
  if (by_sock_.count(sock) != 0) return false;
  if (roomy_.empty()) {
    Group* fresh = new (std::nothrow) Group;
    if (fresh == nullptr) return false;
    try {
      groups_.push_back(fresh);
      roomy_.push_back(fresh);
    } catch (...) {
      if (!groups_.empty() && groups_.back() == fresh) groups_.pop_back();
      delete fresh;
      return false;
    }
    for (Slot& s : fresh->slots) s.group = fresh;
    fresh->roomy = true;
  }
  Group* g = roomy_.back();
  Slot* slot = nullptr;
  for (Slot& s : g->slots) {
    if (!s.used) {
      slot = &s;
      break;
    }
  }
  try {
    by_sock_.emplace(sock, slot);
  } catch (...) {
    return false;
  }
  slot->base = BaseHandle(sock);
  slot->sock = sock;
  slot->token = token;
  slot->read = read;
  slot->write = write;
  slot->used = true;
  slot->removed = false;
  slot->sent = 0;
  if (++g->used == kGroupSize) {
    g->roomy = false;
    roomy_.pop_back();
  }
  if (g->pending) {
    if (Mask(read, write) != 0) Cancel(g);  // sent again with the new member
  } else {
    Queue(g);
    Nudge();
  }
  return true;
}

bool AfdPoller::Modify(int sock, void* token, bool read, bool write) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = by_sock_.find(sock);
  if (it == by_sock_.end()) return false;
  Slot* s = it->second;
  s->token = token;
  s->read = read;
  s->write = write;
  Group* g = s->group;
  if (g->pending) {
    // A request that waits for fewer events would not end for the new ones: cancel it, and its
    // completion sends it again. One with more ends early at worst, and is filtered.
    if ((Mask(read, write) & ~s->sent) != 0) Cancel(g);
  } else {
    Queue(g);
    Nudge();
  }
  return true;
}

void AfdPoller::Remove(int sock) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = by_sock_.find(sock);
  if (it == by_sock_.end()) return;
  Slot* s = it->second;
  by_sock_.erase(it);
  s->removed = true;
  s->token = nullptr;
  Group* g = s->group;
  if (g->pending) {
    // The request names the socket, which its owner closes next: the completion of the
    // cancelled request frees the slot, and the next one goes without it.
    Cancel(g);
  } else {
    FreeRemoved(g);
  }
}

void AfdPoller::ArmQueued(PollEvent* out, int max, int* got) {
  size_t kept = 0;
  for (size_t i = 0; i < queued_.size(); ++i) {
    Group* g = queued_[i];
    g->queued = false;
    if (g->pending) continue;
    FreeRemoved(g);
    ULONG count = 0;
    for (int k = 0; k < kGroupSize; ++k) {
      Slot& s = g->slots[k];
      s.sent = 0;
      if (!s.used) continue;
      const ULONG events = Mask(s.read, s.write);
      if (events == 0) continue;  // nothing wanted: Modify queues the group when something is
      s.sent = events;
      g->info.handles[count].handle = static_cast<HANDLE>(s.base);
      g->info.handles[count].events = events;
      g->info.handles[count].status = 0;
      g->sent_handle[count] = static_cast<HANDLE>(s.base);
      g->sent_slot[count] = k;
      ++count;
    }
    g->sent_count = count;
    if (count == 0) continue;
    if (Send(static_cast<HANDLE>(afd_), &g->iosb, &g->info, count)) {
      g->pending = true;
      ++outstanding_;
      continue;
    }
    // Refused (a member is no longer a socket, for instance): the members are reported ready as
    // far as they are watched, so that their owners' next calls find out; sent again next Wait.
    for (int k = 0; k < kGroupSize && *got < max; ++k) {
      const Slot& s = g->slots[k];
      if (!s.used || s.sent == 0) continue;
      out[*got].token = s.token;
      out[*got].readable = s.read;
      out[*got].writable = s.write;
      ++*got;
    }
    g->queued = true;
    queued_[kept++] = g;
  }
  queued_.resize(kept);
}

int AfdPoller::Wait(PollEvent* out, int max, int timeout_ms) {
  if (max > kBatch) max = kBatch;
  if (max <= 0) return 0;
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms < 0;
  const Clock::time_point until =
      Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  int got = 0;
  for (int wait_ms = timeout_ms;;) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      ArmQueued(out, max, &got);
      waiting_ = got == 0;
    }
    // A group's completion may list more members than `out` has room for: those left over are
    // still ready when the group's request is sent again. Such groups go out first next time,
    // those that reported none before those that reported some, and a group's report begins
    // where the last one stopped, so that no group and no member keeps the room for itself.
    OVERLAPPED_ENTRY entries[kBatch];
    Group* unreported[kBatch];
    Group* part_reported[kBatch];
    int unreported_count = 0;
    int part_count = 0;
    ULONG n = 0;
    const ULONG take = static_cast<ULONG>(max - got);
    const DWORD ms = got > 0       ? 0
                     : forever     ? INFINITE
                     : wait_ms < 0 ? 0
                                   : static_cast<DWORD>(wait_ms);
    if (got >= max ||
        !GetQueuedCompletionStatusEx(static_cast<HANDLE>(port_), entries, take, &n, ms, FALSE)) {
      n = 0;  // the time ran out
    }
    bool woken = false;
    std::lock_guard<std::mutex> guard(mu_);
    waiting_ = false;
    for (ULONG i = 0; i < n; ++i) {
      const ULONG_PTR key = entries[i].lpCompletionKey;
      if (key == kWakeKey) {
        wake_posted_.store(false);
        woken = true;
        continue;
      }
      if (key == kNudgeKey) {
        nudge_posted_.store(false);
        continue;
      }
      Group* g = reinterpret_cast<Group*>(entries[i].lpOverlapped);
      g->pending = false;
      --outstanding_;
      const NTSTATUS st = g->iosb.Status;
      if (st != kStatusCancelled) {
        // The driver lists the members with events; a failed request lists none and counts as
        // an error on every member, which their owners' next calls tell apart.
        const ULONG listed = st == 0 ? std::min<ULONG>(g->info.count, g->sent_count) : 0;
        const ULONG to_read = st == 0 ? listed : g->sent_count;
        // The members' slots, and where to begin: at the first member left unreported last time.
        int slot_of[kGroupSize];
        ULONG first = 0;
        for (ULONG j = 0; j < to_read; ++j) {
          const HANDLE h = st == 0 ? g->info.handles[j].handle : g->sent_handle[j];
          slot_of[j] = -1;
          for (ULONG x = 0; x < g->sent_count; ++x) {
            if (g->sent_handle[x] == h) {
              slot_of[j] = g->sent_slot[x];
              break;
            }
          }
          if (slot_of[j] >= 0 && slot_of[j] < g->resume && first == j) first = j + 1;
        }
        if (first == to_read) first = 0;
        const int before = got;
        g->resume = 0;
        for (ULONG step = 0; step < to_read; ++step) {
          const ULONG j = (first + step) % to_read;
          const int k = slot_of[j];
          if (k < 0) continue;
          if (got == max) {
            g->resume = k;
            g->queued = true;
            if (got == before) {
              unreported[unreported_count++] = g;
            } else {
              part_reported[part_count++] = g;
            }
            break;
          }
          const ULONG events = st == 0 ? g->info.handles[j].events : kAbort;
          const Slot& s = g->slots[k];
          // Removed meanwhile (its token may be freed), or closed without Remove.
          if (!s.used || s.removed || (events & kLocalClose) != 0) continue;
          PollEvent& e = out[got];
          e.token = s.token;
          e.readable = s.read && (events & kReadEvents) != 0;
          e.writable = s.write && (events & kWriteEvents) != 0;
          if (e.readable || e.writable) ++got;
        }
      }
      // Sent again by the next Wait (or the next pass of this one), after the owners have read
      // or written: members still ready complete it at once and are reported again.
      FreeRemoved(g);
      Queue(g);
    }
    if (part_count > 0) queued_.insert(queued_.begin(), part_reported, part_reported + part_count);
    if (unreported_count > 0) {
      queued_.insert(queued_.begin(), unreported, unreported + unreported_count);
    }
    if (got > 0 || woken || n == 0) return got;
    // Only nudges, cancellations and filtered events: send what they queued and wait on.
    wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (!forever && wait_ms <= 0 && timeout_ms > 0) return 0;
  }
}

void AfdPoller::Wake() {
  if (!wake_posted_.exchange(true)) {
    PostQueuedCompletionStatus(static_cast<HANDLE>(port_), 0, kWakeKey, nullptr);
  }
}

}  // namespace loop
}  // namespace rpcwire
