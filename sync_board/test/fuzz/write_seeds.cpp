// Writes the decoder and header test cases (imu_cases.h) into a folder, one file each, as the
// fuzz target's seed corpus.
#include <cstdio>
#include <string>

#include "../imu_cases.h"

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const imu_cases::bytes_t& seed : imu_cases::seed_inputs())
  {
    const std::string path = std::string(argv[1]) + "/case_" + std::to_string(n++);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(seed.data(), 1, seed.size(), f) != seed.size() || fclose(f) != 0)
    {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  printf("%d seeds in %s\n", n, argv[1]);
  return 0;
}
