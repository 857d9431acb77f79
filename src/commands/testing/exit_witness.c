/* Loaded into the real program by the exit tests (LD_PRELOAD). A process that runs its exit
 * (returns from main or calls exit) runs this library's destructor among its exit handlers:
 * it writes the name of every other thread the process still has, one per line, to the file
 * that KZ_EXIT_WITNESS names. A process that ends without running its exit leaves no file.
 * Only the program's own processes write (the preload reaches the processes it starts too). */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void append(int out, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(out, text, size);
    if (n <= 0) return;
    text += n;
    size -= (size_t)n;
  }
}

__attribute__((destructor)) static void witness_exit(void) {
  const char* path = getenv("KZ_EXIT_WITNESS");
  if (!path || !*path) return;
  char exe[4096];
  const ssize_t exe_size = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (exe_size <= 0) return;
  exe[exe_size] = 0;
  const char* base = strrchr(exe, '/');
  if (strncmp(base ? base + 1 : exe, "kelmozib", 8) != 0) return;
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  append(out, "exit\n", 5);
  const long self = syscall(SYS_gettid);
  DIR* tasks = opendir("/proc/self/task");
  if (tasks) {
    for (struct dirent* e; (e = readdir(tasks)) != NULL;) {
      if (e->d_name[0] == '.' || atol(e->d_name) == self) continue;
      char comm[64];
      char name[32] = {0};
      strcpy(comm, "/proc/self/task/");
      strncat(comm, e->d_name, sizeof comm - strlen(comm) - 6);
      strcat(comm, "/comm");
      const int in = open(comm, O_RDONLY | O_CLOEXEC);
      if (in < 0) continue;
      const ssize_t n = read(in, name, sizeof name - 1);
      close(in);
      if (n > 0) append(out, name, (size_t)n);
    }
    closedir(tasks);
  }
  close(out);
}
