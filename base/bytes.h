// Byte buffers, and clearing of buffers that held a secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Overwrites the memory in a way the compiler may not drop.
void SecureClear(void* data, size_t size);
inline void SecureClear(std::string& s) {
  SecureClear(s.data(), s.size());
  s.clear();
}
inline void SecureClear(Bytes& b) {
  SecureClear(b.data(), b.size());
  b.clear();
}

// A string that is cleared when it goes away. Use it for passwords and keys
// held in memory for the length of one operation.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { SecureClear(o.s_); }
  SecretString& operator=(SecretString o) noexcept {
    SecureClear(s_);
    s_.swap(o.s_);
    return *this;
  }
  ~SecretString() { SecureClear(s_); }

  const std::string& str() const { return s_; }
  std::string& mutable_str() { return s_; }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.s_ == b.s_; }

 private:
  std::string s_;
};

}  // namespace qm
