// Whose the variable file is: the lock that gives it to one process at a
// time (FILE.lock beside it, see platform/file_lock.h), taken by every load
// before it reads or writes anything and held until the registry is done
// with the file (the load of another file, or the store's end).  One
// registry per process, so one held file.
#ifndef VARSTORE_PERSIST_FILE_CLAIM_H
#define VARSTORE_PERSIST_FILE_CLAIM_H

#include <memory>
#include <string>

#include "platform/file_lock.h"

class CVarManage;

// Claims the file (as the system names it) for a load: false, traced at
// level 1, when another process holds it or its lock file cannot be used,
// and then the load must touch nothing.  *taken is the new lock; it stays
// empty when this process holds the file already, or when the file's folder
// takes no lock file (and so no save either: said at level 3).  Makes the
// file's folder when it is missing, as the first save would.
bool claim_var_file(const std::string &file, std::unique_ptr<varstore::platform::FileLock> *taken);

// Makes a claimed file the one held (the lock of the file held before goes)
// and lets the registry's health read the refusals that other processes
// note in the lock file.
void hold_var_file(CVarManage &registry, const std::string &file,
                   std::unique_ptr<varstore::platform::FileLock> lock);

// The store's end: the lock goes.
void release_var_file();

// False in a child made by fork while its parent holds the file: the lock
// the child shares is the parent's, and so is the file.
bool var_file_is_ours();

#endif
