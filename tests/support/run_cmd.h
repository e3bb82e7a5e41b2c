// Runs a program with arguments and returns its exit status and both output streams, or a
// shell command line with its standard output.
#pragma once

#include <cstddef>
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

// As run_cmd without input, with the standard input read from the descriptor in_fd (a
// terminal, a socket: what a pipe cannot stand for); in_fd stays the caller's.
CmdResult run_cmd_from(int in_fd, const std::string &program, const std::vector<std::string> &args);

// run_cmd of the program with each list of arguments, at most at_once of them running side
// by side; the results in the order of the lists. For runs that do not depend on each other
// and mostly wait (a remote run on its connection's round-trip probes, a peer tool).
std::vector<CmdResult> run_cmds(const std::string &program,
                                const std::vector<std::vector<std::string>> &args,
                                size_t at_once = 8);

// As run_cmd without input, with the standard output and (or) the standard error each on a
// pseudo-terminal of its own instead of a pipe, as when a person runs the program: out and
// err still come apart, byte for byte.
CmdResult run_cmd_tty(const std::string &program, const std::vector<std::string> &args,
                      bool out_tty, bool err_tty, const std::vector<std::string> &env = {});

// Runs cmd through the shell: its exit status (-1 when it cannot run or dies by a signal),
// its standard output in *out (see peer_output).
int run_cmd(const std::string &cmd, std::string *out = nullptr);

}  // namespace jt_test
