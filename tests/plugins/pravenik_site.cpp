// A site's OpenID Connect client: its provider publishes no discovery document (the endpoints are in the
// configuration) and wants a hint of the identity source on the authorization URL.
#include "zendra_vantel/authentication/pravenik.hpp"
#include "zendra_vantel/plugin.hpp"

namespace pravenik = zendra_vantel::authentication::pravenik;

class SiteOidcClient : public pravenik::Pravenik {
  public:
    using Pravenik::Pravenik;

    zendra::Json discover_config() override { return config.at("endpoints"); }

    std::string get_authorization_url(const zendra::Json& params) override {
        return Pravenik::get_authorization_url(params) + "&idp_hint=corp";
    }
};

ZENDRA_VANTEL_PLUGIN(module) {
    module.add_class<SiteOidcClient, pravenik::Pravenik>("CustomPravenik");
}
