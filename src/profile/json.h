// The profile's JSON form as nlohmann values, for documents that embed
// profiles (the profile store). Most callers want toJson/readJson instead.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "profile/profile.h"

namespace tv::profile {

// Whether keys the record does not have are refused or skipped.
enum class UnknownKeys { refuse, ignore };

// The record's keys in record order, every key present.
nlohmann::ordered_json toJsonValue(const Profile& p);

// Fills a profile from a parsed value. Missing keys and null values leave
// their fields empty. Errors name the offending key (English, like the
// JSON reader's own messages).
Result<Profile> fromJsonValue(const nlohmann::json& v, UnknownKeys unknown);

// True when v is a JSON integer that fits a signed 64-bit number.
bool isInt64(const nlohmann::json& v);

}  // namespace tv::profile
