// The call record: frames byte for byte, parameter limits, growth, pops and parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netfun/frame.h"
#include "netfun/net_socket.h"
#include "rpcwire.h"
#include "trace_capture.h"

using testsupport::TraceCapture;

namespace {

// A record of a channel that is never started: everything but the network is real.
class RecordTest : public ::testing::Test {
 protected:
  // Takes the slot directly, with no connection. The checks are non-fatal EXPECTs, so after a
  // failure the record still goes back to the test.
  CNetFun* Caller(int slot, const char* name) {
    EXPECT_TRUE(channel_.MakeCallerRecords());
    CNetFun* rec = &channel_.caller_slots[slot];
    EXPECT_TRUE(rec->Take(name, static_cast<int>(std::strlen(name)), true));
    return rec;
  }
  CNetFun* Callee(const char* name) {
    CNetFun* rec = channel_.AllocCalleeFun(name);
    EXPECT_NE(rec, nullptr);
    return rec;
  }
  // data_len leaves out the four check bytes at the end, hence the + 4. The result is a whole
  // frame only after SendData has written header and check into the buffer.
  static std::vector<uint8_t> Wire(const CNetFun* rec) {
    return std::vector<uint8_t>(rec->buffer, rec->buffer + rec->data_len + 4);
  }
  // Records point into this channel, so none may be used after it. gtest builds a new fixture for
  // each test, which is why many tests can take slot 0.
  CNetSocket channel_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

}  // namespace

TEST_F(RecordTest, RequestFrameIsExactlyTheBytesThatTravel) {
  CNetFun* rec = Caller(3, "abc");
  // A fixed stamp makes the frame predictable: 1000 is 0x3E8, seen below as E8 03 00 00.
  rec->time_stamp = 1000;
  ASSERT_EQ(
      rpcwire_push_param(rec, "hi", 2, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
      0);
  // Not connected: nothing goes out, but header and check are written in place all the same.
  EXPECT_EQ(rec->SendData(), ERR_NOT_CONNECTED);
  // Numbers are little-endian. The len at offset 8 is 0x1D = 29: 20 header bytes, 3 of name, a
  // 4-byte length prefix and 2 of data. The check behind it is 0x21 = 33 = 29 + 3 + 1. The result
  // at offset 12 is still 0, because ERR_WAIT_REPLY enters the record only after the frame is
  // written.
  EXPECT_EQ(Wire(rec), Bytes({0x03, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1D, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x61, 0x62,
                              0x63, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69, 0x21, 0x00, 0x00, 0x00}));
  // A caller record is left waiting whatever the send gave.
  EXPECT_EQ(rec->result, ERR_WAIT_REPLY);
  EXPECT_EQ(rec->awaiting_reply, 1);
}

TEST_F(RecordTest, ReplyFrameCarriesResultAndCheck) {
  CNetFun* rec = Callee("abc");
  rec->id = 3;
  rec->result = ERR_NO_CALLBACK;
  EXPECT_EQ(rec->SendData(), ERR_NOT_CONNECTED);
  const std::vector<uint8_t> wire = Wire(rec);
  // 20 header bytes, 3 of name and 4 of check. With no parameters, len is 23.
  ASSERT_EQ(wire.size(), 27u);
  const rpcwire::FrameHeader h = rpcwire::DecodeHeader(wire.data());
  EXPECT_EQ(h.id, 3);
  EXPECT_EQ(h.active, 0);
  EXPECT_EQ(h.len, 23u);
  EXPECT_EQ(h.result, -992);
  // Read as a signed number this is -966, which is the result -992 plus len 23 plus 3. A negative
  // result therefore goes into the check with its sign.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 23, wire.end()), Bytes({0x3A, 0xFC, 0xFF, 0xFF}));
  EXPECT_EQ(rec->awaiting_reply, 0);  // a callee record never waits
}

TEST_F(RecordTest, ZeroLengthParameterIsItsPrefixAlone) {
  CNetFun* rec = Caller(0, "z");
  // A null pointer is accepted here because the length is 0.
  ASSERT_EQ(rec->PushParam(nullptr, 0), 0);
  EXPECT_EQ(rpcwire_get_param_count(rec), 1);
  EXPECT_EQ(rpcwire_get_param_size(rec), 4);
  char dest = 'x';
  // 0 is the length of the popped parameter, not an error, and the destination stays untouched.
  EXPECT_EQ(rec->PopParam(&dest, 1), 0);
  EXPECT_EQ(dest, 'x');
  EXPECT_EQ(rpcwire_get_param_count(rec), 0);
}

TEST_F(RecordTest, CountLimitIs1280AndAFailedPushChangesNothing) {
  TraceCapture capture;
  CNetFun* rec = Caller(0, "many");
  for (int i = 0; i < 1280; ++i) ASSERT_EQ(rec->PushParam(&i, 4), 0) << i;
  const int size = rpcwire_get_param_size(rec);
  // The limit is tested before anything is stored, so count and size below stay as they were.
  EXPECT_EQ(rec->PushParam("x", 1), ERR_OVER_LIMIT);
  EXPECT_EQ(rpcwire_get_param_count(rec), 1280);
  EXPECT_EQ(rpcwire_get_param_size(rec), size);
  EXPECT_TRUE(
      capture.Has("File:netfun CNetFun::PushParam(Line:239) many push param the count is "
                  "over limit .cur=1280.",
                  1));
  // The record is still full here, yet the answer is ERR_FAILED and not ERR_OVER_LIMIT: the length
  // is checked before the count.
  EXPECT_EQ(rec->PushParam("x", -1), ERR_FAILED);
  EXPECT_TRUE(capture.Has("(Line:233) many push param the len is less more 0 - -1.", 1));
}

TEST_F(RecordTest, FrameSizeLimitIsExactly200000000Bytes) {
  TraceCapture capture;
  CNetFun* rec = Caller(0, "big");
  // The 4 is the parameter's own length prefix. With a 23-byte head (20 + 3 for the name) the
  // largest parameter is 200000000 - 23 - 4 = 199999973 bytes.
  const int room = rpcwire::kMaxFrameLen - rec->head_len - 4;
  std::vector<uint8_t> data(static_cast<size_t>(room) + 1, 0x5A);
  EXPECT_EQ(rec->PushParam(data.data(), room + 1), ERR_OVER_LIMIT);
  EXPECT_EQ(rpcwire_get_param_count(rec), 0);
  EXPECT_TRUE(capture.Has("big push param the buffer is over limit .cur=200000001.", 1));
  ASSERT_EQ(rec->PushParam(data.data(), room), 0);
  // The limit is inclusive and covers head and parameters only. The check comes on top, so the
  // buffer must hold four bytes more than the largest frame length.
  EXPECT_EQ(rec->data_len, rpcwire::kMaxFrameLen);
  EXPECT_GE(rec->capacity, rec->data_len + 4);
  EXPECT_EQ(rec->buffer[rec->data_len - 1], 0x5A);
}

TEST_F(RecordTest, GrowthStepsBy4096AndKeepsEarlierParameters) {
  TraceCapture capture;
  CNetFun* rec = Caller(0, "grow");  // head_len 24
  std::string first(100, 'a');
  ASSERT_EQ(rec->PushParam(first.data(), 100), 0);
  // 24 + 4 + 100 bytes of data and 4 for the check make 132, which rounds up to one step of 4096.
  EXPECT_EQ(rec->capacity, 4096);
  // 24 + 104 + 4 + 3968 = 4100 bytes of data, plus 4 for the check: 4104 needs 8192.
  std::string second(3968, 'b');
  ASSERT_EQ(rec->PushParam(second.data(), 3968), 0);
  EXPECT_EQ(rec->capacity, 8192);
  // The trace gives the bytes needed, not the rounded capacity of 8192.
  EXPECT_TRUE(capture.Has("CNetFun resize: 4104", 3));
  std::string out1(100, '\0'), out2(3968, '\0');
  // This parameter was written before the buffer grew, so reading it back shows that growth
  // carried the old contents over.
  EXPECT_EQ(rec->PopParam(out1.data(), 100), 100);
  EXPECT_EQ(rec->PopParam(out2.data(), 3968), 3968);
  EXPECT_EQ(out1, first);
  EXPECT_EQ(out2, second);
}

TEST_F(RecordTest, PopIntoTooSmallDestinationLeavesTheParameterNext) {
  TraceCapture capture;
  CNetFun* rec = Caller(0, "pop");
  ASSERT_EQ(rec->PushParam("hello", 5), 0);
  char dest[8] = {};
  // The length passed to a pop is the room in the destination. A parameter that does not fit is
  // refused whole, never cut short, and can be popped again with more room.
  EXPECT_EQ(rec->PopParam(dest, 4), ERR_FAILED);
  EXPECT_TRUE(capture.Has("pop push param the buffer is not large .input = 5, cur=4.", 1));
  EXPECT_EQ(rpcwire_get_cur_param_size(rec), 5);
  EXPECT_EQ(rec->PopParam(nullptr, 8), ERR_FAILED);
  EXPECT_EQ(rec->PopParam(dest, 0), ERR_FAILED);
  EXPECT_EQ(rec->PopParam(dest, 5), 5);
  EXPECT_EQ(std::string(dest, 5), "hello");
  EXPECT_EQ(rec->PopParam(dest, 8), ERR_FAILED);
  EXPECT_TRUE(capture.Has("pop get param the cur count is zero.", 1));
}

TEST_F(RecordTest, LastPopEmptiesTheRecordForTheNextParameters) {
  CNetFun* rec = Caller(0, "cycle");
  int a = 1, b = 2;
  ASSERT_EQ(rpcwire_push_param(rec, &a, 4, &b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
            0);
  int x = 0, y = 0;
  // The six-slot form answers 0 for success, whereas PopParam answers the length it copied.
  ASSERT_EQ(rpcwire_pop_param(rec, &x, 4, &y, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(rpcwire_get_param_count(rec), 0);
  EXPECT_EQ(rpcwire_get_param_size(rec), 0);
  ASSERT_EQ(rec->PushParam(&a, 4), 0);
  // The offset names the data, just behind its prefix. If the emptied record had not started over,
  // the two popped parameters (8 bytes each with prefix) would put it at head_len + 20.
  EXPECT_EQ(rec->param_table[0].offset, rec->head_len + 4);
}

TEST_F(RecordTest, PartlyPoppedRecordKeepsTheRestAndAppendsBehind) {
  CNetFun* rec = Caller(0, "rest");
  int a = 1, b = 2, c = 3, out = 0;
  ASSERT_EQ(rec->PushParams(&a, 4, &b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(rec->PopParam(&out, 4), 4);
  ASSERT_EQ(rec->PushParam(&c, 4), 0);
  // Popping does not lower the count while parameters remain: a is gone, but a, b and c are all
  // counted. Only the last pop sets it to 0.
  EXPECT_EQ(rpcwire_get_param_count(rec), 3);
  ASSERT_EQ(rec->PopParams(&out, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(out, 2);
  ASSERT_EQ(rec->PopParam(&out, 4), 4);
  EXPECT_EQ(out, 3);
}

TEST_F(RecordTest, SixSlotFormsFollowTheirNullAndFailureRules) {
  CNetFun* rec = Caller(0, "slots");
  int v = 9;
  // A null third slot ends the list whatever the later slots hold.
  EXPECT_EQ(rpcwire_push_param(rec, &v, 4, &v, 4, nullptr, 0, &v, -5, &v, 4, &v, 4), 0);
  EXPECT_EQ(rpcwire_get_param_count(rec), 2);
  // Null ends the list only from the second slot on; in the first slot it is an error.
  EXPECT_EQ(rec->PushParams(nullptr, 0, &v, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
            ERR_FAILED);
  // A failure in slots 1-5 is ERR_FAILED; earlier slots stay pushed.
  EXPECT_EQ(rec->PushParams(&v, 4, &v, -1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
            ERR_FAILED);
  // Two from the first call and one from the failed call, since nothing is rolled back.
  EXPECT_EQ(rpcwire_get_param_count(rec), 3);
  // The sixth slot's own code passes through.
  const int room = rpcwire::kMaxFrameLen;
  // v holds only 4 bytes, so this relies on the size limit being checked before any copying. The
  // first five slots are pushed, taking the count from 3 to 8.
  EXPECT_EQ(rec->PushParams(&v, 4, &v, 4, &v, 4, &v, 4, &v, 4, &v, room), ERR_OVER_LIMIT);
  EXPECT_EQ(rpcwire_get_param_count(rec), 8);
  EXPECT_EQ(rpcwire_push_string(rec, nullptr, "x", nullptr, nullptr, nullptr, nullptr), ERR_FAILED);
  int sink[8];
  EXPECT_EQ(
      rpcwire_pop_param(rec, nullptr, 4, sink, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
      ERR_FAILED);
}

TEST_F(RecordTest, StringsTravelWithTheirTerminator) {
  CNetFun* rec = Caller(0, "str");
  ASSERT_EQ(rpcwire_push_string(rec, "abc", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rpcwire_get_cur_param_size(rec), 4);
  const std::string s256(256, 'q'), s257(257, 'r');
  // Exactly 256 and 257 bytes, pushed without a terminator, to sit on both sides of the longest
  // string a string pop accepts.
  ASSERT_EQ(rpcwire_push_param(rec, s256.data(), 256, s257.data(), 257, nullptr, 0, nullptr, 0,
                               nullptr, 0, nullptr, 0),
            0);
  char a[257], b[258];
  // Filled with non-zero bytes so that a terminator found in b can only come from the pop.
  std::memset(b, 0x7F, sizeof b);
  ASSERT_EQ(rpcwire_pop_string(rec, a, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(a, "abc");
  ASSERT_EQ(rpcwire_pop_string(rec, b, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(b), s256);  // NUL written as the 257th byte
  // 257 bytes are one too many. The pop takes no destination size, so this fixed bound means a
  // caller needs 257 bytes of room, terminator included.
  EXPECT_EQ(rpcwire_pop_string(rec, b, nullptr, nullptr, nullptr, nullptr, nullptr), ERR_FAILED);
  EXPECT_EQ(rpcwire_get_cur_param_size(rec), 257);
}

TEST_F(RecordTest, NullRecordIsAnsweredNotDereferenced) {
  char buf[257];
  EXPECT_EQ(rpcwire_push_param(nullptr, "a", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                               nullptr, 0),
            ERR_INVALID_HANDLE);
  EXPECT_EQ(rpcwire_push_string(nullptr, "a", nullptr, nullptr, nullptr, nullptr, nullptr),
            ERR_INVALID_HANDLE);
  EXPECT_EQ(rpcwire_pop_param(nullptr, buf, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0),
            ERR_INVALID_HANDLE);
  EXPECT_EQ(rpcwire_pop_string(nullptr, buf, nullptr, nullptr, nullptr, nullptr, nullptr),
            ERR_INVALID_HANDLE);
  // The size and count queries answer 0 for null, the same as for an empty record.
  EXPECT_EQ(rpcwire_get_cur_param_size(nullptr), 0);
  EXPECT_EQ(rpcwire_get_param_size(nullptr), 0);
  EXPECT_EQ(rpcwire_get_param_count(nullptr), 0);
  EXPECT_EQ(rpc_wire_run(nullptr), ERR_STATE);
  EXPECT_EQ(free_rpcwire(nullptr), -1);
  EXPECT_EQ(get_rpcwire(nullptr), nullptr);
}

// Parsing a received frame into a record.
class ParseTest : public RecordTest {
 protected:
  // The example request: abc, slot 3, stamp 1000, one parameter "hi".
  std::vector<uint8_t> frame_ =
      Bytes({0x03, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1D, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x61, 0x62,
             0x63, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69, 0x21, 0x00, 0x00, 0x00});
  // ParseParam gets only the start of the parameter area, behind the 20-byte header and the name;
  // how far it may read follows from h.len. The frame must hold at least the header.
  int Parse(const std::vector<uint8_t>& frame, CNetFun* rec) {
    const rpcwire::FrameHeader h = rpcwire::DecodeHeader(frame.data());
    return CNetSocket::ParseParam(h, rec, frame.data() + 20 + h.name_len);
  }
};

TEST_F(ParseTest, ExampleRequestParsesIntoOneParameter) {
  CNetFun* rec = Callee("abc");
  ASSERT_EQ(Parse(frame_, rec), 0);
  EXPECT_EQ(rpcwire_get_param_count(rec), 1);
  char out[2];
  EXPECT_EQ(rec->PopParam(out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "hi");
}

TEST_F(ParseTest, ParameterReachingPastTheFrameIsRefusedWithoutReadingIt) {
  // Claim 3 bytes of parameter where the frame holds 2; keep len so the area ends at "hi".
  std::vector<uint8_t> bad = frame_;
  // Offset 23 is the low byte of the length prefix, behind 20 header bytes and 3 of name.
  bad[23] = 0x03;
  // Copy into an exact-size heap block so ASan sees any read past the frame.
  auto exact = std::make_unique<uint8_t[]>(29);
  // Only the 29 bytes that len covers are copied. With the check bytes left in place, reading one
  // byte too far would still land inside the block.
  std::memcpy(exact.get(), bad.data(), 29);
  const rpcwire::FrameHeader h = rpcwire::DecodeHeader(exact.get());
  CNetFun* rec = Callee("abc");
  EXPECT_EQ(CNetSocket::ParseParam(h, rec, exact.get() + 23), ERR_PARSE);
  // A length prefix that itself does not fit.
  std::vector<uint8_t> cut = frame_;
  // That prefix would start at 20 + 3 + 4 + 2 = 29, where the check bytes lie; they must not be
  // taken for a length.
  cut[6] = 0x02;  // paramcnt 2: the second prefix would start at offset len
  CNetFun* rec2 = Callee("abc");
  EXPECT_EQ(Parse(cut, rec2), ERR_PARSE);
}

TEST_F(ParseTest, LenDisagreeingWithTheParametersIsAParseError) {
  TraceCapture capture;
  std::vector<uint8_t> longer = frame_;
  longer[8] = 0x1F;  // len 31: two bytes more than the parameters account for
  // The frame really gets the two extra bytes, placed before the check, so only the sum of the
  // parameters (29) disagrees with len (31).
  longer.insert(longer.begin() + 29, {0x00, 0x00});
  CNetFun* rec = Callee("abc");
  EXPECT_EQ(Parse(longer, rec), ERR_PARSE);
  EXPECT_EQ(rpcwire_get_param_count(rec), 1);  // what was loaded stays
  EXPECT_TRUE(capture.Has("(Line:571) 3 the head len 29 not same data len 31.", 1));
}

TEST_F(ParseTest, NegativeParameterLengthFailsLikeAPush) {
  std::vector<uint8_t> bad = frame_;
  bad[23] = 0xFF;
  bad[24] = 0xFF;
  bad[25] = 0xFF;
  bad[26] = 0xFF;
  CNetFun* rec = Callee("abc");
  // Four 0xFF bytes are a signed length of -1. The code is that of a failed push, not the
  // ERR_PARSE given for a length that is too large.
  EXPECT_EQ(Parse(bad, rec), ERR_FAILED);
}
