// Windows services of the rpcwire command: console control events and Winsock UDP sockets.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdlib>

#include "os.h"

namespace rpcwire_cli {
namespace {
// Set from the console's control thread; atomic so the polling threads see it without a lock.
std::atomic<bool> stop_requested{false};

BOOL WINAPI OnConsoleEvent(DWORD) {
  stop_requested.store(true);
  // Handled: the process stays alive until the command has stopped what it runs.
  return TRUE;
}

std::string WsaText(const char* what) {
  return std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError());
}

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool MakeAddress(const std::string& ip, uint16_t port, sockaddr_in* a) {
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
}

// Exclusive use, as the proxy's sockets have it: a bind that would share the port fails.
BindOutcome TryBind(int type, const std::string& ip, uint16_t port, std::string* error) {
  sockaddr_in a;
  if (!StartWinsock() || !MakeAddress(ip, port, &a)) {
    *error = "bad address " + ip;
    return BindOutcome::kFailed;
  }
  const SOCKET s = socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) {
    *error = WsaText("socket");
    return BindOutcome::kFailed;
  }
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  BindOutcome outcome = BindOutcome::kFree;
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = WSAGetLastError();
    *error = "Winsock error " + std::to_string(e);
    outcome = e == WSAEADDRINUSE || e == WSAEACCES ? BindOutcome::kInUse
              : e == WSAEADDRNOTAVAIL              ? BindOutcome::kNotLocal
                                                   : BindOutcome::kFailed;
  }
  closesocket(s);
  return outcome;
}
}  // namespace

BindOutcome TryBindTcp(const std::string& ip, uint16_t port, std::string* error) {
  return TryBind(SOCK_STREAM, ip, port, error);
}

BindOutcome TryBindUdp(uint16_t port, std::string* error) {
  return TryBind(SOCK_DGRAM, "0.0.0.0", port, error);
}

ConnectOutcome TryConnect(const std::string& ip, uint16_t port, int timeout_ms,
                          std::string* error) {
  int sock = -1;
  const ConnectOutcome o = ConnectTcp(ip, port, timeout_ms, &sock, error);
  CloseTcp(sock);
  return o;
}

void CloseTcp(int sock) {
  if (sock >= 0) closesocket(static_cast<SOCKET>(sock));
}

ConnectOutcome ConnectTcp(const std::string& ip, uint16_t port, int timeout_ms, int* sock,
                          std::string* error) {
  *sock = -1;
  sockaddr_in a;
  if (!StartWinsock() || !MakeAddress(ip, port, &a)) {
    *error = "bad address " + ip;
    return ConnectOutcome::kFailed;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    *error = WsaText("socket");
    return ConnectOutcome::kFailed;
  }
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  int e = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      if (select(0, nullptr, &writable, &failed, &tv) <= 0) {
        closesocket(s);
        return ConnectOutcome::kNoAnswer;
      }
      e = 0;
      int len = sizeof e;
      if (FD_ISSET(s, &failed))
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len);
    }
  }
  if (e == 0) {
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    // osbase takes sockets as int, as every socket handle Windows gives fits in one.
    *sock = static_cast<int>(s);
    return ConnectOutcome::kConnected;
  }
  closesocket(s);
  *error = "Winsock error " + std::to_string(e);
  return e == WSAECONNREFUSED ? ConnectOutcome::kRefused : ConnectOutcome::kFailed;
}

std::string MakeTempDir() {
  char base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) return "";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string dir = std::string(base) + "rpcwire-proxy." +
                            std::to_string(GetCurrentProcessId()) + "." + std::to_string(attempt);
    if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

void RemoveDir(const std::string& path) {
  RemoveDirectoryA(path.c_str());
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir + "\\" + name;
}

namespace {
constexpr UINT kGbkCodePage = 936;

// `text` from one code page to another through UTF-16; false when it does not convert whole.
bool Recode(const std::string& text, UINT from, DWORD from_flags, UINT to, std::string* out) {
  if (text.empty()) {
    out->clear();
    return true;
  }
  const int n = static_cast<int>(text.size());
  const int wide_n = MultiByteToWideChar(from, from_flags, text.data(), n, nullptr, 0);
  if (wide_n <= 0) return false;
  std::wstring wide(static_cast<size_t>(wide_n), L'\0');
  if (MultiByteToWideChar(from, from_flags, text.data(), n, &wide[0], wide_n) != wide_n) {
    return false;
  }
  const int out_n = WideCharToMultiByte(to, 0, wide.data(), wide_n, nullptr, 0, nullptr, nullptr);
  if (out_n <= 0) return false;
  std::string result(static_cast<size_t>(out_n), '\0');
  if (WideCharToMultiByte(to, 0, wide.data(), wide_n, &result[0], out_n, nullptr, nullptr) !=
      out_n) {
    return false;
  }
  *out = std::move(result);
  return true;
}
}  // namespace

bool GbkToUtf8(const std::string& gbk, std::string* utf8) {
  return Recode(gbk, kGbkCodePage, MB_ERR_INVALID_CHARS, CP_UTF8, utf8);
}

std::string ForTerminal(const std::string& utf8) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // A pipe or a file gets UTF-8, as scripts expect; only a console shows its own code page.
  if (out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == 0) return utf8;
  const UINT page = GetConsoleOutputCP();
  std::string shown;
  if (page == 0 || page == CP_UTF8 || !Recode(utf8, CP_UTF8, 0, page, &shown)) return utf8;
  return shown;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

ReadOutcome ReadSmallFile(const std::string& path, size_t max, std::string* out,
                          std::string* error) {
  // Backup semantics let a directory open too, so that it is told apart from other failures.
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ReadOutcome::kMissing;
    *error = "Windows error " + std::to_string(e);
    return ReadOutcome::kFailed;
  }
  ReadOutcome outcome = ReadOutcome::kRead;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    outcome = ReadOutcome::kNotRegular;
  } else if (!GetFileInformationByHandle(h, &info)) {
    *error = "Windows error " + std::to_string(GetLastError());
    outcome = ReadOutcome::kFailed;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    outcome = ReadOutcome::kDirectory;
  } else if ((static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > max) {
    outcome = ReadOutcome::kTooLarge;
  }
  out->clear();
  char buf[16384];
  while (outcome == ReadOutcome::kRead) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      *error = "Windows error " + std::to_string(GetLastError());
      outcome = ReadOutcome::kFailed;
    } else if (n == 0) {
      break;
    } else {
      out->append(buf, n);
      if (out->size() > max) outcome = ReadOutcome::kTooLarge;
    }
  }
  CloseHandle(h);
  return outcome;
}

void InstallStopHandler() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() {
  return stop_requested.load();
}

bool SetEnvVar(const char* name, const char* value) {
  return _putenv_s(name, value) == 0;
}

UdpSocket::~UdpSocket() {
  if (fd_ != -1) closesocket(static_cast<SOCKET>(fd_));
}

bool UdpSocket::Open(bool broadcast, std::string* error) {
  if (!StartWinsock()) {
    *error = "Winsock could not start";
    return false;
  }
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    *error = WsaText("socket");
    return false;
  }
  fd_ = static_cast<intptr_t>(s);
  const BOOL on = TRUE;
  if (broadcast &&
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    *error = WsaText("SO_BROADCAST");
    return false;
  }
  // Without this an ICMP "port unreachable" for a probe makes every later receive fail.
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12), &report, sizeof report, nullptr, 0, &unused, nullptr,
           nullptr);
  return true;
}

bool UdpSocket::SendTo(const std::string& ip, uint16_t port, const void* data, size_t size,
                       std::string* error) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    *error = "bad address " + ip;
    return false;
  }
  const int n =
      sendto(static_cast<SOCKET>(fd_), static_cast<const char*>(data), static_cast<int>(size), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n != static_cast<int>(size)) {
    *error = WsaText("sendto");
    return false;
  }
  return true;
}

int UdpSocket::RecvFrom(void* data, size_t size, int timeout_ms, std::string* from) {
  const SOCKET s = static_cast<SOCKET>(fd_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int ready = select(0, &readable, nullptr, nullptr, &tv);
  if (ready == 0) return 0;
  if (ready < 0) return -1;
  sockaddr_in peer{};
  int len = sizeof peer;
  const int n = recvfrom(s, static_cast<char*>(data), static_cast<int>(size), 0,
                         reinterpret_cast<sockaddr*>(&peer), &len);
  const int e = n < 0 ? WSAGetLastError() : 0;
  // A refused probe (ICMP "port unreachable") means nobody listens there.
  if (n < 0 && e == WSAECONNRESET) return 0;
  if (n < 0 && e != WSAEMSGSIZE) return -1;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  *from = text;
  // A longer datagram is cut to fit, as on POSIX.
  return n < 0 ? static_cast<int>(size) : n;
}

}  // namespace rpcwire_cli
