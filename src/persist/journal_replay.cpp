#include "persist/journal_replay.h"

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

bool base_matches(const journal_format::Header &header, const FileIdentity &file) {
  bool had_file = (header.flags & journal_format::kHasBaseFile) != 0;
  if (had_file != file.exists) return false;
  return !had_file || (header.base_size == file.size && header.base_crc == file.crc);
}

bool continues(const JournalFile &next, const JournalFile &journal) {
  return next.present && next.check == journal_format::HeaderCheck::kOk &&
         (next.header.flags & journal_format::kContinues) != 0 &&
         next.header.base_crc == journal.header.id;
}

JournalReplay::JournalReplay(CVarManage &registry, std::vector<var_info> *staged)
    : registry_(registry), staged_(*staged) {}

void JournalReplay::build_index() {
  indexed_ = true;
  // The load's rules, as adopting the records applies them.
  size_t kept = 0;
  for (size_t i = 0; i < staged_.size(); ++i) {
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
  std::unordered_map<int32_t, std::string> pending;
  pending.swap(pending_);
  for (const auto &[id, text] : pending) {
    JournalEntry entry{};
    entry.definition = false;
    entry.id = id;
    text.copy(entry.value, sizeof entry.value - 1);
    apply_value(entry);
  }
}

void JournalReplay::finish() {
  if (indexed_ || pending_.empty()) return;
  for (var_info &record : staged_) {
    auto it = pending_.find(record.id);
    if (it == pending_.end()) continue;
    // The first record of an id is the one a load takes.
    if (record.persist != 0) {
      std::memset(record.initval, 0, sizeof record.initval);
      it->second.copy(record.initval, sizeof record.initval - 1);
    }
    pending_.erase(it);
  }
  pending_.clear();
}

void JournalReplay::apply(const std::string &path, const JournalFile &journal, std::string *kept) {
  const std::string_view bytes(journal.bytes.data(), journal.end);
  copy_ = Copy{};
  journal_format::scan_records(
      bytes,
      [&](const JournalEntry &entry, size_t offset, size_t size) {
        bool taken = true;
        if (entry.definition)
          apply_definition(path, offset, entry.info, &taken);
        else
          apply_value(entry);
        if (taken) kept->append(bytes.data() + offset, size);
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

void JournalReplay::apply_definition(const std::string &path, size_t offset, const var_info &def,
                                     bool *taken) {
  *taken = false;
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
  const std::string name = name_of(def);
  auto holder = names_.find(name);
  auto known = by_id_.find(def.id);
  if (known == by_id_.end()) {
    if (def.id <= 0) return refuse(path, offset, def.id, "a new variable's id is above 0");
    if (holder != names_.end())
      return refuse(path, offset, def.id,
                    "its name " + name + " is held by id " + std::to_string(holder->second));
    names_.emplace(name, def.id);
    by_id_.emplace(def.id, staged_.size());
    staged_.push_back(def);
  } else {
    var_info &record = staged_[known->second];
    const std::string old_name = name_of(record);
    if (name != old_name) {
      if (holder != names_.end())
        return refuse(path, offset, def.id,
                      "it renames id " + std::to_string(def.id) + " onto the name " + name +
                          ", which id " + std::to_string(holder->second) + " holds");
      auto old = names_.find(old_name);
      if (old != names_.end() && old->second == def.id) names_.erase(old);
      names_.emplace(name, def.id);
    }
    record = def;
  }
  defined_.insert(def.id);
  changed_ = true;
  *taken = true;
}

void JournalReplay::apply_value(const JournalEntry &entry) {
  changed_ = true;
  if (!indexed_) {
    pending_[entry.id] = entry.value;
    return;
  }
  auto known = by_id_.find(entry.id);
  if (known == by_id_.end()) return;  // a variable this load does not hold
  var_info &record = staged_[known->second];
  // The value of a variable that is not persisted is not recorded, unless
  // the journal defined it (a definition's initial value).
  if (record.persist == 0 && defined_.count(entry.id) == 0) return;
  std::memset(record.initval, 0, sizeof record.initval);
  std::memcpy(record.initval, entry.value, strnlen(entry.value, sizeof entry.value - 1));
}

std::string JournalReplay::kept_copy_text(const std::string &path) {
  if (!copy_.tried) {
    copy_.tried = true;
    copy_.name = varstore::platform::keep_copy(path, "damaged", &copy_.error);
    if (!copy_.name.empty()) {
      const std::string name = copy_.name;
      registry_.health().update([&name](StoreHealthFigures &f) { f.damaged_copy = name; });
    }
  }
  return !copy_.name.empty() ? "; the journal is kept as " + copy_.name
                             : "; no copy of the journal was kept: " + copy_.error;
}

void JournalReplay::refuse(const std::string &path, size_t offset, int32_t id,
                           const std::string &why) {
  const std::string kept = kept_copy_text(path);
  var_trace(1, kSource, kWhere, __LINE__,
            "journal %s: the definition record of id %d at byte %zu is not applied: %s; the "
            "variable stays as it was%s.",
            path.c_str(), id, offset, why.c_str(), kept.c_str());
  registry_.health().update([](StoreHealthFigures &f) { ++f.records_skipped; });
}

void JournalReplay::damaged(const std::string &path, const journal_format::Damage &damage,
                            bool at_end) {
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
    f.records_skipped += damage.records != 0 ? damage.records : 1;
  });
}
