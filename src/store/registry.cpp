/*
 * Keeps a store's cells in a map by id, which holds every one of them, a map by name and a table
 * for lookups by id without a lock. A new variable is built outside these and can be found once
 * Adopt enters it; the registry then owns it until FreeAll. A save works between BeginSave and
 * EndSave, and meanwhile UpdateVar puts aside each definition it is about to change. The registry
 * lock guards the maps and the save state; the value lock is taken inside it for the definitions'
 * contents.
 */
#include "store/registry.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "companion/trace.h"
#include "platform/text.h"
#include "store/definition.h"

namespace {

constexpr int32_t kDefaultIdBase = 100;
// The source named in the registry's error lines.
constexpr const char *kSource = "manage";

}  // namespace

CVarManage::CVarManage()
    : registry_lock_(varstore::platform::lock_create()),
      value_lock_(varstore::platform::lock_create()),
      shared_(value_lock_),
      cells_(shared_, registry_lock_) {
  std::memset(file_path_, 0, sizeof file_path_);
  varstore::platform::text_copy(file_path_, "var.dat");
}

CVarManage::~CVarManage() {
  attachment_.reset();  // first: it may still read the cells
  FreeAll();
  // Only after FreeAll, which still gives slots back to the view; the locks go last because
  // FreeAll takes the value lock.
  view_.close();
  varstore::platform::lock_delete(registry_lock_);
  varstore::platform::lock_delete(value_lock_);
}

int32_t CVarManage::NewVarId(int32_t requested) {
  int64_t start = requested > 0 ? requested : kDefaultIdBase;
  // In 64 bits a request of 2147483647 gives 2147483648, which ends in the fallback below instead
  // of overflowing.
  int64_t candidate = start + 1;
  // Every id in [101, id_cursor_) is taken, so a probe that would begin
  // inside that run can begin at its end.
  bool from_cursor = candidate > kDefaultIdBase && candidate <= id_cursor_;
  if (from_cursor) candidate = id_cursor_;
  constexpr int64_t kTop = std::numeric_limits<int32_t>::max();
  for (; candidate <= kTop; ++candidate) {
    if (vars_by_id_.find(static_cast<int32_t>(candidate)) == vars_by_id_.end()) break;
  }
  if (candidate > kTop) {
    // Nothing free above the start: the first free id above 100.
    if (start == kDefaultIdBase) return 0;
    // Goes round at most once: the second call has start 100 and returns 0, meaning no id is free,
    // if it fails too.
    return NewVarId(0);
  }
  // The cursor stops at the free id, not past it, so its rule holds even if the caller never
  // enters that id. With 101 to 103 taken and the cursor at 101, a request of 0 returns 104 and
  // moves the cursor there; a request of 200 then returns 201, if free, and leaves the cursor
  // alone, since 104 to 200 were not probed.
  if (from_cursor || candidate == id_cursor_) id_cursor_ = static_cast<int32_t>(candidate);
  return static_cast<int32_t>(candidate);
}

void CVarManage::Enter(cpvar *cell) {
  const var_info &info = cell->info();
  vars_by_id_.emplace(info.id, cell);
  if (info.id < 0) ++negative_ids_;
  std::string_view name(info.name, varstore::platform::text_length_in(info.name, sizeof info.name));
  // Set only when this call adds the name, so that the rollback cannot remove the entry of another
  // cell that already held it.
  bool named = false;
  try {
    if (vars_by_name_.find(name) == vars_by_name_.end()) {
      vars_by_name_.emplace(std::string(name), cell);
      named = true;
    }
    ids_.put(info.id, cell);  // last: a reader finds the cell only when it is entered
  } catch (...) {
    if (named) vars_by_name_.erase(std::string(name));
    vars_by_id_.erase(info.id);
    if (info.id < 0) --negative_ids_;
    throw;
  }
}

int32_t CVarManage::CreateVar(var_info *info) {
  int32_t checked = check_definition(info);
  if (checked != VAR_OK) return checked;
  varstore::platform::LockGuard guard(registry_lock_);
  if (vars_by_name_.find(std::string_view(info->name)) != vars_by_name_.end())
    return VAR_ERR_NAME_EXISTS;
  mark_dirty();
  CellPtr cell = NewCell();
  if (!cell) return VAR_ERR_UNAVAILABLE;
  // The id passed in is only where the search starts: in an empty store 0 yields 101 and 200
  // yields 201.
  int32_t id = NewVarId(info->id);
  if (id == 0) return VAR_ERR_UNAVAILABLE;
  info->id = id;
  cell->info() = *info;
  cell->definition_changed();
  cell->sets(info->initval);
  if (!Adopt(cell)) return VAR_ERR_UNAVAILABLE;
  var_trace(4, nullptr, nullptr, 0, "create var name:%s desc:%s val:%s.", info->name, info->desc,
            info->initval);
  return VAR_OK;
}

int32_t CVarManage::UpdateVar(const var_info *info) {
  int32_t checked = check_definition(info);
  if (checked != VAR_OK) return checked;
  varstore::platform::LockGuard guard(registry_lock_);
  auto it = vars_by_id_.find(info->id);
  if (it == vars_by_id_.end()) return VAR_ERR_NOT_FOUND;
  cpvar *cell = it->second;
  if (cell->islock()) return VAR_ERR_LOCKED;
  var_info &def = cell->info();
  var_info old;
  {
    // A save in progress writes the initval of a definition under the
    // value lock alone.
    varstore::platform::LockGuard value(value_lock_);
    old = def;
  }
  // A loaded definition may fill a field without a NUL: every text of it is
  // read only within its field.
  var_trace(4, nullptr, nullptr, 0, "update var %.32s(%.32s):%.256s --> %s(%s):%s", old.name,
            old.desc, old.initval, info->name, info->desc, info->initval);
  std::string_view old_name(def.name,
                            varstore::platform::text_length_in(def.name, sizeof def.name));
  std::string_view new_name(info->name);
  if (old_name != new_name) {
    if (vars_by_name_.find(new_name) != vars_by_name_.end()) {
      var_trace(1, kSource, "CVarManage::UpdateVar", __LINE__, "modify var error. name exist.%s",
                info->name);
      return VAR_ERR_NAME_EXISTS;
    }
    // The new name goes in before the old one comes out, so a failed allocation leaves the
    // variable under its old name. The old entry is looked up only afterwards, because emplace may
    // rehash and invalidate iterators.
    try {
      if (saving_) kept_.reserve(kept_.size() + 1);
      vars_by_name_.emplace(std::string(new_name), cell);
    } catch (const std::bad_alloc &) {
      return VAR_ERR_UNAVAILABLE;
    }
    // A variable loaded under a name that another one already held is found
    // by its id alone; its old name keeps finding the other variable.
    auto old = vars_by_name_.find(old_name);
    if (old != vars_by_name_.end() && old->second == cell) vars_by_name_.erase(old);
  }
  if (saving_) {
    // The save in progress writes this cell's definition as it was.
    try {
      // Room is made first so that push_back cannot throw once the definition is kept; EndSave
      // drops only the kept definitions of cells listed in kept_.
      kept_.reserve(kept_.size() + 1);
    } catch (const std::bad_alloc &) {
      return VAR_ERR_UNAVAILABLE;
    }
    if (!cell->keep_definition_for_save()) return VAR_ERR_UNAVAILABLE;
    kept_.push_back(cell);
  }
  mark_dirty();
  {
    // The change stream reads a live cell's definition under the value lock.
    varstore::platform::LockGuard value(value_lock_);
    // The current value is not touched: a new initval does not reset the variable, and for a
    // persisted one the next synced visit writes the current value over it.
    std::memcpy(def.name, info->name, sizeof def.name);
    def.persist = info->persist;
    std::memcpy(def.desc, info->desc, sizeof def.desc);
    std::memcpy(def.initval, info->initval, sizeof def.initval);
  }
  cell->definition_changed();
  if (old_name != new_name) view_.note_directory_change();
  return VAR_OK;
}

int32_t CVarManage::GetVarInfo(int32_t id, var_info *info) {
  varstore::platform::LockGuard guard(registry_lock_);
  auto it = vars_by_id_.find(id);
  if (it == vars_by_id_.end()) return VAR_ERR_NOT_FOUND;
  if (info != nullptr) {
    varstore::platform::LockGuard value(value_lock_);  // a save may be syncing initval
    *info = it->second->info();
  }
  return VAR_OK;
}

void CVarManage::VisitSorted(bool sync, const std::function<bool(cpvar &)> &visit) {
  std::vector<cpvar *> cells;
  cells.reserve(vars_by_id_.size());
  for (const auto &entry : vars_by_id_) cells.push_back(entry.second);
  std::sort(cells.begin(), cells.end(),
            [](cpvar *a, cpvar *b) { return a->info().id < b->info().id; });
  for (cpvar *cell : cells) {
    var_info &def = cell->info();
    if (sync && def.persist != 0) cell->gets(def.initval);
    if (!visit(*cell)) return;
  }
}

int32_t CVarManage::ListDefinitions(var_info *list, bool sync) {
  int32_t n = 0;
  VisitSorted(sync, [&](cpvar &cell) {
    varstore::platform::LockGuard value(value_lock_);  // a save may be syncing initval
    list[n++] = cell.info();
    return true;
  });
  return n;
}

uint64_t CVarManage::SnapshotChanges(var_change_fn fn, void *ctx) {
  varstore::platform::LockGuard guard(registry_lock_);
  std::lock_guard<std::mutex> drain(shared_.changes.drain_lock());
  shared_.changes.refresh_clock();
  // One record serves every call, so fn must copy what it wants to keep. fn runs with the registry
  // and drain locks held and must not take the drain lock again, as a std::mutex is not
  // re-entrant.
  ChangeRecord record;
  VisitSorted(false, [&](cpvar &cell) {
    cell.current_state(&record);
    fn(ctx, &record.change);
    return true;
  });
  return shared_.changes.last_seq();
}

// The list needs room for every variable, as no size is passed. A caller that asks for the count
// first can hold the registry lock, which is re-entrant, over both calls so that the count cannot
// grow in between. Without memory for sorting the result is 0.
int32_t CVarManage::GetVarList(var_info *list) {
  varstore::platform::LockGuard guard(registry_lock_);
  if (list == nullptr) return static_cast<int32_t>(vars_by_id_.size());
  try {
    return ListDefinitions(list, dirty());
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

cpvar *CVarManage::FindVarById(int32_t id) {
  if (id >= 0) return ids_.find(id);
  varstore::platform::LockGuard guard(registry_lock_);
  auto it = vars_by_id_.find(id);
  return it == vars_by_id_.end() ? nullptr : it->second;
}

cpvar *CVarManage::FindVarByName(const char *name) {
  if (name == nullptr) return nullptr;
  return FindByName(std::string_view(name));
}

cpvar *CVarManage::FindVarByName(std::string_view name) {
  return FindByName(name);
}

CellPtr CVarManage::NewCell() {
  return cells_.make();
}

bool CVarManage::Adopt(CellPtr &cell) {
  varstore::platform::LockGuard guard(registry_lock_);
  try {
    Enter(cell.get());
  } catch (const std::bad_alloc &) {
    return false;
  }
  // From here the registry owns the cell; before this point a failure leaves it with the caller.
  cpvar *live = cell.release();
  live->went_live();
  if (view_.is_open()) live->attach_view(view_.take_slot(live->info().id, live->info().name));
  return true;
}

bool CVarManage::OpenView() {
  varstore::platform::LockGuard guard(registry_lock_);
  if (view_.is_open()) return true;
  if (!view_.open(shared_.changes.run_id())) return false;
  // Serves the cells that exist already; later ones get their slot in Adopt, and the registry lock
  // keeps the two from overlapping.
  for (const auto &entry : vars_by_id_) {
    cpvar *cell = entry.second;
    cell->attach_view(view_.take_slot(cell->info().id, cell->info().name));
  }
  return true;
}

void CVarManage::CloseView() {
  varstore::platform::LockGuard guard(registry_lock_);
  for (const auto &entry : vars_by_id_) entry.second->detach_view();
  view_.close();
}

void CVarManage::Reserve(size_t n) {
  varstore::platform::LockGuard guard(registry_lock_);
  try {
    vars_by_id_.reserve(vars_by_id_.size() + n);
    vars_by_name_.reserve(vars_by_name_.size() + n);
    cells_.reserve(n);
  } catch (const std::bad_alloc &) {
    // Only a hint.
  }
}

bool CVarManage::BeginSave(std::vector<cpvar *> *cells, const std::function<void()> &at_snapshot) {
  cells->clear();
  varstore::platform::LockGuard guard(registry_lock_);
  try {
    cells->reserve(vars_by_id_.size());
    // Negative ids are missing from the table and sort below all others, so they go first: ids 7,
    // -3, 101 and -8 are listed as -8, -3, 7, 101.
    if (negative_ids_ > 0) {
      for (const auto &entry : vars_by_id_)
        if (entry.first < 0) cells->push_back(entry.second);
      std::sort(cells->begin(), cells->end(),
                [](cpvar *a, cpvar *b) { return a->info().id < b->info().id; });
    }
    // The table walks the ids in order: no sort.
    ids_.for_each([cells](cpvar *cell) { cells->push_back(cell); });
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Nothing is changed until the list is complete, so a failure above leaves dirty set and no save
  // begun.
  clear_dirty();
  saving_ = true;
  if (at_snapshot) at_snapshot();
  return true;
}

// Must follow every successful BeginSave, or UpdateVar goes on keeping definitions. Dirty is not
// set again here: a caller whose write failed has to mark it.
void CVarManage::EndSave() {
  varstore::platform::LockGuard guard(registry_lock_);
  for (cpvar *cell : kept_) cell->drop_kept_definition();
  kept_.clear();
  saving_ = false;
}

void CVarManage::set_attachment(std::unique_ptr<Attachment> attachment) {
  // With a separate reset, attachment() gives nullptr while the old object is destroyed; move
  // assignment alone would already show the new one.
  attachment_.reset();
  attachment_ = std::move(attachment);
}

void CVarManage::set_file_path(const char *path) {
  varstore::platform::LockGuard guard(registry_lock_);  // a save on another thread reads it
  varstore::platform::text_copy(file_path_, path);
}

cpvar *CVarManage::FindByName(std::string_view name) {
  varstore::platform::LockGuard guard(registry_lock_);
  auto it = vars_by_name_.find(name);
  return it == vars_by_name_.end() ? nullptr : it->second;
}

void CVarManage::FreeAll() {
  ids_.clear();  // first: no lookup finds a cell being freed
  // Walks the ids because a cell loaded under a name already held is missing from the name map.
  for (auto &entry : vars_by_id_) {
    if (char *slot = entry.second->detach_view()) {
      varstore::platform::LockGuard value(value_lock_);
      view_.free_slot(slot);
    }
    cells_.release(entry.second);
  }
  vars_by_id_.clear();
  vars_by_name_.clear();
  cells_.trim();
  negative_ids_ = 0;
  kept_.clear();
  id_cursor_ = kDefaultIdBase + 1;
}

// An open view, the attachment and the file path all stay, so variables created afterwards get
// slots again through Adopt.
void CVarManage::Clear() {
  varstore::platform::LockGuard guard(registry_lock_);
  shared_.changes.clear();
  FreeAll();
  clear_dirty();  // nothing is left to save
}
