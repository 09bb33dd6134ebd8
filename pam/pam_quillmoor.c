// pam_quillmoor.so.2: runs the checker named on the PAM line and turns its
// exit status into the PAM result, showing its output lines to the user.
//
// This code runs inside sudo, polkit and login programs as root, so it is
// plain C with no state between calls, allocates only what it frees before
// returning, and leaves no descriptor open in the host. Every failure that is
// not a clear "not for us" ends in PAM_AUTH_ERR, which the `sufficient` line
// turns into the usual password prompt.
//
// Contract with the checker (quillmoor-agent pam):
//   argv: checker path, "pam", up to 16 further module arguments.
//   envp: exactly PAM_USER, PAM_SERVICE, PAM_TTY, PAM_RHOST, PAM_RUSER,
//         PAM_TYPE=auth and PATH=/usr/bin:/bin:/usr/sbin:/sbin, in this order.
//   stdin and stderr: /dev/null; stdout: a pipe whose lines are shown with
//   pam_info. Exit status 0 after a normal exit is the only success; 3 means
//   the user pressed Ctrl-C during the wait.
//
// Ctrl-C ends the request the way it ends sudo's own password prompt: no
// password is asked and the command does not run. Where the PAM line's
// control says abort=die (the line enable-sudo writes on Linux), PAM_ABORT
// ends the stack at once; sudo then reports the abort and "a password is
// required", and exits with status 1, not counting a wrong password. Under a
// plain `sufficient` line PAM_ABORT is ignored like any failure and the
// password is asked, as before. OpenPAM has no such control, so there the
// module answers PAM_AUTH_ERR.

#if !defined(__APPLE__)
#define _GNU_SOURCE  // pipe2
#endif

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAM_SM_AUTH
#include <security/pam_appl.h>
#include <security/pam_modules.h>
#if defined(__APPLE__) || defined(OPENPAM)
#include <security/openpam.h>
#else
#include <security/pam_ext.h>
#endif

enum {
  // Module arguments after the checker path that reach the checker.
  kMaxPassedArgs = 16,
  // Lines are shown in pieces of at most this many bytes.
  kMaxPiece = 511,
  // Descriptors at or above this are left alone in the child: the checker
  // is ours and everything we open is close-on-exec anyway.
  kMaxCloseFd = 4096,
  // The checker's exit status for Ctrl-C during the wait.
  kCheckerCancelled = 3,
};

#if defined(__APPLE__) || defined(OPENPAM)
#define QM_PAM_CANCELLED PAM_AUTH_ERR
#else
#define QM_PAM_CANCELLED PAM_ABORT
#endif

// Everything is built hidden; the version script lists the same two names.
#define QM_PAM_ENTRY PAM_EXTERN __attribute__((visibility("default")))

static const char kDevNull[] = "/dev/null";

// Returns the PAM item `type` as text, or "" when it cannot be read or is
// not set. The pointer belongs to PAM.
static const char* itemOrEmpty(pam_handle_t* pamh, int type) {
  const void* item = NULL;
  if (pam_get_item(pamh, type, &item) != PAM_SUCCESS || item == NULL) {
    return "";
  }
  return (const char*)item;
}

// Returns a new "name=value" string, or NULL when out of memory.
static char* envEntry(const char* name, const char* value) {
  size_t len = strlen(name) + 1 + strlen(value) + 1;
  char* entry = malloc(len);
  if (entry != NULL) snprintf(entry, len, "%s=%s", name, value);
  return entry;
}

// The child's side of the fork. Only async-signal-safe calls from here on:
// the host may have other threads, whose locks the child inherits held.
// Never returns.
static void runChecker(int writeFd, int closeLimit, const char* path, char* const argv[],
                       char* const envp[]) {
  // Standard output first, so that a write end that landed on 0 or 2 (a host
  // started with those closed) is moved before /dev/null replaces them.
  if (writeFd == STDOUT_FILENO) {
    // dup2 onto itself would keep close-on-exec set.
    if (fcntl(writeFd, F_SETFD, 0) < 0) _exit(127);
  } else if (dup2(writeFd, STDOUT_FILENO) < 0) {
    _exit(127);
  }
  int nullFd = open(kDevNull, O_RDWR);
  if (nullFd < 0) _exit(127);
  if (nullFd != STDIN_FILENO && dup2(nullFd, STDIN_FILENO) < 0) _exit(127);
  if (nullFd != STDERR_FILENO && dup2(nullFd, STDERR_FILENO) < 0) _exit(127);
  for (int fd = STDERR_FILENO + 1; fd < closeLimit; fd++) close(fd);
  execve(path, argv, envp);
  _exit(127);
}

// Shows one piece (the `len` bytes at `piece`, which has room for one more)
// up to its first CR or LF, unless that leaves nothing.
static void showPiece(pam_handle_t* pamh, char* piece, size_t len) {
  piece[len] = '\0';
  piece[strcspn(piece, "\r\n")] = '\0';
  if (piece[0] != '\0') pam_info(pamh, "%s", piece);
}

// Reads the checker's output until end of file, showing each piece. A piece is what fgets with a
// 512-byte buffer would return: up to and including a line feed, at most 511 bytes; it is shown up
// to its first CR or LF, and not at all when that leaves nothing. Read by hand rather than through
// stdio so that a signal interrupting read() loses no output.
static void showOutput(pam_handle_t* pamh, int fd) {
  char piece[kMaxPiece + 1];
  size_t used = 0;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file, or a read error that no retry would cure.
      if (used > 0) showPiece(pamh, piece, used);
      return;
    }
    for (ssize_t i = 0; i < n; i++) {
      piece[used++] = chunk[i];
      if (chunk[i] == '\n' || used == kMaxPiece) {
        showPiece(pamh, piece, used);
        used = 0;
      }
    }
  }
}

// Makes sure waitpid can collect our child. With SIGCHLD ignored or
// SA_NOCLDWAIT set, the kernel reaps children itself and waitpid fails with
// ECHILD, so such a disposition is replaced by the default for the length
// of the call (as pam_unix does for unix_chkpwd) and `*saved` tells
// RestoreSigchld to put it back. A host's own handler is left in place: if
// it reaps our child with waitpid(-1), our wait fails and the result is
// PAM_AUTH_ERR, the safe side. Returns whether `*saved` must be restored.
static bool claimSigchld(struct sigaction* saved) {
  if (sigaction(SIGCHLD, NULL, saved) != 0) return false;
  bool ignored = saved->sa_handler == SIG_IGN && !(saved->sa_flags & SA_SIGINFO);
  if (!ignored && !(saved->sa_flags & SA_NOCLDWAIT)) return false;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  return sigaction(SIGCHLD, &dfl, NULL) == 0;
}

static void restoreSigchld(const struct sigaction* saved) { sigaction(SIGCHLD, saved, NULL); }

// Returns a pipe with both ends close-on-exec, so that no other thread of
// the host hands them to a program it starts meanwhile.
static int cloexecPipe(int fds[2]) {
#if defined(__APPLE__)
  if (pipe(fds) != 0) return -1;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  return 0;
#else
  return pipe2(fds, O_CLOEXEC);
#endif
}

// Runs the checker and waits for it. `argv` and `envp` are complete.
// Returns PAM_SUCCESS only for a normal exit with status 0, QM_PAM_CANCELLED
// for a normal exit with kCheckerCancelled.
static int runAndWait(pam_handle_t* pamh, const char* path, char* const argv[],
                      char* const envp[]) {
  long tableSize = sysconf(_SC_OPEN_MAX);
  int closeLimit = (tableSize < 0 || tableSize > kMaxCloseFd) ? kMaxCloseFd : (int)tableSize;

  int fds[2];
  if (cloexecPipe(fds) != 0) return PAM_AUTH_ERR;

  struct sigaction savedSigchld;
  bool restore = claimSigchld(&savedSigchld);

  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (restore) restoreSigchld(&savedSigchld);
    return PAM_AUTH_ERR;
  }
  if (pid == 0) runChecker(fds[1], closeLimit, path, argv, envp);

  close(fds[1]);
  showOutput(pamh, fds[0]);
  close(fds[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (restore) restoreSigchld(&savedSigchld);

  if (waited != pid) return PAM_AUTH_ERR;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return PAM_SUCCESS;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCheckerCancelled) return QM_PAM_CANCELLED;
  return PAM_AUTH_ERR;
}

QM_PAM_ENTRY int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  // PAM_SILENT does not hide the checker's lines. sudo asks with it, and
  // then nothing else would tell the user that the phone is being asked
  // and that Enter brings the password prompt: the wait would look like a
  // hang. A module that waits on a device has to say so.
  (void)flags;
  if (argc < 1 || argv == NULL || argv[0] == NULL || argv[0][0] != '/') {
    return PAM_IGNORE;
  }
  // pam_get_item, unlike pam_get_user, never prompts.
  const void* userItem = NULL;
  if (pam_get_item(pamh, PAM_USER, &userItem) != PAM_SUCCESS || userItem == NULL ||
      ((const char*)userItem)[0] == '\0') {
    return PAM_IGNORE;
  }
  const char* user = userItem;

  const char* path = argv[0];
  int passed = argc - 1 > kMaxPassedArgs ? kMaxPassedArgs : argc - 1;
  // execve takes char* const[]; the strings are never written.
  char* childArgv[2 + kMaxPassedArgs + 1];
  childArgv[0] = (char*)path;
  childArgv[1] = (char*)"pam";
  for (int i = 0; i < passed; i++) childArgv[2 + i] = (char*)argv[1 + i];
  childArgv[2 + passed] = NULL;

  char* owned[5] = {
      envEntry("PAM_USER", user),
      envEntry("PAM_SERVICE", itemOrEmpty(pamh, PAM_SERVICE)),
      envEntry("PAM_TTY", itemOrEmpty(pamh, PAM_TTY)),
      envEntry("PAM_RHOST", itemOrEmpty(pamh, PAM_RHOST)),
      envEntry("PAM_RUSER", itemOrEmpty(pamh, PAM_RUSER)),
  };
  int result = PAM_BUF_ERR;
  bool complete = true;
  for (size_t i = 0; i < sizeof owned / sizeof owned[0]; i++) {
    complete = complete && owned[i] != NULL;
  }
  if (complete) {
    char* envp[] = {
        owned[0],
        owned[1],
        owned[2],
        owned[3],
        owned[4],
        (char*)"PAM_TYPE=auth",
        (char*)"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        NULL,
    };
    result = runAndWait(pamh, path, childArgv, envp);
  }
  for (size_t i = 0; i < sizeof owned / sizeof owned[0]; i++) free(owned[i]);
  return result;
}

QM_PAM_ENTRY int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}
