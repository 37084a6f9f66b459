// The variable file: its location, loading and saving.
//
// Format: int32 version 2011, int32 count, then count 328-byte definition
// records sorted by id; integers little-endian.  A missing file cannot be
// opened for loading (VAR_ERR_OPEN) and is never created by a load; a save
// replaces the file atomically.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "frame/library.h"
#include "frame/modules.h"
#include "platform/byte_order.h"
#include "platform/file.h"
#include "platform/text.h"
#include "store/manage.h"
#include "varstore/varstore.h"

namespace {

constexpr const char *kSource = "manage.cpp";
constexpr const char *kDefaultPath = "data\\var.dat";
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

int32_t CVarManage::Load(const char *path) {
  settings_get_fn get = slot(companions().settings_get);
  const char *setting = get != nullptr ? get("var", "path") : nullptr;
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
    platform::text_copy(location, kDefaultPath);
  }
  Clear();
  {
    platform::LockGuard guard(registry_lock_);  // a save on another thread reads it
    platform::text_copy(file_path_, location);
  }
  return ReadCfg();
}

int32_t CVarManage::ReadCfg() {
  var_trace(4, nullptr, nullptr, 0, "read var file.");
  FileObject file;
  if (file->open(file_path_, platform::FileMode::kRead) != platform::FileStatus::kOk) {
    var_trace(2, kSource, "CVarManage::ReadCfg", __LINE__, "open file %s error.", file_path_);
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
  platform::LockGuard guard(registry_lock_);
  // A short count fills its lowest bytes; the others stay zero.
  int32_t count = 0;
  if (file->read(&count, sizeof count) <= 0) {
    var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read var count. pls check.");
    return VAR_ERR_FILE;
  }
  count = little_endian(count);
  if (count > 0) {
    int64_t records_in_file = std::max<int64_t>(0, (file->size() - 8) / kRecordSize + 1);
    size_t expected = static_cast<size_t>(std::min<int64_t>(count, records_in_file));
    try {
      vars_by_id_.reserve(vars_by_id_.size() + expected);
      vars_by_name_.reserve(vars_by_name_.size() + expected);
    } catch (const std::bad_alloc &) {
      // Only a hint.
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<cpvar> cell(new (std::nothrow) cpvar);
    if (!cell) return VAR_ERR_UNAVAILABLE;
    // A short record keeps zeros in the bytes not read.
    var_info &def = cell->info();
    if (file->read(&def, kRecordSize) <= 0) {
      var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read var info. pls check.");
      return VAR_ERR_FILE;
    }
    record_to_file_order(&def);
    if (FindVarById(def.id) != nullptr) continue;
    // Texts are read only within their fields, whether or not they end there.
    std::string_view name(def.name, platform::text_length_in(def.name, sizeof def.name));
    cpvar *holder = FindByName(name);
    if (holder != nullptr && holder->info().id != 0) continue;
    var_trace(4, nullptr, nullptr, 0, "read var:%d name:%.32s initval:%.256s", def.id, def.name,
              def.initval);
    char initval[VAR_TEXT_SIZE + 1];
    size_t len = platform::text_length_in(def.initval, sizeof def.initval);
    std::memcpy(initval, def.initval, len);
    initval[len] = '\0';
    cell->definition_changed();
    cell->sets(initval);
    try {
      Enter(cell.get());
    } catch (const std::bad_alloc &) {
      return VAR_ERR_UNAVAILABLE;
    }
    cell.release();
  }
  return VAR_OK;
}

bool CVarManage::WriteDefinitions(platform::File *file) {
  std::vector<cpvar *> cells;
  cells.reserve(vars_by_id_.size());
  for (const auto &entry : vars_by_id_) cells.push_back(entry.second);
  std::sort(cells.begin(), cells.end(),
            [](cpvar *a, cpvar *b) { return a->info().id < b->info().id; });
  int32_t header[2] = {little_endian(VAR_FILE_VERSION),
                       little_endian(static_cast<int32_t>(cells.size()))};
  if (file->write(header, sizeof header) != platform::FileStatus::kOk) return false;
  for (cpvar *cell : cells) {
    var_info &def = cell->info();
    if (def.persist != 0) cell->gets(def.initval);
    var_info record = def;
    record_to_file_order(&record);
    if (file->write(&record, sizeof record) != platform::FileStatus::kOk) return false;
  }
  return true;
}

int32_t CVarManage::SaveCfg() {
  var_trace(4, nullptr, nullptr, 0, "save var file.");
  platform::LockGuard guard(registry_lock_);
  // Cleared before the values are read: a value set from here on marks the
  // registry again, so it reaches this file or the next save.
  dirty_.store(false, std::memory_order_relaxed);
  FileObject file;
  if (file->open(file_path_, platform::FileMode::kReplace) != platform::FileStatus::kOk) {
    var_trace(2, kSource, "CVarManage::SaveCfg", __LINE__, "open file %s error.", file_path_);
    return VAR_ERR_OPEN;
  }
  bool written = false;
  try {
    written = WriteDefinitions(file.get());
  } catch (const std::bad_alloc &) {
    written = false;
  }
  if (!written || file->commit() != platform::FileStatus::kOk) {
    var_trace(1, kSource, "CVarManage::SaveCfg", __LINE__, "write file %s error.", file_path_);
    return VAR_ERR_FILE;
  }
  return VAR_OK;
}

int32_t CVarManage::Save() {
  platform::LockGuard guard(registry_lock_);
  if (!dirty()) return VAR_OK;
  int32_t result = SaveCfg();
  if (result != VAR_OK) mark_dirty();  // the next save tries again
  return result;
}

extern "C" VARSTORE_API int var_load(const char *path) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? reg->Load(path) : VAR_ERR_UNAVAILABLE;
}

extern "C" VARSTORE_API int var_save(void) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? reg->Save() : VAR_ERR_UNAVAILABLE;
}
