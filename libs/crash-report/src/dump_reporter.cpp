#include "crash-report/dump_reporter.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/start_limits.hpp"

namespace kz::crash_report {

namespace {

namespace fs = std::filesystem;
constexpr const char* kDumpTarget = "kelmo_zib_lib::crash_report";
constexpr size_t kStackWindow = 32 * 1024;
constexpr size_t kRedZone = 128;
constexpr size_t kContextSize = 1232;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// What the handler leaves for the child; lives in memory both processes map.
struct CrashShared {
  std::atomic<uint32_t> state;  // 0 idle, 1 crashed
  uint32_t consent;
  int32_t signo;
  int32_t code;
  uint64_t address;
  int32_t pid;
  int32_t tid;
  uint64_t siginfo_addr;
  uint64_t ucontext_addr;
  mcontext_t mcontext;
  uint64_t stack_start;
  uint64_t stack_size;
  uint8_t stack[kStackWindow];
};

struct HandlerState {
  CrashShared* shared = nullptr;
  int socket = -1;
  const std::atomic<bool>* consent = nullptr;
  std::atomic<bool> entered{false};
};
HandlerState g_handler;

void write_all_fd(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    b += w;
    n -= static_cast<size_t>(w);
  }
}

void crash_handler(int sig, siginfo_t* info, void* uc_raw) {
  const pid_t pid = ::getpid();
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // Only the first crashing thread reports; any other just dies by its signal.
  if (!g_handler.entered.exchange(true) && g_handler.shared) {
    CrashShared* s = g_handler.shared;
    auto* uc = static_cast<ucontext_t*>(uc_raw);
    s->consent = g_handler.consent && g_handler.consent->load() ? 1 : 0;
    s->signo = sig;
    s->code = info ? info->si_code : 0;
    s->address = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    s->pid = pid;
    s->tid = tid;
    s->siginfo_addr = reinterpret_cast<uint64_t>(info);
    s->ucontext_addr = reinterpret_cast<uint64_t>(uc);
    std::memcpy(&s->mcontext, &uc->uc_mcontext, sizeof(mcontext_t));
    // The stack window, read through the kernel so an unmapped page ends it instead of faulting.
    const uint64_t sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    const uint64_t start = sp > kRedZone ? sp - kRedZone : 0;
    iovec local{s->stack, kStackWindow};
    iovec remote{reinterpret_cast<void*>(start), kStackWindow};
    ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got < 0) {
      remote.iov_len = 4096 - (start % 4096);  // at least to the end of the first page
      local.iov_len = remote.iov_len;
      got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    }
    s->stack_start = start;
    s->stack_size = got > 0 ? static_cast<uint64_t>(got) : 0;
    s->state.store(1);
    write_all_fd(g_handler.socket, "C", 1);
    pollfd p{g_handler.socket, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kReporterStaleLimit.count())) > 0) {
      char ack;
      (void)::read(g_handler.socket, &ack, 1);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, pid, tid, sig);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool send_fd(int socket, int fd) {
  char byte = 'M';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == 1;
}

int receive_fd(int socket) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
      return fd;
    }
  }
  return -1;
}

// ---- the child's side ----

// An AMD64 CONTEXT from general registers (control and integer parts).
std::vector<uint8_t> make_context(uint64_t rax, uint64_t rbx, uint64_t rcx, uint64_t rdx, uint64_t rsi, uint64_t rdi,
                                  uint64_t rbp, uint64_t rsp, const uint64_t r8_15[8], uint64_t rip, uint32_t eflags,
                                  uint16_t cs, uint16_t ss) {
  std::vector<uint8_t> c(kContextSize, 0);
  auto put64 = [&](size_t off, uint64_t v) { std::memcpy(c.data() + off, &v, 8); };
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(c.data() + off, &v, 4); };
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(c.data() + off, &v, 2); };
  put32(0x30, 0x100003);  // AMD64 | control | integer
  put16(0x38, cs);
  put16(0x42, ss);
  put32(0x44, eflags);
  put64(0x78, rax);
  put64(0x80, rcx);
  put64(0x88, rdx);
  put64(0x90, rbx);
  put64(0x98, rsp);
  put64(0xa0, rbp);
  put64(0xa8, rsi);
  put64(0xb0, rdi);
  for (int i = 0; i < 8; ++i) put64(0xb8 + 8 * static_cast<size_t>(i), r8_15[i]);
  put64(0xf8, rip);
  return c;
}

std::vector<uint8_t> context_from_mcontext(const mcontext_t& m) {
  const auto g = [&](int r) { return static_cast<uint64_t>(m.gregs[r]); };
  const uint64_t r8_15[8] = {g(REG_R8), g(REG_R9), g(REG_R10), g(REG_R11), g(REG_R12), g(REG_R13), g(REG_R14), g(REG_R15)};
  const uint64_t csgsfs = g(REG_CSGSFS);
  return make_context(g(REG_RAX), g(REG_RBX), g(REG_RCX), g(REG_RDX), g(REG_RSI), g(REG_RDI), g(REG_RBP), g(REG_RSP),
                      r8_15, g(REG_RIP), static_cast<uint32_t>(g(REG_EFL)), static_cast<uint16_t>(csgsfs & 0xffff), 0x2b);
}

std::vector<uint8_t> context_from_regs(const user_regs_struct& r) {
  const uint64_t r8_15[8] = {r.r8, r.r9, r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
  return make_context(r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r8_15, r.rip,
                      static_cast<uint32_t>(r.eflags), static_cast<uint16_t>(r.cs), static_cast<uint16_t>(r.ss));
}

struct Mapping {
  uint64_t start = 0, end = 0, offset = 0;
  std::string perms, path;
};

std::vector<Mapping> parse_maps(const std::string& text) {
  std::vector<Mapping> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Mapping m;
    char perms[8] = {0};
    unsigned long long s = 0, e = 0, off = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &s, &e, perms, &off, &consumed) < 4) continue;
    m.start = s;
    m.end = e;
    m.offset = off;
    m.perms = perms;
    std::string rest = line.substr(static_cast<size_t>(consumed));
    const size_t p = rest.find_first_not_of(' ');
    m.path = p == std::string::npos ? "" : rest.substr(p);
    out.push_back(std::move(m));
  }
  return out;
}

std::string read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The GNU build id of an ELF file on disk (empty when it has none).
std::vector<uint8_t> elf_build_id(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<uint8_t> id;
  Elf64_Ehdr eh{};
  if (::pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum < 256) {
    for (int i = 0; i < eh.e_phnum && id.empty(); ++i) {
      Elf64_Phdr ph{};
      if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != static_cast<ssize_t>(sizeof ph)) break;
      if (ph.p_type != PT_NOTE || ph.p_filesz > (1 << 16)) continue;
      std::vector<uint8_t> notes(ph.p_filesz);
      if (::pread(fd, notes.data(), notes.size(), static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(notes.size())) continue;
      size_t at = 0;
      while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr nh{};
        std::memcpy(&nh, notes.data() + at, sizeof nh);
        const size_t name_at = at + sizeof nh;
        const size_t desc_at = name_at + ((nh.n_namesz + 3) & ~3u);
        const size_t next = desc_at + ((nh.n_descsz + 3) & ~3u);
        if (next > notes.size()) break;
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0) {
          id.assign(notes.begin() + static_cast<long>(desc_at), notes.begin() + static_cast<long>(desc_at + nh.n_descsz));
          break;
        }
        at = next;
      }
    }
  }
  ::close(fd);
  return id;
}

std::vector<DumpModule> modules_of(const std::vector<Mapping>& maps) {
  std::map<std::string, DumpModule> by_path;
  std::vector<std::string> order;
  for (const auto& m : maps) {
    if (m.path.empty() || m.path.front() != '/') continue;
    auto it = by_path.find(m.path);
    if (it == by_path.end()) {
      if (m.offset != 0) continue;  // a module starts with its first page
      DumpModule d;
      d.base = m.start;
      d.size = m.end - m.start;
      d.path = m.path;
      by_path.emplace(m.path, std::move(d));
      order.push_back(m.path);
    } else if (m.end > it->second.base) {
      it->second.size = std::max(it->second.size, m.end - it->second.base);
    }
  }
  std::vector<DumpModule> out;
  for (const auto& path : order) {
    DumpModule d = by_path[path];
    d.build_id = elf_build_id(path);
    if (d.build_id.empty()) continue;  // not an ELF image (fonts, data files, ...)
    out.push_back(std::move(d));
  }
  return out;
}

// A stack window of a traced thread: from below its stack pointer to at most 32 KiB above,
// never past the end of the mapping that holds it.
std::vector<uint8_t> read_stack(int mem_fd, uint64_t sp, const std::vector<Mapping>& maps, uint64_t& start) {
  start = sp > kRedZone ? sp - kRedZone : 0;
  uint64_t end = start + kStackWindow;
  for (const auto& m : maps) {
    if (sp >= m.start && sp < m.end) {
      start = std::max(start, m.start);
      end = std::min(end, m.end);
    }
  }
  std::vector<uint8_t> out(end > start ? end - start : 0);
  const ssize_t got = out.empty() ? 0 : ::pread(mem_fd, out.data(), out.size(), static_cast<off_t>(start));
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
  }
  return "signal " + std::to_string(sig);
}

// Writes `bytes` to a new file in `dir` (0600, exclusive) and answers its path.
std::expected<fs::path, std::string> write_dump_file(const fs::path& dir, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  const fs::path tmp = dir / ("." + util::new_uuid_simple() + ".tmp");
  const fs::path path = dir / (util::new_uuid_simple() + "-" + kMinidumpName);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("create dump"));
  write_all_fd(fd, bytes.data(), bytes.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text("write dump"));
  }
  return path;
}

}  // namespace

std::expected<ReporterHandle, std::string> start_crash_reporter(const std::string& exe,
                                                                const std::atomic<bool>* crash_consent) {
  const int memfd = ::memfd_create("kz-crash-record", MFD_CLOEXEC);
  if (memfd < 0) return std::unexpected(errno_text("memfd_create"));
  if (::ftruncate(memfd, sizeof(CrashShared)) != 0) {
    ::close(memfd);
    return std::unexpected(errno_text("ftruncate"));
  }
  void* mem = ::mmap(nullptr, sizeof(CrashShared), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (mem == MAP_FAILED) {
    ::close(memfd);
    return std::unexpected(errno_text("mmap"));
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ::close(memfd);
    return std::unexpected(errno_text("socketpair"));
  }
  const std::string fd_text = std::to_string(sv[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(memfd);
    ::close(sv[0]);
    ::close(sv[1]);
    return std::unexpected(errno_text("fork"));
  }
  if (child == 0) {
    ::fcntl(sv[1], F_SETFD, 0);
    (void)util::restore_start_limits();
    const char* argv[] = {exe.c_str(), kCrashReporterSwitch, fd_text.c_str(), nullptr};
    ::execv(exe.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(sv[1]);
  pollfd p{sv[0], POLLIN, 0};
  char ready = 0;
  if (::poll(&p, 1, static_cast<int>(kReporterConnectLimit.count())) <= 0 || ::read(sv[0], &ready, 1) != 1 ||
      ready != 'R' || !send_fd(sv[0], memfd)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(sv[0]);
    ::close(memfd);
    return std::unexpected(std::string("the crash reporter did not start"));
  }
  ::close(memfd);
  // Under Yama's scope 1 only a named tracer may attach; elsewhere this is refused and harmless.
  ::prctl(PR_SET_PTRACER, child, 0, 0, 0);

  g_handler.shared = static_cast<CrashShared*>(mem);
  g_handler.socket = sv[0];
  g_handler.consent = crash_consent;
  static auto* alt = new std::vector<uint8_t>(256 * 1024);  // kept for the life of the process
  stack_t ss{};
  ss.ss_sp = alt->data();
  ss.ss_size = alt->size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = &crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  return ReporterHandle{child};
}

void prune_stale_dumps(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto t = e.last_write_time(ec);
    if (!ec && now - t > std::chrono::hours(24 * 7)) fs::remove(e.path(), ec);
  }
}

int run_crash_reporter_server(int fd, ClientOptions options, const fs::path& crashes_dir, DumpSource source) {
  write_all_fd(fd, "R", 1);
  const int memfd = receive_fd(fd);
  if (memfd < 0) return 1;
  void* mem = ::mmap(nullptr, sizeof(CrashShared), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  ::close(memfd);
  if (mem == MAP_FAILED) return 1;
  auto* shared = static_cast<CrashShared*>(mem);
  prune_stale_dumps(crashes_dir);

  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the parent ended without a crash
    if (byte == 'C' && shared->state.load() == 1) break;
  }

  const pid_t pid = shared->pid;
  const std::string proc = "/proc/" + std::to_string(pid);
  DumpContents dump;
  dump.crashing_tid = static_cast<uint32_t>(shared->tid);
  dump.signal = static_cast<uint32_t>(shared->signo);
  dump.code = static_cast<uint32_t>(shared->code);
  dump.address = shared->address;
  dump.maps = read_text_file(proc + "/maps");
  const auto maps = parse_maps(dump.maps);

  // Stop every thread and read its registers and stack; the crashing one's context is the one
  // the handler saw.
  std::vector<pid_t> attached;
  DIR* tasks = source == DumpSource::TraceThreads ? ::opendir((proc + "/task").c_str()) : nullptr;
  if (tasks) {
    while (dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (::ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) != 0) continue;
      int status = 0;
      if (::waitpid(tid, &status, __WALL) == tid) attached.push_back(tid);
    }
    ::closedir(tasks);
  }
  const int mem_fd = attached.empty() ? -1 : ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  bool have_crashing = false;
  for (pid_t tid : attached) {
    DumpThread t;
    t.tid = static_cast<uint32_t>(tid);
    uint64_t sp = 0;
    if (tid == shared->tid) {
      t.context = context_from_mcontext(shared->mcontext);
      sp = static_cast<uint64_t>(shared->mcontext.gregs[REG_RSP]);
      have_crashing = true;
    } else {
      user_regs_struct regs{};
      if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) continue;
      t.context = context_from_regs(regs);
      sp = regs.rsp;
    }
    if (mem_fd >= 0) t.stack = read_stack(mem_fd, sp, maps, t.stack_start);
    if (t.stack.empty() && tid == shared->tid) {
      t.stack_start = shared->stack_start;
      t.stack.assign(shared->stack, shared->stack + shared->stack_size);
    }
    dump.threads.push_back(std::move(t));
  }
  if (mem_fd >= 0) ::close(mem_fd);
  if (!have_crashing) {
    // Tracing was refused: what the handler copied is all there is.
    DumpThread t;
    t.tid = static_cast<uint32_t>(shared->tid);
    t.context = context_from_mcontext(shared->mcontext);
    t.stack_start = shared->stack_start;
    t.stack.assign(shared->stack, shared->stack + shared->stack_size);
    dump.threads.insert(dump.threads.begin(), std::move(t));
  }
  dump.modules = modules_of(maps);
  for (pid_t tid : attached) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);

  auto written = write_dump_file(crashes_dir, write_minidump(dump));
  const bool consent = shared->consent != 0;
  // The parent may die now.
  write_all_fd(fd, "D", 1);
  ::close(fd);
  if (!written) {
    KZ_WARN(kDumpTarget, "crash dump not written: {}", written.error());
    return 1;
  }
  if (consent) {
    std::string bytes = read_text_file(written->string());
    options.before_send = [](Json e) { return scrub_crash_event(std::move(e), true); };
    CrashClient client(std::move(options));
    Json event = Json::object();
    event["level"] = "fatal";
    Json ex = Json::object();
    ex["type"] = signal_name(shared->signo);
    ex["value"] = "Fatal signal " + std::to_string(shared->signo);
    ex["mechanism"] = {{"type", "minidump"}, {"handled", false}};
    event["exception"] = {{"values", Json::array({ex})}};
    client.capture_event(std::move(event), {Attachment{kMinidumpName, "application/octet-stream", "event.minidump",
                                                       std::move(bytes)}});
  }
  std::error_code ec;
  fs::remove(*written, ec);
  return 0;
}

}  // namespace kz::crash_report
