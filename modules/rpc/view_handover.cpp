// The shared view's handover: the library hands the module the function
// that gives out its segments (rpc_view), and the host asks for them
// (rpc_view_segment) to pass them on to its local readers.  The function is
// called under the lock that rpc_view(NULL) takes, so that no call is in
// flight once the library has taken it back.
#include <mutex>

#include "varstore/companion.h"

namespace {

std::mutex view_lock;
var_view_segment_fn view_segment = nullptr;

}  // namespace

extern "C" {

VARSTORE_EXPORT int rpc_view(var_view_segment_fn segment) {
  std::lock_guard<std::mutex> guard(view_lock);
  view_segment = segment;
  return 0;
}

VARSTORE_EXPORT int rpc_view_segment(int index) {
  std::lock_guard<std::mutex> guard(view_lock);
  return view_segment != nullptr ? view_segment(index) : -1;
}

}  // extern "C"
