// TCP connections and listeners on a stack.
#include <algorithm>
#include <cstring>

#include "overlay/stack/stack.h"
#include "overlay/stack/state.h"

namespace tv::overlay::detail {

namespace {

// Moves TCP byte streams between callers' threads and lwIP, whose pcbs are touched on the core
// thread alone. Writers append to tx and post pump(), which feeds lwIP; lwIP's callbacks fill rx
// and wake readers, and the bytes readers take go back as receive window through applyRecved().
// Both sides meet under the state's mutex and sleep on its condition variable. While lwIP points
// at a connection its self reference keeps it alive, and detach() gives that reference up, so code
// that goes on using the object must hold another. Accepted connections wait in the listener's
// queue until accept() takes them or close() resets them.
Error refusedError() { return Error(kConnRefused.name, kConnRefused); }

// Waits on cv until ready() or the deadline; false when the deadline passed.
template <class Ready>
bool waitWithDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      const DeadlineClock::time_point& deadline, Ready ready) {
  // The deadline is a reference and is read again on each turn, so one moved by setStateDeadline
  // takes effect on its wakeup. The predicate is tested first: a wait that is both ready and late
  // returns true.
  while (!ready()) {
    if (deadline == kNoDeadline) {
      cv.wait(lock);
    } else {
      if (DeadlineClock::now() >= deadline) return false;
      cv.wait_until(lock, deadline);
    }
  }
  return true;
}

}  // namespace

// ---- core-thread side ----

void TcpState::attach(tcp_pcb* p) {
  // lwIP gets a raw pointer to this object, so self must be set for as long as the callbacks are.
  // The poll interval counts lwIP's coarse half-second ticks, so 2 means about once a second.
  pcb = p;
  self = shared_from_this();
  tcp_arg(p, this);
  tcp_recv(p, onRecv);
  tcp_sent(p, onSent);
  tcp_err(p, onErr);
  tcp_poll(p, onPoll, 2);
  stack->sockets.insert(this);
}

// Clearing the callbacks first means a tcp_abort or tcp_close that follows cannot call back into
// this object. The result may be the last reference: a caller that drops it must not touch the
// object afterwards.
std::shared_ptr<TcpState> TcpState::detach() {
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    pcb = nullptr;
  }
  stack->sockets.erase(this);
  return std::move(self);
}

void TcpState::fail(Error e) {
  {
    std::lock_guard lock(mu);
    // The first error stays; a later one, such as the stack closing after a reset, does not
    // replace it.
    if (!err) err = std::move(e);
  }
  cv.notify_all();
}

void TcpState::abortPcb() {
  // Taken before detach(), which nulls the member. With no pcb left only the bookkeeping is
  // undone, so a repeated call does no harm.
  tcp_pcb* p = pcb;
  auto keep = detach();
  if (p != nullptr) tcp_abort(p);
}

void TcpState::abortByStack() {
  // abortPcb() gives up self, perhaps the last reference, and fail() still needs the mutex after
  // it.
  auto keep = shared_from_this();
  abortPcb();
  fail(netClosedError());
}

err_t TcpState::closePcb() {
  tcp_pcb* p = pcb;
  auto keep = detach();
  if (p == nullptr) return ERR_OK;
  // tcp_close can fail for lack of memory for the FIN. The pcb is then aborted, and ERR_ABRT has
  // to reach lwIP when this runs inside one of its callbacks, because the pcb no longer exists.
  if (tcp_close(p) != ERR_OK) {
    tcp_abort(p);
    return ERR_ABRT;
  }
  return ERR_OK;
}

void TcpState::applyRecved() {
  std::size_t n;
  {
    std::lock_guard lock(mu);
    // The count and the flag are reset under one lock, so bytes read after this point post a task
    // of their own.
    n = consumed;
    consumed = 0;
    recvedScheduled = false;
  }
  if (pcb == nullptr) return;
  while (n > 0) {
    // tcp_recved takes 16 bits, so 150000 bytes go back as 65535, 65535 and 18930.
    auto part = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
    tcp_recved(pcb, part);
    n -= part;
  }
}

err_t TcpState::pump() {
  if (pcb == nullptr) return ERR_OK;
  bool wrote = false, finish = false, shut = false;
  std::optional<Error> fatal;
  {
    std::lock_guard lock(mu);
    // Cleared before tx is looked at, so data queued once the lock is released schedules another
    // run.
    pumpScheduled = false;
    while (txBytes > 0) {
      std::size_t room = tcp_sndbuf(pcb);
      if (room == 0) break;
      auto& front = tx.front();
      // With a 100000-byte chunk in front and 20000 bytes of room, n is 20000; txOff moves to
      // 20000 and the chunk stays in front for the next ACK.
      auto n = static_cast<u16_t>(std::min({room, front.size() - txOff, std::size_t{0xFFFF}}));
      // The copy flag lets the chunk be popped right away; without it lwIP would go on reading
      // this memory until the peer acknowledged it.
      err_t e = tcp_write(pcb, front.data() + txOff, n, TCP_WRITE_FLAG_COPY);
      if (e == ERR_MEM) break;  // queue full: more room comes with the next ACK
      if (e != ERR_OK) {
        fatal = lwipError(e);
        break;
      }
      wrote = true;
      txOff += n;
      txBytes -= n;
      if (txOff == front.size()) {
        tx.pop_front();
        txOff = 0;
      }
    }
    // The FIN waits until tx is empty, so data queued before close() or closeWrite() goes out
    // first. A full close takes precedence over a half close.
    if (!fatal && txBytes == 0) {
      if (userClosed) {
        finish = true;
      } else if (writeShut && !finSent) {
        shut = true;
      }
    }
  }
  if (wrote) cv.notify_all();
  if (fatal) {
    // abortPcb() may drop the last reference while fail() is still to run.
    auto keep = shared_from_this();
    abortPcb();
    fail(*fatal);
    return ERR_ABRT;
  }
  if (wrote) tcp_output(pcb);
  // finSent is set on success only, so a shutdown that failed is tried again by the next pump().
  if (shut && tcp_shutdown(pcb, 0, 1) == ERR_OK) finSent = true;
  if (finish) return closePcb();  // may release this object: nothing after it
  return ERR_OK;
}

void TcpState::startClose() {
  // The window goes back first because pump() may close the pcb at once, and lwIP answers a close
  // with unreturned receive window by a reset. If tx still holds data, the pcb stays and a later
  // onSent or onPoll finishes the close.
  applyRecved();
  pump();
}

err_t TcpState::onConnected(void* arg, tcp_pcb*, err_t) {
  // lwIP calls this for a successful connect only; a failed attempt arrives in onErr.
  auto* t = static_cast<TcpState*>(arg);
  if (t == nullptr) return ERR_OK;
  {
    std::lock_guard lock(t->mu);
    t->connected = true;
  }
  t->cv.notify_all();
  return ERR_OK;
}

err_t TcpState::onRecv(void* arg, tcp_pcb* p, pbuf* data, err_t) {
  auto* t = static_cast<TcpState*>(arg);
  // A null pbuf is the peer's FIN. Bytes already in rx are still read before the end of stream
  // shows.
  if (data == nullptr) {
    {
      std::lock_guard lock(t->mu);
      t->rxEof = true;
    }
    t->cv.notify_all();
    return ERR_OK;
  }
  bool discard;
  {
    std::lock_guard lock(t->mu);
    discard = t->userClosed;
  }
  // After close() the pcb may live on to drain tx. Data arriving meanwhile is dropped, but its
  // window is returned so the peer is not stalled.
  if (discard) {
    tcp_recved(p, data->tot_len);
    pbuf_free(data);
    return ERR_OK;
  }
  // No tcp_recved here: the window stays taken until the user reads, which keeps a slow reader's
  // rx bounded.
  Bytes b(data->tot_len);
  pbuf_copy_partial(data, b.data(), data->tot_len, 0);
  pbuf_free(data);
  {
    std::lock_guard lock(t->mu);
    t->rxBytes += b.size();
    t->rx.push_back(std::move(b));
  }
  t->cv.notify_all();
  return ERR_OK;
}

err_t TcpState::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* t = static_cast<TcpState*>(arg);
  // An ACK has made room in the send buffer. pump()'s result must be passed on, since ERR_ABRT
  // tells lwIP the pcb is gone.
  return t->pump();
}

err_t TcpState::onPoll(void* arg, tcp_pcb*) {
  // Retries work that no ACK would restart, such as a tcp_write refused for memory with nothing in
  // flight.
  auto* t = static_cast<TcpState*>(arg);
  return t->pump();
}

void TcpState::onErr(void* arg, err_t e) {
  auto* t = static_cast<TcpState*>(arg);
  if (t == nullptr) return;
  // Must precede detach(), which would otherwise write to the freed pcb.
  t->pcb = nullptr;  // lwIP has already freed it
  auto keep = t->detach();
  bool connecting;
  {
    std::lock_guard lock(t->mu);
    connecting = !t->connected;
    // Both directions finished normally (our FIN was acknowledged after the
    // peer's): reads see the end of the stream, writes a closed connection.
    if (e == ERR_CLSD) t->rxEof = true;
  }
  t->fail(connecting && e == ERR_RST ? refusedError() : lwipError(e));
}

// ---- callers' side ----

void TcpState::schedulePumpLocked() {
  // The caller holds mu. The flag folds many writes into one posted task, and the task's reference
  // keeps the object alive until it runs.
  if (pumpScheduled) return;
  pumpScheduled = true;
  core.post([s = shared_from_this()] { s->pump(); });
}

void TcpState::scheduleRecvedLocked() {
  if (recvedScheduled) return;
  recvedScheduled = true;
  core.post([s = shared_from_this()] { s->applyRecved(); });
}

namespace {

class TcpConn final : public StreamConn {
 public:
  explicit TcpConn(std::shared_ptr<TcpState> s) : s_(std::move(s)) {}
  ~TcpConn() override { (void)close(); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto& s = *s_;
    std::unique_lock lock(s.mu);
    bool ready = waitWithDeadline(s.cv, lock, s.readDeadline, [&] {
      return s.userClosed || buf.empty() || s.rxBytes > 0 || s.err || s.rxEof || DeadlineClock::now() >= s.readDeadline;
    });
    if (s.userClosed) return netClosedError();
    if (!ready || DeadlineClock::now() >= s.readDeadline) return netTimeoutError();
    if (buf.empty()) return std::size_t{0};
    // Buffered bytes come before the end of stream or an error, so data received ahead of a reset
    // is still delivered.
    if (s.rxBytes == 0) {
      if (s.rxEof) return std::size_t{0};  // end of stream, also after a full close
      return *s.err;
    }
    std::size_t n = 0;
    // With chunks of 1000 and 500 bytes and a 1200-byte buffer, the first is popped and 200 bytes
    // come from the second, leaving rxOff 200 and rxBytes 300.
    while (n < buf.size() && !s.rx.empty()) {
      auto& front = s.rx.front();
      std::size_t part = std::min(buf.size() - n, front.size() - s.rxOff);
      std::memcpy(buf.data() + n, front.data() + s.rxOff, part);
      n += part;
      s.rxOff += part;
      if (s.rxOff == front.size()) {
        s.rx.pop_front();
        s.rxOff = 0;
      }
    }
    s.rxBytes -= n;
    s.consumed += n;
    // Give the window back in steps, or at once when the reader caught up.
    if (s.rxBytes == 0 || s.consumed >= 64 * 1024) s.scheduleRecvedLocked();
    return n;
  }

  Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    auto& s = *s_;
    std::unique_lock lock(s.mu);
    std::size_t done = 0;
    while (done < data.size() || data.empty()) {
      if (s.userClosed || s.writeShut) return netClosedError();
      if (s.err) return *s.err;
      if (DeadlineClock::now() >= s.writeDeadline) return netTimeoutError();
      if (data.empty()) return std::size_t{0};
      if (s.txBytes < TcpState::kSendBuffer) {
        std::size_t part = std::min(data.size() - done, TcpState::kSendBuffer - s.txBytes);
        s.tx.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                          data.begin() + static_cast<std::ptrdiff_t>(done + part));
        s.txBytes += part;
        done += part;
        s.schedulePumpLocked();
        continue;
      }
      waitWithDeadline(s.cv, lock, s.writeDeadline,
                       [&] { return s.userClosed || s.writeShut || s.err || s.txBytes < TcpState::kSendBuffer; });
    }
    return done;
  }

  Status close() override {
    auto& s = *s_;
    {
      std::lock_guard lock(s.mu);
      if (s.userClosed) return {};
      s.userClosed = true;
      // Unread data is dropped; its window goes back to the peer so that the
      // close ends in FIN rather than a reset.
      s.consumed += s.rxBytes;
      s.rx.clear();
      s.rxBytes = 0;
      s.rxOff = 0;
    }
    // The mutex is released by now, as it must be: startClose() takes it on the core thread while
    // this thread waits.
    s.cv.notify_all();
    // Started before returning, so that the core holds the connection only
    // while lwIP still needs it for the close.
    s.core.call([&] { s_->startClose(); });
    return {};
  }

  Status closeWrite() override {
    auto& s = *s_;
    std::lock_guard lock(s.mu);
    if (s.userClosed) return netClosedError();
    if (s.err) return *s.err;
    if (!s.writeShut) {
      // Only the sending side ends; reads go on. Writers blocked for room are woken below and
      // return a closed error.
      s.writeShut = true;
      s.schedulePumpLocked();
    }
    s.cv.notify_all();
    return {};
  }

  void setDeadline(DeadlineClock::time_point t) override {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  void setReadDeadline(DeadlineClock::time_point t) override { setStateDeadline(*s_, &TcpState::readDeadline, t); }
  void setWriteDeadline(DeadlineClock::time_point t) override { setStateDeadline(*s_, &TcpState::writeDeadline, t); }

  // Read without the lock: both addresses are set before the connection is handed to a caller.
  TcpAddr localAddr() const override { return s_->local; }
  TcpAddr remoteAddr() const override { return s_->remote; }

 private:
  std::shared_ptr<TcpState> s_;
};

}  // namespace

std::unique_ptr<StreamConn> makeStreamConn(std::shared_ptr<TcpState> s) {
  return std::make_unique<TcpConn>(std::move(s));
}

Result<std::shared_ptr<TcpState>> dialTcp(const std::shared_ptr<StackState>& stack, const Context& ctx,
                                          const IpAddr& ip, std::uint16_t port) {
  if (auto e = ctx.err()) return *e;
  auto t = std::make_shared<TcpState>(stack);
  std::optional<Error> startErr = stack->core.call([&]() -> std::optional<Error> {
    if (!stack->open) return netClosedError();
    tcp_pcb* p = tcp_new_ip_type(IPADDR_TYPE_V6);
    if (p == nullptr) return lwipError(ERR_MEM);
    tcp_bind_netif(p, &stack->netif);
    ip_addr_t local = toLwip(stack->addr);
    // Port 0 lets lwIP choose a free port, which is read back into local below.
    if (err_t e = tcp_bind(p, &local, 0); e != ERR_OK) {
      tcp_abort(p);
      return lwipError(e);
    }
    // Attached before connecting, so that a failed attempt reaches onErr. From here on cleanup
    // goes through abortPcb() rather than a bare tcp_abort.
    t->attach(p);
    ip_addr_t remote = toLwip(ip);
    if (err_t e = tcp_connect(p, &remote, port, TcpState::onConnected); e != ERR_OK) {
      t->abortPcb();
      return lwipError(e);
    }
    t->local = {stack->addr, p->local_port};
    t->remote = {IpAddr::v6(ip.bytes()), port};
    return std::nullopt;
  });
  if (startErr) return *startErr;

  // The caller's context bounds the attempt.
  auto done = ctx.onDone([t] {
    { std::lock_guard lock(t->mu); }
    t->cv.notify_all();
  });
  bool connected;
  std::optional<Error> failure;
  {
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->connected || t->err || ctx.done(); });
    // A connection that was made and then reset before this thread woke counts as failed.
    connected = t->connected && !t->err;
    if (!connected) failure = t->err;
  }
  done.stop();
  if (connected) return t;
  // Needed when the context ended the wait, even if the handshake completes just now; after onErr
  // there is no pcb left and this does nothing.
  stack->core.call([&] { t->abortPcb(); });
  if (failure) return *failure;
  return *ctx.err();
}

// ---- listeners ----

err_t ListenerState::onAccept(void* arg, tcp_pcb* p, err_t e) {
  auto* l = static_cast<ListenerState*>(arg);
  if (l == nullptr || e != ERR_OK || p == nullptr) return ERR_VAL;
  {
    // One lock for the check and the queueing: a close() between the two
    // would take the queue before this connection joined it, and the
    // connection would stay open with nobody to accept or reset it.
    std::lock_guard lock(l->mu);
    if (l->closed || l->ready.size() >= kBacklog) {
      tcp_abort(p);
      return ERR_ABRT;
    }
    auto t = std::make_shared<TcpState>(l->stack);
    t->attach(p);
    // No onConnected follows for an accepted connection; without this, onErr would report a reset
    // as a refused connection.
    t->connected = true;
    t->local = {l->stack->addr, p->local_port};
    t->remote = {fromLwip(p->remote_ip), p->remote_port};
    l->ready.push_back(std::move(t));
  }
  l->cv.notify_all();
  return ERR_OK;
}

void ListenerState::closePcb() {
  // self.reset() may drop the last reference while this method is still running.
  auto keep = shared_from_this();
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_accept(pcb, nullptr);
    tcp_close(pcb);
    pcb = nullptr;
  }
  stack->sockets.erase(this);
  self.reset();
}

void ListenerState::abortByStack() {
  auto keep = shared_from_this();
  closePcb();
  {
    std::lock_guard lock(mu);
    // The queue is left alone, and accept() looks at it before err, so connections already queued
    // are still handed out.
    if (!err) err = netClosedError();
  }
  cv.notify_all();
}

Result<std::shared_ptr<ListenerState>> listenTcp(const std::shared_ptr<StackState>& stack, std::uint16_t port) {
  auto l = std::make_shared<ListenerState>(stack);
  std::optional<Error> e = stack->core.call([&]() -> std::optional<Error> {
    if (!stack->open) return netClosedError();
    tcp_pcb* p = tcp_new_ip_type(IPADDR_TYPE_V6);
    if (p == nullptr) return lwipError(ERR_MEM);
    tcp_bind_netif(p, &stack->netif);
    ip_addr_t local = toLwip(stack->addr);
    if (err_t be = tcp_bind(p, &local, port); be != ERR_OK) {
      tcp_abort(p);
      return lwipError(be);
    }
    err_t le = ERR_OK;
    // On success lwIP frees p and returns a smaller listening pcb, so only lp may be used after
    // this; on failure p is still ours to abort.
    tcp_pcb* lp = tcp_listen_with_backlog_and_err(p, TCP_DEFAULT_LISTEN_BACKLOG, &le);
    if (lp == nullptr) {
      tcp_abort(p);
      return lwipError(le);
    }
    l->pcb = lp;
    // Keeps the listener alive for the raw pointer given to tcp_arg, until closePcb() resets it.
    l->self = l;
    l->local = {stack->addr, lp->local_port};
    tcp_arg(lp, l.get());
    tcp_accept(lp, ListenerState::onAccept);
    stack->sockets.insert(l.get());
    return std::nullopt;
  });
  if (e) return *e;
  return l;
}

}  // namespace tv::overlay::detail

namespace tv::overlay {

TcpListener::~TcpListener() { (void)close(); }

Result<std::unique_ptr<StreamConn>> TcpListener::accept(const Context& ctx) {
  auto& l = *s_;
  auto done = ctx.onDone([s = s_] {
    { std::lock_guard lock(s->mu); }
    s->cv.notify_all();
  });
  std::unique_lock lock(l.mu);
  l.cv.wait(lock, [&] { return !l.ready.empty() || l.closed || l.err || ctx.done(); });
  if (l.closed) return netClosedError();
  // A queued connection wins over a stack error or an ended context.
  if (!l.ready.empty()) {
    auto t = std::move(l.ready.front());
    l.ready.pop_front();
    // Unlocked before the callback is stopped, since that callback takes the same mutex. On the
    // other returns lock, declared after done, is released first.
    lock.unlock();
    done.stop();
    return detail::makeStreamConn(std::move(t));
  }
  if (l.err) return *l.err;
  return *ctx.err();
}

Status TcpListener::close() {
  std::deque<std::shared_ptr<detail::TcpState>> pending;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    // Taken under the same lock that sets closed, so onAccept either queued its connection in time
    // to be reset here or sees the flag and resets it itself.
    pending.swap(s_->ready);
  }
  s_->cv.notify_all();
  s_->core.call([&] {
    s_->closePcb();
    for (auto& t : pending) t->abortPcb();
  });
  return {};
}

TcpAddr TcpListener::addr() const { return s_->local; }

}  // namespace tv::overlay
