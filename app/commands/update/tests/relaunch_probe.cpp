// A small program that stands in for a new release: it writes its arguments, one a line, to the
// file named like itself with ".args" appended, and ends.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::ofstream out{std::string{argv[0]} + ".args"};
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  return 0;
}
