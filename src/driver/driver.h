// The Wintun driver library that the adapter loads.
//
// We never install Wintun. Before every connection ensure() makes sure that a
// verified copy of Wintun 0.14.1 for amd64 is loaded into the process and
// returns the full path it was loaded from; the adapter then loads that path
// again and gets the same module. The program runs as administrator, so the
// library is only ever loaded from a folder that only administrators can
// change, through a handle that keeps it from being changed between the
// check of its bytes and the load:
//
//   <program folder>\wintun.dll   an installed copy, used when the program's
//                                 folder is such a folder (an installation)
//                                 and the file equals the verified archive's
//   <dataDir>\driver-0.14.1-amd64\  otherwise; created with its parents, each
//                                 folder private (Windows: owner
//                                 Administrators, a protected DACL giving
//                                 SYSTEM and Administrators full control and
//                                 Users read; Linux: 0700)
//       wintun.dll    the library from the release archive
//       LICENSE.txt   its licence text
//       wintun.zip    the verified release archive, our cache
//
// A data folder or driver folder that exists already must be private too
// (owned by an administrator, no junction or symbolic link, nobody else may
// write into it or change it); otherwise the connection is refused.
//
// The release archive comes from that cache, else from "wintun-0.14.1.zip"
// beside the running program (only read, never written), else from the
// network: the mirror first, then the official site, one GET each, at most
// 16 MiB, each request limited to 45 s in all (connect, redirects, body).
// Whatever its origin, an archive is used only if its SHA-256 equals the
// expected digest; nothing of an unverified archive is ever opened. The DLL
// and the licence are then taken from it and written over the files in the
// driver folder whenever those differ (identical files are left alone), so a
// damaged or swapped wintun.dll is restored before each connection.
//
// Errors: the file system's own error when the folder cannot be made or a file
// cannot be written; the context's own error when it ends during downloads;
// otherwise the Russian texts of driver/messages.h. Progress texts are given
// only when a download is attempted, on the calling thread.
//
// The product calls the three-argument ensure() (Windows: build settings,
// WinHTTP, Win32 files) with machineDirectory(). Everything else here is
// portable and takes its settings, HTTP client and file system as arguments,
// so tests can drive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/text.h"

namespace tv::driver {

inline constexpr std::string_view kDriverDirName = "driver-0.14.1-amd64";
inline constexpr std::string_view kLibraryName = "wintun.dll";
inline constexpr std::string_view kLicenceName = "LICENSE.txt";
inline constexpr std::string_view kCacheName = "wintun.zip";
// The copy that may ship beside the program.
inline constexpr std::string_view kBesideExeName = "wintun-0.14.1.zip";
inline constexpr std::string_view kLibraryEntry = "wintun/bin/amd64/wintun.dll";
inline constexpr std::string_view kLicenceEntry = "wintun/LICENSE.txt";

// Largest archive taken from the network, and largest file taken from it.
inline constexpr std::size_t kMaxArchiveSize = 16u << 20;
inline constexpr std::size_t kMaxEntrySize = 16u << 20;
inline constexpr std::chrono::seconds kRequestLimit{45};

// Raised by the ZIP reader (minizip), with its English text.
inline constexpr ErrorKind kZipError{"zip"};

struct Settings {
  // SHA-256 of the official release archive, 64 lower-case hex digits.
  std::string expectedDigest;
  // Tried first. Empty: there is no mirror and this source is skipped.
  std::string mirrorUrl;
  // Tried second (skipped as well when empty).
  std::string officialUrl;
};

// The values this program was built with (CMake cache variables
// TORVANE_WINTUN_SHA256, TORVANE_WINTUN_MIRROR_URL, TORVANE_WINTUN_OFFICIAL_URL).
Settings buildSettings();

using Progress = std::function<void(const std::string&)>;

// ---- Seams ------------------------------------------------------------------

// One answered GET. Destroying it closes the body.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // The body up to its end, but never more than limit bytes.
  virtual Result<Bytes> readBody(std::size_t limit) = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends a GET for url bound to ctx: when ctx ends, the request in progress
  // (also while its body is read) is aborted and its error is ctx's error.
  virtual Result<std::unique_ptr<HttpResponse>> get(const Context& ctx, const std::string& url) = 0;
};

using HttpClientMaker = std::function<Result<std::unique_ptr<HttpClient>>()>;

// The few file operations ensure needs.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates path and its missing parents, each folder it makes private (see
  // above); an existing folder is fine (whether it is private is
  // checkPrivate's to say).
  virtual Status makeDirs(const std::string& path) = 0;
  // Whether only administrators (Linux: this user or root) can change the
  // folder: it is a real folder (no junction or symbolic link), owned by
  // one of them, and nobody else may add, replace or delete what is in it,
  // nor change its owner or access. kTextNotPrivate naming it when not.
  virtual Status checkPrivate(const std::string& dir) = 0;
  // Opens the file so that nobody can write, delete or rename it, checks
  // through that handle that it holds exactly `expected`, and (Windows)
  // loads it as a library for the life of the process before the handle is
  // closed. kTextLibraryChanged when the bytes differ; nothing is loaded then.
  virtual Status loadLibrary(const std::string& path, std::span<const std::uint8_t> expected) = 0;
  // At most limit bytes of the file.
  virtual Result<Bytes> readFile(const std::string& path, std::size_t limit) = 0;
  // Creates or replaces the file with data (0600, never read-only).
  virtual Status writeFile(const std::string& path, std::span<const std::uint8_t> data) = 0;
  // The folder that holds the running program.
  virtual Result<std::string> executableDir() = 0;
};

std::unique_ptr<FileSystem> systemFileSystem();
// Windows only: checkPrivate's judgement of a folder's security descriptor
// (its owner and DACL; a SECURITY_DESCRIPTOR): the owner is SYSTEM,
// Administrators or TrustedInstaller, and no ACE grants anyone else a right
// to change the folder or what it holds (ACEs that only pass on to what a
// creator makes inside, for CREATOR OWNER or CREATOR GROUP, aside).
Status checkFolderDescriptor(const void* securityDescriptor, const std::string& shown);
// Windows only: the machine's folder for the driver, %ProgramData%\Torvane
// (ensure makes it private when missing and refuses it when it is not).
Result<std::string> machineDirectory();
// dir and name joined with the platform's separator.
std::string joinPath(const std::string& dir, std::string_view name);

// Windows only: WinHTTP with the system's proxy settings; limit bounds each
// request from connecting to the last byte of its body.
Result<std::unique_ptr<HttpClient>> makeHttpClient(std::chrono::milliseconds limit);

// ---- Operations -------------------------------------------------------------

struct Extracted {
  Bytes library;
  Bytes licence;
};

// Checks archive against expectedDigest, then takes the library and the
// licence out of it.
Result<Extracted> extract(std::span<const std::uint8_t> archive, std::string_view expectedDigest);

// One GET: the body of a 200 answer, at most kMaxArchiveSize bytes.
Result<Bytes> downloadFrom(const Context& ctx, HttpClient& client, const std::string& url);

// The first body, in the order of urls, that downloads and passes check.
Result<Bytes> downloadVerified(const Context& ctx, HttpClient& client, const std::vector<std::string>& urls,
                               const std::function<Status(std::span<const std::uint8_t>)>& check,
                               const Progress& progress);

// The release archive from the mirror, else the official site, verified.
Result<Bytes> download(const Context& ctx, HttpClient& client, const Settings& settings, const Progress& progress);

// ensure over given seams; makeClient is called only when a download is needed.
Result<std::string> ensureWith(const Context& ctx, const std::string& dataDir, const Progress& progress,
                               const Settings& settings, FileSystem& fs, const HttpClientMaker& makeClient);

// Windows only: the product's entry point, with buildSettings(), WinHTTP
// (kRequestLimit per request) and the real files.
Result<std::string> ensure(const Context& ctx, const std::string& dataDir, const Progress& progress);

}  // namespace tv::driver
