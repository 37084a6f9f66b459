// The variable file of a registry: its location, loading and saving.
//
// Format: int32 version 2011, int32 count, then count 328-byte definition
// records sorted by id; integers little-endian.  A missing file cannot be
// opened for loading (VAR_ERR_OPEN) and is never created by a load; a save
// replaces the file atomically.  The functions work through the registry's
// public operations and the companion layer (settings, trace); their error
// lines carry the record texts "CVarManage::Load", "CVarManage::ReadCfg" and
// "CVarManage::SaveCfg" that logs are searched for.
#ifndef VARSTORE_PERSIST_VAR_FILE_H
#define VARSTORE_PERSIST_VAR_FILE_H

#include <cstdint>

class CVarManage;

// Loads the file at path (else the location the setting "var"/"path" names,
// else "data\var.dat"): takes the file's lock (FILE.lock, see
// platform/file_lock.h), saves pending changes, clears the registry, adopts
// the location and reads the file.  A given path that differs from an
// existing setting is stored as the new setting.  A file whose lock another
// process holds is refused (VAR_ERR_OPEN, traced at level 1 with the
// holder's pid) before anything is saved, cleared or read, and so is one
// whose lock file is a link or not this user's.  The lock is held until the
// load of another file or end_var_file; the registry's health reads the
// refusals that other processes note in it.
int32_t load_var_file(CVarManage &registry, const char *path);

// The end of the store: clear_saving, then the file's lock goes.
void end_var_file(CVarManage &registry);

// Reads the registry's file into it; the load's rules decide which records
// are taken.
int32_t read_var_file(CVarManage &registry);

// Writes the whole registry to its file; VAR_OK, VAR_ERR_OPEN or
// VAR_ERR_FILE.  Clears dirty before it reads the values, so that a value
// set during the save marks the registry again.  errno tells a failure's
// reason when the call returns.
int32_t write_var_file(CVarManage &registry);

// The explicit save: writes when dirty is set, and keeps dirty set when the
// file could not be written.
int32_t save_var_file(CVarManage &registry);

// Saves pending changes (whatever happens) and frees every variable: the
// clear before a load and at the stop of the store.
void clear_saving(CVarManage &registry);

#endif
