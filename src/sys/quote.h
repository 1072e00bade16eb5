// Texts shown as a string literal in error messages: quoted, with control characters escaped.
#pragma once

#include <string>
#include <string_view>

std::string quote_literal(std::string_view text);
