#include "base/secrets.h"

namespace tv {

// Windows: crash dumps and access by other processes follow the system's own
// settings; nothing is set here yet.
Status keepSecretsInProcess() { return {}; }

}  // namespace tv
