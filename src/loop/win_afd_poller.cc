// The completion-port readiness set: poll requests to the socket driver, one out per socket.
//
// Every request sent that the driver takes (pending or done at once) yields exactly one
// completion at the port, so a socket's state lives until that completion has come: Remove
// cancels the request and leaves the state to the completion, which frees it without looking at
// the token. Interest changes from other threads cancel a request that lacks an event now wanted;
// its cancelled completion brings the next Wait round to send it again with the new interest.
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
  HandleInfo handles[1];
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

// Sends one poll request; true when the driver took it (a completion will come).
bool Send(HANDLE afd, IO_STATUS_BLOCK* iosb, PollInfo* info, HANDLE sock, ULONG events) {
  std::memset(info, 0, sizeof *info);
  info->timeout.QuadPart = LLONG_MAX;
  info->count = 1;
  info->exclusive = FALSE;
  info->handles[0].handle = sock;
  info->handles[0].events = events;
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
  bool ok = Send(afd, &iosb, &info, BaseHandle(static_cast<int>(s)), kSend);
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

struct AfdPoller::Watched {
  IO_STATUS_BLOCK iosb;  // first: a completion's OVERLAPPED pointer is its address
  PollInfo info;         // the request, and the events when it completes
  HANDLE base = nullptr;
  int sock = -1;
  void* token = nullptr;
  bool read = false;  // the interest now
  bool write = false;
  ULONG sent = 0;        // the events of the request out
  bool pending = false;  // a request is out: its completion is still to come
  bool queued = false;   // in queued_
  bool removed = false;  // Remove came: freed when no request is out any more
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
  for (Watched* w : queued_) {
    w->queued = false;
    if (w->removed && !w->pending) Release(w);
  }
  queued_.clear();
  for (auto& entry : by_sock_) {
    Watched* w = entry.second;
    w->removed = true;
    if (w->pending) {
      Cancel(w);
    } else {
      Release(w);
    }
  }
  by_sock_.clear();
  // Requests still out write into their state when they end: wait for their completions (they
  // were cancelled, so they come at once) before anything is freed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (outstanding_ > 0 && std::chrono::steady_clock::now() < give_up) {
    OVERLAPPED_ENTRY entries[kBatch];
    ULONG n = 0;
    if (!GetQueuedCompletionStatusEx(port_, entries, kBatch, &n, 100, FALSE)) continue;
    for (ULONG i = 0; i < n; ++i) {
      if (entries[i].lpCompletionKey != kPollKey) continue;
      Watched* w = reinterpret_cast<Watched*>(entries[i].lpOverlapped);
      w->pending = false;
      --outstanding_;
      Release(w);
    }
  }
  for (Watched* w : spare_) delete w;
  spare_.clear();
  // A request that never ended keeps its state (leaked, not freed under the driver's writes).
  CloseHandle(static_cast<HANDLE>(afd_));
  CloseHandle(static_cast<HANDLE>(port_));
}

void AfdPoller::Queue(Watched* w) {
  if (w->queued) return;
  w->queued = true;
  queued_.push_back(w);
}

void AfdPoller::Cancel(Watched* w) {
  IO_STATUS_BLOCK ignored;
  // Not found when it has just ended: its completion is in the port already, which does as well.
  Nt().cancel(static_cast<HANDLE>(afd_), &w->iosb, &ignored);
}

void AfdPoller::Release(Watched* w) {
  w->removed = false;
  w->token = nullptr;
  spare_.push_back(w);
}

void AfdPoller::Nudge() {
  if (waiting_ && !nudge_posted_.exchange(true)) {
    PostQueuedCompletionStatus(static_cast<HANDLE>(port_), 0, kNudgeKey, nullptr);
  }
}

bool AfdPoller::Add(int sock, void* token, bool read, bool write) {
  std::lock_guard<std::mutex> guard(mu_);
  if (by_sock_.count(sock) != 0) return false;
  Watched* w;
  if (!spare_.empty()) {
    w = spare_.back();
    spare_.pop_back();
  } else {
    w = new (std::nothrow) Watched;
    if (w == nullptr) return false;
  }
  w->base = BaseHandle(sock);
  w->sock = sock;
  w->token = token;
  w->read = read;
  w->write = write;
  w->sent = 0;
  w->pending = w->queued = w->removed = false;
  try {
    by_sock_.emplace(sock, w);
  } catch (...) {
    spare_.push_back(w);
    return false;
  }
  Queue(w);
  Nudge();
  return true;
}

bool AfdPoller::Modify(int sock, void* token, bool read, bool write) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = by_sock_.find(sock);
  if (it == by_sock_.end()) return false;
  Watched* w = it->second;
  w->token = token;
  w->read = read;
  w->write = write;
  if (w->pending) {
    // A request that waits for fewer events would not end for the new ones: cancel it, and its
    // completion sends it again. One with more ends early at worst, and is filtered.
    if ((Mask(read, write) & ~w->sent) != 0) Cancel(w);
  } else {
    Queue(w);
    Nudge();
  }
  return true;
}

void AfdPoller::Remove(int sock) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = by_sock_.find(sock);
  if (it == by_sock_.end()) return;
  Watched* w = it->second;
  by_sock_.erase(it);
  w->removed = true;
  w->token = nullptr;
  if (w->pending) {
    Cancel(w);  // its completion frees it
  } else if (!w->queued) {
    Release(w);
  }  // else the next Wait's pass over the queue frees it
}

void AfdPoller::ArmQueued(PollEvent* out, int max, int* got) {
  size_t kept = 0;
  for (size_t i = 0; i < queued_.size(); ++i) {
    Watched* w = queued_[i];
    if (w->removed) {
      w->queued = false;
      if (!w->pending) Release(w);
      continue;
    }
    const ULONG events = Mask(w->read, w->write);
    if (events == 0) {
      w->queued = false;  // nothing wanted: Modify queues it again when something is
      continue;
    }
    if (Send(static_cast<HANDLE>(afd_), &w->iosb, &w->info, w->base, events)) {
      w->queued = false;
      w->pending = true;
      w->sent = events;
      ++outstanding_;
      continue;
    }
    // Refused (the socket is no longer one, for instance): reported as ready both ways as far
    // as it is watched, so that its owner's next call finds out; tried again by the next Wait.
    if (*got < max) {
      out[*got].token = w->token;
      out[*got].readable = w->read;
      out[*got].writable = w->write;
      ++*got;
    }
    queued_[kept++] = w;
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
    OVERLAPPED_ENTRY entries[kBatch];
    ULONG n = 0;
    const DWORD ms = got > 0       ? 0
                     : forever     ? INFINITE
                     : wait_ms < 0 ? 0
                                   : static_cast<DWORD>(wait_ms);
    if (got >= max || !GetQueuedCompletionStatusEx(static_cast<HANDLE>(port_), entries,
                                                   static_cast<ULONG>(max - got), &n, ms, FALSE)) {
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
      Watched* w = reinterpret_cast<Watched*>(entries[i].lpOverlapped);
      w->pending = false;
      --outstanding_;
      if (w->removed) {
        if (!w->queued) Release(w);
        continue;
      }
      const NTSTATUS st = w->iosb.Status;
      ULONG events;
      if (st == kStatusCancelled) {
        events = 0;  // cancelled for new interest: sent again below
      } else if (st != 0) {
        events = kAbort;  // the request failed: let the owner's next call say why
      } else {
        events = w->info.count >= 1 ? w->info.handles[0].events : 0;
      }
      if ((events & kLocalClose) != 0) continue;  // closed without Remove: nothing to report
      PollEvent& e = out[got];
      e.token = w->token;
      e.readable = w->read && (events & kReadEvents) != 0;
      e.writable = w->write && (events & kWriteEvents) != 0;
      if (e.readable || e.writable) ++got;
      // Sent again by the next Wait, after its owner has read or written: still ready, it
      // completes at once and is reported again.
      Queue(w);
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
