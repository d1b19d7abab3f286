// A site's OAuth 2.0 client: its provider wants a second factor asked for on every authorization URL.
#include "zendra_vantel/authentication/kestrova.hpp"
#include "zendra_vantel/plugin.hpp"

namespace kestrova = zendra_vantel::authentication::kestrova;

class SiteOAuthClient : public kestrova::Kestrova {
  public:
    using Kestrova::Kestrova;

    std::string build_authorize_url(const zendra::Json& params) override {
        zendra::Json adjusted = params;
        adjusted["extra"] = {{"acr_values", "site-mfa"}};
        return Kestrova::build_authorize_url(adjusted);
    }
};

ZENDRA_VANTEL_PLUGIN(module) {
    module.add_class<SiteOAuthClient, kestrova::Kestrova>("CustomKestrova");
}
