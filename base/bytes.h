// Byte buffers, and clearing of buffers that held a secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Overwrites the memory in a way the compiler may not drop.
void secureClear(void* data, size_t size);
inline void secureClear(std::string& s) {
  secureClear(s.data(), s.size());
  s.clear();
}
inline void secureClear(Bytes& b) {
  secureClear(b.data(), b.size());
  b.clear();
}

// A string that is cleared when it goes away. Use it for passwords and keys
// held in memory for the length of one operation.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { secureClear(o.s_); }
  SecretString& operator=(SecretString o) noexcept {
    secureClear(s_);
    s_.swap(o.s_);
    return *this;
  }
  ~SecretString() { secureClear(s_); }

  const std::string& str() const { return s_; }
  std::string& mutableStr() { return s_; }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.s_ == b.s_; }

 private:
  std::string s_;
};

}  // namespace qm
