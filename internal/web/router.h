#pragma once

// The process-wide request router: it maps request paths to handlers by plain path patterns.

#include <map>
#include <string>
#include <vector>

#include "internal/web/http.h"

namespace web {

// PathRouter picks a handler by the request's decoded path. A pattern ending in "/" is a subtree
// pattern and matches every path that begins with it; any other pattern matches only that exact
// path; of the matching patterns the longest wins. Before matching, a path that is not clean
// (doubled "/", "." or ".." pieces) is answered 301 with the cleaned path, and a path whose
// subtree pattern exists only with a final "/" is answered 301 with that "/" added; both keep
// the query. A path that matches nothing is answered 404. The method plays no part.
//
// All registration happens before serving; afterwards the table is only read, so any number of
// requests may be served at once.
class PathRouter {
 public:
  // Registers handler for pattern. A pattern that does not begin with "/", an empty handler, or a
  // pattern already registered is refused and leaves the table as it was.
  void Handle(std::string pattern, Handler handler);

  void Route(ResponseWriter& w, const Request& r) const;

  // The patterns registered, in the order they were, so that a route has a small number: the
  // position of its pattern here.
  const std::vector<std::string>& patterns() const { return patterns_in_order_; }
  // The route of path as it is (cleaned or not): the number of the pattern that matches it, or
  // patterns().size() when none does.
  std::size_t RouteOf(const std::string& path) const;

  // A handler that serves through this router; the router must outlive it.
  Handler AsHandler();

 private:
  struct Entry {
    Handler handler;
    std::size_t route;  // its position in patterns_in_order_
  };
  // The entry for a clean path, or null when no pattern matches.
  const Entry* Match(const std::string& path) const;
  // Whether path names no exact pattern but path + "/" is a subtree pattern.
  bool ShouldRedirectToSubtree(const std::string& path) const;

  std::map<std::string, Entry, std::less<>> patterns_;
  std::vector<std::string> patterns_in_order_;
  // The subtree patterns, longest first.
  std::vector<std::string> subtrees_;
};

// The router the program registers its routes on.
PathRouter& ProgramRouter();

}  // namespace web
