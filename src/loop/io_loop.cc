// The loop threads: their readiness sets, their client lists and their periods.
#include "loop/io_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "osbase.h"

namespace rpcwire {
namespace loop {

namespace {
constexpr int kMaxEvents = 256;

thread_local IoThread* t_loop = nullptr;

uint32_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The wait until `due_us`, in the whole milliseconds the readiness wait takes, rounded up so that
// the wait never ends before it.
int MsUntil(int64_t due_us) {
  const int64_t left = due_us - NowUs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999) / 1000, kTickMs));
}

// A singly linked list through Client::loop_request.
void Push(Client** head, Client* c) {
  c->loop_request = nullptr;
  Client** at = head;
  while (*at != nullptr) at = &(*at)->loop_request;
  *at = c;
}
bool Unlink(Client** head, Client* c) {
  for (Client** at = head; *at != nullptr; at = &(*at)->loop_request) {
    if (*at == c) {
      *at = c->loop_request;
      c->loop_request = nullptr;
      return true;
    }
  }
  return false;
}
}  // namespace

class IoThread {
 public:
  Poller poller;
  // Guards the request lists and every change of a client's readiness interest.
  std::mutex mu;
  std::condition_variable done;  // a round that carried detachments out has ended
  Client* attaching = nullptr;   // guarded by mu
  Client* detaching = nullptr;   // guarded by mu
  // Guarded by mu: the request lists taken so far, and the last taking whose round has ended
  // (published by rounds that carried detachments out).
  uint64_t takings = 0;
  uint64_t finished = 0;
  // Guarded by the process-wide lock: clients attached; detachers waiting for the thread's end
  // (the last of them frees it); whether it has left the table and its readiness wait for good.
  int load = 0;
  int joiners = 0;
  bool ended = false;
  int64_t handle = -1;

  Client* clients = nullptr;  // the loop thread's own list
  Client* gone = nullptr;     // detached in this round: their events are skipped
  Client* resume = nullptr;   // the first client passed over in this round, else null
  // The earliest loop_due of the armed clients, while armed (the loop thread's own).
  bool armed = false;
  int64_t due = 0;
  // Set by Poke after the client's loop_poke: a client of this thread wants its OnTick before the
  // next period, so this round looks at every client.
  std::atomic<bool> poked{false};

  static int Run(void* self);
  void Round(uint32_t* next_tick);
  // The round's look at every client: OnTick for the period or a poke, OnDue for a time come,
  // and the earliest time armed.
  void Walk(bool period, uint32_t after, bool any_due, int64_t after_us);
  void Remove(Client* c);
  void BeginWith(Client* c);
  bool Gone(const Client* c) const {
    for (const Client* g = gone; g != nullptr; g = g->loop_gone) {
      if (g == c) return true;
    }
    return false;
  }
};

namespace {
// The process-wide lock: the thread table, each thread's load, and clients' `loop_thread`.
std::mutex& TableMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Signalled under TableMutex when a thread has ended, or a thread being waited for got a client.
std::condition_variable& TableChanged() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}
IoThread* g_threads[kIoThreads] = {};  // guarded by TableMutex
}  // namespace

void IoThread::Remove(Client* c) {
  {
    std::lock_guard<std::mutex> guard(mu);
    if (c->loop_sock >= 0) poller.Remove(c->loop_sock);
    c->loop_sock = -1;
    c->loop_read.store(false);
    c->loop_write.store(false);
  }
  c->loop_armed = false;
  if (c->loop_listed) {
    if (c->loop_prev != nullptr) {
      c->loop_prev->loop_next = c->loop_next;
    } else {
      clients = c->loop_next;
    }
    if (c->loop_next != nullptr) c->loop_next->loop_prev = c->loop_prev;
    c->loop_prev = c->loop_next = nullptr;
    c->loop_listed = false;
  }
  if (!Gone(c)) {
    c->loop_gone = gone;
    gone = c;
  }
  c->OnDetached();
}

void IoThread::BeginWith(Client* c) {
  if (c == clients) return;
  Client* tail = clients;
  while (tail->loop_next != nullptr) tail = tail->loop_next;
  // The clients before c move behind the others, in their order: the list is a circle cut at c.
  Client* head = clients;
  c->loop_prev->loop_next = nullptr;
  c->loop_prev = nullptr;
  tail->loop_next = head;
  head->loop_prev = tail;
  clients = c;
}

void IoThread::Round(uint32_t* next_tick) {
  PollEvent events[kMaxEvents];
  const uint32_t now = NowMs();
  int wait = static_cast<int>(*next_tick - now);
  if (wait < 0 || wait > kTickMs) wait = 0;
  if (armed) wait = std::min(wait, MsUntil(due));
  const int n = poller.Wait(events, kMaxEvents, wait);

  Client* arrived;
  Client* leaving;
  uint64_t taking;
  {
    std::lock_guard<std::mutex> guard(mu);
    taking = ++takings;
    arrived = attaching;
    leaving = detaching;
    attaching = detaching = nullptr;
  }
  const bool detached = leaving != nullptr;
  while (leaving != nullptr) {
    Client* c = leaving;
    leaving = c->loop_request;
    c->loop_request = nullptr;
    Remove(c);
  }
  while (arrived != nullptr) {
    Client* c = arrived;
    arrived = c->loop_request;
    c->loop_request = nullptr;
    c->loop_prev = nullptr;
    c->loop_next = clients;
    if (clients != nullptr) clients->loop_prev = c;
    clients = c;
    c->loop_listed = true;
    // At once, so that a new channel connects without waiting for the next period.
    if (!c->OnTick(NowMs())) Remove(c);
  }
  for (int i = 0; i < n; ++i) {
    Client* c = static_cast<Client*>(events[i].token);
    // A client detached in this round may be freed already: compare, never touch.
    if (Gone(c)) continue;
    if (events[i].writable && c->loop_write.load(std::memory_order_relaxed)) c->OnWritable();
    if (Gone(c)) continue;
    if (events[i].readable && c->loop_read.load(std::memory_order_relaxed)) c->OnReadable();
  }
  const uint32_t after = NowMs();
  const bool period = static_cast<int32_t>(after - *next_tick) >= 0;
  if (period) *next_tick = after + kTickMs;
  const int64_t after_us = armed ? NowUs() : 0;
  const bool any_due = armed && due <= after_us;
  const bool any_poked = poked.exchange(false, std::memory_order_acq_rel);
  // The list is walked only when a client of it has something due: the period, a poke, a time it
  // armed. A round for a few sockets' readiness otherwise costs what those sockets cost, not a
  // look at each of the thread's thousands of clients (a fifth of a millisecond for 5,000, which
  // at every round capped a thread at a few thousand replies a second).
  if (period || any_poked || any_due) Walk(period, after, any_due, after_us);
  // A client that left this round may be freed already: compare before touching it.
  if (resume != nullptr && !Gone(resume) && resume->loop_listed) BeginWith(resume);
  resume = nullptr;
  if (detached || gone != nullptr) {
    std::lock_guard<std::mutex> guard(mu);
    finished = taking;
    done.notify_all();
  }
  gone = nullptr;
}

void IoThread::Walk(bool period, uint32_t after, bool any_due, int64_t after_us) {
  // Armed again from the clients as they pass: OnDue and OnTick may arm their own.
  armed = false;
  for (Client* c = clients; c != nullptr;) {
    Client* next = c->loop_next;  // OnTick may end with c leaving the list
    const bool wants_tick = c->loop_poke.exchange(false, std::memory_order_acq_rel);
    if ((period || wants_tick) && !c->OnTick(after)) {
      Remove(c);
      c = next;
      continue;
    }
    if (any_due && c->loop_armed && c->loop_due <= after_us) {
      c->loop_armed = false;
      c->OnDue(after_us);
    }
    if (c->loop_armed && (!armed || c->loop_due < due)) {
      armed = true;
      due = c->loop_due;
    }
    c = next;
  }
}

int IoThread::Run(void* arg) {
  IoThread* self = static_cast<IoThread*>(arg);
  t_loop = self;
  uint32_t next_tick = NowMs();
  bool free_self;
  for (;;) {
    self->Round(&next_tick);
    // A thread with no client ends at once (a new client starts another): a program that has
    // released every channel keeps no thread of ours, and none is left in a readiness wait when
    // the process exits (Wine has been seen hanging at exit on a thread that was).
    if (self->clients != nullptr) continue;
    std::lock_guard<std::mutex> table(TableMutex());
    if (self->load > 0) continue;
    {
      std::lock_guard<std::mutex> guard(self->mu);
      if (self->attaching != nullptr || self->detaching != nullptr) continue;
    }
    for (IoThread*& t : g_threads) {
      if (t == self) t = nullptr;
    }
    // Nobody can reach this thread any more: it left the table with no client and no request.
    self->ended = true;
    free_self = self->joiners == 0;
    TableChanged().notify_all();
    break;
  }
  t_loop = nullptr;
  // Else the last detacher waiting for this end joins the thread and frees it.
  if (free_self) {
    sys_CloseHandle(self->handle);
    delete self;
  }
  return 0;
}

void PassedOver(Client* client) {
  if (t_loop != nullptr && t_loop->resume == nullptr) t_loop->resume = client;
}

bool OnLoopThread() {
  return t_loop != nullptr;
}

bool Attach(Client* client) {
  std::lock_guard<std::mutex> table(TableMutex());
  int best = -1;
  for (int i = 0; i < kIoThreads; ++i) {
    if (g_threads[i] == nullptr) {
      best = i;
      break;
    }
    if (best < 0 || g_threads[i]->load < g_threads[best]->load) best = i;
  }
  IoThread* t = g_threads[best];
  if (t == nullptr) {
    t = new (std::nothrow) IoThread;
    if (t == nullptr || !t->poller.Open()) {
      delete t;
      return false;
    }
    g_threads[best] = t;
    t->handle = sys_CreateThread(IoThread::Run, t, 0);
    if (t->handle == -1) {
      g_threads[best] = nullptr;
      delete t;
      return false;
    }
  }
  ++t->load;
  if (t->joiners > 0) TableChanged().notify_all();  // those waiting for its end wait no more
  client->loop_thread = t;
  {
    std::lock_guard<std::mutex> guard(t->mu);
    Push(&t->attaching, client);
  }
  t->poller.Wake();
  return true;
}

void Detach(Client* client) {
  IoThread* t;
  {
    std::lock_guard<std::mutex> table(TableMutex());
    t = client->loop_thread;
    if (t == nullptr) return;
    client->loop_thread = nullptr;
    // The thread cannot end before this detachment is carried out: its load counts the client
    // until then.
  }
  if (t_loop == t) {
    // Its own loop thread, between two clients' calls: carried out at once.
    {
      std::lock_guard<std::mutex> guard(t->mu);
      Unlink(&t->attaching, client);
    }
    t->Remove(client);
  } else {
    std::unique_lock<std::mutex> guard(t->mu);
    // Not yet taken on: it leaves without the loop ever seeing it.
    if (!Unlink(&t->attaching, client)) {
      Push(&t->detaching, client);
      // The next taking carries the request out, and its round publishes itself once its events
      // are done: after that no event of the thread names the client.
      const uint64_t target = t->takings + 1;
      guard.unlock();
      t->poller.Wake();
      guard.lock();
      while (t->finished < target) t->done.wait(guard);
    }
  }
  std::unique_lock<std::mutex> table(TableMutex());
  --t->load;
  // The last client leaving, from another thread: wait for the thread's end (it ends within a
  // round), unless a new client came to it meanwhile.
  if (t->load > 0 || t_loop == t) return;
  ++t->joiners;
  t->poller.Wake();
  TableChanged().wait(table, [t] { return t->ended || t->load > 0; });
  if (--t->joiners > 0 || !t->ended) return;
  // Out of everyone's reach now; the join waits only for the thread's last steps.
  table.unlock();
  sys_WaitForSingleObject(t->handle, -1);
  sys_CloseHandle(t->handle);
  delete t;
}

void Poke(Client* client) {
  client->loop_poke.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> table(TableMutex());
  if (client->loop_thread == nullptr) return;
  client->loop_thread->poked.store(true, std::memory_order_release);
  client->loop_thread->poller.Wake();
}

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void Arm(Client* client, int64_t due_us) {
  IoThread* t = t_loop;
  if (t == nullptr) return;
  if (!client->loop_armed || due_us < client->loop_due) {
    client->loop_armed = true;
    client->loop_due = due_us;
  }
  if (!t->armed || due_us < t->due) {
    t->armed = true;
    t->due = due_us;
  }
}

void Watch(Client* client, int sock, bool read, bool write) {
  IoThread* t = t_loop;
  // A socket with no interest leaves the set: a hang-up is reported whatever the interest, and
  // nobody would take it.
  const int want = sock >= 0 && (read || write) ? sock : -1;
  std::lock_guard<std::mutex> guard(t->mu);
  if (client->loop_sock != want) {
    if (client->loop_sock >= 0) t->poller.Remove(client->loop_sock);
    client->loop_sock = -1;
    if (want >= 0 && t->poller.Add(want, client, read, write)) client->loop_sock = want;
  } else if (want >= 0 &&
             (client->loop_read.load() != read || client->loop_write.load() != write)) {
    t->poller.Modify(want, client, read, write);
  }
  client->loop_read.store(client->loop_sock >= 0 && read);
  client->loop_write.store(client->loop_sock >= 0 && write);
}

void WatchWrite(Client* client, bool write) {
  std::lock_guard<std::mutex> table(TableMutex());
  IoThread* t = client->loop_thread;
  if (t == nullptr) return;
  std::lock_guard<std::mutex> guard(t->mu);
  if (client->loop_sock < 0 || client->loop_write.load() == write) return;
  t->poller.Modify(client->loop_sock, client, client->loop_read.load(), write);
  client->loop_write.store(write);
}

}  // namespace loop
}  // namespace rpcwire
