// Benchmark driver: one Argon2i hash, as `argon2 SALT -i -t T -k M -p P -r`
// computes it, printing the tag in hexadecimal so the two can be compared.
//   argon2i_bench SALT M_KIB T P < password
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "auth_argon2i.h"
#include "hashes.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SALT M_KIB T P < password\n", argv[0]);
    return 2;
  }
  std::string password((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  tw::Argon2iParams p;
  p.salt = argv[1];
  p.memory = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  p.passes = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  p.lanes = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  p.tagLen = 32;
  auto tag = tw::argon2i(password, p);
  if (!tag) return 1;
  std::printf("%s\n", tw::hexEncode(*tag).c_str());
  return 0;
}
