#include "persist/var_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/variable_file.h"
#include "common/wire_format.h"
#include "companion/modules.h"
#include "companion/trace.h"
#include "platform/file.h"
#include "platform/text.h"
#include "store/registry.h"
#include "varstore/varstore.h"

namespace {

using varstore::common::little_endian;

// The source named in the error lines, as the registry's own.
constexpr const char *kSource = "manage";
constexpr int32_t kRecordSize = sizeof(var_info);

// Owns a file object from file_create to file_release.
class FileObject {
 public:
  FileObject() { platform::file_create(&file_); }
  ~FileObject() { platform::file_release(&file_); }
  FileObject(const FileObject &) = delete;
  FileObject &operator=(const FileObject &) = delete;
  platform::File *operator->() { return file_; }
  platform::File *get() { return file_; }

 private:
  platform::File *file_ = nullptr;
};

// Set while storing the location as the setting fails, so that the failure
// is traced once rather than at every load, until a store works again.
std::atomic<bool> setting_store_failing{false};

// Stores the path as the setting "var"/"path".  The load goes on whatever
// happens; a settings file that cannot be written is said once.
void store_path_setting(const char *path) {
  int32_t stored = set_path_setting(path);
  if (stored == VAR_OK) {
    setting_store_failing.store(false, std::memory_order_relaxed);
  } else if (stored != VAR_ERR_UNAVAILABLE &&
             !setting_store_failing.exchange(true, std::memory_order_relaxed)) {
    var_trace(2, kSource, "CVarManage::Load", __LINE__,
              "can't store %s as setting var/path (error %d); it is not remembered.", path, stored);
  }
}

void record_to_file_order(var_info *record) {
  record->id = little_endian(record->id);
  record->persist = little_endian(record->persist);
}

}  // namespace

int32_t load_var_file(CVarManage &registry, const char *path) {
  settings_get_fn get = slot(companions().settings_get);
  const char *setting = get != nullptr ? get(varstore::common::kVariableFileSection,
                                             varstore::common::kVariableFileKey)
                                       : nullptr;
  char location[VAR_TEXT_SIZE] = {};
  if (path != nullptr && path[0] != '\0') {
    if (strnlen(path, VAR_TEXT_SIZE) >= VAR_TEXT_SIZE) return VAR_ERR_PARAM;
    // A load never creates the setting; it only changes one that differs.
    if (setting != nullptr && std::strcmp(setting, path) != 0) store_path_setting(path);
    platform::text_copy(location, path);
  } else if (setting != nullptr) {
    // A setting that does not fit a location is refused like a given path.
    if (strnlen(setting, VAR_TEXT_SIZE) >= VAR_TEXT_SIZE) return VAR_ERR_PARAM;
    platform::text_copy(location, setting);
  } else {
    platform::text_copy(location, varstore::common::kDefaultVariableFile);
  }
  clear_saving(registry);
  registry.set_file_path(location);
  return read_var_file(registry);
}

int32_t read_var_file(CVarManage &registry) {
  var_trace(4, nullptr, nullptr, 0, "read var file.");
  FileObject file;
  const char *file_path = registry.file_path();
  if (file->open(file_path, platform::FileMode::kRead) != platform::FileStatus::kOk) {
    var_trace(2, kSource, "CVarManage::ReadCfg", __LINE__, "open file %s error.", file_path);
    return VAR_ERR_OPEN;
  }
  int32_t version = 0;
  if (file->read(&version, sizeof version) != sizeof version) {
    var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read version. pls check.");
    return VAR_ERR_FILE;
  }
  if (little_endian(version) != VAR_FILE_VERSION) {
    var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__,
              "var config version error. Correct version number:%d", VAR_FILE_VERSION);
    return VAR_ERR_FILE;
  }
  platform::LockGuard guard(registry.registry_lock());
  // A short count fills its lowest bytes; the others stay zero.
  int32_t count = 0;
  if (file->read(&count, sizeof count) <= 0) {
    var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read var count. pls check.");
    return VAR_ERR_FILE;
  }
  count = little_endian(count);
  if (count > 0) {
    int64_t records_in_file = std::max<int64_t>(0, (file->size() - 8) / kRecordSize + 1);
    registry.Reserve(static_cast<size_t>(std::min<int64_t>(count, records_in_file)));
  }
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<cpvar> cell = registry.NewCell();
    if (!cell) return VAR_ERR_UNAVAILABLE;
    // A short record keeps zeros in the bytes not read.
    var_info &def = cell->info();
    if (file->read(&def, kRecordSize) <= 0) {
      var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read var info. pls check.");
      return VAR_ERR_FILE;
    }
    record_to_file_order(&def);
    if (registry.FindVarById(def.id) != nullptr) continue;
    // Texts are read only within their fields, whether or not they end there.
    std::string_view name(def.name, platform::text_length_in(def.name, sizeof def.name));
    cpvar *holder = registry.FindVarByName(name);
    if (holder != nullptr && holder->info().id != 0) continue;
    var_trace(4, nullptr, nullptr, 0, "read var:%d name:%.32s initval:%.256s", def.id, def.name,
              def.initval);
    char initval[VAR_TEXT_SIZE + 1];
    size_t len = platform::text_length_in(def.initval, sizeof def.initval);
    std::memcpy(initval, def.initval, len);
    initval[len] = '\0';
    cell->definition_changed();
    cell->sets(initval);
    if (!registry.Adopt(cell)) return VAR_ERR_UNAVAILABLE;
  }
  return VAR_OK;
}

namespace {

// Writes the file's content: version, count and the definitions sorted by
// id, persisted values synced into initval.  Registry lock held.
bool write_definitions(CVarManage &registry, platform::File *file) {
  int32_t header[2] = {little_endian(VAR_FILE_VERSION),
                       little_endian(static_cast<int32_t>(registry.GetVarList(nullptr)))};
  if (file->write(header, sizeof header) != platform::FileStatus::kOk) return false;
  bool written = true;
  registry.VisitSorted(true, [&](cpvar &cell) {
    var_info record = cell.info();
    record_to_file_order(&record);
    written = file->write(&record, sizeof record) == platform::FileStatus::kOk;
    return written;
  });
  return written;
}

}  // namespace

int32_t write_var_file(CVarManage &registry) {
  var_trace(4, nullptr, nullptr, 0, "save var file.");
  platform::LockGuard guard(registry.registry_lock());
  // Cleared before the values are read: a value set from here on marks the
  // registry again, so it reaches this file or the next save.
  registry.clear_dirty();
  const char *file_path = registry.file_path();
  FileObject file;
  if (file->open(file_path, platform::FileMode::kReplace) != platform::FileStatus::kOk) {
    int reason = errno;
    var_trace(2, kSource, "CVarManage::SaveCfg", __LINE__, "open file %s error.", file_path);
    errno = reason;
    return VAR_ERR_OPEN;
  }
  bool written = false;
  try {
    written = write_definitions(registry, file.get());
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    written = false;
  }
  if (!written || file->commit() != platform::FileStatus::kOk) {
    int reason = errno;
    var_trace(1, kSource, "CVarManage::SaveCfg", __LINE__, "write file %s error.", file_path);
    errno = reason;
    return VAR_ERR_FILE;
  }
  return VAR_OK;
}

int32_t save_var_file(CVarManage &registry) {
  platform::LockGuard guard(registry.registry_lock());
  if (!registry.dirty()) return VAR_OK;
  int32_t result = write_var_file(registry);
  if (result != VAR_OK) {
    int reason = errno;
    registry.mark_dirty();  // the next save tries again
    errno = reason;
  }
  return result;
}

void clear_saving(CVarManage &registry) {
  {
    platform::LockGuard guard(registry.registry_lock());
    if (registry.dirty()) {
      write_var_file(registry);
      registry.clear_dirty();
    }
  }
  registry.Clear();
}
