// CNetFun, the call record: one call's name and parameters, laid out as the frame that travels.
#pragma once

#include <atomic>
#include <cstdint>

#include "netfun/frame.h"

class CNetSocket;

// Where one held parameter lies in the record's buffer.
struct ParamEntry {
  int32_t offset;  // first byte, behind the 4-byte length prefix
  int32_t length;
};

// A call record is used by one thread at a time, by hand-over: a caller record belongs to the
// application thread that took it, except while the channel's I/O thread fills it with a reply
// under the channel's lock; a callee record belongs to the I/O thread until it is handed to a pool
// task. `in_use` and `awaiting_reply` change only under the owner channel's lock. The operations
// declared here take no lock. The compiler's lock analysis does not check these rules: a record's
// declarations cannot name the lock of the channel that holds it.
class CNetFun {
 public:
  CNetFun() = default;
  virtual ~CNetFun();
  CNetFun(const CNetFun&) = delete;
  CNetFun& operator=(const CNetFun&) = delete;

  // Appends one parameter. 0; ERR_FAILED for a negative length (or when the buffer cannot grow);
  // ERR_OVER_LIMIT past 1280 parameters or 200,000,000 bytes. Nothing changes on failure.
  int PushParam(const void* data, int length);
  // Indexes a parameter whose 4-byte length prefix and `length` bytes already lie in the buffer
  // at data_len, as a received frame laid them out: PushParam's checks, and no byte moves.
  // ERR_PARSE when they would reach past the buffer.
  int IndexParam(int length);
  // Pops the next parameter into dest. The bytes copied, or ERR_FAILED (then it stays next).
  int PopParam(void* dest, int size);

  // The six-slot forms behind the exports; the first null pointer ends the list.
  int PushParams(const void* d1, int l1, const void* d2, int l2, const void* d3, int l3,
                 const void* d4, int l4, const void* d5, int l5, const void* d6, int l6);
  int PushStrings(const char* s1, const char* s2, const char* s3, const char* s4, const char* s5,
                  const char* s6);
  int PopParams(void* d1, int s1, void* d2, int s2, void* d3, int s3, void* d4, int s4, void* d5,
                int s5, void* d6, int s6);
  int PopStrings(char* d1, char* d2, char* d3, char* d4, char* d5, char* d6);

  // Makes the buffer hold at least `size` bytes, growing in steps of 4096 and keeping the data.
  // The buffer comes from malloc, so the channel can hand a received frame's buffer over.
  // False when the memory cannot be had (the record is then unchanged).
  bool Resize(int size);

  // Writes header and check in place and sends the frame on the owner channel; caller records are
  // then left awaiting their reply. Runs with the owner's lock held: CNetSocket::SendRecordLocked,
  // for callers the analysis cannot check. Defined with the channel.
  int SendData();
  // SendData in two steps, so that the write can happen outside the owner's lock: PrepareSend
  // writes header and check and (caller records) marks the record awaiting its reply, under the
  // lock; SendPrepared sends the frame and traces, with or without the lock, while the thread
  // still owns the record.
  void PrepareSend();
  int SendPrepared();

  // A buffer that grew beyond kShrinkAbove goes back to kBufferStep; what it held is gone. Only
  // for a record that is not in use, under the owner's lock, or by the thread that holds the
  // record once its frame is out. Allocates nothing otherwise.
  void ShrinkIfLarge();

  // Prepares the record for a call of `name` (1-31 characters): allocates buffer and table on
  // first use (and gives back what grew for an earlier large call), sets the flags and counts and
  // writes the name behind the header room. False when the memory cannot be had. Runs under the
  // owner's lock.
  bool Take(const char* name, int name_len, bool caller);
  // Clears in_use and awaiting_reply together and signals reply_event. Under the owner's lock.
  void Release();
  // Empties the parameter area: only header room and name stay.
  void ClearParams() {
    pop_index = 0;
    param_count = 0;
    data_len = head_len;
  }

  uint8_t in_use = 0;
  uint8_t awaiting_reply = 0;
  // A callee record whose reply is being written, with the owner's lock left; it is released
  // when the write ends. Changes under the owner's lock.
  uint8_t reply_out = 0;
  // Set when the frame is prepared, cleared (release) by whichever thread wrote it once the write
  // that carried it has ended. The I/O thread waits for it before it writes a reply into the
  // record, so the write that read the buffer is ordered before it even when the reply outran it.
  std::atomic<uint8_t> in_flight{0};
  // The next incoming call waiting for a pool task of the owner, and when it was queued; see
  // CalleeQueue.
  CNetFun* serve_next = nullptr;
  int64_t queued_at = 0;
  // The next record in the owner's send queue, or in a list of records whose frames are done;
  // written under the owner's send lock while queued. `sent_ok` tells a done record's fate.
  CNetFun* send_next = nullptr;
  std::atomic<uint8_t> sent_ok{0};
  uint16_t id = 0;
  uint16_t active = 0;
  uint16_t pop_index = 0;
  uint16_t param_count = 0;
  int32_t head_len = 0;
  int32_t data_len = 0;
  int32_t capacity = 0;
  int32_t result = 0;
  int32_t time_stamp = 0;
  uint8_t* buffer = nullptr;
  ParamEntry* param_table = nullptr;
  int64_t reply_event = -1;
  CNetSocket* owner = nullptr;
  char name[rpcwire::kNameSize] = {};

 private:
  // PushParam, or IndexParam when in_place.
  int AddParam(const void* data, int length, bool in_place);
};
