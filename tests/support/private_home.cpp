// Every test program gets a home and XDG folders of its own before its first test, so nothing a
// test does (a recording under Documents, the web view's data and caches, the files of a
// program it starts) lands in the user's real home. Without user-dirs.dirs in the fresh
// config folder, Documents is $HOME/Documents. XDG_RUNTIME_DIR stays as it is: the private
// sound server's socket lives there. The home is a test folder, so it goes with the program.
#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace {

struct PrivateHome {
  PrivateHome() {
    const std::string dir = make_test_dir("qs-home");
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir + "/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/.local/state").c_str(), 1);
  }
};

const PrivateHome private_home;

}  // namespace
