// Small vocabulary types shared by the agent's layers.
//
// TVKOptionalString is a text that may be absent: nil and the empty string
// differ (a host may set a value to empty on purpose). The public header's
// TarvoRUMSDK::OptionalString is the same type.
//
// Thread safety: type aliases only.
#pragma once

#include <optional>
#include <string>

using TVKOptionalString = std::optional<std::string>;
