// Thread names as the system shows them (Linux keeps the first 15 bytes).
#pragma once

void set_current_thread_name(const char* name) noexcept;
// For a thread that should have no name of its own: a new thread inherits its creator's name,
// and an unnamed thread shows the process's name, so it takes that name back.
void set_current_thread_name_to_process() noexcept;
