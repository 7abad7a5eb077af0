// Verifying the release archive and taking the two files out of it. The
// digest is checked before minizip sees a single byte; minizip then reads the
// archive straight from memory through the stream functions below.
#include <minizip/unzip.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "driver/driver.h"
#include "driver/messages.h"

namespace tv::driver {
namespace {

std::string sha256Hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr)) return {};
  return hexEncode(std::span(md.data(), n));
}

Error zipError(int code) {
  const char* text = nullptr;
  switch (code) {
    case UNZ_ERRNO:
      text = "zip: read error";
      break;
    case UNZ_PARAMERROR:
      text = "zip: invalid parameter";
      break;
    case UNZ_BADZIPFILE:
      text = "zip: not a valid zip file";
      break;
    case UNZ_INTERNALERROR:
      text = "zip: internal error";
      break;
    case UNZ_CRCERROR:
      text = "zip: checksum error";
      break;
    case Z_DATA_ERROR:
      text = "zip: corrupt compressed data";
      break;
    case Z_MEM_ERROR:
      text = "zip: out of memory";
      break;
    case Z_STREAM_ERROR:
      text = "zip: compressed stream error";
      break;
    default:
      return Error("zip: error " + std::to_string(code), kZipError);
  }
  return Error(text, kZipError);
}

// A read-only stream over the archive bytes for minizip.
struct MemoryStream {
  std::span<const std::uint8_t> data;
  ZPOS64_T pos = 0;
};

voidpf ZCALLBACK memOpen(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  static_cast<MemoryStream*>(opaque)->pos = 0;
  return opaque;
}

uLong ZCALLBACK memRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  ZPOS64_T left = s->data.size() - std::min<ZPOS64_T>(s->pos, s->data.size());
  uLong n = static_cast<uLong>(std::min<ZPOS64_T>(size, left));
  std::copy_n(s->data.data() + s->pos, n, static_cast<std::uint8_t*>(buf));
  s->pos += n;
  return n;
}

uLong ZCALLBACK memWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK memTell(voidpf, voidpf stream) { return static_cast<MemoryStream*>(stream)->pos; }

long ZCALLBACK memSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  ZPOS64_T base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->data.size();
      break;
    default:
      return -1;
  }
  if (offset > s->data.size() - base) return -1;
  s->pos = base + offset;
  return 0;
}

int ZCALLBACK memClose(voidpf, voidpf) { return 0; }
int ZCALLBACK memError(voidpf, voidpf) { return 0; }

struct UnzCloser {
  void operator()(void* f) const { unzClose(f); }
};

// The current entry, whole: its declared size checked first, at most
// kMaxEntrySize bytes read, then closed (which checks the CRC).
Result<Bytes> readEntry(unzFile zip, const unz_file_info64& info) {
  if (info.uncompressed_size > kMaxEntrySize) return Error(kTextEntryTooLarge);
  if (int rc = unzOpenCurrentFile(zip); rc != UNZ_OK) return zipError(rc);
  Bytes out(static_cast<std::size_t>(info.uncompressed_size));
  std::size_t got = 0;
  int rc = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() == kMaxEntrySize) break;
      out.resize(std::min(kMaxEntrySize, std::max<std::size_t>(out.size() * 2, 65536)));
    }
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(out.size() - got, 1u << 20));
    rc = unzReadCurrentFile(zip, out.data() + got, chunk);
    if (rc <= 0) break;
    got += static_cast<std::size_t>(rc);
  }
  int closed = unzCloseCurrentFile(zip);
  if (rc < 0) return zipError(rc);
  if (closed != UNZ_OK) return zipError(closed);
  out.resize(got);
  return out;
}

}  // namespace

Result<Extracted> extract(std::span<const std::uint8_t> archive, std::string_view expectedDigest) {
  if (sha256Hex(archive) != expectedDigest) return Error(kTextDigestMismatch);

  MemoryStream stream{archive};
  zlib_filefunc64_def io{};
  io.zopen64_file = memOpen;
  io.zread_file = memRead;
  io.zwrite_file = memWrite;
  io.ztell64_file = memTell;
  io.zseek64_file = memSeek;
  io.zclose_file = memClose;
  io.zerror_file = memError;
  io.opaque = &stream;
  std::unique_ptr<void, UnzCloser> zip(unzOpen2_64("wintun.zip", &io));
  if (!zip) return zipError(UNZ_BADZIPFILE);

  Extracted out;
  int rc = unzGoToFirstFile(zip.get());
  while (rc == UNZ_OK) {
    unz_file_info64 info{};
    char name[512];
    rc = unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return zipError(rc);
    std::string_view entry(name, std::min<std::size_t>(info.size_filename, sizeof name));
    Bytes* keep = nullptr;
    if (info.size_filename < sizeof name) {
      if (entry == kLibraryEntry) keep = &out.library;
      if (entry == kLicenceEntry) keep = &out.licence;
    }
    if (keep) {
      auto bytes = readEntry(zip.get(), info);
      if (!bytes) return std::move(bytes).error();
      *keep = std::move(*bytes);  // a later entry of the same name wins
    }
    rc = unzGoToNextFile(zip.get());
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return zipError(rc);
  if (out.library.empty() || out.licence.empty()) return Error(kTextMissingFiles);
  return out;
}

}  // namespace tv::driver
