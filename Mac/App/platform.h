// The narrow interfaces through which the Mac app core reaches macOS. Each
// method stands for one macOS call, or a small fixed group of them, named
// in its comment; plain C++ types go in and out. The real bindings are
// Objective-C++ over Foundation, Security, OpenDirectory, CoreGraphics,
// IOKit and ServiceManagement; Mac/Sim holds a simulated platform on which
// the core runs here.
//
// Every method is called on the main thread only, except
// Directory::verifyPassword, which may block and runs off it
// (MainLoop::runBlocking), and UnixSockets' read, which the control
// socket's reader threads call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/App/loop.h"
#include "base/bytes.h"
#include "base/error.h"

namespace qm::mac {

// --- User defaults (NSUserDefaults.standardUserDefaults) ---------------------

// Values of the wrong type read as absent, as the typed getters of
// NSUserDefaults do for objects that are not of their class.
class Defaults {
 public:
  virtual ~Defaults() = default;
  // objectForKey: is an NSString.
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  // objectForKey: is a boolean NSNumber.
  virtual std::optional<bool> boolean(std::string_view key) const = 0;
  // objectForKey: is an integer NSNumber.
  virtual std::optional<int64_t> integer(std::string_view key) const = 0;
  // objectForKey: is NSData.
  virtual std::optional<std::string> data(std::string_view key) const = 0;
  // setObject:forKey: with an NSString, NSNumber or NSData.
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void setBoolean(std::string_view key, bool value) = 0;
  virtual void setInteger(std::string_view key, int64_t value) = 0;
  virtual void setData(std::string_view key, std::string_view value) = 0;
  // removeObjectForKey:.
  virtual void remove(std::string_view key) = 0;
};

// --- Keychain generic-password items (Security framework) --------------------

// OSStatus values the core tells apart.
inline constexpr int32_t kErrSecSuccess = 0;
inline constexpr int32_t kErrSecItemNotFound = -25300;
inline constexpr int32_t kErrSecDecode =
    -26275;  // what the core reports for a result that is not data

// Every call names one item of class kSecClassGenericPassword by its
// kSecAttrService and kSecAttrAccount.
class Keychain {
 public:
  virtual ~Keychain() = default;
  struct Copied {
    int32_t status = kErrSecSuccess;
    // The value when the status is success and the result was CFData;
    // absent for a result of another type.
    std::optional<std::string> data;
  };
  // SecItemCopyMatching with kSecMatchLimitOne and kSecReturnAttributes.
  virtual int32_t copyAttributes(std::string_view service, std::string_view account) = 0;
  // SecItemCopyMatching with kSecMatchLimitOne and kSecReturnData.
  virtual Copied copyData(std::string_view service, std::string_view account) = 0;
  // SecItemAdd with kSecAttrLabel and kSecValueData.
  virtual int32_t add(std::string_view service, std::string_view account, std::string_view label,
                      std::string_view value) = 0;
  // SecItemUpdate of the matching item's kSecAttrLabel and kSecValueData.
  virtual int32_t update(std::string_view service, std::string_view account, std::string_view label,
                         std::string_view value) = 0;
  // SecItemDelete.
  virtual int32_t remove(std::string_view service, std::string_view account) = 0;
  // SecCopyErrorMessageString of a status.
  virtual std::string describe(int32_t status) const = 0;
};

// --- Directory service (OpenDirectory) -------------------------------------

enum class Check { kCorrect, kWrong, kUnknown };

class Directory {
 public:
  virtual ~Directory() = default;
  // ODSession.defaultSession, ODNode(session:type:kODNodeTypeLocalNodes),
  // recordWithRecordType:kODRecordTypeUsers name:user, and
  // verifyPassword:error:. kUnknown when the session, node or record cannot
  // be had. Blocks; safe to call from any thread.
  virtual Check verifyPassword(std::string_view user, std::string_view password) = 0;
};

// --- System information ------------------------------------------------------

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // SCDynamicStoreCopyComputerName; empty when it gives nothing.
  virtual std::string computerName() const = 0;
  // NSHost.currentHost.localizedName; empty when it gives nothing.
  virtual std::string hostLocalizedName() const = 0;
  // NSUserName(): the short login name.
  virtual std::string userName() const = 0;
  // NSHomeDirectory().
  virtual std::string homeDirectory() const = 0;
  // NSTemporaryDirectory().
  virtual std::string temporaryDirectory() const = 0;
  // CFBundleShortVersionString of the main bundle.
  virtual std::string appVersion() const = 0;
  // The main bundle's "Contents/Helpers" folder.
  virtual std::string helpersDirectory() const = 0;
};

// --- Keyboard and mouse events (CoreGraphics) -------------------------------

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One keyboard event as posted: CGEventCreateKeyboardEvent with the key
// code and direction, CGEventSetFlags, and CGEventKeyboardSetUnicodeString
// with `text` (UTF-16 code units) when it is not empty.
struct KeyEvent {
  uint16_t keyCode = 0;
  bool down = true;
  uint64_t flags = 0;
  std::u16string text;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class Events {
 public:
  virtual ~Events() = default;
  // CGPreflightPostEventAccess: may this app post events, without asking.
  virtual bool postEventAccess() const = 0;
  // CGEventGetLocation of CGEventCreate(NULL); absent when it cannot be made.
  virtual std::optional<Point> pointerLocation() const = 0;
  // CGEventCreateMouseEvent(kCGEventMouseMoved) posted with CGEventPost at
  // kCGHIDEventTap, from the shared event source (kCGEventSourceStateHIDSystemState).
  virtual void postMouseMoved(Point at) = 0;
  // The keyboard event posted at kCGHIDEventTap from the shared source.
  virtual void postKey(const KeyEvent& event) = 0;
};

// --- Session, lock and power ----------------------------------------------

class Session {
 public:
  virtual ~Session() = default;
  // CGSessionCopyCurrentDictionary()'s "CGSSessionScreenIsLocked" entry as
  // a boolean; absent when there is no dictionary, no entry, or the entry
  // is not a number.
  virtual std::optional<bool> screenIsLocked() const = 0;
  // dlopen of the private login framework (RTLD_LAZY), dlsym of
  // "SACLockScreenImmediate" and the call. False when either lookup fails
  // (nothing was called).
  virtual bool lockImmediately() = 0;
  // IOPMAssertionDeclareUserActivity(name, kIOPMUserActiveLocal): the id, or
  // absent on failure.
  virtual std::optional<uint32_t> declareUserActivity(std::string_view name) = 0;
  // IOPMAssertionRelease.
  virtual void releaseAssertion(uint32_t id) = 0;
};

class Power {
 public:
  virtual ~Power() = default;
  // IOPSCopyPowerSourcesInfo and IOPSGetProvidingPowerSourceType: "AC Power",
  // "Battery Power", ...; absent when the system gives none.
  virtual std::optional<std::string> providingSourceType() const = 0;
  // IOPMAssertionCreateWithName: its IOReturn (0 is success) and the id.
  struct Created {
    int32_t result = 0;
    uint32_t id = 0;
  };
  virtual Created createAssertion(std::string_view type, uint32_t level, std::string_view name) = 0;
  // IOPMAssertionRelease.
  virtual void releaseAssertion(uint32_t id) = 0;
};

// --- Login item (SMAppService.mainAppService) --------------------------------

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // registerAndReturnError: / unregisterAndReturnError:; the error's
  // localizedDescription on failure.
  virtual Status setRegistered(bool registered) = 0;
  // status == SMAppServiceStatusEnabled.
  virtual bool enabled() const = 0;
};

// --- WebSocket (NSURLSessionWebSocketTask) ---------------------------------

struct WebSocketRequest {
  std::string url;     // ws:// or wss://
  Duration timeout{};  // NSURLRequest timeoutInterval
  std::string bearer;  // the "Authorization: Bearer ..." header's secret
};

struct WebSocketMessage {
  bool text = true;
  std::string data;
};

// One task of the session; its completions are delivered on the main
// thread.
class WebSocketTask {
 public:
  virtual ~WebSocketTask() = default;
  // resume.
  virtual void resume() = 0;
  // receiveMessageWithCompletionHandler:. An error's text is its
  // localizedDescription.
  virtual void receive(std::function<void(Result<WebSocketMessage>)> done) = 0;
  // sendMessage:completionHandler: with a string message.
  virtual void sendText(std::string text, std::function<void(Status)> done) = 0;
  // cancelWithCloseCode:NSURLSessionWebSocketCloseCodeGoingAway reason:nil.
  virtual void cancelGoingAway() = 0;
  // The task's response's statusCode when it is an NSHTTPURLResponse.
  virtual std::optional<int> httpStatus() const = 0;
};

class WebSockets {
 public:
  virtual ~WebSockets() = default;
  // webSocketTaskWithRequest: of the connection's session. `opened` stands
  // for the delegate's URLSession:webSocketTask:didOpenWithProtocol: and is
  // called on the main thread when the upgrade succeeded.
  virtual std::unique_ptr<WebSocketTask> makeTask(const WebSocketRequest& request,
                                                  std::function<void()> opened) = 0;
};

// --- Unix-domain sockets (POSIX, FileManager, Dispatch) ----------------------

// The control socket's system calls. Descriptors are plain ints; the core
// owns each one it is given and closes it exactly once. Errors are errno
// values. acceptEach and startThread run their work off the main thread;
// read and write block.
class UnixSockets {
 public:
  virtual ~UnixSockets() = default;
  // FileManager createDirectoryAtPath:withIntermediateDirectories:YES with
  // permissions 0700 for what it creates; the error's description.
  virtual Status createDirectories(const std::string& path) = 0;
  // unlink(2); a missing file is no failure.
  virtual void removeFile(const std::string& path) = 0;
  // socket(AF_UNIX, SOCK_STREAM, 0): the descriptor, or -errno.
  virtual int openSocket() = 0;
  // bind(2) to `path`, chmod(2) 0600 and listen(2) with `backlog`: 0 or errno.
  virtual int bindAndListen(int fd, const std::string& path, int backlog) = 0;
  // A read-event source on the listener, on a global queue of
  // user-initiated priority: each event accepts one connection, sets
  // SO_NOSIGPIPE on it and hands it to `accepted` there (a failed accept
  // hands nothing).
  virtual void acceptEach(int listener, std::function<void(int)> accepted) = 0;
  // dispatch_source_cancel of that source, waiting until no accept is in
  // progress: once it returns, nothing more is accepted on `listener`.
  virtual void stopAccepting(int listener) = 0;
  // A new dedicated thread running `body`.
  virtual void startThread(std::function<void()> body) = 0;
  // read(2): bytes read, 0 at the end of input, -1 on an error.
  virtual long read(int fd, char* buffer, size_t size) = 0;
  // write(2): bytes written, or -1 on an error.
  virtual long write(int fd, const char* data, size_t size) = 0;
  // shutdown(2) with SHUT_RDWR.
  virtual void shutdownBoth(int fd) = 0;
  // close(2).
  virtual void close(int fd) = 0;
  // strerror(3) of an errno value.
  virtual std::string describe(int error) const = 0;
};

// --- Accessibility, the window list and code signing ------------------------

// An accessibility element (a retained AXUIElementRef). Two elements are
// equal exactly when CFEqual holds for them; the binding gives equal
// elements the same token. Token 0 is no element.
struct Element {
  uint64_t token = 0;
  friend bool operator==(const Element&, const Element&) = default;
};

// One entry of the on-screen window list.
struct WindowInfo {
  std::optional<std::string> ownerName;  // kCGWindowOwnerName, when a string
  std::optional<int64_t> ownerPid;       // kCGWindowOwnerPID, when a number
};

// A failed read yields nothing, never an error: a stale element or an app
// without Accessibility access reads as empty.
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly |
  // kCGWindowListExcludeDesktopElements, kCGNullWindowID); empty when the
  // answer is missing or not an array of dictionaries.
  virtual std::vector<WindowInfo> windowList() = 0;
  // SecCodeCopyGuestWithAttributes(NULL, {kSecGuestAttributePid: pid}) and
  // SecCodeCheckValidity against `requirement` (SecRequirementCreateWithString,
  // made once); false when any step fails.
  virtual bool satisfiesRequirement(int32_t pid, std::string_view requirement) = 0;
  // AXUIElementCreateApplication and AXUIElementSetMessagingTimeout.
  virtual Element application(int32_t pid, double timeoutSeconds) = 0;
  // AXUIElementCopyAttributeValue, when the value is a CFString.
  virtual std::optional<std::string> string(Element e, std::string_view attribute) = 0;
  // ... when the value is a CFNumber holding an integer.
  virtual std::optional<int64_t> integer(Element e, std::string_view attribute) = 0;
  // ... when the value's type id is AXUIElementGetTypeID().
  virtual std::optional<Element> element(Element e, std::string_view attribute) = 0;
  // ... when the value is a CFArray of elements.
  virtual std::optional<std::vector<Element>> elements(Element e, std::string_view attribute) = 0;
  // AXUIElementSetAttributeValue with a CFBoolean or a CFString.
  virtual void setBoolean(Element e, std::string_view attribute, bool value) = 0;
  virtual void setString(Element e, std::string_view attribute, std::string_view value) = 0;
  // AXUIElementPerformAction.
  virtual void perform(Element e, std::string_view action) = 0;
  // The keyboard event, from the shared HID-state source, posted with
  // CGEventPostToPid.
  virtual void postKey(int32_t pid, const KeyEvent& event) = 0;
};

// Everything the core needs of the system; the objects outlive the model.
struct Platform {
  MainLoop& loop;
  Defaults& defaults;
  Keychain& keychain;
  Directory& directory;
  SystemInfo& system;
  Events& events;
  Session& session;
  Power& power;
  LoginItem& loginItem;
  WebSockets& webSockets;
  UnixSockets& unixSockets;
  Accessibility& accessibility;
};

}  // namespace qm::mac
