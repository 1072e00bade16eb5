// Thread names as the system shows them (Linux keeps the first 15 bytes).
#pragma once

void set_current_thread_name(const char* name) noexcept;
