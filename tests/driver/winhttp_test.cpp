// The WinHTTP client and ensure() against an HTTP server of the test's own on
// the loopback interface.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "driver/driver.h"
#include "driver/helpers.h"
#include "driver/messages.h"

namespace tv::driver::test {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// One thread accepts; each connection gets a thread that reads the request
// head and hands the path to the handler. Every answer closes the connection.
class LocalServer {
 public:
  using Handler = std::function<void(const std::string& path, tcp::socket& s, const std::atomic<bool>& stopping)>;

  // Port 0 lets the system choose a free port, which is read back for url(). The thread starts in
  // the body, when the members it uses have all been constructed.
  explicit LocalServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters: the flag is set before the poke, so the woken accept sees it and returns.
  // The accept thread is joined next because it is the one that adds to connections_; after that
  // the list is final and can be walked. A handler has to return once stopping is set or its
  // client has gone, or the last join would hang.
  ~LocalServer() {
    stopping_ = true;
    {
      // Wakes the blocked accept.
      tcp::socket poke(io_);
      std::error_code ec;
      poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    }
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket s(io_);
      std::error_code ec;
      acceptor_.accept(s, ec);
      // Tested after accept, so the destructor's own connection is dropped here and gets no thread
      // or entry in paths_.
      if (stopping_ || ec) return;
      // No lock is needed, as the destructor reads the list only after joining this thread. The
      // socket moves into the lambda, which is mutable so that serve can take it by reference.
      connections_.emplace_back([this, s = std::move(s)]() mutable { serve(s); });
    }
  }

  void serve(tcp::socket& s) {
    std::string head;
    std::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    // For "GET /huge HTTP/1.1" the start is 4 and the next space is at 9, which leaves "/huge".
    auto start = head.find(' ') + 1;
    std::string path = head.substr(start, head.find(' ', start) - start);
    {
      // Recorded before the handler answers, so a client that has received an answer can rely on
      // finding its path in the list.
      std::lock_guard lk(mu_);
      paths_.push_back(path);
    }
    handler_(path, s, stopping_);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  Handler handler_;
  // Declared before the acceptor, which is constructed from it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// False means the connection is gone; the handlers use this to end their loops and to skip the
// body when the head did not get out.
bool send(tcp::socket& s, std::string_view data) {
  std::error_code ec;
  asio::write(s, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool send(tcp::socket& s, const Bytes& data) {
  return send(s, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The length is a promise, not a measurement: the slow answers announce far more than they send,
// which keeps the client waiting for the rest.
std::string okHead(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// Sends a byte every 50 ms until the client goes away or the server stops.
void trickle(tcp::socket& s, const std::atomic<bool>& stopping) {
  while (!stopping && send(s, std::string_view("w"))) std::this_thread::sleep_for(50ms);
}

class WinHttpTest : public ::testing::Test {
 protected:
  WinHttpTest()
      : server_([this](const std::string& path, tcp::socket& s, const std::atomic<bool>& stopping) {
          answer(path, s, stopping);
        }) {}

  void answer(const std::string& path, tcp::socket& s, const std::atomic<bool>& stopping) {
    if (path == "/good/wintun.zip") {
      send(s, okHead(release.archive.size())) && send(s, release.archive);
    } else if (path == "/huge") {
      // 17 MiB, more than the client may take.
      const std::size_t total = 17u << 20;
      if (!send(s, okHead(total))) return;
      Bytes chunk(1 << 16, 'h');
      for (std::size_t sent = 0; sent < total && !stopping && send(s, chunk);) sent += chunk.size();
    } else if (path == "/slow") {
      // At one byte every 50 ms the promised million would take about 14 hours, so the client's
      // limit has to end the transfer.
      if (send(s, okHead(1000000))) trickle(s, stopping);
    } else if (path == "/stall") {
      if (send(s, okHead(1000000)) && send(s, std::string(1000, 's'))) {
        // Signalled after the head and 1000 bytes were written, so the test can cancel with the
        // answer under way. A promise can be set once, which allows one request for this path per
        // test.
        bodyStarted.set_value();
        trickle(s, stopping);
      }
    } else {
      send(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  HttpClientMaker clientWithLimit(std::chrono::milliseconds limit) {
    return [limit] { return makeHttpClient(limit); };
  }

  // Records a failure and returns null when no client can be made, so callers assert on the
  // pointer before they use it.
  std::unique_ptr<HttpClient> client(std::chrono::milliseconds limit = 30s) {
    auto c = makeHttpClient(limit);
    if (!c) ADD_FAILURE() << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // The folder and the watched file system belong to the fixture, so a second call in the same
  // test finds what the first one stored.
  Result<std::string> ensure(const Settings& settings) {
    return ensureWith(
        Context::background(), dataDir, [this](const std::string& t) { progress.push_back(t); }, settings, fs,
        clientWithLimit(30s));
  }

  // Declared before the server, so the archive is still there while the server's destructor waits
  // for threads that may be sending it.
  Release release = makeRelease();
  LocalServer server_;
  std::promise<void> bodyStarted;
  TempDir tmp;
  std::string dataDir = tmp.sub("data");
  std::string driverDir = joinPath(dataDir, "driver-0.14.1-amd64");
  WatchedFs fs;
  std::vector<std::string> progress;
};

TEST_F(WinHttpTest, DownloadsFromTheSecondSourceAfterA404ThenServesFromTheCache) {
  Settings settings = release.settings;
  // The server does not know this path and answers 404, which forces the move to the second
  // address.
  settings.mirrorUrl = server_.url("/mirror/wintun.zip");
  settings.officialUrl = server_.url("/good/wintun.zip");
  auto path = ensure(settings);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, joinPath(driverDir, "wintun.dll"));
  EXPECT_EQ(progress, (std::vector<std::string>{"Загрузка Wintun: " + settings.mirrorUrl,
                                                "Загрузка Wintun: " + settings.officialUrl}));
  EXPECT_EQ(server_.paths(), (std::vector<std::string>{"/mirror/wintun.zip", "/good/wintun.zip"}));
  EXPECT_EQ(readAll(joinPath(driverDir, "wintun.dll")), release.library);
  EXPECT_EQ(readAll(joinPath(driverDir, "LICENSE.txt")), release.licence);
  EXPECT_EQ(readAll(joinPath(driverDir, "wintun.zip")), release.archive);

  // The second run needs no network.
  progress.clear();
  // Counts from the download are dropped, so anything found below was written by the second run.
  // The server's list is kept instead, and its size must remain 2.
  fs.writes.clear();
  ASSERT_TRUE(ensure(settings));
  EXPECT_EQ(server_.paths().size(), 2u);
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(fs.writes.empty());
}

TEST_F(WinHttpTest, TheCopyBesideTheProgramRestoresAChangedLibraryWithoutNetwork) {
  std::filesystem::create_directories(tmp.sub("exe"));
  fs.exeDir = tmp.sub("exe");
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);
  ASSERT_TRUE(fs.makeDirs(driverDir));
  // Written around the watched file system, so fs.writes holds what ensure() itself writes.
  writeAll(joinPath(driverDir, "wintun.dll"), bytesFrom("MZ something else"));
  writeAll(joinPath(driverDir, "LICENSE.txt"), release.licence);
  Settings settings = release.settings;
  // A working address, so the empty request list below shows that the network was not needed
  // rather than not available.
  settings.officialUrl = server_.url("/good/wintun.zip");

  ASSERT_TRUE(ensure(settings));
  EXPECT_EQ(readAll(joinPath(driverDir, "wintun.dll")), release.library);
  EXPECT_EQ(readAll(joinPath(driverDir, "wintun.zip")), release.archive);
  // The licence already had the right content and must not be written again, hence its absence
  // from the map.
  EXPECT_EQ(fs.writes, (std::map<std::string, int>{{"wintun.dll", 1}, {"wintun.zip", 1}}));
  EXPECT_TRUE(server_.paths().empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(WinHttpTest, ABodyOver16MiBIsCutOff) {
  auto c = client();
  ASSERT_TRUE(c);
  auto body = downloadFrom(Context::background(), *c, server_.url("/huge"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), kTextArchiveTooLarge);

  // The client itself stops at the limit it is given.
  auto r = c->get(Context::background(), server_.url("/huge"));
  ASSERT_TRUE(r) << r.error().message();
  // Asks for one byte more than an archive may have. The server offers more than that, so the size
  // of the result comes from the limit and not from the end of the body.
  auto part = (*r)->readBody(kMaxArchiveSize + 1);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->size(), kMaxArchiveSize + 1);
}

// Bytes keep arriving every 50 ms, so a timeout on silence would not fire; the test passes only if
// the limit covers the whole request.
TEST_F(WinHttpTest, ASlowBodyRunsIntoThePerRequestLimit) {
  auto c = client(1s);
  ASSERT_TRUE(c);
  auto body = downloadFrom(Context::background(), *c, server_.url("/slow"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(kTimeout)) << body.error().message();
}

TEST_F(WinHttpTest, CancellingDuringTheBodyReturnsTheContextsError) {
  // The limit is far longer than the test should take, so that the error comes from the
  // cancellation and not from the time running out.
  auto c = client(60s);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    bodyStarted.get_future().wait();
    cancel();
  });
  auto body = downloadFrom(ctx, *c, server_.url("/stall"));
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(kCanceled)) << body.error().message();
}

TEST_F(WinHttpTest, TransportAndAddressErrorsComeBackAsTheClientsErrors) {
  auto c = client();
  ASSERT_TRUE(c);
  // A port nobody listens on: take one and give it back.
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  // Three ways to fail before any answer: a refused connection, text that is no address, and a
  // scheme that is not HTTP. The check asks for a Windows error code and leaves its value open.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/wintun.zip", std::string("not a url"),
                                 std::string("ftp://127.0.0.1/wintun.zip")}) {
    SCOPED_TRACE(url);
    auto body = downloadFrom(Context::background(), *c, url);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().windowsCode()) << body.error().message();
  }
}

}  // namespace
}  // namespace tv::driver::test
