// Typed reads of remote configuration JSON. A configuration document comes
// from the network or from a cache file, so every key may hold any JSON type:
// a value of the wrong type counts as absent and the caller takes its default.
// Internal to the configuration models.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

namespace tvk_config_json {

// The member `key` of `object` when `object` is a JSON object holding it.
const plat::Value* Member(const plat::Value* object, std::string_view key);

// A boolean: JSON true/false, or a number (non-zero is true). Anything else,
// null included, is absent.
std::optional<bool> ReadBool(const plat::Value* object, std::string_view key);

// An integer: a JSON integer, or a finite double truncated toward zero and
// clamped to the signed 64-bit range. Anything else is absent.
std::optional<int64_t> ReadInt(const plat::Value* object, std::string_view key);

// A number kept as it was written (integer or double); nullptr when absent or
// not a number.
const plat::Value* ReadNumber(const plat::Value* object, std::string_view key);

TVKOptionalString ReadString(const plat::Value* object, std::string_view key);

// The member when it is a JSON object / array, else nullptr.
const plat::Value* ReadObject(const plat::Value* object, std::string_view key);
const plat::Value* ReadArray(const plat::Value* object, std::string_view key);

// A double truncated toward zero into the signed 64-bit range; nullopt for
// NaN.
std::optional<int64_t> TruncateToInt64(double d);

// Any value as text: a string as it is, an object or array as compact JSON,
// a number as its decimal text, a boolean as "1"/"0", null as nullopt.
TVKOptionalString ToText(const plat::Value& value);

}  // namespace tvk_config_json
