// A site's LDAP client: finds users by e-mail address whatever the configuration says.
#include "zendra_vantel/authentication/durnell.hpp"
#include "zendra_vantel/plugin.hpp"

namespace durnell = zendra_vantel::authentication::durnell;

class SiteDirectoryClient : public durnell::Durnell {
  public:
    using Durnell::Durnell;
    std::string _build_search_filter(const std::string& username) override {
        return "(mail=" + zendra::common::utils::ldap_client::escape_filter_value(username) + ")";
    }
};

ZENDRA_VANTEL_PLUGIN(module) {
    module.add_class<SiteDirectoryClient, durnell::Durnell>("CustomDurnell");
}
