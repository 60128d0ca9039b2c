#pragma once

// Runs the built programs (server, server-login, server-basic) for black-box tests: each in a
// fresh temporary working folder, talked to over loopback.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"

namespace testing_support {

// Program is one of the programs running as a child process. Its standard output and standard
// error go to files kept apart from its working folder. Destroying it stops the process with
// SIGTERM and removes every folder it made; a process that then does not exit with status 0
// within 15 s (a leak report of a sanitized build included) fails the test, and one still
// running is killed. A process the test signalled itself is only killed and reaped.
class Program {
 public:
  // Starts the program called name from the build folder with exactly env plus, unless env sets
  // them, PATH, TZ and the sanitizers' settings (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS,
  // TSAN_OPTIONS) of this process where it has them. It runs in a new empty working
  // folder, or in workdir when given (which is then left in place). Unless env holds PORT a free
  // loopback port is chosen and passed as PORT; server-basic always listens on 8080. The test
  // process has a network of its own where the kernel allows it, so a fixed port is free; else
  // a fixed port is first waited for, at most 15 s. Waits at most 15 s for the port to accept
  // connections; on failure reports a test failure with the program's standard error and gives
  // null.
  static std::unique_ptr<Program> Start(const std::string& name,
                                        std::map<std::string, std::string> env = {},
                                        const std::string& workdir = "");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& workdir() const { return workdir_; }
  // What the program has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Sends request_bytes on a new connection and reads the final response (interim 1xx ones are
  // skipped); a response to HEAD (head) has no body. A failure gives status 0.
  HttpResponse Raw(const std::string& request_bytes, bool head = false) const;
  // Sends one request with Host, Content-Length (for a body, POST, PUT and PATCH) and
  // "Connection: close" added unless headers give them.
  HttpResponse Request(const std::string& method, const std::string& target,
                       const std::string& body = "", const HeaderList& headers = {}) const;

  // Sends signal; the test then owns the outcome, which Wait() gives.
  void Kill(int signal = SIGKILL);
  // Waits at most 15 s for the process to end and gives its exit status, or minus the number of
  // the signal that ended it. A process still running then is a test failure and is killed.
  int Wait();

 private:
  Program() = default;

  pid_t pid_ = -1;
  bool ended_ = false;
  bool signalled_ = false;  // the test sent a signal itself
  int exit_status_ = 0;
  int port_ = 0;
  std::string own_folder_;  // holds the output files, and the working folder unless given
  std::string workdir_;
};

// The outcome of a program run to its end.
struct Finished {
  int exit_status;  // the exit status, or minus the number of the signal that ended it
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the program called name to its end, with the environment rules of Program::Start but no
// PORT added, in workdir or a new empty folder. A program still running after timeout_seconds
// is killed (exit status -9), so this also captures the first output of one that would serve.
Finished RunToExit(const std::string& name, std::map<std::string, std::string> env,
                   std::string workdir, int timeout_seconds = 15);

// A loopback port that was free a moment ago, or 0 when none could be had.
int FreeLoopbackPort();

// Names the cases of a suite run over programs after the program, as gtest allows them:
// "server-login" gives "server_login".
struct ProgramTestName {
  template <typename ProgramName>
  std::string operator()(const testing::TestParamInfo<ProgramName>& info) const {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
  }
};

}  // namespace testing_support
