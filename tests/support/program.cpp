#include "tests/support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
// Also bounds the wait for a fixed port and Program::Wait. The failure messages spell out 15 s, so
// they must change along with it.
constexpr std::chrono::seconds kStartTimeout(15);
constexpr std::chrono::seconds kStopTimeout(15);
constexpr std::chrono::milliseconds kPollInterval(10);

// Gives an empty string on failure, which callers must check. An empty TMPDIR counts as unset.
std::string MakeTempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/blackbox-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The port the program will listen on when its PORT is value: the default for an empty value.
int PortFromSetting(const std::string& value) {
  if (value.empty()) return 8081;
  return std::atoi(value.c_str());
}

bool WriteSmallFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool BringUpLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Gives the test process, and so every program it starts, a network of its own with just the
// loopback device, so that the fixed ports (server-basic's 8080, the default 8081) are free for
// this test whatever else runs on the machine, other test runs included. Root makes one
// directly; another user through a user namespace of its own, whose capabilities the process
// then drops, so that it still meets file modes as that user. Where the kernel allows neither,
// the tests share the machine's network and wait for a fixed port to be free.
class PrivateNetwork : public testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) == 0) {
      if (!BringUpLoopback()) ADD_FAILURE() << "cannot bring up the test network's loopback";
      return;
    }
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return;
    WriteSmallFile("/proc/self/setgroups", "deny");
    bool mapped = WriteSmallFile("/proc/self/uid_map", uid + " " + uid + " 1") &&
                  WriteSmallFile("/proc/self/gid_map", gid + " " + gid + " 1");
    if (!mapped || !BringUpLoopback()) {
      ADD_FAILURE() << "cannot set up the test's user namespace and its loopback";
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
      ADD_FAILURE() << "cannot drop the capabilities of the test's user namespace";
    }
  }
};

[[maybe_unused]] testing::Environment* const kPrivateNetwork =
    testing::AddGlobalTestEnvironment(new PrivateNetwork);

// An exit with status 3 gives 3; death by SIGKILL gives -9.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// The settings a program under test takes from this process unless its test sets them: the
// search path, the time zone, and the sanitizers' settings, so that a sanitized build checks the
// servers as the test run asks.
constexpr const char* kInheritedSettings[] = {"PATH",          "TZ",           "ASAN_OPTIONS",
                                              "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// Starts PROGRAMS_DIR/name in workdir with exactly env plus the inherited settings; the child
// dies with the test process.
pid_t Spawn(const std::string& name, std::map<std::string, std::string> env,
            const std::string& workdir, const std::string& stdout_path,
            const std::string& stderr_path) {
  for (const char* setting : kInheritedSettings) {
    // try_emplace leaves a setting the test gave untouched, so env wins over this process.
    if (const char* value = std::getenv(setting); value != nullptr) env.try_emplace(setting, value);
  }
  env.try_emplace("PATH", "/usr/bin:/bin");
  std::string program = std::string(PROGRAMS_DIR) + "/" + name;
  // All strings and pointers are built before the fork, because allocating in the child could
  // deadlock on a lock that another thread held at that moment.
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into entries, so they are taken only once it has stopped growing.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  // The parent returns here, also with -1 when the fork failed.
  if (pid != 0) return pid;
  // In the child only calls that are safe after fork.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come. The changed
  // parent pid gives that away.
  if (::getppid() != parent) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY);
  // The output files are opened before chdir, so relative paths still refer to the test's own
  // folder.
  int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // No failure can be reported from here except by exit status; Start then sees a child that ended
  // with 127.
  if (in < 0 || out < 0 || err < 0 || ::chdir(workdir.c_str()) != 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execve(program.c_str(), argv, envp.data());
  ::_exit(127);
}

// Whether process pid itself holds a listening TCP socket on port: another test's program that
// happens to listen there must not be taken for ours.
bool ListensOn(pid_t pid, int port) {
  std::set<std::string> sockets;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    // With the error code, a descriptor closed in the meantime gives an empty path instead of an
    // exception.
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8, which is
    // the inode 12345.
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  // A socket listening on IPv6 is listed only in tcp6, even when it takes IPv4 connections too, so
  // both tables are searched.
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // 0A is the listening state. The inode ties the row to a descriptor of this process.
      if (state != "0A" || !sockets.contains(inode)) continue;
      // The local address ends in the port in hexadecimal: 0100007F:1F90 is port 8080.
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

bool PortAccepts(int port) {
  Connection probe(port, 1);
  return probe.connected();
}

// A fixed port may still be held by a program another test run started; whoever answers there
// would be taken for the program just started.
bool WaitForFreePort(int port) {
  Clock::time_point deadline = Clock::now() + kStartTimeout;
  while (PortAccepts(port)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Waits for pid until deadline; the exit status when it ended.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  // The process is checked before the clock, so a deadline of now makes a single check without
  // waiting. A status returned here means the child has been reaped, and its pid must not be
  // waited for or signalled again.
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return DecodeWaitStatus(status);
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A process that ended by itself just before the signal still gives its own status, not -9.
  return DecodeWaitStatus(status);
}

}  // namespace

// The port in address stays 0, so bind lets the kernel pick a free one and getsockname reads it
// back. The result is 0 when either call fails.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::unique_ptr<Program> Program::Start(const std::string& name,
                                        std::map<std::string, std::string> env,
                                        const std::string& workdir) {
  std::unique_ptr<Program> program(new Program());
  program->own_folder_ = MakeTempFolder();
  if (program->own_folder_.empty()) {
    ADD_FAILURE() << "cannot make a temporary folder for " << name;
    return nullptr;
  }
  program->workdir_ = workdir;
  if (workdir.empty()) {
    program->workdir_ = program->own_folder_ + "/work";
    std::filesystem::create_directory(program->workdir_);
  }
  bool fixed_port = true;
  if (name == "server-basic") {
    program->port_ = 8080;
  } else if (env.contains("PORT")) {
    program->port_ = PortFromSetting(env["PORT"]);
  } else {
    fixed_port = false;
    program->port_ = FreeLoopbackPort();
    env["PORT"] = std::to_string(program->port_);
  }
  if (fixed_port && !WaitForFreePort(program->port_)) {
    ADD_FAILURE() << name << " must listen on port " << program->port_
                  << ", which another process has held for 15 s; stop it, or run the tests as "
                     "root or with user namespaces allowed, so that they get a network of "
                     "their own";
    return nullptr;
  }
  program->pid_ = Spawn(name, std::move(env), program->workdir_, program->own_folder_ + "/stdout",
                        program->own_folder_ + "/stderr");
  if (program->pid_ < 0) {
    ADD_FAILURE() << "cannot start " << name;
    return nullptr;
  }
  Clock::time_point deadline = Clock::now() + kStartTimeout;
  while (true) {
    if (std::optional<int> status = WaitUntil(program->pid_, Clock::now())) {
      program->ended_ = true;
      program->exit_status_ = *status;
      ADD_FAILURE() << name << " ended with status " << *status
                    << " before serving; its standard error:\n"
                    << program->Stderr();
      return nullptr;
    }
    if (ListensOn(program->pid_, program->port_) && PortAccepts(program->port_)) return program;
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << name << " did not accept connections on port " << program->port_
                    << " within 15 s; its standard error:\n"
                    << program->Stderr();
      return nullptr;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Program::~Program() {
  // After a signal from the test the exit status says nothing about a normal stop, so it is not
  // checked.
  if (pid_ > 0 && !ended_ && signalled_) {
    KillAndReap(pid_);
  } else if (pid_ > 0 && !ended_) {
    // Stopped as a user stops it, so that a sanitized build reports its leaks on the way out,
    // and the exit status shows a stop that went wrong.
    ::kill(pid_, SIGTERM);
    std::optional<int> status = WaitUntil(pid_, Clock::now() + kStopTimeout);
    if (!status) {
      ADD_FAILURE() << "the program did not end within 15 s of SIGTERM; its standard error:\n"
                    << Stderr();
      KillAndReap(pid_);
    } else if (*status != 0) {
      // Dying from the signal itself counts as a failure too, with status -15: the program must
      // handle SIGTERM and exit with 0.
      ADD_FAILURE() << "the program ended with status " << *status
                    << " on SIGTERM; its standard error:\n"
                    << Stderr();
    }
  }
  // With an error code, a folder that cannot be removed does not throw out of the destructor.
  std::error_code ignored;
  if (!own_folder_.empty()) std::filesystem::remove_all(own_folder_, ignored);
}

std::string Program::Stdout() const { return ReadFile(own_folder_ + "/stdout"); }

std::string Program::Stderr() const { return ReadFile(own_folder_ + "/stderr"); }

HttpResponse Program::Raw(const std::string& request_bytes, bool head) const {
  Connection connection(port_);
  HttpResponse response;
  if (!connection.connected()) {
    response.reason = "cannot connect to port " + std::to_string(port_);
    return response;
  }
  if (!connection.Send(request_bytes)) {
    response.reason = "cannot send the request";
    return response;
  }
  // After a 100 the loop reads again and returns, say, the 200 that follows. 101 is final, since
  // the connection then leaves HTTP, and a failed read ends the loop with status 0.
  do {
    response = connection.Read(head);
  } while (response.status >= 100 && response.status < 200 && response.status != 101);
  return response;
}

HttpResponse Program::Request(const std::string& method, const std::string& target,
                              const std::string& body, const HeaderList& headers) const {
  std::string host = "127.0.0.1:" + std::to_string(port_);
  return Raw(FormatRequest(method, target, body, headers, host, true), method == "HEAD");
}

void Program::Kill(int signal) {
  // Once reaped, the pid may belong to an unrelated process, so nothing is sent.
  if (ended_) return;
  signalled_ = true;
  ::kill(pid_, signal);
}

int Program::Wait() {
  // Later calls give the stored status, as the child can be waited for only once.
  if (ended_) return exit_status_;
  std::optional<int> status = WaitUntil(pid_, Clock::now() + kStartTimeout);
  if (!status) {
    ADD_FAILURE() << "the program did not end within 15 s";
    status = KillAndReap(pid_);
  }
  ended_ = true;
  exit_status_ = *status;
  return exit_status_;
}

Finished RunToExit(const std::string& name, std::map<std::string, std::string> env,
                   std::string workdir, int timeout_seconds) {
  Finished finished{-1, "", ""};
  std::string own_folder = MakeTempFolder();
  if (own_folder.empty()) {
    ADD_FAILURE() << "cannot make a temporary folder for " << name;
    return finished;
  }
  if (workdir.empty()) {
    workdir = own_folder + "/work";
    std::filesystem::create_directory(workdir);
  }
  pid_t pid = Spawn(name, std::move(env), workdir, own_folder + "/stdout", own_folder + "/stderr");
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << name;
  } else {
    std::optional<int> status =
        WaitUntil(pid, Clock::now() + std::chrono::seconds(timeout_seconds));
    finished.exit_status = status ? *status : KillAndReap(pid);
    finished.stdout_text = ReadFile(own_folder + "/stdout");
    finished.stderr_text = ReadFile(own_folder + "/stderr");
  }
  std::error_code ignored;
  std::filesystem::remove_all(own_folder, ignored);
  return finished;
}

}  // namespace testing_support
