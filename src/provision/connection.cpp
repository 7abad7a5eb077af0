// The SSH side of provisioning, on libssh2.
//
// libssh2 has no host-key callback inside the key exchange: the handshake
// completes the exchange, and the server's key is compared right after it,
// before any authentication request (not even "none") is sent. A probe stops
// there; an installation with a different key stops there too.
#include <libssh2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>

#include "base/netaddr.h"
#include "base/secrets.h"
#include "base/text.h"
#include "overlay/node_stack.h"
#include "provision/command.h"
#include "provision/messages.h"
#include "provision/protocol.h"
#include "provision/provision.h"
#include "provision/scripts.h"
#include "provision/socket.h"

namespace tv::provision {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxUserBytes = 64;
constexpr std::size_t kMaxPrivateKeyBytes = 1024 * 1024;
constexpr std::size_t kMaxPasswordBytes = 4096;
constexpr std::size_t kMaxFingerprintBytes = 128;

// Dialling through the overlay: each attempt, the pause after a failed one.
constexpr auto kOverlayAttempt = 5s;
constexpr auto kOverlayPause = 1s;
// libssh2 runs non-blocking; between its calls we wait on the socket at most
// this long before looking at the context again. (Shutting the socket down
// from another thread wakes a waiting Linux thread at once, but not every
// Windows socket layer does.)
constexpr int kWaitSliceMs = 100;

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// What the public operations return instead of letting an exception out (a
// failed allocation or thread start, a library's own throw): none of its text,
// which nothing here has checked for what it might carry.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return Error(kTextInternalFailure);
  }
}

Status initLibrary() {
  static std::once_flag once;
  static Status st;
  std::call_once(once, [] {
    if (auto s = initSockets(); !s) {
      st = s;
      return;
    }
    if (libssh2_init(0) != 0) st = Error("libssh2 initialisation failed");
  });
  return st;
}

Error sshError(LIBSSH2_SESSION* s, std::string_view fallback) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s, &msg, &len, 0);
  if (msg && len > 0) return Error(std::string(msg, static_cast<std::size_t>(len)));
  return Error(std::string(fallback));
}

// State the keyboard-interactive answer sees (through the session's abstract pointer).
struct KbdState {
  const std::string* password = nullptr;
  Stream* stream = nullptr;
  bool multiStep = false;
};

extern "C" void answerPrompts(const char*, int, const char*, int, int numPrompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                              LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  auto* st = static_cast<KbdState*>(*abstract);
  if (!st) return;
  // A round without questions is answered with no answers: OpenSSH's PAM
  // path ends every successful exchange with one.
  if (numPrompts == 0) return;
  if (numPrompts != 1) {
    // Nothing is answered: the connection ends here, so the server never
    // sees an empty answer either.
    st->multiStep = true;
    if (st->stream) st->stream->abort();
    return;
  }
  auto* text = static_cast<char*>(std::malloc(st->password->size() + 1));
  if (!text) return;
  std::memcpy(text, st->password->data(), st->password->size());
  responses[0].text = text;
  responses[0].length = static_cast<unsigned>(st->password->size());
}

// One SSH session over one stream; both go when it does.
class Ssh {
 public:
  Ssh(std::shared_ptr<Stream> stream, LIBSSH2_SESSION* s) : stream_(std::move(stream)), s_(s) {}
  // The goodbye is sent if the socket takes it at once. Freeing a session
  // closes the channels still open, and a close waits for the server's
  // answer: without blocking, that is "try again" and the session would be
  // left unfreed. Once the stream is ended nothing waits any more, and the
  // session and its channels go.
  ~Ssh() {
    if (!s_) return;
    libssh2_session_set_blocking(s_, 0);
    libssh2_session_disconnect(s_, "");
    stream_->abort();
    for (int i = 0; i < 100 && libssh2_session_free(s_) == LIBSSH2_ERROR_EAGAIN; ++i) {
    }
  }
  Ssh(const Ssh&) = delete;
  Ssh& operator=(const Ssh&) = delete;

  LIBSSH2_SESSION* session() const { return s_; }
  const std::shared_ptr<Stream>& stream() const { return stream_; }
  KbdState& kbd() { return kbd_; }

  // The server's host key fingerprint; empty when it sent none.
  std::string hostKeyFingerprint() const {
    std::size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(s_, &len, &type);
    if (!key || len == 0) return {};
    return fingerprintOf(std::span(reinterpret_cast<const std::uint8_t*>(key), len));
  }

  // Repeats a non-blocking libssh2 call until it is done; the context ending
  // (or the connection being aborted) turns its result into a failure.
  template <class F>
  int call(const Context& ctx, F f) {
    for (;;) {
      int rc = f();
      if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
      if (ctx.done() || kbd_.multiStep) return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      wait();
    }
  }
  // The same for calls that return a pointer (null with EAGAIN: not yet).
  template <class T, class F>
  T* callPtr(const Context& ctx, F f) {
    for (;;) {
      T* p = f();
      if (p || libssh2_session_last_errno(s_) != LIBSSH2_ERROR_EAGAIN) return p;
      if (ctx.done()) return nullptr;
      wait();
    }
  }

  // Waits until the socket can go on in the direction libssh2 was blocked in.
  void wait() const {
    int dir = libssh2_session_block_directions(s_);
    waitSocket(stream_->socket(), (dir & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || dir == 0,
               (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0, kWaitSliceMs);
  }

 private:
  std::shared_ptr<Stream> stream_;
  KbdState kbd_;
  LIBSSH2_SESSION* s_;
};

// The limit of one SSH start-up: key exchange and authentication together
// end by then (or by the context's own earlier deadline).
CancellableContext sshLimit(const Context& ctx, Context::Clock::duration limit) {
  auto end = Context::Clock::now() + limit;
  if (auto d = ctx.deadline(); d && *d < end) end = *d;
  return withDeadline(ctx, end);
}

// The failure of a step run under the limit: the caller's end, the limit, or
// the step's own.
Error limitedFailure(const Context& ctx, const Context& limited, const char* what, Error own) {
  if (ctx.done()) return *ctx.err();
  if (limited.done()) return Error(std::string(what) + " timed out", kTimeout);
  return own;
}

// The handshake over a dialled stream: `limited` ending (the caller's end or
// the limit) shuts the stream, which makes the handshake fail.
Result<std::unique_ptr<Ssh>> handshake(const Context& ctx, const Context& limited, std::unique_ptr<Stream> dialled) {
  std::shared_ptr<Stream> stream = std::move(dialled);
  auto* s = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!s) return Error("libssh2 session cannot be created");
  auto ssh = std::make_unique<Ssh>(stream, s);
  *libssh2_session_abstract(s) = &ssh->kbd();
  libssh2_session_set_blocking(s, 0);
  auto reg = limited.onDone([stream] { stream->abort(); });
  int rc =
      ssh->call(limited, [&] { return libssh2_session_handshake(s, static_cast<libssh2_socket_t>(stream->socket())); });
  reg.stop();
  if (rc != 0) return limitedFailure(ctx, limited, "handshake", sshError(s, "handshake failed"));
  return ssh;
}

bool offered(const char* list, std::string_view method) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (rest.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string fingerprintOf(std::span<const std::uint8_t> blob) {
  std::uint8_t digest[32];
  unsigned len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  auto b64 = base64Encode(std::span(digest, sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

void wipeCredentials(Request& r) {
  wipe(r.password);
  wipe(r.privateKey);
  wipe(r.keyPassword);
  wipe(r.sudoPassword);
}

// Every text of a request is UTF-8: it goes into JSON (the request to the
// server, the profile) and into SSH messages that carry UTF-8.
Status validate(const Request& r) {
  using namespace std::string_view_literals;
  if (r.name.size() > profile::kMaxNameBytes || hasAny(r.name, "\0\r\n"sv) || !validUtf8(r.name))
    return Error(kTextBadName);
  if (r.host.empty() || r.host.size() > kMaxHostBytes || hasAny(r.host, "\0\r\n\t /@"sv) || !validUtf8(r.host))
    return Error(kTextBadHost);
  if (r.port < 1 || r.port > 65535 || r.user.empty() || r.user.size() > kMaxUserBytes || hasAny(r.user, "\0\r\n"sv) ||
      !validUtf8(r.user))
    return Error(kTextBadPortOrUser);
  if (r.privateKey.size() > kMaxPrivateKeyBytes || r.password.size() > kMaxPasswordBytes ||
      r.keyPassword.size() > kMaxPasswordBytes || hasAny(r.sudoPassword, "\r\n"sv) || !validUtf8(r.password) ||
      !validUtf8(r.privateKey) || !validUtf8(r.keyPassword) || !validUtf8(r.sudoPassword))
    return Error(kTextBadCredentials);
  if (auto st = profile::validatePeers(r.peers); !st) return st;
  for (const auto& peer : r.peers)
    if (!validUtf8(peer)) return Error(kTextBadPeer);
  return {};
}

// Copies, never moves, of credentials: a moved short string leaves its bytes
// behind in the source, which is then wiped here.
Result<std::unique_ptr<Connection>> Connection::create(Request r) {
  struct Wipe {
    Request& r;
    ~Wipe() { wipeCredentials(r); }
  } wipeAfter{r};
  return guarded([&] { return createFrom(r); });
}

Result<std::unique_ptr<Connection>> Connection::createFrom(const Request& r) {
  if (auto st = validate(r); !st) return st.error();
  if (auto st = initLibrary(); !st) return st.error();
  std::unique_ptr<Connection> c(new Connection(r));
  auto ip = IpAddr::parse(c->r_.host);
  if (ip && ip->isOverlay()) {
    auto node = overlay::NodeStack::create({}, c->r_.peers);
    if (!node) return node.error();  // the connection's destructor wipes its copy
    c->node_ = std::move(node).value();
  }
  return c;
}

Connection::~Connection() {
  close();
  wipeCredentials(r_);
}

void Connection::close() {
  std::shared_ptr<overlay::NodeStack> node;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    node = node_;
  }
  if (node) node->close();
}

std::string Connection::address() const {
  auto port = std::to_string(r_.port);
  if (r_.host.find(':') != std::string::npos) return "[" + r_.host + "]:" + port;
  return r_.host + ":" + port;
}

Result<std::unique_ptr<Stream>> Connection::dial(const Context& ctx) {
  if (dialer_) return dialer_(ctx);
  if (!node_) {
    auto s = connectTcp(ctx, r_.host, static_cast<std::uint16_t>(r_.port));
    if (!s) return s.error();
    return makeSocketStream(*s);
  }
  // A fresh node needs a while to join the overlay and find a path to the
  // server: try until the caller gives up.
  for (;;) {
    auto [attempt, stop] = withTimeout(ctx, kOverlayAttempt);
    auto conn = node_->dial(attempt, "tcp", address());
    stop();
    if (conn) return makeBridgedStream(std::move(conn).value());
    if (ctx.waitFor(kOverlayPause)) return *ctx.err();
  }
}

Result<std::string> Connection::fingerprint(const Context& ctx) {
  return guarded([&]() -> Result<std::string> {
    auto stream = dial(ctx);
    if (!stream) return stream.error().wrap(kPrefixProbe);
    auto [limited, stop] = sshLimit(ctx, sshLimit_);
    auto ssh = handshake(ctx, limited, std::move(stream).value());
    stop();
    if (!ssh) return ssh.error().wrap(kPrefixProbe);
    auto fp = (*ssh)->hostKeyFingerprint();
    if (fp.empty()) return Error(kTextNoHostKey);
    return fp;
  });
}

namespace {

// Authentication in the fixed order: the key alone when there is one; else
// the password, then keyboard-interactive answered with the password.
Status authenticate(const Context& ctx, Ssh& ssh, const Request& r) {
  auto* s = ssh.session();
  const char* methods = ssh.callPtr<const char>(
      ctx, [&] { return libssh2_userauth_list(s, r.user.data(), static_cast<unsigned>(r.user.size())); });
  if (!methods) {
    if (libssh2_userauth_authenticated(s)) return {};
    return sshError(s, "authentication methods unknown").wrap(kPrefixSsh);
  }
  if (!r.privateKey.empty()) {
    // Never a null passphrase: the key reader would ask on the terminal.
    int rc = ssh.call(ctx, [&] {
      return libssh2_userauth_publickey_frommemory(s, r.user.data(), r.user.size(), nullptr, 0, r.privateKey.data(),
                                                   r.privateKey.size(), r.keyPassword.c_str());
    });
    if (rc == 0) return {};
    if (rc == LIBSSH2_ERROR_FILE || rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED || rc == LIBSSH2_ERROR_PROTO ||
        rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED)
      return Error(kTextKeyUnreadable);
    return sshError(s, "public key authentication failed").wrap(kPrefixSsh);
  }
  bool tried = false;
  if (offered(methods, "password")) {
    tried = true;
    int rc = ssh.call(ctx, [&] {
      return libssh2_userauth_password_ex(s, r.user.data(), static_cast<unsigned>(r.user.size()), r.password.data(),
                                          static_cast<unsigned>(r.password.size()), nullptr);
    });
    if (rc == 0) return {};
    if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PASSWORD_EXPIRED)
      return sshError(s, "password authentication failed").wrap(kPrefixSsh);
  }
  if (offered(methods, "keyboard-interactive")) {
    tried = true;
    ssh.kbd().password = &r.password;
    ssh.kbd().stream = ssh.stream().get();
    int rc = ssh.call(ctx, [&] {
      return libssh2_userauth_keyboard_interactive_ex(s, r.user.data(), static_cast<unsigned>(r.user.size()),
                                                      answerPrompts);
    });
    ssh.kbd().password = nullptr;
    if (ssh.kbd().multiStep) return Error(kTextMultiStepAuth).wrap(kPrefixSsh);
    if (rc == 0) return {};
  }
  if (!tried) return Error("no supported authentication methods offered by the server").wrap(kPrefixSsh);
  return sshError(s, "authentication failed").wrap(kPrefixSsh);
}

static_assert(LIBSSH2_ERROR_EAGAIN == CommandChannel::kAgain);

// A channel not closed yet cannot be freed without the server's answer; it
// is then left to the session, which frees it when it goes.
class SshChannel final : public CommandChannel {
 public:
  explicit SshChannel(Ssh& ssh) : ssh_(ssh) {}
  ~SshChannel() override {
    if (ch_) libssh2_channel_free(ch_);
  }

  // Opens a session channel and starts the command on it.
  Status start(const Context& ctx, const std::string& command) {
    auto* s = ssh_.session();
    ch_ = ssh_.callPtr<LIBSSH2_CHANNEL>(ctx, [&] { return libssh2_channel_open_session(s); });
    if (!ch_) return sshError(s, "session cannot be opened");
    if (ssh_.call(ctx, [&] { return libssh2_channel_exec(ch_, command.c_str()); }) != 0)
      return sshError(s, "command cannot be started");
    return {};
  }

  long write(std::string_view data) override { return libssh2_channel_write(ch_, data.data(), data.size()); }
  long sendEof() override { return libssh2_channel_send_eof(ch_); }
  long read(std::span<char> buf) override { return libssh2_channel_read(ch_, buf.data(), buf.size()); }
  long readStderr(std::span<char> buf) override { return libssh2_channel_read_stderr(ch_, buf.data(), buf.size()); }
  bool eof() override { return libssh2_channel_eof(ch_) != 0; }
  void wait() override { ssh_.wait(); }
  bool close(const Context& ctx) override {
    int rc = ssh_.call(ctx, [&] { return libssh2_channel_close(ch_); });
    if (rc == 0) rc = ssh_.call(ctx, [&] { return libssh2_channel_wait_closed(ch_); });
    return rc == 0;
  }
  // libssh2 reports 0 for a status that never came too; the project's
  // patch to it says whether one came.
  std::optional<int> exitStatus() override {
    if (!libssh2_channel_get_exit_status_received(ch_)) return std::nullopt;
    return libssh2_channel_get_exit_status(ch_);
  }
  bool killedBySignal() override {
    char* signal = nullptr;
    std::size_t len = 0;
    libssh2_channel_get_exit_signal(ch_, &signal, &len, nullptr, nullptr, nullptr, nullptr);
    if (!signal) return false;
    libssh2_free(ssh_.session(), signal);
    return true;
  }
  Error lastError(std::string_view fallback) override { return sshError(ssh_.session(), fallback); }

 private:
  Ssh& ssh_;
  LIBSSH2_CHANNEL* ch_ = nullptr;
};

}  // namespace

Result<profile::Profile> Connection::install(const Context& ctx, std::string_view confirmed, const Progress& progress) {
  return guarded([&] { return installOnce(ctx, confirmed, progress); });
}

Result<profile::Profile> Connection::installOnce(const Context& ctx, std::string_view confirmed,
                                                 const Progress& progress) {
  if (confirmed.size() < 7 || !confirmed.starts_with("SHA256:") || confirmed.size() > kMaxFingerprintBytes)
    return Error(kTextConfirmFingerprint);
  if (r_.privateKey.empty() && r_.password.empty()) return Error(kTextNeedPasswordOrKey);
  if (!r_.privateKey.empty() && r_.privateKey.find("-----BEGIN ") == std::string::npos)
    return Error(kTextKeyUnreadable);
  auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };
  report(kTextConnecting);

  auto stream = dial(ctx);
  if (!stream) return stream.error().wrap(kPrefixSsh);
  // Key exchange and authentication share one limit.
  auto [limited, stopLimit] = sshLimit(ctx, sshLimit_);
  struct StopLimit {
    Canceller& stop;
    ~StopLimit() { stop(); }
  } stopLimitAfter{stopLimit};
  auto hs = handshake(ctx, limited, std::move(stream).value());
  if (!hs) return hs.error().wrap(kPrefixSsh);
  auto& ssh = **hs;
  if (ssh.hostKeyFingerprint() != confirmed) return Error(kTextHostKeyChanged).wrap(kPrefixSsh);

  // From here on the context's end closes the connection at once.
  auto reg = ctx.onDone([stream = ssh.stream()] { stream->abort(); });
  struct Unregister {
    DoneCallback& r;
    ~Unregister() { r.stop(); }
  } unregister{reg};
  auto ended = [&](Error e) -> Error { return ctx.done() ? *ctx.err() : std::move(e); };

  {
    auto limitReg = limited.onDone([stream = ssh.stream()] { stream->abort(); });
    auto st = authenticate(limited, ssh, r_);
    limitReg.stop();
    if (!st) {
      if (!ctx.done() && limited.done()) return Error("authentication timed out", kTimeout).wrap(kPrefixSsh);
      return ended(st.error());
    }
  }
  stopLimit();

  auto keys = profile::newKey();
  if (!keys) return keys.error();
  struct WipeKey {
    std::string& k;
    ~WipeKey() { wipe(k); }
  } wipeKey{keys->privateKey};
  InstallRequest sent;
  sent.id = profile::newId();
  sent.clientPublicKey = keys->publicKey;
  sent.presharedKey = profile::randomKey();
  sent.peers = r_.peers;
  sent.hook = std::string(hookScript());
  sent.clients = std::string(clientsScript());

  std::string input;
  struct WipeInput {
    std::string& s;
    ~WipeInput() { wipe(s); }
  } wipeInput{input};
  if (sudoPasswordFirst(r_.user, r_.sudoPassword)) input = r_.sudoPassword + "\n";
  input += requestJson(sent);
  auto command = remoteCommand(r_.user, r_.sudoPassword, installerScript());

  ReplyReader reader([&](const std::string& stage) { report(stage); });
  SshChannel channel(ssh);
  if (auto st = channel.start(ctx, command); !st) return ended(st.error());
  auto ok = runCommand(ctx, channel, input, reader);
  wipe(input);
  if (!ok) return ended(ok.error());
  if (!*ok) {
    if (ctx.done()) return *ctx.err();
    return Error(kTextNotFinished);
  }
  auto p = makeProfile(r_, sent, keys->privateKey, reader.result());
  if (auto st = profile::validate(p); !st) return st.error();
  return p;
}

}  // namespace tv::provision
