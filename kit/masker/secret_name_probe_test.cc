// The secret-name test reads a name once, its letters folded as they come;
// names made of the words' own letters, near misses and every cut of each
// word must give what a plain search of a lowered copy gives (a short word
// counting only as a word of its own).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kit/masker/masker.h"
#include "kit/masker/secret_reference_fixture.h"

namespace kit::masker {
namespace {

// The secret words the reference knows; in the reference, key, pwd, pass, auth, credential and
// credentials count only as words of their own, while the four joined "...key" words also match
// with a separator such as "_" or "-" before "key".
constexpr std::string_view kWords[] = {"password",  "passwd",     "secret",        "token",
                                       "signature", "passphrase", "authorization", "cookie",
                                       "privatekey", "encryptkey", "accesskey",    "apikey",
                                       "key",        "pwd",        "pass",         "auth",
                                       "credential", "credentials"};

// A fixed table of hits, near misses, letter-case bounds and separators is checked first, then
// 5000 names built from word pieces, each compared with the plain reference.
TEST(SecretNameFastPath, SameAsReference) {
  const std::vector<std::string> table = {
      "", "p", "pas", "pass", "passw", "passwd", "password", "PassWord", "xPASSWDx", "passwor",
      "pasword", "secret", "Secre", "secretKey", "token", "tokn", "accessToken", "privateKey",
      "PRIVATEKEY", "privatkey", "encryptKey", "encryptkeys", "accesskey", "accessKeyId",
      "acceskey", "ekey", "tkey", "skey", "executorChoiceType", "traceId", "requestTime",
      "passpassword", "ppassword", "tokentoken", "\xC3\x9F" "secret", "sec\0ret", "key", "KEY",
      "keys", "xkey", "signature", "Signature", "x-signature", "signatur", "tlsKey", "TLSKey",
      "TLSKEY", "keyName", "KEYName", "routingKey", "monkey", "MonKey", "keyboard", "key2",
      "2key", "author", "Auth", "OAuth", "authToken", "passenger", "bypass", "PASS", "pwd",
      "x_pwd", "credential", "credentials", "credentialsX", "Credentialsx", "private_key",
      "PRIVATE KEY", "api-key", "api.key", "api__key", "X-Api-Keyring", "Cookies", "passphrase", "KEYBOARD", "AUTHOR",
      "PASSENGER", "KEYS", "KEYName", "MyKEY", "api\tkey"};
  for (const auto& name : table) {
    EXPECT_EQ(IsSecretName(name), ReferenceIsSecretName(name)) << name;
  }
  // Names made of pieces of the words, in mixed letter case.
  std::mt19937 rng(22);
  // The pieces split the words at odd places and add separators, digits and capitals, so joins
  // make whole words ("pass"+"word", "api"+"_"+"key") or cross word bounds ("mon"-like runs before
  // "Key").
  const std::vector<std::string> pieces = {"pass", "word", "wd", "sec", "ret", "tok", "en",
                                           "private", "key", "encrypt", "access", "e", "s", "x",
                                           "ss", "K", "EY", "Pa", "p", "auth", "cred", "ential",
                                           "api", "_", "-", " ", "2", "Key", "cook", "ie"};
  int secret = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) name += pieces[rng() % pieces.size()];
    // About one lowercase letter in four is raised, which makes camel-case bounds: in "monKey" the
    // capital K after a lowercase letter starts a word, so the reference counts "key" there.
    for (char& c : name) {
      if (rng() % 4 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool want = ReferenceIsSecretName(name);
    secret += want ? 1 : 0;
    ASSERT_EQ(IsSecretName(name), want) << name;
  }
  // With 5000 rounds, these bounds demand that more than 100 names come out secret and more than
  // 100 do not.
  EXPECT_GT(secret, 100);   // both answers were tried often
  EXPECT_LT(secret, 4900);
}

TEST(SecretNameProbes, EveryCutAndNearMissOfEachWord) {
  std::vector<std::string> names = {
      "assw",       "xassw",      "secr", "oken",   "toke",        "atek",  "yptk",
      "essk",       "kkkk",       "wwww", "ssskey", "passwpasswd", "tokeN", "privateKEYprivate",
      "ENCRYPTKEY", "accessKeyId", "key",  "KEY",    "Key",         "keys",  "akey",
      "keyName",    "monkey",     "ke",   "ey",     "kEy ",        "SIGNATURE", "x-signature",
      "signatur",   "ignature"};
  // Every cut of each word is tried bare and again between "x" and "Y", so a short word is both
  // alone and pressed against letters on each side.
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
      // A 'z' becomes 'y', so the changed letter always differs from the one it replaces.
      changed[k] = changed[k] == 'z' ? 'y' : 'z';
      names.push_back(changed);
      // The letter at k is dropped.
      names.push_back(std::string(w.substr(0, k)) + std::string(w.substr(k + 1)));
      // The letter at k is doubled: "key" with k = 1 gives "ke" + "ey" = "keey".
      names.push_back(std::string(w.substr(0, k + 1)) + std::string(w.substr(k)));
    }
  }
  for (const std::string& name : names) {
    EXPECT_EQ(IsSecretName(name), ReferenceIsSecretName(name)) << name;
  }
}

TEST(SecretNameProbes, RandomNamesOfTheWordsLetters) {
  std::mt19937 rng(2202);
  // Letters of the words in both cases, with separators and a digit, so random runs often spell
  // parts of words and land on word bounds.
  const std::string letters = "passwordecrtknivyguhlPASWORDECRTKNIVYGUHL_- .2";
  int secret = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string name;
    // Lengths run from 0 to 23, so the empty name is tried too.
    const std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) name += letters[rng() % letters.size()];
    // Now and then a whole word somewhere inside.
    if (rng() % 8 == 0) {
      // The place runs from 0 to the length, so a whole word can sit at either end.
      name.insert(rng() % (name.size() + 1), std::string(kWords[rng() % std::size(kWords)]));
    }
    const bool want = ReferenceIsSecretName(name);
    secret += want ? 1 : 0;
    ASSERT_EQ(IsSecretName(name), want) << name;
  }
  // Over 10000 of the 200000 names must be secret, so the hit path is tried often.
  EXPECT_GT(secret, 10000);
}

}  // namespace
}  // namespace kit::masker
