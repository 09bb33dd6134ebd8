/*
 * Fills the program's name and the environment prefix into one tab-separated template and serves
 * it in two shapes: the whole text with its columns aligned, or one command's row as a short usage
 * message. Both start from the same filled text, which still holds its tabs because the second
 * shape splits a row there. The filled and the aligned text are each built on first call and kept
 * for the life of the process.
 */
#include "linux/cli/usage.h"

#include <string_view>

#include "base/brand.h"
#include "base/tabwriter.h"
#include "core/state.h"

namespace qm {

namespace {

// A tab separates a row's two columns; AlignTabs lines them up per block,
// so the layout follows the length of the names filled in.
constexpr std::string_view kTemplate =
    "{agent}: unlock this computer with Face ID on your iPhone.\n"
    "\n"
    "Usage:\n"
    "  {agent} install-service\tInstall and start the systemd user service\n"
    "  {agent} set-password [--stdin]\tSave your login password, encrypted to your iPhone "
    "(Omarchy lock screen)\n"
    "  {agent} forget-password\tRemove the saved password\n"
    "  {agent} pair\tShow a QR code to pair your iPhone\n"
    "  {agent} status\tShow the connection, lock screen and paired iPhones\n"
    "  {agent} unpair <name-or-id>\tRemove a paired iPhone\n"
    "  {agent} set-relay <url>\tConnect through another relay (or \"default\"); pair your "
    "iPhones again\n"
    "  {agent} run\tRun the agent in the foreground (what the service does)\n"
    "\n"
    "Approve sudo and polkit prompts on your iPhone (they fall back to the password if you "
    "don't):\n"
    "  sudo {agent} enable-sudo\tInstall the checker, trust the paired iPhones, add the PAM "
    "lines\n"
    "  sudo {agent} disable-sudo\tUndo that\n"
    "  {agent} set-wait 30s|1m|5m|15m|until-answered\tHow long they wait for your iPhone "
    "(press Enter to type your password sooner)\n"
    "  {agent} pam [--timeout 30s]\tThe checker PAM runs as root (not for direct use)\n"
    "\n"
    "Environment:\n"
    "  {ENV}SCREEN=omarchy|hyprlock|logind|fake\tForce a lock screen backend\n"
    "  {ENV}RELAY=<url>\tUse another relay (testing)\n"
    "  {ENV}CONFIG_DIR=<dir>\tKeep state somewhere else (testing)\n";

// Looks only at the part of `text` not yet consumed, so a `to` that contains `from` is not
// replaced again. `from` must not be empty: it would match at 0 each time and the loop would not
// end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at; (at = text.find(from)) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

// The help text with the names filled in, its columns still separated by
// tabs.
const std::string& filledTemplate() {
  static const std::string text =
      replaceAll(replaceAll(kTemplate, "{agent}", Brand::programName), "{ENV}", envPrefix);
  return text;
}

}  // namespace

const std::string& usage() {
  static const std::string text = alignTabs(filledTemplate());
  return text;
}

std::string commandUsage(std::string_view name) {
  if (name.empty()) return "";
  const std::string program(Brand::programName);
  std::string_view text = filledTemplate();
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline `end` is npos, and npos + 1 wraps to 0: nothing would be removed and the
    // loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t tab = line.find('\t');
    // Headings and blank lines have no tab, so only rows go on.
    if (tab == std::string_view::npos) continue;
    std::string_view synopsis = line.substr(0, tab);
    while (synopsis.starts_with(' ')) synopsis.remove_prefix(1);
    std::string_view command = synopsis;
    // Dropped for matching only: the printed synopsis keeps its "sudo ".
    if (command.starts_with("sudo ")) command.remove_prefix(5);
    // Rows of the environment block have a tab too, but fail here.
    if (!command.starts_with(program + " ")) continue;
    command.remove_prefix(program.size() + 1);
    // The added space makes the match end at a whole word: "set-password" finds "set-password
    // [--stdin]", while "set" finds nothing.
    if (command != name && !command.starts_with(std::string(name) + " ")) continue;
    return "usage: " + std::string(synopsis) + "\n" + std::string(line.substr(tab + 1)) + ".\n";
  }
  for (std::string_view other : {"devices", "version", "help"}) {
    if (name == other) return "usage: " + program + " " + std::string(name) + "\n";
  }
  return "";
}

}  // namespace qm
