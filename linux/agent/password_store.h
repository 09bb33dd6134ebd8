// Where the agent keeps the plain copy of the login password, and how it
// checks a candidate, behind an interface so that tests need no keyring.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace qm {

// "no password saved"
extern const Error errNoPassword;

enum class passwordCheck { unknown = 0, correct = 1, wrong = 2 };

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  // Whether `password` is the user's login password.
  virtual passwordCheck check(const SecretString& password) = 0;
  // Removes the plain copy.
  virtual Status clear() = 0;
  // The plain copy, or errNoPassword when there is none.
  virtual Result<SecretString> load() = 0;
  // Stores or replaces the plain copy.
  virtual Status save(const SecretString& password) = 0;
};

}  // namespace qm
