// Test support (tests only): running code in a forked child or on a thread
// with a stack of a given size, and this process's own memory figures as
// the kernel reports them.
#pragma once

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace kivo_common::testing {

// Runs fn in a forked child (limits set there stay there); its exit status,
// or 100 when it did not exit.
template <class Fn>
int in_child(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Runs f on a new thread with a stack of `bytes` and waits for it; false
// when the thread could not be started.
inline bool on_thread(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  started = started && pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)) == 0;
  if (started) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

// A stack as small as Python lets a thread have, where our own frames fit
// but a deep library call does not (the sanitizer's frames need more).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kSmallThread = size_t{256} << 10;
#else
inline constexpr size_t kSmallThread = size_t{32} << 10;
#endif

// A field of /proc/self/status in bytes ("VmSize", "VmData"); 0 when absent.
inline uint64_t status_bytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace kivo_common::testing
