#include "zendra_vantel/kimbrance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zendra/common/errors.hpp"

namespace {

using zendra_vantel::kimbrance::format_domain;
using zendra_vantel::kimbrance::remove_url_params;

struct UrlCase {
    std::string argument;
    std::string expected;
};

TEST(RemoveUrlParams, ExampleTableWithoutAndWithScheme) {
    const std::vector<UrlCase> network_rows = {
        {"//host:443/cas/app/?a=1&b=2#top", "//host:443/cas/app"},
        {"//Host/App//", "//Host/App"},
        {"//host/a;x/b;y?q=1", "//host/a;x/b"},
        {"//host///", "//host"},
    };
    for (const auto& row : network_rows) {
        EXPECT_EQ(remove_url_params(row.argument), row.expected) << row.argument;
        for (const std::string scheme : {"http", "https", "HTTP", "Https"}) {
            std::string lower = scheme;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(remove_url_params(scheme + ":" + row.argument), lower + ":" + row.expected)
                << scheme << ":" << row.argument;
        }
    }
    const std::vector<UrlCase> other_rows = {
        {"/relative/path/?a=1", "/relative/path"},
        {"?a=1", ""},
        {"#top", ""},
        {"", ""},
        // Case of host and path is kept; only the scheme is lowered.
        {"HTTPS://Cas.Example.ORG/Login/", "https://Cas.Example.ORG/Login"},
        // User, password and port stay in the network location.
        {"https://u:p@h:8443/x;jsessionid=1?y#z", "https://u:p@h:8443/x"},
        // A ";" in an earlier segment stays.
        {"https://h/a;b/", "https://h/a;b"},
        // An empty network location keeps its "//".
        {"file:///etc/app/", "file:///etc/app"},
    };
    for (const auto& row : other_rows)
        EXPECT_EQ(remove_url_params(row.argument), row.expected) << row.argument;
}

TEST(RemoveUrlParams, UnpairedBracketInNetworkLocationIsRefused) {
    EXPECT_THROW(remove_url_params("https://[::1/cas"), zendra::ValueError);
    EXPECT_THROW(remove_url_params("https://::1]/cas"), zendra::ValueError);
    // A closed pair is an IPv6 address and passes, with its port kept.
    EXPECT_EQ(remove_url_params("https://[::1]:8443/cas/?x"), "https://[::1]:8443/cas");
    EXPECT_EQ(remove_url_params("/path/[x"), "/path/[x")
        << "brackets outside the network location don't matter";
}

TEST(FormatDomain, ExampleTable) {
    const std::string p = "http://";
    const std::vector<UrlCase> rows = {
        {"portal", p + "portal"},
        {"portal/", p + "portal"},
        {"portal//", p + "portal/"},
        {p + "portal/", p + "portal"},
        {"ftp://x/", p + "ftp://x"},
        {"https://portal/", "https://portal"},
        {"https://portal", "https://portal"},
        {"HTTP://portal/", p + "HTTP://portal"},
        {" portal ", p + " portal "},
    };
    for (const auto& row : rows)
        EXPECT_EQ(format_domain(row.argument), row.expected) << row.argument;
}

}  // namespace
