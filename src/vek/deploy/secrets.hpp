#pragma once
// What a secret is, decided in one place for the log, the screen and the support archive: a
// value under a key that names a password, a token, a secret or a key ("apiToken",
// "clientSecret", "privateKey", "PASSWORD"), at any depth.

#include <string>
#include <string_view>
#include <vector>

#include "vek/deploy/values.hpp"

namespace vek::deploy {

// Whether a value under `key` is a secret: the key, without regard to case, holds "password",
// "passwd", "token" or "secret", or is or ends in "key" ("key", "apiKey", "ssh_key") without
// being a word of its own that merely ends so ("monkey" is no key, "hotkey" is one).
bool IsSecretKey(std::string_view key);

// A copy for the log: every value under a secret key (IsSecretKey), at any depth, replaced by
// "***".
Values MaskSecrets(const Values& v);

// Every value in `values` under a secret key, as text, appended to `out`: texts as they are,
// numbers as the tree writes them (a token of digits is a number once read), and each text
// inside a list or table under such a key. Booleans and nulls tell nothing and are left out.
void CollectSecretValues(const Values& values, std::vector<std::string>& out);

// An env file's text with the value of every line whose key is a secret's (IsSecretKey)
// replaced by "***"; empty values, comments and other lines stay as they are.
std::string MaskSecretEnvLines(std::string_view envFile);

}  // namespace vek::deploy
