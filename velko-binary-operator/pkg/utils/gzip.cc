/*
 * Compresses a file into one gzip member and decompresses gzip files that may hold several
 * concatenated members, streaming each through a zlib z_stream with fixed heap buffers. Both
 * functions open the source first and release the stream through a unique_ptr guard. Once the
 * destination is open, every path ends in CloseBoth, so both files are closed. Decompress reads
 * and checks the two magic bytes before it creates the destination.
 */
#include "velko-binary-operator/pkg/utils/gzip.h"

#include <zlib.h>

#include <memory>
#include <string>

#include "kit/common/error.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {

namespace {

constexpr std::size_t kInBuffer = 4096;        // the source is read in pieces of this size
constexpr std::size_t kOutBuffer = 256 * 1024;  // compressed or inflated bytes per write
// Adding 16 to the window bits makes deflate write the gzip wrapper instead of zlib's, and makes
// inflate accept only that wrapper.
constexpr int kGzipWindow = 15 + 16;           // deflate window 2^15, gzip wrapper

// Prefers the message zlib left on the stream and falls back to the generic text for the return
// code when there is none.
kit::Error ZlibError(std::string_view what, const z_stream& z, int rc) {
  return kit::PlainErrorf("gzip: %s: %s", what, z.msg != nullptr ? z.msg : zError(rc));
}

// Both files are closed whatever happened, then the first failure wins in this order: the
// streaming result, closing dest, closing src, so a later close never hides an earlier error.
kit::Result<void> CloseBoth(kit::Result<void> result, File& out, File& in) {
  auto closed_out = out.Close();
  auto closed_in = in.Close();
  if (!result) return result;
  if (!closed_out) return closed_out;
  return closed_in;
}

}  // namespace

kit::Result<void> Compress(std::string_view src, std::string_view dest) {
  auto in = File::Open(src, File::kRead);
  if (!in) return kit::Fail(std::move(in).error());
  // Compressed binlogs are copies of the database's changes: the owner's only.
  auto out = File::Open(dest, File::kWrite | File::kCreate | File::kTruncate, 0600);
  if (!out) return kit::Fail(std::move(out).error());

  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return CloseBoth(kit::Fail(ZlibError("init", z, rc)), *out, *in);
  // deflateEnd runs on every return from here on; before this point a failed init has nothing to
  // free.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  gz_header header{};  // no name, no comment, modification time 0
  header.os = 3;       // Unix
  deflateSetHeader(&z, &header);

  std::unique_ptr<unsigned char[]> ibuf(new unsigned char[kInBuffer]);
  std::unique_ptr<unsigned char[]> obuf(new unsigned char[kOutBuffer]);
  auto write_out = [&](std::size_t n) {
    return out->WriteAll(std::string_view(reinterpret_cast<char*>(obuf.get()), n));
  };
  z.next_out = obuf.get();
  z.avail_out = static_cast<uInt>(kOutBuffer);
  kit::Result<void> result;
  while (result) {
    auto got = in->Read(reinterpret_cast<char*>(ibuf.get()), kInBuffer);
    if (!got) {
      result = kit::Fail(std::move(got).error());
      break;
    }
    // A read of 0 bytes marks the end of the source, so an empty source goes straight to Z_FINISH
    // and still yields a complete header, an empty deflate stream and a trailer.
    const int flush = *got == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = ibuf.get();
    z.avail_in = static_cast<uInt>(*got);
    // The output buffer is written only when full, and once more at the end.
    do {
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        result = kit::Fail(ZlibError("deflate", z, rc));
        break;
      }
      if (z.avail_out == 0) {
        result = write_out(kOutBuffer);
        z.next_out = obuf.get();
        z.avail_out = static_cast<uInt>(kOutBuffer);
      }
    } while (result && (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END)));
    if (flush == Z_FINISH) {
      // Only the filled part of the last buffer is written, e.g. 1000 bytes still free out of
      // 262144 writes 261144.
      if (result) result = write_out(kOutBuffer - z.avail_out);
      break;
    }
  }
  return CloseBoth(std::move(result), *out, *in);
}

kit::Result<void> Decompress(std::string_view src, std::string_view dest) {
  auto in = File::Open(src, File::kRead);
  if (!in) return kit::Fail(std::move(in).error());

  std::unique_ptr<unsigned char[]> ibuf(new unsigned char[kOutBuffer]);
  std::size_t have = 0;
  // The first two bytes decide before anything is written.
  while (have < 2) {
    auto got = in->Read(reinterpret_cast<char*>(ibuf.get()) + have, kOutBuffer - have);
    if (!got) return kit::Fail(std::move(got).error());
    if (*got == 0) break;
    have += *got;
  }
  // An empty source fails as EOF, and one byte or wrong magic bytes fail as an invalid header, all
  // before dest is opened.
  if (have == 0) return kit::Fail(kit::Error("EOF"));
  if (have < 2 || ibuf[0] != 0x1f || ibuf[1] != 0x8b) return kit::Fail(kit::Error("gzip: invalid header"));

  auto out = File::Open(dest, File::kWrite | File::kCreate | File::kTruncate, 0600);
  if (!out) return kit::Fail(std::move(out).error());

  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindow);
  if (rc != Z_OK) return CloseBoth(kit::Fail(ZlibError("init", z, rc)), *out, *in);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::unique_ptr<unsigned char[]> obuf(new unsigned char[kOutBuffer]);

  kit::Result<void> result;
  z.next_in = ibuf.get();
  z.avail_in = static_cast<uInt>(have);
  bool in_member = true;  // inside a member, or at its very start
  bool out_full = false;  // the last inflate filled the output: more may be pending
  while (result) {
    // After an inflate that filled the output, zlib may still hold output for the member, so it is
    // drained before reading; otherwise an EOF read here would end the loop with in_member set and
    // report a complete file as truncated.
    if (z.avail_in == 0 && !(in_member && out_full)) {
      auto got = in->Read(reinterpret_cast<char*>(ibuf.get()), kOutBuffer);
      if (!got) {
        result = kit::Fail(std::move(got).error());
        break;
      }
      if (*got == 0) break;
      z.next_in = ibuf.get();
      z.avail_in = static_cast<uInt>(*got);
    }
    if (!in_member) {
      // Another member follows the one just ended.
      out_full = false;
      // Only the first magic byte is checked here and inflate rejects the rest of a bad header;
      // bytes after the last member that do not start with 0x1f fail this way.
      if (z.next_in[0] != 0x1f) {
        result = kit::Fail(kit::Error("gzip: invalid header"));
        break;
      }
      // The reset keeps the gzip window setting from inflateInit2 and starts a fresh member with
      // its own checksum and length check.
      inflateReset(&z);
      in_member = true;
    }
    z.next_out = obuf.get();
    z.avail_out = static_cast<uInt>(kOutBuffer);
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible with the current input and output, so the
    // loop goes on and reads more; data errors such as a checksum mismatch end it.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      result = kit::Fail(ZlibError("inflate", z, rc));
      break;
    }
    const std::size_t produced = kOutBuffer - z.avail_out;
    out_full = z.avail_out == 0;
    if (produced > 0) {
      if (auto w = out->WriteAll(std::string_view(reinterpret_cast<char*>(obuf.get()), produced)); !w) {
        result = std::move(w);
        break;
      }
    }
    // Any input left after this member stays in z for the next one.
    if (rc == Z_STREAM_END) in_member = false;
  }
  // The source ended inside a member, e.g. a file cut in half.
  if (result && in_member) result = kit::Fail(kit::Error("unexpected EOF"));
  return CloseBoth(std::move(result), *out, *in);
}

}  // namespace velko::utils
