// The live page's files, built into vard (plants are often offline: the
// page needs nothing from elsewhere).
#ifndef VARSTORE_HTTP_PAGE_ASSETS_H
#define VARSTORE_HTTP_PAGE_ASSETS_H

#include <string_view>
#include <vector>

namespace varstore::vard::http {

struct PageAsset {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view bytes;
};

const std::vector<PageAsset> &page_assets();

}  // namespace varstore::vard::http

#endif
