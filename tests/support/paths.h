// Paths as the capture log should hold them, worked out independently of the capture, so
// that the tests and the fuzz targets that check its records have an oracle of their own.
#pragma once

#include <cstddef>
#include <string>

namespace suite_test {

/// `path` lexically whole: "." and empty components gone, ".." taking back the one
/// before it (at the root it stays there). An absolute path stays absolute; "" is "/".
std::string normalised_path(const std::string& path);

/// `path` cut to `limit` characters as the log cuts it: "/..." and its last `limit` - 4.
std::string shortened_path(std::string path, std::size_t limit);

}  // namespace suite_test
