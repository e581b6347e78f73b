// Feeds arbitrary text to the log masker: the text masker, the URL user
// information pass and the property form. None may crash; masking a result
// again changes nothing; valid JSON (within the decoder's nesting limit)
// comes back as valid JSON, at most twice as long; a text that is not JSON
// comes back whole (its URLs' user information masked) or as the note of
// its length, never in pieces; written as a log line writes it, a body
// reads as its masked text in the message's print form.
//
// An input that starts with the byte 0xFF is a recipe for a long text, so
// that the fuzzer can try long repetitions without carrying them:
// 0xFF, a byte b, then prefix 0x00 unit 0x00 suffix; the text is the prefix,
// the unit repeated up to a length, then the suffix. The length is 64 bytes
// times 4 to the number of trailing zero bits of the sum of all the input's
// bytes (modulo 256), at most 1 MiB: half of the sums give 64 bytes, a
// quarter 256, ..., two in 256 (0x00, 0x80) 1 MiB; b sets the sum of a
// seed. Any change to an input draws its length anew, so the descendants of
// a long seed are mostly short, and most inputs stay short and fast.
//
// An input that starts with 0xFE plants secrets: its next byte chooses the
// plants (a byte below the number of plants picks the plant of that index
// alone; any other byte, the plants whose index modulo 8 is a bit set in
// it, so a plant from the eighth on always comes with the ones eight
// before it), and the pieces of the rest between 0x00 bytes are joined
// with them between. The plants are members with secret names in JSON and
// in shapes that are not (no braces, names in brackets, unquoted values,
// escaped names, single quotes, a password holding a quotation mark, UTF-16),
// URLs with a password (also percent-encoded in a form), secrets escaped or
// percent-encoded inside strings, a secret after a secret word in free
// text, a secret beside a plain name that holds a secret word (a name and
// its value as two strings, an argument list), secrets inside user
// information without a scheme or holding an "@", and secrets behind two
// layers of escapes (a short word after an escaped line break in a JSON
// document in a string, a query encoded twice, a written "\t"). No planted secret may be
// left in what the text masker gives back, in ASCII or in UTF-16, nor in
// the property forms of the plants those hide.
// Any other input is masked as it is.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/common/message.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/masker/json_scan.h"
#include "kit/masker/masker.h"

namespace {

using namespace std::string_view_literals;

std::string Expand(std::string_view in) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0xFF) return std::string(in);
  unsigned sum = 0;
  for (const char c : in) sum += static_cast<unsigned char>(c);
  const int zeros = std::countr_zero((sum & 0xFFu) | 0x100u);
  const std::size_t target = std::min(std::size_t{64} << (2 * zeros), std::size_t{1} << 20);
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

constexpr std::string_view kPlantMark = "Qz7Plant";
// A plant and whether the property forms must hide it too: in a property
// value a short word counts only before "=" or ":" or in double quotes, so
// a "key" in single quotes or a text in UTF-16 is hidden only in a body.
struct Planted {
  std::string_view text;
  bool in_properties = true;
};
constexpr Planted kPlants[] = {
    {R"("password":"Qz7PlantA")"},
    {"https://u:Qz7PlantB@h"},
    {R"("note":"{\"\\u0070assword\":\"Qz7PlantC\"}")"},
    {R"("note":"{\"\\u005C\\u00750070assword\":\"Qz7PlantD\"}")"},
    {R"("cb":"https://h/x?pass%77ord=Qz7PlantE")"},
    {R"("clientSecret": "Qz7PlantF", "clientId": "app")"},
    {R"(["token":"Qz7PlantG"])"},
    {R"("password":Qz7PlantH)"},
    {R"("pass%77ord":"Qz7PlantI")"},
    {R"({"a":"secret":"Qz7PlantJ",})"},
    {R"(["p\u0061ssword":Qz7PlantK])"},
    {R"(["k\u0065y":Qz7PlantL])"},
    {R"({"password":"ab" Qz7PlantM"})"},
    {"{'key': 'Qz7PlantN'}", false},
    {"redirect=https%3A%2F%2Fbob%3AQz7PlantO%40db%2Fx"},
    {"{\0\"\0p\0a\0s\0s\0w\0o\0r\0d\0\"\0:\0\"\0Q\0z\0007\0P\0l\0a\0n\0t\0P\0\"\0}\0"sv, false},
    {R"(reply "Re: your password for bob@corp.com is Qz7PlantQ")"},
    {R"("subject":"Re: your password for ops@corp.example is Qz7PlantR")"},
    {R"({"env":[{"name":"DB_PASSWORD","value":"Qz7PlantS"}]})"},
    {R"(["mysqld","--password","Qz7PlantT"])"},
    {R"({"key":"password","value":"Qz7PlantU"})"},
    {R"("dsn":"root:Qz7PlantV/Ab@tcp(db:3306)/app")"},
    {R"("cmd":"mysql -h db:3306 --password=xy@Qz7PlantW")"},
    {R"("log":"10:22:31 mail ops@corp.example Qz7PlantX")"},
    {R"("u":"https://api.example.com/v1?key=Qz7PlantY")"},
    {R"("data":"{\"cfg\": \"host=db\\npass=Qz7PlantZ\\n\"}")"},
    {R"("u":"https://a.example/login?redirect=%2Fcb%253Fkey%253DQz7Planta")"},
    {R"(host=db\tkey: Qz7Plantb)"},
};
constexpr std::size_t kPlantCount = std::size(kPlants);
static_assert(kPlantCount < 0x100);

// The planted text of an input that asks for one (see above); empty when it
// does not, or when its own pieces hold the mark already. `in_properties`
// tells whether every plant in it is one the property forms hide.
std::string Plant(std::string_view in, bool& in_properties) {
  in_properties = true;
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0xFE) return {};
  const unsigned choice = static_cast<unsigned char>(in[1]);
  std::string_view rest = in.substr(2);
  if (rest.find(kPlantMark) != std::string_view::npos) return {};
  std::string out;
  for (std::size_t k = 0; k < kPlantCount; ++k) {
    if (choice < kPlantCount ? k != choice : (choice >> (k % 8) & 1u) == 0) continue;
    const std::size_t cut = rest.find('\0');
    out.append(rest.substr(0, cut));
    out.append(kPlants[k].text);
    in_properties = in_properties && kPlants[k].in_properties;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  out.append(rest);
  return out;
}

void CheckNoPlant(std::string_view text) {
  Check(text.find(kPlantMark) == std::string_view::npos);
  Check(text.find("Q\0z\0007\0P\0l\0a\0n\0t"sv) == std::string_view::npos);
}

// Valid JSON (after a byte order mark) gives valid JSON; any other text is
// shown whole, its URLs' user information masked, or not at all.
void CheckWholeOrNote(std::string_view text, std::string_view masked) {
  std::string_view doc = text;
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  if (kit::masker::IsValidJson(doc)) {
    std::string_view out = masked;
    if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
    Check(kit::masker::IsValidJson(out));
    Check(out.size() <= 2 * doc.size());
    return;
  }
  const std::string note =
      "[body of " + std::to_string(text.size()) + " bytes not shown: not JSON]";
  Check(masked == kit::masker::MaskUrlUserInfo(text) || masked == note);
}

// A message with `body`, written as the log lines write it (the body
// masked straight into the line, escaped as each form holds it), reads as
// its masked copy's print form, in both forms and both modes.
void CheckPrinted(const std::string& body, const std::string& masked) {
  if (body.size() > (64 << 10)) return;
  kit::Message msg;
  msg.Body = body;
  for (const bool legacy : {false, true}) {
    kit::SetLegacyMode(legacy);
    kit::Message copy;
    copy.Body = masked;
    const std::string want = copy.String();
    std::string text = "head ", escaped = "head ";
    kit::masker::AppendMaskedMessageText(text, msg);
    kit::masker::AppendMaskedMessageTextEscaped(escaped, msg);
    std::string want_escaped = "head ";
    kit::AppendJsonEscaped(want_escaped, want, false);
    Check(text == "head " + want);
    Check(escaped == want_escaped);
  }
  kit::SetLegacyMode(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kit::masker;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  bool in_properties = true;
  if (const std::string planted = Plant(in, in_properties); !planted.empty()) {
    const std::string masked = MaskSecretsInText(planted);
    CheckNoPlant(masked);
    CheckWholeOrNote(planted, masked);
    Check(MaskSecretsInText(masked) == masked);
    CheckPrinted(planted, masked);
    if (in_properties) {
      CheckNoPlant(ShownPropertyValue("note", planted));
      CheckNoPlant(ShownPropertyEntry(planted, "v").name);
    }
    return 0;
  }
  const std::string text = Expand(in);

  const std::string masked = MaskSecretsInText(text);
  CheckWholeOrNote(text, masked);
  Check(MaskSecretsInText(masked) == masked);
  CheckPrinted(text, masked);

  const std::string url = MaskUrlUserInfo(text);
  Check(!HasUrlUserInfo(url));
  Check(MaskUrlUserInfo(url) == url);

  const std::string shown = ShownPropertyValue("callbackUrl", text);
  Check(!HasUrlUserInfo(shown));
  Check(ShownPropertyValue("callbackUrl", shown) == shown);
  return 0;
}
