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
// The records must leave what the store's own operations could have made.
// Each definition record meets the definition rules (store/definition.h),
// and a new variable's id is above 0; a record that fails is not applied
// and the variable stays as its earlier records left it.  Names are judged
// on the result, since the journal writes a variable's state at each group
// and not each step (two variables that swap names within one group are
// written in either order): a name that the journal gives to a variable
// must not be one that another variable still holds from the file, nor one
// that another record gives later.  The record that loses is not applied:
// a variable of the file keeps its definition from the file, a variable
// that only the journal made is not made.  Each record not applied is said
// at level 1 with its offset and why, and the journal is kept as for
// damage, since the journal that follows leaves the record out.
//
// A value record holds an id and a text, not the variable's name or type,
// so values of an id that neither the file nor a record that checks defines
// (its definition lay in damaged bytes) cannot bring the variable back: they
// are said at level 1 by id, with how many records each, and counted with
// the records skipped.
//
// What was found goes into the registry's health figures.
#ifndef VARSTORE_PERSIST_JOURNAL_REPLAY_H
#define VARSTORE_PERSIST_JOURNAL_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <deque>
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

  // Reads the records of the journal at path in order and says its tail
  // and its damage.
  void apply(const std::string &path, const JournalFile &journal);
  // Judges the names, changes the staged records and appends one record of
  // each changed variable's state to *kept (the records of the journal that
  // follows); call once after the last apply.
  void finish(std::string *kept);

  // True when a record changed the staged records.
  bool changed() const { return changed_; }

 private:
  // What the journal says of one id.
  struct State {
    bool defined = false;  // a definition record was applied
    var_info def{};
    uint64_t def_order = 0;
    const std::string *def_path = nullptr;
    size_t def_offset = 0;
    bool has_value = false;
    std::string value;
    uint64_t value_order = 0;
    uint64_t values = 0;   // value records read
    bool dropped = false;  // a variable only the journal made, refused
  };
  struct Copy {
    bool tried = false;
    std::string name, error;
  };

  void apply_definition(const std::string &path, size_t offset, const var_info &def);
  void build_index();
  // True when id's name is still the one the file gave it.
  bool keeps_file_name(int32_t id, const State &state) const;
  void judge_names();
  void refuse(const std::string &path, size_t offset, int32_t id, const std::string &why);
  void damaged(const std::string &path, const journal_format::Damage &damage, bool at_end);
  // Says the values whose variable neither the file nor a record that
  // checks defines (its definition lay in damaged bytes): none can be
  // applied, since a value record holds no name or type.
  void orphaned(const std::vector<int32_t> &ids);
  // Keeps the journal at path once (at its first damaged or refused record)
  // and says where, for the line that reports the record.
  std::string kept_copy_text(const std::string &path);

  CVarManage &registry_;
  std::vector<var_info> &staged_;
  std::unordered_map<int32_t, State> states_;
  std::unordered_map<std::string, Copy> copies_;  // by journal path
  std::deque<std::string> paths_;                 // the journals applied
  uint64_t order_ = 0;                            // of the records read
  // The index of the file's records, made at the first definition record
  // only: a journal after a crash mostly holds values, and an index of a
  // large file costs memory.
  bool indexed_ = false;
  std::unordered_map<int32_t, size_t> by_id_;       // the staged record of each id
  std::unordered_map<std::string, int32_t> names_;  // the id that each file name finds
  bool changed_ = false;
  bool damage_seen_ = false;
};

#endif
