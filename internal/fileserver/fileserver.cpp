#include "internal/fileserver/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/files/files.h"
#include "internal/fileserver/content.h"
#include "internal/locking/mutex.h"
#include "internal/web/http_date.h"

namespace fileserver {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

// kWouldWait: the entry cannot be opened without waiting for a file system, on a thread that
// may not wait.
enum class OpenFailure { kNone, kNotExist, kPermission, kOther, kWouldWait };

struct OpenedEntry {
  std::shared_ptr<web::OpenFile> file;
  struct stat info {};
  std::string base_name;

  bool is_folder() const { return S_ISDIR(info.st_mode); }
  web::Instant modtime() const {
    return web::Instant{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                        static_cast<std::int32_t>(info.st_mtim.tv_nsec)};
  }
};

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Why opening full failed, read the way a client should hear it: a piece of the path that is a
// file rather than a folder means the path does not exist.
OpenFailure ClassifyOpenError(int error, const std::string& full) {
  if (error == ENOENT) return OpenFailure::kNotExist;
  if (error == EACCES || error == EPERM) return OpenFailure::kPermission;
  for (std::size_t end = full.find('/', 1);; end = full.find('/', end + 1)) {
    std::string prefix = full.substr(0, end);
    struct stat info {};
    if (!prefix.empty() && prefix != "/") {
      if (::stat(prefix.c_str(), &info) != 0) return OpenFailure::kOther;
      if (!S_ISDIR(info.st_mode)) return OpenFailure::kNotExist;
    }
    if (end == std::string::npos) return OpenFailure::kOther;
  }
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// What is known of a root folder: its real path, and a descriptor of it for opening paths beneath
// it. Both are worked out again only when the folder's path no longer names the folder it named
// last time; a stale answer can only refuse files, never let one through, since every opened file
// is checked against it.
struct RootFolder {
  std::string real_path;
  std::shared_ptr<web::OpenFile> descriptor;  // null when the folder could not be opened
  // Whether the folder is on a file system that opens and reads the files it has cached
  // without waiting (a local disk or memory; not a network or user-space one).
  bool local = false;
};

// The root folders worked out so far, by the path they were asked for.
struct KnownRoot {
  dev_t device;
  ino_t inode;
  RootFolder root;
};
struct KnownRoots {
  locking::Mutex mutex;
  std::map<std::string, KnownRoot, std::less<>> by_path GUARDED_BY(mutex);

  static KnownRoots& Instance() {
    static KnownRoots& roots = *new KnownRoots();
    return roots;
  }
  // Calls take with what is known of folder, null when nothing is, under the lock.
  template <typename Take>
  void Find(const std::string& folder, Take take) EXCLUDES(mutex) {
    locking::MutexLock lock(mutex);
    auto found = by_path.find(folder);
    take(found == by_path.end() ? nullptr : &found->second);
  }
};

// The file systems whose open, stat and cached reads never wait on anything outside the machine.
bool IsLocalFileSystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
      return true;
    default:
      return false;
  }
}

std::optional<RootFolder> KnownRootFolder(const std::string& folder) {
  struct stat now {};
  if (::stat(folder.c_str(), &now) != 0) return std::nullopt;
  KnownRoots& known = KnownRoots::Instance();
  std::optional<RootFolder> same;
  known.Find(folder, [&](const KnownRoot* found) {
    if (found && found->device == now.st_dev && found->inode == now.st_ino) same = found->root;
  });
  if (same) return same;
  std::optional<std::string> real = RealPath(folder);
  if (!real) return std::nullopt;
  RootFolder root{*real, nullptr};
  files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat opened {};
  if (fd.valid() && ::fstat(fd.get(), &opened) == 0 && opened.st_dev == now.st_dev &&
      opened.st_ino == now.st_ino) {
    root.local = IsLocalFileSystem(fd.get());
    root.descriptor = std::make_shared<web::OpenFile>(fd.release());
  }
  locking::MutexLock lock(known.mutex);
  known.by_path[folder] = KnownRoot{now.st_dev, now.st_ino, root};
  return root;
}

// Opens path with flags and resolve beneath the folder open as at (AT_FDCWD: the working
// folder); -1 with errno when that fails.
int OpenWithResolve(int at, const std::string& path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The descriptor of the root folder as KnownRootFolder last worked it out, when that can be told
// without waiting for any file system and its files can be opened without waiting too: it is on
// a local file system, and folder still names it. Only for such a root is the path looked up (a
// lookup that crosses into a network file system may wait for it), its attributes taken as
// cached. Null otherwise.
std::shared_ptr<web::OpenFile> CachedRootDescriptor(const std::string& folder) {
  std::shared_ptr<web::OpenFile> descriptor;
  dev_t device = 0;
  ino_t inode = 0;
  KnownRoots::Instance().Find(folder, [&](const KnownRoot* found) {
    if (!found || !found->root.local) return;
    descriptor = found->root.descriptor;
    device = found->device;
    inode = found->inode;
  });
  struct statx now {};
  if (!descriptor ||
      ::statx(AT_FDCWD, folder.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &now) != 0 ||
      makedev(now.stx_dev_major, now.stx_dev_minor) != device || now.stx_ino != inode) {
    return nullptr;
  }
  return descriptor;
}

// Whether the working folder is on a local file system: unknown (-1) until a request that may
// wait has learnt it. The program never changes its working folder.
std::atomic<int> working_folder_local{-1};

void LearnWorkingFolder() {
  if (working_folder_local.load(std::memory_order_relaxed) >= 0) return;
  files::UniqueFd fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) working_folder_local = IsLocalFileSystem(fd.get()) ? 1 : 0;
}

// Opens path, relative to the working folder, where waiting is not allowed: only when the
// working folder is on a local file system, and the kernel finds the whole path in its cache and
// on the working folder's own file system. -1 with errno otherwise (EAGAIN: it would wait).
int OpenCachedInWorkingFolder(const std::string& path) {
  if (working_folder_local.load(std::memory_order_relaxed) != 1) {
    errno = EAGAIN;
    return -1;
  }
  return OpenWithResolve(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK,
                         RESOLVE_CACHED | RESOLVE_NO_XDEV);
}

// Opens name (relative, "" for the folder itself) beneath the folder open as root, the kernel
// refusing any path, symbolic links included, that would lead out of it. -1 when that fails for
// any reason, a link that stays inside by an absolute path included; the caller then takes the
// slower way.
// Where waiting is not allowed, the kernel must find every piece of the path in its cache, on the
// root's own file system, or fail.
int OpenBeneath(const web::OpenFile& root, std::string_view name) {
  std::string relative = name.empty() ? std::string(".") : std::string(name);
  std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (!web::MayWait()) resolve |= RESOLVE_CACHED | RESOLVE_NO_XDEV;
  return OpenWithResolve(root.fd(), relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK, resolve);
}

// OpenBeneath where waiting is not allowed, beneath the root folder called folder when it is
// known to be local (see CachedRootDescriptor); -1 with errno otherwise (EAGAIN: it would wait).
int OpenCachedBeneath(const std::string& folder, std::string_view name) {
  std::shared_ptr<web::OpenFile> root = CachedRootDescriptor(folder);
  if (!root) {
    errno = EAGAIN;
    return -1;
  }
  return OpenBeneath(*root, name);
}

bool IsBeneath(const std::string& real_root, const std::string& real_path) {
  return real_root == "/" || real_path == real_root || real_path.starts_with(real_root + "/");
}

// The path the kernel knows for an open descriptor: the very file opened, wherever the links on
// the way led. Empty when it cannot be told.
std::string OpenedPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t length = ::readlink(link, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return "";
  return std::string(target, static_cast<std::size_t>(length));
}

// Whether the file opened from full lies inside real_root once symbolic links are followed, so
// that a link swapped in meanwhile cannot smuggle in another file.
bool IsOpenedFileBeneath(const std::string& real_root, const std::string& full, int fd,
                         const struct stat& opened) {
  if (std::string opened_path = OpenedPath(fd); !opened_path.empty()) {
    return IsBeneath(real_root, opened_path);
  }
  // Without /proc: the path resolved now must still be the file opened.
  std::optional<std::string> real_full = RealPath(full);
  if (!real_full || !IsBeneath(real_root, *real_full)) return false;
  struct stat found {};
  return ::stat(real_full->c_str(), &found) == 0 && found.st_dev == opened.st_dev &&
         found.st_ino == opened.st_ino;
}

// How a request finds its entry. Under a tree the client picks the path, so it is sent to the
// canonical form of folder and file paths and kept inside the root. A named file is the
// program's own choice and is opened as named, symbolic links followed wherever they lead.
enum class Lookup { kTree, kNamedFile };

// Opens name, a slash-separated path, inside the folder root; ".." pieces cannot climb above
// root. Under a tree, symbolic links leading out of root count as missing. Where waiting is not
// allowed, only an entry the kernel opens from its caches on a local file system is opened, or
// found missing; anything else is kWouldWait.
OpenFailure OpenEntry(const std::string& root, std::string_view name, Lookup lookup,
                      OpenedEntry* entry) {
  std::string clean = web::CleanPath("/" + std::string(name));
  if (clean.find('\0') != std::string::npos) return OpenFailure::kOther;
  std::string folder = root.empty() ? "." : root;
  std::string full = web::CleanPath(folder + clean);
  bool confined = lookup == Lookup::kTree;
  const bool may_wait = web::MayWait();
  std::string_view relative = std::string_view(clean).substr(1);
  std::optional<RootFolder> root_folder;
  int fd = -1;
  if (!may_wait) {
    fd = confined ? OpenCachedBeneath(folder, relative) : OpenCachedInWorkingFolder(full);
  } else if (confined) {
    root_folder = KnownRootFolder(folder);
    if (root_folder && root_folder->descriptor) fd = OpenBeneath(*root_folder->descriptor, relative);
  } else {
    LearnWorkingFolder();
  }
  if (fd >= 0) {
    entry->file = std::make_shared<web::OpenFile>(fd);
    if (::fstat(fd, &entry->info) != 0) return OpenFailure::kOther;
    entry->base_name = BaseName(full);
    return OpenFailure::kNone;
  }
  // A name the kernel knows to be missing (it keeps missing names in its cache too) is as
  // missing as the slower way would find it.
  if (!may_wait) return errno == ENOENT ? OpenFailure::kNotExist : OpenFailure::kWouldWait;
  std::optional<std::string> real_root =
      root_folder ? std::optional<std::string>(root_folder->real_path) : std::nullopt;
  // Non-blocking, so that a named pipe in the tree cannot hold the request forever.
  fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    // An unreadable file outside root is as missing as any other file there.
    std::optional<std::string> real_full = confined ? RealPath(full) : std::nullopt;
    if (real_root && real_full && !IsBeneath(*real_root, *real_full)) {
      return OpenFailure::kNotExist;
    }
    return ClassifyOpenError(error, full);
  }
  entry->file = std::make_shared<web::OpenFile>(fd);
  if (::fstat(fd, &entry->info) != 0) return OpenFailure::kOther;
  if (confined && (!real_root || !IsOpenedFileBeneath(*real_root, full, fd, entry->info))) {
    return OpenFailure::kNotExist;
  }
  entry->base_name = BaseName(full);
  return OpenFailure::kNone;
}

void ServeOpenFailure(web::ResponseWriter& w, OpenFailure failure) {
  switch (failure) {
    case OpenFailure::kNotExist:
      ServeError(w, "404 page not found", 404);
      return;
    case OpenFailure::kPermission:
      ServeError(w, "403 Forbidden", 403);
      return;
    case OpenFailure::kWouldWait:
      w.RunWhereWaitingIsAllowed();
      return;
    case OpenFailure::kNone:
    case OpenFailure::kOther:
      ServeError(w, "500 Internal Server Error", 500);
      return;
  }
}

// A 301 to a location relative to the request path, with the request's query kept. The
// location is set directly, so it stays relative and the reply has no body.
void LocalRedirect(web::ResponseWriter& w, const web::Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.header().Set("Location", location);
  w.WriteStatus(301);
}

struct FolderEntry {
  std::string name;
  bool is_folder = false;
};

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// The entries of the open folder, "." and ".." left out; std::nullopt when it cannot be read.
std::optional<std::vector<FolderEntry>> ReadFolder(int fd) {
  files::UniqueFd own_fd(::dup(fd));
  if (!own_fd.valid()) return std::nullopt;
  std::unique_ptr<DIR, FolderCloser> folder(::fdopendir(own_fd.get()));
  if (!folder) return std::nullopt;
  // The folder stream closes the descriptor from now on.
  own_fd.release();
  ::rewinddir(folder.get());
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(folder.get());
    if (item == nullptr) {
      if (errno != 0) return std::nullopt;
      return entries;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = item->d_type == DT_DIR;
    if (item->d_type == DT_UNKNOWN) {
      struct stat info {};
      // An entry removed since the folder was read is left out.
      if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_folder = S_ISDIR(info.st_mode);
    }
    entries.push_back(FolderEntry{std::string(name), is_folder});
  }
}

// The link target for an entry name: the name path-escaped, with "./" in front when a colon in
// its first piece would make it read as a URL scheme.
std::string ListingHref(const std::string& name) {
  if (name == "*") return name;
  std::string escaped = web::EscapePath(name);
  std::string_view first_piece = std::string_view(escaped).substr(0, escaped.find('/'));
  if (first_piece.find(':') != std::string_view::npos) return "./" + escaped;
  return escaped;
}

void WriteListing(web::ResponseWriter& w, int fd) {
  std::optional<std::vector<FolderEntry>> entries = ReadFolder(fd);
  if (!entries) {
    web::Error(w, "Error reading directory", 500);
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FolderEntry& entry : *entries) {
    std::string name = entry.is_folder ? entry.name + "/" : entry.name;
    body += "<a href=\"" + ListingHref(name) + "\">" + web::HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

// Answers with name inside root. url_path is the request path as the handler sees it.
void ServeEntry(web::ResponseWriter& w, const web::Request& r, const std::string& url_path,
                const std::string& root, std::string_view name, Lookup lookup) {
  if (url_path.ends_with(kIndexPage)) {
    LocalRedirect(w, r, "./");
    return;
  }
  OpenedEntry entry;
  if (OpenFailure failure = OpenEntry(root, name, lookup, &entry); failure != OpenFailure::kNone) {
    ServeOpenFailure(w, failure);
    return;
  }

  if (lookup == Lookup::kTree) {
    if (entry.is_folder()) {
      if (!url_path.ends_with('/')) {
        LocalRedirect(w, r, BaseName(url_path) + "/");
        return;
      }
    } else if (url_path.ends_with('/')) {
      std::string base = BaseName(url_path);
      if (base == "/" || base == ".") {
        ServeError(w, "http: attempting to traverse a non-directory", 500);
        return;
      }
      LocalRedirect(w, r, "../" + base);
      return;
    }
  }

  if (entry.is_folder()) {
    if (!url_path.ends_with('/')) {
      LocalRedirect(w, r, BaseName(url_path) + "/");
      return;
    }
    std::string_view folder = name;
    if (folder.ends_with('/')) folder.remove_suffix(1);
    OpenedEntry index;
    OpenFailure index_failure =
        OpenEntry(root, std::string(folder) + std::string(kIndexPage), lookup, &index);
    if (index_failure == OpenFailure::kNone) entry = std::move(index);
    // A listing reads the folder, which may wait as well.
    if (index_failure != OpenFailure::kNone && !web::MayWait()) {
      w.RunWhereWaitingIsAllowed();
      return;
    }
  }

  if (entry.is_folder()) {
    if (NotModifiedSince(r, entry.modtime())) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w.header(), entry.modtime());
    WriteListing(w, entry.file->fd());
    return;
  }
  ServeContent(w, r, entry.base_name, entry.modtime(),
               static_cast<std::int64_t>(entry.info.st_size), entry.file);
}

// Whether path has a ".." piece, "\" counting as a separator too.
bool ContainsDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

web::Handler FileServer(std::string root) {
  return [root = std::move(root)](web::ResponseWriter& w, const web::Request& r) {
    std::string url_path = r.path.starts_with('/') ? r.path : "/" + r.path;
    ServeEntry(w, r, url_path, root, web::CleanPath(url_path), Lookup::kTree);
  };
}

web::Handler StripPrefix(std::string prefix, web::Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](web::ResponseWriter& w,
                                                              const web::Request& r) {
    bool path_shrinks = r.path.starts_with(prefix);
    bool raw_path_shrinks = r.raw_path.empty() || r.raw_path.starts_with(prefix);
    if (!path_shrinks || !raw_path_shrinks) {
      web::NotFound(w, r);
      return;
    }
    web::Request stripped = r;
    stripped.path.erase(0, prefix.size());
    if (!stripped.raw_path.empty()) stripped.raw_path.erase(0, prefix.size());
    next(w, stripped);
  };
}

void ServeFile(web::ResponseWriter& w, const web::Request& r, const std::string& name) {
  if (ContainsDotDot(r.path)) {
    web::Error(w, "invalid URL path", 400);
    return;
  }
  std::size_t split = name.rfind('/');
  std::string folder = split == std::string::npos ? "" : name.substr(0, split + 1);
  std::string file = split == std::string::npos ? name : name.substr(split + 1);
  ServeEntry(w, r, r.path, folder, file, Lookup::kNamedFile);
}

}  // namespace fileserver
