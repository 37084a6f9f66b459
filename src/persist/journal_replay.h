// What a load makes of the journal beside the variable file: reading it,
// deciding whether it belongs to the file, and replaying its records onto
// the file's records.
//
// Records are checked one by one.  A torn tail (the record a crash cut
// short) is cut quietly (level 2).  Bytes before the tail that do not check,
// and a last record that is whole but does not check, are damage: the journal is kept as
// PATH.damaged-TIME-RANDOM (see platform/kept_copy.h), the damage is said at level 1 with its
// offset and size, and every record that checks after it is applied (each record is a whole state,
// so a later state after a skipped one is sound).
//
// The records must leave what the store's own operations could have made:
// a definition meets the definition rules (store/definition.h), a new
// variable's id is above 0 and its name is free, a renaming takes no name
// that another variable holds.  A record that fails is said at level 1 with
// its offset and why, and not applied: the variable stays as it was; the
// journal is kept as for damage, since the journal that follows leaves the
// record out.
//
// What was found goes into the registry's health figures.
#ifndef VARSTORE_PERSIST_JOURNAL_REPLAY_H
#define VARSTORE_PERSIST_JOURNAL_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "persist/journal.h"
#include "persist/journal_format.h"
#include "store/registry.h"

// One journal file as found beside the variable file.
struct JournalFile {
  bool present = false;
  journal_format::HeaderCheck check = journal_format::HeaderCheck::kNotAJournal;
  journal_format::Header header;
  std::string bytes;
  size_t end = 0;  // where its records end (a torn tail after)
};

JournalFile read_journal(const std::string &path);

// True when the journal holds a record that checks.
bool has_records(const JournalFile &j);

// True when the journal was started on this very file.
bool base_matches(const journal_format::Header &header, const FileIdentity &file);

// True when next is the journal that a save began after journal.
bool continues(const JournalFile &next, const JournalFile &journal);

class JournalReplay {
 public:
  // staged: the file's records in its order.  Once a definition record
  // comes, those the load's rules would not take (an id taken before, a
  // name that a variable of id other than 0 holds) are dropped, as the load
  // drops them.
  JournalReplay(CVarManage &registry, std::vector<var_info> *staged);

  // Applies the records of the journal at path in order, says its tail and
  // its damage, and appends each record taken to *kept (the records of the
  // journal that follows).
  void apply(const std::string &path, const JournalFile &journal, std::string *kept);
  // Applies what is still pending; call once after the last apply.
  void finish();

  // True when a record changed the staged records.
  bool changed() const { return changed_; }

 private:
  void apply_definition(const std::string &path, size_t offset, const var_info &def, bool *taken);
  void apply_value(const JournalEntry &entry);
  void build_index();
  void refuse(const std::string &path, size_t offset, int32_t id, const std::string &why);
  void damaged(const std::string &path, const journal_format::Damage &damage, bool at_end);
  // Keeps the journal at path once (at its first damaged or refused record)
  // and says where, for the line that reports the record.
  std::string kept_copy_text(const std::string &path);

  struct Copy {
    bool tried = false;
    std::string name, error;
  };
  Copy copy_;  // of the journal being applied

  CVarManage &registry_;
  std::vector<var_info> &staged_;
  // Values wait here until a definition needs the index: a journal after a
  // crash mostly holds values, and an index of a large file costs memory.
  std::unordered_map<int32_t, std::string> pending_;
  bool indexed_ = false;
  std::unordered_map<int32_t, size_t> by_id_;       // the staged record of each id
  std::unordered_map<std::string, int32_t> names_;  // the id that each name finds
  std::unordered_set<int32_t> defined_;             // ids the journal defined
  bool changed_ = false;
};

#endif
