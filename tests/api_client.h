#pragma once

// A client of a running program that logs in where the program wants a token, and the checks
// the API tests share.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/program.h"

namespace customer_api {

namespace fs = std::filesystem;
using testing_support::HeaderList;
using testing_support::HttpResponse;
using testing_support::Program;

inline const std::map<std::string, std::string> kAccount = {{"AUTH_USERNAME", "admin"},
                                                            {"AUTH_PASSWORD", "secret pass"},
                                                            {"JWT_SECRET", "k3y"},
                                                            {"TZ", "Asia/Shanghai"}};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A running program and a client that carries a valid token where the program wants one.
class Client {
 public:
  explicit Client(const std::string& program) {
    program_ = Program::Start(program, kAccount);
    if (program_ == nullptr) throw std::runtime_error("cannot start " + program);
    if (program != "server-basic") {
      HttpResponse login = program_->Request("POST", "/api/login",
                                             R"({"username":"admin","password":"secret pass"})");
      EXPECT_EQ(login.status, 200) << login.body;
      token_ = boost::json::parse(login.body).at("token").as_string().c_str();
    }
  }

  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& body = "", HeaderList headers = {}) const {
    return program_->Request(method, target, body, Authorized(std::move(headers)));
  }
  // headers with the token added where the program wants one.
  HeaderList Authorized(HeaderList headers) const {
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    return headers;
  }

  fs::path DataFile() const { return fs::path(program_->workdir()) / "data" / "customers.json"; }
  Program& program() const { return *program_; }

 private:
  std::unique_ptr<Program> program_;
  std::string token_;
};

// A form as the import page sends it: a field "note" and the file under "file".
struct ImportForm {
  ImportForm(const std::string& filename, const std::string& content) {
    const std::string boundary = "----fixture-boundary-3f9a";
    content_type = "multipart/form-data; boundary=" + boundary;
    body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n--" +
           boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
           boundary + "--\r\n";
  }
  std::string content_type;
  std::string body;
};

// Imports content as a file called filename.
inline HttpResponse Upload(const Client& client, const std::string& filename,
                           const std::string& content) {
  const ImportForm form(filename, content);
  return client.Call("POST", "/api/customers/import", form.body,
                     {{"Content-Type", form.content_type}});
}

inline void ExpectErrorReply(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

}  // namespace customer_api
