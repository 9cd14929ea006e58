// Runs a helper program from a test. posix_spawn rather than QProcess: QProcess clones with
// shared memory, after which the thread sanitizer loses track of the parent's locks and threads.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace velmora::test {

// Starts `args` with standard input from /dev/null and standard output and error into
// `outputFd` (or /dev/null when negative). Returns the child's pid, or -1.
inline pid_t spawnProgram(std::vector<std::string> args, int outputFd = -1) {
  std::vector<char *> argv;
  for (auto &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs `args` to its end; returns its exit status (-1 when it could not start or was killed)
// and leaves what it printed in `output`.
inline int runProgram(std::vector<std::string> args, std::string &output) {
  output.clear();
  FILE *capture = tmpfile();
  if (!capture)
    return -1;
  const pid_t pid = spawnProgram(std::move(args), fileno(capture));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    fclose(capture);
    return -1;
  }
  rewind(capture);
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, capture)) > 0)
    output.append(buffer, got);
  fclose(capture);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace velmora::test
