/* libvarstore-settings.so: the settings module of varstore.
 *
 * Settings live in one INI file, read with inih:
 *   VARSTORE_SETTINGS when set and not empty, else
 *   $XDG_CONFIG_HOME/varstore/settings.ini (XDG_CONFIG_HOME absolute), else
 *   ~/.config/varstore/settings.ini.
 * The path is found anew on each call.  A missing file holds no setting.
 * The environment variable VARSTORE_SETTING_<SECTION>_<KEY> (upper case,
 * other characters than letters and digits as '_'), when not empty, gives a
 * key for this process alone and comes before the file.
 *
 * Entries (see varstore/companion.h):
 *
 *   const char *settings_get(const char *section, const char *key)
 *     The value, or NULL when the file does not exist, cannot be read or has
 *     no such key (or an argument is NULL).  The text is a copy of this
 *     thread's own and stays valid until the same thread calls the module
 *     again.  The parsed file is kept and read again whenever its inode,
 *     size or times differ (a change by another process is seen).  A key
 *     given twice counts with its last value.
 *
 *   int settings_set(const char *section, const char *key, const char *value)
 *     0, or:
 *       VAR_ERR_PARAM (-1000)  refused input (see settings_input.h), or a line
 *                              too long for the reader (199 bytes); nothing changed
 *       VAR_ERR_OPEN  (-981)   no path, or the file, its folder or its lock file
 *                              cannot be read, made or written; nothing changed
 *       VAR_ERR_FILE  (-976)   the file is laid out so that changing the key
 *                              would change other settings too; nothing changed
 *     It changes the one line that holds the key's value (adding the key, or
 *     the section, when missing) and keeps every other line as it was; the
 *     new file replaces the old atomically (a temporary file in the same
 *     folder, flushed, renamed over it, the folder flushed), with the old
 *     file's permissions (0600 for a new file); missing folders are made
 *     (0700).  The read-modify-write holds an advisory lock (flock) on the
 *     file's name plus ".lock", so that processes setting keys at the same
 *     time lose no change.
 *
 *   int settings_keys(const char *section, char *buf, int size)   (optional)
 *     The keys that the file holds in the section, in the file's sorted order,
 *     each followed by '\n'; see varstore/companion.h.
 *
 * Loading the module starts no thread and opens no file.  Both entries may be
 * called from any number of threads at once.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "ini_edit.h"
#include "ini_lines.h"
#include "ini_read.h"
#include "platform/environment.h"
#include "settings_file.h"
#include "settings_input.h"
#include "settings_path.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

using varstore::settings::FileIdentity;

// Every value the reader returns fits in one line.
thread_local char value_copy[varstore::settings::kMaxLineLength + 1];

// A file whose last change lies less than this before it was read may
// change again without a new time stamp; it is read again on every call.
constexpr time_t kSettledSeconds = 1;

class SettingsCache {
 public:
  // Copies the value of section/key in the file at `path` into value_copy.
  const char *find(const std::string &path, const char *section, const char *key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (up_to_date_locked(path) != 0) return nullptr;
    auto found = values_.find({section, key});
    if (found == values_.end() || found->second.size() >= sizeof value_copy) return nullptr;
    std::memcpy(value_copy, found->second.c_str(), found->second.size() + 1);
    return value_copy;
  }

  // The keys of the section in the file at `path` (none when there is no
  // file); false when the file exists but cannot be read.
  bool keys(const std::string &path, const char *section, std::vector<std::string> &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int error = up_to_date_locked(path);
    if (error != 0) return error == ENOENT;
    for (auto it = values_.lower_bound({section, std::string()});
         it != values_.end() && it->first.first == section; ++it) {
      out.push_back(it->first.second);
    }
    return true;
  }

  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_locked();
  }

 private:
  // Brings the values up to the file at `path`: 0, or the errno why there
  // are none (ENOENT: no file; EISDIR for anything but a regular file).
  int up_to_date_locked(const std::string &path) {
    struct stat info {};
    const int missing = stat(path.c_str(), &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EISDIR;
    if (missing != 0) {
      forget_locked();
      return missing;
    }
    if (!(loaded_ && settled_ && path_ == path &&
          identity_ == varstore::settings::identity_of(info))) {
      if (!load_locked(path)) return EIO;
    }
    return 0;
  }

  bool load_locked(const std::string &path) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    varstore::settings::FileContent content = varstore::settings::read_file(path);
    if (content.error != 0) {
      forget_locked();
      return false;
    }
    values_ = varstore::settings::read_ini(content.text);
    path_ = path;
    identity_ = content.identity;
    settled_ = content.identity.modified.tv_sec + kSettledSeconds < now.tv_sec;
    loaded_ = true;
    return true;
  }

  void forget_locked() {
    loaded_ = false;
    values_.clear();
  }

  std::mutex mutex_;
  bool loaded_ = false;
  bool settled_ = false;
  std::string path_;
  FileIdentity identity_;
  varstore::settings::SettingsMap values_;
};

SettingsCache cache;

// A process may give a key for itself alone, before the file:
// VARSTORE_SETTING_<SECTION>_<KEY>, letters in upper case and any other
// character but a digit as '_' (vard sets [var] journal so); empty, as
// every variable of varstore, it is not set.
const char *environment_setting(const char *section, const char *key) {
  std::string name = "VARSTORE_SETTING_";
  for (const char *part : {section, key}) {
    for (const char *c = part; *c != '\0'; ++c) {
      unsigned char u = static_cast<unsigned char>(*c);
      name += std::isalnum(u) != 0 ? static_cast<char>(std::toupper(u)) : '_';
    }
    if (part == section) name += '_';
  }
  const char *value = varstore::platform::environment(name.c_str());
  if (value == nullptr) return nullptr;
  thread_local std::string copy;
  copy = value;
  return copy.c_str();
}

int set_value(const char *section, const char *key, const char *value) {
  if (int refused = varstore::settings::check_setting_input(section, key, value)) return refused;
  std::string path = varstore::settings::settings_path();
  if (path.empty()) return VAR_ERR_OPEN;
  std::string file = varstore::settings::file_behind_links(path);
  if (varstore::settings::make_folders(varstore::settings::parent_folder(file)) != 0)
    return VAR_ERR_OPEN;

  varstore::settings::FileLock lock(file);
  if (lock.error() != 0) return VAR_ERR_OPEN;
  varstore::settings::FileContent current = varstore::settings::read_file(file);
  bool exists = current.error == 0;
  if (!exists && current.error != ENOENT) return VAR_ERR_OPEN;

  varstore::settings::IniEdit edit =
      varstore::settings::set_ini_value(current.text, section, key, value);
  if (edit.result != 0) return edit.result;
  if (exists && edit.content == current.text) return 0;
  if (varstore::settings::replace_file(file, edit.content, exists ? current.mode : 0600) != 0) {
    return VAR_ERR_OPEN;
  }
  cache.forget();
  return 0;
}

}  // namespace

extern "C" {

const char *settings_get(const char *section, const char *key) {
  if (section == nullptr || key == nullptr) return nullptr;
  try {
    if (const char *given = environment_setting(section, key)) return given;
    std::string path = varstore::settings::settings_path();
    if (path.empty()) return nullptr;
    return cache.find(path, section, key);
  } catch (const std::exception &) {
    return nullptr;
  }
}

int settings_set(const char *section, const char *key, const char *value) {
  try {
    return set_value(section, key, value);
  } catch (const std::exception &) {
    return VAR_ERR_OPEN;
  }
}

int settings_keys(const char *section, char *buf, int size) {
  if (section == nullptr || size < 0 || (buf == nullptr && size > 0)) return VAR_ERR_PARAM;
  try {
    const std::string path = varstore::settings::settings_path();
    std::vector<std::string> keys;
    if (!path.empty() && !cache.keys(path, section, keys)) return VAR_ERR_OPEN;
    std::string list;
    for (const std::string &key : keys) list += key + '\n';
    if (size > 0) {
      const std::size_t n = std::min(list.size(), static_cast<std::size_t>(size - 1));
      std::memcpy(buf, list.data(), n);
      buf[n] = '\0';
    }
    return static_cast<int>(list.size());
  } catch (const std::exception &) {
    return VAR_ERR_OPEN;
  }
}

}  // extern "C"
