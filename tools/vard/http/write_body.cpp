/*
 * Turns a request body into JSON or sends the refusal itself, so a caller that gets nullopt must
 * return without sending a second reply. The size is checked before the body is parsed.
 */
#include "write_body.h"

#include <string>

#include "common/strict_json.h"
#include "reply.h"

namespace varstore::vard::http {

std::optional<nlohmann::json> read_json_body(Exchange &ex) {
  if (ex.body_too_large()) {
    send_error(ex, 413, "too_large",
               "the body may hold at most " + std::to_string(kMaxWriteBody) + " bytes");
    return std::nullopt;
  }
  const common::StrictJson parsed = common::parse_strict_json(ex.body());
  switch (parsed.fault) {
    case common::StrictJson::Fault::kNone:
      return parsed.value;
    case common::StrictJson::Fault::kSyntax:
      send_error(ex, 400, "bad_json", "the body is not JSON");
      break;
    case common::StrictJson::Fault::kDuplicateKey:
      send_error(ex, 400, "bad_json", "the body gives the key \"" + parsed.detail + "\" twice");
      break;
    case common::StrictJson::Fault::kNumberTooLarge:
      // The text is well-formed JSON here and only the value does not fit, hence 422 where the
      // other faults give 400.
      send_error(ex, 422, "bad_value", "the number " + parsed.detail + " is too large for a real");
      break;
  }
  return std::nullopt;
}

}  // namespace varstore::vard::http
