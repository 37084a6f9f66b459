// What settings_set accepts: texts that the file stores and reads back as
// they are, and that cannot make up other lines, sections or keys.
#ifndef VARSTORE_SETTINGS_INPUT_H
#define VARSTORE_SETTINGS_INPUT_H

namespace varstore::settings {

// 0 when the three texts can be stored, else VAR_ERR_PARAM:
//  - any of them NULL, or holding a CR or LF;
//  - section: empty, longer than 49 bytes, holding ']' or a ';' behind a blank;
//  - key: empty, longer than 49 bytes, holding '=' or ':', beginning with
//    '[', ';' or '#', beginning or ending with a blank, or holding a ';'
//    behind a blank;
//  - value: beginning or ending with a blank, beginning with ';', or holding
//    a ';' behind a blank (the reader would take it for a comment).
// The length of the whole line is checked when the line is formed.
int check_setting_input(const char *section, const char *key, const char *value);

}  // namespace varstore::settings

#endif
