// rpcwire for C++17: owners, calls, handlers and errors over the plain C interface, in one header.
//
// Everything here is inline code over the exports of rpcwire.h and rpcwire_proxy.h: the library
// itself stays a C library (no C++ type crosses the DLL or shared-object boundary), and this
// header adds no thread of its own.
//
//   rpcwire::Channel server = rpcwire::Channel::listen("127.0.0.1", 7000);
//   server.serve([](rpcwire::Request& in, rpcwire::Reply& out) {
//     const auto a = in.pop<int32_t>();
//     const auto b = in.pop<int32_t>();
//     out.push(a + b);
//   });
//   rpcwire::Channel client = rpcwire::Channel::connect("127.0.0.1", 7000);
//   client.wait_connected(std::chrono::seconds(2));
//   rpcwire::CallRecord reply = client.call("add", int32_t{2}, int32_t{40});
//   int32_t sum = reply.pop<int32_t>();
//
// Failures throw rpcwire::Error (the result code and its name). Every throwing function has a
// try_ form that throws nothing of its own and returns a rpcwire::Result instead; a program built
// without exceptions (-fno-exceptions) sees the try_ forms only.
//
// Parameters. A call or a reply carries any number of parameters (up to the record's limits of
// 1280 parameters and 200,000,000 bytes, which the library checks), each of them one of:
//   - a trivially copyable value (integers, floating point, enums, std::array, plain structs):
//     its object bytes as they lie in memory, sizeof(T) of them (padding bytes included, so give
//     structs without padding, and mind that the peer reads them with its own byte order);
//   - std::string_view, std::string: exactly their bytes, no terminator;
//   - const char* and char arrays (string literals): a C string, its terminating NUL included, as
//     rpcwire_push_string sends it;
//   - rpcwire::Bytes (rpcwire::bytes(pointer, size)), std::vector<std::byte>,
//     std::vector<uint8_t>, std::vector<char>: exactly the bytes of the range.
// Reads are typed and checked: pop<T>() takes the next parameter only when it holds exactly
// sizeof(T) bytes, a read into a buffer only when it fits, and a failed read takes nothing (the
// parameter stays next; pop_c_string excepted, see there), so nothing is ever cut to fit without
// an error.
//
// Threads. Channel calls may come from any thread at once; a record (CallRecord, or a handler's
// Request and Reply) is used by one thread at a time; handlers run on the library's pool threads,
// several at once. Each class says which of its members may be called from where.
//
// Building: C++17, the C headers beside this one, linked against rpcwire (the CMake target
// rpcwire::rpcwire, or pkg-config's rpcwire).
#ifndef RPCWIRE_HPP
#define RPCWIRE_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpcwire.h"
#include "rpcwire_proxy.h"

// 1 when the translation unit may throw; a program may set it to 0 to see the try_ forms only.
#ifndef RPCWIRE_HPP_EXCEPTIONS
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define RPCWIRE_HPP_EXCEPTIONS 1
#else
#define RPCWIRE_HPP_EXCEPTIONS 0
#endif
#endif

namespace rpcwire {

// The longest call or handler name, in characters (a name travels NUL-terminated in 32 bytes).
constexpr std::size_t kMaxNameLen = 31;
// The most parameters a record carries, and the most bytes of a frame: its header, name and
// parameters, each parameter with a 4-byte length before it (the limits rpcwire.h states).
constexpr int kMaxParams = 1280;
constexpr std::size_t kMaxFrameLen = 200000000;

// How many handlers the C++ interface can register with the proxy between a start and a stop
// (the built-in functions not counted). Each one needs a C entry point of its own, since the
// proxy's handlers receive neither their name nor any user data: see Proxy::handle.
constexpr std::size_t kProxyHandlerSlots = 128;

// ---------------------------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------------------------

// The result codes of rpcwire.h as an enumeration, for comparing a std::error_code with them
// (`ec == rpcwire::errc::not_connected`). The values are the C constants themselves.
enum class errc : int {
  failed = ERR_FAILED,
  wait_reply = ERR_WAIT_REPLY,
  invalid_handle = ERR_INVALID_HANDLE,
  not_connected = ERR_NOT_CONNECTED,
  no_callback = ERR_NO_CALLBACK,
  over_limit = ERR_OVER_LIMIT,
  bad_id = ERR_BAD_ID,
  exists = ERR_EXISTS,
  state = ERR_STATE,
  bad_ip = ERR_BAD_IP,
  send = ERR_SEND,
  parse = ERR_PARSE,
  unsupported = ERR_UNSUPPORTED
};

// The name of a result code as rpcwire.h spells it ("ERR_NOT_CONNECTED"); "OK" for 0, "result"
// for a positive value (a served function's own result), "unknown result" for any other negative
// value. The names are made from the C constants' identifiers, so they cannot disagree with
// rpcwire.h. Thread-safe, allocates nothing.
constexpr const char* result_name(int code) noexcept {
#define RPCWIRE_HPP_NAME(c) \
  case c:                   \
    return #c;
  switch (code) {
    case 0:
      return "OK";
      RPCWIRE_HPP_NAME(ERR_FAILED)
      RPCWIRE_HPP_NAME(ERR_WAIT_REPLY)
      RPCWIRE_HPP_NAME(ERR_INVALID_HANDLE)
      RPCWIRE_HPP_NAME(ERR_NOT_CONNECTED)
      RPCWIRE_HPP_NAME(ERR_NO_CALLBACK)
      RPCWIRE_HPP_NAME(ERR_OVER_LIMIT)
      RPCWIRE_HPP_NAME(ERR_BAD_ID)
      RPCWIRE_HPP_NAME(ERR_EXISTS)
      RPCWIRE_HPP_NAME(ERR_STATE)
      RPCWIRE_HPP_NAME(ERR_BAD_IP)
      RPCWIRE_HPP_NAME(ERR_SEND)
      RPCWIRE_HPP_NAME(ERR_PARSE)
      RPCWIRE_HPP_NAME(ERR_UNSUPPORTED)
    default:
      return code > 0 ? "result" : "unknown result";
  }
#undef RPCWIRE_HPP_NAME
}

namespace detail {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "rpcwire"; }
  // "ERR_NOT_CONNECTED (-993)".
  std::string message(int code) const override {
    return std::string(result_name(code)) + " (" + std::to_string(code) + ")";
  }
};
}  // namespace detail

// The error category of rpcwire's result codes (name "rpcwire"). One object per program or
// shared library that includes this header: compare codes across libraries by value and
// category name rather than by category address. Thread-safe.
inline const std::error_category& category() noexcept {
  static const detail::Category instance;
  return instance;
}

// An errc as a std::error_code of rpcwire's category (found by argument-dependent lookup, which
// lets `ec == rpcwire::errc::parse` compile).
inline std::error_code make_error_code(errc e) noexcept {
  return std::error_code(static_cast<int>(e), category());
}

// A result code as a std::error_code: empty for 0, else the code in rpcwire's category.
inline std::error_code to_error_code(int result) noexcept {
  return result == 0 ? std::error_code() : std::error_code(result, category());
}

// A failed operation: the result code (one of rpcwire.h's, or a served function's own positive
// result) and its name. what() reads "rpcwire: <what failed>: ERR_NOT_CONNECTED (-993)".
// Thrown by the functions without a try_ prefix; copyable, like every standard exception.
class Error : public std::system_error {
 public:
  // `context` says what failed (a static string; null for none).
  explicit Error(int result, const char* context = nullptr)
      : std::system_error(result, category(),
                          std::string("rpcwire: ") + (context != nullptr ? context : "failed")),
        result_(result) {}
  // The result code.
  int result() const noexcept { return result_; }
  // Its name, as result_name gives it.
  const char* name() const noexcept { return result_name(result_); }

 private:
  int result_;
};

// A failed result: the code (never 0) and what failed (a static string, or null).
struct Failure {
  int code;
  const char* context;
};

// The outcome of a try_ function: a T, or a failure's result code. Move-only when T is.
// ok() and `if (result)` tell which; value() gives the T or throws the Error (only where
// exceptions exist); operator* and -> give the T without a check (ok() must hold).
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a try_ function returns its value or a Failure as it is.
  Result(T&& value) noexcept(std::is_nothrow_move_constructible<T>::value)
      : value_(std::move(value)) {}
  Result(const T& value) : value_(value) {}
  Result(Failure f) noexcept : code_(f.code != 0 ? f.code : ERR_FAILED), context_(f.context) {}

  bool ok() const noexcept { return code_ == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // 0 on success, else the result code.
  int code() const noexcept { return code_; }
  const char* name() const noexcept { return result_name(code_); }
  // What failed (a static string), null on success.
  const char* context() const noexcept { return context_; }
  std::error_code error() const noexcept { return to_error_code(code_); }
  // The failure, to pass on as another Result's (ok() must not hold).
  Failure failure() const noexcept { return Failure{code_, context_}; }

  T& operator*() & noexcept { return *value_; }
  const T& operator*() const& noexcept { return *value_; }
  T&& operator*() && noexcept { return std::move(*value_); }
  T* operator->() noexcept { return &*value_; }
  const T* operator->() const noexcept { return &*value_; }

#if RPCWIRE_HPP_EXCEPTIONS
  // The value; throws Error when the operation failed.
  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T value() && {
    check();
    return std::move(*value_);
  }
#endif

 private:
#if RPCWIRE_HPP_EXCEPTIONS
  void check() const {
    if (!ok()) throw Error(code_, context_);
  }
#endif
  std::optional<T> value_;
  int code_ = 0;
  const char* context_ = nullptr;
};

// The outcome of a try_ function that gives nothing but success or a failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() noexcept = default;
  Result(Failure f) noexcept : code_(f.code != 0 ? f.code : ERR_FAILED), context_(f.context) {}
  // 0 is success; any other code a failure described by `context`.
  static Result from_code(int code, const char* context) noexcept {
    return code == 0 ? Result() : Result(Failure{code, context});
  }

  bool ok() const noexcept { return code_ == 0; }
  explicit operator bool() const noexcept { return ok(); }
  int code() const noexcept { return code_; }
  const char* name() const noexcept { return result_name(code_); }
  const char* context() const noexcept { return context_; }
  std::error_code error() const noexcept { return to_error_code(code_); }
  Failure failure() const noexcept { return Failure{code_, context_}; }

#if RPCWIRE_HPP_EXCEPTIONS
  // Throws Error when the operation failed.
  void value() const {
    if (!ok()) throw Error(code_, context_);
  }
#endif

 private:
  int code_ = 0;
  const char* context_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------------------------

// A byte range pushed as one parameter: `size` bytes at `data` (null only with size 0). Not
// owned; the bytes are copied when pushed.
struct Bytes {
  const void* data;
  std::size_t size;
};
inline Bytes bytes(const void* data, std::size_t size) noexcept {
  return Bytes{data, size};
}

namespace detail {

// One parameter about to be pushed; `error` is non-zero when it cannot be.
struct ParamView {
  const void* data;
  std::size_t size;
  int error;
};

template <class T>
struct is_byte_vector : std::false_type {};
template <class A>
struct is_byte_vector<std::vector<std::byte, A>> : std::true_type {};
template <class A>
struct is_byte_vector<std::vector<unsigned char, A>> : std::true_type {};
template <class A>
struct is_byte_vector<std::vector<char, A>> : std::true_type {};

template <class T>
struct is_char_array : std::false_type {};
template <std::size_t N>
struct is_char_array<char[N]> : std::true_type {};

// The bytes that one argument travels as (see "Parameters" at the top).
template <class T>
ParamView view_of(const T& v) noexcept {
  if constexpr (std::is_same<T, Bytes>::value) {
    return ParamView{v.data, v.size, v.data == nullptr && v.size != 0 ? ERR_FAILED : 0};
  } else if constexpr (is_char_array<std::remove_cv_t<T>>::value) {
    // A char array is a C string: up to its NUL, which travels too. An array without one would
    // have to be read past its end.
    const std::size_t cap = sizeof(T);
    const void* nul = std::memchr(v, '\0', cap);
    if (nul == nullptr) return ParamView{v, 0, ERR_FAILED};
    return ParamView{v, static_cast<std::size_t>(static_cast<const char*>(nul) - v) + 1, 0};
  } else if constexpr (std::is_same<T, const char*>::value || std::is_same<T, char*>::value) {
    if (v == nullptr) return ParamView{nullptr, 0, ERR_FAILED};
    return ParamView{v, std::strlen(v) + 1, 0};
  } else if constexpr (std::is_convertible<const T&, std::string_view>::value) {
    const std::string_view s(v);
    return ParamView{s.data(), s.size(), 0};
  } else if constexpr (is_byte_vector<T>::value) {
    return ParamView{v.data(), v.size(), 0};
  } else {
    static_assert(!std::is_pointer<T>::value && !std::is_member_pointer<T>::value &&
                      !std::is_same<T, std::nullptr_t>::value,
                  "rpcwire: a pointer is no parameter (its value means nothing to the peer); "
                  "pass rpcwire::bytes(pointer, size) for the bytes it points at");
    static_assert(std::is_trivially_copyable<T>::value,
                  "rpcwire: a parameter is a trivially copyable value, a string, or a byte range");
    return ParamView{&v, sizeof(T), 0};
  }
}

// A frame's 20-byte header and the longest name: what a frame holds beyond its parameters.
constexpr std::size_t kFrameOverhead = 20 + kMaxNameLen;

// Pushes one parameter. The C push takes an int length and stops its list at a null pointer,
// so a size beyond the frame's limit is refused here rather than cut to an int, and an empty
// parameter gets a pointer.
inline int push_view(CNetFun* rec, const ParamView& p) noexcept {
  if (p.error != 0) return p.error;
  if (p.size > kMaxFrameLen) return ERR_OVER_LIMIT;
  static const unsigned char empty = 0;
  const void* data = p.size == 0 ? &empty : p.data;
  const int r = rpcwire_push_param(rec, data, static_cast<int>(p.size), nullptr, 0, nullptr, 0,
                                   nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != ERR_FAILED) return r;
  // The first of the six slots reports a limit as ERR_FAILED, like a failed allocation: tell
  // the limits apart, which the caller can act on.
  const std::size_t held = static_cast<std::size_t>(rpcwire_get_param_size(rec));
  if (rpcwire_get_param_count(rec) >= kMaxParams ||
      held + 4 + p.size + kFrameOverhead > kMaxFrameLen) {
    return ERR_OVER_LIMIT;
  }
  return r;
}

// Pushes every argument in order; 0, or the first failing push's code (the ones before it stay
// pushed).
template <class... A>
int push_all(CNetFun* rec, const A&... args) noexcept {
  (void)rec;  // a call without parameters pushes nothing
  int r = 0;
  ((r = (r != 0 ? r : push_view(rec, view_of(args)))), ...);
  return r;
}

// Pops the next parameter, which holds exactly `size` bytes (the caller checked), into dest.
inline int pop_exact(CNetFun* rec, void* dest, std::size_t size) noexcept {
  // A pop refuses a destination of 0 bytes, also for an empty parameter.
  unsigned char scratch = 0;
  void* to = size == 0 ? &scratch : dest;
  const int cap = size == 0 ? 1 : static_cast<int>(size);
  return rpcwire_pop_param(rec, to, cap, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                           0);
}

// The size of the next parameter, or a negative code when there is none.
inline int next_size(CNetFun* rec) noexcept {
  if (rpcwire_get_param_count(rec) <= 0) return ERR_PARSE;
  return rpcwire_get_cur_param_size(rec);
}

// Pops and drops the next parameter, of `n` bytes: through the stack when it is small, else
// through a buffer of its size (large parameters left unread are not the common case).
inline int drop_next(CNetFun* rec, std::size_t n) noexcept {
  unsigned char small[256];
  if (n <= sizeof small) return pop_exact(rec, small, n);
  std::unique_ptr<unsigned char[]> big(new (std::nothrow) unsigned char[n]);
  if (!big) return ERR_FAILED;
  return pop_exact(rec, big.get(), n);
}

// Pops and drops every parameter left.
inline int discard_all(CNetFun* rec) noexcept {
  while (rpcwire_get_param_count(rec) > 0) {
    const int n = rpcwire_get_cur_param_size(rec);
    if (drop_next(rec, static_cast<std::size_t>(n)) != 0) return ERR_FAILED;
  }
  return 0;
}

// Copies `name` into `out` NUL-terminated; false for an empty name, one longer than
// kMaxNameLen, or one with a NUL inside.
inline bool copy_name(std::string_view name, char (&out)[kMaxNameLen + 1]) noexcept {
  if (name.empty() || name.size() > kMaxNameLen) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  return true;
}

// The reading half of a parameter list, for CallRecord (a call's reply) and Request (a served
// call's request). Derived provides `int readable(CNetFun** rec) const noexcept`: 0 and the
// record, or the code that refuses reading.
template <class Derived>
class Reads {
 public:
  // Parameters left to pop; 0 when reading is refused.
  std::size_t count() const noexcept {
    CNetFun* rec = nullptr;
    if (self().readable(&rec) != 0) return 0;
    const int n = rpcwire_get_param_count(rec);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // The size of the next parameter in bytes. ERR_PARSE when none is left.
  Result<std::size_t> try_next_size() const noexcept {
    CNetFun* rec = nullptr;
    if (const int r = self().readable(&rec); r != 0) return Failure{r, "next_size"};
    const int n = detail::next_size(rec);
    if (n < 0) return Failure{n, "next_size: no parameter left"};
    return static_cast<std::size_t>(n);
  }

  // Pops the next parameter as a T (trivially copyable, no pointer): its bytes must number
  // exactly sizeof(T). ERR_PARSE when no parameter is left or its size differs (it stays next).
  template <class T>
  Result<T> try_pop() noexcept {
    static_assert(std::is_trivially_copyable<T>::value && !std::is_pointer<T>::value,
                  "rpcwire: pop<T> reads a trivially copyable value; pop_string and pop_bytes "
                  "read strings and byte ranges");
    static_assert(std::is_default_constructible<T>::value, "rpcwire: pop<T> needs a T() to fill");
    CNetFun* rec = nullptr;
    if (const int r = self().readable(&rec); r != 0) return Failure{r, "pop"};
    const int n = detail::next_size(rec);
    if (n < 0) return Failure{n, "pop: no parameter left"};
    if (static_cast<std::size_t>(n) != sizeof(T)) {
      return Failure{ERR_PARSE, "pop: the parameter's size is not the type's"};
    }
    T value{};
    if (const int r = pop_exact(rec, &value, sizeof(T)); r != 0) return Failure{r, "pop"};
    return value;
  }

  // Pops the next parameter into `dest`, which holds `capacity` bytes; the bytes popped.
  // ERR_OVER_LIMIT when the parameter is larger than `capacity` (it stays next), ERR_PARSE when
  // none is left, ERR_FAILED for a null `dest` with a non-zero capacity.
  Result<std::size_t> try_pop_bytes(void* dest, std::size_t capacity) noexcept {
    CNetFun* rec = nullptr;
    if (const int r = self().readable(&rec); r != 0) return Failure{r, "pop_bytes"};
    const int n = detail::next_size(rec);
    if (n < 0) return Failure{n, "pop_bytes: no parameter left"};
    if (static_cast<std::size_t>(n) > capacity) {
      return Failure{ERR_OVER_LIMIT, "pop_bytes: the parameter is larger than the buffer"};
    }
    if (dest == nullptr && n > 0) return Failure{ERR_FAILED, "pop_bytes: null buffer"};
    if (const int r = pop_exact(rec, dest, static_cast<std::size_t>(n)); r != 0) {
      return Failure{r, "pop_bytes"};
    }
    return static_cast<std::size_t>(n);
  }

  // Pops the next parameter into `out`, resized to its size (its capacity is reused, so a
  // vector kept from call to call allocates only to grow). ERR_PARSE when none is left.
  Result<void> try_pop_bytes(std::vector<std::byte>& out) {
    CNetFun* rec = nullptr;
    if (const int r = self().readable(&rec); r != 0) return Failure{r, "pop_bytes"};
    const int n = detail::next_size(rec);
    if (n < 0) return Failure{n, "pop_bytes: no parameter left"};
    out.resize(static_cast<std::size_t>(n));
    return Result<void>::from_code(pop_exact(rec, out.data(), out.size()), "pop_bytes");
  }

  // Pops the next parameter as a new vector of its bytes. ERR_PARSE when none is left.
  Result<std::vector<std::byte>> try_pop_bytes() {
    std::vector<std::byte> out;
    if (Result<void> r = try_pop_bytes(out); !r) return r.failure();
    return out;
  }

  // Pops the next parameter as a string of exactly its bytes (a terminator that travelled
  // stays in it: see try_pop_c_string). ERR_PARSE when none is left.
  Result<std::string> try_pop_string() {
    CNetFun* rec = nullptr;
    if (const int r = self().readable(&rec); r != 0) return Failure{r, "pop_string"};
    const int n = detail::next_size(rec);
    if (n < 0) return Failure{n, "pop_string: no parameter left"};
    std::string out(static_cast<std::size_t>(n), '\0');
    if (const int r = pop_exact(rec, out.data(), out.size()); r != 0) {
      return Failure{r, "pop_string"};
    }
    return out;
  }

  // Pops the next parameter as a C string, the way rpcwire_push_string and the const char*
  // parameters send one: its last byte must be its only NUL, which is not part of the result.
  // ERR_PARSE when none is left or the parameter is no such string; unlike the other pops, the
  // parameter is taken even then, as its bytes must be read to be checked.
  Result<std::string> try_pop_c_string() {
    Result<std::string> s = try_pop_string();
    if (!s) return s.failure();
    if (s->empty() || s->back() != '\0' || s->find('\0') != s->size() - 1) {
      return Failure{ERR_PARSE, "pop_c_string: the parameter is not one NUL-terminated string"};
    }
    s->pop_back();
    return s;
  }

  // Drops the next parameter. ERR_PARSE when none is left.
  Result<void> try_skip() noexcept {
    CNetFun* rec = nullptr;
    if (const int r = self().readable(&rec); r != 0) return Failure{r, "skip"};
    const int n = detail::next_size(rec);
    if (n < 0) return Failure{n, "skip: no parameter left"};
    return Result<void>::from_code(drop_next(rec, static_cast<std::size_t>(n)), "skip");
  }

#if RPCWIRE_HPP_EXCEPTIONS
  // The throwing forms of the reads above: the same checks, an Error instead of a Result.
  std::size_t next_size() const {
    return try_next_size().value();
  }
  template <class T>
  T pop() {
    return try_pop<T>().value();
  }
  std::size_t pop_bytes(void* dest, std::size_t capacity) {
    return try_pop_bytes(dest, capacity).value();
  }
  void pop_bytes(std::vector<std::byte>& out) {
    try_pop_bytes(out).value();
  }
  std::vector<std::byte> pop_bytes() {
    return try_pop_bytes().value();
  }
  std::string pop_string() {
    return try_pop_string().value();
  }
  std::string pop_c_string() {
    return try_pop_c_string().value();
  }
  void skip() {
    try_skip().value();
  }
#endif

 private:
  const Derived& self() const noexcept {
    return static_cast<const Derived&>(*this);
  }
};

// The writing half, for CallRecord (a call's request) and Reply (a served call's reply). Derived
// provides `int writable(CNetFun** rec) noexcept`: 0 and the record, or the code that refuses.
template <class Derived>
class Writes {
 public:
  // Appends the arguments as parameters, in order (see "Parameters" at the top). ERR_OVER_LIMIT
  // when a limit of the record is reached, ERR_FAILED for a null C string or a char array without
  // a NUL, ERR_INVALID_HANDLE for an empty record; the parameters before a failing one stay
  // pushed. Allocates only what the record's own buffer needs to grow.
  template <class... A>
  Result<void> try_push(const A&... args) noexcept {
    CNetFun* rec = nullptr;
    if (const int r = static_cast<Derived&>(*this).writable(&rec); r != 0) {
      return Failure{r, "push"};
    }
    return Result<void>::from_code(push_all(rec, args...), "push");
  }
#if RPCWIRE_HPP_EXCEPTIONS
  template <class... A>
  void push(const A&... args) {
    try_push(args...).value();
  }
#endif
};

}  // namespace detail

class ChannelRef;

// A caller record: one outgoing call, yours from the moment it is taken until this object ends
// (free_rpcwire). Push the request's parameters, run() the call, then pop the reply's. Move-only.
//
// It belongs to its channel and must end before the channel does (release_rpcwire frees every
// record of the channel). One thread at a time uses it; while run() waits, no other thread may
// touch it.
class CallRecord : public detail::Reads<CallRecord>, public detail::Writes<CallRecord> {
 public:
  CallRecord() noexcept = default;
  // Takes ownership of a caller record from malloc_rpcwire or rpc_wire (null: an empty record).
  explicit CallRecord(CNetFun* rec) noexcept : rec_(rec) {}
  ~CallRecord() { reset(); }
  CallRecord(CallRecord&& other) noexcept : rec_(other.release()) {}
  CallRecord& operator=(CallRecord&& other) noexcept {
    if (this != &other) {
      reset();
      rec_ = other.release();
    }
    return *this;
  }
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;

  // Sends the call and waits for its reply (rpc_wire_run: it blocks while the channel stays
  // connected, resending after the channel's timeout). Success means the served function
  // returned 0 and the record now holds the reply's parameters. Otherwise the code is the served
  // function's result (ERR_UNSUPPORTED from a proxy that has no such name, a positive value of
  // the peer's own), or ERR_NOT_CONNECTED, ERR_SEND, ERR_PARSE, ERR_WAIT_REPLY as rpc_wire_run
  // says; ERR_INVALID_HANDLE for an empty record. The record stays yours either way.
  Result<void> try_run() noexcept {
    if (rec_ == nullptr) return Failure{ERR_INVALID_HANDLE, "run: empty record"};
    return Result<void>::from_code(rpc_wire_run(rec_), "call");
  }
#if RPCWIRE_HPP_EXCEPTIONS
  void run() {
    try_run().value();
  }
#endif

  // The C record (null when empty), still owned by this object.
  CNetFun* get() const noexcept {
    return rec_;
  }
  // Gives the record up without freeing it; the caller frees it with free_rpcwire.
  CNetFun* release() noexcept {
    return std::exchange(rec_, nullptr);
  }
  // Frees the record now (free_rpcwire), leaving this object empty.
  void reset() noexcept {
    if (rec_ != nullptr) free_rpcwire(std::exchange(rec_, nullptr));
  }
  explicit operator bool() const noexcept {
    return rec_ != nullptr;
  }
  // The channel the record belongs to.
  inline ChannelRef channel() const noexcept;

 private:
  friend class detail::Reads<CallRecord>;
  friend class detail::Writes<CallRecord>;
  int readable(CNetFun** rec) const noexcept {
    *rec = rec_;
    return rec_ != nullptr ? 0 : ERR_INVALID_HANDLE;
  }
  int writable(CNetFun** rec) noexcept {
    return readable(rec);
  }

  CNetFun* rec_ = nullptr;
};

namespace detail {
// The callee record of one served call, shared by its Request and Reply: the request's
// parameters are popped from it, then the reply's pushed onto it. Lives on the serving thread's
// stack for the duration of the call.
struct Exchange {
  CNetFun* rec;
  const char* name;
  bool replying;  // the first push has been made: the record holds the reply now
};
}  // namespace detail

// A served call's request, lent to a handler for the duration of the call: its name and its
// parameters to pop (see detail::Reads). Reading is refused with ERR_STATE once the handler has
// pushed a parameter of its reply, since from then on the record holds the reply.
class Request : public detail::Reads<Request> {
 public:
  // Made by the serving code around the callee record; a handler only receives one.
  explicit Request(detail::Exchange& ex) noexcept : ex_(&ex) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The called function's name.
  std::string_view name() const noexcept { return ex_->name; }
  // The channel the call came over (a proxy's peer channel for a proxy handler), for calls of
  // the handler's own. Valid while the handler runs.
  inline ChannelRef channel() const noexcept;
  // The C record, for the C functions.
  CNetFun* get() const noexcept { return ex_->rec; }

 private:
  friend class detail::Reads<Request>;
  int readable(CNetFun** rec) const noexcept {
    *rec = ex_->rec;
    return ex_->replying ? ERR_STATE : 0;
  }
  detail::Exchange* ex_;
};

// A served call's reply, lent to a handler for the duration of the call: push its parameters
// (see detail::Writes). The first push drops the request's parameters that the handler left
// unpopped, so the reply carries exactly what was pushed; the caller receives it only when the
// handler ends with result 0.
class Reply : public detail::Writes<Reply> {
 public:
  // Made by the serving code around the callee record; a handler only receives one.
  explicit Reply(detail::Exchange& ex) noexcept : ex_(&ex) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // The C record, for the C functions (the same record as the Request's).
  CNetFun* get() const noexcept { return ex_->rec; }

 private:
  friend class detail::Writes<Reply>;
  int writable(CNetFun** rec) noexcept {
    *rec = ex_->rec;
    if (!ex_->replying) {
      if (const int r = detail::discard_all(ex_->rec); r != 0) return r;
      ex_->replying = true;
    }
    return 0;
  }
  detail::Exchange* ex_;
};

// A handler of served calls, as the C++ interface keeps it: the result is the call's result.
using Handler = std::function<int(Request&, Reply&)>;

namespace detail {

// Wraps a callable taking (Request&, Reply&) and returning void (result 0) or an int result.
template <class F>
Handler make_handler(F&& f) {
  using Fn = std::decay_t<F>;
  static_assert(std::is_invocable<Fn&, Request&, Reply&>::value,
                "rpcwire: a handler is called as f(rpcwire::Request&, rpcwire::Reply&)");
  using R = std::invoke_result_t<Fn&, Request&, Reply&>;
  if constexpr (std::is_void<R>::value) {
    return [fn = Fn(std::forward<F>(f))](Request& in, Reply& out) mutable {
      fn(in, out);
      return 0;
    };
  } else {
    static_assert(std::is_convertible<R, int>::value,
                  "rpcwire: a handler returns void (result 0) or an int result");
    return [fn = Fn(std::forward<F>(f))](Request& in, Reply& out) mutable {
      return static_cast<int>(fn(in, out));
    };
  }
}

// Runs a handler on a callee record and gives the call's result. Nothing thrown leaves it: the C
// callers are the library's pool threads, and an exception crossing them would end the process.
// An Error thrown answers with its result code, anything else with ERR_FAILED.
inline int run_handler(const Handler& fn, CNetFun* rec, const char* name) noexcept {
  Exchange ex{rec, name != nullptr ? name : "", false};
  Request in(ex);
  Reply out(ex);
  int result = ERR_FAILED;
#if RPCWIRE_HPP_EXCEPTIONS
  try {
    result = fn(in, out);
  } catch (const Error& e) {
    result = e.result() != 0 ? e.result() : ERR_FAILED;
  } catch (...) {
    result = ERR_FAILED;
  }
#else
  result = fn(in, out);
#endif
  // A handler that pushed nothing answers with no parameters, not with the request's leftovers.
  if (result == 0 && !ex.replying && discard_all(rec) != 0) result = ERR_FAILED;
  return result;
}

// The process callback of every channel served through Channel::serve; user_data is the Handler.
inline int serve_trampoline(CNetFun* rec, const char* name, void* user_data) noexcept {
  return run_handler(*static_cast<const Handler*>(user_data), rec, name);
}

}  // namespace detail

// A channel that this object does not own: calls on it and its state. Copyable; valid while the
// channel lives (the Channel that owns it, or a proxy's peer channel while its handler runs).
// Every member may be called from any thread, also from a handler of the same channel.
class ChannelRef {
 public:
  // No channel: every call fails with ERR_INVALID_HANDLE.
  ChannelRef() noexcept = default;
  // A view of `channel` (from create_rpcwire, get_rpcwire, or a Channel's get()); null for none.
  explicit ChannelRef(CNetSocket* channel) noexcept : ch_(channel) {}

  // The C channel (null when none).
  CNetSocket* get() const noexcept { return ch_; }
  explicit operator bool() const noexcept { return ch_ != nullptr; }

  // True while the channel is connected (lock-free).
  bool connected() const noexcept { return rpcwire_is_connected(ch_) == 1; }

  // Waits until the channel is connected or `timeout` has passed, checking every 5 ms; true
  // when it is connected. The channel connects on its own thread: this only watches.
  bool wait_connected(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!connected()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Takes a caller record for a call of `name`, to push, run and pop by hand (malloc_rpcwire:
  // waits while all 64 of the channel's records are taken). ERR_FAILED for a name that is empty,
  // longer than kMaxNameLen or holds a NUL; ERR_INVALID_HANDLE for no channel; ERR_NOT_CONNECTED
  // when the channel is stopped or not connected.
  Result<CallRecord> try_record(std::string_view name) const noexcept {
    char buf[kMaxNameLen + 1];
    if (!detail::copy_name(name, buf)) return Failure{ERR_FAILED, "record: invalid call name"};
    if (ch_ == nullptr) return Failure{ERR_INVALID_HANDLE, "record: no channel"};
    CNetFun* rec = malloc_rpcwire(ch_, buf);
    if (rec == nullptr) return Failure{ERR_NOT_CONNECTED, "record: channel not connected"};
    return CallRecord(rec);
  }

  // Calls `name` with the arguments as its parameters (any number; see "Parameters") and waits
  // for the reply: try_record, push, run. Success gives the record holding the reply's
  // parameters; a failure is any of theirs, the record then freed. Blocks while the channel
  // stays connected and the reply has not come; any thread may call, also a handler. Allocates
  // nothing beyond what the record's buffer needs to grow, as the C calls do.
  template <class... A>
  Result<CallRecord> try_call(std::string_view name, const A&... args) const noexcept {
    Result<CallRecord> rec = try_record(name);
    if (!rec) return rec;
    if (Result<void> r = rec->try_push(args...); !r) return r.failure();
    if (Result<void> r = rec->try_run(); !r) return r.failure();
    return rec;
  }

#if RPCWIRE_HPP_EXCEPTIONS
  CallRecord record(std::string_view name) const {
    return try_record(name).value();
  }
  template <class... A>
  CallRecord call(std::string_view name, const A&... args) const {
    return try_call(name, args...).value();
  }
#endif

 protected:
  CNetSocket* ch_ = nullptr;
};

inline ChannelRef CallRecord::channel() const noexcept {
  return ChannelRef(get_rpcwire(rec_));
}
inline ChannelRef Request::channel() const noexcept {
  return ChannelRef(get_rpcwire(ex_->rec));
}

// A channel this object owns: made by connect, listen or adopt, released (release_rpcwire) when
// the object ends. Move-only; the calls of ChannelRef, and serving with a handler.
//
// Threads: the calls (call, record, connected...) from any thread. serve, stop_serving, moving
// and the end of the object from one thread at a time, and not while the application's own
// threads are inside calls on the channel. A handler must not end the Channel that serves it.
class Channel : public ChannelRef {
 public:
  Channel() noexcept = default;
  // Takes ownership of a channel from create_rpcwire or create_rpcwire_conx.
  explicit Channel(CNetSocket* channel) noexcept : ChannelRef(channel) {}
  ~Channel() { reset(); }
  Channel(Channel&& other) noexcept
      : ChannelRef(std::exchange(other.ch_, nullptr)), handlers_(std::move(other.handlers_)) {}
  Channel& operator=(Channel&& other) noexcept {
    if (this != &other) {
      reset();
      ch_ = std::exchange(other.ch_, nullptr);
      handlers_ = std::move(other.handlers_);
    }
    return *this;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // A channel that connects to `ip`:`port` (a dotted IPv4 address) on its own thread, retrying
  // every 50 ms and reconnecting after a loss (create_rpcwire). `resend_ms` is the resend
  // interval of its calls, -1 for never. Returns at once, not yet connected: see wait_connected.
  // ERR_BAD_IP for an address longer than a dotted IPv4 one, ERR_FAILED when the library refuses
  // the address or cannot start the channel.
  static Result<Channel> try_connect(std::string_view ip, uint16_t port,
                                     int resend_ms = -1) noexcept {
    return make(ip, port, 1, resend_ms);
  }
  // A channel that waits at the local address `ip`:`port` for one peer. As try_connect.
  static Result<Channel> try_listen(std::string_view ip, uint16_t port,
                                    int resend_ms = -1) noexcept {
    return make(ip, port, 0, resend_ms);
  }
  // A channel around a connection handle of the conx library (create_rpcwire_conx): the channel
  // owns the handle from then on. ERR_INVALID_HANDLE, the handle left untaken, when it is not
  // valid or another channel owns it.
  static Result<Channel> try_adopt(int conx_handle, int resend_ms = -1) noexcept {
    CNetSocket* ch = create_rpcwire_conx(conx_handle, resend_ms);
    if (ch == nullptr) return Failure{ERR_INVALID_HANDLE, "adopt: handle not valid or owned"};
    return Channel(ch);
  }
#if RPCWIRE_HPP_EXCEPTIONS
  // The throwing forms of the three above.
  static Channel connect(std::string_view ip, uint16_t port, int resend_ms = -1) {
    return try_connect(ip, port, resend_ms).value();
  }
  static Channel listen(std::string_view ip, uint16_t port, int resend_ms = -1) {
    return try_listen(ip, port, resend_ms).value();
  }
  static Channel adopt(int conx_handle, int resend_ms = -1) {
    return try_adopt(conx_handle, resend_ms).value();
  }
#endif

  // Serves the channel's incoming calls with `f`, called as f(Request&, Reply&) on the library's
  // pool threads, several at once (so f must be safe to call from several threads). f returns
  // void (result 0) or an int result; the caller receives the reply's parameters only with 0.
  // An exception out of f answers the call with the Error's code, or ERR_FAILED for any other
  // exception, and goes no further. Replaces an earlier handler: calls already running on that
  // one finish on it, as it is kept until the channel is released. ERR_INVALID_HANDLE for no
  // channel. Allocates once, here, never per call.
  template <class F>
  Result<void> try_serve(F&& f) {
    if (ch_ == nullptr) return Failure{ERR_INVALID_HANDLE, "serve: no channel"};
    auto h = std::make_unique<Handler>(detail::make_handler(std::forward<F>(f)));
    handlers_.reserve(handlers_.size() + 1);
    const int r = regist_rpcwire_fun(ch_, detail::serve_trampoline, h.get());
    if (r != 0) return Failure{r, "serve"};
    handlers_.push_back(std::move(h));
    return Result<void>();
  }
#if RPCWIRE_HPP_EXCEPTIONS
  template <class F>
  void serve(F&& f) {
    try_serve(std::forward<F>(f)).value();
  }
#endif

  // Stops serving: incoming calls are answered with ERR_NO_CALLBACK from now on (calls already
  // running finish). No effect without a channel.
  void stop_serving() noexcept {
    if (ch_ != nullptr) regist_rpcwire_fun(ch_, nullptr, nullptr);
  }

  // Releases the channel now (release_rpcwire: stops its thread, wakes its waiting callers with
  // ERR_NOT_CONNECTED, waits for the calls its handlers are serving), then frees the handlers.
  void reset() noexcept {
    if (ch_ != nullptr) release_rpcwire(std::exchange(ch_, nullptr));
    handlers_.clear();
  }

 private:
  static Result<Channel> make(std::string_view ip, uint16_t port, int client,
                              int resend_ms) noexcept {
    char buf[RPCWIRE_IP_SIZE];
    if (ip.size() >= sizeof buf || ip.find('\0') != std::string_view::npos) {
      return Failure{ERR_BAD_IP, "channel: not a dotted IPv4 address"};
    }
    std::memcpy(buf, ip.data(), ip.size());
    buf[ip.size()] = '\0';
    CNetSocket* ch = create_rpcwire(buf, port, client, resend_ms);
    if (ch == nullptr)
      return Failure{ERR_FAILED, "channel: address refused or channel not started"};
    return Channel(ch);
  }

  // Every handler given to serve, the current one last: the library may still run an earlier
  // one for a call that began before it was replaced, so none is freed before the channel.
  std::vector<std::unique_ptr<Handler>> handlers_;
};

// ---------------------------------------------------------------------------------------------
// The proxy
// ---------------------------------------------------------------------------------------------

namespace detail {

// The proxy's C handlers get only the record: neither their name nor any user data. So each
// handler registered through Proxy::handle takes one slot of a fixed table, whose own C entry
// point (proxy_trampoline<I>) finds the callable by its index.
//
// Threads: `lock` guards `used` and the writing of slots. A slot's fields are written before its
// entry point is registered and cleared only after proxy_deinit has returned, when no handler
// runs any more (it waits for every peer channel's calls); between the two they are only read,
// by the serving threads. The registry's own lock, taken when the handler is registered and again
// when a call looks it up, orders the writes before those reads. Lock order: `lock` before the
// library's registry lock.
struct ProxySlot {
  Handler fn;
  char name[kMaxNameLen + 1];
};
struct ProxySlots {
  std::mutex lock;
  std::array<bool, kProxyHandlerSlots> used{};  // guarded by lock
  std::array<ProxySlot, kProxyHandlerSlots> slots;
  std::atomic<bool> owned{false};  // a Proxy object runs the proxy (exchange: one at a time)
};

// Never destroyed, as a handler may be looked up by a proxy that a static object stops at exit.
// One table per program or shared library that includes this header.
inline ProxySlots& proxy_slots() {
  static ProxySlots* slots = new ProxySlots();
  return *slots;
}

template <std::size_t I>
int proxy_trampoline(CNetFun* rec) noexcept {
  ProxySlot& slot = proxy_slots().slots[I];
  return run_handler(slot.fn, rec, slot.name);
}

template <std::size_t... I>
constexpr std::array<proxy_handler_fn, sizeof...(I)> make_trampolines(
    std::index_sequence<I...>) noexcept {
  return {{&proxy_trampoline<I>...}};
}

inline proxy_handler_fn proxy_trampoline_at(std::size_t i) noexcept {
  static constexpr std::array<proxy_handler_fn, kProxyHandlerSlots> table =
      make_trampolines(std::make_index_sequence<kProxyHandlerSlots>{});
  return table[i];
}

}  // namespace detail

// The running proxy service of this process: started (proxy_init) by start, stopped
// (proxy_deinit) when the object ends. Move-only; at most one Proxy object runs it at a time.
//
// Threads: handle, info, peers and disconnect from any thread; start, stop, moving and the end
// of the object from one thread, not while handle runs on another.
class Proxy {
 public:
  Proxy() noexcept = default;  // runs nothing
  ~Proxy() { stop(); }
  Proxy(Proxy&& other) noexcept : running_(std::exchange(other.running_, false)) {}
  Proxy& operator=(Proxy&& other) noexcept {
    if (this != &other) {
      stop();
      running_ = std::exchange(other.running_, false);
    }
    return *this;
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Starts the proxy with its settings (proxy_init: section "proxy" of the kvstore library's
  // settings; discovery on UDP port 30001). ERR_STATE when another Proxy object runs it,
  // ERR_FAILED when it cannot start (port 0, UDP port taken). A proxy that the program started
  // with proxy_init itself is taken over: this object stops it. Call from one thread.
  static Result<Proxy> try_start() noexcept {
    detail::ProxySlots& s = detail::proxy_slots();
    if (s.owned.exchange(true)) return Failure{ERR_STATE, "proxy: already run by a Proxy"};
    if (const int r = proxy_init(); r != 0) {
      s.owned.store(false);
      return Failure{r, "proxy: cannot start"};
    }
    Proxy p;
    p.running_ = true;
    return p;
  }
#if RPCWIRE_HPP_EXCEPTIONS
  static Proxy start() {
    return try_start().value();
  }
#endif

  // True from a successful start until stop (or a move elsewhere).
  bool running() const noexcept {
    return running_;
  }

  // Stops the proxy (proxy_deinit: ends its thread, destroys every peer's channel after the
  // calls its handlers serve, forgets every registration), then frees the handlers. Always ends;
  // not from a handler, which the stop would wait for. No effect when not running.
  void stop() noexcept {
    if (!running_) return;
    proxy_deinit();
    detail::ProxySlots& s = detail::proxy_slots();
    {
      std::lock_guard<std::mutex> guard(s.lock);
      for (std::size_t i = 0; i < kProxyHandlerSlots; ++i) {
        if (!s.used[i]) continue;
        s.slots[i].fn = nullptr;
        s.used[i] = false;
      }
    }
    running_ = false;
    s.owned.store(false);
  }

  // Registers `f` under `name` (case-sensitive): every peer's call of that name runs f(Request&,
  // Reply&) on a pool thread, several at once; f returns void (result 0) or an int result, and an
  // exception out of it answers the call with the Error's code or ERR_FAILED, going no further.
  // ERR_EXISTS when the name is registered already (the earlier handler stays; the built-in
  // functions count), ERR_FAILED for an empty name or one longer than kMaxNameLen,
  // ERR_OVER_LIMIT when kProxyHandlerSlots handlers are registered, ERR_INVALID_HANDLE when this
  // object does not run the proxy. Registrations last until stop.
  template <class F>
  Result<void> try_handle(std::string_view name, F&& f) {
    char buf[kMaxNameLen + 1];
    if (!detail::copy_name(name, buf)) return Failure{ERR_FAILED, "handle: invalid name"};
    if (!running_) return Failure{ERR_INVALID_HANDLE, "handle: proxy not running"};
    Handler fn = detail::make_handler(std::forward<F>(f));
    detail::ProxySlots& s = detail::proxy_slots();
    std::lock_guard<std::mutex> guard(s.lock);
    std::size_t i = 0;
    while (i < kProxyHandlerSlots && s.used[i]) ++i;
    if (i == kProxyHandlerSlots) return Failure{ERR_OVER_LIMIT, "handle: every slot is taken"};
    detail::ProxySlot& slot = s.slots[i];
    slot.fn = std::move(fn);
    std::memcpy(slot.name, buf, sizeof buf);
    const int r = proxy_regist_fun(buf, detail::proxy_trampoline_at(i));
    if (r != 0) {
      // Never registered, so no call can be reading the slot.
      slot.fn = nullptr;
      return Failure{r, "handle"};
    }
    s.used[i] = true;
    return Result<void>();
  }
#if RPCWIRE_HPP_EXCEPTIONS
  template <class F>
  void handle(std::string_view name, F&& f) {
    try_handle(name, std::forward<F>(f)).value();
  }
#endif

  // What the proxy says of itself (proxy_get_info). Thread-safe.
  static ProxyInfo info() noexcept {
    ProxyInfo out{};
    proxy_get_info(&out);
    return out;
  }
  // Replaces the description, address, port and timeout and writes them to the settings
  // (proxy_set_info): ERR_FAILED for a port <= 1024 or a timeout <= 1000, ERR_BAD_IP for an
  // invalid address. Not while the proxy starts or stops.
  static Result<void> try_set_info(const ProxyInfo& value) noexcept {
    return Result<void>::from_code(proxy_set_info(&value), "set_info");
  }
  // The connected peers (get_connected_list); empty while the proxy is stopped.
  static std::vector<PeerAddr> peers() {
    std::vector<PeerAddr> out;
    for (int tries = 0; tries < 8; ++tries) {
      const int n = get_connected_list(nullptr, 0);
      if (n <= 0) return {};
      // One more than counted, to tell a list that grew meanwhile from a full one.
      out.resize(static_cast<std::size_t>(n) + 1);
      const int got = get_connected_list(out.data(), n + 1);
      if (got <= n) {
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
      }
    }
    return out;
  }
  // Disconnects every peer from `ip` and refuses that address until the proxy stops
  // (proxy_disconnect). ERR_FAILED for an invalid address, ERR_INVALID_HANDLE while the proxy is
  // stopped. May be called from a handler.
  static Result<void> try_disconnect(std::string_view ip) noexcept {
    char buf[RPCWIRE_IP_SIZE];
    if (ip.size() >= sizeof buf || ip.find('\0') != std::string_view::npos) {
      return Failure{ERR_FAILED, "disconnect: not a dotted IPv4 address"};
    }
    std::memcpy(buf, ip.data(), ip.size());
    buf[ip.size()] = '\0';
    return Result<void>::from_code(proxy_disconnect(buf), "disconnect");
  }
#if RPCWIRE_HPP_EXCEPTIONS
  static void set_info(const ProxyInfo& value) {
    try_set_info(value).value();
  }
  static void disconnect(std::string_view ip) {
    try_disconnect(ip).value();
  }
#endif

 private:
  bool running_ = false;
};

}  // namespace rpcwire

// rpcwire::errc compares with std::error_code.
namespace std {
template <>
struct is_error_code_enum<rpcwire::errc> : true_type {};
}  // namespace std

#endif  // RPCWIRE_HPP
