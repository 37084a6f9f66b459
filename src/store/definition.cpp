#include "store/definition.h"

#include "platform/text.h"

namespace {

bool is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

int32_t check_definition_texts(const char *name, size_t name_size, const char *desc,
                               size_t desc_size, const char *initval, size_t initval_size) {
  size_t name_len = varstore::platform::text_length_in(name, name_size);
  if (name_len == 0) return VAR_ERR_NAME;
  auto first = static_cast<unsigned char>(name[0]);
  if (!is_letter(first) && first != '_') return VAR_ERR_NAME;
  for (size_t i = 1; i < name_len; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!is_letter(c) && !is_digit(c) && c != '_') return VAR_ERR_NAME;
  }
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
