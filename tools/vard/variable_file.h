// Where the variable file is, and what vard checks about it before and
// after the library loads it.
#ifndef VARSTORE_VARD_VARIABLE_FILE_H
#define VARSTORE_VARD_VARIABLE_FILE_H

#include <optional>
#include <string>

namespace varstore::vard {

// The file that var_load will use: the given path, else the setting
// [var] path read through the settings module, else the library's default.
// Backslashes count as folder separators, as they do for the library.
std::string variable_file_location(const std::optional<std::string> &given);

// True when saves can write the file: its folder is writable, or is missing
// below a writable folder (a save makes it); false with a reason.
bool check_file_writable(const std::string &path, std::string &error);

bool file_exists(const std::string &path);

// False, with a message that names the file and the holder's pid, while
// another process holds the file's lock (the library's var_load takes it);
// with note, the holder counts this process among its refusals (a refused
// var_load has counted it already).  Takes nothing.
bool check_file_free(const std::string &path, std::string &error, bool note);

// Makes the file of a first start, holding no variables, with the mode the
// umask gives (its folders too): the library's saves and its journal keep an
// existing file's mode, but would make a new one 0644.  False with a reason.
bool make_empty_store(const std::string &path, std::string &error);

// Copies a corrupt file to PATH.corrupt-YYYYmmddTHHMMSS-RANDOM before
// anything can replace it (see platform/kept_copy.h).  Returns the copy's
// name, or "" with a reason.
std::string keep_corrupt_copy(const std::string &path, std::string &error);

}  // namespace varstore::vard

#endif
