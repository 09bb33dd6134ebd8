// pam-probe: runs a PAM service for a user, or calls one module's
// pam_sm_authenticate directly, and reports the result. It never answers a
// prompt, so it proves that a stack or a module decides on its own.
//
//   pam-probe <service> <user>
//   pam-probe --direct <module> [args...]
//
// Exit status: 0 authenticated, 1 any other result, 2 PAM or the module
// could not be set up, 64 usage error.

#include <dlfcn.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
  kExitAuthenticated = 0,
  kExitNotAuthenticated = 1,
  kExitSetup = 2,
  kExitUsage = 64,
};

typedef int (*AuthenticateFn)(pam_handle_t*, int, int, const char**);

// Prints informational and error messages, one line each, and refuses
// anything that asks for input. Responses stay empty.
static int converse(int numMsg, const struct pam_message** msg, struct pam_response** resp,
                    void* appdata) {
  (void)appdata;
  if (numMsg <= 0) return PAM_CONV_ERR;
  struct pam_response* replies = calloc((size_t)numMsg, sizeof *replies);
  if (replies == NULL) return PAM_BUF_ERR;
  for (int i = 0; i < numMsg; i++) {
    int style = msg[i]->msg_style;
    if (style != PAM_ERROR_MSG && style != PAM_TEXT_INFO) {
      free(replies);
      *resp = NULL;
      return PAM_CONV_ERR;
    }
    const char* text = msg[i]->msg;
    printf("%s\n", text != NULL ? text : "");
    fflush(stdout);
  }
  *resp = replies;
  return PAM_SUCCESS;
}

static int usage(void) {
  fputs(
      "usage: pam-probe <service> <user>\n"
      "       pam-probe --direct <module> [args...]\n",
      stderr);
  return kExitUsage;
}

// Prints the result line and ends PAM; returns the exit status.
static int finish(pam_handle_t* pamh, int result) {
  if (result == PAM_SUCCESS) {
    puts("authenticated");
  } else {
    puts(pam_strerror(pamh, result));
  }
  fflush(stdout);
  pam_end(pamh, result);
  return result == PAM_SUCCESS ? kExitAuthenticated : kExitNotAuthenticated;
}

static int runService(const char* service, const char* user) {
  struct pam_conv conv = {converse, NULL};
  pam_handle_t* pamh = NULL;
  int rc = pam_start(service, user, &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    fprintf(stderr, "pam_start(%s): %s\n", service, pam_strerror(pamh, rc));
    return kExitSetup;
  }
  return finish(pamh, pam_authenticate(pamh, 0));
}

static int runDirect(const char* module, int argc, const char** argv) {
  struct passwd* pw = getpwuid(getuid());
  if (pw == NULL) return kExitSetup;

  struct pam_conv conv = {converse, NULL};
  pam_handle_t* pamh = NULL;
  int rc = pam_start("pam-probe", pw->pw_name, &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    fprintf(stderr, "pam_start: %d\n", rc);
    return kExitSetup;
  }
  if (isatty(STDIN_FILENO)) {
    const char* tty = ttyname(STDIN_FILENO);
    if (tty != NULL) pam_set_item(pamh, PAM_TTY, tty);
  }

  void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    pam_end(pamh, PAM_SYSTEM_ERR);
    return kExitSetup;
  }
  // POSIX leaves function pointers from dlsym to this conversion.
  AuthenticateFn authenticate;
  *(void**)&authenticate = dlsym(handle, "pam_sm_authenticate");
  if (authenticate == NULL) {
    fputs("no pam_sm_authenticate\n", stderr);
    pam_end(pamh, PAM_SYSTEM_ERR);
    dlclose(handle);
    return kExitSetup;
  }
  int status = finish(pamh, authenticate(pamh, 0, argc, argv));
  // Only after pam_end: the module may have left cleanup callbacks with PAM.
  dlclose(handle);
  return status;
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  if (strcmp(argv[1], "--direct") != 0) {
    if (argc != 3) return usage();
    return runService(argv[1], argv[2]);
  }
  return runDirect(argv[2], argc - 3, (const char**)(argv + 3));
}
