/*
 * Keeps one change context per thread; each scope saves the context it found and restores it on
 * ending, so nested scopes must end in reverse order.
 */
#include "internal/storage/change_journal.h"

#include <utility>

namespace storage {
namespace {

thread_local ChangeContext current_context;

}  // namespace

const ChangeContext& CurrentChangeContext() { return current_context; }

ScopedChangeContext::ScopedChangeContext(ChangeContext context) : outer_(current_context) {
  // Empty means inherit, so a scope cannot clear an outer value: inside user "ann", one giving
  // only an action still runs as "ann".
  if (context.user.empty()) context.user = outer_.user;
  if (context.action.empty()) context.action = outer_.action;
  if (context.group.empty()) context.group = outer_.group;
  current_context = std::move(context);
}

ScopedChangeContext::~ScopedChangeContext() { current_context = std::move(outer_); }

}  // namespace storage
