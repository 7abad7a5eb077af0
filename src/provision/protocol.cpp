#include "provision/protocol.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/text.h"
#include "provision/messages.h"

namespace tv::provision {
namespace {

// Nesting deeper than this is not a reply of ours.
constexpr std::size_t kMaxDepth = 512;

constexpr std::string_view kInstallPython =
    "if ! command -v python3 >/dev/null 2>&1; then export DEBIAN_FRONTEND=noninteractive; "
    "apt-get update >&2 && apt-get install -y python3 >&2 || exit 1; fi; exec python3 -I -c ";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool endsScalar(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',' || c == ':';
}

Error badReply() { return Error(kTextBadReply); }

// A text member: a string or null (null and missing leave it empty).
bool readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  return false;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

bool sudoPasswordFirst(std::string_view user, std::string_view sudoPassword) {
  return user != "root" && !sudoPassword.empty();
}

std::string remoteCommand(std::string_view user, std::string_view sudoPassword, std::string_view installer) {
  std::string inner = std::string(kInstallPython) + quote(installer);
  std::string shell = "sh -c " + quote(inner);
  if (user == "root") return shell;
  if (!sudoPassword.empty()) return "sudo -S -p '' " + shell;
  return "sudo -n " + shell;
}

std::string requestJson(const InstallRequest& r) {
  nlohmann::json j = nlohmann::json::object();  // std::map inside: sorted members
  j["id"] = r.id;
  j["client_public_key"] = r.clientPublicKey;
  j["preshared_key"] = r.presharedKey;
  j["peers"] = r.peers;
  j["hook"] = base64Encode(bytesOf(r.hook));
  if (!r.clients.empty()) j["clients"] = base64Encode(bytesOf(r.clients));
  return j.dump();
}

Status ReplyReader::fail(Error e) {
  failed_ = true;
  value_.clear();
  return e;
}

Status ReplyReader::feed(std::string_view data) {
  if (failed_) return badReply();
  if (full()) return {};
  if (data.size() > kMaxReplyBytes - total_) data = data.substr(0, kMaxReplyBytes - total_);
  total_ += data.size();
  return scan(data);
}

// Finds where each value ends (strings and nesting tracked byte by byte) and
// hands the whole value to the JSON parser.
Status ReplyReader::scan(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    switch (state_) {
      case State::between:
        if (isSpace(c)) continue;
        value_.assign(1, c);
        if (c == '{' || c == '[') {
          state_ = State::container;
          depth_ = 1;
          inString_ = false;
        } else if (c == '"') {
          state_ = State::string;
          escaped_ = false;
        } else if (c == '}' || c == ']' || c == ',' || c == ':') {
          return fail(badReply());
        } else {
          state_ = State::scalar;
        }
        continue;
      case State::string:
        value_ += c;
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') {
          if (auto st = complete(); !st) return st;
        }
        continue;
      case State::container:
        value_ += c;
        if (inString_) {
          if (escaped_) escaped_ = false;
          else if (c == '\\') escaped_ = true;
          else if (c == '"') inString_ = false;
        } else if (c == '"') {
          inString_ = true;
          escaped_ = false;
        } else if (c == '{' || c == '[') {
          if (++depth_ > kMaxDepth) return fail(badReply());
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) {
            if (auto st = complete(); !st) return st;
          }
        }
        continue;
      case State::scalar:
        if (endsScalar(c)) {
          if (auto st = complete(); !st) return st;
          --i;  // the delimiter starts what follows
          continue;
        }
        value_ += c;
        continue;
    }
  }
  return {};
}

Status ReplyReader::finish() {
  if (failed_) return badReply();
  if (state_ == State::scalar) return complete();
  if (state_ != State::between) return fail(badReply());
  return {};
}

Status ReplyReader::complete() {
  state_ = State::between;
  auto v = nlohmann::json::parse(value_, nullptr, false);
  value_.clear();
  if (v.is_discarded()) return fail(badReply());
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(badReply());
  std::string stage, error;
  ServerResult r;
  if (!readText(v, "stage", stage) || !readText(v, "error", error) || !readText(v, "server_ygg", r.serverYgg) ||
      !readInt(v, "port", r.port) || !readText(v, "address", r.address) ||
      !readText(v, "server_public_key", r.serverPublicKey))
    return fail(badReply());
  if (!stage.empty() && progress_) progress_(stage);
  if (!error.empty()) return fail(Error(error));
  if (!r.serverYgg.empty()) result_ = std::move(r);
  return {};
}

profile::Profile makeProfile(const Request& r, const InstallRequest& sent, const std::string& privateKey,
                             const ServerResult& result) {
  profile::Profile p;
  p.version = profile::kVersion;
  p.id = sent.id;
  p.name = r.name.empty() ? "Torvane · " + r.host : r.name;
  p.server = result.serverYgg;
  p.port = result.port;
  p.address = result.address;
  p.serverAddress = "10.89.0.1";
  p.privateKey = privateKey;
  p.serverPublicKey = result.serverPublicKey;
  p.presharedKey = sent.presharedKey;
  p.dns = "1.1.1.1";
  p.mtu = 1200;
  p.peers = sent.peers;
  return p;
}

}  // namespace tv::provision

namespace tv::provision {

bool keyNeedsPassphrase(std::string_view key) {
  constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
  auto begin = key.find(kOpenSshBegin);
  if (begin == std::string_view::npos) return key.find("ENCRYPTED") != std::string_view::npos;
  auto body = key.substr(begin + kOpenSshBegin.size());
  body = body.substr(0, body.find(kOpenSshEnd));
  std::string b64;
  for (char c : body)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64 += c;
  auto raw = base64Decode(b64);
  // "openssh-key-v1\0", then the cipher's name as an SSH string.
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!raw || raw->size() < kMagic.size() + 4 ||
      std::string_view(reinterpret_cast<const char*>(raw->data()), kMagic.size()) != kMagic)
    return false;
  const auto* p = raw->data() + kMagic.size();
  std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (len > raw->size() - kMagic.size() - 4) return false;
  return std::string_view(reinterpret_cast<const char*>(p + 4), len) != "none";
}

}  // namespace tv::provision
