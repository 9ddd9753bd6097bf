// Runs a host program with an argument vector and collects its output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

struct ToolResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;  // stdout and stderr together
};

// `env` entries ("NAME=value") replace the environment when not empty.
inline ToolResult run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    char log_path[] = "/tmp/boot-image-test.XXXXXX";
    // mkstemp replaces the X's in log_path in place and creates the file, so parallel runs get
    // separate logs. When it fails, the default result stands: status -1 and no output.
    const int fd = ::mkstemp(log_path);
    ToolResult result;
    if (fd < 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    // The vectors borrow the strings' own buffers, so args and env must stay unchanged until
    // posix_spawn returns. Both lists need the closing null pointer.
    std::vector<char *> argv, envp;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    // posix_spawn does not search PATH, so args[0] must be a usable path. Waiting here also means
    // the child has finished before the log is read; a child ended by a signal leaves status at
    // -1.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) == 0) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    std::ifstream in(log_path, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ::unlink(log_path);
    return result;
}

// A path that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}
