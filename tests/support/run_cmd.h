// Runs a program with arguments and returns its exit status and both output streams, or a
// shell command line with its standard output.
#pragma once

#include <string>
#include <vector>

namespace jt_test {

struct CmdResult {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// env entries "NAME=value" are added to (or replace in) the current environment.
CmdResult run_cmd(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {}, const std::string &input = "");

// Runs cmd through the shell: its exit status (-1 when it cannot run or dies by a signal),
// its standard output in *out (see peer_output).
int run_cmd(const std::string &cmd, std::string *out = nullptr);

}  // namespace jt_test
