#pragma once

// Small text functions for URLs. Both take text and return new text; neither keeps state nor logs.

#include <string>

namespace zendra_vantel::kimbrance {

// `url` with "http://" put in front unless it begins with "http://" or "https://" (compared exactly, so a
// capitalised prefix or another scheme gets the prefix too), then with one trailing "/" cut. Never fails.
std::string format_domain(const std::string& url);

// `url` reduced to scheme (lower-cased), network location and path: parameters of the last path segment, the
// query and the fragment are dropped, then every trailing "/" is cut. Throws ValueError for a network
// location whose "[" and "]" don't pair up.
std::string remove_url_params(const std::string& url);

}  // namespace zendra_vantel::kimbrance
