// The user's folders and the process id.
#pragma once

#include <optional>
#include <string>

// The temporary folder the system reports for the process (TMPDIR, else /tmp).
std::string temp_folder();
// The user's Documents folder (XDG documents directory, else $HOME/Documents), or none.
std::optional<std::string> documents_folder();
int process_id() noexcept;
