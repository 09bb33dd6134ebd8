#include "Mac/Sim/sim_menu.h"

#include <qrencode.h>

#include <memory>

namespace qm::mac {

std::optional<QrCode> QrencodeEncoder::encodeLevelM(std::string_view message) {
  // 8-bit mode over the exact bytes, so that text with a NUL or any UTF-8
  // comes back as given.
  struct Free {
    void operator()(QRcode* c) const { QRcode_free(c); }
  };
  std::unique_ptr<QRcode, Free> code(
      QRcode_encodeData(static_cast<int>(message.size()),
                        reinterpret_cast<const unsigned char*>(message.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  QrCode out;
  out.size = code->width;
  out.modules.resize(static_cast<size_t>(out.size) * static_cast<size_t>(out.size));
  for (size_t i = 0; i < out.modules.size(); ++i) out.modules[i] = (code->data[i] & 1) != 0;
  return out;
}

}  // namespace qm::mac
