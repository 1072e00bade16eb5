// Helpers shared by the tests.
#pragma once

#include <string>

// A fresh folder under the system's temporary folder, removed by nobody (tests are short).
std::string make_test_dir(const std::string& prefix);
// Points TMPDIR (the engine log's folder) at a fresh folder of this process; call before the
// first engine start. Returns the folder.
std::string use_private_tmpdir();
// Root of the source tree (QS_SOURCE_DIR, set by CTest).
std::string source_dir();
