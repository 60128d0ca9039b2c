/*
 * Turns a request path into one handler call, a 301 or a 404. Route cleans the path first and
 * redirects when that changed it, so there Match sees only clean paths, whereas RouteOf hands
 * Match the path as given. Handle keeps three containers in step: the map for exact lookups, the
 * list whose positions are the route numbers, and the subtree list, sorted so that the first
 * prefix hit is the longest.
 */
#include "internal/web/router.h"

#include <algorithm>
#include <utility>

namespace web {
namespace {

// The path the router matches on: rooted, cleaned, with a trailing "/" kept.
std::string CleanRequestPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? path : "/" + path;
  std::string cleaned = CleanPath(rooted);
  // Only a literal final "/" is put back: "/a/./" gives "/a/", but "/a/b/.." gives "/a".
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

std::string WithQuery(std::string location, const Request& r) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  return location;
}

}  // namespace

void PathRouter::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/' || !handler || patterns_.contains(pattern)) return;
  if (pattern.back() == '/') {
    auto longer_first = [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    };
    // Patterns of equal length may stand in any order, since two different ones cannot both begin
    // the same path.
    subtrees_.insert(std::upper_bound(subtrees_.begin(), subtrees_.end(), pattern, longer_first),
                     pattern);
  }
  patterns_in_order_.push_back(pattern);
  patterns_.emplace(std::move(pattern), Entry{std::move(handler), patterns_in_order_.size() - 1});
}

const PathRouter::Entry* PathRouter::Match(const std::string& path) const {
  if (auto exact = patterns_.find(path); exact != patterns_.end()) return &exact->second;
  for (const std::string& subtree : subtrees_) {
    if (path.starts_with(subtree)) return &patterns_.find(subtree)->second;
  }
  return nullptr;
}

bool PathRouter::ShouldRedirectToSubtree(const std::string& path) const {
  if (path.empty() || path.back() == '/' || patterns_.contains(path)) return false;
  return patterns_.contains(path + "/");
}

void PathRouter::Route(ResponseWriter& w, const Request& r) const {
  std::string path = CleanRequestPath(r.path);
  // Checked before the plain cleaning redirect so that "//static" reaches "/static/" in one 301
  // instead of two.
  if (ShouldRedirectToSubtree(path)) {
    Redirect(w, r, WithQuery(EscapePath(path + "/"), r), 301);
    return;
  }
  if (path != r.path) {
    Redirect(w, r, WithQuery(EscapePath(path), r), 301);
    return;
  }
  const Entry* entry = Match(path);
  if (entry == nullptr) {
    NotFound(w, r);
    return;
  }
  entry->handler(w, r);
}

std::size_t PathRouter::RouteOf(const std::string& path) const {
  const Entry* entry = Match(path);
  return entry == nullptr ? patterns_in_order_.size() : entry->route;
}

Handler PathRouter::AsHandler() {
  return [this](ResponseWriter& w, const Request& r) { Route(w, r); };
}

PathRouter& ProgramRouter() {
  static PathRouter* mux = new PathRouter();
  return *mux;
}

}  // namespace web
