// The profile's JSON form as nlohmann values, for documents that embed
// profiles (the profile store). Most callers want toJson/readJson instead.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <vector>

#include "base/result.h"
#include "base/secrets.h"
#include "profile/profile.h"

namespace tv::profile {

// JSON values whose strings (and the parser's and writer's buffers) wipe
// their memory when they give it back: profiles carry keys.
using Json = nlohmann::basic_json<std::map, std::vector, SecretString>;
using OrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretString>;

// The text of a value as a plain string (the caller wipes it if it is secret).
inline std::string plainText(const SecretString& s) { return std::string(s.data(), s.size()); }
inline SecretString secretText(std::string_view s) { return SecretString(s.data(), s.size()); }

// Whether keys the record does not have are refused or skipped.
enum class UnknownKeys { refuse, ignore };

// The record's keys in record order, every key present.
OrderedJson toJsonValue(const Profile& p);

// Fills a profile from a parsed value. Missing keys and null values leave
// their fields empty. Errors name the offending key (English, like the
// JSON reader's own messages).
Result<Profile> fromJsonValue(const Json& v, UnknownKeys unknown);

// True when v is a JSON integer that fits a signed 64-bit number.
bool isInt64(const Json& v);

}  // namespace tv::profile
