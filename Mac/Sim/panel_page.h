// The menu panel as a small web page, so that a person (or a browser in a
// test) can look at the simulated Mac's panel rather than read it: the rows
// drawn like a menu-bar panel, the QR code as an image, and buttons that
// perform the controls through the same Menu calls the app's panel makes.
// The page asks for /revision twice a second and reloads when the panel
// changed.
//
// The server listens on 127.0.0.1 only, answers one request per
// connection, limits a request's header and body to a few kilobytes and its
// exchange to a few seconds, and takes actions only from a POST whose Host
// names the loopback address and whose Origin, when sent, is the page's
// own, so that another web site open in the same browser cannot press the
// buttons.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Mac/App/loop.h"
#include "Mac/App/menu.h"
#include "base/error.h"

namespace qm::mac {

// The page's HTML for the panel; `revision` is written into it for the
// refresh check.
std::string renderPanelPage(const Row& panel, bool iconDimmed, const std::string& revision);
// The QR code as SVG: 10 units a module, a quiet zone of four modules.
std::string qrSvg(const QrCode& code);
// A short digest of the panel's content.
std::string panelRevision(const Row& panel);

class PanelServer {
 public:
  static constexpr size_t kMaxHeader = 8 * 1024;
  static constexpr size_t kMaxBody = 8 * 1024;
  static constexpr Duration kExchangeTimeout = std::chrono::seconds(5);

  // Serves `menu` on 127.0.0.1:`port` (0: a free port) from `executor`,
  // which must be the model's main thread.
  static Result<std::unique_ptr<PanelServer>> start(asio::any_io_executor executor, Menu& menu,
                                                    uint16_t port);
  virtual ~PanelServer() = default;
  virtual uint16_t port() const = 0;
  virtual void stop() = 0;
};

}  // namespace qm::mac
