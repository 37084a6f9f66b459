#include "persist/var_file.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/variable_file.h"
#include "common/wire_format.h"
#include "companion/modules.h"
#include "companion/trace.h"
#include "persist/file_claim.h"
#include "persist/journal.h"
#include "persist/journal_format.h"
#include "persist/journal_replay.h"
#include "platform/append_file.h"
#include "platform/checksum.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/text.h"
#include "store/definition.h"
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
  FileObject() { varstore::platform::file_create(&file_); }
  ~FileObject() { varstore::platform::file_release(&file_); }
  FileObject(const FileObject &) = delete;
  FileObject &operator=(const FileObject &) = delete;
  varstore::platform::File *operator->() { return file_; }
  varstore::platform::File *get() { return file_; }

 private:
  varstore::platform::File *file_ = nullptr;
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
    varstore::platform::text_copy(location, path);
  } else if (setting != nullptr) {
    // A setting that does not fit a location is refused like a given path.
    if (strnlen(setting, VAR_TEXT_SIZE) >= VAR_TEXT_SIZE) return VAR_ERR_PARAM;
    varstore::platform::text_copy(location, setting);
  } else {
    varstore::platform::text_copy(location, varstore::common::kDefaultVariableFile);
  }
  // The file is this process's before anything is read or written: a
  // refused load leaves the registry and every file as they were.
  const std::string file = varstore::platform::os_path(location);
  std::unique_ptr<varstore::platform::FileLock> lock;
  if (!claim_var_file(file, &lock)) return VAR_ERR_OPEN;
  clear_saving(registry);  // into the file held before, still under its lock
  hold_var_file(registry, file, std::move(lock));
  registry.set_file_path(location);
  return read_var_file(registry);
}

void end_var_file(CVarManage &registry) {
  clear_saving(registry);
  release_var_file();
}

namespace {

// How the journal is set: [var] journal (on/off), [var] journal_sync_ms (the
// group interval, default 10), [var] journal_sync_writes (remote writes are
// answered once their record is on disk); and [var] keep_writing_without_disk
// (remote writes are taken into memory while the disk takes none, instead of
// refused).
struct JournalSettings {
  bool on = false;
  bool keep_writing_without_disk = false;
  JournalOptions options;
};

bool setting_is_on(const char *value) {
  if (value == nullptr) return false;
  for (const char *yes : {"on", "yes", "true", "1"})
    if (strcasecmp(value, yes) == 0) return true;
  return false;
}

JournalSettings journal_settings() {
  JournalSettings settings;
  settings_get_fn get = slot(companions().settings_get);
  if (get == nullptr) return settings;
  settings.on = setting_is_on(get("var", "journal"));
  settings.options.replies_wait = setting_is_on(get("var", "journal_sync_writes"));
  // A write answered only once on disk cannot be answered from memory: with
  // the journal's waiting replies, a disk that takes nothing refuses writes.
  settings.keep_writing_without_disk = setting_is_on(get("var", "keep_writing_without_disk")) &&
                                       !(settings.on && settings.options.replies_wait);
  if (const char *ms = get("var", "journal_sync_ms")) {
    int32_t value = 0;
    double real = 0.0;
    if (varstore::platform::text_number(ms, &value, &real) == varstore::platform::kTextInteger &&
        value >= 1 && value <= 60000) {
      settings.options.sync_ms = value;
    } else {
      var_trace(2, kSource, "CVarManage::ReadCfg", __LINE__,
                "setting var/journal_sync_ms '%s' is not a number of milliseconds from 1 to "
                "60000; using %d.",
                ms, settings.options.sync_ms);
    }
  }
  return settings;
}

// Enters one record of the file by the load's rules (load_skips).
// Registry lock held.
int32_t adopt_record(CVarManage &registry, CellPtr cell) {
  var_info &def = cell->info();
  // Texts are read only within their fields, whether or not they end there.
  std::string_view name(def.name, varstore::platform::text_length_in(def.name, sizeof def.name));
  cpvar *holder = registry.FindVarByName(name);
  const int32_t holder_id = holder != nullptr ? holder->info().id : 0;
  if (load_skips(registry.FindVarById(def.id) != nullptr, holder != nullptr ? &holder_id : nullptr))
    return VAR_OK;
  var_trace(4, nullptr, nullptr, 0, "read var:%d name:%.32s initval:%.256s", def.id, def.name,
            def.initval);
  char initval[VAR_TEXT_SIZE + 1];
  size_t len = varstore::platform::text_length_in(def.initval, sizeof def.initval);
  std::memcpy(initval, def.initval, len);
  initval[len] = '\0';
  cell->definition_changed();
  cell->sets(initval);
  return registry.Adopt(cell) ? VAR_OK : VAR_ERR_UNAVAILABLE;
}

int32_t adopt_definition(CVarManage &registry, const var_info &def) {
  CellPtr cell = registry.NewCell();
  if (!cell) return VAR_ERR_UNAVAILABLE;
  cell->info() = def;
  return adopt_record(registry, std::move(cell));
}

// Reads the file's records into the registry, or into staged when given.
// Sets *identity from every byte of the file when it can be opened.
int32_t read_records(CVarManage &registry, std::vector<var_info> *staged, FileIdentity *identity) {
  FileObject file;
  const char *file_path = registry.file_path();
  if (file->open(file_path, varstore::platform::FileMode::kRead) !=
      varstore::platform::FileStatus::kOk) {
    var_trace(2, kSource, "CVarManage::ReadCfg", __LINE__, "open file %s error.", file_path);
    return VAR_ERR_OPEN;
  }
  identity->exists = true;
  identity->size = static_cast<uint64_t>(std::max<int64_t>(0, file->size()));
  uint32_t crc = 0;
  auto read = [&](void *buf, int32_t count) {
    int32_t n = file->read(buf, count);
    if (n > 0) crc = varstore::platform::crc32_continue(crc, buf, static_cast<size_t>(n));
    return n;
  };
  // The identity covers the whole file, also bytes after the records.
  auto finish_identity = [&]() {
    char rest[65536];
    while (read(rest, sizeof rest) > 0) {
    }
    identity->crc = crc;
  };
  int32_t version = 0;
  if (read(&version, sizeof version) != sizeof version) {
    var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read version. pls check.");
    return VAR_ERR_FILE;
  }
  if (little_endian(version) != VAR_FILE_VERSION) {
    var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__,
              "var config version error. Correct version number:%d", VAR_FILE_VERSION);
    return VAR_ERR_FILE;
  }
  varstore::platform::LockGuard guard(registry.registry_lock());
  // A short count fills its lowest bytes; the others stay zero.
  int32_t count = 0;
  if (read(&count, sizeof count) <= 0) {
    var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read var count. pls check.");
    return VAR_ERR_FILE;
  }
  count = little_endian(count);
  if (count > 0) {
    int64_t records_in_file = std::max<int64_t>(0, (file->size() - 8) / kRecordSize + 1);
    size_t expected = static_cast<size_t>(std::min<int64_t>(count, records_in_file));
    registry.Reserve(expected);
    if (staged != nullptr) staged->reserve(expected);
  }
  for (int32_t i = 0; i < count; ++i) {
    CellPtr cell = registry.NewCell();
    if (!cell) return VAR_ERR_UNAVAILABLE;
    var_info &def = cell->info();
    int32_t got = read(&def, kRecordSize);
    if (got <= 0) {
      var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "can't read var info. pls check.");
      return VAR_ERR_FILE;
    }
    if (got < kRecordSize) {
      // The file ends inside a record: what is there is no record (no id,
      // no name), so it is not taken.
      var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__,
                "the file ends inside record %d: a partial record of %d of %d bytes, not taken.",
                i + 1, got, kRecordSize);
      registry.health().update([](StoreHealthFigures &f) { ++f.records_skipped; });
      return VAR_ERR_FILE;
    }
    record_to_file_order(&def);
    if (staged != nullptr) {
      staged->push_back(def);
      continue;
    }
    int32_t adopted = adopt_record(registry, std::move(cell));
    if (adopted != VAR_OK) return adopted;
  }
  finish_identity();
  return VAR_OK;
}

// Moves a journal that does not belong to the file out of the way, so that
// a new one can start without destroying it.
void set_aside(const std::string &path, const char *why) {
  std::string aside = path + varstore::common::kRefusedJournalSuffix;
  bool moved = varstore::platform::rename_file(path, aside);
  var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__, "journal %s %s: not applied%s%s.",
            path.c_str(), why, moved ? "; kept as " : "", moved ? aside.c_str() : "");
}

int32_t write_var_file_locked(CVarManage &registry);

// The journal attached to the registry, or nullptr.
Journal *journal_of(CVarManage &registry) {
  return dynamic_cast<Journal *>(registry.attachment());
}

std::mutex &save_mutex() {
  // One save at a time in the process: a later save never lands under an
  // earlier one.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

int32_t read_var_file(CVarManage &registry) {
  var_trace(4, nullptr, nullptr, 0, "read var file.");
  registry.health().update([](StoreHealthFigures &f) {
    f.recovered_from_damage = false;
    f.damaged_copy.clear();
    f.damaged_bytes_skipped = 0;
    f.records_skipped = 0;
  });
  const std::string file = varstore::platform::os_path(registry.file_path());
  const std::string journal_path = varstore::common::journal_path(file);
  const JournalSettings settings = journal_settings();
  registry.health().update([&](StoreHealthFigures &f) {
    f.file = file;
    f.keep_writing_without_disk = settings.keep_writing_without_disk;
  });
  JournalFile journal, next;
  if (settings.on || varstore::platform::file_exists(journal_path)) {
    journal = read_journal(journal_path);
    next = read_journal(journal_path + varstore::common::kNextJournalSuffix);
  }
  const bool staging = has_records(journal) || has_records(next);
  std::vector<var_info> staged;
  FileIdentity identity;
  int32_t result;
  try {
    result = read_records(registry, staging ? &staged : nullptr, &identity);
  } catch (const std::bad_alloc &) {
    return VAR_ERR_UNAVAILABLE;
  }
  const bool missing = result == VAR_ERR_OPEN && !varstore::platform::file_exists(file);
  // A file that cannot be read as a whole is left as it is, and so is its
  // journal: nothing may be written over either.
  if (result != VAR_OK && !missing) {
    if (staging) {
      varstore::platform::LockGuard guard(registry.registry_lock());
      for (const var_info &def : staged) adopt_definition(registry, def);
    }
    return result;
  }
  bool applied = false;
  std::string records;
  if (journal.present) {
    if (journal.check == journal_format::HeaderCheck::kNewer) {
      if (settings.on) set_aside(journal_path, "is of a newer format");
    } else if (journal.check != journal_format::HeaderCheck::kOk) {
      if (settings.on) set_aside(journal_path, "is not a journal");
    } else if (!base_matches(journal.header, identity) && !continues(next, journal)) {
      if (settings.on) set_aside(journal_path, "belongs to another variable file");
    } else {
      applied = true;
    }
  }
  bool changed = false;
  if (staging || applied) {
    varstore::platform::LockGuard guard(registry.registry_lock());
    try {
      JournalReplay replay(registry, &staged);
      if (applied) {
        replay.apply(journal_path, journal);
        if (continues(next, journal))
          replay.apply(journal_path + varstore::common::kNextJournalSuffix, next);
      }
      replay.finish(&records);
      changed = replay.changed();
    } catch (const std::bad_alloc &) {
      return VAR_ERR_UNAVAILABLE;
    }
    for (const var_info &def : staged) {
      int32_t adopted = adopt_definition(registry, def);
      if (adopted != VAR_OK) return adopted;
    }
  }
  if (settings.on) {
    auto attached = std::make_unique<Journal>(registry, journal_path, file, settings.options,
                                              [&registry] { write_var_file(registry); });
    if (attached->start(identity, records)) {
      registry.set_attachment(std::move(attached));
      const uint64_t bytes = journal_format::kHeaderSize + records.size();
      registry.health().update([&](StoreHealthFigures &f) {
        f.journal_on = true;
        f.journal_failing = false;
        f.journal_error.clear();
        f.journal_bytes = bytes;
      });
    } else {
      const int reason = errno;
      var_trace(1, kSource, "CVarManage::ReadCfg", __LINE__,
                "journal %s: cannot start it (%s); changes reach the disk only by saves.",
                journal_path.c_str(), std::strerror(reason));
      registry.health().update([&](StoreHealthFigures &f) {
        f.journal_error = std::string("cannot start the journal: ") + std::strerror(reason);
      });
    }
  } else if (changed && !missing) {
    // Without a journal from now on, the file takes what the journal held.
    registry.mark_dirty();
    std::lock_guard<std::mutex> save(save_mutex());
    write_var_file_locked(registry);
  } else if (changed) {
    registry.mark_dirty();
  }
  return result;
}

namespace {

// The failure of the last save, so that a save that keeps failing the same
// way (an autosave onto a full disk) is traced once, not at every try,
// until a save works again.  One registry per process, so one record.
struct SaveFailure {
  std::mutex lock;
  int32_t result = VAR_OK;
  std::string path;
};
SaveFailure &save_failure() {
  static SaveFailure failure;
  return failure;
}

bool first_save_failure(int32_t result, const std::string &path) {
  SaveFailure &f = save_failure();
  std::lock_guard<std::mutex> guard(f.lock);
  if (f.result == result && f.path == path) return false;
  f.result = result;
  f.path = path;
  return true;
}

void save_worked(const std::string &path) {
  SaveFailure &f = save_failure();
  bool was_failing = false;
  {
    std::lock_guard<std::mutex> guard(f.lock);
    was_failing = f.result != VAR_OK;
    f.result = VAR_OK;
    f.path.clear();
  }
  if (was_failing) var_trace(4, nullptr, nullptr, 0, "save var file %s works again.", path.c_str());
}

// The system's reason for a failed save, on a line of its own (level 3)
// after the line that says what failed, whose text stays as it always was.
void trace_save_reason(const std::string &path, int reason) {
  if (reason == 0) return;
  var_trace(3, nullptr, nullptr, 0, "save var file %s failed: %s.", path.c_str(),
            std::strerror(reason));
}

// The save's outcome in the store's health: without a journal, a failed
// save is what makes remote writes of kept values refused.
void note_save(CVarManage &registry, bool ok, int reason) {
  const double now = varstore::platform::wall_clock_ns() / 1e9;
  registry.health().update([&](StoreHealthFigures &f) {
    f.save_failing = !ok;
    if (ok) {
      f.last_save = now;
      ++f.saves;
      f.save_error.clear();
    } else {
      ++f.save_failures;
      f.save_error = reason != 0 ? std::strerror(reason) : "the file could not be written";
    }
  });
}

int32_t write_var_file_locked(CVarManage &registry) {
  var_trace(4, nullptr, nullptr, 0, "save var file.");
  if (!var_file_is_ours()) {
    if (first_save_failure(VAR_ERR_OPEN, registry.file_path()))
      var_trace(1, kSource, "CVarManage::SaveCfg", __LINE__,
                "variable file %s is held by the process this one was forked from: not saved.",
                registry.file_path());
    registry.mark_dirty();
    errno = EWOULDBLOCK;
    return VAR_ERR_OPEN;
  }
  Journal *journal = journal_of(registry);
  std::vector<cpvar *> cells;
  std::string path;
  bool taken = false;
  try {
    // The registry lock is held only for the snapshot; a value set from
    // then on marks the registry again, so it reaches this file or the next
    // save (and the journal that follows this file).
    taken = registry.BeginSave(&cells, [&] {
      path = registry.file_path();
      if (journal != nullptr) journal->rotate();
    });
  } catch (const std::bad_alloc &) {
    taken = false;
  }
  if (!taken) {
    registry.mark_dirty();
    note_save(registry, false, ENOMEM);
    errno = ENOMEM;
    return VAR_ERR_FILE;
  }
  FileIdentity identity;
  auto finish = [&](bool ok) {
    int reason = errno;
    registry.EndSave();
    if (journal != nullptr) journal->finish_rotation(ok, identity);
    errno = reason;
  };
  FileObject file;
  if (file->open(path.c_str(), varstore::platform::FileMode::kReplace) !=
      varstore::platform::FileStatus::kOk) {
    int reason = errno;
    if (first_save_failure(VAR_ERR_OPEN, path)) {
      var_trace(2, kSource, "CVarManage::SaveCfg", __LINE__, "open file %s error.", path.c_str());
      trace_save_reason(path, reason);
    }
    note_save(registry, false, reason);
    errno = reason;
    finish(false);
    return VAR_ERR_OPEN;
  }
  uint32_t crc = 0;
  auto write = [&](const void *data, size_t count) {
    crc = varstore::platform::crc32_continue(crc, data, count);
    return file->write(data, count) == varstore::platform::FileStatus::kOk;
  };
  unsigned char header[varstore::common::kFileHeaderSize];
  varstore::common::encode_file_header(static_cast<int32_t>(cells.size()), header);
  bool written = write(header, sizeof header);
  var_info record;
  for (size_t i = 0; written && i < cells.size(); ++i) {
    cells[i]->file_record(&record);
    record_to_file_order(&record);
    written = write(&record, sizeof record);
  }
  if (!written || file->commit() != varstore::platform::FileStatus::kOk) {
    int reason = errno;
    if (first_save_failure(VAR_ERR_FILE, path)) {
      var_trace(1, kSource, "CVarManage::SaveCfg", __LINE__, "write file %s error.", path.c_str());
      trace_save_reason(path, reason);
    }
    note_save(registry, false, reason);
    errno = reason;
    finish(false);
    return VAR_ERR_FILE;
  }
  save_worked(path);
  note_save(registry, true, 0);
  identity.exists = true;
  identity.size = sizeof header + cells.size() * sizeof record;
  identity.crc = crc;
  finish(true);
  if (journal == nullptr) {
    // A journal left from a run with it on is in this file now.
    const std::string os = varstore::platform::os_path(path.c_str());
    varstore::platform::remove_file(varstore::common::next_journal_path(os));
    varstore::platform::remove_file(varstore::common::journal_path(os));
  }
  return VAR_OK;
}

}  // namespace

int32_t write_var_file(CVarManage &registry) {
  std::lock_guard<std::mutex> save(save_mutex());
  return write_var_file_locked(registry);
}

int32_t save_var_file(CVarManage &registry) {
  std::lock_guard<std::mutex> save(save_mutex());
  if (!registry.dirty()) return VAR_OK;
  int32_t result = write_var_file_locked(registry);
  if (result != VAR_OK) {
    int reason = errno;
    registry.mark_dirty();  // the next save tries again
    errno = reason;
  }
  return result;
}

void clear_saving(CVarManage &registry) {
  Journal *journal = journal_of(registry);
  if (journal != nullptr) journal->stop_compaction();
  {
    std::lock_guard<std::mutex> save(save_mutex());
    // Held across the save and the clear, as a lookup by name finds nothing
    // in between; only the writing itself is not under it.
    varstore::platform::LockGuard guard(registry.registry_lock());
    if (registry.dirty()) write_var_file_locked(registry);
    registry.clear_dirty();
    // What was written after the save's snapshot reaches the journal.
    if (journal != nullptr) journal->stop();
    registry.set_attachment(nullptr);
    registry.health().update([](StoreHealthFigures &f) {
      f.journal_on = false;
      f.journal_failing = false;
    });
    registry.Clear();
  }
}
