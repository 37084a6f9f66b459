#include "persist/file_claim.h"

#include <memory>
#include <mutex>
#include <string>

#include "companion/trace.h"
#include "platform/atomic_file.h"
#include "store/registry.h"

namespace {

// The source named in the trace lines, as the registry's own.
constexpr const char *kSource = "manage";

// The lock of the file the registry serves, from before its load until the
// registry is done with it (the load of another file, or the store's end).
// One registry per process, so one lock.
struct HeldFile {
  std::mutex mutex;
  std::string lock_path;  // of the file the name resolves to: another name of it is the same file
  std::unique_ptr<varstore::platform::FileLock> lock;  // none where no lock file can be made
};
HeldFile &held_file() {
  static HeldFile held;
  return held;
}

// The refusals that other processes noted in the lock file, for the health.
void read_lock_figures(StoreHealthFigures &figures) {
  HeldFile &held = held_file();
  std::lock_guard<std::mutex> guard(held.mutex);
  if (!held.lock) return;
  const varstore::platform::FileLockRefusals refusals = held.lock->refusals();
  figures.lock_refusals = refusals.count;
  figures.last_refused_pid = refusals.last_pid;
}

}  // namespace

bool claim_var_file(const std::string &file, std::unique_ptr<varstore::platform::FileLock> *taken) {
  using varstore::platform::FileLockResult;
  const std::string lock_path = varstore::platform::lock_path_of(file);
  {
    HeldFile &held = held_file();
    std::lock_guard<std::mutex> guard(held.mutex);
    if (held.lock_path == lock_path && held.lock && held.lock->held()) return true;
  }
  auto lock = std::make_unique<varstore::platform::FileLock>();
  // The lock file lies in the folder that the first save would make.
  varstore::platform::make_folders(varstore::platform::parent_folder(file), 0777);
  const varstore::platform::FileLockOutcome outcome = lock->take(lock_path);
  switch (outcome.result) {
    case FileLockResult::kTaken:
      *taken = std::move(lock);
      return true;
    case FileLockResult::kNoPlace:
      var_trace(3, kSource, "CVarManage::Load", __LINE__,
                "variable file %s is not locked (%s); nothing can be saved there either.",
                file.c_str(), outcome.reason.c_str());
      return true;
    case FileLockResult::kBusy: {
      // Through a link, the file that is in use is named too.
      const std::string real = varstore::platform::resolved_file_path(file);
      const std::string named = real == file ? file : file + " (" + real + ")";
      if (outcome.holder > 0)
        var_trace(1, kSource, "CVarManage::Load", __LINE__,
                  "variable file %s is in use by process %d", named.c_str(), outcome.holder);
      else
        var_trace(1, kSource, "CVarManage::Load", __LINE__,
                  "variable file %s is in use by another process", named.c_str());
      return false;
    }
    case FileLockResult::kUnusable:
      break;
  }
  var_trace(1, kSource, "CVarManage::Load", __LINE__,
            "variable file %s: its lock file cannot be used (%s); not loaded.", file.c_str(),
            outcome.reason.c_str());
  return false;
}

void hold_var_file(CVarManage &registry, const std::string &file,
                   std::unique_ptr<varstore::platform::FileLock> lock) {
  HeldFile &held = held_file();
  std::unique_ptr<varstore::platform::FileLock> old;
  const std::string lock_path = varstore::platform::lock_path_of(file);
  {
    std::lock_guard<std::mutex> guard(held.mutex);
    if (!lock && held.lock_path == lock_path) return;
    old = std::move(held.lock);
    held.lock = std::move(lock);
    held.lock_path = lock_path;
  }
  registry.health().set_refresh(read_lock_figures);
}

void release_var_file() {
  HeldFile &held = held_file();
  std::unique_ptr<varstore::platform::FileLock> old;
  std::lock_guard<std::mutex> guard(held.mutex);
  old = std::move(held.lock);
  held.lock_path.clear();
}

bool var_file_is_ours() {
  HeldFile &held = held_file();
  std::lock_guard<std::mutex> guard(held.mutex);
  return held.lock == nullptr || held.lock->held();
}
