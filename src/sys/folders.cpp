#include "sys/folders.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>

std::string temp_folder() {
  // g_get_tmp_dir caches its answer for the process; TMPDIR is read fresh so a test can
  // point each process at a folder of its own.
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return g_get_tmp_dir();
}

std::optional<std::string> documents_folder() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (d && *d) return std::string(d);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/Documents";
  return std::nullopt;
}

int process_id() noexcept { return static_cast<int>(getpid()); }
