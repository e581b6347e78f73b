// The secret-name test spots each word by four of its letters; names made of
// the words' own letters, near misses around those four and every cut of
// each word must give what a plain search of the lowered name gives ("key"
// counts only as the whole name).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

constexpr std::string_view kWords[] = {"password",   "passwd",     "secret",    "token",
                                       "privatekey", "encryptkey", "accesskey", "signature"};

bool LoweredNameHasWord(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return lower == "key";
}

TEST(SecretNameProbes, EveryCutAndNearMissOfEachWord) {
  std::vector<std::string> names = {
      "assw",       "xassw",      "secr", "oken",   "toke",        "atek",  "yptk",
      "essk",       "kkkk",       "wwww", "ssskey", "passwpasswd", "tokeN", "privateKEYprivate",
      "ENCRYPTKEY", "accessKeyId", "key",  "KEY",    "Key",         "keys",  "akey",
      "keyName",    "monkey",     "ke",   "ey",     "kEy ",        "SIGNATURE", "x-signature",
      "signatur",   "ignature"};
  for (std::string_view w : kWords) {
    for (std::size_t from = 0; from < w.size(); ++from) {
      for (std::size_t to = from + 1; to <= w.size(); ++to) {
        const std::string cut(w.substr(from, to - from));
        names.push_back(cut);
        names.push_back("x" + cut + "Y");
      }
    }
    // Each letter changed, dropped or doubled.
    for (std::size_t k = 0; k < w.size(); ++k) {
      std::string changed(w);
      changed[k] = changed[k] == 'z' ? 'y' : 'z';
      names.push_back(changed);
      names.push_back(std::string(w.substr(0, k)) + std::string(w.substr(k + 1)));
      names.push_back(std::string(w.substr(0, k + 1)) + std::string(w.substr(k)));
    }
  }
  for (const std::string& name : names) {
    EXPECT_EQ(IsSecretName(name), LoweredNameHasWord(name)) << name;
  }
}

TEST(SecretNameProbes, RandomNamesOfTheWordsLetters) {
  std::mt19937 rng(2202);
  const std::string letters = "passwordecrtknivyguPASWORDECRTKNIVYGU_";
  int secret = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string name;
    const std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) name += letters[rng() % letters.size()];
    // Now and then a whole word somewhere inside.
    if (rng() % 8 == 0) {
      name.insert(rng() % (name.size() + 1), std::string(kWords[rng() % std::size(kWords)]));
    }
    const bool want = LoweredNameHasWord(name);
    secret += want ? 1 : 0;
    ASSERT_EQ(IsSecretName(name), want) << name;
  }
  EXPECT_GT(secret, 10000);
}

}  // namespace
}  // namespace kit::masker
