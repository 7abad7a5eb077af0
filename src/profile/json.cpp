#include "profile/json.h"

#include <cstdint>
#include <limits>

namespace tv::profile {
namespace {

using json = Json;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the JSON object at the start of text (after white space),
// found by matching brackets outside strings; 0 when text does not start
// with '{' or the brackets never balance. Whether the object is well formed
// is left to the parser.
std::size_t objectExtent(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return 0;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return 0;
}

Error typeError(const char* key, const char* want) {
  return Error(std::string("json: field \"") + key + "\" must be " + want);
}

Status readInt(const json& v, const char* key, std::int64_t& out) {
  if (v.is_null()) return {};
  if (!isInt64(v)) return typeError(key, "an integer");
  out = v.get<std::int64_t>();
  return {};
}

Status readString(const json& v, const char* key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(key, "a string");
  out = plainText(v.get_ref<const SecretString&>());
  return {};
}

Status readStrings(const json& v, const char* key, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(key, "an array of strings");
  out.clear();
  for (const auto& item : v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return typeError(key, "an array of strings");
    out.push_back(plainText(item.get_ref<const SecretString&>()));
  }
  return {};
}

}  // namespace

bool isInt64(const Json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

OrderedJson toJsonValue(const Profile& p) {
  OrderedJson j = OrderedJson::object();
  j["version"] = p.version;
  j["id"] = secretText(p.id);
  j["name"] = secretText(p.name);
  j["server_ygg"] = secretText(p.server);
  j["port"] = p.port;
  j["address"] = secretText(p.address);
  j["server_address"] = secretText(p.serverAddress);
  j["private_key"] = secretText(p.privateKey);
  j["server_public_key"] = secretText(p.serverPublicKey);
  j["preshared_key"] = secretText(p.presharedKey);
  j["dns"] = secretText(p.dns);
  j["mtu"] = p.mtu;
  j["peers"] = OrderedJson::array();
  for (const auto& peer : p.peers) j["peers"].push_back(secretText(peer));
  return j;
}

Result<Profile> fromJsonValue(const Json& v, UnknownKeys unknown) {
  Profile p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Error("json: a profile must be an object");
  for (const auto& [key, value] : v.items()) {
    Status st;
    if (key == "version") st = readInt(value, "version", p.version);
    else if (key == "id") st = readString(value, "id", p.id);
    else if (key == "name") st = readString(value, "name", p.name);
    else if (key == "server_ygg") st = readString(value, "server_ygg", p.server);
    else if (key == "port") st = readInt(value, "port", p.port);
    else if (key == "address") st = readString(value, "address", p.address);
    else if (key == "server_address") st = readString(value, "server_address", p.serverAddress);
    else if (key == "private_key") st = readString(value, "private_key", p.privateKey);
    else if (key == "server_public_key") st = readString(value, "server_public_key", p.serverPublicKey);
    else if (key == "preshared_key") st = readString(value, "preshared_key", p.presharedKey);
    else if (key == "dns") st = readString(value, "dns", p.dns);
    else if (key == "mtu") st = readInt(value, "mtu", p.mtu);
    else if (key == "peers") st = readStrings(value, "peers", p.peers);
    else if (unknown == UnknownKeys::refuse) st = Error("json: unknown field \"" + plainText(key) + "\"");
    if (!st) return st.error();
  }
  return p;
}

std::string toJson(const Profile& p) {
  // Text that is not valid UTF-8 is written with replacement characters
  // rather than failing: the profile's own checks never look at encoding.
  return plainText(toJsonValue(p).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

Result<Profile> readJson(std::string_view text) {
  const Error badContent("неверное содержимое профиля");
  std::size_t end = objectExtent(text);
  if (end == 0) return badContent;
  json value;
  try {
    value = json::parse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), nullptr,
                        /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return badContent;
  }
  if (value.is_discarded() || !value.is_object()) return badContent;
  auto p = fromJsonValue(value, UnknownKeys::refuse);
  if (!p) return badContent;
  for (char c : text.substr(end))
    if (!isJsonSpace(c)) return Error("лишние данные профиля");
  return p;
}

}  // namespace tv::profile
