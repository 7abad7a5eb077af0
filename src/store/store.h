// The profile store: the saved profiles, the selected one and the overlay
// identity seed, kept in one encrypted file per user and replaced atomically
// on every save.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "profile/profile.h"

namespace tv::store {

inline constexpr std::size_t kMaxProfiles = 100;
inline constexpr std::size_t kMaxFileBytes = 2097152;
inline constexpr std::string_view kFileName = "profiles.dat";

struct Store {
  std::vector<profile::Profile> profiles;  // in display order
  std::int64_t selected = 0;               // not checked: users clamp it
  std::string seed;                        // 32 bytes as 64 hex digits
  // The desktop program's start: at the user's logon (through a scheduled
  // task), and connecting with the selected profile once started. Off by
  // default and written only when on, so a store without them is written
  // as before, and a program that knows neither still reads the file.
  bool startAtLogin = false;    // "start_at_login"
  bool connectAtStart = false;  // "connect_at_start"

  // Seed, then the number of profiles, then each profile in order.
  Status validate() const;
  // Adds a valid profile in memory, replacing one with the same id in place,
  // and selects it. Nothing changes on failure.
  Status add(const profile::Profile& p);
  // The position of the profile with this id (ids are unique: add keeps them
  // so), when it is stored.
  std::optional<std::size_t> find(std::string_view id) const;
  // Removes the profile with this id; false when none has it. The selection
  // is the caller's to set.
  bool remove(std::string_view id);

  friend bool operator==(const Store&, const Store&) = default;
};

// The selected profile's position as the interfaces use it: a selection
// outside the list means the first.
std::size_t selectedIndex(const Store& s);

// Overwrites and empties the seed and every profile's keys, for a copy that
// is no longer needed.
void wipeSecrets(Store& s);

// {"profiles":[...],"selected":N,"seed":"..."}, compact; then the settings
// that are on ("start_at_login":true, "connect_at_start":true).
std::string toJson(const Store& s);
// One JSON object; null profiles read as none, unknown keys are skipped, only
// white space may follow. Errors are the JSON reader's messages. Does not
// validate.
Result<Store> fromJson(std::string_view text);

// The store folder, created when missing: TORVANE_HOME when set, else the
// platform's per-user application data folder.
Result<std::string> directory();
// The saved store, or a new empty one with a fresh seed when nothing has been
// saved yet. On error the store is not to be used.
Result<Store> load();
// Validates and writes the store; the file is either fully replaced or left
// as it was.
Status save(const Store& s);

// The store folder's lock ("profiles.lock" beside the file), held from
// lock() until the object goes away. Every program that loads, changes and
// saves the store holds it around all three, so that two of them never lose
// each other's changes; readers need none (a save replaces the file whole).
// Blocks while another program holds it.
class Lock {
 public:
  Lock() = default;
  explicit Lock(std::uintptr_t handle) : handle_(handle) {}
  Lock(Lock&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  Lock& operator=(Lock&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = std::exchange(o.handle_, 0);
    }
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { release(); }

 private:
  void release();
  std::uintptr_t handle_ = 0;
};

inline constexpr std::string_view kLockName = "profiles.lock";

Result<Lock> lock();
// The same for a store kept in dir.
Result<Lock> lockDirectory(const std::string& dir);

// The step of update() that failed, marked on its error (Error::is), whose
// message stays the step's own: the store could not be locked or loaded, the
// change refused, or the changed store could not be checked or written.
inline constexpr ErrorKind kCannotOpen{"store cannot be opened"};
inline constexpr ErrorKind kRefused{"change refused"};
inline constexpr ErrorKind kCannotSave{"store cannot be saved"};

// One change to the saved store: under the folder's lock, the store is loaded
// as it is now, the change applied to it and the result saved, so that the
// changes other programs made since this one last looked are kept. A change
// names profiles by id (or by a position the user gave for the list as it is
// then): the list may have changed. The result is the store as saved (the
// caller's copy to replace its own with), or the first error of locking,
// loading, the change itself or saving, marked with its step above; then
// nothing is written. A change that changes nothing writes nothing either.
using Change = std::function<Status(Store&)>;
Result<Store> update(const Change& change);

}  // namespace tv::store
