/* Loaded into the real program by an exit test (LD_PRELOAD): it takes the place of the image
 * library's JPEG encoder, so the first cover the program encodes gets stuck there for good, on
 * the thread that encodes it. It first leaves the file KZ_STUCK_ENCODER_NOTE names, so the test
 * knows a cover job is at work and stays at work. */
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

int vips_jpegsave_buffer(void* in, void** buf, size_t* len, ...) {
  (void)in;
  (void)buf;
  (void)len;
  const char* note = getenv("KZ_STUCK_ENCODER_NOTE");
  if (note) {
    const int fd = open(note, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  for (;;) pause();
}
