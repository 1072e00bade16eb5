#include "support/test_env.h"

#include <cstdlib>
#include <stdexcept>

std::string make_test_dir(const std::string& prefix) {
  const char* base = std::getenv("QS_TEST_TMP");
  std::string tmpl = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string use_private_tmpdir() {
  static const std::string dir = make_test_dir("qs-tmp");
  setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}

std::string source_dir() {
  const char* d = std::getenv("QS_SOURCE_DIR");
  return d ? d : ".";
}
