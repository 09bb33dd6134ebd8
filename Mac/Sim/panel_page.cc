/*
 * Draws the menu's tree of rows as HTML, serves it over HTTP on the loopback address and turns
 * posted forms into menu actions. PanelServer::start() opens the listener and spawns the accept
 * loop, which spawns one task per connection; that task reads a request, lets answer() route it
 * against the menu's present panel, and writes the reply. A successful action redirects to the
 * page, which is then drawn from the new state. The panel's revision is both written into the page
 * and served by itself, and the page's script reloads when the two differ.
 */
#include "Mac/Sim/panel_page.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <map>

#include "base/encoding.h"
#include "core/crypto.h"

namespace qm::mac {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Covers both quote characters as well, so the result fits in quoted attributes and not just in
// text. One pass over the input means that the ampersands it adds are not escaped again.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A form that performs `id` with `value` when its button is pressed.
std::string actionButton(const std::string& id, const std::string& value, const std::string& label,
                         bool enabled, const std::string& cls = "button") {
  return "<form method=post action=/action class=inline><input type=hidden name=id value=\"" +
         escape(id) + "\"><input type=hidden name=value value=\"" + escape(value) +
         "\"><button class=\"" + cls + "\" data-id=\"" + escape(id) + "\"" +
         (enabled ? "" : " disabled") + ">" + escape(label) + "</button></form>";
}

void renderRow(const Row& r, std::string& out);

// An empty name draws nothing and an unknown one a plain dot. The colour becomes a class name,
// which has an effect only if kStyle defines it.
std::string symbolFor(const Row& r) {
  if (r.symbol.empty()) return {};
  std::string glyph = "\u25cf";
  if (r.symbol == "checkmark.circle.fill") glyph = "\u2714";
  if (r.symbol == "exclamationmark.circle.fill") glyph = "!";
  if (r.symbol == "iphone") glyph = "\U0001F4F1";
  if (r.symbol == "trash") glyph = "\U0001F5D1";
  return "<span class=\"symbol " + escape(r.symbolColor) + "\">" + glyph + "</span>";
}

void renderControl(const Row& r, std::string& out) {
  switch (r.control) {
    case Control::kNone:
      break;
    case Control::kButton:
    case Control::kLinkButton:
    case Control::kDestructive: {
      std::string label = r.label.empty() ? symbolFor(r) : r.label;
      std::string cls = r.control == Control::kButton ? "button" : "link";
      if (r.control == Control::kDestructive) cls += " destructive";
      if (r.label.empty()) {
        out += "<form method=post action=/action class=inline><input type=hidden name=id value=\"" +
               escape(r.id) + "\"><input type=hidden name=value value=\"" + escape(r.value) +
               "\"><button class=borderless title=\"" + escape(r.detail) + "\" data-id=\"" +
               escape(r.id) + "\">" + symbolFor(r) + "</button></form>";
      } else {
        out += actionButton(r.id, r.value, label, r.enabled, cls);
      }
      break;
    }
    case Control::kSwitch:
      // The button posts the state to change to, not the present one: with the value "on" it reads
      // On and sends off.
      out += actionButton(r.id, r.value == "on" ? "off" : "on", r.value == "on" ? "On" : "Off",
                          r.enabled, "switch " + r.value);
      break;
    case Control::kPicker: {
      out += "<form method=post action=/action class=inline><input type=hidden name=id value=\"" +
             escape(r.id) + "\"><select name=value aria-label=\"" + escape(r.label) +
             "\" onchange=\"this.form.submit()\">";
      for (const auto& [value, label] : r.choices) {
        out += "<option value=\"" + escape(value) + "\"" +
               (value == r.selected ? " selected" : "") + ">" + escape(label) + "</option>";
      }
      out += "</select></form>";
      break;
    }
    // The buttons have no name, so whichever is pressed, the form sends just id=savePassword and
    // the password; answer() turns that into two menu calls.
    case Control::kSecureField:
      // The field and its Save button are one form: Return saves.
      out +=
          "<form method=post action=/action class=field><input type=hidden name=id "
          "value=savePassword><input type=password name=password placeholder=\"" +
          escape(r.label) + "\" autocomplete=off>";
      for (const Row& c : r.children) {
        out += "<button class=button data-id=\"" + escape(c.id) + "\">" + escape(c.label) +
               "</button>";
      }
      out += "</form>";
      break;
    // The row's revision in the query changes the address when the row changes, so the browser
    // fetches the new code; answer() drops the query before it matches the path.
    case Control::kImage:
      out += "<img class=qr src=\"/qr.svg?v=" + escape(panelRevision(r)) +
             "\" width=210 height=210 alt=\"" + escape(r.value) + "\">";
      break;
  }
}

void renderRow(const Row& r, std::string& out) {
  if (!r.visible) return;
  if (r.id == "divider") {
    out += "<hr>";
    return;
  }
  out += "<div class=\"row\" data-row=\"" + escape(r.id) + "\">";
  // renderControl() draws the symbol of an unlabelled button inside the button, so an empty Row
  // stands in here and it is not drawn twice.
  out += symbolFor(r.control == Control::kButton && r.label.empty() ? Row{} : r);
  if (!r.text.empty() || (!r.detail.empty() && r.control != Control::kButton)) {
    out += "<div class=texts>";
    if (!r.text.empty())
      out += "<div class=\"text " + escape(r.color) + "\">" + escape(r.text) + "</div>";
    if (!r.detail.empty() && r.control != Control::kButton) {
      out += "<div class=\"detail " + escape(r.detailColor) + "\">" + escape(r.detail) + "</div>";
    }
    out += "</div>";
  }
  renderControl(r, out);
  // renderControl() has already drawn a secure field's children as buttons of its form.
  if (r.control != Control::kSecureField && !r.children.empty()) {
    out += "<div class=children>";
    for (const Row& c : r.children) renderRow(c, out);
    out += "</div>";
  }
  out += "</div>";
}

// Only what is written here can change the revision and make an open page reload. The separators
// keep neighbouring fields apart: text "ab" with no detail differs from text "a" with detail "b".
// Hidden rows are written too.
void flatten(const Row& r, std::string& out) {
  out += r.id + "\x1f" + r.text + "\x1f" + r.detail + "\x1f" + r.color + "\x1f" + r.detailColor +
         "\x1f" + r.label + "\x1f" + r.value + "\x1f" + r.selected + "\x1f" +
         (r.enabled ? "1" : "0") + (r.visible ? "1" : "0") + "\x1e";
  for (const Row& c : r.children) flatten(c, out);
}

const Row* findQr(const Row& panel) { return panel.find("qr"); }

// application/x-www-form-urlencoded, at most kMaxBody bytes.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // At least two characters follow here; a % nearer the end is kept as it is. %41 gives 4 *
        // 16 + 1 = 65, the letter A.
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        // Not an escape: the % is kept and the characters after it are read on their own, so %zz
        // stays %zz.
        if (hi < 0 || lo < 0) {
          r += s[i];
          continue;
        }
        r += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  // Pairs are split before decoding, so a %26 inside a value stays part of it. `id=a+b&x` gives id
  // the value "a b" and x an empty one.
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    // emplace() leaves an existing key alone, so the first of two equal names wins.
    out.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

constexpr std::string_view kStyle = R"(
body{margin:0;background:#d9dce3;font:13px -apple-system,"Helvetica Neue",Arial,sans-serif}
.bar{height:24px;background:#ececec;border-bottom:1px solid #bbb;display:flex;justify-content:flex-end;align-items:center;padding:0 12px}
.icon{font-weight:600}.icon.dim{opacity:.4}
.panel{width:360px;box-sizing:border-box;margin:4px 12px 0 auto;padding:16px;background:#f6f6f6;border-radius:10px;box-shadow:0 6px 24px rgba(0,0,0,.25)}
.row{display:flex;flex-wrap:wrap;gap:8px;align-items:flex-start;margin:0 0 10px}
.texts{flex:1;min-width:0}.text{font-weight:500}.detail{font-size:11px;margin-top:2px}
.children{width:100%;display:flex;flex-wrap:wrap;gap:6px}
.secondary{color:#6e6e73}.orange{color:#c96a00}.red{color:#d70015}.green{color:#1f9d3a}.primary{color:#1d1d1f}
.symbol{font-weight:700}hr{border:0;border-top:1px solid #d0d0d0;margin:10px 0}
.inline{display:inline}.field{display:flex;gap:6px;width:100%}.field input{flex:1}
.button{border:1px solid #b8b8b8;border-radius:5px;background:#fff;padding:2px 10px}
.link{border:0;background:none;color:#0a64d8;font-size:11px;padding:0}.destructive{color:#d70015}
.borderless{border:0;background:none}.switch.on{background:#34c759;color:#fff}
[data-row=pairing]{flex-direction:column;align-items:center;text-align:center}
[data-row=pairing]>.children{flex-direction:column;align-items:center}
img.qr{image-rendering:pixelated;width:210px;height:210px}
)";

// Lives in a shared_ptr that the running tasks hold along with Handle. It has no lock: stop(), the
// tasks and the menu calls all belong on the executor's one thread.
class Server : public PanelServer {
 public:
  Server(asio::any_io_executor executor, Menu& menu)
      : executor_(executor), menu_(menu), acceptor_(executor) {}

  Status listen(uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(16, ec);
    if (ec)
      return Error::make("panel page on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // Port 0 lets the system choose, so the real number is read back; answer() compares the Host
    // header with it.
    port_ = acceptor_.local_endpoint().port();
    return ok();
  }
  uint16_t port() const override { return port_; }
  // The flag is set before the close, so an accept that completes afterwards sees it. It may be
  // called twice, as happens when Handle is destroyed after an explicit stop.
  void stop() override {
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  // Each task holds the server; stop() ends the accepts, and the
  // connections still open find `stopped_` set and leave the menu alone.
  static Task<void> acceptLoop(std::shared_ptr<Server> self) {
    for (;;) {
      tcp::socket socket(self->executor_);
      auto [ec] = co_await self->acceptor_.async_accept(socket, kUse);
      if (ec || self->stopped_) co_return;
      asio::co_spawn(self->executor_, serve(self, std::move(socket)), asio::detached);
    }
  }

  bool stopped_ = false;

 private:
  static Task<void> serve(std::shared_ptr<Server> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Set once and not renewed, so the one limit spans both reading the request and writing the
    // answer.
    stream.expires_after(kExchangeTimeout);
    beast::flat_buffer buffer(kMaxHeader + kMaxBody);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    (void)n;
    if (self->stopped_) co_return;
    http::response<http::string_body> res;
    if (ec) {
      res = reply(http::status::bad_request, "text/plain", "Bad request.\n");
    } else {
      res = self->answer(parser.get());
    }
    res.keep_alive(false);
    // Sets the Content-Length from the body, so it has to follow the last change to the body.
    res.prepare_payload();
    auto [wec, w] = co_await http::async_write(stream, res, kUse);
    (void)wec;
    (void)w;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The 11 is HTTP 1.1. no-store keeps the browser from answering the half-second poll or a reload
  // from its cache, and DENY keeps other sites from showing the page in a frame.
  static http::response<http::string_body> reply(http::status status, std::string_view type,
                                                 std::string body) {
    http::response<http::string_body> res(status, 11);
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Frame-Options", "DENY");
    res.body() = std::move(body);
    return res;
  }

  // Checks the Host before it touches the menu, then matches method and path together: a GET of
  // /action is simply not found. The panel is asked for anew on each accepted request, so page,
  // revision and image follow the menu's present state.
  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    const std::string host(req[http::field::host]);
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    // A page of another site that names this port through its own host name
    // (DNS rebinding) reaches us with that name.
    if (host != self && host != "localhost:" + std::to_string(port_)) {
      return reply(http::status::misdirected_request, "text/plain", "Not this host.\n");
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    Row panel = menu_.panel();
    if (req.method() == http::verb::get && path == "/") {
      return reply(http::status::ok, "text/html; charset=utf-8",
                   renderPanelPage(panel, menu_.iconDimmed(), panelRevision(panel)));
    }
    if (req.method() == http::verb::get && path == "/revision") {
      return reply(http::status::ok, "text/plain", panelRevision(panel));
    }
    if (req.method() == http::verb::get && path == "/qr.svg") {
      const Row* qr = findQr(panel);
      if (qr == nullptr || !qr->qr)
        return reply(http::status::not_found, "text/plain", "No code.\n");
      return reply(http::status::ok, "image/svg+xml", qrSvg(*qr->qr));
    }
    if (req.method() == http::verb::post && path == "/action") {
      // A request without an Origin passes. The expected value is built from the Host accepted
      // above, so a page opened as localhost has to post as localhost too.
      std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
      if (!origin.empty() && origin != "http://" + host) {
        return reply(http::status::forbidden, "text/plain", "Not from this page.\n");
      }
      std::map<std::string, std::string> form = parseForm(req.body());
      std::string id = form["id"];
      Status s = ok();
      // One form stands for two steps in the menu: the text goes into the field, then Save is
      // pressed. If the first fails, the second is left out.
      if (id == "savePassword") {
        s = menu_.perform("passwordField", form["password"]);
        if (s) s = menu_.perform("savePassword");
      } else {
        s = menu_.perform(id, form["value"]);
      }
      if (!s) return reply(http::status::bad_request, "text/plain", s.error().message() + "\n");
      // See Other makes the browser fetch / with a GET, so reloading the page does not send the
      // action again.
      http::response<http::string_body> res = reply(http::status::see_other, "text/plain", "");
      res.set(http::field::location, "/");
      return res;
    }
    return reply(http::status::not_found, "text/plain", "Not found.\n");
  }

  asio::any_io_executor executor_;
  // Not owned: it has to live until stop(), after which no task reads it.
  Menu& menu_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

// What the caller of start() owns. The accept loop holds the Server itself and would keep it
// listening, so destroying this handle has to stop it.
class Handle : public PanelServer {
 public:
  explicit Handle(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  ~Handle() override { stop(); }
  uint16_t port() const override { return server_->port(); }
  void stop() override { server_->stop(); }

 private:
  std::shared_ptr<Server> server_;
};

}  // namespace

std::string panelRevision(const Row& panel) {
  std::string flat;
  flatten(panel, flat);
  return hexEncode(sha256(flat)).substr(0, 16);
}

std::string qrSvg(const QrCode& code) {
  constexpr int kQuiet = 4;
  // With 10 units a module, a code of 21 modules has a side of (21 + 2 * 4) * 10 = 290.
  const int side = (code.size + 2 * kQuiet) * kQrScale;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(side) +
                    "\" height=\"" + std::to_string(side) + "\" viewBox=\"0 0 " +
                    std::to_string(side) + " " + std::to_string(side) +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                    "fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.dark(x, y)) continue;
      out += "M" + std::to_string((x + kQuiet) * kQrScale) + " " +
             std::to_string((y + kQuiet) * kQrScale) + "h" + std::to_string(kQrScale) + "v" +
             std::to_string(kQrScale) + "h-" + std::to_string(kQrScale) + "z";
    }
  }
  return out + "\"/></svg>";
}

// `revision` has to be that of this same panel, or the script would reload the page at each poll.
// The panel row itself is not drawn, only its children.
std::string renderPanelPage(const Row& panel, bool iconDimmed, const std::string& revision) {
  std::string out =
      "<!doctype html><html><head><meta charset=utf-8><title>Quillmoor panel</title><style>";
  out += kStyle;
  out += "</style></head><body><div class=bar><span class=\"icon";
  out += iconDimmed ? " dim" : "";
  out += "\" data-dimmed=\"";
  out += iconDimmed ? "true" : "false";
  out += "\">Q</span></div><div class=panel data-revision=\"" + escape(revision) + "\">";
  for (const Row& r : panel.children) renderRow(r, out);
  // While an input has the focus the reload waits, so a half-typed password is not lost. A failed
  // fetch is swallowed and the next poll tries again.
  out += "</div><script>const rev=" + std::string("\"") + escape(revision) +
         "\";setInterval(async()=>{try{const r=await fetch('/revision');const t=await r.text();"
         "if(t!==rev&&!document.activeElement.matches('input'))location.reload()}catch(e){}},500)"
         "</script></body></html>";
  return out;
}

Result<std::unique_ptr<PanelServer>> PanelServer::start(asio::any_io_executor executor, Menu& menu,
                                                        uint16_t port) {
  auto server = std::make_shared<Server>(executor, menu);
  // Listening comes before the task is spawned, so that a port in use is reported to the caller
  // and port() is known on return.
  if (Status s = server->listen(port); !s) return s.error();
  asio::co_spawn(executor, Server::acceptLoop(server), asio::detached);
  return std::unique_ptr<PanelServer>(std::make_unique<Handle>(server));
}

}  // namespace qm::mac
