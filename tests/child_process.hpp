// A helper process for the tests: started with arguments, its standard input and output piped to
// the test. POSIX spawns it; Windows creates it with inherited pipe handles.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace telemetry::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; throws when it cannot.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  // Closes its input and waits for it to end.
  ~ChildProcess() { Wait(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line it writes, without the line end; what it wrote before its end of output if it
  // ends first.
  std::string ReadLine();
  // Closes its standard input, which is what ends a lock_holder.
  void CloseInput();
  // Closes its input and waits for it; its exit status. Further calls give the same status.
  int Wait();

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
#else
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
#endif
  bool waited_ = false;
  int status_ = -1;
};

#ifdef _WIN32

// One argument as the child's C runtime splits a command line back into arguments.
inline std::string QuoteArgument(const std::string& arg) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + '"';
}

inline ChildProcess::ChildProcess(const std::string& program,
                                  const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE child_in = nullptr;
  HANDLE child_out = nullptr;
  if (!CreatePipe(&child_in, &input_, &inherit, 0) ||
      !CreatePipe(&output_, &child_out, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // The test's ends stay in the test, or the child would hold its own input open.
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
  // A program named without a directory is the one beside the test's own executable.
  std::string path = program;
  if (path.find_first_of("\\/:") == std::string::npos) {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self, n);
    dir.resize(dir.find_last_of("\\/") + 1);
    path = dir + program;
  }
  std::string command = QuoteArgument(path);
  for (const std::string& arg : args) command += ' ' + QuoteArgument(arg);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &info);
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (!started) {
    CloseHandle(input_);
    CloseHandle(output_);
    throw std::runtime_error("cannot start " + path);
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
}

inline std::string ChildProcess::ReadLine() {
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    if (c != '\r') line.push_back(c);
  }
  return line;
}

inline void ChildProcess::CloseInput() {
  if (input_ != nullptr) CloseHandle(input_);
  input_ = nullptr;
}

inline int ChildProcess::Wait() {
  CloseInput();
  if (!waited_) {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    CloseHandle(process_);
    CloseHandle(output_);
    waited_ = true;
  }
  return status_;
}

#else

inline ChildProcess::ChildProcess(const std::string& program,
                                  const std::vector<std::string>& args) {
  // Close-on-exec, so that the test's ends stay in the test: a second child that inherited the
  // input of the first would keep it open.
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
  if (rc != 0) {
    ::close(input_);
    ::close(output_);
    throw std::runtime_error("cannot start " + program);
  }
}

inline std::string ChildProcess::ReadLine() {
  std::string line;
  char c = 0;
  while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

inline void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

inline int ChildProcess::Wait() {
  CloseInput();
  if (!waited_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::close(output_);
    waited_ = true;
  }
  return status_;
}

#endif

}  // namespace telemetry::testing
