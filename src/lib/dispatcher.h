// The program's one handler of page commands: matches the name against the 26 commands, reads
// the arguments in table order, runs the body and answers the call. Main thread.
#pragma once

#include "host/invoke.h"

bool command_dispatcher(Invocation invocation);
