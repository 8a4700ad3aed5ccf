/*
 * Builds the two preset session configurations, each starting from the struct's own member
 * defaults.
 */
#include "Platform/net/url_session_configuration.h"

namespace tarvo::plat {

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  return URLSessionConfiguration{};
}

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
  URLSessionConfiguration config;
  // Only the flag differs; time-outs and additional headers stay at their defaults.
  config.ephemeral = true;
  return config;
}

}  // namespace tarvo::plat
