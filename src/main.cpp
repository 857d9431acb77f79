// The `kelmozib` executable.
#include <cstdio>

int main() {
  std::printf("KelmoZib %s\n", KZ_APP_VERSION);
  return 0;
}
