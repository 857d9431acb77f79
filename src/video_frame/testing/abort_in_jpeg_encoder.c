/* Loaded into the real program by a crash test (LD_PRELOAD): it takes the place of the image
 * library's JPEG encoder, so the first cover the program encodes aborts the process on the
 * thread that encodes it, as a heap check that fails there does. */
#include <stddef.h>
#include <stdlib.h>

int vips_jpegsave_buffer(void* in, void** buf, size_t* len, ...) {
  (void)in;
  (void)buf;
  (void)len;
  abort();
}
