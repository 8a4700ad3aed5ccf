#include "Platform/net/url_session_configuration.h"

namespace plat {

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  return URLSessionConfiguration{};
}

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
  URLSessionConfiguration config;
  config.ephemeral = true;
  return config;
}

}  // namespace plat
