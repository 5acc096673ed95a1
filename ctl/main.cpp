// portctl: see portctl.h.
#include <cstddef>
#include <span>

#include "ctl/portctl.h"

int main(int argc, char** argv) {
  // The span holds exactly argc pointers, leaving out the null entry argv[argc].
  return lorvane::ctl::runPortctl(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
