/*
 * Brings the variables staged by a load up to the state that the journals recorded. The free
 * functions read a journal and tell whether it belongs to the file or continues another journal.
 * JournalReplay then works in two steps: apply() gathers the latest definition and value of each
 * id in states_, and finish() settles names, changes the staged records and writes one record per
 * changed variable for the journal that follows. Journals must be applied oldest first, and
 * finish() comes after the last, since order_ runs on from one to the next and decides which
 * record is later.
 */
#include "persist/journal_replay.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "companion/trace.h"
#include "platform/append_file.h"
#include "platform/kept_copy.h"
#include "platform/text.h"
#include "store/definition.h"
#include "varstore/varstore.h"

namespace {

constexpr const char *kSource = "manage";
constexpr const char *kWhere = "CVarManage::ReadCfg";

std::string name_of(const var_info &def) {
  return std::string(def.name, varstore::platform::text_length_in(def.name, sizeof def.name));
}

}  // namespace

// A file that cannot be read leaves present false. The end is worked out only under a good header,
// so callers look at check before they use it; it lies before the file's size when the tail is
// torn.
JournalFile read_journal(const std::string &path) {
  JournalFile j;
  if (!varstore::platform::read_whole_file(path, &j.bytes)) return j;
  j.present = true;
  j.check = journal_format::decode_header(j.bytes, &j.header);
  if (j.check == journal_format::HeaderCheck::kOk)
    j.end = journal_format::read_records(j.bytes, [](const JournalEntry &) {});
  return j;
}

bool has_records(const JournalFile &j) {
  return j.present && j.check == journal_format::HeaderCheck::kOk &&
         j.end > journal_format::kHeaderSize;
}

// With no file on either side the base matches, and size and checksum are not looked at.
bool base_matches(const journal_format::Header &header, const FileIdentity &file) {
  bool had_file = (header.flags & journal_format::kHasBaseFile) != 0;
  if (had_file != file.exists) return false;
  return !had_file || (header.base_size == file.size && header.base_crc == file.crc);
}

// Under kContinues the base_crc field holds the id of the journal before, not a checksum.
bool continues(const JournalFile &next, const JournalFile &journal) {
  return next.present && next.check == journal_format::HeaderCheck::kOk &&
         (next.header.flags & journal_format::kContinues) != 0 &&
         next.header.base_crc == journal.header.id;
}

JournalReplay::JournalReplay(CVarManage &registry, std::vector<var_info> *staged)
    : registry_(registry), staged_(*staged) {}

// Closes the gaps in staged_ as it goes: if the second of three records is skipped, the third
// moves from position 2 to 1, and by_id_ holds the new position. A name stays with the first
// record that took it, even when a later one with the same name is kept.
void JournalReplay::build_index() {
  indexed_ = true;
  // The load's rules, as adopting the records applies them.
  size_t kept = 0;
  for (size_t i = 0; i < staged_.size(); ++i) {
    // A copy, because staged_ is written to in this same loop.
    const var_info def = staged_[i];
    std::string name = name_of(def);
    auto holder = names_.find(name);
    if (load_skips(by_id_.count(def.id) != 0, holder != names_.end() ? &holder->second : nullptr))
      continue;
    if (holder == names_.end()) names_.emplace(std::move(name), def.id);
    by_id_.emplace(def.id, kept);
    staged_[kept++] = def;
  }
  staged_.resize(kept);
}

void JournalReplay::apply(const std::string &path, const JournalFile &journal) {
  paths_.push_back(path);
  // Each accepted definition keeps a pointer to this string, which judge_names() reads much later,
  // so the entries of paths_ must not move when another path is added.
  const std::string &kept_path = paths_.back();
  // Stops at the end that read_journal() found, so the scan meets damage between records but not
  // the tail, which is judged below.
  const std::string_view bytes(journal.bytes.data(), journal.end);
  journal_format::scan_records(
      bytes,
      [&](const JournalEntry &entry, size_t offset, size_t) {
        // Counts records of both kinds across all journals applied, so any record of a later
        // journal outranks those of an earlier one.
        ++order_;
        if (entry.definition) {
          apply_definition(kept_path, offset, entry.info);
        } else {
          State &state = states_[entry.id];
          // The value is kept even when nothing defines the id yet: the definition may still
          // follow, or the file may hold it. finish() decides whether it counts.
          state.has_value = true;
          state.value = entry.value;
          state.value_order = order_;
          ++state.values;
        }
      },
      [&](const journal_format::Damage &damage) { damaged(path, damage, false); });
  if (journal.end == journal.bytes.size()) return;
  // A last record that is all there but does not check was not cut short
  // by a crash: it is damage too.
  if (journal_format::whole_record_size(journal.bytes, journal.end) != 0) {
    damaged(path, journal_format::Damage{journal.end, journal.bytes.size() - journal.end, 1}, true);
  } else {
    var_trace(2, kSource, kWhere, __LINE__,
              "journal %s: a torn record at byte %zu of %zu (a write a crash cut short); the "
              "rest is cut.",
              path.c_str(), journal.end, journal.bytes.size());
  }
}

// Takes a definition as the latest of its id, or refuses it before any state is touched, so that
// an earlier good definition stands. Clashes of names are left to judge_names(), because a later
// record may still free the name.
void JournalReplay::apply_definition(const std::string &path, size_t offset, const var_info &def) {
  // Built at the first definition only. A journal of values alone leaves indexed_ false, and
  // finish() then takes its shorter way.
  if (!indexed_) build_index();
  switch (check_definition(&def)) {
    case VAR_OK:
      break;
    case VAR_ERR_NAME:
      return refuse(path, offset, def.id,
                    "its name is not an identifier (a letter or underscore, then letters, "
                    "digits or underscores, within its field)");
    default:
      return refuse(path, offset, def.id,
                    "a text is too long or does not end within its field (a name or description "
                    "of at most 31 characters, an initial value of at most 255)");
  }
  auto known = states_.find(def.id);
  // An id is new when neither the file nor an earlier accepted record defines it; the rule on ids
  // below applies to new ones alone, so the file's own ids are not judged again.
  const bool is_new =
      by_id_.count(def.id) == 0 && (known == states_.end() || !known->second.defined);
  if (is_new && def.id <= 0) return refuse(path, offset, def.id, "a new variable's id is above 0");
  State &state = states_[def.id];
  state.defined = true;
  state.def = def;
  state.def_order = order_;
  state.def_path = &path;
  state.def_offset = offset;
}

// True when the variable is in the file and the journal does not rename it. A definition that
// repeats the file's name counts as keeping it.
bool JournalReplay::keeps_file_name(int32_t id, const State &state) const {
  auto in_file = by_id_.find(id);
  if (in_file == by_id_.end()) return false;
  return !state.defined || name_of(state.def) == name_of(staged_[in_file->second]);
}

// One refusal can cause another, hence the rounds. Say the file has id 1 "a" and id 2 "b", and the
// journal renames 1 to "b", 2 to "c" and later defines 3 as "c". Id 3 has the latest record and
// keeps "c", so 2 is refused and is "b" again; now 1 cannot have "b" and is refused too, staying
// "a".
void JournalReplay::judge_names() {
  // Each round refuses at least one definition, so the rounds end.
  for (bool refused = true; refused;) {
    refused = false;
    // The names that definitions give to variables that did not hold them
    // in the file.
    std::unordered_map<std::string, std::vector<int32_t>> given;
    for (auto &[id, state] : states_)
      if (state.defined && !state.dropped && !keeps_file_name(id, state))
        given[name_of(state.def)].push_back(id);
    for (auto &[name, ids] : given) {
      // A variable of the file that still holds the name keeps it.
      int32_t holder = 0;
      bool held = false;
      if (auto file = names_.find(name); file != names_.end()) {
        auto state = states_.find(file->second);
        // The file's holder counts only while it still bears the name; once a definition renames
        // it, the name is free for others.
        held = state == states_.end() || keeps_file_name(file->second, state->second);
        holder = file->second;
      }
      // One claimant and a free name: no clash.
      if (!held && ids.size() == 1) continue;
      // Else the latest record keeps it, against other records.
      int32_t keeper = ids.front();
      for (int32_t id : ids)
        if (states_[id].def_order > states_[keeper].def_order) keeper = id;
      for (int32_t id : ids) {
        if (!held && id == keeper) continue;
        State &state = states_[id];
        // Both fields are set before refuse(), which reads them to say whether the variable stays
        // or is not made. A variable of the file falls back to its file record and can still take
        // a journal value; a new one is dropped along with its values.
        state.defined = false;
        state.dropped = by_id_.count(id) == 0;
        refuse(*state.def_path, state.def_offset, id,
               "its name " + name + " is held by id " + std::to_string(held ? holder : keeper) +
                   (held ? "" : ", whose record comes later"));
        refused = true;
      }
    }
  }
}

// Writes the gathered states into the staged records and appends to *kept what the next journal
// must start with. With no states it leaves both alone.
void JournalReplay::finish(std::string *kept) {
  if (states_.empty()) return;
  auto give = [&](var_info &record, const std::string &value) {
    // The whole field is cleared first, so a shorter value leaves no bytes of the old one behind,
    // and the copy stops one short to keep a terminator.
    std::memset(record.initval, 0, sizeof record.initval);
    value.copy(record.initval, sizeof record.initval - 1);
  };
  if (!indexed_) {
    // Values alone: each goes to the first record of its id, when that
    // variable is persisted (the value of one that is not is not recorded).
    std::unordered_set<int32_t> done;
    for (var_info &record : staged_) {
      auto it = states_.find(record.id);
      // The order of the tests matters: the id enters done before persist is looked at, so a
      // variable that is not persisted loses its value here but is not reported below as
      // undefined. A second record of the same id is passed over.
      if (it == states_.end() || !done.insert(record.id).second || record.persist == 0) continue;
      give(record, it->second.value);
      JournalEntry entry{};
      entry.id = record.id;
      it->second.value.copy(entry.value, sizeof entry.value - 1);
      journal_format::append_record(kept, entry);
      changed_ = true;
    }
    std::vector<int32_t> orphans;
    for (const auto &[id, state] : states_)
      if (done.count(id) == 0) orphans.push_back(id);
    orphaned(orphans);
    return;
  }
  judge_names();
  // In the order of ids, so that the journal that follows is the same for
  // the same states.
  std::vector<int32_t> ids;
  ids.reserve(states_.size());
  for (const auto &[id, state] : states_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<int32_t> orphans;
  for (int32_t id : ids) {
    const State &state = states_[id];
    if (state.dropped) continue;
    auto in_file = by_id_.find(id);
    if (in_file == by_id_.end() && !state.defined) {
      // Values without a definition; a refused one was said, and dropped.
      if (state.has_value) orphans.push_back(id);
      continue;
    }
    // Starts from the journal's definition when one stands, else from the file's record. With a
    // definition at order 4, a value at order 6 replaces its initial value, while one at order 3
    // is older and is ignored.
    var_info record = state.defined ? state.def : staged_[in_file->second];
    // A value after the definition is the variable's latest state; the
    // value of a variable that is not persisted is not recorded, unless the
    // journal defined it (its initial value).
    const bool value = state.has_value && (!state.defined || state.value_order > state.def_order) &&
                       (state.defined || record.persist != 0);
    if (value) give(record, state.value);
    // Nothing in the journal changes this variable, so it gets no record.
    if (!state.defined && !value) continue;
    // One record carries the whole state: a definition already has the latest value in its initial
    // value, so no value record has to follow it.
    JournalEntry entry{};
    entry.id = id;
    entry.definition = state.defined;
    if (state.defined)
      entry.info = record;
    else
      state.value.copy(entry.value, sizeof entry.value - 1);
    journal_format::append_record(kept, entry);
    // Appending leaves the positions in by_id_ valid. The new id is not indexed, which is enough
    // because each id is visited once.
    if (in_file != by_id_.end())
      staged_[in_file->second] = record;
    else
      staged_.push_back(record);
    changed_ = true;
  }
  orphaned(orphans);
}

// Reports values that have no variable to go to, in one line for all ids, and counts them as
// skipped.
void JournalReplay::orphaned(const std::vector<int32_t> &ids) {
  if (ids.empty() || paths_.empty()) return;
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // A bounded line, however many variables the damage took.
  constexpr size_t kNamed = 20;
  uint64_t records = 0;
  std::string list;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const uint64_t values = states_[sorted[i]].values;
    records += values;
    // Ids past the limit are still counted: with 23 ids, 20 are named, "and 3 more ids" follows,
    // and the total covers all 23.
    if (i >= kNamed) continue;
    list += (i == 0 ? "" : ", ") + std::to_string(sorted[i]) + " (" + std::to_string(values) +
            (values == 1 ? " record)" : " records)");
  }
  if (sorted.size() > kNamed)
    list += " and " + std::to_string(sorted.size() - kNamed) + " more ids";
  const std::string &path = paths_.front();
  const std::string kept = kept_copy_text(path);
  var_trace(1, kSource, kWhere, __LINE__,
            "journal %s: the value records of id%s %s (%llu in all) are not applied: neither the "
            "file nor a record that checks defines the variable%s, and a value record holds no "
            "name or type; the variable%s not made%s.",
            path.c_str(), sorted.size() == 1 ? "" : "s", list.c_str(),
            static_cast<unsigned long long>(records),
            damage_seen_ ? " (its definition lay in the damaged bytes)" : "",
            sorted.size() == 1 ? " is" : "s are", kept.c_str());
  registry_.health().update([records](StoreHealthFigures &f) { f.records_skipped += records; });
}

// Tries the copy once per path and remembers the outcome, failure included, so many bad records in
// one journal give one copy and the same words in each message. The copy is needed because
// Journal::start() makes the journal anew, and the bytes not applied would go with it.
std::string JournalReplay::kept_copy_text(const std::string &path) {
  Copy &copy = copies_[path];
  if (!copy.tried) {
    copy.tried = true;
    copy.name = varstore::platform::keep_copy(path, "damaged", &copy.error);
    if (!copy.name.empty()) {
      const std::string name = copy.name;
      registry_.health().update([&name](StoreHealthFigures &f) { f.damaged_copy = name; });
    }
  }
  return !copy.name.empty() ? "; the journal is kept as " + copy.name
                            : "; no copy of the journal was kept: " + copy.error;
}

// Only reports and counts; the caller has already left or put the state as it should be. The
// message says the variable stays when the file has it or an accepted definition still stands.
void JournalReplay::refuse(const std::string &path, size_t offset, int32_t id,
                           const std::string &why) {
  const std::string kept = kept_copy_text(path);
  auto state = states_.find(id);
  const bool exists = by_id_.count(id) != 0 ||
                      (state != states_.end() && state->second.defined && !state->second.dropped);
  var_trace(1, kSource, kWhere, __LINE__,
            "journal %s: the definition record of id %d at byte %zu is not applied: %s; %s%s.",
            path.c_str(), id, offset, why.c_str(),
            exists ? "the variable stays as it was" : "the variable is not made", kept.c_str());
  registry_.health().update([](StoreHealthFigures &f) { ++f.records_skipped; });
}

// Called for bytes passed over between records, and with at_end for a whole last record whose
// checksum fails; the flag only picks the wording.
void JournalReplay::damaged(const std::string &path, const journal_format::Damage &damage,
                            bool at_end) {
  // Lets orphaned() say that a missing definition lay in the damaged bytes.
  damage_seen_ = true;
  const std::string kept = kept_copy_text(path);
  const std::string records =
      damage.records != 0
          ? std::to_string(damage.records) + (damage.records == 1 ? " record" : " records")
          : std::string("records of a size no longer known");
  const std::string what =
      at_end
          ? "the last record is whole but does not check, and is not applied"
          : "do not check and are passed over up to the next whole record at byte " +
                std::to_string(damage.offset + damage.bytes) + "; the records after it are applied";
  var_trace(1, kSource, kWhere, __LINE__, "journal %s: damaged at byte %zu: %zu bytes (%s) %s%s.",
            path.c_str(), damage.offset, damage.bytes, records.c_str(), what.c_str(), kept.c_str());
  registry_.health().update([&](StoreHealthFigures &f) {
    f.recovered_from_damage = true;
    f.damaged_bytes_skipped += damage.bytes;
    // When the heads no longer tell the number, at least one record is taken as lost: 40 bytes
    // with records 0 add 40 to the bytes and 1 to the records.
    f.records_skipped += damage.records != 0 ? damage.records : 1;
  });
}
