// Version banner. The three values are fixed when the program is built.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "brask-binary-operator/cmd/cmd.h"

#ifndef BRASK_VERSION
#define BRASK_VERSION "unknown"
#endif
#ifndef BRASK_TOOLCHAIN
#define BRASK_TOOLCHAIN "unknown"
#endif

namespace brask::cmd {

// The time the program was linked, defined by the object its link step
// writes (build_stamp.cmake); other programs linking this code (tests) have
// none and show "unknown".
[[gnu::weak]] extern const char kBuilt[];

namespace {

constexpr std::size_t kInner = 58;  // characters between the side frames

// Width in characters (every character here is one column wide).
std::size_t Columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Row(std::string_view text) {
  std::string row = "│ ";
  row += text;
  const std::size_t used = Columns(text) + 1;
  if (used < kInner) row.append(kInner - used, ' ');
  row += "│\n";
  return row;
}

std::string Rule(std::string_view left, std::string_view right) {
  std::string row(left);
  for (std::size_t i = 0; i < kInner; ++i) row += "─";
  row += right;
  row += '\n';
  return row;
}

}  // namespace

std::string VersionBanner() {
  std::string out;
  out += Rule("╭", "╮");
  out += Row("● ● ●                    terminal");
  out += Rule("├", "┤");
  out += Row("$ brask-binary-operator version");
  out += Row("");
  out += Row("  TAMSK Event Broker Management");
  out += Row("  BRASK Binary Operator (brask-binary-operator)");
  out += Row("");
  out += Row(std::string("  Version:    ") + BRASK_VERSION);
  out += Row(std::string("  Toolchain:  ") + BRASK_TOOLCHAIN);
  out += Row(std::string("  Built:      ") + (kBuilt != nullptr ? kBuilt : "unknown"));
  out += Row("");
  out += Row("$ _");
  out += Rule("╰", "╯");
  return out;
}

int VersionCommand() {
  const std::string banner = VersionBanner();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  return 0;
}

}  // namespace brask::cmd
