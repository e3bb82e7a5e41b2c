// Crash reporting and signal handling.
#pragma once

// The call-stack text of crash reports and stack lines; this build walks no stack.
const char *os_backtrace_str();
