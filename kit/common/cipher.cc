/*
 * Provides AES in six modes, RSA public-key encryption, fill (padding) schemes and random IVs over
 * OpenSSL's EVP interface. AES::Encrypt first adds fill with Padding, then sends ECB through
 * AESBlock and ECBMode::CryptBlocks, GCM through GcmSeal, and the other modes through Crypt;
 * Decrypt runs the same steps in reverse and removes the fill last with Unpadding. Crypt takes
 * keyed contexts from a per-thread ContextCache that keeps four of them and reloads only the IV on
 * a hit. AppendShortAesCbcSeal does the CBC chaining itself over a per-thread ECB context. Library
 * failures become error text by draining the thread's OpenSSL error queue.
 */
#include "kit/common/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "kit/common/error.h"

namespace kit {
namespace {

// The AES block size in bytes. It also sizes the tail buffers given to the final calls, and it is
// the shortest cipher text Decrypt accepts for modes other than ECB.
constexpr std::size_t kAesBlock = 16;
// The length of the GCM tag that GcmSeal appends after the cipher text and GcmOpen splits off
// again.
constexpr std::size_t kGcmTag = 16;

// One deleter serves the unique_ptrs of all four OpenSSL handle types; overload resolution picks
// the matching free function from the pointer type.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The text of the thread's pending library errors (the queue is emptied).
std::string LibraryError(std::string_view what) {
  // The result starts with `what`; with no pending library errors it is `what` alone.
  std::string text(what);
  unsigned long e = 0;
  bool first = true;
  // ERR_get_error pops the oldest error first. Two queued errors give "what: first; second".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    // ERR_error_string_n cuts each message to fit the 256-byte buffer.
    ERR_error_string_n(e, buf, sizeof(buf));
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

// Tags the text with kSystemInternalError, the code used for every library failure in this file.
Error Internal(std::string text) { return New(code::kSystemInternalError, Error(std::move(text))); }

// Encrypt and Decrypt must call this before CipherFor, because CipherFor maps every name it does
// not match to GCM.
bool KnownMode(std::string_view mode) {
  return mode == "ECB" || mode == "CBC" || mode == "CFB" || mode == "CTR" || mode == "OFB" ||
         mode == "GCM";
}

const EVP_CIPHER* CipherFor(std::string_view mode, std::size_t key_len) {
  // A 16-byte key picks AES-128 and a 24-byte key AES-192; any other length picks AES-256, so
  // callers must check the key length first.
  auto pick = [key_len](const EVP_CIPHER* c128, const EVP_CIPHER* c192, const EVP_CIPHER* c256) {
    return key_len == 16 ? c128 : key_len == 24 ? c192 : c256;
  };
  if (mode == "ECB") return pick(EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb());
  if (mode == "CBC") return pick(EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc());
  if (mode == "CFB") return pick(EVP_aes_128_cfb128(), EVP_aes_192_cfb128(), EVP_aes_256_cfb128());
  if (mode == "CTR") return pick(EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr());
  if (mode == "OFB") return pick(EVP_aes_128_ofb(), EVP_aes_192_ofb(), EVP_aes_256_ofb());
  return pick(EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm());
}

// Feeds `in` through the context into `out` (same length: no fill is ever
// left to the library), in pieces the library's int lengths can take.
bool Update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  // 2^30 also fits in the int length that EVP_CipherUpdate takes.
  constexpr std::size_t kPiece = std::size_t{1} << 30;  // a multiple of the block size
  while (n > 0) {
    const std::size_t take = n < kPiece ? n : kPiece;
    int written = 0;
    // With the library's fill turned off, each piece must come out at full length. A piece that is
    // partly held back counts as a failure, because callers size `out` to exactly n bytes.
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(written) != take) {
      return false;
    }
    in += take;
    out += take;
    n -= take;
  }
  return true;
}

// The last few keyed contexts of a thread. A service seals with the same few
// keys over and over (request signatures, span ids); keeping the context
// saves its allocation and the key schedule on each call: a kept context only
// takes the new IV.
class ContextCache {
 public:
  // Slots are filled and replaced in turn through next_, not by recent use.
  static constexpr int kSlots = 4;

  // The cache lives in thread_local storage, so this runs at thread exit and clears every kept
  // key.
  ~ContextCache() {
    for (Slot& s : slots_) Forget(s);
  }

  // A context set up for `mode`, `key` and the direction, with `iv` loaded;
  // nullptr when the library fails. It stays the cache's.
  EVP_CIPHER_CTX* Get(std::string_view mode, std::string_view key, const unsigned char* iv,
                      bool encrypt) {
    for (Slot& s : slots_) {
      // A hit needs the same direction, mode and key bytes. The same key used in both directions
      // takes two slots.
      if (s.ctx && s.encrypt == encrypt && s.mode == mode && s.key == key) {
        // A null cipher and key keep the existing key schedule; only the IV and direction are
        // reloaded.
        if (EVP_CipherInit_ex2(s.ctx.get(), nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) == 1) {
          return s.ctx.get();
        }
        // A hit whose reload fails is cleared and reported. The call does not fall through to
        // building a new context.
        Forget(s);
        return nullptr;
      }
    }
    // On a miss, slot next_ is overwritten whatever it holds. With four keys A to D cached, a
    // fifth key E replaces the slot next_ points to, even if its key was used on the last call.
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    Forget(s);
    s.ctx.reset(EVP_CIPHER_CTX_new());
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // Padding is turned off, so the final call never adds fill and never checks for it. The
    // callers supply whole blocks where the mode needs them.
    if (!s.ctx ||
        EVP_CipherInit_ex2(s.ctx.get(), CipherFor(mode, key.size()), k, iv, encrypt ? 1 : 0,
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(s.ctx.get(), 0) != 1) {
      Forget(s);
      return nullptr;
    }
    // Mode and key are stored only after setup succeeds, so a slot that failed setup can never
    // match a later lookup.
    s.mode = std::string(mode);
    s.key = std::string(key);
    s.encrypt = encrypt;
    return s.ctx.get();
  }

  // Drops the context that just failed, so the next call starts afresh.
  void Drop(EVP_CIPHER_CTX* ctx) {
    // Matches by pointer. After Forget the slot holds null, so a second Drop of the same pointer
    // does nothing.
    for (Slot& s : slots_) {
      if (s.ctx.get() == ctx) Forget(s);
    }
  }

 private:
  struct Slot {
    CipherCtx ctx;
    std::string mode;
    std::string key;
    bool encrypt = false;
  };

  // OPENSSL_cleanse overwrites the copied key bytes in the string's buffer before clear() drops
  // them.
  static void Forget(Slot& s) {
    s.ctx.reset();
    OPENSSL_cleanse(s.key.data(), s.key.size());
    s.key.clear();
    s.mode.clear();
  }

  // Each slot holds a context together with the mode, key and direction it was set up for.
  Slot slots_[kSlots];
  // The index of the slot the next miss will overwrite.
  int next_ = 0;
};

// One pass of a non-AEAD mode without library fill. `out` may equal `in`.
Result<void> Crypt(std::string_view mode, std::string_view key, std::string_view iv, bool encrypt,
                   const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  // One cache per thread, so contexts are never shared between threads and no lock is taken.
  thread_local ContextCache cache;
  // An empty IV becomes nullptr, which is what ECB passes from CryptBlocks.
  const auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  EVP_CIPHER_CTX* ctx = cache.Get(mode, key, v, encrypt);
  // A context whose update failed is evicted so that the next call rebuilds it rather than reusing
  // its state.
  if (!ctx || !Update(ctx, in, n, out)) {
    if (ctx) cache.Drop(ctx);
    return Fail(Internal(LibraryError("aes: cipher failed")));
  }
  unsigned char tail[kAesBlock];
  int tail_len = 0;
  // With fill off, a successful final writes no bytes, so any tail output counts as a failure. The
  // context stays cached, and the next Get reloads its IV before reuse.
  if (EVP_CipherFinal_ex(ctx, tail, &tail_len) != 1 || tail_len != 0) {
    cache.Drop(ctx);
    return Fail(Internal(LibraryError("aes: cipher failed")));
  }
  return {};
}

// The ECB context of the last key a thread sealed short texts under, never
// finalised: with the fill turned off, each whole block goes in and out at
// once, so the context is ready for the next text as it stands.
class ChainContext {
 public:
  // Clears the key when the owning thread's thread_local copy is destroyed.
  ~ChainContext() { Forget(); }

  // Holds a single key: a call with a different key discards the old context and builds a new one.
  EVP_CIPHER_CTX* Get(std::string_view key) {
    if (ctx_ && key_ == key) return ctx_.get();
    Forget();
    ctx_.reset(EVP_CIPHER_CTX_new());
    // Always the encrypt direction with no IV. The CBC chaining is done by the caller, one block
    // at a time.
    if (!ctx_ ||
        EVP_CipherInit_ex2(ctx_.get(), CipherFor("ECB", key.size()),
                           reinterpret_cast<const unsigned char*>(key.data()), nullptr, 1,
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
      Forget();
      return nullptr;
    }
    // Stored only after setup succeeds, as in ContextCache::Get.
    key_ = std::string(key);
    return ctx_.get();
  }

  // Called on a key change, on an update failure and on destruction; it frees the context and
  // overwrites the key copy.
  void Forget() {
    ctx_.reset();
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

 private:
  CipherCtx ctx_;
  std::string key_;
};

}  // namespace

// Reports failure as false and adds no error text. On failure nothing is appended to `out`.
bool AppendShortAesCbcSeal(std::string& out, std::string_view key, std::string_view iv,
                           std::string_view plain) {
  // Plain text must be shorter than 64 bytes, so plain text plus its 1 to 16 fill bytes fits the
  // 64-byte buffers. For example, 20 bytes get 12 bytes of fill for 32 in all, and 48 bytes get 16
  // for 64.
  constexpr std::size_t kMaxBlocks = 4;
  if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || iv.size() != kAesBlock ||
      plain.size() >= kMaxBlocks * kAesBlock) {
    return false;
  }
  // One chain context per thread, kept across calls for as long as the key stays the same.
  thread_local ChainContext chain;
  EVP_CIPHER_CTX* ctx = chain.Get(key);
  if (ctx == nullptr) return false;
  // PKCS7: every text gets 1 to 16 bytes, each holding their count.
  const std::size_t fill = kAesBlock - plain.size() % kAesBlock;
  const std::size_t total = plain.size() + fill;
  unsigned char text[kMaxBlocks * kAesBlock];
  // The guard skips memcpy for empty plain text, whose data pointer may be null; empty text seals
  // to one block of pure fill.
  if (!plain.empty()) std::memcpy(text, plain.data(), plain.size());
  std::memset(text + plain.size(), static_cast<int>(fill), fill);
  // CBC: each block is mixed with the one sealed before it (the IV first).
  unsigned char sealed[kMaxBlocks * kAesBlock];
  const auto* prev = reinterpret_cast<const unsigned char*>(iv.data());
  for (std::size_t at = 0; at < total; at += kAesBlock) {
    unsigned char mixed[kAesBlock];
    // Each block is XORed with `prev` before it goes through the ECB context.
    for (std::size_t k = 0; k < kAesBlock; ++k) mixed[k] = text[at + k] ^ prev[k];
    int written = 0;
    if (EVP_CipherUpdate(ctx, sealed + at, &written, mixed, static_cast<int>(kAesBlock)) != 1 ||
        written != static_cast<int>(kAesBlock)) {
      // The context's state after a failed update is unknown, so it is discarded. The error queue
      // is cleared because a bool return carries no error text.
      chain.Forget();
      ERR_clear_error();
      return false;
    }
    // The block just sealed becomes the chaining input for the next block.
    prev = sealed + at;
  }
  // Overwrites the padded copy of the plain text before returning.
  OPENSSL_cleanse(text, sizeof text);
  out.append(reinterpret_cast<const char*>(sealed), total);
  return true;
}

namespace {

// Byte-pointer views of string storage, for the OpenSSL calls that take unsigned byte pointers.
std::uint8_t* Bytes(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }
const std::uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A request for zero bytes returns an empty string without calling RAND_bytes.
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) {
    return Fail(Internal(LibraryError("random source failed")));
  }
  return out;
}

// Returns a copy of `text` followed by n copies of `value`.
std::string FillWith(std::string_view text, std::size_t n, char value) {
  std::string out;
  out.reserve(text.size() + n);
  out.append(text);
  out.append(n, value);
  return out;
}

// The result is always between 1 and block_size, never 0, so a text that is already whole blocks
// gains a full block. With block size 16, a length of 20 gives 12 and a length of 32 gives 16.
std::size_t FillCount(std::size_t length, std::size_t block_size) {
  return block_size - length % block_size;
}

// Shared by all four count-based schemes. It reads the last byte as the fill count and cuts that
// many bytes; "abc" followed by thirteen bytes of 13 gives "abc". A count of 0 returns the text
// unchanged, and the fill bytes themselves are not inspected.
Result<std::string> LengthUnPadding(std::string_view text) {
  if (text.empty()) {
    return Fail(Errorf(code::kSystemInternalError, "unpadding failed: empty text"));
  }
  const std::size_t n = static_cast<std::uint8_t>(text.back());
  if (n > text.size()) {
    // The count is the text's last byte: for a text sealed without fill it is
    // a byte of the secret, so the error does not show it.
    return Fail(Errorf(code::kSystemInternalError,
                       "unpadding failed: the fill length is longer than the text (%d bytes)",
                       text.size()));
  }
  return std::string(text.substr(0, text.size() - n));
}

// The output is the cipher text followed by the 16-byte tag.
Result<std::string> GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + kGcmTag, '\0');
  int tail_len = 0;
  // For GCM the final call writes nothing. Any tail it wrote would land where GET_TAG then writes
  // the tag.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), CipherFor("GCM", key.size()), Bytes(key), Bytes(nonce),
                          nullptr) != 1 ||
      !Update(ctx.get(), Bytes(plain), plain.size(), Bytes(out)) ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + plain.size(), &tail_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTag),
                          Bytes(out) + plain.size()) != 1) {
    return Fail(Internal(LibraryError("aes: gcm seal failed")));
  }
  return out;
}

// Opens cipher text followed by its tag; a wrong tag is a plain error.
Result<std::string> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  // Input shorter than a tag is reported as an authentication failure, not an internal error.
  if (sealed.size() < kGcmTag) return Fail(Error("cipher: message authentication failed"));
  const std::size_t n = sealed.size() - kGcmTag;
  // The tag is copied into a string of its own because the SET_TAG control takes a non-const
  // pointer.
  std::string tag(sealed.substr(n));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), CipherFor("GCM", key.size()), Bytes(key), Bytes(nonce),
                          nullptr) != 1 ||
      !Update(ctx.get(), Bytes(sealed), n, Bytes(out)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTag), Bytes(tag)) !=
          1) {
    return Fail(Internal(LibraryError("aes: gcm open failed")));
  }
  unsigned char tail[kAesBlock];
  int tail_len = 0;
  // The tag is checked in the final call. A mismatch clears the queue and returns the plain
  // authentication error, while earlier failures are internal errors.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &tail_len) != 1) {
    ERR_clear_error();
    return Fail(Error("cipher: message authentication failed"));
  }
  return out;
}

// Only ECB and CBC need whole blocks. CFB, CTR, OFB and GCM take any length.
Result<void> CheckWholeBlocks(std::string_view mode, std::size_t n) {
  if ((mode == "ECB" || mode == "CBC") && n % kAesBlock != 0) {
    return Fail(Errorf(code::kSystemInternalError,
                       "aes: %s input of %d bytes is not a whole number of blocks", mode, n));
  }
  return {};
}

Result<void> CheckIvLength(std::string_view mode, std::size_t n) {
  // GCM is checked against the nonce length and every other mode against the common AES IV length.
  const std::size_t want = mode == "GCM" ? LengthOfAes256GcmNonce : LengthOfAesCommonIv;
  if (n != want) {
    return Fail(Errorf(code::kSystemInternalError,
                       "aes: %s needs an IV or nonce of %d bytes, got %d", mode, want, n));
  }
  return {};
}

}  // namespace

// ---- Fill schemes ------------------------------------------------------------

std::string PKCS5Padding(std::string_view text) { return PKCS7Padding(text, FixBlockSizeOfPKCS5); }

// With block size 8, "hello" gets three bytes of value 3. Padding keeps the size in 1 to 255
// before calling here, because the count is stored in one byte and FillCount divides by the size.
std::string PKCS7Padding(std::string_view text, std::size_t block_size) {
  const std::size_t n = FillCount(text.size(), block_size);
  return FillWith(text, n, static_cast<char>(n));
}

// Always adds at least one zero byte, and adds a whole block of zeros when the text is already
// aligned.
std::string ZeroPadding(std::string_view text, std::size_t block_size) {
  return FillWith(text, FillCount(text.size(), block_size), '\0');
}

// Zeros, then the count in the last byte. With block size 16, a 10-byte text gets five zeros and
// then a byte of 6.
std::string ANSIX923Padding(std::string_view text, std::size_t block_size) {
  const std::size_t n = FillCount(text.size(), block_size);
  std::string out = FillWith(text, n, '\0');
  out.back() = static_cast<char>(n);
  return out;
}

// Random bytes, then the count in the last byte. When the count is 1, only the count byte is
// added.
Result<std::string> ISO10126Padding(std::string_view text, std::size_t block_size) {
  const std::size_t n = FillCount(text.size(), block_size);
  std::string out = FillWith(text, n, '\0');
  if (n > 1 && RAND_bytes(Bytes(out) + text.size(), static_cast<int>(n - 1)) != 1) {
    return Fail(Error(LibraryError("random source failed")));
  }
  out.back() = static_cast<char>(n);
  return out;
}

// Strips every trailing zero byte, including zeros that belonged to the text itself. An all-zero
// text becomes empty.
std::string ZeroUnPadding(std::string_view text) {
  const std::size_t end = text.find_last_not_of('\0');
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

// All four count-based schemes are undone the same way: by the count in the text's last byte.
Result<std::string> PKCS5UnPadding(std::string_view text) { return LengthUnPadding(text); }
Result<std::string> PKCS7UnPadding(std::string_view text) { return LengthUnPadding(text); }
Result<std::string> ANSIX923UnPadding(std::string_view text) { return LengthUnPadding(text); }
Result<std::string> ISO10126UnPadding(std::string_view text) { return LengthUnPadding(text); }

// PKCS5 ignores block_size and uses the fixed PKCS5 size. Unknown names return the text unchanged,
// with no fill and no error, and the range check runs only for the other four names.
Result<std::string> Padding(std::string_view text, std::size_t block_size, std::string_view name) {
  if (name == "PKCS5") return PKCS5Padding(text);
  const bool known = name == "PKCS7" || name == "ZERO" || name == "ANSIX923" || name == "ISO10126";
  if (!known) return std::string(text);
  if (block_size == 0 || block_size > 255) {
    return Fail(
        Errorf(code::kSystemInternalError, "padding: block size %d out of range", block_size));
  }
  if (name == "PKCS7") return PKCS7Padding(text, block_size);
  if (name == "ZERO") return ZeroPadding(text, block_size);
  if (name == "ANSIX923") return ANSIX923Padding(text, block_size);
  return ISO10126Padding(text, block_size);
}

// Mirrors Padding: names it does not know leave the text unchanged.
Result<std::string> Unpadding(std::string_view text, std::string_view name) {
  if (name == "ZERO") return ZeroUnPadding(text);
  if (name == "PKCS5" || name == "PKCS7" || name == "ANSIX923" || name == "ISO10126") {
    return LengthUnPadding(text);
  }
  return std::string(text);
}

// ---- IVs and nonces ----------------------------------------------------------

Result<std::string> GenerateIVOrNonce(std::string_view algorithm, std::string_view mode) {
  // AES gets a nonce for GCM and the common IV length for its other modes. An unknown algorithm
  // yields an empty string, not an error.
  if (algorithm == "AES") {
    return RandomBytes(mode == "GCM" ? LengthOfAes256GcmNonce : LengthOfAesCommonIv);
  }
  if (algorithm == "DES") return RandomBytes(LengthOfDesCommonIv);
  if (algorithm == "3DES") return RandomBytes(LengthOf3desCommonIv);
  if (algorithm == "BLOWFISH") return RandomBytes(LengthOfBlowfishCommonIv);
  return std::string();
}

// ---- ECB ---------------------------------------------------------------------

Result<AESBlock> AESBlock::New(std::string_view key) {
  // Only 16, 24 and 32 bytes are accepted, so CipherFor's choice of AES-128, AES-192 or AES-256 is
  // exact for these keys.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail(kit::New(code::kSystemInternalError,
                         Error(Sprintf("aes: invalid key size %d", key.size()))));
  }
  return AESBlock(std::string(key));
}

// The flag passed to ECBMode is the direction: true encrypts and false decrypts.
ECBMode NewECBEncrypter(const AESBlock& b) { return ECBMode(b, true); }
ECBMode NewECBDecrypter(const AESBlock& b) { return ECBMode(b, false); }

Result<void> ECBMode::CryptBlocks(std::span<std::uint8_t> dst,
                                  std::span<const std::uint8_t> src) const {
  // The checks come before any library call: whole blocks, room in dst, and no partial overlap.
  if (src.size() % block_size_ != 0) {
    return Fail(Errorf(code::kSystemInternalError, "ecb: input of %d bytes is not full blocks",
                       src.size()));
  }
  if (dst.size() < src.size()) {
    return Fail(Errorf(code::kSystemInternalError, "ecb: output smaller than input"));
  }
  const auto* s = src.data();
  const auto* d = dst.data();
  // Buffers at exactly the same address are allowed for in-place use. A dst one byte past src over
  // 32 bytes is rejected.
  if (s != d && s < d + src.size() && d < s + src.size()) {
    return Fail(Errorf(code::kSystemInternalError, "ecb: invalid buffer overlap"));
  }
  // Empty input succeeds without touching the thread's context cache.
  if (src.empty()) return {};
  // Runs through Crypt, and so through this thread's ContextCache, with no IV.
  return Crypt("ECB", b_.key(), {}, encrypt_, src.data(), src.size(), dst.data());
}

// ---- AES ---------------------------------------------------------------------

AES NewAES(std::string padding, std::string mode, std::string key) {
  // Only padding, mode and key are set here; the IV fields keep the defaults they are declared
  // with.
  AES a;
  a.padding_ = std::move(padding);
  a.mode_ = std::move(mode);
  a.key_ = std::move(key);
  return a;
}

// With a fixed IV that is not in the body, Decrypt takes the IV from the object rather than from
// the cipher text.
AES NewAESWithFixedIV(std::string padding, std::string mode, std::string key, std::string iv) {
  AES a = NewAES(std::move(padding), std::move(mode), std::move(key));
  a.iv_or_nonce_ = std::move(iv);
  a.is_fix_iv_or_nonce_ = true;
  a.is_iv_or_nonce_in_the_body_ = false;
  return a;
}

Result<std::string> AES::Encrypt(std::string_view plain) const {
  // The key length is checked before anything else, and the block is reused for ECB below.
  auto block = AESBlock::New(key_);
  if (!block) return Fail(block.error());
  if (!KnownMode(mode_)) {
    return Fail(Errorf(code::kSystemInternalError, "aes: unknown mode [%s]", mode_));
  }
  // Fill is added before the mode is looked at, so stream modes and GCM also get fill when a
  // scheme is named.
  auto filled = Padding(plain, kAesBlock, padding_);
  if (!filled) return Fail(filled.error());
  std::string& text = *filled;

  // ECB uses no IV and encrypts the filled text in place.
  if (mode_ == "ECB") {
    KIT_TRY(CheckWholeBlocks(mode_, text.size()));
    std::span<std::uint8_t> buf(Bytes(text), text.size());
    KIT_TRY(NewECBEncrypter(*block).CryptBlocks(buf, buf));
    return std::move(text);
  }

  std::string iv;
  // A fresh random IV or nonce is drawn on every call unless one is fixed.
  if (is_fix_iv_or_nonce_) {
    iv = iv_or_nonce_;
  } else {
    auto fresh = GenerateIVOrNonce("AES", mode_);
    if (!fresh) return Fail(fresh.error());
    iv = std::move(*fresh);
  }
  KIT_TRY(CheckIvLength(mode_, iv.size()));

  // The result is the nonce, then the cipher text, then the 16-byte tag.
  if (mode_ == "GCM") {
    auto sealed = GcmSeal(key_, iv, text);
    if (!sealed) return Fail(sealed.error());
    return iv + *sealed;
  }
  KIT_TRY(CheckWholeBlocks(mode_, text.size()));
  // Encrypts in place through the thread's context cache.
  KIT_TRY(Crypt(mode_, key_, iv, true, Bytes(text), text.size(), Bytes(text)));
  // The IV goes first in the output only when it travels in the body.
  if (!is_iv_or_nonce_in_the_body_) return std::move(text);
  return iv + text;
}

Result<std::string> AES::Decrypt(std::string_view cipher_text) const {
  // The same checks as Encrypt, so an invalid key or mode fails before any cipher text is read.
  auto block = AESBlock::New(key_);
  if (!block) return Fail(block.error());
  if (!KnownMode(mode_)) {
    return Fail(Errorf(code::kSystemInternalError, "aes: unknown mode [%s]", mode_));
  }
  // Modes other than ECB need at least one block of input, for the IV or the GCM tag.
  if (mode_ != "ECB" && cipher_text.size() < kAesBlock) {
    // What was handed in as cipher text may be the secret itself, sent
    // without sealing: the text gives its length only.
    return Fail(Errorf(code::kSystemInternalError,
                       "Invalid length of cipherText, cipherText=[<%d bytes not shown>]",
                       cipher_text.size()));
  }

  std::string plain;
  if (mode_ == "ECB") {
    KIT_TRY(CheckWholeBlocks(mode_, cipher_text.size()));
    plain.assign(cipher_text);
    std::span<std::uint8_t> buf(Bytes(plain), plain.size());
    KIT_TRY(NewECBDecrypter(*block).CryptBlocks(buf, buf));
  } else {
    const std::size_t iv_len = mode_ == "GCM" ? LengthOfAes256GcmNonce : LengthOfAesCommonIv;
    std::string_view iv = iv_or_nonce_;
    std::string_view rest = cipher_text;
    // substr clamps at the end of a short input, and CheckIvLength then rejects the shorter IV.
    if (is_iv_or_nonce_in_the_body_) {
      iv = cipher_text.substr(0, iv_len);
      rest = cipher_text.substr(iv_len);
    }
    KIT_TRY(CheckIvLength(mode_, iv.size()));
    if (mode_ == "GCM") {
      auto opened = GcmOpen(key_, iv, rest);
      if (!opened) return Fail(opened.error());
      plain = std::move(*opened);
    } else {
      // CBC cipher text must still be whole blocks once the IV is removed.
      KIT_TRY(CheckWholeBlocks(mode_, rest.size()));
      plain.assign(rest);
      KIT_TRY(Crypt(mode_, key_, iv, false, Bytes(plain), plain.size(), Bytes(plain)));
    }
  }
  // Fill is removed last, using the same scheme name that Encrypt applied.
  return Unpadding(plain, padding_);
}

// ---- RSA ---------------------------------------------------------------------

RSA NewRSA(std::string private_key, std::string public_key) {
  // Stores both keys as given. They are not parsed until they are used.
  RSA r;
  r.private_key_ = std::move(private_key);
  r.public_key_ = std::move(public_key);
  return r;
}

Result<std::string> RSA::Encrypt(std::string_view data) const {
  // BIO_new_mem_buf takes an int length, so longer key text is rejected before the call.
  if (public_key_.size() > INT_MAX) {
    return Fail(Errorf(code::kSystemInternalError, "public key is bad"));
  }
  std::unique_ptr<BIO, CtxFree> bio(
      BIO_new_mem_buf(public_key_.data(), static_cast<int>(public_key_.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // The first PEM block is read whatever its label. Only its decoded DER body is used, and it is
  // parsed as a SubjectPublicKeyInfo.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return Fail(Errorf(code::kSystemInternalError, "public key is bad"));
  }
  // Name and header are not needed; the DER bytes are handed to der_owner so they are freed on
  // every return.
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  // d2i_PUBKEY advances p past what it parsed, so p must end exactly at der + der_len.
  const unsigned char* p = der;
  std::unique_ptr<EVP_PKEY, CtxFree> key(d2i_PUBKEY(nullptr, &p, der_len));
  if (!key) return Fail(Internal(LibraryError("x509: failed to parse public key")));
  if (p != der + der_len) {
    return Fail(Internal("x509: trailing data after ASN.1 of public-key"));
  }
  // Keys of any type other than RSA are rejected with their own error.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail(Errorf(code::kSystemInternalError, "public key is not an RSA key"));
  }

  // PKCS#1 v1.5 padding takes 11 bytes of the modulus. A 2048-bit key has size 256, so it accepts
  // at most 245 bytes of data.
  const int size = EVP_PKEY_get_size(key.get());
  if (size < 11 || data.size() > static_cast<std::size_t>(size - 11)) {
    return Fail(Error("rsa: message too long for RSA key size"));
  }
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The output starts at the modulus size. out_len passes that room in and receives the length
  // written, which the resize below keeps.
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t out_len = out.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), Bytes(out), &out_len, Bytes(data), data.size()) != 1) {
    return Fail(Error(LibraryError("rsa: encryption failed")));
  }
  out.resize(out_len);
  return out;
}

}  // namespace kit
