// Getting a verified Wintun release archive and keeping the driver folder in
// line with it. Platform code lies behind the HttpClient and FileSystem seams.
#include "driver/driver.h"

#include "driver/build_settings.h"
#include "driver/messages.h"

namespace tv::driver {

Settings buildSettings() {
  return Settings{TORVANE_WINTUN_SHA256, TORVANE_WINTUN_MIRROR_URL, TORVANE_WINTUN_OFFICIAL_URL};
}

Result<Bytes> downloadFrom(const Context& ctx, HttpClient& client, const std::string& url) {
  auto response = client.get(ctx, url);
  if (!response) return std::move(response).error();
  // The response closes its body when it goes out of scope, on every path.
  std::unique_ptr<HttpResponse> r = std::move(*response);
  if (r->status() != 200) return Error("HTTP " + std::to_string(r->status()));
  auto body = r->readBody(kMaxArchiveSize + 1);
  if (!body) return std::move(body).error();
  if (body->size() > kMaxArchiveSize) return Error(kTextArchiveTooLarge);
  return body;
}

Result<Bytes> downloadVerified(const Context& ctx, HttpClient& client, const std::vector<std::string>& urls,
                               const std::function<Status(std::span<const std::uint8_t>)>& check,
                               const Progress& progress) {
  std::string failures;
  for (const auto& url : urls) {
    if (auto err = ctx.err()) return *err;
    if (progress) progress(kTextDownloading + url);
    auto body = downloadFrom(ctx, client, url);
    Status checked;
    if (body) checked = check(*body);
    if (body && checked) return body;
    const Error& failure = body ? checked.error() : body.error();
    if (!failures.empty()) failures += '\n';
    failures += url + ": " + failure.message();
  }
  if (auto err = ctx.err()) return *err;
  return Error(failures).wrap(kTextDownloadFailed);
}

Result<Bytes> download(const Context& ctx, HttpClient& client, const Settings& settings, const Progress& progress) {
  // An empty URL means that source is not configured (there is no official
  // mirror, so by default only the official site is tried).
  std::vector<std::string> urls;
  for (const auto* url : {&settings.mirrorUrl, &settings.officialUrl}) {
    if (!url->empty()) urls.push_back(*url);
  }
  auto check = [&](std::span<const std::uint8_t> archive) -> Status {
    if (auto files = extract(archive, settings.expectedDigest); !files) return std::move(files).error();
    return {};
  };
  return downloadVerified(ctx, client, urls, check, progress);
}

Result<std::string> ensureWith(const Context& ctx, const std::string& dataDir, const Progress& progress,
                               const Settings& settings, FileSystem& fs, const HttpClientMaker& makeClient) {
  const std::string dir = joinPath(dataDir, kDriverDirName);

  // A missing or unreadable file is as good as an empty one: it fails the digest.
  auto readOrEmpty = [&](const std::string& path) {
    auto bytes = fs.readFile(path, kMaxArchiveSize + 1);
    return bytes ? std::move(*bytes) : Bytes();
  };

  // The cache, else the copy beside the program, else the network. The
  // beside-the-program copy is tried quietly: any failure there only means
  // it cannot be used. Reading needs no trust in the folder: the digest
  // decides.
  Bytes archive = readOrEmpty(joinPath(dir, kCacheName));
  auto files = extract(archive, settings.expectedDigest);
  auto exeDir = fs.executableDir();
  if (!files && exeDir) {
    Bytes beside = readOrEmpty(joinPath(*exeDir, kBesideExeName));
    if (auto fromBeside = extract(beside, settings.expectedDigest)) {
      archive = std::move(beside);
      files = std::move(fromBeside);
    }
  }
  bool downloaded = false;
  if (!files) {
    auto client = makeClient();
    if (!client) return std::move(client).error();
    auto body = download(ctx, **client, settings, progress);
    if (!body) return std::move(body).error();
    archive = std::move(*body);
    files = extract(archive, settings.expectedDigest);
    if (!files) return std::move(files).error();
    downloaded = true;
  }

  auto makeDriverDir = [&]() -> Status {
    if (auto st = fs.makeDirs(dir); !st) return st;
    for (const std::string* folder : {&dataDir, &dir}) {
      if (auto st = fs.checkPrivate(*folder); !st) return st;
    }
    return {};
  };

  // An installed copy: the program's folder is one only administrators can
  // change and its wintun.dll is the verified one. Nothing else is written
  // then but a downloaded archive into the cache, so that the next
  // connection needs no network (a failure there only costs that).
  if (exeDir && fs.checkPrivate(*exeDir)) {
    const std::string installed = joinPath(*exeDir, kLibraryName);
    if (fs.loadLibrary(installed, files->library)) {
      if (downloaded && makeDriverDir()) (void)fs.writeFile(joinPath(dir, kCacheName), archive);
      return installed;
    }
  }

  if (auto st = makeDriverDir(); !st) return std::move(st).error();
  const std::pair<std::string_view, const Bytes*> outputs[] = {
      {kLibraryName, &files->library}, {kLicenceName, &files->licence}, {kCacheName, &archive}};
  for (const auto& [name, bytes] : outputs) {
    const std::string path = joinPath(dir, name);
    auto now = fs.readFile(path, bytes->size() + 1);
    if (now && *now == *bytes) continue;
    if (auto st = fs.writeFile(path, *bytes); !st) return std::move(st).error();
  }
  const std::string library = joinPath(dir, kLibraryName);
  if (auto st = fs.loadLibrary(library, files->library); !st) return std::move(st).error();
  return library;
}

}  // namespace tv::driver
