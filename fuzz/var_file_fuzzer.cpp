// Fuzz target: the variable-file reader.
//
// The input is written to a file and loaded with var_load.  A model of the
// file format, written here independently of the library, says what the
// load must give: its result and which records must be kept (a record whose
// id is taken, or whose name a variable of nonzero id holds, is dropped).
// Then the registry is saved and loaded again: the save of what was loaded
// must load back to the same definitions, and saving those gives the same
// bytes again.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/library.h"
#include "companion/trace.h"
#include "fuzz_support.h"
#include "store/registry.h"
#include "varstore/varstore.h"

namespace {

constexpr size_t kRecordSize = sizeof(var_info);

int32_t le32(const unsigned char *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

std::string field_text(const char *field, size_t size) {
  return std::string(field, strnlen(field, size));
}

struct Expected {
  int result = VAR_OK;
  std::vector<var_info> kept;  // in file order
};

// What loading these bytes must give.
Expected model(const unsigned char *data, size_t size) {
  Expected e;
  if (size < 4 || le32(data) != VAR_FILE_VERSION || size == 4) {
    e.result = VAR_ERR_FILE;
    return e;
  }
  // A short count fills its lowest bytes.
  unsigned char count_bytes[4] = {};
  size_t count_size = std::min<size_t>(4, size - 4);
  std::memcpy(count_bytes, data + 4, count_size);
  int32_t count = le32(count_bytes);
  size_t at = 4 + count_size;
  std::set<int32_t> ids;
  std::map<std::string, int32_t> name_holder;  // name -> id of the variable found by it
  for (int32_t i = 0; i < count; ++i) {
    if (at >= size) {
      e.result = VAR_ERR_FILE;
      return e;
    }
    // A record cut short by the end of the file is not taken.
    if (size - at < kRecordSize) {
      e.result = VAR_ERR_FILE;
      return e;
    }
    unsigned char raw[kRecordSize] = {};
    std::memcpy(raw, data + at, kRecordSize);
    at += kRecordSize;
    var_info record;
    std::memcpy(&record, raw, kRecordSize);
    record.id = le32(raw + offsetof(var_info, id));
    record.persist = le32(raw + offsetof(var_info, persist));
    if (ids.count(record.id) != 0) continue;
    std::string name = field_text(record.name, sizeof record.name);
    auto holder = name_holder.find(name);
    if (holder != name_holder.end() && holder->second != 0) continue;
    ids.insert(record.id);
    if (holder == name_holder.end()) name_holder[name] = record.id;
    e.kept.push_back(record);
  }
  return e;
}

std::vector<var_info> registry_list() {
  int count = get_var_list(nullptr);
  FUZZ_CHECK(count >= 0, "count %d", count);
  std::vector<var_info> list(static_cast<size_t>(count));
  if (count > 0) {
    int listed = get_var_list(list.data());
    FUZZ_CHECK(listed == count, "listed %d of %d", listed, count);
  }
  return list;
}

std::string describe(const var_info &r) {
  return "id " + std::to_string(r.id) + " persist " + std::to_string(r.persist) + " name \"" +
         fuzz::printable(field_text(r.name, sizeof r.name)) + "\" initval \"" +
         fuzz::printable(field_text(r.initval, sizeof r.initval)) + "\"";
}

// The loaded registry against the model.
void check_load(const Expected &expected) {
  std::vector<var_info> want = expected.kept;
  std::stable_sort(want.begin(), want.end(),
                   [](const var_info &a, const var_info &b) { return a.id < b.id; });
  bool any_persisted =
      std::any_of(want.begin(), want.end(), [](const var_info &r) { return r.persist != 0; });
  FUZZ_CHECK(GetVarManage()->dirty() == any_persisted, "dirty %d", GetVarManage()->dirty());
  std::vector<var_info> got = registry_list();
  FUZZ_CHECK(got.size() == want.size(), "%zu variables loaded, %zu expected", got.size(),
             want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const var_info &g = got[i];
    const var_info &w = want[i];
    FUZZ_CHECK(g.id == w.id && g.persist == w.persist &&
                   std::memcmp(g.name, w.name, sizeof g.name) == 0 &&
                   std::memcmp(g.desc, w.desc, sizeof g.desc) == 0,
               "record %zu: got %s, expected %s", i, describe(g).c_str(), describe(w).c_str());
    char value[VAR_TEXT_SIZE];
    FUZZ_CHECK(getd_var(g.id, value) == VAR_OK, "id %d", g.id);
    if (w.persist == 0) {
      FUZZ_CHECK(std::memcmp(g.initval, w.initval, sizeof g.initval) == 0, "record %s",
                 describe(g).c_str());
    } else {
      // The listed initval is the current value in the text form of gets;
      // the bytes behind its NUL are those of the file.
      size_t len = std::strlen(value);
      FUZZ_CHECK(std::memcmp(g.initval, value, len + 1) == 0, "record %s, value \"%s\"",
                 describe(g).c_str(), fuzz::printable(value).c_str());
      FUZZ_CHECK(
          std::memcmp(g.initval + len + 1, w.initval + len + 1, sizeof g.initval - len - 1) == 0,
          "record %s", describe(g).c_str());
    }
  }
}

// A variable of id 0 holds a name that a variable of negative id shares.
// The load lets the second one in (the holder's id is 0), but the save puts
// it first (the file is sorted by id), and the next load drops the holder,
// whose name is now held by a variable of nonzero id.  Known, reported; no
// other case may lose a definition in a save.
bool id0_name_shared_with_negative_id(const std::vector<var_info> &list) {
  std::set<std::string> held_by_id0, negative;
  for (const var_info &r : list) {
    std::string name = field_text(r.name, sizeof r.name);
    if (r.id == 0) held_by_id0.insert(name);
    if (r.id < 0) negative.insert(name);
  }
  for (const std::string &name : negative)
    if (held_by_id0.count(name) != 0) return true;
  return false;
}

// The file that a save wrote: header and records, in the order listed.
void check_saved(const std::string &bytes, const std::vector<var_info> &list) {
  FUZZ_CHECK(bytes.size() == 8 + kRecordSize * list.size(), "%zu bytes for %zu records",
             bytes.size(), list.size());
  auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  FUZZ_CHECK(le32(p) == VAR_FILE_VERSION, "version %d", le32(p));
  FUZZ_CHECK(le32(p + 4) == static_cast<int32_t>(list.size()), "count %d", le32(p + 4));
  for (size_t i = 0; i < list.size(); ++i) {
    const unsigned char *r = p + 8 + kRecordSize * i;
    FUZZ_CHECK(std::memcmp(r, &list[i], offsetof(var_info, id)) == 0, "record %zu texts", i);
    FUZZ_CHECK(le32(r + offsetof(var_info, id)) == list[i].id &&
                   le32(r + offsetof(var_info, persist)) == list[i].persist,
               "record %zu numbers", i);
  }
}

// Saves whatever the registry holds, dirty or not.
std::string save_all(const std::string &path) {
  GetVarManage()->mark_dirty();
  int rc = var_save();
  FUZZ_CHECK(rc == VAR_OK, "var_save gave %d", rc);
  FUZZ_CHECK(!GetVarManage()->dirty(), "dirty after a save");
  return fuzz::read_file(path);
}

// The value of each variable, by id.
struct Value {
  int type;
  std::string text;
  double real;
};
std::map<int32_t, Value> values_of(const std::vector<var_info> &list) {
  std::map<int32_t, Value> values;
  for (const var_info &r : list) {
    ipvar *h = get_ipvar(r.id);
    FUZZ_CHECK(h != nullptr, "no handle for %d", r.id);
    char text[VAR_TEXT_SIZE];
    FUZZ_CHECK(getd_var(r.id, text) == VAR_OK, "getd_var %d", r.id);
    values[r.id] = Value{ipvar_type(h), text, getd_double_var(r.id)};
  }
  return values;
}

bool near_fixed(double a, double value) {
  double slack = 4 * (std::nextafter(std::fabs(value), INFINITY) - std::fabs(value));
  return a == value || std::fabs(a - value) <= 0.5e-8 + slack;
}

// A definition after a save and a load against the one before.  A persisted
// variable is saved with its value as text, which keeps a real to eight
// digits after the point: it may come back as the nearest such value, or as
// an integer when that is whole.  A text that the load cut to 255 characters
// is saved cut, and may read as a number afterwards.
void check_same_definition(const var_info &before, const Value &old_value, const var_info &after,
                           const Value &new_value) {
  FUZZ_CHECK(std::memcmp(&before, &after, offsetof(var_info, initval)) == 0 &&
                 before.id == after.id && before.persist == after.persist,
             "before the save %s, after %s", describe(before).c_str(), describe(after).c_str());
  if (before.persist == 0) {
    FUZZ_CHECK(std::memcmp(before.initval, after.initval, sizeof before.initval) == 0,
               "before the save %s, after %s", describe(before).c_str(), describe(after).c_str());
    FUZZ_CHECK(old_value.type == new_value.type && old_value.text == new_value.text,
               "value of %d: \"%s\" before the save, \"%s\" after", before.id,
               fuzz::printable(old_value.text).c_str(), fuzz::printable(new_value.text).c_str());
    return;
  }
  switch (old_value.type) {
    case VAR_TYPE_INT:
      FUZZ_CHECK(new_value.type == VAR_TYPE_INT && new_value.text == old_value.text,
                 "persisted %d: \"%s\" before the save, \"%s\" after", before.id,
                 old_value.text.c_str(), new_value.text.c_str());
      break;
    case VAR_TYPE_DOUBLE:
      FUZZ_CHECK((new_value.type == VAR_TYPE_DOUBLE || new_value.type == VAR_TYPE_INT) &&
                     near_fixed(new_value.real, old_value.real),
                 "persisted %d: %.17g before the save, %.17g after", before.id, old_value.real,
                 new_value.real);
      break;
    default:
      if (old_value.text.size() < VAR_TEXT_SIZE - 1) {
        FUZZ_CHECK(new_value.type == VAR_TYPE_STRING && new_value.text == old_value.text,
                   "persisted %d: \"%s\" before the save, \"%s\" after", before.id,
                   fuzz::printable(old_value.text).c_str(),
                   fuzz::printable(new_value.text).c_str());
      }
      break;
  }
}

std::string file_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  var_init();
  fuzz::require_no_companion_modules();
  file_path = fuzz::work_dir() + "/var.dat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Nothing is pending from the last input, so the load's clearing of the
  // registry writes nothing over the new file.
  FUZZ_CHECK(!GetVarManage()->dirty(), "dirty before a load");
  fuzz::write_file(file_path, data, size);
  Expected expected = model(data, size);
  int rc = var_load(file_path.c_str());
  FUZZ_CHECK(rc == expected.result, "var_load gave %d, expected %d", rc, expected.result);
  check_load(expected);

  std::vector<var_info> loaded = registry_list();
  std::map<int32_t, Value> loaded_values = values_of(loaded);
  std::string first = save_all(file_path);
  check_saved(first, registry_list());

  // The saved file loads as the model says, and (but for the known case)
  // gives back every definition.
  Expected again = model(reinterpret_cast<const unsigned char *>(first.data()), first.size());
  FUZZ_CHECK(again.result == VAR_OK, "the saved file is not whole");
  rc = var_load(file_path.c_str());
  FUZZ_CHECK(rc == VAR_OK, "loading the saved file gave %d", rc);
  check_load(again);
  std::vector<var_info> reloaded = registry_list();
  if (id0_name_shared_with_negative_id(loaded)) {
    save_all(file_path);  // nothing pending for the next input
    return 0;
  }
  FUZZ_CHECK(reloaded.size() == loaded.size(), "%zu variables after the save, %zu before",
             reloaded.size(), loaded.size());
  std::map<int32_t, Value> reloaded_values = values_of(reloaded);
  for (size_t i = 0; i < loaded.size(); ++i) {
    check_same_definition(loaded[i], loaded_values[loaded[i].id], reloaded[i],
                          reloaded_values[reloaded[i].id]);
  }

  // After one save and load every text is in the form that gets writes, and
  // saving again changes nothing more.
  std::string second = save_all(file_path);
  FUZZ_CHECK(var_load(file_path.c_str()) == VAR_OK, "third load");
  std::string third = save_all(file_path);
  FUZZ_CHECK(third == second, "saving again wrote other bytes (%zu, %zu)", second.size(),
             third.size());
  return 0;
}
