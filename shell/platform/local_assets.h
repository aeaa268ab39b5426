#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlemar {

// How the shell serves its embedded pages under kLocalAssetScheme.

// The asset a request path names: "/" (or nothing) is "/index.html", anything else itself.
std::string asset_path_for_request(std::string_view request_path);

// The media type by the path's extension; "application/octet-stream" when it is not known.
std::string_view asset_content_type(std::string_view path);

// The policy with `hashes` added to its script-src. Without a script-src, one is added with
// the default-src sources and the hashes, so that default-src keeps its say over scripts;
// without either, scripts were not restricted and the policy stays as it is. Hashes already
// in the directive are not repeated.
std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string> &hashes);

} // namespace brindlemar
