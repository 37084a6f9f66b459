// The registry of all variables of the process.
#ifndef VARSTORE_STORE_MANAGE_H
#define VARSTORE_STORE_MANAGE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/file.h"
#include "platform/lock.h"
#include "store/cpvar.h"
#include "varstore/varstore.h"

// Owns every value cell, finds cells by id and by name, keeps both unique,
// hands out copies of definitions, gives out ids and tracks whether anything
// that the variable file keeps has changed since the last save.
//
// Lock order: registry lock, then value lock.  Both are re-entrant.  Lookups
// release the registry lock before they return; cells stay valid until the
// next Clear().
class CVarManage {
 public:
  CVarManage();
  virtual ~CVarManage();
  CVarManage(const CVarManage &) = delete;
  CVarManage &operator=(const CVarManage &) = delete;

  // Definitions.
  int32_t CreateVar(var_info *info);
  int32_t UpdateVar(const var_info *info);
  int32_t GetVarInfo(int32_t id, var_info *info);
  // Number of variables; with a destination, also their definitions sorted
  // by id (persisted values synced into initval while dirty is set).
  int32_t GetVarList(var_info *list);
  cpvar *FindVarById(int32_t id);
  cpvar *FindVarByName(const char *name);
  // The first id above the requested one (above 100 for 0 or less) that no
  // variable has; called with the registry lock held.
  int32_t NewVarId(int32_t requested);
  // Saves pending changes, then frees every variable.
  void Clear();

  // The variable file.
  int32_t Load(const char *path);
  int32_t ReadCfg();
  // Writes the whole registry to file_path; VAR_OK, VAR_ERR_OPEN or
  // VAR_ERR_FILE.  Called with the registry lock held while dirty is set;
  // clears dirty before it reads the values, so that a value set during the
  // save marks the registry again.
  int32_t SaveCfg();
  // The explicit save: writes when dirty is set, and keeps dirty set when the
  // file could not be written.
  int32_t Save();

  platform::LockHandle registry_lock() const { return registry_lock_; }
  platform::LockHandle value_lock() const { return value_lock_; }
  void mark_dirty() { dirty_.store(true, std::memory_order_relaxed); }
  bool dirty() const { return dirty_.load(std::memory_order_relaxed); }
  const char *file_path() const { return file_path_; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameMap = std::unordered_map<std::string, cpvar *, NameHash, std::equal_to<>>;
  using IdMap = std::unordered_map<int32_t, cpvar *>;

  // Fills list with every definition sorted by id; syncs persisted values
  // into initval when sync is set.  Registry lock held.
  int32_t ListDefinitions(var_info *list, bool sync);
  // Writes the file's content: version, count and the definitions sorted by
  // id, persisted values synced into initval.  Registry lock held.
  bool WriteDefinitions(platform::File *file);
  cpvar *FindByName(std::string_view name);
  // Enters a cell in both maps (by name only when the name is free).
  void Enter(cpvar *cell);
  void FreeAll();

  platform::LockHandle registry_lock_ = nullptr;
  platform::LockHandle value_lock_ = nullptr;
  std::atomic<bool> dirty_{false};
  char file_path_[VAR_TEXT_SIZE];
  IdMap vars_by_id_;
  NameMap vars_by_name_;
  // Every id from 101 up to (not including) the cursor is taken.
  int32_t id_cursor_ = 101;
};

#endif
