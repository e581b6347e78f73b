// Feeds arbitrary text to the log masker: the text masker, the URL user
// information pass and the property-value form. None may crash; each result
// holds no URL user information, and masking a result again changes nothing.
//
// An input that starts with the byte 0xFF is a recipe for a long text, so
// that the fuzzer can try long repetitions without carrying them:
// 0xFF, a count n, then prefix 0x00 unit 0x00 suffix; the text is the prefix,
// the unit repeated up to (n + 1)^2 * 16 bytes, then the suffix (a text of up
// to 1 MiB and a little more; most counts give far shorter ones, so that
// short texts are tried often). Any other input is masked as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/masker/masker.h"

namespace {

std::string Expand(std::string_view in) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0xFF) return std::string(in);
  const std::size_t n = static_cast<unsigned char>(in[1]) + std::size_t{1};
  const std::size_t target = n * n * 16;
  std::string_view rest = in.substr(2);
  const std::size_t a = rest.find('\0');
  if (a == std::string_view::npos) return std::string(in);
  const std::string_view prefix = rest.substr(0, a);
  rest = rest.substr(a + 1);
  const std::size_t b = rest.find('\0');
  const std::string_view unit = rest.substr(0, b);
  const std::string_view suffix = b == std::string_view::npos ? "" : rest.substr(b + 1);
  std::string out(prefix);
  if (!unit.empty()) {
    while (out.size() < target) out.append(unit);
  }
  out.append(suffix);
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kit::masker;
  const std::string text = Expand(std::string_view(reinterpret_cast<const char*>(data), size));

  const std::string masked = MaskSecretsInText(text);
  Check(!HasUrlUserInfo(masked));
  Check(MaskSecretsInText(masked) == masked);

  const std::string url = MaskUrlUserInfo(text);
  Check(!HasUrlUserInfo(url));
  Check(MaskUrlUserInfo(url) == url);

  const std::string shown = ShownPropertyValue("callbackUrl", text);
  Check(!HasUrlUserInfo(shown));
  Check(ShownPropertyValue("callbackUrl", shown) == shown);
  return 0;
}
