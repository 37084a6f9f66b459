// The registry: every variable of one store.
#ifndef VARSTORE_STORE_REGISTRY_H
#define VARSTORE_STORE_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/lock.h"
#include "store/cell.h"
#include "store/cell_pool.h"
#include "store/cell_shared.h"
#include "store/id_table.h"
#include "store/shared_view.h"
#include "store/store_health.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

// Owns every value cell, finds cells by id and by name, keeps both unique,
// hands out copies of definitions, gives out ids, tracks whether anything
// that the variable file keeps has changed since the last save and records
// changes for the change stream.  It knows nothing of files or modules: the
// variable file works through the operations below, and the trace lines go
// through the companion layer.
//
// Lock order: registry lock, then drain lock, then value lock.  All but the
// drain lock are re-entrant.  A lookup by name holds the registry lock only
// while it looks; a lookup by id takes no lock.  Cells found stay valid
// until the next Clear().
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
  // A name read within its field (loaded names may fill it without a NUL).
  cpvar *FindVarByName(std::string_view name);
  // The first id above the requested one (above 100 for 0 or less) that no
  // variable has; called with the registry lock held.
  int32_t NewVarId(int32_t requested);
  // Frees every variable (and says so on the change stream).  Saving what
  // is pending first is the caller's business.
  void Clear();

  // For the variable file.
  // A new cell of this registry, not yet entered (empty without memory).
  CellPtr NewCell();
  // Enters a cell made by NewCell whose definition and value are set; false
  // without memory (the cell stays the caller's).  Registry lock held.
  bool Adopt(CellPtr &cell);
  // Room for n more variables; only a hint.
  void Reserve(size_t n);
  // Calls visit for every cell in id order, registry lock held by the
  // caller; with sync, a persisted cell's value is first copied into its
  // definition's initval.
  void VisitSorted(bool sync, const std::function<bool(cpvar &)> &visit);
  void set_file_path(const char *path);  // the caller checks that it fits

  // Saves.  BeginSave takes the snapshot that one save writes, holding the
  // registry lock only for that: it clears dirty (a value set from then on
  // marks the registry again), lists every cell in id order into cells and
  // runs at_snapshot under the same hold.  Until EndSave, a definition
  // changed is first kept as it was, so that cpvar::file_record gives each
  // listed cell's definition as of the snapshot while its value is the
  // latest.  The cells stay valid while no Clear() runs, which the caller
  // rules out.  False without memory.
  bool BeginSave(std::vector<cpvar *> *cells, const std::function<void()> &at_snapshot);
  void EndSave();

  // An object that lives as long as the registry's variables and goes
  // before them (the journal of the variable file), or nullptr.
  struct Attachment {
    virtual ~Attachment() = default;
  };
  Attachment *attachment() const { return attachment_.get(); }
  // Replaces the attachment; the old one is destroyed first.
  void set_attachment(std::unique_ptr<Attachment> attachment);

  // For the change stream.
  ChangeLog &changes() { return shared_.changes; }
  // For the journal: the log of what the variable file keeps.
  ChangeLog &journal_log() { return shared_.journal; }
  Durability &durability() { return shared_.durability; }
  // How the store's changes reach the disk, for the status procedure.
  StoreHealth &health() { return health_; }
  // Hands every variable's current state to fn in id order; returns the seq
  // of the last change drained.  See var_change_feed in companion.h.
  uint64_t SnapshotChanges(var_change_fn fn, void *ctx);

  // The shared view (store/shared_view.h): OpenView makes it and gives every
  // variable its slot (false when the system has no sealed memory);
  // CloseView tells its readers that the store stopped.  ViewSegmentFd: a
  // descriptor of one of its segments for a reader (the caller closes it),
  // -1 past the last or without a view; from any thread.
  bool OpenView();
  void CloseView();
  int ViewSegmentFd(int index) { return view_.segment_fd(index); }

  varstore::platform::LockHandle registry_lock() const { return registry_lock_; }
  varstore::platform::LockHandle value_lock() const { return value_lock_; }
  void mark_dirty() { shared_.mark_dirty(); }
  void clear_dirty() { shared_.dirty.store(false, std::memory_order_relaxed); }
  bool dirty() const { return shared_.dirty.load(std::memory_order_relaxed); }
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
  cpvar *FindByName(std::string_view name);
  // Enters a cell in both maps (by name only when the name is free).
  void Enter(cpvar *cell);
  void FreeAll();

  varstore::platform::LockHandle registry_lock_;
  varstore::platform::LockHandle value_lock_;
  CellShared shared_;  // after the value lock, which it holds
  SharedView view_;    // before cells_: the cells publish into it
  CellPool cells_;     // after shared_, which each cell holds
  char file_path_[VAR_TEXT_SIZE];
  IdMap vars_by_id_;
  NameMap vars_by_name_;
  IdTable ids_;  // the cells of vars_by_id_ with an id of 0 or more, for lookups without a lock
  // Every id from 101 up to (not including) the cursor is taken.
  int32_t id_cursor_ = 101;
  size_t negative_ids_ = 0;    // cells of vars_by_id_ that ids_ does not hold
  bool saving_ = false;        // between BeginSave and EndSave
  std::vector<cpvar *> kept_;  // cells whose definition was kept for the save
  std::unique_ptr<Attachment> attachment_;
  StoreHealth health_;
};

#endif
