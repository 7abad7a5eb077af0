// Watches the heap for secrets left in memory that was given back: while a
// FreedSecretWatch lives, every block freed through operator delete (every
// std::string, vector and node of the program) is searched for the watched
// byte strings before it goes. A test arms one around the code under test
// and then asks which secrets a freed block still held.
//
// Linking this replaces the program's global operator new and delete (by
// malloc and free); outside a watch they do nothing else.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tv::testing {

class FreedSecretWatch {
 public:
  // At most 1024 secrets, each at least 8 bytes long (shorter ones would be
  // found by chance). One watch at a time.
  explicit FreedSecretWatch(std::vector<std::string> secrets);
  ~FreedSecretWatch();
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

  // Stops watching; the watched secrets a freed block held, in the order given.
  std::vector<std::string> stop();
};

// A secret's byte string: its raw bytes as text.
std::string rawText(std::span<const unsigned char> bytes);

// Runs fn on a thread of its own whose stack is memory this helper owns
// (zeroed first), and once that thread has ended, returns which of the given
// secrets its stack still holds: copies that functions left in their frames
// instead of wiping them. Same limits on the secrets as a watch.
std::vector<std::string> secretsLeftOnStack(const std::function<void()>& fn, const std::vector<std::string>& secrets);

// Whether such a search sees the frames of the code that ran. Under
// AddressSanitizer with fake stacks (detect_stack_use_after_return) the
// locals of instrumented code live elsewhere, and the frames left on the
// thread's stack are mostly the runtime's: a search there proves little
// either way, and tests leave it to the plain build.
bool stackSearchSeesOurFrames();

}  // namespace tv::testing
