/*
 * Decides whether a definition's name and texts can be taken, with the record form handing its
 * fields to the text form, and which stored records a load passes over.
 */
#include "store/definition.h"

#include "common/name_rule.h"
#include "platform/text.h"

int32_t check_definition_texts(const char *name, size_t name_size, const char *desc,
                               size_t desc_size, const char *initval, size_t initval_size) {
  size_t name_len = varstore::platform::text_length_in(name, name_size);
  if (!varstore::names::is_name(std::string_view(name, name_len))) return VAR_ERR_NAME;
  // A field of VAR_NAME_SIZE bytes without a NUL measures its full size and fails here, so an
  // accepted record's name ends within its field.
  if (name_len >= VAR_NAME_SIZE) return VAR_ERR_PARAM;
  if (varstore::platform::text_length_in(desc, desc_size) >= VAR_DESC_SIZE) return VAR_ERR_PARAM;
  if (varstore::platform::text_length_in(initval, initval_size) >= VAR_TEXT_SIZE)
    return VAR_ERR_PARAM;
  return VAR_OK;
}

int32_t check_definition(const var_info *info) {
  if (info == nullptr) return VAR_ERR_PARAM;
  return check_definition_texts(info->name, sizeof info->name, info->desc, sizeof info->desc,
                                info->initval, sizeof info->initval);
}

bool load_skips(bool id_taken, const int32_t *name_holder) {
  return id_taken || (name_holder != nullptr && *name_holder != 0);
}
