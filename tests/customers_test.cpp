// Start-up, and what the customer file keeps when server is killed or stopped.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/locking/mutex.h"
#include "tests/api_client.h"

namespace customer_api {
namespace {

// Holds a loopback port open so that a program started on it cannot bind it; port 0 holds a
// free one.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int no = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "port " << port << " is taken";
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// An empty PORT listens on the default port 8081; any other on the port it names.
TEST(StartUpTest, ListenAddressAndLogLine) {
  for (const bool default_port : {true, false}) {
    fs::path workdir = fs::temp_directory_path() / ("startup-" + std::to_string(::getpid()));
    fs::create_directories(workdir);
    // The port is taken by a listener of our own, so the program logs its line, fails to bind
    // and exits.
    PortHolder holder(default_port ? 8081 : 0);
    const std::string port = std::to_string(holder.port());
    const std::string expected = ":" + port;
    std::map<std::string, std::string> env = kAccount;
    env["PORT"] = default_port ? "" : port;
    auto finished = testing_support::RunToExit("server", env, workdir.string());
    EXPECT_EQ(finished.exit_status, 1);
    EXPECT_TRUE(std::regex_search(
        finished.stderr_text,
        std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Server starting on " + expected +
                   "\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .*" + port +
                   ".*address already in use\n$")))
        << finished.stderr_text;
    EXPECT_TRUE(fs::is_directory(workdir / "frontend"));
    EXPECT_FALSE(fs::exists(workdir / "data"));
    fs::remove_all(workdir);
  }
}

// The refusal of a server started in the working folder of the one with process pid.
std::regex InUseLine(pid_t pid) {
  const std::string time = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  return std::regex(time + "\\./data is in use by another server \\(pid " + std::to_string(pid) +
                    "\\); stop it first\n");
}

// One server per data folder: a second one started in the working folder of a running one
// refuses with one line naming the first one's process, and leaves the folders as they were, the
// temporary file of a save in progress included; one in another folder starts; once the first
// has been killed, its folder serves a new server, which the next refusal names.
TEST(DataFolderTest, ASecondServerOnAFolderInUseRefusesToStart) {
  Client first("server");
  ASSERT_EQ(first.Call("POST", "/api/customers", R"({"customerName":"kept"})").status, 201);
  const fs::path workdir = first.program().workdir();
  const fs::path saving = workdir / "data" / "customers.json.tmp-Ab12Cd";
  WriteFile(saving, "a save in progress");
  const std::string stored = ReadFile(first.DataFile());
  auto listing = [&] {
    std::set<fs::path> names;
    for (const auto& entry : fs::recursive_directory_iterator(workdir / "data")) {
      names.insert(entry.path());
    }
    return names;
  };
  const std::set<fs::path> before = listing();
  EXPECT_EQ(before.count(saving), 1u);

  std::map<std::string, std::string> env = kAccount;
  env["PORT"] = "0";
  testing_support::Finished second = testing_support::RunToExit("server", env, workdir);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_TRUE(std::regex_match(second.stderr_text, InUseLine(first.program().pid())))
      << second.stderr_text;
  EXPECT_EQ(ReadFile(first.DataFile()), stored);
  EXPECT_TRUE(fs::exists(saving));
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(first.Call("GET", "/api/customers").status, 200);

  Client elsewhere("server");
  EXPECT_EQ(elsewhere.Call("GET", "/api/customers").status, 200);
  EXPECT_FALSE(fs::exists(fs::path(elsewhere.program().workdir()) / "data"));

  first.program().Kill(SIGKILL);
  first.program().Wait();
  std::unique_ptr<Program> next = Program::Start("server", kAccount, workdir);
  ASSERT_NE(next, nullptr);
  testing_support::Finished third = testing_support::RunToExit("server", env, workdir);
  EXPECT_EQ(third.exit_status, 1);
  EXPECT_TRUE(std::regex_match(third.stderr_text, InUseLine(next->pid()))) << third.stderr_text;
}

// Eight clients creating customers as fast as the server answers, until it stops answering.
class Creators {
 public:
  explicit Creators(Client& client) : client_(client) {
    for (int t = 0; t < 8; ++t) {
      threads_.emplace_back([this] {
        for (int i = 0; i < 200 && !stop_; ++i) {
          HttpResponse r = client_.Call("POST", "/api/customers", R"({"customerName":"x"})");
          // Once the server stops accepting, a new request finds no one to answer it.
          if (r.status == 0) return;
          if (r.status != 201) {
            ++refused_;
            return;
          }
          locking::MutexLock lock(mutex_);
          answered_.push_back(boost::json::parse(r.body).at("id").as_string().c_str());
        }
      });
    }
  }

  ~Creators() { Join(); }
  Creators(const Creators&) = delete;
  Creators& operator=(const Creators&) = delete;

  // Waits, a minute at the most, until the server has answered count creations.
  void WaitForAnswers(std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      locking::MutexLock lock(mutex_);
      if (answered_.size() >= count) return;
    }
    ADD_FAILURE() << "the server answered fewer than " << count << " creations in a minute";
  }

  // Stops the clients; the creations the server answered with 201.
  std::vector<std::string> Join() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    locking::MutexLock lock(mutex_);
    return answered_;
  }
  // Creations answered with anything but 201 or no answer at all.
  int refused() const { return refused_; }

 private:
  Client& client_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> refused_ = 0;
  std::vector<std::thread> threads_;
  locking::Mutex mutex_;
  std::vector<std::string> answered_ GUARDED_BY(mutex_);
};

std::set<std::string> StoredIds(const Client& client) {
  boost::json::value all = boost::json::parse(ReadFile(client.DataFile()));
  std::set<std::string> stored;
  for (const auto& c : all.as_array()) stored.insert(c.at("id").as_string().c_str());
  return stored;
}

TEST(CrashTest, KillDuringWritesLeavesEveryAnsweredRecord) {
  Client client("server");
  Creators creators(client);
  creators.WaitForAnswers(40);
  client.program().Kill(SIGKILL);
  std::vector<std::string> answered = creators.Join();
  std::set<std::string> stored = StoredIds(client);
  for (const std::string& id : answered) EXPECT_TRUE(stored.count(id)) << id;
}

TEST(StopTest, TermOrInterruptFinishesRequestsInFlightAndExitsCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    Client client("server");
    Creators creators(client);
    creators.WaitForAnswers(40);
    client.program().Kill(signal);
    EXPECT_EQ(client.program().Wait(), 0) << client.program().Stderr();
    std::vector<std::string> answered = creators.Join();
    EXPECT_EQ(creators.refused(), 0);
    std::set<std::string> stored = StoredIds(client);
    for (const std::string& id : answered) EXPECT_TRUE(stored.count(id)) << id;
  }
}

// A request in flight when the stop comes is read to its end, and its import saved and answered,
// before the program exits.
TEST(StopTest, TermDuringAnImportCompletesItAndItsSave) {
  Client client("server");
  constexpr int kRows = 5000;
  std::string csv = "name,version,description\n";
  for (int i = 0; i < kRows; ++i) {
    csv += "c" + std::to_string(i) + ",1,row " + std::to_string(i) + "\n";
  }
  const ImportForm form("list.csv", csv);
  const std::string request = testing_support::FormatRequest(
      "POST", "/api/customers/import", form.body,
      client.Authorized({{"Content-Type", form.content_type}, {"Expect", "100-continue"}}),
      "127.0.0.1", true);
  const std::size_t head_size = request.find("\r\n\r\n") + 4;
  const int port = client.program().port();
  testing_support::Connection connection(port);
  ASSERT_TRUE(connection.Send(request.substr(0, head_size)));
  // "100 Continue" comes once the handler reads the body: the import is under way.
  ASSERT_EQ(connection.Read().status, 100);
  client.program().Kill(SIGTERM);
  // The server has begun to stop once it accepts no new connection.
  for (int i = 0; i < 500 && testing_support::Connection(port, 1).connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(testing_support::Connection(port, 1).connected());

  ASSERT_TRUE(connection.Send(request.substr(head_size)));
  HttpResponse reply = connection.Read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"duplicateCount\":0,\"importedCount\":" + std::to_string(kRows) +
                            ",\"message\":\"Customers imported successfully\"}\n");
  EXPECT_EQ(client.program().Wait(), 0) << client.program().Stderr();
  boost::json::value all = boost::json::parse(ReadFile(client.DataFile()));
  EXPECT_EQ(all.as_array().size(), static_cast<std::size_t>(kRows));
}

}  // namespace
}  // namespace customer_api
