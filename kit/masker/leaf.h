// The test that decides whether a leaf may be logged: a text whose grammar
// the masker does not know (a body that is not JSON, a string of a JSON
// body, a property's name or value, a request path). A leaf is shown as it
// came or hidden whole; the one piece masked in place is the user
// information of a URL with a scheme ("https://******@host").
//
// The signs of a secret are looked for on the leaf as it came and on each
// form it takes as its escapes are read, layer after layer, until a form
// holds no escape: each layer reads every escape of one kind as the
// character it stands for, the backslash escapes of a JSON string ("\n" a
// line break, "\"" a quote, "\u0041" its character) while a form holds
// any, else the percent escapes ("%3D" "="); what those spell is read at
// the next layer. A leaf still escaped after the last layer read (eight)
// is hidden (kUnread). Never on a masked text:
//   - a secret word, anywhere, in any letter case, folded as the JSON
//     decoder folds member names (the Kelvin sign is "k", the long s "s");
//   - a short word ("key", "pwd", "pass", "auth", "credential(s)") as a
//     word of its own (a change of case counts as a bound: "tlsKey",
//     "keyName", not "KEYBOARD"), in a value only where "=" or ":"
//     follows it or where double quotation marks enclose it;
//   - user information: an "@" with a ":" anywhere before it, unless that
//     "@" ends the user information of a URL with a scheme, written from the
//     scheme to the "@" without a backslash, a "%" or a byte read from an
//     escape.
//
// Each form is read once, letters folded as they are read; two read forms
// of a leaf are held at once (the one read from and the one read into),
// each with one bit per byte.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace kit::masker::leaf {

// Signs found in a leaf (a bit set).
enum Sign : unsigned {
  kSecretWord = 1u << 0,
  kShortWord = 1u << 1,        // a short word of its own, anywhere
  kMarkedShortWord = 1u << 2,  // ... followed by "=" or ":", or quoted
  kUserInfo = 1u << 3,
  kUnread = 1u << 4,  // still escaped after the last layer read
  // Some form is a plain name (see IsPlainName) holding a secret word:
  // a value that names a secret ("DB_PASSWORD", "--password").
  kNamesSecret = 1u << 5,
};

// The signs of the leaf `text`, in every form it is read in; without
// `words`, only user information is looked for.
unsigned SignsOf(std::string_view text, bool words = true);

// What counts as a sign for each kind of leaf.
inline constexpr unsigned kNameSigns = kSecretWord | kShortWord | kUserInfo | kUnread;
inline constexpr unsigned kValueSigns = kSecretWord | kMarkedShortWord | kUserInfo | kUnread;

// A name as header and property names are written: letters, digits, "-",
// "_" and ".".
bool IsPlainName(std::string_view name);

// Calls `put` with the pieces of `text` in order, the user information of
// each URL with a scheme replaced by the piece "******" (for a text that
// SignsOf finds no user information in). Returns false, and calls nothing,
// when there is none.
bool ForEachUrlMaskedPieceBy(std::string_view text, void (*put)(std::string_view, void*),
                             void* arg);
template <class F>
bool ForEachUrlMaskedPiece(std::string_view text, F&& put) {
  return ForEachUrlMaskedPieceBy(
      text,
      [](std::string_view piece, void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(piece); },
      &put);
}

// Appends the pieces to `out`; false, appending nothing, when there is no
// URL to mask.
bool AppendUrlsMasked(std::string& out, std::string_view text);

}  // namespace kit::masker::leaf
