// A test that needs the process-wide engine, its statistics, its log or the visualizer as a
// fresh process has them (none started, all zero) says so with QS_IN_OWN_PROCESS(); as the
// first line of its body. ctest runs every test case as a process of its own, and there the
// test just runs. When an earlier test ran in this process (the program run whole, or several
// tests picked by a filter), this program runs again for that one test and its outcome
// (passed, failed, skipped with the reason) becomes this test's outcome here.
#pragma once

// True when the current test ran in a child process and its outcome is recorded: the test
// body returns at once.
bool test_ran_in_own_process();
// True when QS_IN_OWN_PROCESS() in the current test will run it in a child process: a fixture's
// SetUp leaves out what only the child needs (a window, an engine).
bool test_goes_to_own_process();

#define QS_IN_OWN_PROCESS()                    \
  do {                                         \
    if (test_ran_in_own_process()) return;     \
  } while (false)
