// The send queue on its own, over a real loopback connection: frames leave whole and in order
// from the one thread that writes, only replies come back to be finished, frames queued behind
// wait for the next writer, a sender never writes while the socket is full, and the loss of the
// connection fails what waits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "loop/io_loop.h"
#include "loop/poller.h"
#include "netfun/send_queue.h"
#include "rpcwire.h"
#include "test_support.h"

namespace {

// The loop client the queue names for its write interest. It is never attached to a loop
// thread, so the queue's requests to watch for room change nothing: the test writes instead.
struct Unattached : rpcwire::loop::Client {
  bool OnTick(uint32_t) override { return false; }
  void OnReadable() override {}
  void OnWritable() override {}
};

// A connected pair on 127.0.0.1: `writer` is the queue's non-blocking socket, `reader` the peer.
struct Link {
  testsupport::RawListener listener;
  testsupport::RawSocket writer;
  testsupport::RawSocket reader;
  bool Open() {
    if (!listener.valid() || !writer.Connect(listener.port())) return false;
    reader = listener.Accept();
    return reader.valid() && rpcwire::loop::SetNonBlocking(writer.fd());
  }
};

// Two callee records (replies) and two others (requests), as a channel lays them out.
struct Records {
  CNetFun all[4];
  CNetFun* reply(int i) { return &all[i]; }
  CNetFun* request(int i) { return &all[2 + i]; }
};

// Fills a record with a frame of `name` and one parameter of `size` bytes of `fill`.
void Prepare(CNetFun* rec, const char* name, int size, char fill) {
  ASSERT_TRUE(rec->Take(name, static_cast<int>(std::strlen(name)), false));
  const std::string param(static_cast<size_t>(size), fill);
  ASSERT_EQ(rec->PushParam(param.data(), size), 0);
  rec->PrepareSend();
}

std::vector<uint8_t> FrameOf(const CNetFun* rec) {
  return std::vector<uint8_t>(rec->buffer, rec->buffer + rec->data_len + rpcwire::kCheckLen);
}

std::vector<CNetFun*> List(CNetFun* done) {
  std::vector<CNetFun*> out;
  for (; done != nullptr && out.size() < 8; done = done->send_next) out.push_back(done);
  return out;
}

TEST(SendQueue, FramesLeaveWholeInOrderAndOnlyRepliesComeBack) {
  Link link;
  ASSERT_TRUE(link.Open());
  Unattached client;
  std::atomic<int32_t> conn_state{1};
  std::atomic<int32_t> sock{link.writer.fd()};
  const int32_t handle = 7;
  Records r;
  rpcwire::SendQueue queue(&client, conn_state, sock, handle, r.all, 2);
  Prepare(r.reply(0), "first", 100, 'a');
  Prepare(r.request(0), "second", 3000, 'b');
  Prepare(r.reply(1), "third", 10, 'c');

  // The first sender becomes the writer; those behind it only queue.
  bool write[3] = {false, false, false};
  EXPECT_EQ(queue.Queue(r.reply(0), &write[0]), r.reply(0)->data_len + rpcwire::kCheckLen);
  EXPECT_GT(queue.Queue(r.request(0), &write[1]), 0);
  EXPECT_GT(queue.Queue(r.reply(1), &write[2]), 0);
  EXPECT_TRUE(write[0]);
  EXPECT_FALSE(write[1]);
  EXPECT_FALSE(write[2]);
  EXPECT_TRUE(queue.Writing());

  bool lost = false;
  bool wrote = false;
  CNetFun* done = queue.Flush(&lost, &wrote);
  EXPECT_FALSE(lost);
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(queue.Writing());
  // The request's record is its caller's again: it is not among those to finish.
  EXPECT_EQ(List(done), (std::vector<CNetFun*>{r.reply(0), r.reply(1)}));
  for (CNetFun& rec : r.all) {
    if (!rec.in_use) continue;
    EXPECT_EQ(rec.in_flight.load(), 0) << rec.name;
    EXPECT_EQ(rec.sent_ok.load(), 1) << rec.name;
  }
  std::vector<uint8_t> expected;
  for (CNetFun* rec : {r.reply(0), r.request(0), r.reply(1)}) {
    const std::vector<uint8_t> frame = FrameOf(rec);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(link.reader.Recv(expected.size(), 10000), expected);
}

// Frames queued behind leave nothing on the socket and make nobody the writer; the next writer
// takes them out in order with its own, whether it comes with a frame of its own or only to write.
TEST(SendQueue, FramesQueuedBehindWaitForTheNextWriter) {
  for (const bool with_frame : {true, false}) {
    SCOPED_TRACE(with_frame ? "a sender's write" : "a write with no frame of its own");
    Link link;
    ASSERT_TRUE(link.Open());
    Unattached client;
    std::atomic<int32_t> conn_state{1};
    std::atomic<int32_t> sock{link.writer.fd()};
    const int32_t handle = 7;
    Records r;
    rpcwire::SendQueue queue(&client, conn_state, sock, handle, r.all, 2);
    Prepare(r.reply(0), "first", 100, 'a');
    Prepare(r.reply(1), "second", 5000, 'b');
    Prepare(r.request(0), "third", 10, 'c');

    EXPECT_EQ(queue.QueueBehind(r.reply(0)), r.reply(0)->data_len + rpcwire::kCheckLen);
    EXPECT_GT(queue.QueueBehind(r.reply(1)), 0);
    EXPECT_FALSE(queue.Writing());
    EXPECT_TRUE(link.reader.RecvFor(100).empty()) << "a frame queued behind was written";
    std::vector<CNetFun*> sent{r.reply(0), r.reply(1)};
    if (with_frame) {
      bool write = false;
      EXPECT_GT(queue.Queue(r.request(0), &write), 0);
      EXPECT_TRUE(write);
      sent.push_back(r.request(0));
    } else {
      EXPECT_TRUE(queue.BeginWrite());
    }
    EXPECT_TRUE(queue.Writing());
    bool lost = false;
    bool wrote = false;
    EXPECT_EQ(List(queue.Flush(&lost, &wrote)), (std::vector<CNetFun*>{r.reply(0), r.reply(1)}));
    EXPECT_FALSE(lost);
    EXPECT_TRUE(wrote);
    std::vector<uint8_t> expected;
    for (CNetFun* rec : sent) {
      const std::vector<uint8_t> frame = FrameOf(rec);
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(link.reader.Recv(expected.size(), 10000), expected);
    // Nothing more: the frames went out once.
    EXPECT_TRUE(link.reader.RecvFor(50).empty());
  }
}

TEST(SendQueue, AFullSocketKeepsSendersFromWritingUntilTheLossFailsTheQueue) {
  Link link;
  ASSERT_TRUE(link.Open());
  Unattached client;
  std::atomic<int32_t> conn_state{1};
  std::atomic<int32_t> sock{link.writer.fd()};
  const int32_t handle = 7;
  Records r;
  rpcwire::SendQueue queue(&client, conn_state, sock, handle, r.all, 2);
  // More than any loopback connection holds unread, so the peer, which reads nothing, fills it.
  Prepare(r.reply(0), "large", 48 << 20, 'x');
  Prepare(r.request(0), "behind", 10, 'y');
  Prepare(r.reply(1), "last", 10, 'z');

  bool write = false;
  ASSERT_GT(queue.Queue(r.reply(0), &write), 0);
  ASSERT_TRUE(write);
  bool lost = false;
  bool wrote = false;
  EXPECT_EQ(queue.Flush(&lost, &wrote), nullptr);
  EXPECT_FALSE(lost);
  EXPECT_FALSE(wrote);  // nothing went out whole
  EXPECT_EQ(r.reply(0)->in_flight.load(), 1);

  // The socket is full and the loop thread is to go on once it has room: a new sender queues
  // without becoming the writer, whoever else is writing or not.
  for (CNetFun* rec : {r.request(0), r.reply(1)}) {
    write = false;
    EXPECT_GT(queue.Queue(rec, &write), 0) << rec->name;
    EXPECT_FALSE(write) << rec->name;
  }
  EXPECT_FALSE(queue.Writing());
  // Frames that wait with no writer at work and no progress make a stall once the bound passes.
  EXPECT_TRUE(testsupport::WaitFor([&] { return queue.StalledFor(0); }, 5000));
  EXPECT_FALSE(queue.StalledFor(60000));

  // The loss takes every frame out: the replies come back failed, the request is its caller's.
  CNetFun* failed = queue.MarkLost();
  EXPECT_EQ(conn_state.load(), 0);
  EXPECT_EQ(List(failed), (std::vector<CNetFun*>{r.reply(0), r.reply(1)}));
  for (CNetFun& rec : r.all) {
    if (!rec.in_use) continue;
    EXPECT_EQ(rec.in_flight.load(), 0) << rec.name;
    EXPECT_EQ(rec.sent_ok.load(), 0) << rec.name;
  }
  EXPECT_FALSE(queue.StalledFor(0));
  // Without a connection nothing is queued, and nobody becomes the writer.
  CNetFun* again = r.request(0);
  again->PrepareSend();
  write = false;
  EXPECT_EQ(queue.Queue(again, &write), ERR_NOT_CONNECTED);
  EXPECT_FALSE(write);
  EXPECT_FALSE(queue.BeginWrite());
}

}  // namespace
