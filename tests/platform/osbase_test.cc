// Tests of the osbase library through its C interface, with real threads, sockets and files.
#include "osbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::NowMs;
using testsupport::RawListener;
using testsupport::RawSocket;
using testsupport::WaitFor;

namespace {

// Generous bounds: long enough for a loaded machine, short enough that a hang fails the test.
constexpr int kLongMs = 10000;
constexpr int kQuietMs = 200;  // how long a thread that must stay blocked is watched

// Closes an event or thread handle at the end of a scope.
struct Handle {
  explicit Handle(int64_t value) : h(value) {}
  ~Handle() { sys_CloseHandle(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int64_t h;
};

// ---- Critical sections -------------------------------------------------------------------------

TEST(CriticalSection, HolderEntersAgainAndOthersWaitUntilEveryEnterIsLeft) {
  const int64_t lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, OSBASE_NO_HANDLE);
  sys_EnterCriticalSection(lock);
  sys_EnterCriticalSection(lock);  // a lock that is not re-entrant hangs here

  std::atomic<bool> entered{false};
  std::thread other([&] {
    sys_EnterCriticalSection(lock);
    entered = true;
    sys_LeaveCriticalSection(lock);
  });
  sys_Sleep(kQuietMs);
  EXPECT_FALSE(entered);
  sys_LeaveCriticalSection(lock);
  sys_Sleep(kQuietMs);
  EXPECT_FALSE(entered) << "the lock opened while its holder was still inside once";
  sys_LeaveCriticalSection(lock);
  EXPECT_TRUE(WaitFor([&] { return entered.load(); }, kLongMs));
  other.join();
  sys_DeleteCriticalSection(lock);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  const int64_t lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, OSBASE_NO_HANDLE);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // plain on purpose: only the lock guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        sys_EnterCriticalSection(lock);
        ++counter;
        sys_LeaveCriticalSection(lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  sys_DeleteCriticalSection(lock);
}

// ---- Handles -----------------------------------------------------------------------------------

TEST(Handles, StaleBogusAndMistypedHandlesAreRejected) {
  const int64_t closed = sys_CreateEvent(1, 0, nullptr);
  ASSERT_NE(closed, OSBASE_NO_HANDLE);
  sys_CloseHandle(closed);
  // The freed slot is reused by the next object; the old handle must still not reach it.
  Handle fresh(sys_CreateEvent(1, 0, nullptr));
  ASSERT_NE(fresh.h, OSBASE_NO_HANDLE);
  EXPECT_NE(fresh.h, closed);
  const int64_t lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, OSBASE_NO_HANDLE);

  const int64_t bad[] = {closed, 0, 1, 12345, INT64_MAX, OSBASE_NO_HANDLE, lock};
  for (int64_t h : bad) {
    SCOPED_TRACE(h);
    EXPECT_EQ(sys_SetEvent(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(sys_ResetEvent(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(sys_WaitForSingleObject(h, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(sys_GetProcAddress(h, "chk_ipaddress"), nullptr);
  }
  EXPECT_EQ(sys_WaitForSingleObject(fresh.h, 0), OSBASE_WAIT_TIMEOUT) << "the stale handle set it";

  // Closing a lock as an event must not end it; the lock still works afterwards.
  sys_CloseHandle(lock);
  sys_EnterCriticalSection(lock);
  sys_LeaveCriticalSection(lock);
  sys_DeleteCriticalSection(lock);
  sys_EnterCriticalSection(lock);  // stale: ignored
  sys_LeaveCriticalSection(lock);
  sys_CloseHandle(OSBASE_NO_HANDLE);
  sys_DeleteCriticalSection(OSBASE_NO_HANDLE);
  sys_FreeLibrary(OSBASE_NO_HANDLE);
}

TEST(Handles, UseRacingCloseAndReuseNeverReachesTheNextObject) {
  // Each round makes an event that nobody sets, while other threads wait on it and set the
  // handles of the rounds before; then it is closed mid-use and its slot reused. A stale handle
  // that reached the reused slot would signal an event that nobody may set. The handles kept
  // open make the table grow while the lookups go on.
  constexpr int kRounds = 400;
  constexpr int kWorkers = 4;
  std::atomic<int64_t> live{sys_CreateEvent(1, 0, nullptr)};
  std::atomic<int64_t> stale{OSBASE_NO_HANDLE};
  std::atomic<bool> stop{false};
  std::atomic<int> bad_results{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (long i = 0; i < 100000000L && !stop.load(); ++i) {
        const int64_t old = stale.load();
        if (old != OSBASE_NO_HANDLE && (sys_SetEvent(old) != ERR_INVALID_HANDLE ||
                                        sys_WaitForSingleObject(old, 0) != ERR_INVALID_HANDLE)) {
          ++bad_results;
        }
        const int r = sys_WaitForSingleObject(live.load(), 0);
        if (r != OSBASE_WAIT_TIMEOUT && r != ERR_INVALID_HANDLE) ++bad_results;
      }
    });
  }
  std::vector<int64_t> kept;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t current = live.load();
    if (current == OSBASE_NO_HANDLE) {
      ADD_FAILURE() << "no event in round " << round;
      break;
    }
    sys_Sleep(0);
    EXPECT_EQ(sys_WaitForSingleObject(current, 0), OSBASE_WAIT_TIMEOUT) << "round " << round;
    sys_CloseHandle(current);
    stale = current;  // closed before anyone sees it as stale
    live = sys_CreateEvent(round % 2, 0, nullptr);
    kept.push_back(sys_CreateEvent(1, 0, nullptr));
    EXPECT_NE(kept.back(), OSBASE_NO_HANDLE);
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad_results, 0);
  sys_CloseHandle(live);
  for (int64_t h : kept) {
    EXPECT_EQ(sys_ResetEvent(h), 0);
    sys_CloseHandle(h);
    EXPECT_EQ(sys_ResetEvent(h), ERR_INVALID_HANDLE);
  }
}

// ---- Events ------------------------------------------------------------------------------------

TEST(Event, ManualStaysSignalledAutoLetsOneWaitThrough) {
  struct Case {
    int manual;
    int initial;
  };
  const Case cases[] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    Handle e(sys_CreateEvent(c.manual, c.initial, nullptr));
    ASSERT_NE(e.h, OSBASE_NO_HANDLE);
    if (c.initial) {
      EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), 0);
    }
    // An auto event gave its initial signal to the wait above; a manual one still holds it.
    const int after_first = c.manual && c.initial ? 0 : OSBASE_WAIT_TIMEOUT;
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), after_first);

    ASSERT_EQ(sys_SetEvent(e.h), 0);
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), 0);
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), c.manual ? 0 : OSBASE_WAIT_TIMEOUT);
    ASSERT_EQ(sys_SetEvent(e.h), 0);
    ASSERT_EQ(sys_ResetEvent(e.h), 0);
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), OSBASE_WAIT_TIMEOUT);
  }
}

TEST(Event, CreateRefusesNamedEvents) {
  EXPECT_EQ(sys_CreateEvent(1, 0, "shared"), OSBASE_NO_HANDLE);
}

TEST(Event, WaitReturnsTimeoutAfterTheLimit) {
  Handle e(sys_CreateEvent(0, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  const int64_t start = NowMs();
  EXPECT_EQ(sys_WaitForSingleObject(e.h, 150), OSBASE_WAIT_TIMEOUT);
  const int64_t took = NowMs() - start;
  EXPECT_GE(took, 100);
  EXPECT_LT(took, kLongMs);
}

TEST(Event, SetFromAnotherThreadWakesAWaiterWithoutLimit) {
  Handle e(sys_CreateEvent(0, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  std::atomic<int> result{1};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    result = sys_WaitForSingleObject(e.h, -1);
    woken = true;
  });
  sys_Sleep(kQuietMs);
  EXPECT_FALSE(woken);
  ASSERT_EQ(sys_SetEvent(e.h), 0);
  EXPECT_TRUE(WaitFor([&] { return woken.load(); }, kLongMs));
  waiter.join();
  EXPECT_EQ(result, 0);
}

// Starts `count` threads that each wait once on `event` without limit; `woken` counts them out.
std::vector<std::thread> StartWaiters(int count, int64_t event, std::atomic<int>& woken) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([event, &woken] {
      if (sys_WaitForSingleObject(event, -1) == 0) ++woken;
    });
  }
  return threads;
}

TEST(Event, AutoResetReleasesOneWaiterPerSignal) {
  Handle e(sys_CreateEvent(0, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads = StartWaiters(kWaiters, e.h, woken);
  for (int i = 1; i <= kWaiters; ++i) {
    ASSERT_EQ(sys_SetEvent(e.h), 0);
    EXPECT_TRUE(WaitFor([&] { return woken.load() >= i; }, kLongMs));
    sys_Sleep(50);
    EXPECT_EQ(woken, i) << "one signal released more than one waiter";
  }
  for (auto& t : threads) t.join();
}

TEST(Event, ManualResetReleasesEveryWaiter) {
  Handle e(sys_CreateEvent(1, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads = StartWaiters(kWaiters, e.h, woken);
  ASSERT_EQ(sys_SetEvent(e.h), 0);
  EXPECT_TRUE(WaitFor([&] { return woken.load() == kWaiters; }, kLongMs));
  for (auto& t : threads) t.join();
}

TEST(Event, ClosingWhileAnotherThreadWaitsIsSafe) {
  const int64_t e = sys_CreateEvent(1, 0, nullptr);
  ASSERT_NE(e, OSBASE_NO_HANDLE);
  std::atomic<bool> waiting{false};
  std::atomic<int> result{1};
  std::thread waiter([&] {
    waiting = true;
    result = sys_WaitForSingleObject(e, 300);
  });
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }, kLongMs));
  sys_Sleep(50);
  sys_CloseHandle(e);
  waiter.join();
  // Either the wait had begun (and ran out) or it found the handle already closed.
  EXPECT_TRUE(result == OSBASE_WAIT_TIMEOUT || result == ERR_INVALID_HANDLE) << result;
  EXPECT_EQ(sys_SetEvent(e), ERR_INVALID_HANDLE);
}

// ---- Threads -----------------------------------------------------------------------------------

struct Gate {
  int64_t go = OSBASE_NO_HANDLE;
  std::atomic<bool> done{false};
  std::atomic<std::thread::id> ran_on{};
};

int WaitAtGate(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  gate->ran_on = std::this_thread::get_id();
  sys_WaitForSingleObject(gate->go, -1);
  gate->done = true;  // last touch of the gate: the test may end once it sees this
  return 0;
}

TEST(Thread, WaitReturnsWhenTheThreadEnds) {
  Gate gate;
  Handle go(sys_CreateEvent(1, 0, nullptr));
  gate.go = go.h;
  Handle thread(sys_CreateThread(WaitAtGate, &gate, 0));
  ASSERT_NE(thread.h, OSBASE_NO_HANDLE);
  EXPECT_EQ(sys_WaitForSingleObject(thread.h, 100), OSBASE_WAIT_TIMEOUT);
  EXPECT_FALSE(gate.done);
  ASSERT_EQ(sys_SetEvent(go.h), 0);
  EXPECT_EQ(sys_WaitForSingleObject(thread.h, -1), 0);
  EXPECT_TRUE(gate.done);
  EXPECT_NE(gate.ran_on.load(), std::this_thread::get_id());
  EXPECT_EQ(sys_WaitForSingleObject(thread.h, 0), 0) << "an ended thread stays ended";
}

TEST(Thread, ClosingTheHandleOfARunningThreadLetsItRunOn) {
  Gate gate;
  Handle go(sys_CreateEvent(1, 0, nullptr));
  gate.go = go.h;
  const int64_t thread = sys_CreateThread(WaitAtGate, &gate, 0);
  ASSERT_NE(thread, OSBASE_NO_HANDLE);
  ASSERT_TRUE(WaitFor([&] { return gate.ran_on.load() != std::thread::id(); }, kLongMs));
  sys_CloseHandle(thread);
  EXPECT_EQ(sys_WaitForSingleObject(thread, 0), ERR_INVALID_HANDLE);
  EXPECT_FALSE(gate.done);
  ASSERT_EQ(sys_SetEvent(go.h), 0);
  EXPECT_TRUE(WaitFor([&] { return gate.done.load(); }, kLongMs));
}

TEST(Thread, CreateRejectsBadArguments) {
  Gate gate;
  EXPECT_EQ(sys_CreateThread(nullptr, &gate, 0), OSBASE_NO_HANDLE);
  EXPECT_EQ(sys_CreateThread(WaitAtGate, &gate, 1), OSBASE_NO_HANDLE);
}

TEST(Thread, SleepLastsAtLeastTheTimeAsked) {
  for (int ms : {1, 30, 120}) {
    const int64_t start = NowMs();
    sys_Sleep(ms);
    const int64_t took = NowMs() - start;
    EXPECT_GE(took, ms);
    EXPECT_LT(took, ms + kLongMs);
  }
}

// ---- Thread pool -------------------------------------------------------------------------------

// Tasks that each wait until all of them have started: they can finish only when the pool runs
// every one of them at once. Static, so that tasks left over by a failure never outlive it.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;   // guarded by mu
  int met = 0;       // guarded by mu: tasks that saw everyone start
  int finished = 0;  // guarded by mu
  int expected = 0;  // guarded by mu
};
Rendezvous rendezvous;

int MeetTheOthers(void* arg) {
  auto* r = static_cast<Rendezvous*>(arg);
  std::unique_lock<std::mutex> lock(r->mu);
  ++r->started;
  r->cv.notify_all();
  if (r->cv.wait_for(lock, std::chrono::seconds(60), [r] { return r->started >= r->expected; })) {
    ++r->met;
  }
  ++r->finished;
  r->cv.notify_all();
  return 0;
}

TEST(Pool, GrowsSoThatTasksWaitingForEachOtherAllRun) {
  constexpr int kTasks = 200;
  Rendezvous& r = rendezvous;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.started = r.met = r.finished = 0;  // a repeated run starts afresh
    r.expected = kTasks;
  }
  for (int i = 0; i < kTasks; ++i) ASSERT_GE(pool_thread(MeetTheOthers, &r), 0) << "task " << i;
  std::unique_lock<std::mutex> lock(r.mu);
  EXPECT_TRUE(r.cv.wait_for(lock, std::chrono::seconds(90), [&] { return r.finished == kTasks; }));
  EXPECT_EQ(r.met, kTasks);
}

struct Probe {
  std::atomic<int> runs{0};
  std::atomic<bool> off_caller{true};
  std::thread::id caller;
};

int CountRun(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  if (std::this_thread::get_id() == p->caller) p->off_caller = false;
  ++p->runs;
  return 0;
}

TEST(Pool, RunsEachTaskOnceOnAPoolThreadAndReusesThreads) {
  static Probe probe;
  probe.caller = std::this_thread::get_id();
  probe.runs = 0;  // a repeated run starts afresh
  constexpr int kTasks = 100;
  // One after the other: after the first, an idle thread is there to take each next task.
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_GE(pool_thread(CountRun, &probe), 0);
    ASSERT_TRUE(WaitFor([&] { return probe.runs.load() == i + 1; }, kLongMs)) << "task " << i;
  }
  EXPECT_TRUE(probe.off_caller);
  EXPECT_LT(pool_thread(nullptr, &probe), 0);
}

// Counts the pool threads that have ended: each task leaves a thread-local mark on its thread,
// and a thread's marks are destroyed when it exits.
std::atomic<int> g_threads_ended{0};
struct EndMark {
  bool set = false;
  ~EndMark() {
    if (set) g_threads_ended.fetch_add(1);
  }
};
thread_local EndMark t_end_mark;

int MarkAndMeet(void* arg) {
  t_end_mark.set = true;
  return MeetTheOthers(arg);
}

constexpr const char* kIdleChildEnv = "OSBASE_TEST_IDLE_CHILD";
constexpr const char* kIdleLimitEnv = "OSBASE_POOL_IDLE_MS";
constexpr int kIdleTasks = 12;
constexpr int kKeptIdle = 4;  // what the pool keeps of its idle threads, whatever the limit

TEST(Pool, IdleThreadsBeyondTheKeptOnesEndAfterTheConfiguredLimit) {
  // The pool reads its idle limit once, when it is made: in a process of its own.
  EXPECT_EQ(testsupport::RunSelf("PoolChild.IdleThreadsEnd", kIdleChildEnv, "1"), 0);
}

TEST(PoolChild, IdleThreadsEnd) {
  if (std::getenv(kIdleChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  // Far below the default, so threads that end within the wait below were ended by this setting.
  const testsupport::ScopedEnv limit(kIdleLimitEnv, "100");
  Rendezvous& r = rendezvous;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.started = r.met = r.finished = 0;
    r.expected = kIdleTasks;
  }
  for (int i = 0; i < kIdleTasks; ++i) ASSERT_GE(pool_thread(MarkAndMeet, &r), 0);
  {
    std::unique_lock<std::mutex> lock(r.mu);
    ASSERT_TRUE(
        r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.finished == kIdleTasks; }));
  }
  // All twelve met, so twelve threads ran them; all but the kept ones end, and those stay.
  EXPECT_TRUE(WaitFor([] { return g_threads_ended.load() >= kIdleTasks - kKeptIdle; }, 5000))
      << g_threads_ended.load() << " threads ended";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(g_threads_ended.load(), kIdleTasks - kKeptIdle);
}

// ---- TCP sockets -------------------------------------------------------------------------------

// A connected loopback pair: `ours` is driven through osbase, `peer` through the raw fixture.
struct TcpPair {
  RawListener listener;
  RawSocket ours;
  RawSocket peer;
  bool Open() {
    if (!listener.valid() || !ours.Connect(listener.port())) return false;
    peer = listener.Accept();
    return peer.valid();
  }
};

TEST(TcpSocket, SendAndRecvCarryBytesBothWays) {
  TcpPair pair;
  ASSERT_TRUE(pair.Open());
  const std::string out = "hello, peer";
  EXPECT_EQ(sys_Send(pair.ours.fd(), out.data(), static_cast<int>(out.size())),
            static_cast<int>(out.size()));
  const std::vector<uint8_t> got = pair.peer.Recv(out.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), out);

  const std::string in = "and back again";
  ASSERT_TRUE(pair.peer.Send(in.data(), in.size()));
  std::string received;
  char buf[64];
  for (int i = 0; i < 100 && received.size() < in.size(); ++i) {
    const int n = sys_Recv(pair.ours.fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, in);
}

TEST(TcpSocket, SendOfALargeBufferLoopsUntilEveryByteIsOut) {
  TcpPair pair;
  ASSERT_TRUE(pair.Open());
  constexpr size_t kSize = 8 << 20;  // far beyond the socket buffers: many partial sends
  std::vector<uint8_t> data(kSize);
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  std::vector<uint8_t> got;
  std::thread reader([&] { got = pair.peer.Recv(kSize, 60000); });
  EXPECT_EQ(sys_Send(pair.ours.fd(), data.data(), static_cast<int>(kSize)),
            static_cast<int>(kSize));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(TcpSocket, RecvReportsCloseAndResetAsNotConnected) {
  struct Case {
    const char* name;
    bool peer_leaves_data_unread;  // closing with unread data resets the connection
  };
  for (const Case& c : {Case{"orderly close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    ASSERT_TRUE(pair.Open());
    if (c.peer_leaves_data_unread) {
      ASSERT_EQ(sys_Send(pair.ours.fd(), "unread", 6), 6);
      sys_Sleep(50);  // let the bytes reach the peer before it closes
    }
    pair.peer.Close();
    char buf[16];
    EXPECT_EQ(sys_Recv(pair.ours.fd(), buf, sizeof buf), ERR_NOT_CONNECTED);
  }
}

TEST(TcpSocket, SendAfterPeerCloseGivesNotConnectedWithoutASignal) {
  TcpPair pair;
  ASSERT_TRUE(pair.Open());
  pair.peer.Close();
  // The first sends may still be taken by the local stack; the peer's reset then fails the next.
  // A SIGPIPE would end the whole test process here.
  std::vector<char> chunk(64 * 1024, 'x');
  int rc = 0;
  for (int i = 0; i < 200 && rc != ERR_NOT_CONNECTED; ++i) {
    rc = sys_Send(pair.ours.fd(), chunk.data(), static_cast<int>(chunk.size()));
    if (rc != ERR_NOT_CONNECTED) {
      ASSERT_EQ(rc, static_cast<int>(chunk.size()));
      sys_Sleep(10);
    }
  }
  EXPECT_EQ(rc, ERR_NOT_CONNECTED);
}

TEST(TcpSocket, SelectWaitsForDataOrCloseAndTimesOut) {
  TcpPair quiet, busy;
  ASSERT_TRUE(quiet.Open());
  ASSERT_TRUE(busy.Open());
  const int both[] = {quiet.ours.fd(), busy.ours.fd()};

  const int64_t start = NowMs();
  EXPECT_EQ(sys_Select(both, 2, 150), OSBASE_SELECT_TIMEOUT);
  const int64_t took = NowMs() - start;
  EXPECT_GE(took, 100);
  EXPECT_LT(took, kLongMs);

  ASSERT_TRUE(busy.peer.Send("!", 1));
  EXPECT_EQ(sys_Select(both, 2, kLongMs), 0);
  char c = 0;
  EXPECT_EQ(sys_Recv(busy.ours.fd(), &c, 1), 1);
  EXPECT_EQ(sys_Select(both, 2, 50), OSBASE_SELECT_TIMEOUT) << "nothing left to read";

  quiet.peer.Close();
  EXPECT_EQ(sys_Select(both, 2, kLongMs), 0) << "a closed connection is readable";
  EXPECT_EQ(sys_Recv(quiet.ours.fd(), &c, 1), ERR_NOT_CONNECTED);

  EXPECT_EQ(sys_Select(nullptr, 1, 0), ERR_FAILED);
  EXPECT_EQ(sys_Select(both, 0, 0), ERR_FAILED);
}

// ---- UDP sockets -------------------------------------------------------------------------------

// Binds `sock` to a port that was free a moment ago, trying again if another test took it.
bool BindFreePort(int sock, const char* ip, uint16_t* port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t p = testsupport::FreeTcpPort();
    if (p != 0 && sys_Bind(sock, ip, p) == 0) {
      *port = p;
      return true;
    }
  }
  return false;
}

struct Udp {
  Udp() : sock(sys_Socket(2, 2, 0)) {}
  ~Udp() { sys_CloseSocket(sock); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int sock;
};

TEST(UdpSocket, DatagramRoundTripReportsTheSender) {
  Udp receiver, sender;
  ASSERT_GE(receiver.sock, 0);
  ASSERT_GE(sender.sock, 0);
  uint16_t rport = 0, sport = 0;
  ASSERT_TRUE(BindFreePort(receiver.sock, "127.0.0.1", &rport));
  ASSERT_TRUE(BindFreePort(sender.sock, "127.0.0.1", &sport));

  ASSERT_EQ(sys_SendTo(sender.sock, "127.0.0.1", rport, "ping", 4), 4);
  const int one[] = {receiver.sock};
  ASSERT_EQ(sys_Select(one, 1, kLongMs), 0);
  char buf[32] = {};
  char ip[16];
  std::memset(ip, 'z', sizeof ip);
  uint16_t from = 0;
  ASSERT_EQ(sys_RecvFrom(receiver.sock, buf, sizeof buf, ip, &from), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(from, sport);

  // A datagram longer than the buffer: the start arrives, the rest is dropped, the next is whole.
  ASSERT_EQ(sys_SendTo(sender.sock, "127.0.0.1", rport, "0123456789", 10), 10);
  ASSERT_EQ(sys_SendTo(sender.sock, "127.0.0.1", rport, "ok", 2), 2);
  ASSERT_EQ(sys_Select(one, 1, kLongMs), 0);
  char small[4];
  ASSERT_EQ(sys_RecvFrom(receiver.sock, small, sizeof small, ip, &from), 4);
  EXPECT_EQ(std::string(small, 4), "0123");
  ASSERT_EQ(sys_Select(one, 1, kLongMs), 0);
  ASSERT_EQ(sys_RecvFrom(receiver.sock, buf, sizeof buf, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
}

TEST(UdpSocket, BindIsExclusive) {
  Udp first;
  ASSERT_GE(first.sock, 0);
  uint16_t port = 0;
  ASSERT_TRUE(BindFreePort(first.sock, "127.0.0.1", &port));
  for (const char* ip : {"127.0.0.1", "0", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(ip ? ip : "(null)");
    Udp second;
    ASSERT_GE(second.sock, 0);
    EXPECT_EQ(sys_Bind(second.sock, ip, port), ERR_FAILED);
  }
  // The port itself is usable: once the first socket lets go, another takes it.
  sys_CloseSocket(first.sock);
  first.sock = -1;
  Udp third;
  EXPECT_EQ(sys_Bind(third.sock, "127.0.0.1", port), 0);
}

TEST(UdpSocket, RejectsBadArguments) {
  EXPECT_EQ(sys_Socket(99, 2, 0), -1);
  EXPECT_EQ(sys_Socket(2, 7, 0), -1);
  Udp u;
  ASSERT_GE(u.sock, 0);
  for (const char* ip : {"1.2.3", "256.0.0.1", "localhost", " 127.0.0.1"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(sys_Bind(u.sock, ip, 0), ERR_FAILED);
    EXPECT_EQ(sys_SendTo(u.sock, ip, 9, "x", 1), ERR_FAILED);
  }
  EXPECT_EQ(sys_Bind(u.sock, "127.0.0.1", 65536), ERR_FAILED);
  EXPECT_EQ(sys_Bind(u.sock, "127.0.0.1", -1), ERR_FAILED);
  EXPECT_EQ(sys_SendTo(u.sock, nullptr, 9, "x", 1), ERR_FAILED) << "no address to send to";
  sys_CloseSocket(-1);
}

// ---- Dynamic loading ---------------------------------------------------------------------------

#ifdef _WIN32
const char kOsbaseFile[] = "osbase.dll";
const char kLibraryExtension[] = ".dll";
#else
const char kOsbaseFile[] = "libosbase.so";
const char kLibraryExtension[] = ".so";
#endif

// The directory of this test program, where the build puts osbase too.
fs::path ProgramDirectory() {
#ifdef _WIN32
  const char* path = _pgmptr;  // the full path of the program, set by the C run-time
  if (path == nullptr) return fs::path();
  return fs::absolute(path).parent_path();
#else
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

using IpCheck = int (*)(const char*);

IpCheck IpCheckOf(int64_t library) {
  return reinterpret_cast<IpCheck>(sys_GetProcAddress(library, "chk_ipaddress"));
}

TEST(Library, LoadsASiblingOfOsbaseByBareName) {
  const int64_t lib = sys_LoadLibrary(kOsbaseFile);
  ASSERT_NE(lib, OSBASE_NO_HANDLE);
  const IpCheck check = IpCheckOf(lib);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check("10.0.0.1"), 1);
  EXPECT_EQ(check("10.0.0"), 0);
  EXPECT_EQ(sys_GetProcAddress(lib, "no_such_function"), nullptr);
  EXPECT_EQ(sys_GetProcAddress(lib, nullptr), nullptr);
  sys_FreeLibrary(lib);
  EXPECT_EQ(sys_GetProcAddress(lib, "chk_ipaddress"), nullptr) << "a freed handle still works";
}

TEST(Library, MissingOrEmptyNamesFail) {
  const std::string missing = std::string("osbase_no_such_library") + kLibraryExtension;
  EXPECT_EQ(sys_LoadLibrary(missing.c_str()), OSBASE_NO_HANDLE);
  EXPECT_EQ(sys_LoadLibrary(""), OSBASE_NO_HANDLE);
  EXPECT_EQ(sys_LoadLibrary(nullptr), OSBASE_NO_HANDLE);
}

// Restores the working directory at the end of a scope.
struct ScopedCwd {
  explicit ScopedCwd(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old); }
  fs::path old;
};

TEST(Library, BareNameIsNeverLoadedFromTheWorkingDirectory) {
  const fs::path own = ProgramDirectory() / kOsbaseFile;
  ASSERT_TRUE(fs::exists(own)) << own;
  testsupport::TempDir dir;
  const std::string name = std::string("osbase_cwd_probe") + kLibraryExtension;
  const fs::path copy = fs::path(dir.path()) / name;
  fs::copy_file(own, copy);  // a real library, loadable from where it lies
  {
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(sys_LoadLibrary(name.c_str()), OSBASE_NO_HANDLE);
    // With a directory part the same file loads, from the working directory or by full path.
    const std::string relative = (fs::path(".") / name).string();
    const std::string full = copy.string();
    for (const std::string& path : {relative, full}) {
      SCOPED_TRACE(path);
      const int64_t lib = sys_LoadLibrary(path.c_str());
      ASSERT_NE(lib, OSBASE_NO_HANDLE);
      const IpCheck check = IpCheckOf(lib);
      ASSERT_NE(check, nullptr);
      EXPECT_EQ(check("192.168.0.1"), 1);
      sys_FreeLibrary(lib);
    }
  }
}

// ---- Memory and strings ------------------------------------------------------------------------

TEST(Strings, MemForwardMovesBytesBackEvenWhenTheyOverlap) {
  struct Case {
    int from;
    int length;
    int distance;
    const char* expected;
  };
  const Case cases[] = {
      {3, 7, 3, "3456789789"},  // overlapping
      {1, 9, 1, "1234567899"},  // overlapping by all but one byte
      {6, 2, 5, "0673456789"},  // apart
      {4, 0, 4, "0123456789"},  // nothing to move
  };
  for (const Case& c : cases) {
    char buf[] = "0123456789";
    mem_forward(buf + c.from, c.length, c.distance);
    EXPECT_STREQ(buf, c.expected) << c.from << " " << c.length << " " << c.distance;
  }
}

TEST(Strings, ChkIpAddressAcceptsOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0.0.0.0", true},       {"127.0.0.1", true},  {"255.255.255.255", true},
      {"192.168.100.9", true}, {"1.22.133.0", true}, {"", false},
      {"1.2.3", false},        {"1.2.3.4.5", false}, {"256.0.0.1", false},
      {"1.2.3.256", false},    {"999.1.1.1", false}, {"1234.1.1.1", false},
      {"01.2.3.4", false},     {"1.2.3.04", false},  {"000.0.0.0", false},
      {"+1.2.3.4", false},     {"1.-2.3.4", false},  {" 1.2.3.4", false},
      {"1.2.3.4 ", false},     {"1.2.3.4\n", false}, {"1. 2.3.4", false},
      {"1..3.4", false},       {"1.2.3.", false},    {".1.2.3", false},
      {"a.b.c.d", false},      {"1.2.3.4a", false},  {"0x7f.0.0.1", false},
      {"1,2,3,4", false},      {"localhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chk_ipaddress(c.text) != 0, c.valid) << '"' << c.text << '"';
  }
  EXPECT_EQ(chk_ipaddress(nullptr), 0);
}

TEST(Strings, GetStrTypeTellsIntegersFromFractionsFromTheRest) {
  struct Case {
    const char* text;
    int type;
  };
  const Case cases[] = {
      {"0", 1},    {"123", 1},  {"-7", 1},  {"+42", 1},   {"007", 1}, {"3.14", 2},
      {"-0.5", 2}, {"+1.0", 2}, {".5", 2},  {"", 0},      {"-", 0},   {"+", 0},
      {"5.", 0},   {".", 0},    {"-.", 0},  {"1.2.3", 0}, {"12a", 0}, {" 1", 0},
      {"1 ", 0},   {"1e5", 0},  {"--1", 0}, {"+-1", 0},   {"abc", 0}, {"1,5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_str_type(c.text, 0), c.type) << '"' << c.text << '"';
  }
  EXPECT_EQ(get_str_type(nullptr, 0), 0);
}

TEST(Strings, CommStrcpyCopiesWithTheTerminator) {
  char dest[16];
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(comm_strcpy(dest, "abc", 0), 0);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], 'x') << "wrote past the terminator";
  EXPECT_EQ(comm_strcpy(dest, "", 0), 0);
  EXPECT_STREQ(dest, "");
  EXPECT_EQ(comm_strcpy(nullptr, "abc", 0), ERR_FAILED);
  EXPECT_EQ(comm_strcpy(dest, nullptr, 0), ERR_FAILED);
}

// ---- Error descriptions ------------------------------------------------------------------------

const int kStandardCodes[] = {
    ERR_FAILED,     ERR_WAIT_REPLY, ERR_INVALID_HANDLE, ERR_NOT_CONNECTED, ERR_NO_CALLBACK,
    ERR_OVER_LIMIT, ERR_BAD_ID,     ERR_EXISTS,         ERR_STATE,         ERR_BAD_IP,
    ERR_SEND,       ERR_PARSE,      ERR_UNSUPPORTED};

TEST(ErrDesc, EveryStandardCodeHasItsOwnBuiltInText) {
  std::set<std::string> texts;
  for (int code : kStandardCodes) {
    char buf[256];
    std::memset(buf, 0x7f, sizeof buf);
    ASSERT_EQ(get_err_descs(code, buf), 0) << code;
    ASSERT_NE(std::memchr(buf, '\0', sizeof buf), nullptr) << code;
    EXPECT_GT(std::strlen(buf), 5u) << code;
    texts.insert(buf);
  }
  EXPECT_EQ(texts.size(), std::size(kStandardCodes));
}

TEST(ErrDesc, StoredTextReplacesEarlierOnesAndUnknownCodesSaySo) {
  static int run = 0;  // a code of its own for each repeated run, never stored before
  const int code = 424242 + 1000 * ++run;
  char buf[256];
  EXPECT_EQ(get_err_descs(code, buf), ERR_FAILED);
  EXPECT_NE(std::strstr(buf, std::to_string(code).c_str()), nullptr) << buf;
  ASSERT_EQ(set_err_desc(code, "first"), 0);
  ASSERT_EQ(get_err_descs(code, buf), 0);
  EXPECT_STREQ(buf, "first");
  ASSERT_EQ(set_err_desc(code, "second"), 0);
  ASSERT_EQ(get_err_descs(code, buf), 0);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(set_err_desc(code, nullptr), ERR_FAILED);
  EXPECT_EQ(get_err_descs(code, nullptr), ERR_FAILED);

  // A stored text also wins over a built-in one.
  char original[256];
  ASSERT_EQ(get_err_descs(ERR_SEND, original), 0);
  ASSERT_EQ(set_err_desc(ERR_SEND, "our own words"), 0);
  ASSERT_EQ(get_err_descs(ERR_SEND, buf), 0);
  EXPECT_STREQ(buf, "our own words");
  ASSERT_EQ(set_err_desc(ERR_SEND, original), 0);
}

TEST(ErrDesc, LongTextIsCutAndTerminatedWithinTheBuffer) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_EQ(set_err_desc(515151, text.c_str()), 0);
  char buf[300];
  std::memset(buf, 0x5a, sizeof buf);
  ASSERT_EQ(get_err_descs(515151, buf), 0);
  EXPECT_EQ(std::strlen(buf), 255u);
  EXPECT_EQ(std::string(buf), text.substr(0, 255));
  for (size_t i = 256; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5a) << "wrote byte " << i;
}

TEST(ErrDesc, ConcurrentSetsAndGetsSeeWholeTexts) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const std::string texts[2] = {"alpha alpha alpha", "omega omega omega omega"};
  ASSERT_EQ(set_err_desc(616161, texts[0].c_str()), 0);
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      char buf[256];
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          set_err_desc(616161, texts[i % 2].c_str());
        } else if (get_err_descs(616161, buf) != 0 || (buf != texts[0] && buf != texts[1])) {
          ++torn;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
}

// ---- Message facility --------------------------------------------------------------------------

// What a recording callback saw. Used on one thread at a time.
struct Inbox {
  int result = 0;
  std::vector<std::pair<std::string, int>> got;
};

int Record(const char* text, int value, void* context) {
  auto* inbox = static_cast<Inbox*>(context);
  inbox->got.emplace_back(text, value);
  return inbox->result;
}

int RecordToo(const char* text, int value, void* context) {
  return Record(text, value, context);
}

using Got = std::vector<std::pair<std::string, int>>;

TEST(Message, DeliversToEveryRegistrationAndSumsTheResults) {
  Inbox a, b;
  a.result = 2;
  b.result = 30;
  ASSERT_EQ(regist_message(Record, &a), 0);
  ASSERT_EQ(regist_message(Record, &b), 0);
  EXPECT_EQ(send_messages(7, "hi"), 32);
  EXPECT_EQ(a.got, (Got{{"hi", 7}}));
  EXPECT_EQ(b.got, (Got{{"hi", 7}}));

  ASSERT_EQ(regist_message(Record, &a), 0);  // the same pair again: called once more
  EXPECT_EQ(send_messages(-1, "twice"), 34);
  EXPECT_EQ(a.got.size(), 3u);
  EXPECT_EQ(b.got.size(), 2u);

  EXPECT_EQ(unregist_message(Record), 3);
  EXPECT_EQ(send_messages(0, "nobody"), 0);
  EXPECT_EQ(a.got.size(), 3u);
  EXPECT_EQ(regist_message(nullptr, &a), ERR_FAILED);
}

TEST(Message, UnregisteringOneCallbackOrContextLeavesTheOthers) {
  Inbox a, b, c;
  ASSERT_EQ(regist_message(Record, &a), 0);
  ASSERT_EQ(regist_message(Record, &b), 0);
  ASSERT_EQ(regist_message(RecordToo, &c), 0);

  EXPECT_EQ(unregist_message(RecordToo), 1);
  send_messages(1, "one");
  EXPECT_EQ(a.got.size(), 1u);
  EXPECT_EQ(b.got.size(), 1u);
  EXPECT_TRUE(c.got.empty());

  EXPECT_EQ(unregist_message_ctx(Record, &a, 1), 1);
  EXPECT_EQ(unregist_message_ctx(Record, &c, 1), 0) << "no such pair";
  send_messages(2, "two");
  EXPECT_EQ(a.got.size(), 1u);
  EXPECT_EQ(b.got, (Got{{"one", 1}, {"two", 2}}));

  EXPECT_EQ(unregist_message(Record), 1);
}

// A callback that rearranges the registrations from inside a delivery.
struct Rearranger {
  int calls = 0;
  int self_ended = -1;
  Inbox* victim = nullptr;  // registered after us: ended before its turn
  Inbox* late = nullptr;    // registered by us: not part of the delivery under way
};

int Rearrange(const char*, int, void* context) {
  auto* r = static_cast<Rearranger*>(context);
  ++r->calls;
  r->self_ended = unregist_message_ctx(Rearrange, r, 1);
  unregist_message_ctx(Record, r->victim, 1);
  regist_message(RecordToo, r->late);
  return 0;
}

TEST(Message, CallbacksMayRegisterAndUnregisterDuringADelivery) {
  Inbox victim, late;
  Rearranger r;
  r.victim = &victim;
  r.late = &late;
  ASSERT_EQ(regist_message(Rearrange, &r), 0);
  ASSERT_EQ(regist_message(Record, &victim), 0);

  send_messages(1, "first");
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.self_ended, 1);
  EXPECT_TRUE(victim.got.empty()) << "an ended registration was still called";
  EXPECT_TRUE(late.got.empty());

  send_messages(2, "second");
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(victim.got.empty());
  EXPECT_EQ(late.got, (Got{{"second", 2}}));
  EXPECT_EQ(unregist_message(RecordToo), 1);
}

// A callback that sends again from inside its own delivery and ends itself in the nested one:
// the unregistration must not wait for the outer delivery, which runs on the same thread.
struct Nested {
  int calls = 0;
  int ended = -1;
};

int SendAgainThenEnd(const char*, int depth, void* context) {
  auto* n = static_cast<Nested*>(context);
  ++n->calls;
  if (depth == 0) {
    send_messages(1, "nested");
  } else {
    n->ended = unregist_message_ctx(SendAgainThenEnd, n, 1);
  }
  return 1;
}

TEST(Message, UnregistCtxInsideANestedDeliveryOfTheSameRegistrationReturns) {
  Nested n;
  ASSERT_EQ(regist_message(SendAgainThenEnd, &n), 0);
  EXPECT_EQ(send_messages(0, "outer"), 1);
  EXPECT_EQ(n.calls, 2);
  EXPECT_EQ(n.ended, 1);
  send_messages(0, "after");
  EXPECT_EQ(n.calls, 2);
}

// A callback that blocks until the test lets it go.
struct Blocker {
  int64_t release = OSBASE_NO_HANDLE;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
};

int BlockUntilReleased(const char*, int, void* context) {
  auto* b = static_cast<Blocker*>(context);
  ++b->calls;
  b->inside = true;
  sys_WaitForSingleObject(b->release, 30000);
  b->finished = true;
  return 0;
}

TEST(Message, UnregistCtxWaitsForADeliveryRunningOnAnotherThread) {
  Blocker blocker;
  Handle release(sys_CreateEvent(1, 0, nullptr));
  blocker.release = release.h;
  Inbox bystander;
  ASSERT_EQ(regist_message(BlockUntilReleased, &blocker), 0);
  ASSERT_EQ(regist_message(Record, &bystander), 0);

  std::thread sender([] { send_messages(5, "slow"); });
  ASSERT_TRUE(WaitFor([&] { return blocker.inside.load(); }, kLongMs));

  std::atomic<bool> returned{false};
  std::atomic<int> ended{-1};
  std::atomic<bool> finished_when_returned{false};
  std::thread unregistering([&] {
    ended = unregist_message_ctx(BlockUntilReleased, &blocker, 1);
    finished_when_returned = blocker.finished.load();
    returned = true;
  });
  sys_Sleep(kQuietMs);
  EXPECT_FALSE(returned) << "returned while a delivery to the registration was running";
  ASSERT_EQ(sys_SetEvent(release.h), 0);
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }, kLongMs));
  unregistering.join();
  sender.join();
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(finished_when_returned);

  send_messages(6, "later");
  EXPECT_EQ(blocker.calls, 1);
  EXPECT_EQ(bystander.got, (Got{{"slow", 5}, {"later", 6}}));
  EXPECT_EQ(unregist_message(Record), 1);
}

TEST(Message, UnregistCtxWithoutWaitReturnsAtOnceAndStopsNewDeliveries) {
  Blocker blocker;
  Handle release(sys_CreateEvent(1, 0, nullptr));
  blocker.release = release.h;
  ASSERT_EQ(regist_message(BlockUntilReleased, &blocker), 0);

  std::thread sender([] { send_messages(5, "slow"); });
  ASSERT_TRUE(WaitFor([&] { return blocker.inside.load(); }, kLongMs));
  // Returns although the delivery on the sender's thread is still blocked in the callback.
  EXPECT_EQ(unregist_message_ctx(BlockUntilReleased, &blocker, 0), 1);
  EXPECT_FALSE(blocker.finished);
  send_messages(6, "after");  // no new delivery begins
  EXPECT_EQ(blocker.calls, 1);
  ASSERT_EQ(sys_SetEvent(release.h), 0);
  sender.join();
  EXPECT_TRUE(blocker.finished);
  EXPECT_EQ(blocker.calls, 1);
}

}  // namespace
