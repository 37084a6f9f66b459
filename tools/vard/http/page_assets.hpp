// The live page's files, built into vard (plants are often offline: the
// page needs nothing from elsewhere).
#pragma once

#include <string_view>
#include <vector>

namespace vard::http {

struct PageAsset {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view bytes;
};

const std::vector<PageAsset> &page_assets();

}  // namespace vard::http
