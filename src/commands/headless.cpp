#include "commands/headless.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "app/bootstrap.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "ipc/runtime_spawner.hpp"
#include "fs-support/timed_look.hpp"
#include "media_lib/folder/folder_action_commands.hpp"
#include "media_lib/import_commands.hpp"
#include "observability/encoder.hpp"
#include "observability/log.hpp"
#include "observability/sinks.hpp"
#include "platform/session_events.hpp"
#include "util-common/text.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::commands {

bool work_goes_on_after_answer(std::string_view command) {
  return command == "add_folder_v2" || command == "delete_folder_v2";
}

bool asks_for_covers(std::string_view command) {
  static constexpr std::string_view kCoverCommands[] = {
      "generate_media_thumbnails", "add_folder_v2", "add_medias", "library_import_merge",
  };
  return std::find(std::begin(kCoverCommands), std::end(kCoverCommands), command) != std::end(kCoverCommands);
}

bool reads_the_library(std::string_view command) {
  // Each answers from the build, the settings files or the folders alone, as the window's
  // would after its start: none reads a state the library's part of start-up makes or changes.
  static constexpr std::string_view kLibraryFree[] = {
      "get_app_capabilities", "get_thumbnail_cache_dir", "get_client_identity", "list_system_fonts",
      "e2e_get_capabilities", "e2e_get_auto_lock",       "player_engine_name",
  };
  return std::find(std::begin(kLibraryFree), std::end(kLibraryFree), command) == std::end(kLibraryFree);
}

std::expected<HeadlessApp, std::string> start_headless_app(std::string_view command) {
  // The application's log targets without standard output.
  auto targets = obs::app_log_targets(obs::log_format_from_setting(app::load_app_config().monitoring.log_format),
                                      false);
  targets.erase(targets.begin());
  obs::install_app_logging(std::move(targets));

  HeadlessApp app;
  // The process never destroys its runtime: a worker that ignores cancellation must not hold
  // up the exit.
  app.runtime = app::make_process_runtime();
  app.states = std::make_shared<app::StateRegistry>();
  app::BootstrapHost host;
  host.states = app.states;
  host.runtime = app.runtime;
  host.session_workers = work_goes_on_after_answer(command);
  host.open_library = reads_the_library(command);
  if (auto done = app::setup_app(host); !done) return std::unexpected(done.error());
  return app;
}

int stop_headless_app(HeadlessApp& app, int status) {
  if (!app.states) return status;
  if (auto events = app.states->get<platform::SessionEvents>()) events->stop();
  if (auto services = app.states->get<app_support::RunServices>()) app_support::shutdown_background_workers(*services);
  if (app.runtime) status = app_support::settle_exit(*app.runtime, app.states->get<app_support::TaskManager>().get(), status);
  if (auto logger = obs::logger()) logger->flush();
  return status;
}

namespace {

// The write end the handlers report to, and the first signal seen.
std::atomic<int> g_signal_pipe_write{-1};
std::atomic<int> g_first_signal{0};
int g_signal_pipe_read = -1;
struct sigaction g_previous_term {};
struct sigaction g_previous_int {};

void on_termination_signal(int signo) {
  const int saved = errno;
  int expected = 0;
  g_first_signal.compare_exchange_strong(expected, signo);
  if (const int fd = g_signal_pipe_write.load(); fd >= 0) {
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// The answer of one call, shared with the task that answers it: the call may be given up.
struct PendingAnswer {
  std::mutex mutex;
  std::optional<Answer> answer;
  int pipe_read = -1;
  int pipe_write = -1;

  PendingAnswer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      pipe_read = fds[0];
      pipe_write = fds[1];
    }
  }
  ~PendingAnswer() {
    if (pipe_read >= 0) ::close(pipe_read);
    if (pipe_write >= 0) ::close(pipe_write);
  }
  void set(Answer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
    if (pipe_write >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(pipe_write, &byte, 1);
    }
  }
  std::optional<Answer> take() {
    std::lock_guard lock(mutex);
    return std::move(answer);
  }
};

// Waits until the answer is there (true) or a termination signal arrived (false).
bool wait_for_answer(PendingAnswer& pending, const TerminationSignals* signals) {
  for (;;) {
    if (signals && signals->received() != 0) return false;
    {
      std::lock_guard lock(pending.mutex);
      if (pending.answer) return true;
    }
    std::array<pollfd, 2> fds{};
    fds[0] = {pending.pipe_read, POLLIN, 0};
    fds[1] = {signals ? signals->fd() : -1, POLLIN, 0};
    // The pipe is only a wake-up: without one, look again every so often.
    const int timeout_ms = pending.pipe_read < 0 ? 50 : -1;
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Writes one line and checks that it reached its destination.
bool write_line(std::ostream& stream, std::string_view text) {
  stream << text << '\n';
  stream.flush();
  return static_cast<bool>(stream);
}

// Whether `fd` is a pipe or socket open for writing: a write to it waits for its reader.
bool waits_for_a_reader(int fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The answer's line, given up when a termination signal arrives first. On the process's own
// standard output or error, when that is a pipe or socket, it goes out in pieces the descriptor
// has room for, each once it can take one: a reader that stopped reading would otherwise hold a
// whole-line write, and with it the process, past SIGTERM and SIGINT for good. Anything else (a
// file, a terminal, a closed descriptor, a test's stream) takes it whole.
bool write_answer(std::ostream& stream, std::string_view text, const TerminationSignals* signals) {
  const int fd = &stream == &std::cout ? STDOUT_FILENO : &stream == &std::cerr ? STDERR_FILENO : -1;
  if (fd < 0 || !signals || signals->fd() < 0 || !waits_for_a_reader(fd)) return write_line(stream, text);
  stream.flush();
  std::fflush(nullptr);
  std::string line(text);
  line.push_back('\n');
  size_t written = 0;
  while (written < line.size()) {
    std::array<pollfd, 2> fds{};
    fds[0] = {fd, POLLOUT, 0};
    fds[1] = {signals->fd(), POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
    if (signals->received() != 0) return false;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::write(fd, line.data() + written, std::min(line.size() - written, size_t{PIPE_BUF}));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// The covers a call asked for are made before the process ends: a call that asks for covers
// first queues those an earlier call left unmade (found again from the rows), then the process
// waits until the thumbnail queue has made every cover queued, or a termination signal arrives
// (what is left is found again by the next start). A cover whose file did not answer within the
// timed look is left for the next start too, and said on the error stream.
void finish_covers(const app::StateRegistry& states, std::string_view command, std::ostream& err,
                   const TerminationSignals* signals) {
  const auto signalled = [signals] { return signals && signals->received() != 0; };
  if (signalled()) return;
  if (asks_for_covers(command)) {
    if (auto paths = states.get<app::AppPaths>()) (void)app::queue_covers_left_to_make(states, *paths);
  }
  auto queue = states.get<video_frame::ThumbnailQueue>();
  if (!queue || !video_frame::wait_for_thumbnail_queue(*queue, signalled)) return;
  if (const size_t left = video_frame::unanswered_thumbnails(*queue).size(); left > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(fs_support::kLookLimit).count();
    (void)write_line(err, Json(std::to_string(left) + (left == 1 ? " cover was" : " covers were") +
                               " not made because the file did not answer within " + std::to_string(seconds) +
                               " seconds; the next start looks again")
                              .dump());
  }
}

}  // namespace

TerminationSignals::TerminationSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_signal_pipe_read = fds[0];
  g_first_signal = 0;
  g_signal_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = &on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &g_previous_term);
  ::sigaction(SIGINT, &action, &g_previous_int);
}

TerminationSignals::~TerminationSignals() {
  if (g_signal_pipe_read < 0) return;
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  const int write_end = g_signal_pipe_write.exchange(-1);
  ::close(write_end);
  ::close(g_signal_pipe_read);
  g_signal_pipe_read = -1;
}

int TerminationSignals::fd() const { return g_signal_pipe_read; }

int TerminationSignals::received() const { return g_first_signal.load(); }

int run_headless_invoke(std::string_view command_bytes, std::string_view args_json, std::ostream& out,
                        std::ostream& err, std::shared_ptr<app::StateRegistry> states,
                        std::shared_ptr<app_support::Runtime> runtime, const TerminationSignals* signals) {
  // Command names are ASCII: one that is not valid UTF-8 matches none and is only named.
  const std::string command = util::to_utf8_lossy(command_bytes);
  Json payload = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) {
    (void)write_line(err, Json("invalid JSON arguments for command " + command).dump());
    return 1;
  }
  if (signals && signals->received() != 0) return 128 + signals->received();
  const bool own_runtime = !runtime;
  if (own_runtime) runtime = std::make_shared<app_support::Runtime>();
  auto pending = std::make_shared<PendingAnswer>();
  const std::shared_ptr<const app::StateRegistry> registry = states;
  {
    Dispatcher dispatcher(std::move(states), runtime_spawner(runtime), runtime_blocking_spawner(runtime));
    register_available_bodies(dispatcher);
    dispatcher.dispatch({command, std::move(payload), Resolver([pending](Answer a) { pending->set(std::move(a)); })});
  }
  if (!wait_for_answer(*pending, signals)) return 128 + signals->received();
  Answer answer = *pending->take();
  // A task that answered may still hold the runtime for a moment; the runtime we made must not
  // be destroyed on one of its own threads.
  if (own_runtime) {
    for (int i = 0; i < 5000 && runtime.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!write_answer(answer.ok ? out : err, answer.json, signals)) {
    if (signals && signals->received() != 0) return 128 + signals->received();
    if (answer.ok) (void)write_line(err, Json("failed to write the answer of command " + command).dump());
    return 1;
  }
  // A folder import goes on after its answer: it is waited for before the workers stop.
  if (answer.ok && command == "add_folder_v2") {
    media_lib::wait_for_import_tasks([signals] { return signals && signals->received() != 0; });
  }
  // So does a folder delete.
  if (answer.ok && command == "delete_folder_v2") {
    media_lib::wait_for_folder_deletes([signals] { return signals && signals->received() != 0; });
  }
  if (answer.ok && registry) finish_covers(*registry, command, err, signals);
  return answer.ok ? 0 : 1;
}

}  // namespace kz::commands
