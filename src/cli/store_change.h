// Changes to the saved profiles from the commands that make them (defined
// with the store's own commands in store_cmd.cpp).
#pragma once

#include <optional>

#include "store/store.h"

namespace tv::cli {

// Applies one change to the saved store (store::update, under the store's
// lock) and answers the store as saved. A failure is printed on stderr and
// answers nothing: locking or loading as "cannot open the profiles", the
// change's own refusal as it is, checking or writing as "cannot save".
std::optional<store::Store> changeStore(const store::Change& change);

}  // namespace tv::cli
