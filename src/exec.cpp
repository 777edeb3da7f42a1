#include "fenlock/exec.hpp"

#include <cstdio>

std::string exec(std::string command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::string("[ERROR] Cant pipe stream in execute command ");
  std::string output;
  char buffer[200];
  // fgets stops after a line feed or 199 characters; each piece is taken up
  // to its first NUL byte.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  return output;
}
