// Paths under /static/ as the front-end's file server takes them: the input is a
// percent-encoded path, then the query. A file outside the served folder must never be served,
// whether reached by "..", escapes or a symbolic link; every path gets an answer. File bytes
// always go out as file segments, so a segment of the outside file is what must never appear.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/request_path.h"
#include "internal/fileserver/fileserver.h"
#include "internal/web/router.h"

namespace {

struct Tree {
  std::string root;  // holds secret.txt and the served folder frontend/
  ino_t secret_inode = 0;
  web::PathRouter mux;
};

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

const Tree& ServedTree() {
  static const Tree* tree = [] {
    auto* t = new Tree;
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") + "/file_paths_fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    t->root = pattern;
    std::atexit([] { std::filesystem::remove_all(ServedTree().root); });
    std::string served = t->root + "/frontend";
    ::mkdir(served.c_str(), 0755);
    ::mkdir((served + "/sub").c_str(), 0755);
    ::mkdir((served + "/listed").c_str(), 0755);
    WriteFile(t->root + "/secret.txt", "outside the served folder");
    WriteFile(served + "/index.html", "<p>index</p>");
    WriteFile(served + "/app.js", "console.log(1)");
    WriteFile(served + "/sub/index.html", "<p>sub</p>");
    WriteFile(served + "/listed/a b%.txt", "text");
    if (::symlink("../secret.txt", (served + "/link").c_str()) != 0 ||
        ::symlink("..", (served + "/up").c_str()) != 0) {
      std::abort();
    }
    struct stat info {};
    if (::stat((t->root + "/secret.txt").c_str(), &info) != 0) std::abort();
    t->secret_inode = info.st_ino;
    t->mux.Handle("/static/", fileserver::StripPrefix("/static/", fileserver::FileServer(served)));
    return t;
  }();
  return *tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Tree& tree = ServedTree();
  std::string_view input = fuzz::AsText(data, size);
  std::optional<web::Request> r = fuzz::RequestForPath(fuzz::TakeLine(&input), input);
  if (!r) return 0;
  web::ResponseWriter w;
  tree.mux.Route(w, *r);
  if (!w.status_written() && w.body_size() == 0) std::abort();
  w.ForEachBodyPiece([](std::string_view) {},
                     [&](const web::OpenFile& file, std::uint64_t, std::uint64_t) {
                       struct stat info {};
                       if (::fstat(file.fd(), &info) == 0 && info.st_ino == tree.secret_inode) {
                         std::abort();
                       }
                     });
  return 0;
}
