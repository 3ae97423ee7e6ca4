#pragma once

// Generic credentials (a user name and a secret per target name), kept as one
// file per target in a private folder: the folder is mode 0700, each file
// 0600, and a file is replaced atomically, so a crash leaves either the old
// credential or the new one.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct Credential {
  std::string userName;
  std::string secret;  // bytes
};

// The largest secret a credential holds; a longer one cannot be written.
inline constexpr size_t kMaxCredentialSecret = 2560;
// The error of reading or deleting a target that has no credential.
inline constexpr std::string_view kCredentialNotFound = "credential not found";

// Writes the credential of the target into folder (created 0700 when
// missing), replacing any credential of that target.
base::Status WriteCredential(const std::string& folder, std::string_view target, const Credential& credential);
base::Result<Credential> ReadCredential(const std::string& folder, std::string_view target);
base::Status DeleteCredential(const std::string& folder, std::string_view target);

}  // namespace platform
