#include "store/store.h"

#include <cstring>

#include "base/random.h"
#include "base/secrets.h"
#include "profile/json.h"
#include "store/messages.h"
#include "store/seams.h"

namespace tv::store {
namespace {

using json = profile::Json;

// The reader's message without the "last read" excerpt, which would copy
// file content (possibly a key) into the error.
Error readerError(const std::exception& e) {
  std::string msg = e.what();
  if (auto cut = msg.find("; last read:"); cut != std::string::npos) msg.resize(cut);
  return Error(msg);
}

Result<std::string> freshSeed() {
  auto bytes = randomBytes(32);
  if (!bytes) return bytes.error();
  std::string hex = hexEncode(*bytes);
  wipe(*bytes);
  return hex;
}

// "profiles-<random decimal>.tmp", created exclusively in dir.
struct TempFile {
  std::string path;
  FileSystem::Handle handle = 0;
};

Result<TempFile> createTemp(const std::string& dir, FileSystem& fs) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto r = randomBytes(8);
    if (!r) return r.error();
    std::uint64_t n = 0;
    std::memcpy(&n, r->data(), sizeof n);
    std::string path = joinPath(dir, "profiles-" + std::to_string(n) + ".tmp");
    auto h = fs.createExclusive(path);
    if (!h) return h.error();
    if (*h) return TempFile{path, **h};
  }
  return Error(kTextNoTempFile);
}

}  // namespace

Status Store::validate() const {
  auto raw = hexDecode(seed);
  bool seedOk = raw && raw->size() == 32;
  if (raw) wipe(*raw);
  if (!seedOk) return Error(kTextBadSeed);
  if (profiles.size() > kMaxProfiles) return Error(kTextTooManyProfiles);
  for (const auto& p : profiles) {
    if (auto st = profile::validate(p); !st) return st;
  }
  return {};
}

Status Store::add(const profile::Profile& p) {
  if (auto st = profile::validate(p); !st) return st;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].id == p.id) {
      profiles[i] = p;
      selected = static_cast<std::int64_t>(i);
      return {};
    }
  }
  if (profiles.size() >= kMaxProfiles) return Error(kTextTooManyProfiles);
  profiles.push_back(p);
  selected = static_cast<std::int64_t>(profiles.size() - 1);
  return {};
}

std::optional<std::size_t> Store::find(std::string_view id) const {
  for (std::size_t i = 0; i < profiles.size(); ++i)
    if (profiles[i].id == id) return i;
  return std::nullopt;
}

bool Store::remove(std::string_view id) {
  auto at = find(id);
  if (!at) return false;
  profiles.erase(profiles.begin() + static_cast<std::ptrdiff_t>(*at));
  return true;
}

std::size_t selectedIndex(const Store& s) {
  if (s.selected < 0 || static_cast<std::size_t>(s.selected) >= s.profiles.size()) return 0;
  return static_cast<std::size_t>(s.selected);
}

void wipeSecrets(Store& s) {
  wipe(s.seed);
  s.seed.clear();
  for (auto& p : s.profiles) profile::wipeKeys(p);
}

std::string toJson(const Store& s) {
  profile::OrderedJson j = profile::OrderedJson::object();
  j["profiles"] = profile::OrderedJson::array();
  for (const auto& p : s.profiles) j["profiles"].push_back(profile::toJsonValue(p));
  j["selected"] = s.selected;
  j["seed"] = profile::secretText(s.seed);
  if (s.startAtLogin) j["start_at_login"] = true;
  if (s.connectAtStart) j["connect_at_start"] = true;
  return profile::plainText(j.dump(-1, ' ', false, profile::OrderedJson::error_handler_t::replace));
}

Result<Store> fromJson(std::string_view text) {
  json v;
  try {
    v = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return readerError(e);
  }
  Store s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Error("json: the store must be an object");
  if (auto it = v.find("profiles"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error("json: field \"profiles\" must be an array");
    for (const auto& item : *it) {
      auto p = profile::fromJsonValue(item, profile::UnknownKeys::ignore);
      if (!p) return p.error();
      s.profiles.push_back(std::move(p).value());
    }
  }
  if (auto it = v.find("selected"); it != v.end() && !it->is_null()) {
    if (!profile::isInt64(*it)) return Error("json: field \"selected\" must be an integer");
    s.selected = it->get<std::int64_t>();
  }
  if (auto it = v.find("seed"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Error("json: field \"seed\" must be a string");
    s.seed = profile::plainText(it->get_ref<const SecretString&>());
  }
  for (auto [key, flag] :
       {std::pair{"start_at_login", &s.startAtLogin}, std::pair{"connect_at_start", &s.connectAtStart}}) {
    if (auto it = v.find(key); it != v.end() && !it->is_null()) {
      if (!it->is_boolean()) return Error(std::string("json: field \"") + key + "\" must be a boolean");
      *flag = it->get<bool>();
    }
  }
  return s;
}

Result<Store> loadFrom(const std::string& dir, FileSystem& fs, Protector& protector) {
  auto data = fs.readFile(joinPath(dir, kFileName), kMaxFileBytes + 1);
  if (!data) return data.error();
  if (!*data) {
    // Nothing saved yet. Nothing is written either: the first save does it.
    auto seed = freshSeed();
    if (!seed) return seed.error();
    Store s;
    s.seed = std::move(seed).value();
    return s;
  }
  const Bytes& sealed = **data;
  if (sealed.empty() || sealed.size() > kMaxFileBytes) return Error(kTextDamagedFile);
  auto plain = protector.unprotect(sealed);
  if (!plain) return plain.error();
  std::string text(plain->begin(), plain->end());
  wipe(*plain);
  auto s = fromJson(text);
  wipe(text);
  if (!s) return s.error();
  if (auto st = s->validate(); !st) return st.error();
  return s;
}

Status saveTo(const Store& s, const std::string& dir, FileSystem& fs, Protector& protector) {
  if (auto st = s.validate(); !st) return st;
  std::string text = toJson(s);
  auto blob = protector.protect(bytesOf(text));
  wipe(text);
  if (!blob) return blob.error();

  auto temp = createTemp(dir, fs);
  if (!temp) return temp.error();
  Status written = fs.write(temp->handle, *blob);
  if (written) written = fs.flush(temp->handle);
  Status closed = fs.close(temp->handle);
  if (!written || !closed) {
    (void)fs.remove(temp->path);
    return written ? closed : written;
  }
  Status moved = fs.replace(temp->path, joinPath(dir, kFileName));
  // After a move nothing is left under the temporary name; after a failed
  // one this removes it.
  (void)fs.remove(temp->path);
  return moved;
}

Result<Store> updateIn(const std::string& dir, FileSystem& fs, Protector& protector, const Change& change) {
  auto held = lockDirectory(dir);
  if (!held) return held.error().as(kCannotOpen);
  auto current = loadFrom(dir, fs, protector);
  if (!current) return current.error().as(kCannotOpen);
  Store changed = *current;
  Status st = change(changed);
  if (!st) {
    st = st.error().as(kRefused);
  } else if (changed != *current) {
    st = changed.validate();
    if (st) st = saveTo(changed, dir, fs, protector);
    if (!st) st = st.error().as(kCannotSave);
  }
  wipeSecrets(*current);
  if (!st) {
    wipeSecrets(changed);
    return st.error();
  }
  return changed;
}

Result<Store> load() {
  auto dir = directory();
  if (!dir) return dir.error();
  auto fs = systemFileSystem();
  auto protector = systemProtector(*dir);
  return loadFrom(*dir, *fs, *protector);
}

Result<Lock> lock() {
  auto dir = directory();
  if (!dir) return dir.error();
  return lockDirectory(*dir);
}

Result<Store> update(const Change& change) {
  auto dir = directory();
  if (!dir) return dir.error().as(kCannotOpen);
  auto fs = systemFileSystem();
  auto protector = systemProtector(*dir);
  return updateIn(*dir, *fs, *protector, change);
}

Status save(const Store& s) {
  if (auto st = s.validate(); !st) return st;
  auto dir = directory();
  if (!dir) return dir.error();
  auto fs = systemFileSystem();
  auto protector = systemProtector(*dir);
  return saveTo(s, *dir, *fs, *protector);
}

}  // namespace tv::store
