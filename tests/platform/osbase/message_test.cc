// osbase: the message facility (message.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

using testsupport::WaitFor;
using namespace osbase_test;  // NOLINT: the fixtures of these tests

namespace {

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
